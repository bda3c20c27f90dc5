// The notifications window's benchmark, under Qt's offscreen platform. One
// mode per run, so that each resident-size figure has a process of its own:
//
//   ops        --rows N   N rows in the model, then: opening the window (show
//                         to the first paint), scrolling (a page and a jump,
//                         each with its paint), sorting by four columns,
//                         filtering (a text, a quick filter, clearing), each
//                         in milliseconds
//   rate       --rows N   rows a second the window absorbs: the lines in runs
//                         of 64 into the model, the filter and the shown table,
//                         the loop served after each run
//   rate-bare  --rows N   the same lines, the same runs, parsed into the same
//                         column texts by the same JSON reader, into a plain
//                         table model shown by a bare QTableView
//   rss        --rows N   resident memory N rows add to the model
//   rss-bare   --rows N   the same for the plain model
//
// The rows are a mix as a real run has them: VERIFIED, INVALID, failed
// validations, forwards and resends. Prints one JSON object.
#include <QAbstractTableModel>
#include <QApplication>
#include <QHeaderView>
#include <QScrollBar>
#include <QTableView>

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "notifications/NotificationModel.h"
#include "notifications/NotificationsWindow.h"
#include "records/Record.h"
#include "records/ResendIndex.h"
#include "relay/Outcome.h"

namespace {

using namespace merrowin;
using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

constexpr std::size_t kRun = 64;

std::vector<std::string> MakeLines(std::size_t n) {
  std::vector<std::string> lines;
  lines.reserve(n);
  records::TResendIndex index;
  for (std::size_t i = 0; i < n; ++i) {
    records::TRecordFields x;
    x.Received = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'766'567'702'123 + i * 37));
    x.Peer = "127.0.0.1:" + std::to_string(40000 + i % 20000);
    x.Method = "POST";
    x.Target = "/ipn";
    x.Version = "HTTP/1.1";
    // One in 50 is a resend of an earlier one.
    const std::size_t txn = i % 50 == 49 ? i - 7 : i;
    x.Body = "mc_gross=" + std::to_string(txn % 997) + "." + std::to_string(10 + txn % 90) +
             "&mc_currency=EUR&txn_id=T" + std::to_string(txn) +
             "&txn_type=web_accept&payment_status=" + (txn % 3 == 0 ? "Pending" : "Completed") +
             "&payer_email=buyer%2B" + std::to_string(txn % 100) +
             "%40example.com&first_name=Ren%E9e&charset=windows-1252&ipn_track_id=k" + std::to_string(txn);
    x.Headers = {{"Host", "127.0.0.1:82"},
                 {"Content-Type", "application/x-www-form-urlencoded"},
                 {"Content-Length", std::to_string(x.Body.size())}};
    x.ValidationText = x.Body + "&cmd=_notify-validate";
    switch (i % 10) {
      case 0:
        x.Error = "Socket Error # 10060\r\nConnection timed out.";
        break;
      case 1:
      case 2:
        x.Answer = "INVALID";
        break;
      default:
        x.Answer = "VERIFIED";
    }
    x.ValidationTime = std::chrono::milliseconds(20);
    x.Endpoint = "http://127.0.0.1:8443/cgi-bin/webscr";
    if (i % 4 == 0) {
      relay::TExchangeOutcome o;
      if (i % 8 == 0) {
        o.StatusLine = "HTTP/1.1 200 OK";
      } else {
        o.Error = "Connection refused";
      }
      x.Forward = relay::ForwardFields("http://127.0.0.1:9000/hook", o);
    }
    lines.push_back(records::MakeRecord(x, &index).Line);
  }
  return lines;
}

