/*
 * Builds a JSON object from a postback's fields, wraps it under the single key "postback" and
 * dumps it as one line. ordered_json keeps insertion order, so the order of the assignments is the
 * key order in the file.
 */
#include "records/PostbackRecord.h"

#include "common/Utf8.h"

namespace merrowin::records {

TRecord MakePostbackRecord(const TPostbackFields& x) {
  using nlohmann::ordered_json;
  // No Latin-1 mapping here: these ids are already UTF-8, and mapping them again would encode each
  // non-ASCII character twice.
  const auto textOrNull = [](const std::optional<std::string>& s) {
    return s ? ordered_json(*s) : ordered_json(nullptr);
  };
  ordered_json of = nullptr;
  if (x.Of) {
    of = ordered_json::object();
    of["received"] = x.Of->Received;
    of["ipn_track_id"] = textOrNull(x.Of->IpnTrackId);
    of["txn_id"] = textOrNull(x.Of->TxnId);
  }
  // Starts as an array so that no differences give [] and not null.
  ordered_json differences = ordered_json::array();
  for (const TPostbackDifferenceFields& d : x.Differences) {
    ordered_json j;
    j["kind"] = d.Kind;
    j["parameter"] = common::Latin1ToUtf8(d.Parameter);
    j["offset"] = d.Offset;
    j["sent"] = common::Latin1ToUtf8(d.Sent);
    j["got"] = common::Latin1ToUtf8(d.Got);
    j["text"] = common::Latin1ToUtf8(d.Text);
    differences.push_back(std::move(j));
  }
  ordered_json p;
  p["received"] = Rfc3339Utc(x.Received);
  p["peer"] = common::Latin1ToUtf8(x.Peer);
  p["target"] = common::Latin1ToUtf8(x.Target);
  p["body"] = common::Latin1ToUtf8(x.Body);
  p["of"] = std::move(of);
  p["exact"] = x.Exact;
  p["differences"] = std::move(differences);
  p["answer"] = common::Latin1ToUtf8(x.Answer);

  TRecord rec;
  rec.Json = ordered_json::object();
  rec.Json["postback"] = std::move(p);
  // Every string is UTF-8 by construction; replace, never throw, should one
  // ever not be.
  rec.Line = rec.Json.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  rec.Line += '\n';
  return rec;
}

}  // namespace merrowin::records
