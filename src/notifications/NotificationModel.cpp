/*
 * Holds notifications in arrival order for a Qt table and gives a filtered, sorted view of them.
 * TNotificationModel reads record lines into rows, attaches postbacks to the rows they answer and
 * drops the oldest rows past its bound. Ids rise by one along the rows, so an Id leads to its row
 * by subtraction. TNotificationFilter keeps Ids, not rows: `sorted_` has all of them in order
 * while a column is sorted, `shown_` those that pass the filters. The model's signals keep both
 * lists in step with its rows.
 */
#include "notifications/NotificationModel.h"

#include <QApplication>
#include <QBrush>
#include <QColor>
#include <QIcon>
#include <QStyle>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>

namespace merrowin::notifications {
namespace {

// Indexed by the section number, which data() casts to TColumn, so the two orders must agree.
const char* const kHeaders[kColumnCount] = {"Received", "Peer",       "txn_type", "txn_id", "payment_status",
                                            "Amount",   "Validation", "Forward",  "Resend", "Postback"};

// Text that does not start with a number gives -1 and so sorts below zero. from_chars ignores the
// locale and stops at the first character that does not fit: "12.50x" reads as 12.5.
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
  // The highest rank; KeyOf uses 4 to put rows without a postback after it.
  return 3;
}

QIcon MakeVerdictIcon(TVerdict v) {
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

// The member a column shows as it is, or null for a column whose text is
// made from several members.
const std::string* ShownMember(const TNotificationRow& row, TColumn column) {
  switch (column) {
    case TColumn::Received:
      return &row.Received;
    case TColumn::Peer:
      return &row.Peer;
    case TColumn::TxnType:
      return &row.TxnType;
    case TColumn::TxnId:
      return &row.TxnId;
    case TColumn::PaymentStatus:
      return &row.PaymentStatus;
    case TColumn::Forward:
      return &row.ForwardText;
    default:
      return nullptr;
  }
}

// The member a text column sorts by, without building its text.
const std::string& SortText(const TNotificationRow& row, TColumn column) {
  if (const std::string* shown = ShownMember(row, column)) return *shown;
  // The mark shown is built text, so the member behind it gives the order; rows that are no resend
  // have it empty and come first when ascending.
  if (column == TColumn::Resend) return row.ResendOf;
  return row.Received;
}

}  // namespace

std::string ColumnText(const TNotificationRow& row, TColumn column) {
  if (const std::string* shown = ShownMember(row, column)) return *shown;
  switch (column) {
    case TColumn::Amount:
      return row.Currency.empty() ? row.Amount : row.Amount + " " + row.Currency;
    case TColumn::Validation:
      return VerdictWord(row.Verdict, row.ValidationText);
    case TColumn::Resend:
      return ResendMark(row);
    case TColumn::Postback:
      return PostbackMark(row);
    default:
      break;  // the members shown as they are, above
  }
  return {};
}

// The filters are joined by "or": with QuickInvalid and QuickResends both set, a row that is
// either one passes.
bool PassesQuickFilters(const TNotificationRow& row, unsigned filters) {
  if (filters == NoQuickFilter) return true;
  if ((filters & QuickFailedValidations) != 0 && row.Verdict == TVerdict::Failed) return true;
  if ((filters & QuickInvalid) != 0 && row.Verdict == TVerdict::Invalid) return true;
  if ((filters & QuickResends) != 0 && !row.ResendOf.empty()) return true;
  if ((filters & QuickForwardFailed) != 0 &&
      (row.Forward == TForwardState::Failed || row.Forward == TForwardState::AnsweredOther))
    return true;
  return false;
}

// At least one row is allowed, so Insert never trims a batch to nothing and then announces an
// empty range.
TNotificationModel::TNotificationModel(QObject* parent, std::size_t maxRows)
    : QAbstractTableModel(parent), maxRows_(std::max<std::size_t>(maxRows, 1)) {}

common::TStatus TNotificationModel::AddRecordLine(std::string_view jsonLine, std::optional<std::uint64_t> fileOffset) {
  auto read = ReadWindowLine(jsonLine, fileOffset);
  if (!read) return common::Fail(read.Error());
  std::deque<TNotificationRow> fresh;
  std::vector<std::uint64_t> changed;
  if (read->Postback) {
    // `fresh` is empty here, so the search goes straight to the rows already held.
    Attach(std::move(*read->Postback), fresh, changed);
    RowsChanged(changed);
    return common::Done();
  }
  fresh.push_back(std::move(*read->Row));
  Insert(fresh);
  return common::Done();
}

// Lines are gathered first and inserted as one batch, so the views get one notice for all new
// rows. A line that does not read is skipped and does not stop the rest.
std::size_t TNotificationModel::AddRecordLines(std::span<const TRecordLine> lines) {
  std::deque<TNotificationRow> fresh;
  std::vector<std::uint64_t> changed;
  for (const TRecordLine& l : lines) {
    auto read = ReadWindowLine(l.Line, l.FileOffset);
    if (!read) continue;
    if (read->Postback) {
      Attach(std::move(*read->Postback), fresh, changed);
    } else {
      fresh.push_back(std::move(*read->Row));
    }
  }
  // Taken before Insert, which may drop the oldest of a large batch: 5 notifications given to a
  // model bounded at 3 rows still return 5.
  const std::size_t added = fresh.size();
  Insert(fresh);
  RowsChanged(changed);
  return added;
}

void TNotificationModel::AddRows(TSeededRows seeded) {
  for (const TNotificationRow& r : seeded.Rows) anyPostback_ = anyPostback_ || r.PostbackCount > 0;
  Insert(seeded.Rows);
  if (seeded.UnmatchedPostbacks > 0) {
    unmatchedPostbacks_ += seeded.UnmatchedPostbacks;
    emit UnmatchedPostbacksChanged();
  }
}

// `fresh` holds rows read in this batch but not yet inserted; they are newer than those in `rows_`
// and so are searched first. Only rows in `rows_` go into `changed`: a fresh row has no Id yet,
// and its insertion will show the postback anyway.
void TNotificationModel::Attach(TPostbackLine postback, std::deque<TNotificationRow>& fresh,
                                std::vector<std::uint64_t>& changed) {
  if (!postback.OfReceived) {
    ++unmatchedPostbacks_;
    emit UnmatchedPostbacksChanged();
    return;
  }
  // From the newest back: a postback comes soon after its notification.
  for (auto it = fresh.rbegin(); it != fresh.rend(); ++it) {
    if (Answers(postback, *it)) {
      AttachPostback(*it, std::move(postback.Postback));
      anyPostback_ = true;
      return;
    }
  }
  for (auto it = rows_.rbegin(); it != rows_.rend(); ++it) {
    if (Answers(postback, *it)) {
      AttachPostback(*it, std::move(postback.Postback));
      anyPostback_ = true;
      // Several postbacks of a batch may answer the same row; noting its Id once gives one
      // dataChanged for them all.
      if (std::find(changed.begin(), changed.end(), it->Id) == changed.end()) changed.push_back(it->Id);
      return;
    }
  }
}

void TNotificationModel::RowsChanged(const std::vector<std::uint64_t>& ids) {
  for (const std::uint64_t id : ids) {
    // The row is looked up again by Id because an insertion since then may have moved it down or
    // removed it, which gives -1.
    const int r = RowOfId(id);
    if (r >= 0) emit dataChanged(index(r, 0), index(r, kColumnCount - 1));
  }
}

void TNotificationModel::Insert(std::deque<TNotificationRow>& fresh) {
  if (fresh.empty()) return;
  // More than the bound at once: only the newest of them can stay.
  while (fresh.size() > maxRows_) fresh.pop_front();
  // Given after the trimming above, so that the Ids in `rows_` have no gaps; RowOfId depends on
  // that.
  for (TNotificationRow& r : fresh) r.Id = nextId_++;
  // With 8 rows held, 5 new ones and a bound of 10, `over` is 3: 5 old rows stay beside the 5 new.
  // It never exceeds the rows held, since `fresh` alone fits the bound.
  const std::size_t over = rows_.size() + fresh.size() > maxRows_ ? rows_.size() + fresh.size() - maxRows_ : 0;
  if (over > 0) {
    // Must come before the erase: it emits rowsAboutToBeRemoved, on which the filter still reads
    // the Id of the last row to go.
    beginRemoveRows({}, 0, static_cast<int>(over) - 1);
    rows_.erase(rows_.begin(), rows_.begin() + static_cast<std::ptrdiff_t>(over));
    endRemoveRows();
  }
  // Read after the removal, which has moved the end of the rows.
  const int first = static_cast<int>(rows_.size());
  beginInsertRows({}, first, first + static_cast<int>(fresh.size()) - 1);
  for (TNotificationRow& r : fresh) rows_.push_back(std::move(r));
  endInsertRows();
}

int TNotificationModel::RowOfId(std::uint64_t id) const {
  // Ids grow by one along the rows, so the row is found by its distance.
  if (rows_.empty() || id < rows_.front().Id) return -1;
  // The test above keeps this unsigned difference from wrapping. With 40 at the front, Id 43 is
  // row 3.
  const std::uint64_t at = id - rows_.front().Id;
  if (at >= rows_.size()) return -1;
  return static_cast<int>(at);
}

// A line kept in memory is returned as it is; one dropped for its size is read from the record
// file at the row's offset. The caller gets a reason when neither is possible.
common::TResult<std::string> TNotificationModel::LineOf(int row) const {
  const TNotificationRow& r = Row(row);
  if (!r.LineDropped) return r.Line;
  if (r.FileOffset && !recordFile_.empty()) {
    auto line = ReadLineAt(recordFile_, *r.FileOffset);
    if (!line) return line;
    // The file may have been changed under us: the line must still be this row's.
    auto again = RowFromRecordLine(*line, r.FileOffset);
    // The row no longer has the text to compare, so the time of receipt and the length are checked
    // in its place.
    if (!again || again->Received != r.Received || again->LineBytes != r.LineBytes)
      return common::Fail(recordFile_.string() + ": the record at byte " + std::to_string(*r.FileOffset) +
                          " is no longer this notification's");
    return line;
  }
  return common::Fail("The record (" + std::to_string(r.LineBytes) + " bytes) is above the window's bound of " +
                      std::to_string(kMaxKeptLineBytes) + " bytes and there is no record file to read it from.");
}

int TNotificationModel::rowCount(const QModelIndex& parent) const {
  // A valid parent is a cell, and cells have no children; Qt expects 0 rows for them in a table.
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
      if (column == TColumn::Postback && r.PostbackCount > 0) {
        // The last postback's differences, one a line.
        std::string tip = PostbackMark(r);
        // The test of PostbackCount is what makes back() valid here. The list may be shorter than
        // the count, since only the last kMaxPostbacksKept are kept.
        for (const std::string& d : r.Postbacks.back().Differences) tip += "\n" + d;
        return QString::fromStdString(tip);
      }
      return {};
    case Qt::DecorationRole:
      if (column == TColumn::Validation || (column == TColumn::Postback && r.PostbackCount > 0)) {
        // Made once per model: a style's icon is read from its image each
        // time it is asked for, and a table asks at every paint of every row.
        const TVerdict v = column == TColumn::Validation ? r.Verdict : r.PostbackVerdict;
        // One slot per verdict, shared by the Validation and Postback columns. A slot is null
        // until its icon is made, and stays so while there is no style, in which case the next
        // request tries again.
        QIcon& icon = icons_[static_cast<std::size_t>(v)];
        if (icon.isNull()) icon = MakeVerdictIcon(v);
        return icon;
      }
      return {};
    case Qt::ForegroundRole:
      if (column == TColumn::Validation) return QBrush(VerdictColour(r.Verdict));
      if (column == TColumn::Postback && r.PostbackCount > 0) return QBrush(VerdictColour(r.PostbackVerdict));
      // A state other than None or Answered2xx takes the colour of a failed validation.
      if (column == TColumn::Forward && r.Forward != TForwardState::None && r.Forward != TForwardState::Answered2xx)
        return QBrush(VerdictColour(TVerdict::Failed));
      return {};
    case kIdRole:
      // The Id stays with the notification, while its row number falls as older rows are removed.
      return QVariant::fromValue<qulonglong>(r.Id);
    default:
      return {};
  }
}

