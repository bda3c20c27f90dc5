// The validation benchmark: T threads posting validation requests, each on a
// fresh TLS connection, to a loopback TLS endpoint for S seconds.
//
//   merrowin_bench_validation --mode merrowin|ceiling|per-connection-store
//       --port P --ca-file CA.pem [--threads T] [--seconds S] [--warmup W]
//       [--fresh-thread]
//
//   merrowin              the validation client (TIdHTTP with its TLS handler),
//                         a client of its own for every request, set up the
//                         way the notification handler sets it up
//   ceiling               the same handshakes and POSTs written directly on
//                         OpenSSL: one SSL_CTX with the trusted roots loaded
//                         once, a fresh SSL and a full handshake per request
//   per-connection-store  the ceiling loop, but loading the trusted roots
//                         into a new SSL_CTX for every connection
//
//   --fresh-thread        runs every request on a new thread (joined at once),
//                         as the listener runs every notification
//
// The host is always "localhost" (the endpoint's certificate names it).
// Prints one JSON object: requests and errors in the measured window, their
// rate, and the CPU time of this process per request over the whole run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "validation/Cookies.h"
#include "validation/HttpRequest.h"
#include "validation/IdHTTP.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace merrowin::validation;

// The same bytes go out in every mode: ValidationText appends the command to this text, and both
// clients post the result. A change here changes the size of the request in all three measurements
// alike.
constexpr std::string_view kNotification =
    "mc_gross=19.95&protection_eligibility=Eligible&address_status=confirmed&payer_id=LPLWNMTBWMFAY"
    "&tax=0.00&payment_date=20%3A12%3A59+Jan+13%2C+2009+PST&payment_status=Completed&charset=windows-1252"
    "&first_name=Test&mc_fee=0.88&notify_version=2.6&custom=&payer_status=verified&business=seller%40example.com"
    "&quantity=1&verify_sign=AtkOfCXbDm2hu0ZELryHFjY-Vb7PAUvS6nMXgysbElEn9v-1XcmSoGtf&txn_id=61E67681CH3238416";

// Port 0 and an empty CAFile stand for "not given"; Parse refuses both, so the rest of the program
// sees them set.
struct TOptions {
  std::string Mode = "merrowin";
  int Port = 0;
  std::string CAFile;
  int Threads = 1;
  double Seconds = 3.0;
  double Warmup = 0.5;
  bool FreshThread = false;
};

[[noreturn]] void Usage(const char* why) {
  std::fprintf(stderr, "merrowin_bench_validation: %s\n", why);
  std::exit(2);
}

// Reads the options left to right, so a repeated option takes its last value. Text that is no
// number reads as 0 and meets the checks below: "--port abc" ends in Usage, "--threads abc"
// becomes 1.
TOptions Parse(int argc, char** argv) {
  TOptions o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    // Moves i onto the value, so the loop's own ++i then steps past it: for "--port 8443" at i = 1
    // it returns argv[2] and the loop goes on at 3.
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) Usage("an option lacks its value");
      return argv[++i];
    };
    if (a == "--mode")
      o.Mode = value();
    else if (a == "--port")
      o.Port = std::atoi(value());
    else if (a == "--ca-file")
      o.CAFile = value();
    else if (a == "--threads")
      o.Threads = std::atoi(value());
    else if (a == "--seconds")
      o.Seconds = std::atof(value());
    else if (a == "--warmup")
      o.Warmup = std::atof(value());
    else if (a == "--fresh-thread")
      o.FreshThread = true;
    else
      Usage("unknown option");
  }
  if (o.Port <= 0 || o.Port > 65535 || o.CAFile.empty()) Usage("--port and --ca-file are required");
  if (o.Mode != "merrowin" && o.Mode != "ceiling" && o.Mode != "per-connection-store") Usage("unknown --mode");
  // Out-of-range figures are pulled to the nearest bound, not refused. The lower bound of Seconds
  // also keeps the division for the rate in main away from zero.
  o.Threads = std::clamp(o.Threads, 1, 64);
  o.Seconds = std::clamp(o.Seconds, 0.1, 60.0);
  o.Warmup = std::clamp(o.Warmup, 0.0, 10.0);
  return o;
}

std::string ValidationText() { return std::string(kNotification) + "&cmd=_notify-validate"; }

// ---- Merrowin's client ---------------------------------------------------------

class TMerrowinClient {
 public:
  // The model client and handler, set up as the form sets up http1 and OpenSSL.
  explicit TMerrowinClient(const TOptions& o)
      : url_("https://localhost:" + std::to_string(o.Port) + "/cgi-bin/webscr"),
        model_(std::make_shared<TCookieStore>()) {
    modelHandler_.SSLOptions.CAFile = o.CAFile;
    model_.SetIOHandler(&modelHandler_);
  }

