// Fuzzes a peer group owner's beacons with notice-of-absence attributes on
// the client side: the beacon hand-over (element collection and attribute
// walk), the attribute record on a buffer of exactly the attribute's bytes,
// and the software absence schedule the records start, with a management
// frame held while the group owner is away.
// Input: byte 0 bit 0 the software schedule ("WifiDirectControl" bit 31),
// bit 1 the same beacon twice (index dedupe), bit 2 a probe response instead
// of a beacon, bits 4-7 how many schedule expiries run; the bytes from 1 on
// are the beacon's elements behind its 36-byte header and fixed fields.
// Nothing may be read past the input, and each input leaves the adapter's
// absence state, timers and held frames as it found them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Common/InternalCmd.h"
#include "Common/ap/MacTable.h"
#include "Common/mlme/MlmeBuffer.h"
#include "Common/p2p/P2pContext.h"
#include "Common/p2p/P2pIe.h"
#include "Common/p2p/P2pNoa.h"
#include "fuzz/fuzz_adapter.h"
#include "platform/ndiscommon/NdisCommonHifPciMlmeTx.h"
#include "platform/ndiscommon/NdisCommonPort.h"

namespace {

const UCHAR kGo[6] = {0x02, 0x60, 0x00, 0x00, 0x00, 0x01};

void Drain(PADAPTER_BLOCK a) {
    for (PINTERNAL_CMD c = KqDequeueInternalCmd(&a->P2p->CmdQueue); c != nullptr;
         c = KqDequeueInternalCmd(&a->P2p->CmdQueue)) {
        KqReturnInternalCmdBuffer(a, c);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    ossim::SetTraceOutput(ossim::TraceOutput::None);
    static const UCHAR kChannels[3] = {1, 6, 11};
    PADAPTER_BLOCK a = kqfuzz::AcquireMlmeAdapter(2, kChannels, 3);
    auto* p2p = static_cast<PP2P_CONTEXT>(calloc(1, sizeof(P2P_CONTEXT)));
    KqInitInternalCmdQueue(&p2p->CmdQueue);
    NdisAllocateSpinLock(&p2p->NoaHeldLock);
    a->P2p = p2p;
    PPORT_BLOCK sta = a->Ports[0];
    const ULONG control = sta->Cfg.WifiDirectControl;
    if (data[0] & 1) sta->Cfg.WifiDirectControl |= P2P_CONTROL_SW_NOA;
    P2pNoaInitPort(sta);
    PMAC_TABLE_ENTRY go = MacTableInsertEntry(a, sta, kGo, 1);
    if (go != nullptr) {
        go->Valid = 1;
        go->StaRecIndex = 1;
        go->P2pPeer = 1;
        go->P2pNoa.LastIndex = 0xFF;

        size_t elementsLength = 0;
        UCHAR* elements = kqfuzz::ExactCopy(data, size, 1, &elementsLength);
        const size_t length = P2P_BEACON_ELEMENT_OFFSET + elementsLength;
        if (length <= MAX_MLME_MSG_LEN) {
            auto* e = static_cast<MLME_QUEUE_ELEMENT*>(calloc(1, sizeof(MLME_QUEUE_ELEMENT)));
            e->Wcid = go->WlanIndex;
            e->MsgLen = (ULONG)length;
            e->Msg[0] = (data[0] & 4) ? 0x50 : 0x80;
            memset(e->Msg + 4, 0xFF, 6);
            memcpy(e->Msg + 10, kGo, 6);
            memcpy(e->Msg + 16, kGo, 6);
            if (elementsLength) memcpy(e->Msg + P2P_BEACON_ELEMENT_OFFSET, elements, elementsLength);
            PeerP2pBeacon(a, sta, 0, e);
            if (data[0] & 2) PeerP2pBeacon(a, sta, 0, e);
            free(e);
        }
        // The walk and the record on the exact bytes.
        P2pParseNoASubElmt(a, elements, (ULONG)elementsLength, go->WlanIndex);
        go->P2pNoa.LastIndex = 0xFF;
        (void)P2pApplyNoAAttribute(a, sta, go, elements, (ULONG)elementsLength);
        // What the schedule does with it, one expiry after the other; a frame
        // sent meanwhile waits while the group owner is away.
        sta->SubMode = PORT_SUBTYPE_P2P_CLIENT;
        for (ULONG n = 0; n < ((ULONG)data[0] >> 4); n++) {
            P2pGPTimeOutHandle(a, sta);
            if (sta->P2pNoaClient.ScheduleAbsent && P2pNoaHeldCount(a) == 0) {
                PUCHAR block = nullptr;
                PUCHAR frame = nullptr;
                if (NT_SUCCESS(MlmeAllocateMemoryEx(a, 0, &block)) &&
                    NT_SUCCESS(MlmeAllocateMemoryEx(a, 0, &frame))) {
                    auto* r = reinterpret_cast<PMGMT_TX_REQUEST>(block);
                    memset(r, 0, sizeof *r);
                    r->Management = 1;
                    r->Frame = frame;
                    r->FrameLength = 24;
                    if (!P2pNoaHoldMgmtRequest(a, sta, r)) {
                        MlmeFreeMemory(a, frame);
                        MlmeFreeMemory(a, block);
                    }
                } else {
                    if (block != nullptr) MlmeFreeMemory(a, block);
                }
            }
        }
        free(elements);
        P2pCancelSwNoA(a, go);
        P2pClearOppPsState(a, sta);
        P2pNoaDropHeldFrames(a);
        if (sta->P2pNoaClient.ClientAbsent || sta->P2pNoaClient.ScheduleAbsent || P2pNoaHeldCount(a) != 0) abort();
        MlmeSyncRemoveMacTab(sta, go);
    }
    Drain(a);
    sta->Cfg.WifiDirectControl = control;
    sta->SubMode = PORT_SUBTYPE_STATION;
    NdisFreeSpinLock(&p2p->NoaHeldLock);
    a->P2p = nullptr;
    free(p2p);
    kqfuzz::ReleaseMlmeAdapter(a);
    kqfuzz::EndInput();
    return 0;
}
