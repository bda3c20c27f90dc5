// The notifications window's rows: a table model over the rows taken from
// record lines (at most kMaxRows, the oldest going first), and the filter
// and sort in front of it. Lives on the user-interface thread.
#pragma once

#include <QAbstractTableModel>
#include <QIcon>

#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/Result.h"
#include "notifications/Limits.h"
#include "notifications/NotificationRow.h"

namespace merrowin::notifications {

// One record line on its way in, and where it starts in the record file
// (nullopt for a line that is in no file).
struct TRecordLine {
  std::string_view Line;
  std::optional<std::uint64_t> FileOffset;
};

class TNotificationModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  // Qt::UserRole: the row's Id (std::uint64_t as qulonglong).
  static constexpr int kIdRole = Qt::UserRole;

  explicit TNotificationModel(QObject* parent = nullptr, std::size_t maxRows = kMaxRows);

  // Adds the row of one record line at the bottom; a postback's line is
  // attached to the row of the notification it answers instead (its cells
  // change: dataChanged), or, when it matched no notification, counted
  // (UnmatchedPostbacks); one whose notification has no row here is passed
  // over. Fails, adding nothing, for a line that is not a record
  // (ReadWindowLine's reason).
  common::TStatus AddRecordLine(std::string_view jsonLine, std::optional<std::uint64_t> fileOffset = std::nullopt);
  // A run of lines at once (one insertion for the view), in order: a
  // postback finds its notification among the rows before it in the run
  // too. The lines that are not records are passed over. How many rows
  // were added.
  std::size_t AddRecordLines(std::span<const TRecordLine> lines);

  // Rows already made by RowFromRecordLine, which is pure: seeding from a
  // long record file can make them on a worker and hand them over in runs.
  // Their Ids are given here.
  void AddRows(std::deque<TNotificationRow> rows) { Insert(rows); }
  // Rows seeded from a record file (RowsFromRecordFile), their postbacks
  // attached, and the count of those that matched no notification.
  void AddRows(TSeededRows seeded);

  // Postbacks that matched no notification (their record's `of` is null):
  // they are no row's, and the window's header line counts them.
  std::size_t UnmatchedPostbacks() const { return unmatchedPostbacks_; }
  // Whether any row has had a postback attached.
  bool AnyPostback() const { return anyPostback_; }

 signals:
  void UnmatchedPostbacksChanged();

 public:
  // The record file rows with an offset are read back from.
  void SetRecordFile(std::filesystem::path file) { recordFile_ = std::move(file); }
  const std::filesystem::path& RecordFile() const { return recordFile_; }

  std::size_t MaxRows() const { return maxRows_; }
  std::size_t Size() const { return rows_.size(); }
  const TNotificationRow& Row(int row) const { return rows_[static_cast<std::size_t>(row)]; }
  // The row of that Id, or -1 when it has gone (or never was).
  int RowOfId(std::uint64_t id) const;

  // The row's record line: the kept one, or read back from the record file;
  // fails for a dropped line with no file to read it from.
  common::TResult<std::string> LineOf(int row) const;

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

 private:
  void Insert(std::deque<TNotificationRow>& fresh);
  // A postback's line: attached to the newest of `fresh` (rows not yet
  // inserted) it answers, else to the newest such row held (its Id into
  // *changed), else counted or passed over.
  void Attach(TPostbackLine postback, std::deque<TNotificationRow>& fresh, std::vector<std::uint64_t>& changed);
  void RowsChanged(const std::vector<std::uint64_t>& ids);

  std::size_t maxRows_;
  std::deque<TNotificationRow> rows_;
  std::uint64_t nextId_ = 1;
  std::filesystem::path recordFile_;
  std::size_t unmatchedPostbacks_ = 0;
  bool anyPostback_ = false;
  mutable std::array<QIcon, 4> icons_;  // by TVerdict
};

// The column text of a row as the table shows it (UTF-8).
std::string ColumnText(const TNotificationRow& row, TColumn column);

// The quick filters: a row passes when it is any of the checked ones (and
// every row when none is checked).
enum TQuickFilter : unsigned {
  NoQuickFilter = 0,
  QuickFailedValidations = 1U << 0U,
  QuickInvalid = 1U << 1U,
  QuickResends = 1U << 2U,
  QuickForwardFailed = 1U << 3U,
};

// The rows the table shows: those of the source that pass the filter text
// and the quick filters, in arrival order or sorted by a column. A model of
// its own over the source's rows rather than a QSortFilterProxyModel: it
// compares the rows' own fields, keeps the sorted order of all rows so a
// filter change costs one pass and no sort, and puts a new row in its
// sorted place by a binary search (measured in bench/README.md).
class TNotificationFilter : public QAbstractTableModel {
  Q_OBJECT

 public:
  explicit TNotificationFilter(QObject* parent = nullptr);

  void SetSource(TNotificationModel* source);
  const TNotificationModel* Source() const { return src_; }

  // The text looked for (any case for ASCII letters) in the body and in the
  // decoded values; empty passes every row. A row whose line was dropped is
  // looked at in its column values instead.
  void SetText(const QString& text);
  void SetQuickFilters(unsigned filters);
  unsigned QuickFilters() const { return quick_; }

  // The source row shown at `viewRow`.
  int SourceRow(int viewRow) const;
  QModelIndex MapToSource(const QModelIndex& index) const;

  // Column -1: arrival order.
  void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;
  int SortColumn() const { return sortColumn_; }

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

 private:
  bool Accepts(const TNotificationRow& row) const;
  // Whether row a comes before row b in the sorted order.
  bool Before(const TNotificationRow& a, const TNotificationRow& b) const;
  const TNotificationRow& RowOf(std::uint64_t id) const { return src_->Row(src_->RowOfId(id)); }
  // Shows `ids` instead, the persistent indexes (selection, current row)
  // following their rows.
  void Relayout(std::vector<std::uint64_t> ids);
  // The shown rows for the filter as it now is.
  std::vector<std::uint64_t> Filtered() const;
  // sorted_ for the sort column and order as they now are.
  void SortAll();
  void SourceInserted(int first, int last);
  // A row's cells changed (a postback attached): its sorted place and
  // whether it passes may have too.
  void SourceChanged(int first, int last);
  void SourceAboutToRemove(int first, int last);

  TNotificationModel* src_ = nullptr;
  std::vector<std::uint64_t> shown_;   // the Ids shown, in order
  std::vector<std::uint64_t> sorted_;  // every row's Id in the sorted order; empty in arrival order
  int sortColumn_ = -1;
  Qt::SortOrder order_ = Qt::AscendingOrder;
  std::string needle_;
  unsigned quick_ = NoQuickFilter;
};

// Whether the row passes those quick filters.
bool PassesQuickFilters(const TNotificationRow& row, unsigned filters);

}  // namespace merrowin::notifications
