// A hand-built adapter for the P2P element tests: the MLME fixture's port 0
// (station), a Wi-Fi Direct device port 1 recorded in the Wi-Fi Direct
// block, and helpers that set a port's advertised identity.
#pragma once

#include <cstring>
#include <vector>

#include "Common/ap/MacTable.h"
#include "Common/p2p/P2pContext.h"
#include "Common/p2p/P2pIe.h"
#include "mlme/mlme_fixture.h"
#include "platform/ndiscommon/NdisCommonPort.h"

namespace kqtest {

using Bytes = std::vector<uint8_t>;

inline Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// The terminating NUL is left out: Text("ab") gives two bytes.
inline Bytes Text(const char* s) { return Bytes(s, s + strlen(s)); }

// WPS byte order: category (2), OUI 00-50-F2-04, subcategory (2).
inline Bytes DeviceType(uint8_t category, uint8_t sub) { return {0x00, category, 0x00, 0x50, 0xF2, 0x04, 0x00, sub}; }

class P2pIeFixture : public MlmeFixture {
protected:
    // Set by SetUp and also reachable as A->P2p->DevicePort; it stays null until then.
    PPORT_BLOCK Device = nullptr;

    void SetUp() override {
        MlmeFixture::SetUp();
        // calloc zeroes the block, so group flags and pointers that SetUp does not fill start at
        // zero.
        A->P2p = static_cast<PP2P_CONTEXT>(calloc(1, sizeof(P2P_CONTEXT)));
        Device = AddPort(1, PORT_TYPE_P2P_DEVICE, PORT_SUBTYPE_P2P_DEVICE);
        A->P2p->DevicePort = Device;
        // The type comes out as 00 0A 00 50 F2 04 00 05, the same eight bytes GroupOwner and
        // AddClient use.
        Identity(Device, "kq-dev", 0x0188, DeviceType(0x0A, 0x05));
        Device->P2p.DeviceCapability = 0x25;
        Device->P2p.GroupCapability = 0x0A;
        Device->P2p.ListenChannel = 6;
    }
    void TearDown() override {
        // Freed while the base fixture's adapter still exists, and cleared so that the base
        // teardown finds no dangling pointer.
        free(A->P2p);
        A->P2p = nullptr;
        MlmeFixture::TearDown();
    }

    // The name is copied without its NUL, so readers must go by DeviceNameLength. The name has to
    // fit DeviceName and primary must hold at least 8 bytes; neither is checked here.
    static void Identity(PPORT_BLOCK p, const char* name, USHORT methods, const Bytes& primary) {
        p->P2p.DeviceNameLength = (ULONG)strlen(name);
        memcpy(p->P2p.DeviceName, name, strlen(name));
        p->P2p.ConfigMethods = methods;
        memcpy(p->P2p.PrimaryDeviceType, primary.data(), 8);
    }
    // Appends at the current count and then raises it, so calls keep their order; the caller keeps
    // the count within the array.
    static void AddSecondary(PPORT_BLOCK p, const Bytes& type) {
        memcpy(p->P2p.SecondaryTypes[p->P2p.SecondaryTypeCount++], type.data(), 8);
    }

    // A Wi-Fi Direct client of a group owner port, as its association left it.
    PMAC_TABLE_ENTRY AddClient(PPORT_BLOCK go, uint8_t n, const char* name, uint8_t secondary, uint8_t capability = 0x20,
                               uint8_t flags = 0) {
        const UCHAR iface[6] = {0x02, 0xC1, 0x00, 0x00, 0x00, n};
        PMAC_TABLE_ENTRY e = MacTableInsertEntry(A, go, iface, 1);
        EXPECT_NE(e, nullptr);
        e->Valid = 1;
        e->Role = MAC_ROLE_GO_CLIENT;
        P2P_CLIENT_INFO* c = &e->P2pClient;
        c->IsP2pClient = 1;
        c->Flags = flags;
        // Differs from the interface address only in its second byte (D1 against C1), so an
        // element carrying the wrong one of the two can be told apart.
        const UCHAR dev[6] = {0x02, 0xD1, 0x00, 0x00, 0x00, n};
        memcpy(c->DeviceAddress, dev, 6);
        c->DeviceCapability = capability;
        c->ConfigMethods = 0x0080;
        memcpy(c->PrimaryDeviceType, DeviceType(0x0A, 0x05).data(), 8);
        // The count is stored as asked, while the loop stops at P2P_CLIENT_SECONDARY_MAX: a larger
        // value gives an entry that claims more types than it holds. With secondary = 2 the
        // subcategories are 1 and 2.
        c->SecondaryTypeCount = secondary;
        for (uint8_t i = 0; i < secondary && i < P2P_CLIENT_SECONDARY_MAX; i++) {
            memcpy(c->SecondaryTypes[i], DeviceType(0x01, (uint8_t)(i + 1)).data(), 8);
        }
        c->DeviceNameLength = (UCHAR)strlen(name);
        memcpy(c->DeviceName, name, strlen(name));
        return e;
    }

    // A group owner port (type 4, running its group).
    PPORT_BLOCK GroupOwner(ULONG n) {
        // Only the port is prepared here; A->Go.GoPort and the group flags are left to the test,
        // as in MultiChannelTest::Run.
        PPORT_BLOCK go = AddPort(n, PORT_TYPE_P2P_GO, PORT_SUBTYPE_P2P_GO);
        Identity(go, "kq-dev", 0x0188, DeviceType(0x0A, 0x05));
        go->P2p.DeviceCapability = 0x25;
        go->P2p.GroupCapability = 0x0B;
        return go;
    }

    // Returns the element built within room bytes, or nothing when the reported length exceeds
    // room. Sixteen guard bytes of 0xEE follow the room: with 2048 the buffer has 2064 bytes and
    // 2048 to 2063 must stay untouched.
    Bytes Element(PPORT_BLOCK port, ULONG role, UCHAR kind, ULONG room = 2048) {
        std::vector<UCHAR> out(room + 16, 0xEE);
        // Starts above every usable room, so a call that never sets the length yields an empty
        // result.
        ULONG n = 0xFFFFFFFFu;
        P2pMakeP2pIE(A, port, role, kind, out.data(), &n, room);
        for (size_t i = room; i < out.size(); i++) EXPECT_EQ(out[i], 0xEE) << "written past the room at " << i;
        return Bytes(out.begin(), out.begin() + (n <= room ? n : 0));
    }
};

}  // namespace kqtest