QVariant TNotificationModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= kColumnCount) return {};
  return QString::fromLatin1(kHeaders[section]);
}

namespace {

// A row's sort key for one column, made once per row and not at each
// comparison; the texts point into the row.
struct TSortKey {
  // Compared first. Columns that sort by text alone leave it at 0 in each key, so it decides
  // nothing for them.
  double Number = 0;
  // The text's first 8 bytes, big-endian, zeros after its end: most texts
  // differ there, and comparing it needs no visit to the row, which is
  // elsewhere in memory for each key.
  std::uint64_t Prefix = 0;
  // A view into a row's string, so a key must not be used after that row has changed or gone.
  std::string_view Text;
  std::uint64_t Id = 0;
};

TSortKey KeyOf(const TNotificationRow& r, TColumn column) {
  TSortKey k;
  k.Id = r.Id;
  switch (column) {
    case TColumn::Amount:
      // Equal amounts are then ordered by currency; nothing is converted, so 10 of one currency
      // sorts before 11 of another.
      k.Number = AmountValue(r.Amount);
      k.Text = r.Currency;
      break;
    case TColumn::Validation:
      k.Number = VerdictRank(r.Verdict);
      k.Text = r.ValidationText;
      break;
    case TColumn::Postback:
      // INVALID first, as for the validation; rows without a postback last.
      k.Number = r.PostbackCount == 0 ? 4 : VerdictRank(r.PostbackVerdict);
      k.Text = r.Postback;
      break;
    default:
      k.Text = SortText(r, column);
  }
  // The shift goes on past the end of a short text, so "Ab" becomes 0x4162000000000000 and
  // comparing the integers compares the bytes in order. The cast keeps a byte of 0x80 or more from
  // being sign-extended over the bytes before it.
  for (std::size_t i = 0; i < 8; ++i) {
    k.Prefix <<= 8U;
    if (i < k.Text.size()) k.Prefix |= static_cast<unsigned char>(k.Text[i]);
  }
  return k;
}

// Equal keys keep the order of arrival, whichever the direction.
bool KeyBefore(const TSortKey& a, const TSortKey& b, bool desc) {
  int c = a.Number < b.Number ? -1 : (b.Number < a.Number ? 1 : 0);
  if (c == 0) c = a.Prefix < b.Prefix ? -1 : (b.Prefix < a.Prefix ? 1 : 0);
  if (c == 0) {
    // Texts of 8 bytes or fewer are told apart by the prefix and their size
    // alone ("ab" and "ab\0" share a prefix).
    if (a.Text.size() <= 8 && b.Text.size() <= 8) {
      c = a.Text.size() < b.Text.size() ? -1 : (b.Text.size() < a.Text.size() ? 1 : 0);
    } else {
      // compare() takes bytes as unsigned, as the prefix does, so the two never disagree on the
      // order.
      c = a.Text.compare(b.Text);
    }
  }
  if (c != 0) return desc ? c > 0 : c < 0;
  // Ids differ, so two rows never tie. Descending is therefore the exact reverse of ascending,
  // newest first among equal keys, and sort() relies on this when it only reverses `sorted_`.
  return desc ? a.Id > b.Id : a.Id < b.Id;
}

}  // namespace

