/*
 * Turns a set of notifications into an ordered list of sends and builds the HTTP request for each.
 * PlanChecks copies notifications into the plan, so the plan doesn't depend on the set afterwards.
 * The unknown-type probe is the one send whose body is altered: WithTxnType edits the raw form
 * bytes and ReadNotification reads the fields again. NotificationRequest later wraps a body in its
 * head without changing it.
 */
#include "check/CheckPlan.h"

#include <algorithm>
#include <array>
#include <set>

#include "check/Limits.h"
#include "net/RequestHead.h"
#include "records/FormDecoder.h"

namespace merrowin::check {
namespace {

constexpr std::string_view kFormType = "application/x-www-form-urlencoded";

// The first `txn_type` field of a body: where its value starts and ends.
struct TSpan {
  std::size_t Begin = 0;
  std::size_t End = 0;
};

// Looks at the start of each field, so "old_txn_type=" is no match. In "a=1&txn_type=x" the second
// field starts at 4, which gives Begin 13 and End 14. The last field has no "&" after it, so its
// end is the body's size and the next `at` passes the loop's bound.
std::optional<TSpan> TxnTypeValue(std::string_view body) {
  constexpr std::string_view kName = "txn_type=";
  for (std::size_t at = 0; at <= body.size();) {
    const std::size_t end = std::min(body.find('&', at), body.size());
    if (body.substr(at, end - at).starts_with(kName)) return TSpan{at + kName.size(), end};
    at = end + 1;
  }
  return std::nullopt;
}

}  // namespace

std::string_view CheckWord(TCheckKind kind) {
  switch (kind) {
    case TCheckKind::Notification:
      return "notification";
    case TCheckKind::Resend:
      return "resend";
    case TCheckKind::Order:
      return "order";
    case TCheckKind::UnknownType:
      return "unknown-type";
    case TCheckKind::InvalidPath:
      return "invalid-path";
  }
  return "notification";
}

TCheckNotification ReadNotification(std::string body, std::string target) {
  TCheckNotification n;
  // The order matters: Values is read below by the same positions.
  constexpr std::array<std::string_view, 3> kNames = {"txn_type", "txn_id", "payment_status"};
  records::TNamedFields fields = records::ReadNamedFields(body, kNames);
  n.Charset = std::move(fields.DeclaredCharset);
  n.TxnType = std::move(fields.Values[0]);
  n.TxnId = std::move(fields.Values[1]);
  n.PaymentStatus = std::move(fields.Values[2]);
  // Moved last, since the fields are read from `body` above.
  n.Body = std::move(body);
  n.Target = target.empty() ? "/" : std::move(target);
  return n;
}

std::string WithTxnType(std::string_view body, std::string_view type) {
  const auto span = TxnTypeValue(body);
  // With the type new_case, "a=1" becomes "txn_type=new_case&a=1", and an empty body becomes
  // "txn_type=new_case" with no "&" at its end.
  if (!span) return "txn_type=" + std::string(type) + (body.empty() ? "" : "&") + std::string(body);
  std::string out(body.substr(0, span->Begin));
  out += type;
  out += body.substr(span->End);
  return out;
}

TPlan PlanChecks(const std::vector<TCheckNotification>& set) {
  TPlan plan;
  // The probes below take set.front(), which needs at least one notification.
  if (set.empty()) return plan;
  for (const TCheckNotification& n : set) plan.Sends.push_back({TCheckKind::Notification, n, false});

  plan.Sends.push_back({TCheckKind::Resend, set.front(), false});

  // Order: the Completed one before the Pending one of the same txn_id.
  const TCheckNotification* pending = nullptr;
  const TCheckNotification* completed = nullptr;
  for (const TCheckNotification& p : set) {
    // The txn_id must be present: two absent ones compare equal, and would pair unrelated
    // notifications.
    if (p.PaymentStatus != "Pending" || !p.TxnId) continue;
    for (const TCheckNotification& c : set) {
      if (c.PaymentStatus == "Completed" && c.TxnId == p.TxnId) {
        pending = &p;
        completed = &c;
        break;
      }
    }
    // The first Pending one with a partner decides. For Pending A, Pending B, Completed B the pair
    // is B's, as A finds no partner.
    if (pending != nullptr) break;
  }
  if (pending != nullptr) {
    plan.Sends.push_back({TCheckKind::Order, *completed, false});
    plan.Sends.push_back({TCheckKind::Order, *pending, false});
  } else {
    plan.Skipped.emplace_back("order: skipped, the notifications hold no Pending and Completed of one txn_id");
  }

  // Unknown type: one the set does not hold, on its first typed notification.
  std::set<std::string> types;
  for (const TCheckNotification& n : set)
    if (n.TxnType) types.insert(*n.TxnType);
  // Falls back to the last type when the set holds them all. Otherwise the loop takes the first
  // one not held: a set with the first type but not "new_case" gets "new_case".
  std::string_view unknown = kUnknownTypes.back();
  for (std::string_view t : kUnknownTypes) {
    if (types.count(std::string(t)) == 0) {
      unknown = t;
      break;
    }
  }
  const auto typed = std::find_if(set.begin(), set.end(), [](const TCheckNotification& n) { return n.TxnType; });
  const TCheckNotification& base = typed != set.end() ? *typed : set.front();
  // Read again from the new body, so that the report shows the replaced type and not the one of
  // `base`.
  plan.Sends.push_back(
      {TCheckKind::UnknownType, ReadNotification(WithTxnType(base.Body, unknown), base.Target), false});

  // A set of one uses its only notification here too. Such a set without an order pair makes four
  // sends: itself, the resend, the unknown type and this one.
  plan.Sends.push_back({TCheckKind::InvalidPath, set.size() > 1 ? set[1] : set.front(), true});
  return plan;
}

std::string ContentTypeOf(const TCheckNotification& n) {
  if (!n.Charset) return std::string(kFormType);
  return net::OneLine(std::string(kFormType) + "; charset=" + *n.Charset);
}

std::string NotificationRequest(const TCheckNotification& n, const relay::TRelayUrl& to) {
  std::string out;
  out.reserve(n.Body.size() + 256);
  // The URL's own target wins over the recorded one, so one listener path can take notifications
  // recorded for several.
  net::AppendRequestLine(out, "POST", to.HasOwnTarget ? to.Target : n.Target, "HTTP/1.1");
  net::AppendHeader(out, "Host", to.HostHeader);
  net::AppendHeader(out, "Content-Type", ContentTypeOf(n));
  net::AppendHeader(out, "Content-Length", std::to_string(n.Body.size()));
  net::AppendHeader(out, "Connection", "close");
  net::EndHead(out);
  out += n.Body;
  return out;
}

}  // namespace merrowin::check
