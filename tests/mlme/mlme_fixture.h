// A hand-built adapter with port 0 and the MLME layer initialised, for the
// MLME core tests (no chip, no host: the owners not built yet are the stand-ins
// of driver/standin).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "Common/mlme/Mlme.h"
#include "Common/mlme/MlmeServices.h"
#include "ossim/control.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "support/verifier.h"

namespace kqtest {

class MlmeFixture : public MachineTest {
protected:
    PADAPTER_BLOCK A = nullptr;

    void SetUp() override {
        // The stand-ins of owners not built yet are watched through their traces.
        ossim::SetTraceLevel(0xFFFFFFFFu, TRACE_LEVEL_VERBOSE);
        ossim::ClearTrace();
        A = static_cast<PADAPTER_BLOCK>(calloc(1, sizeof(ADAPTER_BLOCK)));
        ASSERT_NE(A, nullptr);
        // What bring-up does before the MLME layer: thread wake events and
        // the internal-command pool.
        NdisInitializeEvent(&A->MlmeThread.WakeEvent);
        NdisInitializeEvent(&A->ControlCmdThread.WakeEvent);
        KqInitInternalCmdBufferPool(A);
        KqInitInternalCmdQueue(&A->InternalCmd.ControlQueue);
        // The registry's defaults, which the MLME layer copies at its start.
        A->Registry.Working.ScanAgeOutTime = 20;
        A->Registry.Working.ScanListByRssi = 1;
        AddPort(0, PORT_TYPE_STATION, PORT_SUBTYPE_STATION);
        ASSERT_EQ(MlmeSyncInitMacTabPool(A), STATUS_SUCCESS);
        cnmInitBssInfo(A);
        ASSERT_EQ(MlmeInit(A), STATUS_SUCCESS);
    }

    void TearDown() override {
        for (ULONG n = KQ_MAX_PORTS; n-- > 1;) {
            if (A->Ports[n] != nullptr) RemovePort(n);
        }
        MlmeHalt(A, A->Ports[0]);
        PlatformFreeTimer(&A->Mlme.SerCheckTxStopTimer);
        MlmeSyncFreeMacTabPool(A);
        KqFreeInternalCmdBufferPool(A);
        free(A->Ports[0]);
        free(A);
        EXPECT_EQ(ossim::PoolUsage(KQ_TAG_MLME_BUFFER).blocks, 0);
        EXPECT_EQ(ossim::PoolUsage(KQ_TAG_TIMER).blocks, 0);
        MachineTest::TearDown();
    }

    PPORT_BLOCK AddPort(ULONG n, ULONG type, ULONG subMode) {
        auto* p = static_cast<PPORT_BLOCK>(calloc(1, sizeof(PORT_BLOCK)));
        p->Adapter = A;
        p->PortNumber = n;
        p->PortType = type;
        p->SubMode = subMode;
        p->InUse = 1;
        p->BssIndex = 0xFF;
        p->OwnMacIndex = 0xFF;
        const UCHAR mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, (UCHAR)(0x50 + n)};
        memcpy(p->OwnMacAddress, mac, 6);
        A->Ports[n] = p;
        if (n != 0) (void)MlmePortInit(A, p);
        return p;
    }

    void RemovePort(ULONG n) {
        PPORT_BLOCK p = A->Ports[n];
        MlmePortFreeTimer(A, p);
        A->Ports[n] = nullptr;
        free(p);
    }

    PPORT_BLOCK P(ULONG n) { return A->Ports[n]; }

    // Internal commands queued to the control thread so far: (id, first data byte).
    std::vector<std::pair<ULONG, UCHAR>> ControlCommands() {
        std::vector<std::pair<ULONG, UCHAR>> out;
        for (PINTERNAL_CMD c = A->InternalCmd.ControlQueue.Head; c != nullptr; c = c->Next) {
            out.push_back({c->Id, c->Length > 0 ? c->Data[0] : (UCHAR)0});
        }
        return out;
    }

    // Queued elements, oldest first (without taking them).
    std::vector<MLME_QUEUE_ELEMENT*> Queued() {
        std::vector<MLME_QUEUE_ELEMENT*> out;
        PMLME_QUEUE q = &A->Mlme.Queue;
        for (ULONG i = 0, idx = q->Head; i < q->Num; i++, idx = (idx + 1) % MLME_QUEUE_SIZE) {
            out.push_back(&q->Entry[idx]);
        }
        return out;
    }
};

// Builds a management frame: frame control, addresses, then the body.
inline std::vector<UCHAR> MgmtFrame(UCHAR subtype, std::vector<UCHAR> body = {}, UCHAR type = 0,
                                    bool protectedBit = false, bool groupAddr1 = false) {
    std::vector<UCHAR> f(24, 0);
    USHORT fc = (USHORT)((type << 2) | (subtype << 4) | (protectedBit ? 0x4000 : 0));
    f[0] = (UCHAR)fc;
    f[1] = (UCHAR)(fc >> 8);
    f[4] = groupAddr1 ? 0x01 : 0x00;
    for (int i = 1; i < 6; i++) f[4 + i] = (UCHAR)i;
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

}  // namespace kqtest
