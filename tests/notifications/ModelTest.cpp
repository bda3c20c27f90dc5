// The table model without a window: rows from record lines, the bound, the
// lines read back from the record file, the roles, the filter and the sort.
#include <gtest/gtest.h>

#include <QBrush>
#include <QIcon>
#include <QSignalSpy>

#include <unistd.h>
#include <filesystem>
#include <fstream>

#include "RecordLines.h"
#include "notifications/NotificationModel.h"
#include "records/RecordTime.h"

namespace merrowin::notifications::test {
namespace {

std::string Txn(const std::string& id, const std::string& extra = "") {
  TLineShape s;
  s.Body = "txn_id=" + id + "&mc_gross=1.00" + extra;
  return MakeLine(s);
}

std::vector<std::string> TxnIds(const QAbstractItemModel& m) {
  std::vector<std::string> ids;
  for (int r = 0; r < m.rowCount(); ++r)
    ids.push_back(m.data(m.index(r, static_cast<int>(TColumn::TxnId))).toString().toStdString());
  return ids;
}

TEST(NotificationModel, AddsRowsAtTheBottomAndRefusesNonRecords) {
  TNotificationModel model;
  EXPECT_EQ(model.MaxRows(), kMaxRows);
  EXPECT_TRUE(model.AddRecordLine(Txn("A")));
  const auto bad = model.AddRecordLine("{\"not\":\"a record\"}");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.Error(), "no received time");
  const std::string b = Txn("B");
  const std::string c = Txn("C");
  const TRecordLine run[] = {{b, 10}, {"torn{", 20}, {c, 30}};
  EXPECT_EQ(model.AddRecordLines(run), 2U);
  EXPECT_EQ(TxnIds(model), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(model.Row(1).FileOffset, std::optional<std::uint64_t>(10));
  EXPECT_EQ(model.Row(0).Id + 2, model.Row(2).Id);
}

TEST(NotificationModel, HoldsAtMostTheBoundOldestGoFirst) {
  TNotificationModel model(nullptr, 3);
  for (const char* id : {"1", "2", "3", "4"}) ASSERT_TRUE(model.AddRecordLine(Txn(id)));
  EXPECT_EQ(TxnIds(model), (std::vector<std::string>{"2", "3", "4"}));
  const std::string lines[] = {Txn("5"), Txn("6"), Txn("7"), Txn("8")};
  const TRecordLine run[] = {{lines[0], {}}, {lines[1], {}}, {lines[2], {}}, {lines[3], {}}};
  EXPECT_EQ(model.AddRecordLines(run), 4U);  // more than the bound at once: the newest stay
  EXPECT_EQ(TxnIds(model), (std::vector<std::string>{"6", "7", "8"}));
  const std::uint64_t first = model.Row(0).Id;
  EXPECT_EQ(model.RowOfId(first), 0);
  EXPECT_EQ(model.RowOfId(first + 2), 2);
  EXPECT_EQ(model.RowOfId(first - 1), -1);
  EXPECT_EQ(model.RowOfId(first + 3), -1);
}

TEST(NotificationModel, DroppedLinesReadBackFromTheRecordFile) {
  const auto path = std::filesystem::temp_directory_path() / ("merrowin-model-" + std::to_string(::getpid()));
  const std::string small = Txn("S");
  const std::string big = Txn("BIG", "&pad=" + std::string(kMaxKeptLineBytes, 'x'));
  {
    std::ofstream out(path, std::ios::binary);
    out << small << big;
  }
  TNotificationModel model;
  ASSERT_TRUE(model.AddRecordLine(small, 0));
  ASSERT_TRUE(model.AddRecordLine(big, small.size()));
  ASSERT_TRUE(model.AddRecordLine(big, std::nullopt));
  EXPECT_TRUE(model.Row(1).LineDropped);
  // Without the file: the mark.
  const auto none = model.LineOf(1);
  ASSERT_FALSE(none);
  EXPECT_NE(none.Error().find("above the window's bound"), std::string::npos);
  model.SetRecordFile(path);
  EXPECT_EQ(*model.LineOf(0) + "\n", small);
  EXPECT_EQ(*model.LineOf(1) + "\n", big);
  EXPECT_FALSE(model.LineOf(2));  // no offset of its own
  // A file rewritten under the window: not taken for this row.
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << small << small << small;
  }
  EXPECT_FALSE(model.LineOf(1));
  std::filesystem::remove(path);
}

TEST(NotificationModel, ResultToldByWordIconAndColour) {
  TNotificationModel model;
  const std::pair<std::optional<std::string>, std::optional<std::string>> results[] = {{"VERIFIED", std::nullopt},
                                                                                       {"INVALID", std::nullopt},
                                                                                       {"HUH", std::nullopt},
                                                                                       {std::nullopt, "timed out"}};
  for (const auto& [answer, error] : results) {
    TLineShape s;
    s.Answer = answer;
    s.Error = error;
    ASSERT_TRUE(model.AddRecordLine(MakeLine(s)));
  }
  const int col = static_cast<int>(TColumn::Validation);
  QStringList words;
  std::set<qint64> icons;
  std::set<QRgb> colours;
  for (int r = 0; r < 4; ++r) {
    const QModelIndex i = model.index(r, col);
    words << model.data(i).toString();
    const auto icon = model.data(i, Qt::DecorationRole).value<QIcon>();
    EXPECT_FALSE(icon.isNull());
    icons.insert(icon.cacheKey());
    colours.insert(model.data(i, Qt::ForegroundRole).value<QBrush>().color().rgb());
  }
  EXPECT_EQ(words, (QStringList{"VERIFIED", "INVALID", "HUH", "Failed: timed out"}));
  EXPECT_EQ(icons.size(), 4U);
  EXPECT_EQ(colours.size(), 4U);
  EXPECT_FALSE(model.data(model.index(0, 0), Qt::DecorationRole).isValid());
  EXPECT_EQ(model.headerData(col, Qt::Horizontal).toString(), "Validation");
  EXPECT_EQ(model.columnCount(), kColumnCount);
}

class Filtered : public ::testing::Test {
 protected:
  void SetUp() override {
    records::TResendIndex index;
    Add("OK1", "VERIFIED", std::nullopt, std::nullopt, "&first_name=Ren%E9e", &index);
    Add("BAD", "INVALID", std::nullopt, std::nullopt, "&memo=Hello+World", &index);
    Add("ERR", std::nullopt, "Socket Error", std::nullopt, "", &index);
    Add("FWD", "VERIFIED", std::nullopt, Refused(), "&amount=10.00", &index);
    Add("OK1", "VERIFIED", std::nullopt, Answered("HTTP/1.1 200 OK"), "&first_name=Ren%E9e", &index);  // resend
    filter_.SetSource(&model_);
  }
  void Add(const std::string& id, std::optional<std::string> answer, std::optional<std::string> error,
           std::optional<relay::TExchangeOutcome> forward, const std::string& extra, records::TResendIndex* index) {
    TLineShape s;
    s.Body = "txn_id=" + id + "&txn_type=cart&payment_status=Completed" + extra;
    s.Answer = std::move(answer);
    s.Error = std::move(error);
    s.Forward = std::move(forward);
    s.At += std::chrono::milliseconds(model_.rowCount() * 1000);
    ASSERT_TRUE(model_.AddRecordLine(MakeLine(s, index)));
  }
  TNotificationModel model_;
  TNotificationFilter filter_;
};

TEST_F(Filtered, TextInBodyOrDecodedValueAnyCase) {
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"", {"OK1", "BAD", "ERR", "FWD", "OK1"}},
      {"hello+world", {"BAD"}},  // the body as received
      {"HELLO WORLD", {"BAD"}},  // the decoded value, any case
      {"Ren\xC3\xA9"
       "e",
       {"OK1", "OK1"}},  // decoded from windows-1252
      {"ren%e9e", {"OK1", "OK1"}},
      {"cmd=_notify-validate", {}},  // the validation text is not looked at
      {"nothing like it", {}},
  };
  for (const auto& [text, ids] : cases) {
    SCOPED_TRACE(text);
    filter_.SetText(QString::fromUtf8(text));
    EXPECT_EQ(TxnIds(filter_), ids);
  }
}

