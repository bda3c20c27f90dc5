// Sanitizers slow everything down several times. Time margins, fixed waits
// for something to happen, and bounds a test must set above something slow
// such as a TLS handshake, are multiplied by this (Margin); the bound under
// test is then checked against its own setting.
#pragma once

#include <chrono>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)  // gcc
inline constexpr int kSanitizerSlack = 4;
#elif defined(__has_feature)  // clang
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr int kSanitizerSlack = 4;
#else
inline constexpr int kSanitizerSlack = 1;
#endif
#else
inline constexpr int kSanitizerSlack = 1;
#endif

// A margin or a wait, scaled for the build it runs in.
constexpr std::chrono::milliseconds Margin(std::chrono::milliseconds ms) { return ms * kSanitizerSlack; }
