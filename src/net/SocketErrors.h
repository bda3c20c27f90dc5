// Socket failures as the user sees them: "Socket Error # %d\r\n%s" with the
// Windows Sockets number and a description. Linux errno values and
// getaddrinfo() results are mapped onto the Windows numbers by the table in
// SocketErrors.cpp.
#pragma once

#include <string>

namespace merrowin::net {

// Windows Sockets numbers that the client produces itself.
inline constexpr int kWsaConnReset = 10054;
inline constexpr int kWsaTimedOut = 10060;
inline constexpr int kWsaConnRefused = 10061;
inline constexpr int kWsaHostNotFound = 11001;

struct TSocketError {
  int Number = 0;           // Windows Sockets number, or the raw errno when unmapped
  std::string Description;  // one line, may be empty
};

// Maps a Linux errno value. Unmapped values keep their own (Linux) number,
// which is always below 10000 and so never mistaken for a Windows number,
// with the C library's description and a full stop.
TSocketError MapErrno(int err);

// Maps a getaddrinfo() result (EAI_*); EAI_SYSTEM uses `err` (errno).
TSocketError MapGaiError(int gaiResult, int err);

// "Socket Error # <number>\r\n<description>" (the text ends with the CR LF
// when the description is empty).
std::string WinsockErrorText(const TSocketError& e);
std::string WinsockErrorText(int windowsNumber);  // description from the table

// Throw ENetError with the socket error text.
[[noreturn]] void RaiseSocketError(const TSocketError& e);
[[noreturn]] void RaiseErrno(int err);

// Whether the process has no descriptor left to open (EMFILE or ENFILE): a
// name look-up or a trust store that could not open its files then fails
// for that reason, which its own error would hide ("Host not found.").
bool OutOfDescriptors();

}  // namespace merrowin::net
