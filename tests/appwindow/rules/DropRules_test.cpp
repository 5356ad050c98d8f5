// Which drops the window may offer to the application, by count, type and size.
#include "appwindow/rules/DropRules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Vesk {
namespace {

// A count that is allowed gives the empty string, so the boundary shows as 9 passing and 10
// refused; zero files also pass on the count alone.
TEST(DropRules, TheCountAloneRefusesOnlyMoreThanNine) {
    EXPECT_STREQ(DropCountRefusal(0), "");
    EXPECT_STREQ(DropCountRefusal(1), "");
    EXPECT_STREQ(DropCountRefusal(9), "");
    EXPECT_STREQ(DropCountRefusal(10), kTooManyFiles);
}

TEST(DropRules, FilesAreRefusedByTypeAndSizeTheFirstRefusedFileDeciding) {
    const DroppedFile png{"image/png", 5};
    struct Case {
        const char* what;
        std::vector<DroppedFile> files;
        const char* refusal;
        // The index reported for the file that broke the all-pictures rule, or -1 when no such
        // file decided the refusal.
        int notPicture;
    };
    // A lone non-picture passes, so kNotAllPictures only comes from a mix; the last two cases hold
    // the same files in either order, showing that the earlier refused file wins.
    const Case cases[] = {
        {"one document", {{"application/pdf", 10}}, "", -1},
        {"one directory", {{"inode/directory", 4096}}, kUnsupportedFormat, -1},
        {"one empty file", {{"text/plain", 0}}, kEmptyFile, -1},
        {"one file at the limit", {{"video/mp4", kMaxShareFileBytes}}, "", -1},
        {"one file over it", {{"video/mp4", kMaxShareFileBytes + 1}}, kFileTooLarge, -1},
        {"pictures", {png, {"image/jpeg", 7}, png}, "", -1},
        {"a document among pictures", {png, {"text/plain", 3}, png}, kNotAllPictures, 1},
        {"an empty picture among pictures", {png, {"image/gif", 0}}, kEmptyFile, -1},
        {"a large picture before a document",
         {{"image/png", kMaxShareFileBytes + 1}, {"text/plain", 3}},
         kFileTooLarge,
         -1},
        {"a document before a large picture",
         {{"text/plain", 3}, {"image/png", kMaxShareFileBytes + 1}},
         kNotAllPictures,
         0},
    };
    for (const Case& c : cases) {
        // Starts at 7, which no case expects, so each case shows that DropFilesRefusal wrote
        // notPicture itself rather than leaving it as it was.
        int notPicture = 7;
        EXPECT_STREQ(DropFilesRefusal(c.files, &notPicture), c.refusal) << c.what;
        EXPECT_EQ(notPicture, c.notPicture) << c.what;
    }
}

}  // namespace
}  // namespace Vesk
