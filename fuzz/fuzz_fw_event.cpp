// Feeds arbitrary receive buffers to the firmware event entry, in both
// firmware modes and with every optional handler switched on.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "Common/FwCmd.h"
#include "Common/FwEvent.h"
#include "Common/InternalCmd.h"
#include "Common/ap/MacTable.h"
#include "Common/mlme/BaTable.h"
#include "Common/p2p/P2pContext.h"
#include "fuzz/fuzz_adapter.h"
#include "ossim/control.h"
#include "platform/ndis6/Ndis6Adapter.h"

namespace {

struct World {
    ADAPTER_BLOCK* adapter;
    P2P_CONTEXT* p2p;
    PORT_BLOCK port0;
    World() {
        ossim::SetTraceOutput(ossim::TraceOutput::None);
        adapter = new ADAPTER_BLOCK{};
        port0.Adapter = adapter;
        port0.PortNumber = 0;
        adapter->Ports[0] = &port0;
        NdisInitializeEvent(&adapter->FwCmdThread.WakeEvent);
        NdisInitializeEvent(&adapter->ControlCmdThread.WakeEvent);
        p2p = new P2P_CONTEXT{};
        adapter->P2p = p2p;
        NdisInitializeEvent(&p2p->CmdThread.WakeEvent);
        KqInitInternalCmdQueue(&adapter->InternalCmd.ControlQueue);
        KqInitInternalCmdQueue(&p2p->CmdQueue);
        KqInitInternalCmdBufferPool(adapter);
        KqInitMsgCmdBufferPool(adapter);
        KqCmdInitFWCmdSlots(adapter);
        // The real MAC table with peers on port 0 (station records 1-3) and
        // the real block-ack tables, so the block-ack events find peers.
        (void)MlmeSyncInitMacTabPool(adapter);
        MlmeSyncInitMacTab(&port0, 0);
        BATableInit(adapter, &port0);
        for (UCHAR i = 0; i < 3; i++) {
            const UCHAR mac[6] = {0x00, 0x10, 0x20, 0x30, 0x40, (UCHAR)(i + 1)};
            (void)MacTableInsertEntry(adapter, &port0, mac, 1);
        }
    }
    ~World() {
        KqFreeMsgCmdBufferPool(adapter);
        KqFreeInternalCmdBufferPool(adapter);
        MlmeSyncFreeMacTabPool(adapter);
        delete p2p;
        delete adapter;
    }
};

// The world of the last input, written back to its built bytes after each
// input once the pool is back to what the built world held (as in
// fuzz_adapter.h); KQ_FUZZ_FRESH=1 builds one per input.
struct SavedWorld {
    std::unique_ptr<World> world;
    std::unique_ptr<ADAPTER_BLOCK> adapter;
    std::unique_ptr<PORT_BLOCK> port0;
    std::unique_ptr<P2P_CONTEXT> p2p;
    int64_t blocks = 0;
};

// Never destroyed: at exit the os layer may be gone before it.
SavedWorld& Saved() {
    static SavedWorld* s = new SavedWorld;
    return *s;
}

World* TakeWorld() {
    SavedWorld& s = Saved();
    if (s.world != nullptr) return s.world.get();
    s.world = std::make_unique<World>();
    if (kqfuzz::FreshPerInput()) return s.world.get();
    s.adapter = std::make_unique<ADAPTER_BLOCK>();
    memcpy(s.adapter.get(), s.world->adapter, sizeof(ADAPTER_BLOCK));
    s.port0 = std::make_unique<PORT_BLOCK>();
    memcpy(s.port0.get(), &s.world->port0, sizeof(PORT_BLOCK));
    s.p2p = std::make_unique<P2P_CONTEXT>();
    memcpy(s.p2p.get(), s.world->p2p, sizeof(P2P_CONTEXT));
    s.blocks = ossim::PoolOutstandingBlocks();
    return s.world.get();
}

void GiveBackWorld() {
    SavedWorld& s = Saved();
    if (kqfuzz::FreshPerInput() || ossim::PoolOutstandingBlocks() != s.blocks) {
        s = SavedWorld{};
        return;
    }
    memcpy(s.world->adapter, s.adapter.get(), sizeof(ADAPTER_BLOCK));
    memcpy(&s.world->port0, s.port0.get(), sizeof(PORT_BLOCK));
    memcpy(s.world->p2p, s.p2p.get(), sizeof(P2P_CONTEXT));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    World* world = TakeWorld();
    ADAPTER_BLOCK* a = world->adapter;
    uint8_t control = data[0];
    a->FwCmd.FirmwareMode = (control & 1) ? FW_CMD_MODE_NORMAL : FW_CMD_MODE_DOWNLOAD;
    a->Registry.LowPowerEnable = (USHORT)((control >> 1) & 1);
    a->Registry.HlkFeatureOptional = (control & 4) ? 0x100u : 0u;
    a->Mlme.BssSlot[0].InUse = (control & 16) ? 1 : 0;
    a->Mlme.BssSlot[0].Port = (control & 16) ? &world->port0 : nullptr;
    // An exact-size copy so that any read past the end is caught.
    std::vector<uint8_t> buffer(data + 1, data + size);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    (void)RecvFwEventPacket(a, buffer.data(), (ULONG)buffer.size());
    KeLowerIrql(old);
    // What the handlers queued goes back to the pool, as the threads would.
    for (PINTERNAL_CMD_QUEUE q : {&a->InternalCmd.ControlQueue, &world->p2p->CmdQueue}) {
        while (PINTERNAL_CMD cmd = KqDequeueInternalCmd(q)) KqReturnInternalCmdBuffer(a, cmd);
    }
    GiveBackWorld();
    kqfuzz::EndInput();
    return 0;
}
