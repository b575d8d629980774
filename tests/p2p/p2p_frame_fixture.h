// The P2P element fixture with what the Wi-Fi Direct frame makers read
// beside it: an adapter channel list {1, 6, 11}, a peer device and its
// record, the frame record of the device port, and a pcap writer for the
// tshark checks.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "Common/p2p/P2pDevice.h"
#include "Common/p2p/P2pTables.h"
#include "p2p/p2p_ie_fixture.h"
#include "air/tshark.h"
#include "sim/air/Pcap.h"

namespace kqtest {

const Bytes kPeer = {0x02, 0xAA, 0x00, 0x00, 0x00, 0x01};
const Bytes kDevice = {0x02, 0x11, 0x22, 0x33, 0x44, 0x51};   // the device port's own address

// The 24-byte action header: frame control 0xD0, addresses 1 to 3.
inline Bytes ActionHeader(const Bytes& a1, const Bytes& a2, const Bytes& a3) {
    return Concat({{0xD0, 0x00, 0x00, 0x00}, a1, a2, a3, {0x00, 0x00}});
}

class P2pFrameFixture : public P2pIeFixture {
protected:
    void SetUp() override {
        P2pIeFixture::SetUp();
        for (UCHAR ch : {1, 6, 11}) A->RegDomain.ChannelList.Entries[A->RegDomain.ChannelList.Count++].Channel = ch;
        A->Registry.WscVersion2 = 0x10;
        P2pPeerTabInit(A);
        Device->P2p.OperatingChannel = 11;
        Device->P2p.GoIntent = 15;
        Device->P2p.P2pState = P2P_CONNECT_IDLE;
        Device->P2p.RequestedPasswordId = 4;
        Device->P2pFrames.GoConfigTimeout = 10;
        Device->P2pFrames.ClientConfigTimeout = 20;
    }

    UCHAR AddPeer(const Bytes& address, ULONG state = P2PSTATE_DISCOVERY) {
        UCHAR i = P2pPeerTabInsert(A, address.data(), state, nullptr, 0);
        EXPECT_LT(i, P2P_PEER_TABLE_SIZE);
        return i;
    }
    P2P_PEER_ENTRY& Peer(UCHAR i) { return A->P2p->Tables.Peer[i]; }

    // Runs a maker with `room` bytes of buffer and checks that it wrote
    // nothing past the room; the frame it returned.
    Bytes Make(const std::function<ULONG(PUCHAR, ULONG)>& maker, ULONG room = 2048) {
        std::vector<UCHAR> out(room + 16, 0xEE);
        ULONG n = maker(out.data(), room);
        for (size_t i = room; i < out.size(); i++) EXPECT_EQ(out[i], 0xEE) << "written past the room at " << i;
        EXPECT_LE(n, room);
        return Bytes(out.begin(), out.begin() + (n <= room ? n : 0));
    }

    std::string Path(const char* name) {
        return testing::TempDir() + "kq_p2pframe_" + std::to_string(getpid()) + "_" + name;
    }
    void Write(const std::string& path, const std::vector<Bytes>& frames) { airtest::WriteFramesPcap(path, frames); }
};

}  // namespace kqtest
