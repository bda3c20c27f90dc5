// The TLS connection of the validation client on POSIX sockets and OpenSSL 3
// (opening the connection, TLS). Internal to the validation
// client; IdHTTP.h is the public face.
//
// - IPv4 only: a dotted address is used as is, a name gives the first
//   AF_INET address of getaddrinfo().
// - Non-blocking socket; every wait is a poll() bounded by a deadline, so no
//   wait lasts longer than the caller allows.
// - SIGPIPE: the SSL object reads and writes through a BIO of our own that
//   uses recv() and send(MSG_NOSIGNAL), so a write to a connection the peer
//   has closed fails with EPIPE instead of raising SIGPIPE; no signal mask or
//   handler is touched.
// - TLS: TLS_client_method() with the library's default versions and ciphers,
//   SSL_VERIFY_PEER against the shared trust, host-name check (SSL_set1_host,
//   or X509_VERIFY_PARAM_set1_ip_asc for an IPv4 address), SNI for names,
//   no session resumed. Closing sends close_notify (SSL_shutdown) first.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include <openssl/ssl.h>

#include "validation/IdHTTP.h"

namespace merrowin::validation {

using TClock = std::chrono::steady_clock;

// OpenSSL initialised once per process; throws "Could not load SSL
// library." if that failed, and the next call tries again.
void InitTlsLibrary();

// Resolves an IPv4 address for `host` (network byte order); throws the socket
// error text (11001 "Host not found." for a name that does not resolve).
unsigned int ResolveIPv4(const std::string& host);

class TTlsConnection {
 public:
  TTlsConnection();
  ~TTlsConnection();  // Close()
  TTlsConnection(const TTlsConnection&) = delete;
  TTlsConnection& operator=(const TTlsConnection&) = delete;

  // Resolves, connects and runs the handshake, all before `deadline` (else
  // "Socket Error # 10060\r\nConnection timed out."). Failures: the socket
  // error text, "Error creating SSL context.", "Error connecting with SSL.".
  // Leaves the connection closed when it fails.
  void Open(const std::string& host, int port, TTlsTrust& trust, TClock::time_point deadline);

  // Sends all of `bytes` in one SSL_write. A wait for the socket longer than
  // `wait` or past `deadline` fails with the 10060 text.
  void Write(std::string_view bytes, TClock::time_point deadline, std::chrono::milliseconds wait);

  // Reads what is there (up to `cap` bytes); 0 when the peer has closed. A
  // wait longer than `wait` or past `deadline` fails with "Read timed out.".
  std::size_t Read(char* buf, std::size_t cap, TClock::time_point deadline, std::chrono::milliseconds wait);

  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  bool PeerClosed() const { return peerClosed_; }

  // The state the BIO shares with the connection.
  struct TBioState {
    int Fd = -1;
    int LastErrno = 0;
    bool Eof = false;
  };

 private:
  enum class TWaitFor { Read, Write };
  // Polls until the socket is ready; false when `end` has come first.
  bool Wait(TWaitFor what, TClock::time_point end);
  static TClock::time_point WaitEnd(TClock::time_point deadline, std::chrono::milliseconds wait);

  int fd_ = -1;
  SSL* ssl_ = nullptr;
  TBioState bio_;
  bool established_ = false;
  bool fatal_ = false;  // no close_notify after a fatal TLS or socket error
  bool peerClosed_ = false;
};

}  // namespace merrowin::validation
