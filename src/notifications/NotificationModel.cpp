#include "notifications/NotificationModel.h"

#include <QApplication>
#include <QBrush>
#include <QColor>
#include <QIcon>
#include <QStyle>

#include <algorithm>
#include <charconv>

namespace merrowin::notifications {
namespace {

const char* const kHeaders[kColumnCount] = {"Received", "Peer",    "txn_type", "txn_id", "payment_status",
                                            "Amount",   "Validation", "Forward", "Resend", "Postback"};

double AmountValue(const std::string& text) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  (void)end;
  return ec == std::errc() ? value : -1.0;
}

// The order of the verdicts when the column is sorted: failures first.
int VerdictRank(TVerdict v) {
  switch (v) {
    case TVerdict::Failed:
      return 0;
    case TVerdict::Invalid:
      return 1;
    case TVerdict::OtherAnswer:
      return 2;
    case TVerdict::Verified:
      break;
  }
  return 3;
}

QIcon VerdictIcon(TVerdict v) {
  QStyle* style = QApplication::style();
  if (style == nullptr) return {};
  switch (v) {
    case TVerdict::Verified:
      return style->standardIcon(QStyle::SP_DialogApplyButton);
    case TVerdict::Invalid:
      return style->standardIcon(QStyle::SP_MessageBoxWarning);
    case TVerdict::OtherAnswer:
      return style->standardIcon(QStyle::SP_MessageBoxQuestion);
    case TVerdict::Failed:
      break;
  }
  return style->standardIcon(QStyle::SP_MessageBoxCritical);
}

QColor VerdictColour(TVerdict v) {
  switch (v) {
    case TVerdict::Verified:
      return {0x1B, 0x7F, 0x2A};
    case TVerdict::Invalid:
      return {0xB3, 0x5C, 0x00};
    case TVerdict::OtherAnswer:
      return {0x55, 0x55, 0x55};
    case TVerdict::Failed:
      break;
  }
  return {0xC0, 0x10, 0x10};
}

// The member a text column sorts by, without building its text.
const std::string& SortText(const TNotificationRow& row, TColumn column) {
  switch (column) {
    case TColumn::Peer:
      return row.Peer;
    case TColumn::TxnType:
      return row.TxnType;
    case TColumn::TxnId:
      return row.TxnId;
    case TColumn::PaymentStatus:
      return row.PaymentStatus;
    case TColumn::Forward:
      return row.ForwardText;
    case TColumn::Resend:
      return row.ResendOf;
    case TColumn::Postback:
      return row.Postback;
    default:
      break;
  }
  return row.Received;
}

}  // namespace

std::string ColumnText(const TNotificationRow& row, TColumn column) {
  switch (column) {
    case TColumn::Received:
      return row.Received;
    case TColumn::Peer:
      return row.Peer;
    case TColumn::TxnType:
      return row.TxnType;
    case TColumn::TxnId:
      return row.TxnId;
    case TColumn::PaymentStatus:
      return row.PaymentStatus;
    case TColumn::Amount:
      return row.Currency.empty() ? row.Amount : row.Amount + " " + row.Currency;
    case TColumn::Validation:
      return VerdictWord(row.Verdict, row.ValidationText);
    case TColumn::Forward:
      return row.ForwardText;
    case TColumn::Resend:
      return ResendMark(row);
    case TColumn::Postback:
      return row.Postback;
  }
  return {};
}

bool PassesQuickFilters(const TNotificationRow& row, unsigned filters) {
  if (filters == kNoQuickFilter) return true;
  if ((filters & kFailedValidations) != 0 && row.Verdict == TVerdict::Failed) return true;
  if ((filters & kInvalid) != 0 && row.Verdict == TVerdict::Invalid) return true;
  if ((filters & kResends) != 0 && !row.ResendOf.empty()) return true;
  if ((filters & kForwardFailed) != 0 &&
      (row.Forward == TForwardState::Failed || row.Forward == TForwardState::AnsweredOther))
    return true;
  return false;
}

TNotificationModel::TNotificationModel(QObject* parent, std::size_t maxRows)
    : QAbstractTableModel(parent), maxRows_(std::max<std::size_t>(maxRows, 1)) {}

common::TStatus TNotificationModel::AddRecordLine(std::string_view jsonLine, std::optional<std::uint64_t> fileOffset) {
  auto row = RowFromRecordLine(jsonLine, fileOffset);
  if (!row) return common::Fail(row.Error());
  std::deque<TNotificationRow> fresh;
  fresh.push_back(std::move(*row));
  Insert(fresh);
  return common::Done();
}

std::size_t TNotificationModel::AddRecordLines(std::span<const TRecordLine> lines) {
  std::deque<TNotificationRow> fresh;
  for (const TRecordLine& l : lines) {
    if (auto row = RowFromRecordLine(l.Line, l.FileOffset)) fresh.push_back(std::move(*row));
  }
  const std::size_t added = fresh.size();
  Insert(fresh);
  return added;
}

