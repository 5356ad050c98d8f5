// Whether the test program was built with ThreadSanitizer (the build's VESK_SANITIZE=thread).
//
// Threads: any; constants only.
#ifndef VESK_TESTS_SUPPORT_SANITIZERS_H
#define VESK_TESTS_SUPPORT_SANITIZERS_H

namespace Vesk {
namespace test {

// Under ThreadSanitizer a process's resident memory holds the sanitizer's shadow of every byte
// it touched and every call runs several times slower, so memory and speed bounds say nothing;
// and its runtime starts a thread of its own in every child of fork, so such a child cannot
// make a user namespace (unshare(CLONE_NEWUSER) needs a process of one thread).
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

}  // namespace test
}  // namespace Vesk

#endif  // VESK_TESTS_SUPPORT_SANITIZERS_H
