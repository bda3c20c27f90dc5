// One client connection on a POSIX socket: TLS on OpenSSL 3 (the validation
// client's form post, https forwards and replays), or plain TCP (the relay's
// http:// forwards and replays). Both modes keep the same bounds, the same
// socket error texts and the same orderly close.
//
// - IPv4 unless the caller asks for IPv6 too (the validation request is
//   IPv4 only; forwards and replays take both): a literal address is used
//   as it is; a name gives the addresses of getaddrinfo() of the families
//   asked for, tried in its order (IPv4 only: its first address alone).
// - Non-blocking socket; every wait is a poll() bounded by a deadline, so no
//   wait lasts longer than the caller allows.
// - Reads and writes go through the socket BIO (SocketBio.h), whose
//   send(MSG_NOSIGNAL) keeps a write to a closed peer from raising SIGPIPE.
// - The SSL, with its certificate and host-name checks, comes from the
//   run's TTlsTrust (TlsTrust.h). Closing sends close_notify first.
// - Plain mode sends with send(MSG_NOSIGNAL) and reads with recv() directly.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include <openssl/ssl.h>

#include "net/ReplyReader.h"
#include "net/SocketAddress.h"
#include "net/SocketBio.h"

namespace merrowin::net {

class TTlsTrust;

using TClock = std::chrono::steady_clock;

class TClientConnection {
 public:
  TClientConnection();
  ~TClientConnection();  // Close()
  TClientConnection(const TClientConnection&) = delete;
  TClientConnection& operator=(const TClientConnection&) = delete;

  // Resolves, connects and runs the handshake, all before `deadline` (else
  // "Socket Error # 10060\r\nConnection timed out."). Failures: the socket
  // error text, or the texts of TTlsTrust::NewSsl and "Error connecting with
  // SSL." for a failed handshake. Leaves the connection closed when it fails.
  void Open(const std::string& host, int port, TTlsTrust& trust, TClock::time_point deadline,
            TFamilies families = TFamilies::IPv4);
  // The same without TLS: resolves and connects before `deadline`.
  void OpenPlain(const std::string& host, int port, TClock::time_point deadline, TFamilies families = TFamilies::IPv4);

  // Sends all of `bytes` (TLS: in one SSL_write). A wait for the socket longer than
  // `wait` or past `deadline` fails with the 10060 text.
  void Write(std::string_view bytes, TClock::time_point deadline, std::chrono::milliseconds wait);

  // Reads what is there (up to `cap` bytes); 0 when the peer has closed. A
  // wait longer than `wait` or past `deadline` fails with "Read timed out.".
  std::size_t Read(char* buf, std::size_t cap, TClock::time_point deadline, std::chrono::milliseconds wait);

  // Bytes read at most at once when a reply is read: one TLS record's
  // plaintext at most.
  static constexpr std::size_t kReadBufferBytes = 16 * 1024;
  // Reads what is there into the reply reader: its bytes, or the end of the
  // connection. Waits and fails as Read does.
  void FeedReply(TReplyReader& reader, TClock::time_point deadline, std::chrono::milliseconds wait);

  // An orderly close: close_notify (TLS), then the sending side is shut
  // down and what the peer still sends is drained; after a failure at once.
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  bool PeerClosed() const { return peerClosed_; }

 private:
  enum class TWaitFor { Read, Write };
  // Polls until the socket is ready; false when `end` has come first.
  bool Wait(TWaitFor what, TClock::time_point end);
  // Resolves and connects the socket before `deadline`; throws the socket
  // error text (10060 when the deadline comes first).
  void Connect(const std::string& host, int port, TClock::time_point deadline, TFamilies families);
  // Opens the socket and connects it to one address before `deadline`.
  void ConnectTo(const TAddress& addr, TClock::time_point deadline);
  void WritePlain(std::string_view bytes, TClock::time_point deadline, std::chrono::milliseconds wait);
  std::size_t ReadPlain(char* buf, std::size_t cap, TClock::time_point deadline, std::chrono::milliseconds wait);
  static TClock::time_point WaitEnd(TClock::time_point deadline, std::chrono::milliseconds wait);
  // After close_notify, or at once in plain mode: shuts down the sending side and reads and drops what
  // the endpoint still sends until its end, for at most kCloseDrainWait.
  void DrainBeforeClose() noexcept;

  int fd_ = -1;
  SSL* ssl_ = nullptr;  // null in plain mode
  TSocketBioState bio_;
  bool established_ = false;
  bool fatal_ = false;  // no close_notify after a fatal TLS or socket error
  bool peerClosed_ = false;
  TClock::time_point closeBy_ = TClock::time_point::max();  // the exchange's deadline
};

}  // namespace merrowin::net
