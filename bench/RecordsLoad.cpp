// Loading a record file at start: writes N records (100,000 unless told)
// like the service's notifications to a temporary file, then seeds a resend
// index from it, and for comparison parses a tenth of the lines fully with
// the JSON library. Prints one JSON object with the figures, the time one
// record takes to make (decode, hints, JSON, its line) among them.
//
//   merrowin_bench_records_load [N] [runs] [readers]
//
// With "readers" it first prints the record-line reader against the JSON
// library's SAX interface over the same lines, and the file reader over one
// line of 100 and of 200 MB without a line end.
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
#include "records/Limits.h"
#include "records/Record.h"
#include "records/RecordFile.h"
#include "records/RecordLine.h"
#include "records/RecordScan.h"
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
         "&address_country=United+States&address_city=San+Jose&quantity=1&verify_sign=AtkOfCXbDm2hu0ZELryHFjY-"
         "Vb7PAUvS6nMXgysbElEn9v-1XcmSoGtf"
         "&payer_email=buyer%2Btest%40example.com&txn_id=" +
         n +
         "CH3238416&payment_type=instant&last_name=Smith"
         "&address_state=CA&receiver_email=seller%40example.com&payment_fee=0.88&receiver_id=S8XGHLYDW9T3S"
         "&txn_type=express_checkout&item_name=&mc_currency=USD&item_number=&residence_country=US&test_ipn=1"
         "&handling_amount=0.00&transaction_subject=&payment_gross=19.95&shipping=0.00&ipn_track_id=" +
         n + "b1f2";
}

double Ms(steady_clock::duration d) { return duration<double, std::milli>(d).count(); }

// The other way to read a line without building it: the JSON library's SAX
// interface, taking `received` and the four resend parameters as the
// record-line reader's seeding read does.
class TSeedSax : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::string Received;
  std::vector<std::pair<std::string, std::string>> Params;

  bool null() override { return Scalar(); }
  bool boolean(bool) override { return Scalar(); }
  bool number_integer(number_integer_t) override { return Scalar(); }
  bool number_unsigned(number_unsigned_t) override { return Scalar(); }
  bool number_float(number_float_t, const string_t&) override { return Scalar(); }
  bool binary(binary_t&) override { return Scalar(); }
  bool string(string_t& s) override {
    if (depth_ == 1 && key_ == "received") Received = std::move(s);
    if (depth_ == 3 && inParams_) {
      if (item_ == 0) name_ = std::move(s);
      if (item_ == 1 && Wanted(name_)) Params.emplace_back(std::move(name_), std::move(s));
    }
    ++item_;
    return true;
  }
  bool start_object(std::size_t) override { return Open(); }
  bool key(string_t& k) override {
    if (depth_ == 1) key_ = std::move(k);
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override {
    if (depth_ == 1 && key_ == "params") inParams_ = true;
    return Open();
  }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  static bool Wanted(const std::string& n) {
    return n == "ipn_track_id" || n == "txn_id" || n == "payment_status" || n == "txn_type";
  }
  bool Scalar() {
    ++item_;
    return true;
  }
  bool Open() {
    ++depth_;
    item_ = 0;
    return depth_ <= static_cast<int>(merrowin::records::kMaxRecordLineDepth);
  }
  bool Close() {
    --depth_;
    if (depth_ == 1) inParams_ = false;
    item_ = 0;
    return true;
  }
  int depth_ = 0;
  int item_ = 0;
  bool inParams_ = false;
  std::string key_, name_;
};

// The median of `runs` timings of `read` over every line.
template <typename TRead>
double LinesMs(const std::vector<std::string>& lines, int runs, TRead read) {
  std::vector<double> t;
  std::size_t ok = 0;
  for (int r = 0; r < runs; ++r) {
    const auto t0 = steady_clock::now();
    for (const std::string& line : lines) ok += read(std::string_view(line).substr(0, line.size() - 1)) ? 1u : 0u;
    t.push_back(Ms(steady_clock::now() - t0));
  }
  std::sort(t.begin(), t.end());
  if (ok != lines.size() * static_cast<std::size_t>(runs)) std::fprintf(stderr, "a reader refused a line\n");
  return t[t.size() / 2];
}

// Reading a file of one line of `mb` MB without a line end (a string of
// 'a'), through the file reader: a linear read takes twice the time for
// twice the size.
double OneHugeLineMs(const std::string& dir, std::size_t mb) {
  const std::string path = dir + "/huge.jsonl";
  {
    std::ofstream out(path, std::ios::binary);
    out << R"({"received":"x","body":")";
    const std::string piece(1 << 20, 'a');
    for (std::size_t i = 0; i < mb; ++i) out << piece;
  }
  const auto t0 = steady_clock::now();
  auto reader = merrowin::records::TRecordFileReader::Open(path);
  std::size_t records = 0;
  while (reader && reader->Next()) ++records;
  const double ms = Ms(steady_clock::now() - t0);
  std::filesystem::remove(path);
  return records == 0 ? ms : -1;
}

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
    const auto t0 = steady_clock::now();
    const auto seeded = index.SeedFromFile(path);
    if (!seeded) {
      std::fprintf(stderr, "%s\n", seeded.Error().c_str());
      return 1;
    }
    records = *seeded;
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

  if (argc > 3 && std::string(argv[3]) == "readers") {
    // One line at a time, in memory: the record-line reader's seeding read,
    // the JSON library's SAX interface doing the same, and the reader
    // building every field.
    const double readerSeedMs = LinesMs(lines, runs, [](std::string_view l) {
      return merrowin::records::ScanRecordLine(l, {"ipn_track_id", "txn_id", "payment_status", "txn_type"}).Ok();
    });
    const double saxSeedMs = LinesMs(lines, runs, [](std::string_view l) {
      TSeedSax sax;
      return nlohmann::json::sax_parse(l, &sax) && !sax.Received.empty();
    });
    const double readerFullMs =
        LinesMs(lines, runs, [](std::string_view l) { return merrowin::records::ReadRecordLine(l).Ok(); });
    const double huge100 = OneHugeLineMs(dirTemplate, 100);
    const double huge200 = OneHugeLineMs(dirTemplate, 200);

    std::printf(
        "{\"line_reader_seed_ms\":%.1f,\"sax_seed_ms\":%.1f,\"sax_over_line_reader\":%.2f,"
        "\"line_reader_all_fields_ms\":%.1f,\"one_line_100mb_ms\":%.1f,\"one_line_200mb_ms\":%.1f,"
        "\"one_line_200mb_over_100mb\":%.2f}\n",
        readerSeedMs, saxSeedMs, saxSeedMs / readerSeedMs, readerFullMs, huge100, huge200, huge200 / huge100);
  }
  std::filesystem::remove_all(dirTemplate);
  std::printf(
      "{\"records\":%zu,\"keys\":%zu,\"file_mb\":%.1f,\"load_ms_median\":%.1f,\"load_ms_best\":%.1f,"
      "\"load_ms_worst\":%.1f,\"full_parse_ms_estimate\":%.1f,\"full_parse_over_load\":%.2f,"
      "\"make_record_us\":%.1f}\n",
      records, keys, static_cast<double>(bytes) / 1e6, loads[loads.size() / 2], loads.front(), loads.back(), fullParse,
      fullParse / loads[loads.size() / 2], Ms(making) * 1000 / n);
  return records == static_cast<std::size_t>(n) ? 0 : 1;
}
