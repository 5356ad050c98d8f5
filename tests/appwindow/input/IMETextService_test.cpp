// The text service's items, in the process: what a fetch returns in each state, that nothing
// typed before a fetch is lost, that the view's start and end drop what waits, and the limits.
// The wire form through the link is IMEManager_test's.
#include "appwindow/input/IMETextService.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/LogCapture.h"
#include "tests/support/Wait.h"

namespace Vesk {
namespace Ime {
namespace {

using protobuf::ime::HostContent;
using test::BacklogHas;
using test::ResetBacklog;

constexpr int kBackspace = 67;

std::string Describe(const HostContent& item) {
    switch (item.contenttype()) {
        case HOST_CONTENT_TEXT:
            return "text " + item.text();
        case HOST_CONTENT_NONE:
            return "none";
        default:
            return "type " + std::to_string(item.contenttype()) + " " +
                   std::to_string(item.value());
    }
}

std::string Fetch(IMETextService& service) {
    HostContent item;
    service.FetchHostContent(&item);
    return Describe(item);
}

// A fetch released by what a test does next ends within this.
constexpr int kReleasedMs = 5000;

// A fetch on a thread of its own, as the Android side's call holds a link thread.
test::BorrowingCall<std::string> FetchLater(IMETextService& service) {
    return test::BorrowingCall<std::string>("the fetch", kReleasedMs,
                                            [&service] { return Fetch(service); });
}

bool StillWaiting(test::BorrowingCall<std::string>& fetch) {
    return !fetch.WaitFor(100);
}

TEST(IMETextService, CommitOutsideTheViewFails) {
    IMETextService service;
    ResetBacklog();
    EXPECT_EQ(service.CommitText(HOST_CONTENT_TEXT, "abc"), -1);
    EXPECT_TRUE(BacklogHas("Fail to CommitContent, no input view"));
    // ReadyInput counts only from serving: created stays created, a shown view stays shown.
    service.ReadyInput();
    EXPECT_EQ(service.State(), IME_CREATED);
    service.StartInputView();
    service.ReadyInput();
    EXPECT_EQ(service.State(), IME_VIEW_SHOWN);
    service.FinishInputView();
    EXPECT_EQ(service.CommitValue(HOST_CONTENT_KEY, kBackspace), -1);
}

TEST(IMETextService, EachFetchReturnsOneItemInOrderAndNothingTypedIsLost) {
    IMETextService service;
    service.StartInputView();
    ASSERT_EQ(service.CommitText(HOST_CONTENT_TEXT, "a"), 0);
    ASSERT_EQ(service.CommitText(HOST_CONTENT_TEXT, "b"), 0);  // joins the waiting text
    ASSERT_EQ(service.CommitValue(HOST_CONTENT_KEY, kBackspace), 0);
    ASSERT_EQ(service.CommitText(HOST_CONTENT_TEXT, "c"), 0);  // a new item behind the key
    ASSERT_EQ(service.CommitText(HOST_CONTENT_TEXT, "\xe4\xbd\xa0"), 0);
    ASSERT_EQ(service.CommitValue(HOST_CONTENT_KEY, 66), 0);
    ASSERT_EQ(service.CommitValue(HOST_CONTENT_KEY, 66), 0);  // keys never merge
    std::vector<std::string> got;
    for (int i = 0; i < 5; ++i) {
        got.push_back(Fetch(service));
    }
    EXPECT_EQ(got, (std::vector<std::string>{"text ab", "type 2 67", "text c\xe4\xbd\xa0",
                                             "type 2 66", "type 2 66"}));
    // Emptied: the next fetch waits, and a commit releases it.
    test::BorrowingCall<std::string> fetch = FetchLater(service);
    EXPECT_TRUE(StillWaiting(fetch));
    ASSERT_EQ(service.CommitText(HOST_CONTENT_TEXT, "d"), 0);
    EXPECT_EQ(fetch.Get(), "text d");
}

TEST(IMETextService, EndOfTheViewReleasesAWaitingFetch) {
    IMETextService service;
    service.StartInputView();
    test::BorrowingCall<std::string> fetch = FetchLater(service);
    EXPECT_TRUE(StillWaiting(fetch));
    service.FinishInputView();
    EXPECT_EQ(fetch.Get(), "none");
    EXPECT_EQ(service.State(), IME_READY);

    // The service going away releases one too.
    auto gone = std::make_unique<IMETextService>();
    gone->StartInputView();
    test::BorrowingCall<std::string> goneFetch = FetchLater(*gone);
    EXPECT_TRUE(StillWaiting(goneFetch));
    gone.reset();
    EXPECT_EQ(goneFetch.Get(), "none");
}

TEST(IMETextService, StartAndEndOfTheViewDropWaitingItems) {
    IMETextService service;
    service.StartInputView();
    ASSERT_EQ(service.CommitText(HOST_CONTENT_TEXT, "old"), 0);
    ASSERT_EQ(service.CommitValue(HOST_CONTENT_KEY, kBackspace), 0);
    service.StartInputView();
    ASSERT_EQ(service.CommitText(HOST_CONTENT_TEXT, "new"), 0);
    EXPECT_EQ(Fetch(service), "text new");

    // Committed, then the view closed: the fetch outside the view returns at once and drops it.
    ASSERT_EQ(service.CommitText(HOST_CONTENT_TEXT, "late"), 0);
    service.FinishInputView();
    EXPECT_EQ(Fetch(service), "none");
    service.StartInputView();
    test::BorrowingCall<std::string> fetch = FetchLater(service);
    EXPECT_TRUE(StillWaiting(fetch));
    service.FinishInputView();
    EXPECT_EQ(fetch.Get(), "none");
}

TEST(IMETextService, WaitingItemsAreBounded) {
    IMETextService service;
    service.StartInputView();
    ResetBacklog();
    for (size_t i = 0; i < IMETextService::kMaxPendingItems; ++i) {
        ASSERT_EQ(service.CommitValue(HOST_CONTENT_KEY, kBackspace), 0) << i;
    }
    EXPECT_EQ(service.CommitValue(HOST_CONTENT_KEY, kBackspace), -1);
    EXPECT_TRUE(BacklogHas("Fail to CommitContent, No valid buffer"));
    EXPECT_EQ(Fetch(service), "type 2 67");
    EXPECT_EQ(service.CommitValue(HOST_CONTENT_KEY, 66), 0);

    service.StartInputView();
    std::string half(IMETextService::kMaxPendingTextBytes / 2, 'x');
    ASSERT_EQ(service.CommitText(HOST_CONTENT_TEXT, half), 0);
    ASSERT_EQ(service.CommitText(HOST_CONTENT_TEXT, half), 0);
    EXPECT_EQ(service.CommitText(HOST_CONTENT_TEXT, "y"), -1);
    EXPECT_EQ(Fetch(service), "text " + half + half);
    EXPECT_EQ(service.CommitText(HOST_CONTENT_TEXT, "y"), 0);
}

}  // namespace
}  // namespace Ime
}  // namespace Vesk
