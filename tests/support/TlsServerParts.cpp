/*
 * Loads a TLS server's credential, reads a raw record or a whole request from a client, and
 * provides a sleep that can be cut short. Reading a request leans on RequestLength, asked again
 * after each chunk until the bytes cover head and body. Bad credentials and failed system setup
 * throw, while a peer that goes away shows in the return value.
 */
#include "support/TlsServerParts.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <stdexcept>

#include "common/Text.h"

namespace merrowin::testsupport {

std::size_t RequestLength(std::string_view data) {
  const auto end = data.find("\r\n\r\n");
  if (end == std::string_view::npos) return 0;
  std::size_t length = 0;
  // Keeping the last header line's CRLF lets each find in the loop succeed.
  std::string_view head = data.substr(0, end + 2);
  while (!head.empty()) {
    const auto eol = head.find("\r\n");
    const std::string_view line = head.substr(0, eol);
    head.remove_prefix(std::min(head.size(), eol + 2));
    if (common::StartsWithNoCase(line, "content-length:")) {
      // Starting again from 0 makes the last Content-Length win when there are several; reading
      // stops at the first non-digit.
      length = 0;
      for (char c : common::TrimBlanks(line.substr(15))) {
        if (!common::IsDigit(c)) break;
        length = length * 10 + static_cast<std::size_t>(c - '0');
      }
    }
  }
  // For "POST / HTTP/1.1", "Content-Length: 3" and the body "abc", end is 34 and total is 34 + 4 +
  // 3 = 41; with only "ab" there are 40 bytes and the result is 0.
  const std::size_t total = end + 4 + length;
  return data.size() >= total ? total : 0;
}

SSL_CTX* NewServerContext(const TCredential& credential, const char* who) {
  const std::string name(who);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) throw std::runtime_error(name + ": SSL_CTX_new");
  BIO* cb = BIO_new_mem_buf(credential.CertPem.data(), static_cast<int>(credential.CertPem.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(credential.KeyPem.data(), static_cast<int>(credential.KeyPem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  // The context takes its own references, so cert and key are freed below either way; the last
  // check catches a key that does not match the certificate.
  const bool ok = cert != nullptr && key != nullptr && SSL_CTX_use_certificate(ctx, cert) == 1 &&
                  SSL_CTX_use_PrivateKey(ctx, key) == 1 && SSL_CTX_check_private_key(ctx) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) {
    SSL_CTX_free(ctx);
    throw std::runtime_error(name + ": bad credential");
  }
  return ctx;
}

std::string ReadTlsRecord(int fd) {
  std::string rec;
  char buf[16384];
  const auto whole = [&rec] {
    // Length bytes 0x02 0x00 mean 512, so 517 bytes are needed; the unsigned casts keep bytes from
    // 0x80 up from turning negative.
    return rec.size() >= 5 && rec.size() >= std::size_t{5} + (std::size_t{static_cast<unsigned char>(rec[3])} << 8) +
                                                std::size_t{static_cast<unsigned char>(rec[4])};
  };
  while (!whole()) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    rec.append(buf, static_cast<std::size_t>(n));
  }
  return rec;
}

bool ReadTlsRequest(SSL* ssl, std::string& got, const std::function<void(std::string_view)>& each) {
  std::string buf(65536, '\0');
  while (RequestLength(got) == 0) {
    const int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
    if (n <= 0) return false;
    const std::string_view bytes(buf.data(), static_cast<std::size_t>(n));
    got.append(bytes);
    if (each) each(bytes);
  }
  return true;
}

void BlockSigPipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  if (::pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) throw std::runtime_error("pthread_sigmask");
}

TWakePipe::TWakePipe() {
  if (::pipe2(fds_, O_CLOEXEC) != 0) throw std::runtime_error("TWakePipe: pipe2");
}

TWakePipe::~TWakePipe() {
  ::close(fds_[0]);
  ::close(fds_[1]);
}

// The byte is never read back, so the pipe stays readable and later Sleeps end at once too.
void TWakePipe::Wake() {
  const char c = 'x';
  [[maybe_unused]] const ssize_t w = ::write(fds_[1], &c, 1);
}

bool TWakePipe::Sleep(std::chrono::milliseconds d) const {
  pollfd p{fds_[0], POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(d.count())) == 0;
}

}  // namespace merrowin::testsupport