TEST_F(Filtered, QuickFiltersAnyOfThemAndTheText) {
  const std::pair<unsigned, std::vector<std::string>> cases[] = {
      {QuickFailedValidations, {"ERR"}},
      {QuickInvalid, {"BAD"}},
      {QuickResends, {"OK1"}},
      {QuickForwardFailed, {"FWD"}},
      {QuickInvalid | QuickFailedValidations, {"BAD", "ERR"}},
      {NoQuickFilter, {"OK1", "BAD", "ERR", "FWD", "OK1"}},
  };
  for (const auto& [quick, ids] : cases) {
    SCOPED_TRACE(quick);
    filter_.SetQuickFilters(quick);
    EXPECT_EQ(TxnIds(filter_), ids);
  }
  filter_.SetQuickFilters(QuickResends | QuickInvalid);
  filter_.SetText(QStringLiteral("hello"));
  EXPECT_EQ(TxnIds(filter_), (std::vector<std::string>{"BAD"}));
}

TEST_F(Filtered, LiveRowsGoThroughTheFilter) {
  filter_.SetQuickFilters(QuickInvalid);
  Add("NEW", "INVALID", std::nullopt, std::nullopt, "", nullptr);
  Add("NEW2", "VERIFIED", std::nullopt, std::nullopt, "", nullptr);
  EXPECT_EQ(TxnIds(filter_), (std::vector<std::string>{"BAD", "NEW"}));
}