void TNotificationModel::Insert(std::deque<TNotificationRow>& fresh) {
  if (fresh.empty()) return;
  // More than the bound at once: only the newest of them can stay.
  while (fresh.size() > maxRows_) fresh.pop_front();
  for (TNotificationRow& r : fresh) r.Id = nextId_++;
  const std::size_t over = rows_.size() + fresh.size() > maxRows_ ? rows_.size() + fresh.size() - maxRows_ : 0;
  if (over > 0) {
    beginRemoveRows({}, 0, static_cast<int>(over) - 1);
    rows_.erase(rows_.begin(), rows_.begin() + static_cast<std::ptrdiff_t>(over));
    endRemoveRows();
  }
  const int first = static_cast<int>(rows_.size());
  beginInsertRows({}, first, first + static_cast<int>(fresh.size()) - 1);
  for (TNotificationRow& r : fresh) rows_.push_back(std::move(r));
  endInsertRows();
}

int TNotificationModel::RowOfId(std::uint64_t id) const {
  // Ids grow by one along the rows, so the row is found by its distance.
  if (rows_.empty() || id < rows_.front().Id) return -1;
  const std::uint64_t at = id - rows_.front().Id;
  if (at >= rows_.size()) return -1;
  return static_cast<int>(at);
}

common::TResult<std::string> TNotificationModel::LineOf(int row) const {
  const TNotificationRow& r = Row(row);
  if (!r.LineDropped) return r.Line;
  if (r.FileOffset && !recordFile_.empty()) {
    auto line = ReadLineAt(recordFile_, *r.FileOffset);
    if (!line) return line;
    // The file may have been changed under us: the line must still be this row's.
    auto again = RowFromRecordLine(*line, r.FileOffset);
    if (!again || again->Received != r.Received || again->LineBytes != r.LineBytes)
      return common::Fail(recordFile_.string() + ": the record at byte " + std::to_string(*r.FileOffset) +
                          " is no longer this notification's");
    return line;
  }
  return common::Fail("The record (" + std::to_string(r.LineBytes) + " bytes) is above the window's bound of " +
                      std::to_string(kMaxKeptLineBytes) + " bytes and there is no record file to read it from.");
}

int TNotificationModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int TNotificationModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : kColumnCount; }

QVariant TNotificationModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return {};
  const TNotificationRow& r = Row(index.row());
  const auto column = static_cast<TColumn>(index.column());
  switch (role) {
    case Qt::DisplayRole:
      return QString::fromStdString(ColumnText(r, column));
    case Qt::ToolTipRole:
      if (column == TColumn::Validation || column == TColumn::Forward || column == TColumn::Resend)
        return QString::fromStdString(ColumnText(r, column));
      return {};
    case Qt::DecorationRole:
      if (column == TColumn::Validation) return VerdictIcon(r.Verdict);
      return {};
    case Qt::ForegroundRole:
      if (column == TColumn::Validation) return QBrush(VerdictColour(r.Verdict));
      if (column == TColumn::Forward && r.Forward != TForwardState::None && r.Forward != TForwardState::Answered2xx)
        return QBrush(VerdictColour(TVerdict::Failed));
      return {};
    case kIdRole:
      return QVariant::fromValue<qulonglong>(r.Id);
    default:
      return {};
  }
}

QVariant TNotificationModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= kColumnCount) return {};
  return QString::fromLatin1(kHeaders[section]);
}

TNotificationFilter::TNotificationFilter(QObject* parent) : QSortFilterProxyModel(parent) {
  setDynamicSortFilter(true);
}

const TNotificationModel* TNotificationFilter::Source() const {
  return static_cast<const TNotificationModel*>(sourceModel());  // only ever set to one
}

void TNotificationFilter::SetText(const QString& text) {
  std::string needle = FoldCase(text.toStdString());
  if (needle == needle_) return;
  needle_ = std::move(needle);
  invalidateFilter();
}

void TNotificationFilter::SetQuickFilters(unsigned filters) {
  if (filters == quick_) return;
  quick_ = filters;
  invalidateFilter();
}

bool TNotificationFilter::filterAcceptsRow(int sourceRow, const QModelIndex& /*sourceParent*/) const {
  const TNotificationRow& r = Source()->Row(sourceRow);
  if (!PassesQuickFilters(r, quick_)) return false;
  if (needle_.empty()) return true;
  if (!r.LineDropped) return r.Haystack.find(needle_) != std::string::npos;
  for (int c = 0; c < kColumnCount; ++c) {
    if (FoldCase(ColumnText(r, static_cast<TColumn>(c))).find(needle_) != std::string::npos) return true;
  }
  return false;
}

bool TNotificationFilter::lessThan(const QModelIndex& left, const QModelIndex& right) const {
  const TNotificationRow& a = Source()->Row(left.row());
  const TNotificationRow& b = Source()->Row(right.row());
  const auto column = static_cast<TColumn>(left.column());
  // Equal keys keep the order of arrival.
  const auto byId = [&] { return a.Id < b.Id; };
  switch (column) {
    case TColumn::Amount: {
      const double x = AmountValue(a.Amount);
      const double y = AmountValue(b.Amount);
      if (x != y) return x < y;
      if (a.Currency != b.Currency) return a.Currency < b.Currency;
      return byId();
    }
    case TColumn::Validation:
      if (VerdictRank(a.Verdict) != VerdictRank(b.Verdict)) return VerdictRank(a.Verdict) < VerdictRank(b.Verdict);
      if (a.ValidationText != b.ValidationText) return a.ValidationText < b.ValidationText;
      return byId();
    case TColumn::Received:
      if (a.Received != b.Received) return a.Received < b.Received;
      return byId();
    default: {
      const std::string& x = SortText(a, column);
      const std::string& y = SortText(b, column);
      if (x != y) return x < y;
      return byId();
    }
  }
}

}  // namespace merrowin::notifications
