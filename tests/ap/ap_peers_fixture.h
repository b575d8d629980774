// An adapter on the chip model whose port 0 is set up as the access point
// of a driver-run group ("kq-ap" on channel 6, 802.11b/g/n) before its
// machines see a frame, and simulated client stations on their own radios:
// their frames reach the driver through the chip model's receive path, the
// access point's answers reach them over the air.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Common/ap/ApMlme.h"
#include "Common/mlme/Mlme.h"
#include "ossim/control.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "sim/air/ClientStation.h"
#include "sim/host/SimStation.h"
#include "support/station_fixture.h"
#include "support/verifier.h"

namespace kqtest {

using Bytes = std::vector<uint8_t>;

class ApPeersTest : public MachineTest {
protected:
    static constexpr int64_t kMs = 10000;
    static constexpr uint8_t kChannel = 6;
    static constexpr const char* kSsid = "kq-ap";

    // `hostDriven`: a soft-AP port whose host decides on each association
    // request; else a group the driver runs, which answers at once.
    void Open(ULONG auth = AP_AUTH_OPEN, ULONG cipher = 0, bool hostDriven = false) {
        ossim::SetNdisVersion(0x0006001E);
        sim::World w;
        w.name = "ap-peers";
        station = std::make_unique<sim::SimStation>(w);
        std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '_');
        capture = testing::TempDir() + "kq_ap_peers_" + std::to_string(getpid()) + "_" + name + ".pcap";
        std::string error;
        ASSERT_TRUE(station->StartCapture(capture, &error)) << error;
        ASSERT_EQ(station->Open(), NDIS_STATUS_SUCCESS);
        channel = sim::air::Channel::Ghz24(kChannel);
        station->Firmware().SetHomeChannel(channel);
        ASSERT_TRUE(MlmeWaitHandlerIdle(A()));
        MachineGate g(A());
        PPORT_BLOCK p = P0();
        p->Channel = kChannel;
        p->WirelessMode = 9;   // B/G/N mixed
        if (hostDriven) {
            p->PortType = PORT_TYPE_SOFT_AP;
            p->SubMode = PORT_SUBTYPE_SOFT_AP;
            p->Mlme.BeaconStarted = 1;
        } else {
            p->SubMode = PORT_SUBTYPE_P2P_GO;
            p->Mlme.GoStarted = 1;
        }
        PAP_PORT_STATE ap = &p->Ap;
        std::memcpy(ap->Ssid, kSsid, std::strlen(kSsid));
        ap->SsidLen = (UCHAR)std::strlen(kSsid);
        ap->BeaconInterval = 100;
        ap->Capability = (USHORT)(0x0421 | (auth != AP_AUTH_OPEN ? 0x0010 : 0));
        const UCHAR rates[8] = {0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24};
        const UCHAR ext[4] = {0x30, 0x48, 0x60, 0x6C};
        std::memcpy(ap->SupRate, rates, 8);
        ap->SupRateLen = 8;
        std::memcpy(ap->ExtRate, ext, 4);
        ap->ExtRateLen = 4;
        ap->ShortSlot = 1;
        ap->ShortPreamble = 1;
        ApSetRsnIE(A(), p, auth, cipher);
        // What the start of the access point leaves for the data path.
        p->Defaults.AuthAlgorithm = auth;
        p->Xmit.ApStarted = 1;
        std::memcpy(bssid.b.data(), p->OwnMacAddress, 6);
    }
    void TearDown() override {
        clients.clear();
        radios.clear();
        if (station) {
            NDIS_STATUS closed = NDIS_STATUS_FAILURE;
            EXPECT_EQ(station->Close(&closed), 0) << "pool blocks left at unload";
            station.reset();
        }
        if (!capture.empty()) ::unlink(capture.c_str());
        MachineTest::TearDown();
    }

    PADAPTER_BLOCK A() { return (PADAPTER_BLOCK)station->Host().AdapterContext(); }
    PPORT_BLOCK P0() { return A()->Ports[0]; }

    // A client station 02:C1:00:00:00:nn on the access point's channel.
    sim::air::ClientStation& Client(uint8_t n) {
        auto radio = station->Air().AddStationRadio("client" + std::to_string(n));
        EXPECT_TRUE(radio->Tune(channel));
        radios.push_back(radio);
        sim::air::MacAddress own{{0x02, 0xC1, 0x00, 0x00, 0x00, n}};
        clients.push_back(std::make_unique<sim::air::ClientStation>(radio, own, bssid));
        return *clients.back();
    }
    // Lets the machines and the air run for `ms` of virtual time.
    void Run(int64_t ms = 20) {
        ossim::SleepFor100ns(ms * kMs);
        ASSERT_TRUE(MlmeWaitHandlerIdle(A()));
    }
    // Open-system authentication and association; the association response.
    Bytes Join(sim::air::ClientStation& c, const Bytes& elements) {
        c.Authenticate();
        Run();
        auto auth = c.Received(MGMT_SUBTYPE_AUTH);
        if (auth.size() != 1) return {};
        c.Associate(elements);
        Run();
        auto rsp = c.Received(MGMT_SUBTYPE_ASSOC_RSP);
        return rsp.size() == 1 ? rsp[0] : Bytes{};
    }
    Bytes Join(sim::air::ClientStation& c) { return Join(c, sim::air::ClientStation::AssocElements(kSsid)); }
    // The client's entry as the driver keeps it (read under the gate).
    bool Associated(const sim::air::ClientStation& c, UCHAR* wlan = nullptr) {
        MachineGate g(A());
        PMAC_TABLE_ENTRY e = MacTableLookup(A(), P0(), c.Address().b.data());
        if (e != nullptr && wlan != nullptr) *wlan = e->WlanIndex;
        return e != nullptr && e->AssocState == 2;
    }
    bool Known(const sim::air::ClientStation& c) {
        return MacTableLookupWlanIndex(A(), P0(), c.Address().b.data()) != MAC_TABLE_INVALID_WLAN;
    }
    static uint16_t Le16At(const Bytes& f, size_t at) { return (uint16_t)(f[at] | (f[at + 1] << 8)); }

    std::unique_ptr<sim::SimStation> station;
    sim::air::Channel channel;
    sim::air::MacAddress bssid;
    std::vector<std::shared_ptr<sim::air::Radio>> radios;
    std::vector<std::unique_ptr<sim::air::ClientStation>> clients;
    std::string capture;
};

}  // namespace kqtest
