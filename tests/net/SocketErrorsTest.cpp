#include "net/SocketErrors.h"

#include <netdb.h>

#include <gtest/gtest.h>

#include <string.h>  // strerrordesc_np: a second source for the descriptions
#include <cerrno>
#include <string>

namespace merrowin::net {
namespace {

TEST(SocketErrors, TheCommonFailuresHaveTheirOwnTexts) {
  const struct {
    int Errno;
    const char* Text;
  } rows[] = {
      {ECONNRESET, "Socket Error # 10054\r\nConnection reset by peer."},
      {ETIMEDOUT, "Socket Error # 10060\r\nConnection timed out."},
      {ECONNREFUSED, "Socket Error # 10061\r\nConnection refused."},
  };
  for (const auto& row : rows) EXPECT_EQ(WinsockErrorText(MapErrno(row.Errno)), row.Text) << row.Errno;
}

TEST(SocketErrors, OtherErrnosGetTheWindowsNumberAndTheCLibrarysText) {
  const struct {
    int Errno;
    int Number;
  } rows[] = {
      {ENETUNREACH, 10051}, {EHOSTUNREACH, 10065}, {ENETDOWN, 10050},  {ECONNABORTED, 10053},
      {EPIPE, 10058},       {ESHUTDOWN, 10058},    {EHOSTDOWN, 10064}, {EADDRNOTAVAIL, 10049},
      {EMFILE, 10024},      {ENOBUFS, 10055},      {ENOMEM, 10055},    {EINVAL, 10022},
      {ENOTCONN, 10057},    {EAGAIN, 10035},       {EIO, EIO},  // unmapped: the Linux number, never mistaken for a
                                                                // Windows one
  };
  for (const auto& row : rows) {
    TSocketError e = MapErrno(row.Errno);
    EXPECT_EQ(e.Number, row.Number) << row.Errno;
    EXPECT_EQ(e.Description, std::string(strerrordesc_np(row.Errno)) + ".") << row.Errno;
  }
  EXPECT_EQ(WinsockErrorText(MapErrno(EHOSTUNREACH)), "Socket Error # 10065\r\nNo route to host.");
}

TEST(SocketErrors, ResolverTable) {
  const std::string notFound = "Socket Error # 11001\r\nHost not found.";
  for (int rc : {EAI_NONAME, EAI_FAIL, EAI_AGAIN, EAI_NODATA, EAI_ADDRFAMILY, EAI_SERVICE}) {
    EXPECT_EQ(WinsockErrorText(MapGaiError(rc, 0)), notFound) << rc;
  }
  EXPECT_EQ(WinsockErrorText(MapGaiError(EAI_SYSTEM, 0)), notFound);
  EXPECT_EQ(WinsockErrorText(MapGaiError(EAI_SYSTEM, ECONNREFUSED)), "Socket Error # 10061\r\nConnection refused.");
  EXPECT_EQ(WinsockErrorText(MapGaiError(EAI_MEMORY, 0)), "Socket Error # 10055\r\nCannot allocate memory.");
}

TEST(SocketErrors, NumberWithoutDescriptionEndsWithCrLf) {
  EXPECT_EQ(WinsockErrorText(12345), "Socket Error # 12345\r\n");
  EXPECT_EQ(WinsockErrorText(kWsaHostNotFound), "Socket Error # 11001\r\nHost not found.");
}

}  // namespace
}  // namespace merrowin::net
