// The MLME queue and the MLME buffer pool under real contention: several
// producer threads against a consumer standing in for the MLME thread, and
// several threads taking and returning buffers.  Every message arrives once,
// in its producer's order; no buffer is handed to two holders at once; the
// counters balance at the end.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "mlme/mlme_fixture.h"

namespace {

// A producer's index travels as its message type, so this count sizes the per-producer lists,
// bounds the types the consumer accepts and tells it how many producers must finish.
constexpr int kProducers = 4;

class MlmeRaceTest : public kqtest::MlmeFixture {};

TEST_F(MlmeRaceTest, SeveralProducersAndTheConsumerShareTheQueue) {
    constexpr int kPerProducer = 400;
    std::atomic<int> done{0};
    std::vector<std::vector<int>> seen(kProducers);
    std::atomic<bool> torn{false};
    ossim::Thread consumer("MlmeThread", [&] {
        while (true) {
            PMLME_QUEUE_ELEMENT e = nullptr;
            if (!MlmeDequeue(&A->Mlme.Queue, &e)) {
                // The order of the two tests matters: a producer raises done only after its last
                // message is accepted, so an empty queue seen after the full count is final.
                // Tested the other way round, a last message could slip in between and be left
                // behind.
                if (done.load() == kProducers && MlmeQueueEmpty(&A->Mlme.Queue)) break;
                ossim::SleepFor100ns(500);
                continue;
            }
            int producer = (int)e->MsgType;
            int value = 0;
            std::memcpy(&value, e->Msg, sizeof(value));
            // The last byte ties the payload to its sender: value 300 from producer 1 gives 301,
            // cut to 45. A mix of two messages tends to break the match.
            if (e->MsgLen != 32 || producer < 0 || producer >= kProducers || e->Msg[31] != (UCHAR)(value ^ producer)) {
                torn = true;
            } else {
                seen[producer].push_back(value);
            }
            // What the handler does with a finished element.
            e->MsgLen = 0;
            // Release order keeps the reads of Msg and the cleared MsgLen ahead of giving up the
            // element; don't touch it after this store.
            WriteUCharRelease(&e->Occupied, 0);
        }
    });
    std::vector<ossim::Thread> producers;
    for (int p = 0; p < kProducers; p++) {
        producers.emplace_back("producer" + std::to_string(p), [&, p] {
            UCHAR msg[32] = {};
            // The index advances only once the queue accepts the message, so a refusal delays a
            // value but neither drops nor reorders it.
            for (int i = 0; i < kPerProducer; i++) {
                std::memcpy(msg, &i, sizeof(i));
                msg[31] = (UCHAR)(i ^ p);
                while (!MlmeEnqueue(A, P(0), 1, (ULONG)p, sizeof(msg), msg)) ossim::SleepFor100ns(500);
            }
            done++;
        });
    }
    for (auto& t : producers) t.Join();
    // The consumer alone fills seen, so after this join it can be read without a lock.
    consumer.Join();
    EXPECT_FALSE(torn.load()) << "a message was overwritten while queued";
    for (int p = 0; p < kProducers; p++) {
        // A fatal check, because the loop below indexes up to kPerProducer.
        ASSERT_EQ(seen[p].size(), (size_t)kPerProducer) << "producer " << p;
        for (int i = 0; i < kPerProducer; i++) ASSERT_EQ(seen[p][i], i) << "producer " << p << " out of order";
    }
    EXPECT_EQ(A->Mlme.Queue.Num, 0u);
}

TEST_F(MlmeRaceTest, SeveralThreadsTakeAndReturnBuffers) {
    constexpr int kThreads = 4, kRounds = 500;
    std::atomic<int> shared{0}, failures{0};
    std::vector<ossim::Thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back("buffers" + std::to_string(t), [&, t] {
            for (int i = 0; i < kRounds; i++) {
                PUCHAR b = nullptr;
                if (MlmeAllocateMemoryEx(A, MLME_OWNER_TAG(7, t), &b) != STATUS_SUCCESS || b == nullptr) {
                    failures++;
                    continue;
                }
                // Each thread has its own fill, such as 0x42 for thread 2, and the sleep widens
                // the window in which a second holder would overwrite it.
                std::memset(b, 0x40 + t, 64);
                ossim::SleepFor100ns(100);
                for (int k = 0; k < 64; k++) {
                    if (b[k] != 0x40 + t) {
                        shared++;   // another holder wrote into it
                        break;
                    }
                }
                MlmeFreeMemory(A, b);
            }
        });
    }
    for (auto& t : threads) t.Join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(shared.load(), 0) << "one buffer went to two holders";
    PMLME_BUFFER_POOL pool = &A->Mlme.BufferPool;
    EXPECT_EQ(pool->UsedBlocks, 0u);
    EXPECT_EQ(pool->FreeBlocks, pool->TotalBlocks);
    // A thread holds at most one buffer at a time, so at most four are out together and the limit
    // is 24.
    EXPECT_LE(pool->TotalBlocks, 20u + kThreads) << "grown past what was ever held at once";
}

}  // namespace
