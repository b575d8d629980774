// Port 0 as a station holding BSS index 0, with the MLME layer initialised
// over six channels, on top of the firmware command fixture.  The tests start
// the command thread once their own settings are in.
#pragma once

#include "Common/mlme/Mlme.h"
#include "Common/mlme/MlmeServices.h"
#include "fwcmd/fw_fixture.h"
#include "support/idle_pools.h"

namespace fwtest {

class MlmeFwTest : public FwCmdTest {
public:
    PADAPTER_BLOCK A = nullptr;

    void SetUp() override {
        FwCmdTest::SetUp();
        A = adapter.get();
        port0.PortType = PORT_TYPE_STATION;
        port0.BssIndex = 0;
        port0.OwnMacIndex = 0xFF;
        BeforeMlmeInit();
        NdisInitializeEvent(&A->MlmeThread.WakeEvent);
        A->Mlme.Reposit.AgeOutTime = 20;
        A->Mlme.Reposit.ScanListByRssi = 1;
        ASSERT_EQ(MlmeSyncInitMacTabPool(A), STATUS_SUCCESS);
        cnmInitBssInfo(A);
        ASSERT_EQ(MlmeInit(A), STATUS_SUCCESS);
        A->Mlme.BssSlot[0].InUse = 1;   // port 0 holds BSS index 0
        A->Mlme.BssSlot[0].Port = &port0;
        const UCHAR channels[] = {1, 6, 11, 36, 40, 149};
        for (UCHAR c : channels) {
            auto& e = A->RegDomain.ChannelList.Entries[A->RegDomain.ChannelList.Count++];
            e.Channel = c;
            e.Band = (c > 14) ? 2 : 1;
        }
        A->Defaults.AntennaConfig = 2;
    }
    void TearDown() override {
        // Nothing left: a frame buffer a failed path kept shows here, before
        // the halt takes every block back.
        EXPECT_EQ(kqtest::HeldMlmeBuffers(A), "");
        MlmeQueueReset(&A->Mlme.Queue);
        MlmeHalt(A, &port0);
        PlatformFreeTimer(&A->Mlme.SerCheckTxStopTimer);
        MlmeSyncFreeMacTabPool(A);
        FwCmdTest::TearDown();
    }
    // Port 0's own settings that the MLME layer reads at its start.
    virtual void BeforeMlmeInit() {}

    // A management frame heard on `channel`, handled at once.
    void Hear(const std::vector<uint8_t>& frame, UCHAR channel, CHAR rssi = -50) {
        ASSERT_TRUE(MlmeEnqueueForRecv(A, &port0, 1, rssi, rssi - 5, 0, 0, (ULONG)frame.size(), frame.data()));
        A->Mlme.Queue.Entry[(A->Mlme.Queue.Tail + MLME_QUEUE_SIZE - 1) % MLME_QUEUE_SIZE].Channel = channel;
        MlmeHandler(A);
    }
};

}  // namespace fwtest
