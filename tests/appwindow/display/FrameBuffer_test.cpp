// The frame buffer pool: padded rows, re-use in place, the cap that slows a fast producer down,
// and closing, which ends a wait.
#include "appwindow/display/FrameBuffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "tests/support/LogCapture.h"
#include "tests/support/Wait.h"

namespace Vesk {
namespace {

using test::BacklogHas;
using test::ResetBacklog;

TEST(FrameBufferPool, RowsArePaddedToSixtyFourPixelsAndShowSeesTheFrame) {
    FrameBufferPool pool;
    unsigned char* data = nullptr;
    // An empty pool gives out id 0 first; the arguments are rotation 1, width 100 and height 10.
    int id = pool.Alloc(1, 100, 10, &data);
    ASSERT_EQ(id, 0);
    ASSERT_NE(data, nullptr);
    bool shown = pool.Show(id, [&](const FrameBuffer& buffer) {
        // A width of 100 rounds up to 128, the next multiple of 64. A line of 128 * 4 = 512 bytes
        // means four bytes for each pixel, while buffer.width keeps the 100 that was asked for.
        EXPECT_EQ(buffer.image.width(), 128);
        EXPECT_EQ(buffer.image.bytesPerLine(), 128 * 4);
        EXPECT_EQ(buffer.image.height(), 10);
        EXPECT_EQ(buffer.width, 100u);
        EXPECT_EQ(buffer.rotation, 1);
        // The pointer Alloc handed out is the image's own pixel memory, so what the producer
        // writes is what Show draws from.
        EXPECT_EQ(buffer.image.constBits(), data);
        EXPECT_TRUE(buffer.busy.load());
    });
    EXPECT_TRUE(shown);
    // Show frees the buffer once the callback returns; during the callback it was still busy.
    EXPECT_EQ(pool.Busy(), 0u);
}

TEST(FrameBufferPool, AnIdleBufferIsRemadeInPlaceForAnotherSize) {
    FrameBufferPool pool;
    unsigned char* data = nullptr;
    ASSERT_EQ(pool.Alloc(0, 720, 1280, &data), 0);
    ASSERT_EQ(pool.Alloc(0, 720, 1280, &data), 1);
    // Releasing 0 makes it idle, so the next Alloc remakes id 0 at the new size and rotation
    // instead of adding id 2.
    pool.Release(0);
    ASSERT_EQ(pool.Alloc(1, 1280, 720, &data), 0);
    EXPECT_TRUE(pool.Show(0, [](const FrameBuffer& buffer) {
        EXPECT_EQ(buffer.image.width(), 1280);
        EXPECT_EQ(buffer.image.height(), 720);
        EXPECT_EQ(buffer.rotation, 1);
    }));
    EXPECT_EQ(pool.Size(), 2u);
}

TEST(FrameBufferPool, BadRequestsAndIdsAreRefused) {
    FrameBufferPool pool;
    ResetBacklog();
    // A null out-pointer is refused with -1 and a log record.
    EXPECT_EQ(pool.Alloc(0, 64, 64, nullptr), -1);
    EXPECT_TRUE(BacklogHas("Get Image Buff error buff pointer"));
    unsigned char* data = reinterpret_cast<unsigned char*>(&pool);
    // The pool's address only serves as a known non-null value: a zero width is refused and data
    // is left as it was.
    EXPECT_EQ(pool.Alloc(0, 0, 64, &data), -1);
    EXPECT_EQ(data, reinterpret_cast<unsigned char*>(&pool));
    pool.Release(0);
    EXPECT_TRUE(BacklogHas("release image buff id error"));
    bool ran = false;
    // Show refuses a negative id and an id the empty pool has not lent, and never runs the
    // callback.
    EXPECT_FALSE(pool.Show(-1, [&](const FrameBuffer&) { ran = true; }));
    EXPECT_FALSE(pool.Show(0, [&](const FrameBuffer&) { ran = true; }));
    EXPECT_FALSE(ran);
}

TEST(FrameBufferPool, EveryBufferPastTheThirdIsWarnedAbout) {
    FrameBufferPool pool;
    unsigned char* data = nullptr;
    ResetBacklog();
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(pool.Alloc(0, 64, 64, &data), i);
    }
    EXPECT_FALSE(BacklogHas("qt performance warning!!!"));
    // Ids 0 to 2 logged nothing; the fourth buffer is the first to be warned about.
    ASSERT_EQ(pool.Alloc(0, 64, 64, &data), 3);
    EXPECT_TRUE(BacklogHas("qt performance warning!!!"));
}

// A producer that never waits for the display: the pool stops at its cap, the producer waits,
// and every buffer the display frees goes back to it.
TEST(FrameBufferPool, AFastProducerWaitsAtTheCapInsteadOfGrowingThePool) {
    FrameBufferPool pool;
    std::atomic<int> lent{0};
    std::atomic<bool> stop{false};
    // The producer never releases, so once the pool is full each Alloc blocks; a negative result
    // ends the thread.
    std::thread producer([&] {
        unsigned char* data = nullptr;
        while (!stop.load()) {
            if (pool.Alloc(0, 1920, 1080, &data) < 0) {
                return;
            }
            ++lent;
        }
    });
    ASSERT_TRUE(
        test::WaitUntil([&] { return lent.load() == int(FrameBufferPool::kMaxBuffers); }, 5000));
    // Gives a pool that grew past its cap time to show it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(lent.load(), int(FrameBufferPool::kMaxBuffers));
    EXPECT_EQ(pool.Size(), FrameBufferPool::kMaxBuffers);

    // Each Show frees one buffer (round % kMaxBuffers cycles through the ids), which should let
    // exactly one blocked Alloc through.
    for (int round = 0; round < 20; ++round) {
        int before = lent.load();
        ASSERT_TRUE(
            pool.Show(round % int(FrameBufferPool::kMaxBuffers), [](const FrameBuffer&) {}));
        ASSERT_TRUE(test::WaitUntil([&] { return lent.load() == before + 1; }, 5000));
    }
    EXPECT_EQ(pool.Size(), FrameBufferPool::kMaxBuffers);

    // The stop flag is set first so that the producer leaves its loop whichever way its woken
    // Alloc returns.
    stop.store(true);
    pool.Close();  // ends the producer's wait
    producer.join();
    unsigned char* data = nullptr;
    // Once closed, the pool refuses every new request.
    EXPECT_EQ(pool.Alloc(0, 64, 64, &data), -1);
}

}  // namespace
}  // namespace Vesk