TNotificationFilter::TNotificationFilter(QObject* parent) : QAbstractTableModel(parent) {}

void TNotificationFilter::SetSource(TNotificationModel* source) {
  beginResetModel();
  // Without this, changes in the former source would still be applied to the Ids of the new one.
  if (src_ != nullptr) disconnect(src_, nullptr, this, nullptr);
  src_ = source;
  sorted_.clear();
  sortColumn_ = -1;
  connect(src_, &QAbstractItemModel::rowsInserted, this,
          [this](const QModelIndex& /*parent*/, int first, int last) { SourceInserted(first, last); });
  connect(src_, &QAbstractItemModel::rowsAboutToBeRemoved, this,
          [this](const QModelIndex& /*parent*/, int first, int last) { SourceAboutToRemove(first, last); });
  connect(src_, &QAbstractItemModel::dataChanged, this,
          [this](const QModelIndex& from, const QModelIndex& to) { SourceChanged(from.row(), to.row()); });
  connect(src_, &QAbstractItemModel::modelAboutToBeReset, this, [this] { beginResetModel(); });
  connect(src_, &QAbstractItemModel::modelReset, this, [this] {
    // The Ids may stand for rows that are gone, so the sort is forgotten and the view returns to
    // arrival order.
    sorted_.clear();
    sortColumn_ = -1;
    shown_ = Filtered();
    endResetModel();
  });
  shown_ = Filtered();
  endResetModel();
}

