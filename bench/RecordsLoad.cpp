// Loading a record file at start: writes N records (100,000 unless told)
// like the service's notifications to a temporary file, then seeds a resend
// index from it, and for comparison parses a tenth of the lines fully with
// the JSON library. Prints one JSON object with the figures, the time one
// record takes to make (decode, hints, JSON, its line) among them.
//
//   merrowin_bench_records_load [N] [runs]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/Defaults.h"
#include "records/Record.h"
#include "records/ResendIndex.h"

namespace {

using namespace std::chrono;
using merrowin::records::TRecordFields;

std::string Body(int i) {
  const std::string n = std::to_string(i);
  return "mc_gross=19.95&protection_eligibility=Eligible&address_status=confirmed&payer_id=LPLWNMTBWMFAY"
         "&address_street=1+Main+St&payment_date=09%3A15%3A02+Dec+24%2C+2026+PST&payment_status=Completed"
         "&charset=windows-1252&address_zip=95131&first_name=Ren%E9e&mc_fee=0.88&address_country_code=US"
         "&address_name=Ren%E9e+Smith&notify_version=3.9&custom=&payer_status=verified&business=seller%40example.com"
         "&address_country=United+States&address_city=San+Jose&quantity=1&verify_sign=AtkOfCXbDm2hu0ZELryHFjY-Vb7PAUvS6nMXgysbElEn9v-1XcmSoGtf"
         "&payer_email=buyer%2Btest%40example.com&txn_id=" + n + "CH3238416&payment_type=instant&last_name=Smith"
         "&address_state=CA&receiver_email=seller%40example.com&payment_fee=0.88&receiver_id=S8XGHLYDW9T3S"
         "&txn_type=express_checkout&item_name=&mc_currency=USD&item_number=&residence_country=US&test_ipn=1"
         "&handling_amount=0.00&transaction_subject=&payment_gross=19.95&shipping=0.00&ipn_track_id=" + n + "b1f2";
}

double Ms(steady_clock::duration d) { return duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  char dirTemplate[] = "/tmp/merrowin-records-load-XXXXXX";
  if (::mkdtemp(dirTemplate) == nullptr) return 1;
  const std::string path = std::string(dirTemplate) + "/records.jsonl";

  std::vector<std::string> lines;
  lines.reserve(static_cast<std::size_t>(n));
  steady_clock::duration making{};
  {
    std::ofstream out(path, std::ios::binary);
    merrowin::records::TResendIndex writer;
    for (int i = 0; i < n; ++i) {
      TRecordFields x;
      x.Received = system_clock::now();
      x.Peer = "127.0.0.1:53422";
      x.Method = "POST";
      x.Target = "/ipn";
      x.Version = "HTTP/1.1";
      x.Body = Body(i % (n / 2 + 1));  // half of them resends
      x.Headers = {{"Host", "127.0.0.1:82"},
                   {"User-Agent", "PayPal IPN ( https://www.paypal.com/ipn )"},
                   {"Content-Type", "application/x-www-form-urlencoded"},
                   {"Content-Length", std::to_string(x.Body.size())},
                   {"Connection", "close"}};
      x.ValidationText = x.Body + "&cmd=_notify-validate";
      x.Answer = "VERIFIED";
      x.ValidationTime = milliseconds{400};
      x.Endpoint = merrowin::common::kDefaultEndpoint;
      const auto m0 = steady_clock::now();
      lines.push_back(merrowin::records::MakeRecord(x, &writer).Line);
      making += steady_clock::now() - m0;
      out << lines.back();
    }
  }
  const auto bytes = std::filesystem::file_size(path);

  std::vector<double> loads;
  std::size_t records = 0, keys = 0;
  for (int r = 0; r < runs; ++r) {
    merrowin::records::TResendIndex index;
    std::string why;
    const auto t0 = steady_clock::now();
    if (!index.SeedFromFile(path, &records, &why)) {
      std::fprintf(stderr, "%s\n", why.c_str());
      return 1;
    }
    loads.push_back(Ms(steady_clock::now() - t0));
    keys = index.Size();
  }
  std::sort(loads.begin(), loads.end());

  // The JSON library's full parse of every tenth line, scaled to all.
  const auto t0 = steady_clock::now();
  std::size_t parsed = 0;
  for (std::size_t i = 0; i < lines.size(); i += 10) parsed += nlohmann::json::parse(lines[i]).size() > 0 ? 1u : 0u;
  const double fullParse = Ms(steady_clock::now() - t0) * static_cast<double>(lines.size()) /
                           static_cast<double>(std::max<std::size_t>(parsed, 1));

  std::filesystem::remove_all(dirTemplate);
  std::printf(
      "{\"records\":%zu,\"keys\":%zu,\"file_mb\":%.1f,\"load_ms_median\":%.1f,\"load_ms_best\":%.1f,"
      "\"load_ms_worst\":%.1f,\"full_parse_ms_estimate\":%.1f,\"full_parse_over_load\":%.2f,"
      "\"make_record_us\":%.1f}\n",
      records, keys, static_cast<double>(bytes) / 1e6, loads[loads.size() / 2], loads.front(), loads.back(),
      fullParse, fullParse / loads[loads.size() / 2], Ms(making) * 1000 / n);
  return records == static_cast<std::size_t>(n) ? 0 : 1;
}
