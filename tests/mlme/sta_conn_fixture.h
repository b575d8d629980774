// A station open on the chip model in an empty world, with the join record
// of one access point that the test plays itself: the driver's management
// frames reach the air through the real transmit path and a sniffer radio
// on the channel; the access point's answers enter through the received-frame
// classifier.  Confirms to the connection control are read from the trace.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Common/mlme/Mlme.h"
#include "Common/mlme/MlmeAssoc.h"
#include "Common/mlme/MlmeAuth.h"
#include "ossim/control.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "sim/host/SimStation.h"
#include "support/standin_trace.h"
#include "support/verifier.h"

namespace kqtest {

using Bytes = std::vector<uint8_t>;

inline const UCHAR kApBssid[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x01};

class StaConnTest : public MachineTest {
protected:
    static constexpr int64_t kMs = 10000;

    void Open(uint8_t channel, sim::World w = {}) {
        ossim::SetNdisVersion(0x0006001E);
        w.name = "sta-conn";
        station = std::make_unique<sim::SimStation>(w);
        std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '_');
        capture = testing::TempDir() + "kq_sta_conn_" + std::to_string(getpid()) + "_" + name + ".pcap";
        std::string error;
        ASSERT_TRUE(station->StartCapture(capture, &error)) << error;
        ASSERT_EQ(station->Open(), NDIS_STATUS_SUCCESS);
        sim::air::Channel c = channel > 14 ? sim::air::Channel::Ghz5(channel) : sim::air::Channel::Ghz24(channel);
        sniffer = station->Air().AddStationRadio("sniffer");
        ASSERT_TRUE(sniffer->Tune(c));
        station->Firmware().SetHomeChannel(c);
        ASSERT_TRUE(MlmeWaitHandlerIdle(A()));
        PrepareJoin(channel);
    }
    void TearDown() override {
        if (station) {
            sniffer.reset();
            NDIS_STATUS closed = NDIS_STATUS_FAILURE;
            EXPECT_EQ(station->Close(&closed), 0) << "pool blocks left at unload";
            station.reset();
        }
        if (!capture.empty()) ::unlink(capture.c_str());
        MachineTest::TearDown();
    }

    PADAPTER_BLOCK A() { return (PADAPTER_BLOCK)station->Host().AdapterContext(); }
    PPORT_BLOCK P0() { return A()->Ports[0]; }

    // An 802.11n access point "kq-test" on `channel`, RSN with CCMP and PSK.
    void PrepareJoin(uint8_t channel) {
        PMLME_JOIN_INFO j = &A()->Connect.Join;
        static const UCHAR ssid[] = "kq-test";
        std::memcpy(j->Ssid, ssid, 7);
        j->SsidLen = 7;
        std::memcpy(j->Bssid, kApBssid, 6);
        j->BssType = 1;
        j->Channel = channel;
        const UCHAR rates[8] = {0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24};
        const UCHAR ext[4] = {0x30, 0x48, 0x60, 0x6C};
        std::memcpy(j->SupRate, rates, 8);
        j->SupRateLen = 8;
        std::memcpy(j->ExtRate, ext, 4);
        j->ExtRateLen = 4;
        // HT capabilities: 20/40, SGI 20/40, A-MPDU 0x17, MCS 0-15.
        const UCHAR ht[26] = {0x6E, 0x11, 0x17, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        std::memcpy(j->HtCapability, ht, 26);
        j->HtCapabilityLen = 26;
        j->Edca.Valid = 1;
        j->CapabilityInfo = 0x0411;
        PPORT_BLOCK p = P0();
        p->WirelessMode = 9;   // B/G/N
        // What the connect task and the candidate's choice of ciphers leave.
        p->Defaults.AuthAlgorithm = BSS_AUTH_RSNA_PSK;
        p->Conn.PairwiseCipher = BSS_CIPHER_CCMP;
        p->Conn.GroupCipher = BSS_CIPHER_CCMP;
        p->Mlme.Sta.WmmEnabled = 1;
        p->Mlme.Sta.BssTransitionEnabled = 1;
    }

    void Enqueue(ULONG machine, ULONG msg, const void* body, ULONG len) {
        ASSERT_TRUE(MlmeEnqueue(A(), P0(), machine, msg, len, body));
    }
    void AssocRequest(ULONG msg = MT2_MLME_ASSOC_REQ, ULONG timeoutMs = 300) {
        MLME_ASSOC_REQUEST r{};
        std::memcpy(r.Addr, kApBssid, 6);
        r.CapabilityInfo = 0x0411;
        r.ListenInterval = 10;
        r.Timeout = timeoutMs;
        Enqueue(ASSOC_STATE_MACHINE, msg, &r, sizeof r);
    }
    void AuthRequest(USHORT alg, ULONG timeoutMs = 300, const UCHAR* addr = kApBssid) {
        MLME_AUTH_REQUEST r{};
        std::memcpy(r.Addr, addr, 6);
        r.Alg = alg;
        r.Timeout = timeoutMs;
        Enqueue(AUTH_STATE_MACHINE, MT2_MLME_AUTH_REQ, &r, sizeof r);
    }

    // A management frame from the access point to the station.
    Bytes FromAp(uint8_t subtype, const Bytes& body, const UCHAR* sender = kApBssid) {
        Bytes f(24, 0);
        f[0] = (uint8_t)(subtype << 4);
        std::memcpy(&f[4], P0()->OwnMacAddress, 6);
        std::memcpy(&f[10], sender, 6);
        std::memcpy(&f[16], kApBssid, 6);
        f.insert(f.end(), body.begin(), body.end());
        return f;
    }
    void Receive(const Bytes& frame) {
        ASSERT_TRUE(MlmeEnqueueForRecv(A(), P0(), 0xFF, -40, -40, -127, 0, (ULONG)frame.size(), frame.data()));
    }
    // Lets the machines and the air run for `ms` of virtual time.
    void Run(int64_t ms) {
        ossim::SleepFor100ns(ms * kMs);
        ASSERT_TRUE(MlmeWaitHandlerIdle(A()));
    }
    // Management frames the station sent since the last call (subtype filter, -1 for all).
    std::vector<Bytes> Sent(int subtype = -1) {
        std::vector<Bytes> out;
        for (auto& rx : sniffer->Drain()) {
            const Bytes& f = rx.frame;
            if (f.size() < 24 || (f[0] & 0x0C) != 0) continue;
            if (std::memcmp(&f[10], P0()->OwnMacAddress, 6) != 0) continue;
            if (subtype >= 0 && (f[0] >> 4) != subtype) continue;
            out.push_back(f);
        }
        return out;
    }
    // Confirms to the connection control in the trace: "confirm M status S".
    bool Confirmed(ULONG msg, ULONG status) {
        return ossim::TraceContains("confirm " + std::to_string(msg) + " status " + std::to_string(status));
    }
    int ConfirmCount() {
        int n = 0;
        for (const auto& l : ossim::TraceLines()) n += l.find(": confirm ") != std::string::npos ? 1 : 0;
        return n;
    }

    std::unique_ptr<sim::SimStation> station;
    std::shared_ptr<sim::air::Radio> sniffer;
    std::string capture;
};

inline Bytes Le16(uint16_t v) { return {(uint8_t)v, (uint8_t)(v >> 8)}; }
inline Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// Position of `needle` in `hay`, or -1.
inline long Find(const Bytes& hay, const Bytes& needle) {
    auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end());
    return it == hay.end() ? -1 : (long)(it - hay.begin());
}

}  // namespace kqtest