TEST_F(Filtered, SortsByEachColumnKind) {
  filter_.sort(static_cast<int>(TColumn::Validation), Qt::AscendingOrder);
  EXPECT_EQ(TxnIds(filter_), (std::vector<std::string>{"ERR", "BAD", "OK1", "FWD", "OK1"}));
  filter_.sort(static_cast<int>(TColumn::TxnId), Qt::DescendingOrder);
  EXPECT_EQ(TxnIds(filter_), (std::vector<std::string>{"OK1", "OK1", "FWD", "ERR", "BAD"}));
  filter_.sort(static_cast<int>(TColumn::Received), Qt::DescendingOrder);
  EXPECT_EQ(TxnIds(filter_), (std::vector<std::string>{"OK1", "FWD", "ERR", "BAD", "OK1"}));
  filter_.sort(static_cast<int>(TColumn::Resend), Qt::DescendingOrder);
  EXPECT_EQ(TxnIds(filter_).front(), "OK1");
  EXPECT_EQ(filter_.data(filter_.index(0, static_cast<int>(TColumn::Resend))).toString().toStdString(),
            "\u21BB 2025-12-24T09:15:02.123Z");
}

TEST(NotificationModelSort, AmountsSortAsNumbers) {
  TNotificationModel model;
  for (const char* gross : {"10.00", "9.50", "100", "0.99"}) {
    TLineShape s;
    s.Body = std::string("txn_id=") + gross + "&mc_gross=" + gross;
    ASSERT_TRUE(model.AddRecordLine(MakeLine(s)));
  }
  TNotificationFilter filter;
  filter.SetSource(&model);
  filter.sort(static_cast<int>(TColumn::Amount), Qt::AscendingOrder);
  EXPECT_EQ(TxnIds(filter), (std::vector<std::string>{"0.99", "9.50", "10.00", "100"}));
}

TEST(NotificationModelSort, TextsSortByTheirBytesPastTheFirstEight) {
  TNotificationModel model;
  for (const char* id : {"ABCDEFGH2", "%C3%A9", "AB%00", "ABCDEFGH10", "ABC", "ABCDEFGH1", "ABCDEFGH", "AB"}) {
    TLineShape s;
    s.Body = std::string("txn_id=") + id;
    ASSERT_TRUE(model.AddRecordLine(MakeLine(s)));
  }
  TNotificationFilter filter;
  filter.SetSource(&model);
  filter.sort(static_cast<int>(TColumn::TxnId), Qt::AscendingOrder);
  EXPECT_EQ(TxnIds(filter),
            (std::vector<std::string>{"AB", std::string("AB\0", 3), "ABC", "ABCDEFGH", "ABCDEFGH1", "ABCDEFGH10",
                                      "ABCDEFGH2", "\u00C3\u00A9"}));  // read as windows-1252
}

// Postbacks attached by the model: to the row whose `received` is the
// postback's `of.received` (and whose txn_id is its, when two share a
// time), in the same run as the row or later (dataChanged for that row, in
// the model and through the filter); one that matched no notification
// counted, one whose row is not held passed over; the last shown with the
// count.
class Postbacks : public ::testing::Test {
 protected:
  void SetUp() override { filter_.SetSource(&model_); }
  std::string Line(const std::string& txn, int second) {
    TLineShape s;
    s.Body = "txn_id=" + txn + "&mc_gross=1.00";
    s.At += std::chrono::milliseconds(second * 1000);
    return MakeLine(s);
  }
  static std::string Received(int second) {
    return records::Rfc3339Utc(
        std::chrono::system_clock::time_point(TLineShape{}.At + std::chrono::milliseconds(second * 1000)));
  }
  std::string Cell(const QAbstractItemModel& m, int row) {
    return m.data(m.index(row, static_cast<int>(TColumn::Postback))).toString().toStdString();
  }
  TNotificationModel model_{nullptr, 4};
  TNotificationFilter filter_;
};

