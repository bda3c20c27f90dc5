// What `merrowin check` sends, planned from a set of notifications (the
// samples or a record file's): each notification once, then the probes
// (resend, order, unknown type, INVALID path), and each request's bytes as
// the service sends a notification. Pure: no sockets, no clocks.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relay/RelayUrl.h"

namespace merrowin::check {

enum class TCheckKind { Notification, Resend, Order, UnknownType, InvalidPath };

// The word of the JSON's "check" and of the lines: "notification",
// "resend", "order", "unknown-type", "invalid-path".
std::string_view CheckWord(TCheckKind kind);

// One notification of the set: its exact body and what the check shows of
// it, read from the body per its charset (UTF-8; nothing when absent).
struct TCheckNotification {
  std::string Body;
  std::string Target = "/";  // the recorded target
  std::optional<std::string> TxnType;
  std::optional<std::string> TxnId;
  std::optional<std::string> PaymentStatus;
  std::optional<std::string> Charset;  // the declared one, as bytes
};

// Reads txn_type, txn_id, payment_status (the first of each) and the first
// "charset" field (any case) from `body`.
TCheckNotification ReadNotification(std::string body, std::string target = "/");

struct TPlannedSend {
  TCheckKind Kind = TCheckKind::Notification;
  TCheckNotification N;
  // The postback of this send is answered INVALID whatever --answer says
  // (the INVALID path probe).
  bool ForceInvalid = false;
};

struct TPlan {
  std::vector<TPlannedSend> Sends;
  // One line for each probe the set gives nothing to (no Pending and
  // Completed of one txn_id, say), for standard error.
  std::vector<std::string> Skipped;
};

// Every notification in set order, then the probes:
// - resend: the first notification again, byte for byte;
// - order: the first txn_id the set holds both Completed and Pending of,
//   the Completed one sent first, then the Pending one (two sends);
// - unknown type: the first notification with a txn_type, its value
//   replaced by the first of kUnknownTypes the set does not hold (one
//   without any txn_type gets one put in front);
// - INVALID path: the second notification (the first when there is one),
//   its postback answered INVALID.
// An empty set plans nothing.
TPlan PlanChecks(const std::vector<TCheckNotification>& set);

// The body with its first txn_type's value replaced by `type` (form bytes:
// the type is sent as it is), or "txn_type=<type>&" put in front when it
// has none.
std::string WithTxnType(std::string_view body, std::string_view type);

// "application/x-www-form-urlencoded; charset=<charset>", or the type alone
// when the notification declares none (a charset that could split the
// header is sent with each run of CR and LF as a blank).
std::string ContentTypeOf(const TCheckNotification& n);

// The request as the service sends a notification: "POST <target>
// HTTP/1.1" (the URL's own target, else the recorded one), Host,
// Content-Type (ContentTypeOf), Content-Length, "Connection: close", the
// blank line, the body unchanged.
std::string NotificationRequest(const TCheckNotification& n, const relay::TRelayUrl& to);

}  // namespace merrowin::check
