// One TLS connection of the validation client on a POSIX socket and OpenSSL
// 3. Internal to the client; IdHTTP.h is the public face.
//
// - IPv4 only: a dotted address is used as is, a name gives the first
//   AF_INET address of getaddrinfo().
// - Non-blocking socket; every wait is a poll() bounded by a deadline, so no
//   wait lasts longer than the caller allows.
// - Reads and writes go through the socket BIO (SocketBio.h), whose
//   send(MSG_NOSIGNAL) keeps a write to a closed peer from raising SIGPIPE.
// - The SSL, with its certificate and host-name checks, comes from the
//   run's TTlsTrust (TlsTrust.h). Closing sends close_notify first.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include <openssl/ssl.h>

#include "validation/SocketBio.h"

namespace merrowin::validation {

class TTlsTrust;

using TClock = std::chrono::steady_clock;

class TTlsConnection {
 public:
  TTlsConnection();
  ~TTlsConnection();  // Close()
  TTlsConnection(const TTlsConnection&) = delete;
  TTlsConnection& operator=(const TTlsConnection&) = delete;

  // Resolves, connects and runs the handshake, all before `deadline` (else
  // "Socket Error # 10060\r\nConnection timed out."). Failures: the socket
  // error text, or the texts of TTlsTrust::NewSsl and "Error connecting with
  // SSL." for a failed handshake. Leaves the connection closed when it fails.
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

 private:
  enum class TWaitFor { Read, Write };
  // Polls until the socket is ready; false when `end` has come first.
  bool Wait(TWaitFor what, TClock::time_point end);
  static TClock::time_point WaitEnd(TClock::time_point deadline, std::chrono::milliseconds wait);
  // After close_notify: shuts down the sending side and reads and drops what
  // the endpoint still sends until its end, for at most kCloseDrainWait.
  void DrainBeforeClose() noexcept;

  int fd_ = -1;
  SSL* ssl_ = nullptr;
  TSocketBioState bio_;
  bool established_ = false;
  bool fatal_ = false;  // no close_notify after a fatal TLS or socket error
  bool peerClosed_ = false;
  TClock::time_point closeBy_ = TClock::time_point::max();  // the exchange's deadline
};

}  // namespace merrowin::validation
