// Sanitizers slow everything down several times. Time margins, and bounds a
// test must set above something slow such as a TLS handshake, are multiplied
// by this; the bound under test is then checked against its own setting.
#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr int kSanitizerSlack = 4;
#else
inline constexpr int kSanitizerSlack = 1;
#endif
