// The play queue between the reader thread and the output's pulls: what goes in comes out in
// order, whole, and within its bound.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/sound/AudioPlayThread.h"

namespace Vesk {
namespace {

std::string Chunk(size_t len, char first) {
    std::string out(len, '\0');
    for (size_t i = 0; i < len; ++i) {
        out[i] = static_cast<char>(first + i % 100);
    }
    return out;
}

std::string Pop(AudioPlayThread& play, int64_t maxLen) {
    std::vector<char> buf(static_cast<size_t>(maxLen));
    int64_t n = play.PopData(buf.data(), maxLen);
    return n < 0 ? std::string("<-1>") : std::string(buf.data(), static_cast<size_t>(n));
}

TEST(AudioPlayQueue, PullsHandOutOneChunkAtMostAndKeepTheRest) {
    AudioPlayThread play;
    std::string a = Chunk(3840, 'a');
    std::string b = Chunk(100, 'b');
    play.PushData(a.data(), a.size());
    play.PushData(b.data(), b.size());
    // A short chunk read is exact; a pull shorter than the chunk keeps the rest for the next.
    EXPECT_EQ(Pop(play, 1000), a.substr(0, 1000));
    EXPECT_EQ(Pop(play, 16384), a.substr(1000));
    EXPECT_EQ(Pop(play, 16384), b);
    EXPECT_EQ(Pop(play, 16384), "<-1>");
    EXPECT_EQ(play.PopData(nullptr, 10), -1);
    EXPECT_EQ(play.QueuedBytes(), 0u);
}

TEST(AudioPlayQueue, NothingPullingKeepsTheLatestSecondOnly) {
    AudioPlayThread play;
    const size_t chunk = 3840;
    std::string last;
    for (int i = 0; i < 500; ++i) {  // 10 s of sound
        last = Chunk(chunk, static_cast<char>(i % 50));
        last[0] = static_cast<char>(i);
        play.PushData(last.data(), last.size());
        ASSERT_LE(play.QueuedBytes(), AudioPlayThread::kQueueLimitBytes);
    }
    EXPECT_EQ(play.QueuedBytes(), AudioPlayThread::kQueueLimitBytes);
    // The oldest kept chunk is the first of the last 50.
    std::string first = Pop(play, chunk);
    EXPECT_EQ(static_cast<unsigned char>(first[0]), static_cast<unsigned char>(450 % 256));
    std::string rest;
    for (std::string got = Pop(play, chunk); got != "<-1>"; got = Pop(play, chunk)) {
        rest = got;
    }
    EXPECT_EQ(rest, last);
}

TEST(AudioPlayQueue, StoppedPlaybackDropsEverything) {
    AudioPlayThread play;
    std::string a = Chunk(200, 'a');
    play.PushData(a.data(), a.size());
    play.SetExit();
    EXPECT_EQ(play.QueuedBytes(), 0u);
    play.PushData(a.data(), a.size());
    EXPECT_EQ(Pop(play, 1000), "<-1>");
}

}  // namespace
}  // namespace Vesk
