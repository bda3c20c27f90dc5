// Plain TCP pieces the test servers and the attack tests share. Qt-free.
#pragma once

#include <cstdint>

namespace merrowin::testsupport {

// A TCP socket listening on 127.0.0.1 at a port the system chooses (set in
// *port); throws, naming `who`, when it cannot.
int ListenOnLoopback(int backlog, std::uint16_t* port, const char* who);
// The same on ::1.
int ListenOnLoopback6(int backlog, std::uint16_t* port, const char* who);

// A TCP socket listening on every IPv4 address (as the program's listener
// binds) at a port the system chooses (set in *port), without SO_REUSEADDR:
// while it is open, a bind of that port fails. Throws, naming `who`, when it
// cannot.
int HoldAnyAddressPort(std::uint16_t* port, const char* who);

// A connect to 127.0.0.1:port that is started and not waited for: against a
// full accept queue it neither succeeds nor fails. The caller closes it.
int ConnectNonBlocking(std::uint16_t port);

// Makes the next close of `fd` end the connection with a reset (RST).
void ResetOnClose(int fd);

}  // namespace merrowin::testsupport