TEST_F(Postbacks, AttachedToTheirRowsWithDataChanged) {
  ASSERT_TRUE(model_.AddRecordLine(Line("A", 0)));
  ASSERT_TRUE(model_.AddRecordLine(Line("B", 1)));
  ASSERT_TRUE(model_.AddRecordLine(Line("B2", 1)));  // the same millisecond as B
  EXPECT_FALSE(model_.AnyPostback());
  QSignalSpy changed(&model_, &QAbstractItemModel::dataChanged);
  QSignalSpy shownChanged(&filter_, &QAbstractItemModel::dataChanged);
  QSignalSpy unmatched(&model_, &TNotificationModel::UnmatchedPostbacksChanged);

  ASSERT_TRUE(model_.AddRecordLine(MakePostbackLine(TPostbackFor::Of(Received(1), "B").Differing({"a", "b"}))));
  EXPECT_TRUE(model_.AnyPostback());
  ASSERT_EQ(changed.size(), 1);
  EXPECT_EQ(changed[0][0].value<QModelIndex>().row(), 1);
  EXPECT_EQ(changed[0][1].value<QModelIndex>().column(), kColumnCount - 1);
  ASSERT_EQ(shownChanged.size(), 1);
  EXPECT_EQ(shownChanged[0][0].value<QModelIndex>().row(), 1);
  EXPECT_EQ(Cell(model_, 1), "2 differences, INVALID");
  EXPECT_EQ(Cell(filter_, 1), "2 differences, INVALID");
  EXPECT_EQ(Cell(model_, 2), "");  // B2 shares the time, not the txn_id
  EXPECT_EQ(model_.Row(1).Postbacks.back().Differences, (std::vector<std::string>{"a", "b"}));

  ASSERT_TRUE(model_.AddRecordLine(MakePostbackLine(TPostbackFor::Of(Received(1), "B"))));
  EXPECT_EQ(Cell(model_, 1), "exact, VERIFIED (last of 2)");
  EXPECT_EQ(model_.Row(1).PostbackVerdict, TVerdict::Verified);

  // Matched nothing: counted, no row changed.
  ASSERT_TRUE(model_.AddRecordLine(MakePostbackLine(TPostbackFor{})));
  EXPECT_EQ(model_.UnmatchedPostbacks(), 1U);
  EXPECT_EQ(unmatched.size(), 1);
  // Its notification has no row here: passed over, neither counted nor a row.
  ASSERT_TRUE(model_.AddRecordLine(MakePostbackLine(TPostbackFor::Of(Received(9), "Z"))));
  EXPECT_EQ(model_.UnmatchedPostbacks(), 1U);
  EXPECT_EQ(model_.Size(), 3U);
  EXPECT_EQ(changed.size(), 2);
  // A torn postback line is refused like any torn line.
  EXPECT_FALSE(model_.AddRecordLine(MakePostbackLine(TPostbackFor{}).substr(0, 30)));

  // A run: the row and its postback together, and one for an older row.
  const std::string c = Line("C", 2);
  const std::string pc = MakePostbackLine(TPostbackFor::Of(Received(2), "C"));
  const std::string pa = MakePostbackLine(TPostbackFor::Of(Received(0), "A").Differing({"x"}));
  const TRecordLine run[] = {{c, std::nullopt}, {pc, std::nullopt}, {pa, std::nullopt}};
  EXPECT_EQ(model_.AddRecordLines(run), 1U);
  EXPECT_EQ(Cell(model_, 3), "exact, VERIFIED");
  EXPECT_EQ(Cell(model_, 0), "1 difference, INVALID");
  EXPECT_EQ(changed.size(), 3);  // A's; C came with its postback
  EXPECT_EQ(changed.back()[0].value<QModelIndex>().row(), 0);
}

