#include "relay/Exchange.h"

#include <algorithm>
#include <exception>
#include <string>

#include "relay/RelayLimits.h"
#include "validation/ClientConnection.h"
#include "validation/IdException.h"
#include "validation/ReplyReader.h"
#include "validation/TlsTrust.h"

namespace merrowin::relay {
namespace {

using validation::TClock;
using validation::TReplyReader;

// Reads the reply: the final status line and the kept part of the body
// into `outcome`. Throws the client's message when no final status line
// came back; after one, a failure only ends the body.
void ReadReply(validation::TClientConnection& conn, TExchangeOutcome& outcome, TClock::time_point deadline,
               std::chrono::milliseconds wait) {
  // Room for one read beyond the kept part, so the reader never fails a
  // body that is merely longer than what is kept.
  validation::TReplyLimits limits;
  limits.MaxBody = kMaxForwardReplyBody + validation::TClientConnection::kReadBufferBytes;
  TReplyReader reader(limits);
  try {
    for (bool done = false; !done;) {
      switch (reader.Next()) {
        case TReplyReader::TStep::NeedMore: {
          if (outcome.StatusLine && reader.Body().size() >= kMaxForwardReplyBody) {
            done = true;
            break;
          }
          conn.FeedReply(reader, deadline, wait);
          break;
        }
        case TReplyReader::TStep::Head:
          if (!reader.HeadIsInterim()) outcome.StatusLine = reader.Head().StatusLine;
          break;
        case TReplyReader::TStep::Failed:
          if (!outcome.StatusLine)
            throw validation::EIdException(std::string(validation::MessageOf(reader.Error())));
          done = true;
          break;
        case TReplyReader::TStep::Complete:
          done = true;
          break;
      }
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
  validation::TClientConnection conn;
  try {
    const auto connectBy = std::min(start + settings.Limits.ConnectTimeout, deadline);
    if (to.Tls) {
      const auto trust = settings.Trust ? settings.Trust : validation::TTlsTrust::ForCAFile({});
      conn.Open(to.Host, to.Port, *trust, connectBy);
    } else {
      conn.OpenPlain(to.Host, to.Port, connectBy);
    }
    conn.Write(request, deadline, wait);
    ReadReply(conn, outcome, deadline, wait);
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