  // One validation, set up as the notification handler does it.
  bool Validate(std::string* error) {
    // A local client, so that threads calling Validate on one shared object each post through
    // their own; model_ serves just as the source of the settings.
    TIdHTTP client;
    client.CopySettingsFrom(model_);
    // Set after the copy, so that the copied settings cannot replace it.
    client.Request.ContentType = kFormContentType;
    try {
      const std::string answer = client.Post(url_, {ValidationText()});
      // The answer must be this word and nothing else. Another answer and an exception both end as
      // false, with the reason in *error.
      if (answer == "VERIFIED") return true;
      *error = "answer: " + answer;
    } catch (const std::exception& e) {
      *error = e.what();
    }
    return false;
  }

 private:
  std::string url_;
  // Declared before model_, so it is built first and destroyed last: the handler whose address
  // model_ was given outlives it.
  TIdSSLIOHandlerSocketOpenSSL modelHandler_;
  TIdHTTP model_;
};

// ---- the ceiling: OpenSSL directly -------------------------------------------

SSL_CTX* NewContext(const std::string& caFile) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return nullptr;
  // The system's default roots are added to those of caFile, and their loading is part of what
  // per-connection-store pays each time. The result is not looked at, as caFile is the one that
  // must load.
  SSL_CTX_set_default_verify_paths(ctx);
  if (SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr) != 1) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // No tickets, no session cache, and no session set on the new SSL in Exchange: nothing to resume
  // from, so each connection pays for a full handshake.
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  return ctx;
}

// One object serves all threads. After the constructor its members are only read; the socket, the
// SSL and the reply belong to each call.
class TCeilingClient {
 public:
  TCeilingClient(const TOptions& o, bool storePerConnection)
      : port_(o.Port), caFile_(o.CAFile), perConnection_(storePerConnection) {
    const std::string body = ValidationText();
    // Built once, so that formatting it costs nothing per request. It asks for HTTP/1.0 without
    // keep-alive, so the server closes after its answer, and the read loop in Exchange takes that
    // close as the end of the reply.
    head_ =
        "POST /cgi-bin/webscr HTTP/1.0\r\n"
        "Content-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: " +
        std::to_string(body.size()) +
        "\r\n"
        "Host: localhost:" +
        std::to_string(o.Port) +
        "\r\n"
        "Accept: text/html, */*\r\n"
        "Accept-Encoding: identity\r\n"
        "User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n"
        "\r\n";
    body_ = body;
    // If this fails, shared_ stays null and every Validate reports "no SSL_CTX".
    if (!perConnection_) shared_ = NewContext(caFile_);
  }
  ~TCeilingClient() { SSL_CTX_free(shared_); }
  // A copy would hold the same shared_ and free it a second time.
  TCeilingClient(const TCeilingClient&) = delete;
  TCeilingClient& operator=(const TCeilingClient&) = delete;

  bool Validate(std::string* error) {
    SSL_CTX* ctx = perConnection_ ? NewContext(caFile_) : shared_;
    if (ctx == nullptr) {
      *error = "no SSL_CTX";
      return false;
    }
    const bool ok = Exchange(ctx, error);
    if (perConnection_) SSL_CTX_free(ctx);
    // OpenSSL keeps its error queue per thread; emptied here, a failed exchange leaves no entries
    // for the thread's next one.
    ERR_clear_error();
    return ok;
  }