// Sorted by the Postback column: INVALID first, then VERIFIED, rows without
// one last; a row whose verdict comes later moves to its place, the
// selection (a persistent index) following it.
TEST_F(Postbacks, SortedByTheColumnARowMovesWhenItsVerdictComes) {
  for (const auto& [txn, second] : {std::pair{"A", 0}, {"B", 1}, {"C", 2}})
    ASSERT_TRUE(model_.AddRecordLine(Line(txn, second)));
  ASSERT_TRUE(model_.AddRecordLine(MakePostbackLine(TPostbackFor::Of(Received(2), "C"))));
  filter_.sort(static_cast<int>(TColumn::Postback), Qt::AscendingOrder);
  EXPECT_EQ(TxnIds(filter_), (std::vector<std::string>{"C", "A", "B"}));
  const QPersistentModelIndex b(filter_.index(2, 0));
  ASSERT_TRUE(model_.AddRecordLine(MakePostbackLine(TPostbackFor::Of(Received(1), "B").Differing({"d"}))));
  EXPECT_EQ(TxnIds(filter_), (std::vector<std::string>{"B", "C", "A"}));
  EXPECT_EQ(b.row(), 0);
  filter_.sort(static_cast<int>(TColumn::Postback), Qt::DescendingOrder);
  EXPECT_EQ(TxnIds(filter_), (std::vector<std::string>{"A", "C", "B"}));
  filter_.sort(static_cast<int>(TColumn::Postback), Qt::AscendingOrder);
  EXPECT_EQ(TxnIds(filter_), (std::vector<std::string>{"B", "C", "A"}));
  // A filter that hides the row: its postback shows nothing until the
  // filter lets it in, at its new place.
  filter_.SetText(QStringLiteral("txn_id=b"));
  ASSERT_TRUE(model_.AddRecordLine(MakePostbackLine(TPostbackFor::Of(Received(0), "A").Differing({"x", "y", "z"}))));
  EXPECT_EQ(TxnIds(filter_), (std::vector<std::string>{"B"}));
  filter_.SetText({});
  EXPECT_EQ(TxnIds(filter_), (std::vector<std::string>{"B", "A", "C"}));
}

}  // namespace
}  // namespace merrowin::notifications::test

namespace merrowin::notifications::test {
namespace {

// The filter model's own bookkeeping: rows arriving into a sorted view, the
// oldest rows leaving at the bound, and persistent indexes (what a view's
// selection is made of) following their rows through sort and filter.
class SortedLive : public ::testing::Test {
 protected:
  void SetUp() override { filter_.SetSource(&model_); }
  void Add(const std::string& id) {
    TLineShape s;
    s.Body = "txn_id=" + id + "&mc_gross=1.00";
    s.At += std::chrono::milliseconds(model_.rowCount() * 1000);
    ASSERT_TRUE(model_.AddRecordLine(MakeLine(s)));
  }
  TNotificationModel model_{nullptr, 4};
  TNotificationFilter filter_;
};

TEST_F(SortedLive, NewRowsTakeTheirSortedPlace) {
  for (const char* id : {"M", "C", "X"}) Add(id);
  filter_.sort(static_cast<int>(TColumn::TxnId), Qt::AscendingOrder);
  Add("A");
  EXPECT_EQ(TxnIds(filter_), (std::vector<std::string>{"A", "C", "M", "X"}));
  filter_.sort(static_cast<int>(TColumn::TxnId), Qt::DescendingOrder);
  EXPECT_EQ(TxnIds(filter_), (std::vector<std::string>{"X", "M", "C", "A"}));
  // At the bound the oldest (M) goes, wherever it is shown.
  Add("N");
  EXPECT_EQ(TxnIds(filter_), (std::vector<std::string>{"X", "N", "C", "A"}));
  filter_.SetText(QStringLiteral("txn_id=c"));
  Add("CC");  // C goes, CC comes and passes
  EXPECT_EQ(TxnIds(filter_), (std::vector<std::string>{"CC"}));
  filter_.SetText({});
  EXPECT_EQ(TxnIds(filter_), (std::vector<std::string>{"X", "N", "CC", "A"}));
  filter_.sort(-1);
  EXPECT_EQ(TxnIds(filter_), (std::vector<std::string>{"X", "A", "N", "CC"}));
}

TEST_F(SortedLive, PersistentIndexesFollowTheirRows) {
  for (const char* id : {"M", "C", "X"}) Add(id);
  const QPersistentModelIndex m(filter_.index(0, 0));  // M, in arrival order
  ASSERT_EQ(filter_.data(filter_.index(m.row(), 3)).toString(), "M");
  filter_.sort(static_cast<int>(TColumn::TxnId), Qt::AscendingOrder);
  EXPECT_EQ(m.row(), 1);
  Add("A");
  EXPECT_EQ(m.row(), 2);
  filter_.SetText(QStringLiteral("txn_id=x"));
  EXPECT_FALSE(m.isValid());  // filtered out: gone from the view
  const QPersistentModelIndex x(filter_.index(0, 0));
  filter_.SetText({});
  EXPECT_EQ(filter_.data(filter_.index(x.row(), 3)).toString(), "X");
  EXPECT_EQ(x.row(), 3);
  // At the bound, in arrival order, the oldest leave from the top.
  filter_.sort(-1);
  EXPECT_EQ(x.row(), 2);
  Add("Z");
  EXPECT_EQ(x.row(), 1);
  EXPECT_EQ(filter_.SourceRow(x.row()), 1);
}

}  // namespace
}  // namespace merrowin::notifications::test
