// Wireshark reads the device's and the group owner's answers on the air
// with no malformed field: the device's probe response, the group owner's
// probe response and association response, and its beacon after an update,
// each with its WPS and P2P elements (the test-bed attribute included).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "Common/mlme/MlmeApFrames.h"
#include "Common/mlme/MlmeBuffer.h"
#include "Common/mlme/MlmeWps.h"
#include "Common/p2p/P2pBeacon.h"
#include "Common/p2p/P2pGo.h"
#include "Common/p2p/P2pProbe.h"
#include "air/tshark.h"
#include "p2p/p2p_ie_fixture.h"
#include "sim/air/Pcap.h"

namespace kqtest {
namespace {

using airtest::HaveTshark;
using airtest::TsharkFields;
using airtest::TsharkProblems;

Bytes SsidElement(const char* s) { return Concat({{0x00, (uint8_t)strlen(s)}, Text(s)}); }

class P2pProbeTsharkTest : public P2pIeFixture {
protected:
    void Write(const std::string& path, const std::vector<Bytes>& frames) { airtest::WriteFramesPcap(path, frames); }
};

TEST_F(P2pProbeTsharkTest, AnswersDecodeCleanly) {
    if (!HaveTshark()) GTEST_SKIP() << "tshark is not installed";
    A->Registry.Working.WscVersion = 0x57;
    A->Registry.Working.Wsc20Testbed = 9;
    A->Registry.WscVersion2 = 0x20;
    Device->P2p.RequestedPasswordId = 0xFFFF;
    PPORT_BLOCK go = GroupOwner(2);
    go->P2p.GoIntent = 16;
    go->Mlme.GoStarted = 1;
    go->Go.BeaconInterval = 100;
    go->Go.DtimPeriod = 1;
    go->Channel = 6;
    memcpy(go->Sync.DesiredSsid, "DIRECT-kq", 9);
    go->Sync.DesiredSsidLen = 9;
    WSC_DEVICE_RECORD* r = &go->Mlme.Wsc.Records[WSC_RECORD_REGISTRAR];
    WscSetDevInfo(A, go, r);
    P2pSetGoApState(go);
    P2pSetGoEdcaParameters(A, go);
    go->P2p.RequestedPasswordId = 0x0004;

    const Bytes p2p = {0xDD, 0x11, 0x50, 0x6F, 0x9A, 0x09, 0x02, 0x02, 0x00, 0x25, 0x00,
                       0x06, 0x05, 0x00, 'X', 'X', 0x04, 0x51, 0x06};
    const Bytes request = Concat({{0x40, 0x00, 0x00, 0x00}, Bytes(6, 0xFF), {0x02, 0xAA, 0, 0, 0, 7}, Bytes(6, 0xFF),
                                  {0x10, 0x00}, SsidElement("DIRECT-"),
                                  {0x01, 0x08, 0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C}, p2p});
    auto* e = static_cast<MLME_QUEUE_ELEMENT*>(calloc(1, sizeof(MLME_QUEUE_ELEMENT)));
    e->PortNum = Device->PortNumber;
    e->MsgLen = (ULONG)request.size();
    e->Channel = 6;
    memcpy(e->Msg, request.data(), request.size());

    std::vector<Bytes> frames;
    Bytes out(MLME_BUFFER_SIZE, 0);
    ULONG n = 0;
    P2PMakeProbe(A, Device, e, 1, 6, P2P_IE_KIND_PROBE_RESPONSE, out.data(), &n);
    frames.emplace_back(out.begin(), out.begin() + n);
    n = 0;
    (void)MgntPktConstructAPProbRspFrame(A, go, request.data(), (ULONG)request.size(), request.data() + 10,
                                         out.data(), &n);
    frames.emplace_back(out.begin(), out.begin() + n);
    n = 0;
    (void)MgntPktConstructAPAsscRspFrame(A, go, 0, 1, request.data() + 10, 0, 1, 0, 0, 0, 1, out.data(), &n);
    frames.emplace_back(out.begin(), out.begin() + n);
    ULONG length = 0;
    ASSERT_NE(P2pMakeBssBeacon(go, 0, &length), 0u);
    go->Go.TimBitmap[0] = 0x03;
    (void)GOUpdateBeaconFrame(A, go);
    frames.emplace_back(A->Go.BeaconBuffer, A->Go.BeaconBuffer + A->Go.BeaconLength);
    free(e);
    for (const Bytes& f : frames) ASSERT_GT(f.size(), 36u);
    // The association response to a Wi-Fi Direct client carries a P2P
    // element; to another station none.
    const Bytes oui = {0x50, 0x6F, 0x9A, 0x09};
    EXPECT_NE(std::search(frames[2].begin(), frames[2].end(), oui.begin(), oui.end()), frames[2].end());
    n = 0;
    (void)MgntPktConstructAPAsscRspFrame(A, go, 0, 1, request.data() + 10, 0, 1, 0, 0, 0, 0, out.data(), &n);
    EXPECT_EQ(std::search(out.begin(), out.begin() + n, oui.begin(), oui.end()), out.begin() + n);

    const std::string path = testing::TempDir() + "kq_p2p_probe_" + std::to_string(getpid()) + ".pcap";
    Write(path, frames);
    auto problems = TsharkProblems(path);
    EXPECT_TRUE(problems.empty()) << problems.size() << " problem(s), first: " << problems[0];
    const std::string f = TsharkFields(
        "-r '" + path +
        "' -T fields -E 'separator=;' -e wlan.fc.type_subtype -e wlan.ssid -e wps.response_type "
        "-e wps.config_methods -e wps.device_password_id -e wps.ext.version2 -e wps.device_name -e wps.model_name "
        "-e wifi_p2p.p2p_capability.group_capability -e wifi_p2p.device_id -e wlan.tim.bmapctl");
    // The device: "DIRECT-", an enrollee's Response Type 0 and Config
    // Methods 0x0188, no Device ID.  The group owner: its group's SSID, a
    // registrar's Response Type 2, Config Methods 0x0108, the requested
    // password id, and the device port's address as Device ID; the same in
    // its beacon, whose TIM announces group traffic.  Version2 is the test
    // bed's 0x57 throughout.
    EXPECT_EQ(f,
              "0x0005;4449524543542d;0x00;0x0188;;0x57;kq-dev;Kestrova Wireless Adapter;0x0a;;\n"
              "0x0005;4449524543542d6b71;0x02;0x0108;0x0004;0x57;kq-dev;Kestrova Wireless Adapter;0x0b;"
              "02:11:22:33:44:51;\n"
              "0x0001;;;;;;;;;;\n"
              "0x0008;4449524543542d6b71;;;0x0004;0x57;kq-dev;;0x0b;02:11:22:33:44:51;0x01\n")
        << f;
    if (!HasFailure()) std::remove(path.c_str());
}

}  // namespace
}  // namespace kqtest
