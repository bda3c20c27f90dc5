// The listener check's defaults, one definition each.
#pragma once

#include <array>
#include <chrono>
#include <string_view>

namespace merrowin::check {

// Where the listener under test posts back when --postback is not given:
// the service's validation path on a port the system picks.
inline constexpr std::string_view kDefaultPostbackUrl = "http://127.0.0.1:0/cgi-bin/webscr";

// How long each notification waits for the listener's reply and for its
// postback (--wait): the service's own first resend comes after about 10 s.
inline constexpr std::chrono::milliseconds kDefaultWait{10'000};
// The largest --wait taken: an hour.
inline constexpr unsigned kMaxWaitMs = 3'600'000;

// The types the unknown-type probe sends, the first the set does not hold:
// types the service does send and listeners often never heard of, then one
// no set holds.
inline constexpr std::array<std::string_view, 4> kUnknownTypes = {
    "recurring_payment_suspended_due_to_max_failed_payment", "new_case", "adjustment", "merrowin_unheard_of_type"};

// What the service does with a notification whose listener did not answer
// 2xx: the words of a FAIL line.
inline constexpr std::string_view kResendsForDays = "the service would resend this for about four days";

}  // namespace merrowin::check
