// The daemon's small-file reader: what counts as no file (a FIFO in the file's place must not
// hold it up), the size limit at its edge, and a whole read.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "link/host/SmallFile.h"
#include "tests/support/TempDir.h"

namespace Vesk {
namespace test {
namespace {

TEST(SmallFile, WhatIsReadAndWhatIsRefused) {
    TempDir dir;
    std::ofstream(dir / "exact", std::ios::binary) << std::string("ab\0\ncd", 6);
    std::ofstream(dir / "over", std::ios::binary) << "abcdefg";
    std::ofstream(dir / "empty", std::ios::binary);
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);  // no writer: a blocking open would hang
    ASSERT_EQ(mkdir((dir / "dir").c_str(), 0755), 0);

    struct Case {
        std::string name;
        SmallFileRead result;
        std::string text;
    } cases[] = {
        {"exact", SmallFileRead::kRead, std::string("ab\0\ncd", 6)},
        {"empty", SmallFileRead::kRead, ""},
        {"over", SmallFileRead::kTooLarge, ""},
        {"missing", SmallFileRead::kNoFile, ""},
        {"fifo", SmallFileRead::kNoFile, ""},
        {"dir", SmallFileRead::kNoFile, ""},
        {"", SmallFileRead::kNoFile, ""},
    };
    for (const Case& c : cases) {
        std::string text;
        std::string path = c.name.empty() ? std::string() : dir / c.name;
        EXPECT_EQ(ReadSmallFile(path, 6, &text), c.result) << c.name;
        EXPECT_EQ(text, c.text) << c.name;
    }
}

}  // namespace
}  // namespace test
}  // namespace Vesk
