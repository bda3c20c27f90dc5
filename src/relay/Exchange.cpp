#include "relay/Exchange.h"

#include <algorithm>
#include <exception>
#include <string>
#include <string_view>

#include "common/Text.h"
#include "net/ClientConnection.h"
#include "net/NetError.h"
#include "net/ReplyReader.h"
#include "net/TlsTrust.h"
#include "relay/RelayLimits.h"

namespace merrowin::relay {
namespace {

using net::TClock;
using net::TReplyReader;

// The method of the request's bytes: its first word.
bool IsHeadRequest(std::string_view request) {
  return common::EqualsNoCase(request.substr(0, request.find(' ')), "HEAD");
}

// One step of reading the reply; true when it is read as far as it will
// be. Every 1xx before the final status line but 101 is interim; a 101 ends
// the exchange as a failure with its status line as the error (the
// connection would no longer speak HTTP). Throws the client's message when
// no final status line came back; after one, a failure only ends the body.
bool ReadStep(TReplyReader& reader, net::TClientConnection& conn, TExchangeOutcome& outcome,
              TClock::time_point deadline, std::chrono::milliseconds wait) {
  switch (reader.Next()) {
    case TReplyReader::TStep::NeedMore:
      if (outcome.StatusLine && reader.Body().size() >= kMaxForwardReplyBody) return true;
      conn.FeedReply(reader, deadline, wait);
      return false;
    case TReplyReader::TStep::Head:
      if (reader.Head().StatusCode == 101) throw net::ENetError(reader.Head().StatusLine);
      if (!reader.HeadIsInterim()) outcome.StatusLine = reader.Head().StatusLine;
      return false;
    case TReplyReader::TStep::Failed:
      if (!outcome.StatusLine) throw net::ENetError(std::string(net::MessageOf(reader.Error())));
      return true;
    case TReplyReader::TStep::Complete:
      return true;
  }
  return true;
}

// Reads the reply: the final status line and the kept part of the body
// into `outcome` (see ReadStep). A reply to HEAD has no body.
void ReadReply(net::TClientConnection& conn, TExchangeOutcome& outcome, TClock::time_point deadline,
               std::chrono::milliseconds wait, bool toHead) {
  // Room for one read beyond the kept part, so the reader never fails a
  // body that is merely longer than what is kept.
  net::TReplyLimits limits;
  limits.MaxBody = kMaxForwardReplyBody + net::TClientConnection::kReadBufferBytes;
  net::TReplyRules rules;
  rules.EveryInformationalIsInterim = true;
  rules.ToHead = toHead;
  TReplyReader reader(limits, rules);
  try {
    while (!ReadStep(reader, conn, outcome, deadline, wait)) {
    }
  } catch (...) {
    if (!outcome.StatusLine) throw;
  }
  outcome.ReplyBody = reader.Body().substr(0, kMaxForwardReplyBody);
}

}  // namespace

TExchangeOutcome Exchange(const TRelayUrl& to, std::string_view request, const TExchangeSettings& settings) {
  const auto start = TClock::now();
  const auto deadline = start + settings.Limits.ExchangeDeadline;
  const auto wait = settings.Limits.ReadWait;
  TExchangeOutcome outcome;
  net::TClientConnection conn;
  try {
    const auto connectBy = std::min(start + settings.Limits.ConnectTimeout, deadline);
    if (to.Tls) {
      const auto trust = settings.Trust ? settings.Trust : net::TTlsTrust::ForCAFile({});
      conn.Open(to.Host, to.Port, *trust, connectBy, net::TFamilies::Any);
    } else {
      conn.OpenPlain(to.Host, to.Port, connectBy, net::TFamilies::Any);
    }
    conn.Write(request, deadline, wait);
    ReadReply(conn, outcome, deadline, wait, IsHeadRequest(request));
  } catch (const std::exception& e) {
    outcome.Error = e.what();
  } catch (...) {
    outcome.Error = "Unknown failure.";
  }
  conn.Close();
  outcome.Elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - start);
  return outcome;
}

}  // namespace merrowin::relay
