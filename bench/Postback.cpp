// The postback check's pure parts: finding the differences in a 1 MiB body
// (the goal: under 10 ms), against the bare comparison of the same bytes,
// and the matching table's memory at its bound. Prints one JSON object.
//
//   merrowin_bench_postback [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "postback/Differences.h"
#include "postback/Limits.h"
#include "postback/MatchTable.h"

namespace {

using namespace std::chrono;
namespace pb = merrowin::postback;

// A notification's fields, repeated with numbered names up to `bytes`.
std::string Notification(std::size_t bytes) {
  const std::string fields =
      "&mc_gross_N=19.95&payment_date_N=09%3A15%3A02+Dec+24%2C+2026+PST&address_street_N=1+Main+St%0D%0AApt+2"
      "&first_name_N=Ren%E9e&payer_email_N=buyer%2Btest%40example.com&business_N=seller%40example.com"
      "&verify_sign_N=AtkOfCXbDm2hu0ZELryHFjY-Vb7PAUvS6nMXgysbElEn9v-1XcmSoGtf&item_name_N=";
  std::string body = "charset=windows-1252&txn_id=61E67681CH3238416&payment_status=Completed";
  for (int i = 0; body.size() < bytes; ++i) {
    std::string f = fields;
    const std::string n = std::to_string(i);
    for (std::size_t at = f.find("_N="); at != std::string::npos; at = f.find("_N=", at + n.size())) {
      f.replace(at + 1, 1, n);
    }
    body += f;
  }
  return body;
}

// What a listener that decodes and re-encodes with a form encoder of its
// own posts back: "+" as "%20", "%2B" as "+", "@" as-is, lower-case hex, é
// as UTF-8, CR LF as LF.
std::string Reencoded(const std::string& body) {
  std::string out = "cmd=_notify-validate&";
  out.reserve(body.size() * 2);
  for (std::size_t i = 0; i < body.size(); ++i) {
    const std::string_view rest(body.data() + i, body.size() - i);
    if (body[i] == '+') {
      out += "%20";
    } else if (rest.starts_with("%2B")) {
      out += '+';
      i += 2;
    } else if (rest.starts_with("%40")) {
      out += '@';
      i += 2;
    } else if (rest.starts_with("%3A")) {
      out += "%3a";
      i += 2;
    } else if (rest.starts_with("%E9")) {
      out += "%C3%A9";
      i += 2;
    } else if (rest.starts_with("%0D%0A")) {
      out += "%0A";
      i += 5;
    } else {
      out += body[i];
    }
  }
  return out;
}

double Ms(steady_clock::duration d) { return duration<double, std::milli>(d).count(); }

template <typename F>
double MedianMs(int runs, F&& f) {
  std::vector<double> t;
  for (int r = 0; r < runs; ++r) {
    const auto start = steady_clock::now();
    f();
    t.push_back(Ms(steady_clock::now() - start));
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

long RssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
  // The matching table at its bound: as many notifications as it keeps,
  // their bodies filling its byte bound, then a matching postback.
  // First, so that no heap the finder's runs left behind hides in it.
  std::size_t sink = 0;
  long tableRss = 0;
  const long rssBefore = RssKiB();
  double matchMs = 0;
  std::size_t kept = 0;
  std::size_t keptBytes = 0;
  {
    pb::TMatchTable table;
    const std::size_t each = pb::kMatchableBodyBytes / pb::kMatchableCount;
    const std::string pad(each - 60, 'x');
    const auto now = pb::TClock::now();
    for (std::size_t i = 0; i < pb::kMatchableCount; ++i) {
      std::string n = "txn_id=" + std::to_string(i) + "&payment_status=Completed&ipn_track_id=t" + std::to_string(i);
      n += "&pad=" + pad.substr(0, each - n.size() - 5);
      table.Note(std::move(n), "r", "VERIFIED", now);
    }
    kept = table.Size();
    keptBytes = table.BodyBytes();
    const long rssFull = RssKiB();
    matchMs = MedianMs(runs, [&] { sink += table.Match("cmd=_notify-validate&ipn_track_id=t5000", now).Verified; });
    tableRss = rssFull - rssBefore;
  }
  const std::string body = Notification(std::size_t{1} << 20);
  const std::string reencoded = Reencoded(body);
  const std::string exact = "cmd=_notify-validate&" + body;
  // One long value changed at its end: the whole mebibyte walked in one field.
  const std::string oneValue = "txn_id=1&memo=" + std::string((std::size_t{1} << 20) - 14, 'a');
  const std::string oneValueChanged = "cmd=_notify-validate&" + oneValue.substr(0, oneValue.size() - 1) + "b";

  std::size_t differences = 0;
  const double bare = MedianMs(runs, [&] {
    sink += static_cast<std::size_t>(std::memcmp(exact.data() + 21, body.data(), body.size()) == 0);
  });
  const double exactMs = MedianMs(runs, [&] { sink += pb::FindDifferences(body, exact).Differences.size(); });
  const double reencodedMs =
      MedianMs(runs, [&] { differences = pb::FindDifferences(body, reencoded).Differences.size(); });
  const double oneValueMs =
      MedianMs(runs, [&] { sink += pb::FindDifferences(oneValue, oneValueChanged).Differences.size(); });
  std::printf(
      "{\"body_bytes\": %zu, \"runs\": %d, \"bare_compare_ms\": %.3f, \"exact_ms\": %.3f, \"reencoded_ms\": %.3f, "
      "\"reencoded_differences\": %zu, \"one_value_ms\": %.3f, \"table_kept\": %zu, \"table_body_bytes\": %zu, "
      "\"table_rss_kib\": %ld, \"table_match_ms\": %.4f, \"sink\": %zu}\n",
      body.size(), runs, bare, exactMs, reencodedMs, differences, oneValueMs, kept, keptBytes, tableRss, matchMs, sink);
  return 0;
}
