#include "net/SocketErrors.h"

#include <fcntl.h>
#include <netdb.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "common/Posix.h"
#include "net/NetError.h"

namespace merrowin::net {
namespace {

struct TWsaEntry {
  int Number;
  std::string_view Description;
};

// The descriptions users are shown for the failures a validation meets most;
// every other number is described by the C library's text for its errno.
constexpr TWsaEntry kWsaTable[] = {
    {kWsaConnReset, "Connection reset by peer."},
    {kWsaTimedOut, "Connection timed out."},
    {kWsaConnRefused, "Connection refused."},
    {kWsaHostNotFound, "Host not found."},
};

struct TErrnoEntry {
  int Errno;
  int Number;
};

// Linux errno -> Windows Sockets number. EPIPE (writing to a connection the
// peer has closed) and ESHUTDOWN both become 10058; ENOMEM becomes 10055.
constexpr TErrnoEntry kErrnoTable[] = {
    {EINTR, 10004},           {EBADF, 10009},           {EACCES, 10013},        {EPERM, 10013},
    {EFAULT, 10014},          {EINVAL, 10022},          {EMFILE, 10024},        {ENFILE, 10024},
    {EAGAIN, 10035},          {EINPROGRESS, 10036},     {EALREADY, 10037},      {ENOTSOCK, 10038},
    {EDESTADDRREQ, 10039},    {EMSGSIZE, 10040},        {EPROTOTYPE, 10041},    {ENOPROTOOPT, 10042},
    {EPROTONOSUPPORT, 10043}, {ESOCKTNOSUPPORT, 10044}, {EOPNOTSUPP, 10045},    {EPFNOSUPPORT, 10046},
    {EAFNOSUPPORT, 10047},    {EADDRINUSE, 10048},      {EADDRNOTAVAIL, 10049}, {ENETDOWN, 10050},
    {ENETUNREACH, 10051},     {ENETRESET, 10052},       {ECONNABORTED, 10053},  {ECONNRESET, 10054},
    {ENOBUFS, 10055},         {ENOMEM, 10055},          {EISCONN, 10056},       {ENOTCONN, 10057},
    {ESHUTDOWN, 10058},       {EPIPE, 10058},           {ETOOMANYREFS, 10059},  {ETIMEDOUT, 10060},
    {ECONNREFUSED, 10061},    {ELOOP, 10062},           {ENAMETOOLONG, 10063},  {EHOSTDOWN, 10064},
    {EHOSTUNREACH, 10065},    {ENOTEMPTY, 10066},
};

std::string_view DescriptionOf(int number) {
  for (const auto& e : kWsaTable) {
    if (e.Number == number) return e.Description;
  }
  return {};
}

// The C library's description, ended with a full stop like the table's.
std::string LibcDescription(int err) {
  std::string out = common::ErrnoText(err);
  if (!out.empty() && out.back() != '.') out += '.';
  return out;
}

}  // namespace

TSocketError MapErrno(int err) {
  for (const auto& e : kErrnoTable) {
    if (e.Errno == err) {
      std::string_view known = DescriptionOf(e.Number);
      return {e.Number, known.empty() ? LibcDescription(err) : std::string(known)};
    }
  }
  return {err, LibcDescription(err)};
}

TSocketError MapGaiError(int gaiResult, int err) {
  switch (gaiResult) {
    case EAI_SYSTEM:
      // A failing system call; a name that does not resolve may end up here
      // with errno 0 or ENOENT on some resolvers.
      if (err == 0 || err == ENOENT) break;
      return MapErrno(err);
    case EAI_MEMORY:
      return MapErrno(ENOMEM);
    default:
      // EAI_NONAME, EAI_FAIL, EAI_AGAIN, EAI_NODATA, EAI_ADDRFAMILY and
      // anything else: the name gives no IPv4 address.
      break;
  }
  return {kWsaHostNotFound, std::string(DescriptionOf(kWsaHostNotFound))};
}

std::string WinsockErrorText(const TSocketError& e) {
  return "Socket Error # " + std::to_string(e.Number) + "\r\n" + e.Description;
}

std::string WinsockErrorText(int windowsNumber) {
  return WinsockErrorText(TSocketError{windowsNumber, std::string(DescriptionOf(windowsNumber))});
}

void RaiseSocketError(const TSocketError& e) { throw ENetError(WinsockErrorText(e)); }

void RaiseErrno(int err) { RaiseSocketError(MapErrno(err)); }

bool OutOfDescriptors() {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return false;
  }
  return errno == EMFILE || errno == ENFILE;
}

}  // namespace merrowin::net
