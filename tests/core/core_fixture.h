// A fixture that holds an allocated adapter block with two ports, the
// internal-command pools and queues, and optionally the four system threads.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "Common/InternalCmd.h"
#include "Common/p2p/P2pContext.h"
#include "ossim/control.h"
#include "platform/ndis6/Ndis6Adapter.h"
#include "platform/ndiscommon/NdisCommonMemory.h"
#include "platform/ndiscommon/NdisCommonPlatform.h"
#include "support/verifier.h"

namespace kqtest {

// These three tags name the pools that TearDown expects to be empty, so a test that leaves a block
// allocated under one of them fails there.
constexpr ULONG kTagAdapter = KQ_TAG_ADAPTER;
constexpr ULONG kTagCmd = KQ_TAG_INTERNAL_CMD;
constexpr ULONG kTagTimer = KQ_TAG_TIMER;

// Polls `done` on the virtual clock in 1-ms steps; false after `ms`.
inline bool WaitUntil(const std::function<bool()>& done, int ms = 2000) {
    // A step is 10000 units of 100 ns, which is 1 ms, so the default of 2000 steps gives up after
    // two virtual seconds.
    for (int i = 0; i < ms; i++) {
        if (done()) return true;
        ossim::SleepFor100ns(10000);
    }
    // Checked once more because the condition may have come true during the last sleep.
    return done();
}

// True when a trace line from thread `thread` contains `text`.
inline bool TraceFrom(const std::string& thread, const std::string& text) {
    for (auto& line : ossim::TraceLines()) {
        // Both parts must be on the same line, which ties the text to the thread that traced it.
        if (line.find("[" + thread + "]") != std::string::npos && line.find(text) != std::string::npos) return true;
    }
    return false;
}

// SetUp leaves the threads stopped, so a test can queue commands and look into the queues
// undisturbed until it calls StartThreads.
class CoreAdapterTest : public MachineTest {
protected:
    void SetUp() override {
        ASSERT_EQ(Ndis6CommonAllocAdapterBlock(nullptr, &adapter_), STATUS_SUCCESS);
        for (ULONG i = 0; i < 2; i++) {
            // The fixture owns the port blocks and the adapter only points to them.
            ports_[i] = std::make_unique<PORT_BLOCK>();
            ports_[i]->Adapter = adapter_;
            ports_[i]->PortNumber = i;
            adapter_->Ports[i] = ports_[i].get();
        }
        adapter_->NumberOfPorts = 2;
        KqInitInternalCmdQueue(&adapter_->InternalCmd.ControlQueue);
        KqInitInternalCmdQueue(&adapter_->P2p->CmdQueue);
        KqInitInternalCmdBufferPool(adapter_);
        KqInitMsgCmdBufferPool(adapter_);
    }

    void TearDown() override {
        // The threads go first, since they work on the queues and pools released below.
        StopThreads();
        for (auto& p : adapter_->Ports) p = nullptr;
        KqFreeMsgCmdBufferPool(adapter_);
        KqFreeInternalCmdBufferPool(adapter_);
        NdisCommonFreeAdapter(adapter_);
        EXPECT_EQ(ossim::PoolUsage(kTagAdapter).blocks, 0);
        EXPECT_EQ(ossim::PoolUsage(kTagCmd).blocks, 0);
        EXPECT_EQ(ossim::PoolUsage(kTagTimer).blocks, 0);
        MachineTest::TearDown();
    }

    void StartThreads() {
        // A failed assertion returns here with the flag still false, so TearDown does not try to
        // stop threads that never started.
        ASSERT_EQ(NdisCommonCreatePlatformThreads(adapter_), STATUS_SUCCESS);
        threadsStarted_ = true;
    }
    void StopThreads() {
        if (!threadsStarted_) return;
        NdisCommonTerminatePlatformThreads(adapter_);
        threadsStarted_ = false;
    }
    ULONG FreeCommands() {
        // Running threads give blocks back at the same time, so the count is read under the list's
        // lock.
        NdisAcquireSpinLock(&adapter_->InternalCmd.FreeList.Lock);
        ULONG n = adapter_->InternalCmd.FreeList.Count;
        NdisReleaseSpinLock(&adapter_->InternalCmd.FreeList.Lock);
        return n;
    }
    PPORT_BLOCK Port(ULONG i) { return ports_[i].get(); }

    PADAPTER_BLOCK adapter_ = nullptr;
    std::unique_ptr<PORT_BLOCK> ports_[2];
    bool threadsStarted_ = false;
};

}  // namespace kqtest
