// Whether this test build runs under ThreadSanitizer, for the few checks
// its signal handling changes: it holds an asynchronous signal back until
// the thread runs instrumented code again (a thread blocked in a system
// call it does not intercept does not take the signal there), keeps one
// pending signal of a kind per thread, and hands the handler the context of
// the signal's arrival, when the thread's stack has moved on since.
#pragma once

namespace tarvo_test {

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif
#else
inline constexpr bool kThreadSanitizer = false;
#endif

}  // namespace tarvo_test
