// A TLS test server on 127.0.0.1 (port chosen by the system) for the
// validation client's tests and the end-to-end tests. It runs on a thread of
// its own, takes one connection at a time in the order they come, records
// every byte each connection sends, and answers as its script says. The
// destructor stops it and joins the thread. Qt-free.
//
//   TTlsTestServer server(TTestPki::Shared().Good(),
//                         TServerScript::Replying("HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nVERIFIED"));
//   ... post to server.Url() ...
//   server.WaitForConnections(1); server.Connections()[0].Received == the request bytes
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <openssl/types.h>

#include "Slack.h"
#include "support/TestPki.h"

namespace merrowin::testsupport {

struct TServerScript {
  enum class TMode {
    Reply,                 // handshake, read the request, send Reply, then After
    CloseAfterHandshake,   // handshake, then close without a reply: close_notify (CleanClose) and FIN,
                           // and what the client still sends is read and dropped (so no RST)
    AbortAfterHandshake,   // handshake, then close at once, nothing read (the kernel answers with RST)
    CloseDuringHandshake,  // read the client's first TLS record (ClientHello), then close
    NeverAnswer,           // accept TCP, read, never send a ServerHello; wait for the client to go
    ResetAfterRequest,     // handshake, read the request, then reset the connection (RST)
  };
  enum class TAfter {
    Close,  // close right after the reply
    Stall,  // keep the connection open, sending nothing more, until the client closes it
    // close_notify right after the reply, then read until the client's end
    // (as a server that closes first, nginx say): EndedWithReset tells
    // whether that end was a reset rather than an orderly close.
    AwaitClientClose,
  };

  TMode Mode = TMode::Reply;
  std::string Reply;           // bytes sent as they are
  bool WaitForRequest = true;  // read a whole request (head + Content-Length body) first
  TAfter After = TAfter::Close;
  bool CleanClose = true;                // send close_notify before closing
  std::chrono::milliseconds Trickle{0};  // > 0: send the reply one byte at a time, this far apart

  static TServerScript Replying(std::string reply, TAfter after = TAfter::Close) {
    TServerScript s;
    s.Reply = std::move(reply);
    s.After = after;
    return s;
  }
  static TServerScript Doing(TMode mode) {
    TServerScript s;
    s.Mode = mode;
    return s;
  }
};

struct TConnectionRecord {
  std::string Received;            // every byte the client sent (decrypted; raw TLS in the TCP-only modes)
  std::vector<std::string> Reads;  // the same bytes as each SSL_read returned them (at most one TLS record each)
  std::string ServerName;          // the SNI the client sent (empty: none)
  bool HandshakeDone = false;
  bool SessionReused = false;   // the handshake resumed an earlier session
  bool ClientClosed = false;    // the client closed (or reset) its side while the server waited
  bool EndedWithReset = false;  // TAfter::AwaitClientClose: the client's end was a reset
  bool Finished = false;        // the server is done with this connection
};

class TTlsTestServer {
 public:
  // One script for every connection.
  TTlsTestServer(TCredential credential, TServerScript script);
  // One script per connection in order; the last one serves every later connection.
  TTlsTestServer(TCredential credential, std::vector<TServerScript> scripts);
  ~TTlsTestServer();
  TTlsTestServer(const TTlsTestServer&) = delete;
  TTlsTestServer& operator=(const TTlsTestServer&) = delete;

  std::uint16_t Port() const { return port_; }
  // "https://<host>:<port><target>"
  std::string Url(std::string_view host = "localhost", std::string_view target = "/cgi-bin/webscr") const;

  std::size_t ConnectionCount() const;                 // accepted so far
  std::vector<TConnectionRecord> Connections() const;  // a copy, in accept order
  // Waits until `n` connections are finished; false on time-out.
  bool WaitForFinished(std::size_t n, std::chrono::milliseconds timeout = Margin(std::chrono::seconds(10))) const;

 private:
  struct TImpl;
  std::unique_ptr<TImpl> impl_;
  std::uint16_t port_ = 0;
};

}  // namespace merrowin::testsupport