long RssKiB() {
  std::ifstream statm("/proc/self/statm");
  long size = 0;
  long resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// The plain model: the same ten column texts, nothing else.
class TBareModel : public QAbstractTableModel {
 public:
  void Add(const std::vector<std::array<QString, 10>>& rows) {
    beginInsertRows({}, rowCount(), rowCount() + static_cast<int>(rows.size()) - 1);
    rows_.insert(rows_.end(), rows.begin(), rows.end());
    endInsertRows();
  }
  int rowCount(const QModelIndex& p = {}) const override { return p.isValid() ? 0 : static_cast<int>(rows_.size()); }
  int columnCount(const QModelIndex& p = {}) const override { return p.isValid() ? 0 : 10; }
  QVariant data(const QModelIndex& i, int role) const override {
    if (role != Qt::DisplayRole) return {};
    return rows_[static_cast<std::size_t>(i.row())][static_cast<std::size_t>(i.column())];
  }

 private:
  std::vector<std::array<QString, 10>> rows_;
};

std::string First(const nlohmann::json& params, const char* name) {
  for (const auto& p : params)
    if (p[0] == name) return p[1].get<std::string>();
  return {};
}

std::array<QString, 10> BareRow(const std::string& line) {
  const auto j = nlohmann::json::parse(line, nullptr, false);
  const auto& p = j["params"];
  const auto& v = j["validation"];
  std::array<QString, 10> row;
  row[0] = QString::fromStdString(j["received"].get<std::string>());
  row[1] = QString::fromStdString(j["peer"].get<std::string>());
  row[2] = QString::fromStdString(First(p, "txn_type"));
  row[3] = QString::fromStdString(First(p, "txn_id"));
  row[4] = QString::fromStdString(First(p, "payment_status"));
  row[5] = QString::fromStdString(First(p, "mc_gross") + " " + First(p, "mc_currency"));
  row[6] =
      QString::fromStdString(v["answer"].is_string() ? v["answer"].get<std::string>() : v["error"].get<std::string>());
  if (j.contains("forward")) row[7] = QString::number(j["forward"]["status"].is_number() ? 200 : 0);
  if (j["resend_of"].is_string()) row[8] = QString::fromStdString(j["resend_of"].get<std::string>());
  return row;
}

void Paint(QTableView* t) {
  t->viewport()->repaint();
  QApplication::processEvents();
}

template <class F>
double Time(F&& f) {
  const auto t0 = Clock::now();
  f();
  return Ms(Clock::now() - t0);
}

int Ops(std::size_t n) {
  const auto lines = MakeLines(n);
  notifications::TNotificationModel model;
  std::vector<notifications::TRecordLine> run;
  for (const auto& l : lines) run.push_back({l, std::nullopt});
  const double load = Time([&] { model.AddRecordLines(run); });
  notifications::TNotificationsWindow window("Merrowin", model);
  QTableView* t = window.Table();
  const double open = Time([&] {
    window.show();
    QApplication::processEvents();
    Paint(t);
  });
  QScrollBar* bar = t->verticalScrollBar();
  double scrollPage = 0;
  for (int k = 0; k < 20; ++k) {
    scrollPage = std::max(scrollPage, Time([&] {
                            bar->setValue(bar->value() + bar->pageStep());
                            Paint(t);
                          }));
  }
  const double scrollJump = Time([&] {
    bar->setValue(bar->maximum() / 2);
    Paint(t);
  });
  std::printf(
      "{\"mode\":\"ops\",\"rows\":%zu,\"load_ms\":%.1f,\"open_ms\":%.1f,\"scroll_page_max_ms\":%.2f,"
      "\"scroll_jump_ms\":%.2f",
      n, load, open, scrollPage, scrollJump);
  using notifications::TColumn;
  const std::pair<const char*, TColumn> sorts[] = {{"txn_id", TColumn::TxnId},
                                                   {"amount", TColumn::Amount},
                                                   {"validation", TColumn::Validation},
                                                   {"received_desc", TColumn::Received}};
  // Each sort twice (back to arrival order between): the figure is the
  // lower one, the other given too, as the machine is shared.
  for (const auto& [name, col] : sorts) {
    double ms[2] = {};
    for (double& m : ms) {
      t->sortByColumn(-1, Qt::AscendingOrder);
      m = Time([&, c = col, desc = std::string(name) == "received_desc"] {
        t->sortByColumn(static_cast<int>(c), desc ? Qt::DescendingOrder : Qt::AscendingOrder);
        Paint(t);
      });
    }
    std::printf(",\"sort_%s_ms\":[%.1f,%.1f]", name, ms[0], ms[1]);
  }
  const double filterText = Time([&] {
    window.FilterEdit()->setText(QStringLiteral("buyer+42@"));
    Paint(t);
  });
  const int matched = t->model()->rowCount();
  const double filterQuick = Time([&] {
    window.QuickFilterBox(notifications::QuickInvalid)->setChecked(true);
    Paint(t);
  });
  const double filterClear = Time([&] {
    window.QuickFilterBox(notifications::QuickInvalid)->setChecked(false);
    window.FilterEdit()->clear();
    Paint(t);
  });
  std::printf(",\"filter_text_ms\":%.1f,\"filter_text_rows\":%d,\"filter_quick_ms\":%.1f,\"filter_clear_ms\":%.1f}\n",
              filterText, matched, filterQuick, filterClear);
  return 0;
}

int Rate(std::size_t n, bool bare) {
  const auto lines = MakeLines(n);
  notifications::TNotificationModel model;
  notifications::TNotificationsWindow window("Merrowin", model);
  TBareModel plain;
  QTableView bareView;
  bareView.setModel(&plain);
  bareView.resize(1200, 500);
  QTableView* t = bare ? &bareView : window.Table();
  if (bare) {
    bareView.show();
  } else {
    window.show();
  }
  QApplication::processEvents();
  const auto t0 = Clock::now();
  for (std::size_t at = 0; at < n; at += kRun) {
    const std::size_t end = std::min(n, at + kRun);
    if (bare) {
      std::vector<std::array<QString, 10>> rows;
      for (std::size_t i = at; i < end; ++i) rows.push_back(BareRow(lines[i]));
      plain.Add(rows);
      t->scrollToBottom();  // as the window follows the bottom
    } else {
      std::vector<notifications::TRecordLine> run;
      for (std::size_t i = at; i < end; ++i) run.push_back({lines[i], std::nullopt});
      model.AddRecordLines(run);
    }
    QApplication::processEvents();
  }
  const double ms = Ms(Clock::now() - t0);
  std::printf("{\"mode\":\"%s\",\"rows\":%zu,\"ms\":%.1f,\"rows_per_s\":%.0f}\n", bare ? "rate-bare" : "rate", n, ms,
              static_cast<double>(n) * 1000.0 / ms);
  return 0;
}

int Rss(std::size_t n, bool bare) {
  std::vector<std::string> lines = MakeLines(n);
  std::size_t bytes = 0;
  for (const auto& l : lines) bytes += l.size();
  notifications::TNotificationModel model;
  TBareModel plain;
  // Rows made in runs, the lines freed after: only what the model keeps counts.
  const long before = RssKiB();
  for (std::size_t at = 0; at < n; at += kRun) {
    const std::size_t end = std::min(n, at + kRun);
    if (bare) {
      std::vector<std::array<QString, 10>> rows;
      for (std::size_t i = at; i < end; ++i) rows.push_back(BareRow(lines[i]));
      plain.Add(rows);
    } else {
      std::vector<notifications::TRecordLine> run;
      for (std::size_t i = at; i < end; ++i) run.push_back({lines[i], std::nullopt});
      model.AddRecordLines(run);
    }
  }
  const long after = RssKiB();
  std::printf("{\"mode\":\"%s\",\"rows\":%zu,\"line_bytes_avg\":%zu,\"rss_added_kib\":%ld,\"bytes_per_row\":%.0f}\n",
              bare ? "rss-bare" : "rss", n, bytes / n, after - before,
              static_cast<double>(after - before) * 1024.0 / static_cast<double>(n));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);  // NOLINT(concurrency-mt-unsafe): no other thread yet
  QApplication app(argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s ops|rate|rate-bare|rss|rss-bare [--rows N]\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  std::size_t rows = 100'000;
  if (argc >= 4 && std::string(argv[2]) == "--rows") rows = std::strtoul(argv[3], nullptr, 10);
  if (mode == "ops") return Ops(rows);
  if (mode == "rate") return Rate(rows, false);
  if (mode == "rate-bare") return Rate(rows, true);
  if (mode == "rss") return Rss(rows, false);
  if (mode == "rss-bare") return Rss(rows, true);
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