// A row must pass both the quick filters and the text. The needle is case-folded by SetText, so
// what it is compared with must be folded too.
bool TNotificationFilter::Accepts(const TNotificationRow& r) const {
  if (!PassesQuickFilters(r, quick_)) return false;
  if (needle_.empty()) return true;
  const auto in = [this](const std::string& hay) {
    return ::memmem(hay.data(), hay.size(), needle_.data(), needle_.size()) != nullptr;
  };
  if (!r.LineDropped) return in(r.Haystack);
  // For a row whose line was dropped, the columns' texts are folded and searched one at a time, so
  // only what the table shows can match.
  for (int c = 0; c < kColumnCount; ++c) {
    if (in(FoldCase(ColumnText(r, static_cast<TColumn>(c))))) return true;
  }
  return false;
}

std::vector<std::uint64_t> TNotificationFilter::Filtered() const {
  std::vector<std::uint64_t> ids;
  if (src_ == nullptr) return ids;
  // `sorted_` is already in order and holds the hidden rows too, so a change of filter costs one
  // pass and no new sort.
  if (sortColumn_ >= 0) {
    for (const std::uint64_t id : sorted_)
      if (Accepts(RowOf(id))) ids.push_back(id);
    return ids;
  }
  const int n = src_->rowCount();
  for (int r = 0; r < n; ++r) {
    const TNotificationRow& row = src_->Row(r);
    if (Accepts(row)) ids.push_back(row.Id);
  }
  return ids;
}