 private:
  // Every failure sets *error and falls through to the common end, where the SSL and the socket
  // are released.
  bool Exchange(SSL_CTX* ctx, std::string* error) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      *error = "socket";
      return false;
    }
    // The limit holds for each blocking call, not for the whole exchange.
    timeval tv{10, 0};  // bounded waits
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = false;
    SSL* ssl = nullptr;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
      *error = "connect";
    } else if ((ssl = SSL_new(ctx)) == nullptr) {
      *error = "SSL_new";
    } else {
      SSL_set_fd(ssl, fd);
      // The name rules must be in place before SSL_connect, since the certificate is checked
      // against them during the handshake.
      SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      SSL_set1_host(ssl, "localhost");
      SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>("localhost"));
      // The conditions run in order and stop at the first failure. Partial writes are not enabled,
      // so a positive SSL_write means that the whole buffer was taken.
      if (SSL_connect(ssl) != 1 || SSL_get_verify_result(ssl) != X509_V_OK) {
        *error = "handshake";
      } else if (SSL_write(ssl, head_.data(), static_cast<int>(head_.size())) <= 0 ||
                 SSL_write(ssl, body_.data(), static_cast<int>(body_.size())) <= 0) {
        *error = "write";
      } else {
        std::string reply;
        char buf[16384];
        for (;;) {
          const int n = SSL_read(ssl, buf, sizeof buf);
          // A close, an error and a timeout all end the loop; the check of the reply below tells a
          // complete answer from a cut one, as "VERIF" does not compare equal.
          if (n <= 0) break;
          reply.append(buf, static_cast<std::size_t>(n));
        }
        const auto end = reply.find("\r\n\r\n");
        // rfind from position 0 is a prefix test. The test of end must come before end + 4, which
        // would wrap to 3 for npos.
        ok = reply.rfind("HTTP/1.1 200 ", 0) == 0 && end != std::string::npos &&
             reply.compare(end + 4, std::string::npos, "VERIFIED") == 0;
        if (!ok) *error = "reply: " + reply.substr(0, 80);
        SSL_shutdown(ssl);
      }
    }
    // SSL_free takes null, as after a failed connect. SSL_set_fd leaves the descriptor with the
    // caller, hence the separate close.
    SSL_free(ssl);
    ::close(fd);
    return ok;
  }

  int port_;
  std::string caFile_;
  bool perConnection_;
  std::string head_, body_;
  SSL_CTX* shared_ = nullptr;
};

// User and system time of all threads of the process, those already joined included.
double CpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::string JsonText(const std::string& s) {
  std::string out;
  for (const char ch : s) {
    // Without the cast a byte such as 0xC3 could be negative, pass for a control character and
    // print as more than four hex digits.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c >= 0x7F) {
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04x", c);
      out += b;
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const TOptions o = Parse(argc, argv);
  OPENSSL_init_ssl(0, nullptr);
  std::unique_ptr<TMerrowinClient> merrowin;
  std::unique_ptr<TCeilingClient> ceiling;
  // Exactly one of the two pointers is set, and the threads choose their client by it. Both are
  // built before the clock and the CPU reading start, so loading the shared roots is not measured.
  if (o.Mode == "merrowin") {
    merrowin = std::make_unique<TMerrowinClient>(o);
  } else {
    ceiling = std::make_unique<TCeilingClient>(o, o.Mode == "per-connection-store");
  }

  const auto start = Clock::now();
  // With the defaults the window runs from 0.5 s to 3.5 s after start.
  const auto from = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.Warmup));
  const auto to = from + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.Seconds));
  std::atomic<unsigned long long> inWindow{0}, errors{0}, all{0};
  std::mutex errorMu;
  std::string firstError;
  const double cpu0 = CpuSeconds();
  std::vector<std::thread> threads;
  for (int t = 0; t < o.Threads; ++t) {
    threads.emplace_back([&] {
      std::string error;
      // The deadline is tested between requests only: one already begun runs to its end, past the
      // deadline if need be.
      while (Clock::now() < to) {
        const auto begin = Clock::now();
        bool ok = false;
        auto validate = [&] { ok = merrowin ? merrowin->Validate(&error) : ceiling->Validate(&error); };
        if (o.FreshThread) {
          // The join comes at once, so the references to ok and error stay valid and both are
          // written before they are read below.
          std::thread(validate).join();
        } else {
          validate();
        }
        const auto end = Clock::now();
        all.fetch_add(1);
        // A request counts only if it lies wholly in the window: one from 0.49 s to 0.51 s is in
        // "all", but not in the rate.
        const bool counted = begin >= from && end <= to;
        if (ok && counted) inWindow.fetch_add(1);
        if (!ok) {
          if (counted) errors.fetch_add(1);
          std::lock_guard<std::mutex> lock(errorMu);
          // Failures outside the window are kept too, so a first error can be printed beside an
          // error count of 0.
          if (firstError.empty()) firstError = error;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // Read after the joins, so it covers warm-up and overrun as well; that is why it is divided by
  // "all" and not by the requests in the window.
  const double cpu = CpuSeconds() - cpu0;
  std::printf(
      "{\"mode\": \"%s\", \"fresh_thread\": %s, \"threads\": %d, \"seconds\": %.3f, \"requests\": %llu, \"errors\": "
      "%llu, "
      "\"rps\": %.1f, \"cpu_ms_per_request\": %.4f, \"first_error\": \"%s\"}\n",
      o.Mode.c_str(), o.FreshThread ? "true" : "false", o.Threads, o.Seconds, inWindow.load(), errors.load(),
      static_cast<double>(inWindow.load()) / o.Seconds,
      all.load() > 0 ? 1000.0 * cpu / static_cast<double>(all.load()) : 0.0, JsonText(firstError).c_str());
  return 0;
}
