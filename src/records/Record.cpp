/*
 * Turns one handled notification into a JSON object and its line for the record file. The body is
 * decoded first, because the resend key and the hints both need its parameters; the resend answer
 * then feeds the hints, and all of it goes into the object, which is dumped last. Byte texts are
 * mapped to UTF-8 on the way in, while decoded parameters and hints already are UTF-8.
 */
#include "records/Record.h"

#include "common/Utf8.h"
#include "records/Hints.h"
#include "records/ResendIndex.h"

namespace merrowin::records {

std::string FormatPeer(std::string_view address, std::uint16_t port) {
  // Appended piece by piece: GCC 12 at -O3 takes "[" + string for an
  // overlapping copy (-Wrestrict).
  const bool v6 = address.find(':') != std::string_view::npos;
  std::string peer;
  // The 8 extra cover two brackets, the colon and a port of up to five digits (65535).
  peer.reserve(address.size() + 8);
  if (v6) peer.push_back('[');
  peer.append(address);
  if (v6) peer.push_back(']');
  peer.push_back(':');
  peer.append(std::to_string(port));
  return peer;
}

nlohmann::ordered_json ForwardJson(const TForwardFields& f) {
  using nlohmann::ordered_json;
  // Expects bytes. Fields read back from a record are UTF-8 already and would be encoded twice
  // here.
  const auto textOrNull = [](const std::optional<std::string>& s) {
    return s ? ordered_json(common::Latin1ToUtf8(*s)) : ordered_json(nullptr);
  };
  ordered_json j;
  j["url"] = common::Latin1ToUtf8(f.Url);
  j["status"] = f.Status ? ordered_json(*f.Status) : ordered_json(nullptr);
  j["reason"] = textOrNull(f.Reason);
  j["ms"] = f.Ms;
  j["error"] = textOrNull(f.Error);
  j["body"] = textOrNull(f.Body);
  return j;
}

namespace {

// The record object. `received` is Rfc3339Utc(x.Received); `resendOf` the
// `received` of the first record with the same key; `hints` are UTF-8.
nlohmann::ordered_json RecordJson(const TRecordFields& x, const std::string& received, const TDecodedForm& form,
                                  const std::optional<std::string>& resendOf, const std::vector<std::string>& hints) {
  using nlohmann::ordered_json;
  const auto bytesOrNull = [](const std::optional<std::string>& s) {
    return s ? ordered_json(common::Latin1ToUtf8(*s)) : ordered_json(nullptr);
  };
  ordered_json headers = ordered_json::array();
  for (const common::THeaderField& h : x.Headers) {
    // Name and value pairs in an array, not an object, so repeated header names and their order
    // survive.
    headers.push_back(ordered_json::array({common::Latin1ToUtf8(h.Name), common::Latin1ToUtf8(h.Value)}));
  }
  ordered_json params = ordered_json::array();
  // Pairs again, for repeated fields; they go in unmapped because the decoder has made them UTF-8.
  for (const TParam& p : form.Params) params.push_back(ordered_json::array({p.first, p.second}));

  ordered_json r;
  r["received"] = received;
  r["peer"] = common::Latin1ToUtf8(x.Peer);
  r["method"] = common::Latin1ToUtf8(x.Method);
  r["target"] = common::Latin1ToUtf8(x.Target);
  r["version"] = common::Latin1ToUtf8(x.Version);
  r["headers"] = std::move(headers);
  r["body"] = common::Latin1ToUtf8(x.Body);
  r["charset"] = bytesOrNull(form.DeclaredCharset);
  r["params"] = std::move(params);
  r["validation"] = {{"sent", common::Latin1ToUtf8(x.ValidationText)},
                     {"answer", bytesOrNull(x.Answer)},
                     {"error", bytesOrNull(x.Error)},
                     {"ms", x.ValidationTime.count()}};
  // Without a forward the key is absent, not null, unlike resend_of below.
  if (x.Forward) r["forward"] = ForwardJson(*x.Forward);
  r["resend_of"] = resendOf ? ordered_json(*resendOf) : ordered_json(nullptr);
  r["hints"] = hints;
  return r;
}

std::string RecordLine(const nlohmann::ordered_json& record) {
  // Every string is UTF-8 by construction; replace, never throw, should one
  // ever not be.
  std::string line = record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  line += '\n';
  return line;
}

}  // namespace

TRecord MakeRecord(const TRecordFields& x, TResendIndex* index) {
  TRecord rec;
  const TDecodedForm form = DecodeForm(x.Body);
  const std::string received = Rfc3339Utc(x.Received);
  std::optional<std::string> resendOf;
  if (index != nullptr) {
    // Note also remembers the key, so it must run once per notification. A form without a key
    // leaves the index untouched and resend_of null.
    if (const auto key = ResendKey(form.Params)) resendOf = index->Note(*key, received);
  }
  std::optional<std::string_view> answer;
  if (x.Answer) answer = *x.Answer;
  std::optional<std::string_view> error;
  if (x.Error) error = *x.Error;
  // The values follow the member order of THintFacts; the views and the pointer refer to x and
  // form, which outlive the call.
  const std::vector<std::string> hints = Hints({x.Body, &form, answer, error, x.Endpoint, resendOf});
  rec.Json = RecordJson(x, received, form, resendOf, hints);
  rec.Line = RecordLine(rec.Json);
  return rec;
}

}  // namespace merrowin::records