// Replaces `shown_` while the selection and other persistent indexes stay on their notifications.
// Their Ids are noted from the old list, looked up in the new one, and the indexes moved to match.
void TNotificationFilter::Relayout(std::vector<std::uint64_t> ids) {
  emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
  const QModelIndexList before = persistentIndexList();
  std::vector<std::uint64_t> beforeIds;
  beforeIds.reserve(static_cast<std::size_t>(before.size()));
  // Must be done before `shown_` is replaced, because these row numbers refer to the old list.
  for (const QModelIndex& i : before) beforeIds.push_back(shown_[static_cast<std::size_t>(i.row())]);
  shown_ = std::move(ids);
  // Where each Id now is: the persistent indexes are few, the rows many, so
  // one pass over the rows for them all.
  std::map<std::uint64_t, int> wanted;
  // An Id still at -1 after the pass is no longer shown, and its index becomes invalid. Several
  // indexes on one row share an entry.
  for (const std::uint64_t id : beforeIds) wanted.emplace(id, -1);
  if (!wanted.empty()) {
    for (std::size_t r = 0; r < shown_.size(); ++r) {
      const auto it = wanted.find(shown_[r]);
      if (it != wanted.end()) it->second = static_cast<int>(r);
    }
  }
  QModelIndexList after;
  after.reserve(before.size());
  for (qsizetype k = 0; k < before.size(); ++k) {
    const int r = wanted[beforeIds[static_cast<std::size_t>(k)]];
    // index() checks the row against rowCount(), so `shown_` must already be the new list here.
    after.push_back(r < 0 ? QModelIndex() : index(r, before[k].column()));
  }
  changePersistentIndexList(before, after);
  emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

void TNotificationFilter::SetText(const QString& text) {
  std::string needle = FoldCase(text.toStdString());
  // Compared after folding, so a text that differs only in case rebuilds nothing.
  if (needle == needle_) return;
  needle_ = std::move(needle);
  Relayout(Filtered());
}

void TNotificationFilter::SetQuickFilters(unsigned filters) {
  if (filters == quick_) return;
  quick_ = filters;
  Relayout(Filtered());
}

void TNotificationFilter::sort(int column, Qt::SortOrder order) {
  if (src_ == nullptr) return;
  // A column outside the table, such as the -1 Qt uses for no sorting, puts the view back in
  // arrival order.
  if (column < 0 || column >= kColumnCount) {
    if (sortColumn_ < 0) return;
    sortColumn_ = -1;
    sorted_.clear();
    sorted_.shrink_to_fit();
    Relayout(Filtered());
    return;
  }
  if (column == sortColumn_ && order == order_) return;
  // The same column with the same order has already returned, so the same column here means the
  // other direction.
  const bool reverseOnly = column == sortColumn_;
  sortColumn_ = column;
  order_ = order;
  if (reverseOnly) {
    // Ties are broken by arrival, so the other direction is the reverse.
    std::reverse(sorted_.begin(), sorted_.end());
  } else {
    SortAll();
  }
  Relayout(Filtered());
}

void TNotificationFilter::SortAll() {
  const auto column = static_cast<TColumn>(sortColumn_);
  std::vector<TSortKey> keys;
  keys.reserve(src_->Size());
  // The keys hold views into the rows, which stay valid because nothing touches the model until
  // the sort is done.
  for (std::size_t r = 0; r < src_->Size(); ++r) keys.push_back(KeyOf(src_->Row(static_cast<int>(r)), column));
  const bool desc = order_ == Qt::DescendingOrder;
  // std::sort does not keep equal elements in order, but the Id settles each tie, so the result is
  // the same every time.
  std::sort(keys.begin(), keys.end(), [desc](const TSortKey& a, const TSortKey& b) { return KeyBefore(a, b, desc); });
  sorted_.resize(keys.size());
  for (std::size_t k = 0; k < keys.size(); ++k) sorted_[k] = keys[k].Id;
}

void TNotificationFilter::SourceInserted(int first, int last) {
  if (sortColumn_ < 0) {
    // New rows have the highest Ids, so in arrival order the accepted ones go to the end of
    // `shown_` under a single notice.
    std::vector<std::uint64_t> add;
    for (int r = first; r <= last; ++r) {
      const TNotificationRow& row = src_->Row(r);
      if (Accepts(row)) add.push_back(row.Id);
    }
    // An empty range must not be announced: its last row would lie before its first.
    if (add.empty()) return;
    const int at = static_cast<int>(shown_.size());
    beginInsertRows({}, at, at + static_cast<int>(add.size()) - 1);
    shown_.insert(shown_.end(), add.begin(), add.end());
    endInsertRows();
    return;
  }
  const auto before = [this](std::uint64_t a, std::uint64_t b) { return Before(RowOf(a), RowOf(b)); };
  for (int r = first; r <= last; ++r) {
    const std::uint64_t id = src_->Row(r).Id;
    // Each new row goes in, hidden or not, so that a later change of filter finds it in its place.
    sorted_.insert(std::upper_bound(sorted_.begin(), sorted_.end(), id, before), id);
    if (!Accepts(src_->Row(r))) continue;
    // `shown_` is in the same order as `sorted_` with some Ids left out, so a binary search works
    // on it as well. Rows are announced one by one because their places may lie far apart.
    const auto at = std::upper_bound(shown_.begin(), shown_.end(), id, before);
    const int row = static_cast<int>(at - shown_.begin());
    beginInsertRows({}, row, row);
    shown_.insert(at, id);
    endInsertRows();
  }
}

void TNotificationFilter::SourceChanged(int first, int last) {
  // In arrival order the Ids shown grow along the rows.
  const auto find = [this](std::uint64_t id) {
    // While a column is sorted, the Ids do not rise along the rows, so each has to be looked at.
    const auto at = sortColumn_ < 0 ? std::lower_bound(shown_.begin(), shown_.end(), id)
                                    : std::find(shown_.begin(), shown_.end(), id);
    // lower_bound may stop at a higher Id when the one sought is hidden, hence the test for
    // equality.
    return at != shown_.end() && *at == id ? static_cast<int>(at - shown_.begin()) : -1;
  };
  bool relayout = false;
  std::vector<std::uint64_t> ids;
  for (int r = first; r <= last; ++r) {
    const TNotificationRow& row = src_->Row(r);
    ids.push_back(row.Id);
    if (sortColumn_ >= 0) {
      // Its key may have changed: out of the sorted order and back in at
      // its new place (the others are still in order).
      const auto it = std::find(sorted_.begin(), sorted_.end(), row.Id);
      if (it != sorted_.end()) {
        const auto before = it - sorted_.begin();
        sorted_.erase(it);
        const auto comes = [this](std::uint64_t a, std::uint64_t b) { return Before(RowOf(a), RowOf(b)); };
        const auto at = std::upper_bound(sorted_.begin(), sorted_.end(), row.Id, comes);
        // Both positions are counted without the row itself, so a row taken from position 5 that
        // goes back in at 5 has not moved and needs no relayout.
        relayout = relayout || at - sorted_.begin() != before;
        sorted_.insert(at, row.Id);
      }
    }
    // The row is shown but no longer accepted, or accepted but not shown; either way `shown_` has
    // to be built again.
    if ((find(row.Id) >= 0) != Accepts(row)) relayout = true;
  }
  if (relayout) Relayout(Filtered());
  // Comes after the relayout so that find() gives the row's new place; hidden rows give -1 and no
  // signal.
  for (const std::uint64_t id : ids) {
    const int v = find(id);
    if (v >= 0) emit dataChanged(index(v, 0), index(v, kColumnCount - 1));
  }
}

void TNotificationFilter::SourceAboutToRemove(int first, int last) {
  // The source only ever removes its oldest rows: every Id up to the last one's goes.
  (void)first;
  const std::uint64_t upTo = src_->Row(last).Id;
  const auto gone = [upTo](std::uint64_t id) { return id <= upTo; };
  if (sortColumn_ >= 0) std::erase_if(sorted_, gone);
  if (sortColumn_ < 0) {
    // In arrival order they are the first rows shown.
    const auto end = std::find_if_not(shown_.begin(), shown_.end(), gone);
    // None of the rows to go was shown, so there is nothing to announce.
    if (end == shown_.begin()) return;
    beginRemoveRows({}, 0, static_cast<int>(end - shown_.begin()) - 1);
    shown_.erase(shown_.begin(), end);
    endRemoveRows();
    return;
  }
  // In sort order the rows to go may be scattered, so one relayout takes the place of many
  // removals. It works on a copy because Relayout needs the old `shown_` for the persistent
  // indexes. The filters need not run again, since the rows left were accepted before.
  std::vector<std::uint64_t> kept = shown_;
  if (std::erase_if(kept, gone) > 0) Relayout(std::move(kept));
}

// Gives -1 for a row outside the view and also for an Id the source no longer holds, so callers
// must test the result.
int TNotificationFilter::SourceRow(int viewRow) const {
  if (src_ == nullptr || viewRow < 0 || static_cast<std::size_t>(viewRow) >= shown_.size()) return -1;
  return src_->RowOfId(shown_[static_cast<std::size_t>(viewRow)]);
}

QModelIndex TNotificationFilter::MapToSource(const QModelIndex& i) const {
  if (!i.isValid()) return {};
  const int r = SourceRow(i.row());
  return r < 0 ? QModelIndex() : src_->index(r, i.column());
}

int TNotificationFilter::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(shown_.size());
}

int TNotificationFilter::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : kColumnCount; }

QVariant TNotificationFilter::data(const QModelIndex& i, int role) const {
  // The cell is mapped to its source cell and the role passed through, so kIdRole gives the same
  // Id from either model.
  const QModelIndex s = MapToSource(i);
  return s.isValid() ? src_->data(s, role) : QVariant();
}

QVariant TNotificationFilter::headerData(int section, Qt::Orientation orientation, int role) const {
  return src_ != nullptr ? src_->headerData(section, orientation, role) : QVariant();
}

// Uses the same keys and comparison as SortAll, so a row placed on its own lands where a full sort
// would put it. It needs a sorted column; with `sortColumn_` at -1 it has no meaning.
bool TNotificationFilter::Before(const TNotificationRow& a, const TNotificationRow& b) const {
  const auto column = static_cast<TColumn>(sortColumn_);
  return KeyBefore(KeyOf(a, column), KeyOf(b, column), order_ == Qt::DescendingOrder);
}

}  // namespace merrowin::notifications
