/*
 * Shows the notification model as a filtered, sortable table, with the chosen row's record as text
 * and its body in hex below, and lets the selected records be copied, exported or sent again.
 * Every action starts from the table's selection, maps it through the filter to source rows, asks
 * the model for each row's record line and parses that line anew. Replays run on one thread each
 * and post their result back to the window's thread, which files it under the row's Id and redraws
 * the detail pane. Signals from the filter keep the scroll position, the Postback column and the
 * detail pane in step as rows come, change and go.
 */
#include "notifications/NotificationsWindow.h"

#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QFileDialog>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QMessageBox>
#include <QMimeData>
#include <QScreen>
#include <QScrollBar>
#include <QSplitter>
#include <QVBoxLayout>

#include <cerrno>
#include <fstream>

#include "app/LogText.h"
#include "common/Defaults.h"
#include "common/Posix.h"
#include "common/Utf8.h"
#include "net/RequestHead.h"
#include "notifications/CurlCommand.h"
#include "records/RecordLine.h"
#include "records/RecordTime.h"
#include "relay/Exchange.h"
#include "relay/Outcome.h"
#include "relay/RelayUrl.h"
#include "relay/ReplayRecords.h"

namespace merrowin::notifications {
namespace {

// Bytes as the log shows them.
QString Shown(std::string_view bytes) { return QString::fromStdU16String(app::DisplayText(bytes)); }

// The view's size is passed along, so the text needs no terminating zero.
QString Utf8(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// Text in the record's byte mapping (UTF-8), as its bytes; as it is should
// it not be in the mapping.
std::string MappedText(const std::string& text) {
  // For text in the mapping, each character stands for one byte, so the recorded bytes come back
  // and Shown can display them as it does other raw bytes.
  if (auto bytes = common::Utf8ToLatin1(text)) return std::move(*bytes);
  return text;
}

// The recorded request of a record line, as the replay reads it.
common::TResult<relay::TReplayRecord> ReplayRecordOf(const std::string& line) {
  // Only what a replay needs is asked of the reader. A failure here is the reader's own reason,
  // while a line that reads well but holds no usable request fails further down with a separate
  // text.
  common::TResult<records::TRecordLine> read = records::ReadRecordLine(line, relay::ReplayWants());
  if (!read) return common::Fail(read.Error());
  // The line is read on its own, outside its file, so it simply goes in as record number 1.
  std::optional<relay::TReplayRecord> record = relay::ReplayRecordOf(records::TNumberedRecord{1, std::move(*read)});
  if (!record) return common::Fail("the record has no request that can be sent again");
  return std::move(*record);
}

// The detail pane's postback section: each postback kept, its verdict and
// every difference's text.
QString PostbackText(const TNotificationRow& row) {
  QString out;
  // The three counts lead to different openings: none gives only this line, one gives just its
  // entry, and more than one puts the row's latest verdict first.
  if (row.PostbackCount == 0) out += QStringLiteral("None recorded\n");
  if (row.PostbackCount > 1)
    out += QString::number(row.PostbackCount) + QStringLiteral(" postbacks; the last: ") + Utf8(row.Postback) +
           QLatin1Char('\n');
  // PostbackCount counts every postback attached, but Postbacks holds only the latest ones. With
  // 12 attached and 10 kept, the text says that the 2 before these are counted only.
  if (row.PostbackCount > row.Postbacks.size())
    out += QStringLiteral("(the ") + QString::number(row.PostbackCount - row.Postbacks.size()) +
           QStringLiteral(" before these are counted only)\n");
  for (const TRowPostback& p : row.Postbacks) {
    out += QStringLiteral("Received ") + Utf8(p.Received) + QStringLiteral(" from ") + Utf8(p.Peer) +
           QStringLiteral(": ") + Utf8(PostbackVerdictText(p)) + QLatin1Char('\n');
    for (const std::string& d : p.Differences) out += QStringLiteral("- ") + Shown(MappedText(d)) + QLatin1Char('\n');
  }
  return out;
}

// Builds the whole text of the detail pane. The row supplies the first and the postback sections,
// the record line the ones between, so a line that cannot be read costs only the middle: its error
// stands there under "Record", and the postbacks and replays still show.
QString DetailText(const TNotificationRow& row, const common::TResult<std::string>& line, const QStringList& replays) {
  QString out;
  // A blank line goes before each title except the first, which is recognised by the output still
  // being empty. Each section must therefore end its own last line with a line feed.
  const auto section = [&out](const QString& title) {
    if (!out.isEmpty()) out += QLatin1Char('\n');
    out += QStringLiteral("== ") + title + QStringLiteral(" ==\n");
  };
  section(QStringLiteral("Notification"));
  out +=
      QStringLiteral("Received: ") + Utf8(row.Received) + QStringLiteral(" from ") + Utf8(row.Peer) + QLatin1Char('\n');
  out += QStringLiteral("Validation: ") + Utf8(VerdictWord(row.Verdict, row.ValidationText)) + QLatin1Char('\n');
  if (!row.ResendOf.empty())
    out += QStringLiteral("Resend of the notification received ") + Utf8(row.ResendOf) + QLatin1Char('\n');
  // Both failures, a line that could not be fetched and one that does not parse, end up in one
  // result, so a single check below handles them.
  common::TResult<TRecordDetail> detail =
      line ? DetailFromRecordLine(*line) : common::TResult<TRecordDetail>(common::Fail(line.Error()));
  if (!detail) {
    section(QStringLiteral("Record"));
    out += Utf8(detail.Error()) + QLatin1Char('\n');
  } else {
    const TRecordDetail& d = *detail;
    section(QStringLiteral("Request"));
    out += Shown(d.RequestHead);
    section(QStringLiteral("Body (") + QString::number(d.Body.size()) + QStringLiteral(" bytes)"));
    out += Shown(d.Body) + QLatin1Char('\n');
    section(QStringLiteral("Decoded parameters"));
    out += QStringLiteral("Charset: ") + Utf8(d.Charset) +
           (d.CharsetDeclared ? QStringLiteral(" (declared)")
                              : QStringLiteral(" (none declared: the service's default)")) +
           QLatin1Char('\n');
    for (const auto& [name, value] : d.Params)
      out += Utf8(name) + QStringLiteral(" = ") + Utf8(value) + QLatin1Char('\n');
    section(QStringLiteral("Hints"));
    if (d.Hints.empty()) out += QStringLiteral("(none)\n");
    for (const std::string& h : d.Hints) out += QStringLiteral("- ") + Utf8(h) + QLatin1Char('\n');
    section(QStringLiteral("Validation"));
    // Sent has its own line. The answer or error that follows is left without a line feed, because
    // the time and the duration are appended to the same line.
    out += QStringLiteral("Sent: ") + Shown(d.ValidationSent) + QLatin1Char('\n');
    if (d.Answer) out += QStringLiteral("Answer: ") + Shown(*d.Answer);
    if (d.Error) out += QStringLiteral("Error: ") + Shown(*d.Error);
    if (!d.Answer && !d.Error) out += QStringLiteral("No answer and no error recorded");
    // The record keeps when the notification came and how long the
    // validation took; the answer's own time is their sum.
    if (const auto at = records::ParseRecordTime(row.Received)) {
      // A notification received at 09:15:02.123 whose validation took 350 ms gives 09:15:02.473.
      // When the received time does not parse, this part is left out and only the duration is
      // shown.
      const std::chrono::system_clock::time_point t{std::chrono::milliseconds(*at + d.ValidationMs)};
      out += QStringLiteral(" at ") + Utf8(records::Rfc3339Utc(t));
    }
    out += QStringLiteral(" (after ") + QString::number(d.ValidationMs) + QStringLiteral(" ms)\n");
    section(QStringLiteral("Forward"));
    // The forward's text brings its own line ends, one field a line, so none is added here.
    out += d.ForwardText.empty() ? QStringLiteral("Not forwarded\n") : Shown(d.ForwardText);
  }
  section(QStringLiteral("Postback"));
  out += PostbackText(row);
  if (!replays.isEmpty()) {
    section(QStringLiteral("Replays"));
    for (const QString& r : replays) out += r + QLatin1Char('\n');
  }
  return out;
}

}  // namespace

QString NotificationsWindowTitle(const std::string& applicationTitle) {
  return QString::fromStdString(applicationTitle) + QString::fromUtf16(u" \u2014 Notifications");
}

// The order of the steps matters. The filter must exist before the filter boxes and the table
// connect to it, the table before its columns are sized and the actions are added to it, and the
// header label before SetHeader writes to it. The model is held by reference and must outlive the
// window.
TNotificationsWindow::TNotificationsWindow(const std::string& applicationTitle, TNotificationModel& model,
                                           QWidget* parent)
    : QWidget(parent, Qt::Window), model_(model) {
  setObjectName(QStringLiteral("Notifications"));
  setWindowTitle(NotificationsWindowTitle(applicationTitle));
  setWindowModality(Qt::NonModal);

  filter_ = new TNotificationFilter(this);
  filter_->SetSource(&model_);

  headerLine_ = new QLabel(this);
  headerLine_->setObjectName(QStringLiteral("HeaderLine"));
  headerLine_->setTextInteractionFlags(Qt::TextSelectableByMouse);

  QHBoxLayout* filters = BuildFilters();
  BuildTable();
  SizeColumns();

  const QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  detail_ = new QPlainTextEdit(this);
  detail_->setObjectName(QStringLiteral("Detail"));
  detail_->setReadOnly(true);
  detail_->setFont(fixed);
  hex_ = new QPlainTextEdit(this);
  hex_->setObjectName(QStringLiteral("Hex"));
  hex_->setReadOnly(true);
  hex_->setFont(fixed);
  // Without wrapping, each 16-byte line of the hex view stays on one line and its columns stay
  // aligned.
  hex_->setLineWrapMode(QPlainTextEdit::NoWrap);
  tabs_ = new QTabWidget(this);
  tabs_->addTab(detail_, QStringLiteral("Details"));
  tabs_->addTab(hex_, QStringLiteral("Body in hex"));

  auto* split = new QSplitter(Qt::Vertical, this);
  split->addWidget(table_);
  split->addWidget(tabs_);
  split->setStretchFactor(0, 3);
  split->setStretchFactor(1, 2);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(headerLine_);
  layout->addLayout(filters);
  layout->addWidget(split, 1);

  BuildActions();
  SetHeader({});

  FollowRows();
  // The selection model connected here is the one made by setModel in BuildTable; giving the table
  // another model later would replace it and leave these connections behind. Both signals are
  // needed: the current row can move while the selection stays, and the selection can change while
  // the current row stays.
  connect(table_->selectionModel(), &QItemSelectionModel::currentRowChanged, this, &TNotificationsWindow::ShowDetail);
  connect(table_->selectionModel(), &QItemSelectionModel::selectionChanged, this, &TNotificationsWindow::ShowDetail);
}

QHBoxLayout* TNotificationsWindow::BuildFilters() {
  filterEdit_ = new QLineEdit(this);
  filterEdit_->setObjectName(QStringLiteral("Filter"));
  filterEdit_->setPlaceholderText(QStringLiteral("Filter: text in the body or in a decoded value"));
  filterEdit_->setClearButtonEnabled(true);
  connect(filterEdit_, &QLineEdit::textChanged, filter_, &TNotificationFilter::SetText);

  auto* filters = new QHBoxLayout;
  filters->addWidget(filterEdit_, 1);
  const std::pair<TQuickFilter, const char*> boxes[] = {{QuickFailedValidations, "Failed validations"},
                                                        {QuickInvalid, "INVALID"},
                                                        {QuickResends, "Resends"},
                                                        {QuickForwardFailed, "Forward failed"}};
  for (const auto& [which, text] : boxes) {
    auto* box = new QCheckBox(QString::fromLatin1(text), this);
    // The box is entered in the map before its signal is connected, since QuickFiltersChanged
    // works out the filters by going through this map.
    quick_[which] = box;
    connect(box, &QCheckBox::toggled, this, &TNotificationsWindow::QuickFiltersChanged);
    filters->addWidget(box);
  }
  return filters;
}

void TNotificationsWindow::BuildTable() {
  table_ = new QTableView(this);
  table_->setObjectName(QStringLiteral("Rows"));
  table_->setModel(filter_);
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  table_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  table_->setSortingEnabled(true);
  // Enabling sorting makes Qt sort at once by the header's current section, so this call has to
  // come after it to return to no sort column.
  table_->sortByColumn(-1, Qt::AscendingOrder);  // arrival order until a header is clicked
  table_->setWordWrap(false);
  table_->setAlternatingRowColors(true);
  table_->setContextMenuPolicy(Qt::ActionsContextMenu);
  table_->setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
  // Fixed row heights and column widths: nothing is measured per row, so
  // 100,000 rows cost no more to show than a screenful.
  table_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  table_->verticalHeader()->setDefaultSectionSize(table_->fontMetrics().height() + 6);
  table_->verticalHeader()->hide();
  table_->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
  table_->horizontalHeader()->setStretchLastSection(true);
}

void TNotificationsWindow::SizeColumns() {
  // Each column as wide as a typical value of it (a whole time, an IPv4
  // peer, a 17-character txn_id) or its title, in the font shown; longer
  // texts (an error, a forward's failure) are elided and whole in the
  // detail pane and the tooltip. Measured once, not per row.
  const char* const samples[kColumnCount] = {
      "2026-12-24T09:15:02.123Z", "127.0.0.1:65535",     "subscr_payment",
      "3CD45670D2WQ51876",        "Completed",           "-112.50 EUR",
      "Failed: HTTP/1.1",         "500 Internal Server", "\u21BB 2026-12-24T09:15:02.123Z",
      "2 differences, INVALID"};
  // The title is measured in bold even though it is usually drawn plain, so that clicking a header
  // does not make its text too wide for the column.
  QFont bold = table_->horizontalHeader()->font();
  bold.setBold(true);  // a sorted or current column's title is bold
  const QFontMetrics cells(table_->font());
  const QFontMetrics titles(bold);
  int tableWidth = 0;
  for (int c = 0; c < kColumnCount; ++c) {
    const QString title = model_.headerData(c, Qt::Horizontal).toString();
    // The wider of the sample value and the title wins; the 16 extra pixels count only for the
    // title.
    int width = std::max(cells.horizontalAdvance(QString::fromUtf8(samples[c])), titles.horizontalAdvance(title) + 16);
    // These two columns get room for an icon beside the text. A view whose icon size was never set
    // reports a width that is not positive, and then 16 pixels are used.
    if (c == static_cast<int>(TColumn::Validation) || c == static_cast<int>(TColumn::Postback))
      width += table_->iconSize().width() > 0 ? table_->iconSize().width() : 16;
    width += 14;  // the cell's margins
    table_->setColumnWidth(c, width);
    // The Postback column gets its width now, ready for when it is shown, but is left out of the
    // window's width because it normally starts hidden.
    if (c != static_cast<int>(TColumn::Postback)) tableWidth += width;
  }
  // Wide enough for every column, where the screen has the room.
  int windowWidth = tableWidth + table_->verticalScrollBar()->sizeHint().width() + 2 * table_->frameWidth() + 24;
  if (const QScreen* s = screen()) windowWidth = std::min(windowWidth, s->availableGeometry().width());
  resize(std::max(windowWidth, 900), 760);
  // Without postbacks the column stays out of the way: it shows once a row has one.
  table_->setColumnHidden(static_cast<int>(TColumn::Postback), !model_.AnyPostback());
}

// Connects the table to the filter's signals, not the model's, because row numbers and scroll
// positions here are those of the view. The "about to be" handlers record the scroll state that
// the handlers after the change rely on.
void TNotificationsWindow::FollowRows() {
  // New rows: the view follows them only while it shows the bottom.
  connect(filter_, &QAbstractItemModel::rowsAboutToBeInserted, this, [this] {
    const QScrollBar* bar = table_->verticalScrollBar();
    // This must be read before the rows go in: afterwards the maximum has grown and a view that
    // was at the bottom no longer appears to be. A table too short to scroll has value and maximum
    // both 0 and so counts as at the bottom.
    followBottom_ = bar->value() >= bar->maximum();
  });
  connect(filter_, &QAbstractItemModel::rowsInserted, this, [this] {
    ShowPostbackColumn();
    if (followBottom_) table_->scrollToBottom();
  });
  // A postback attached to a row: its column shows, and the detail pane
  // tells it when the row is the one shown there.
  connect(filter_, &QAbstractItemModel::dataChanged, this, [this](const QModelIndex& from, const QModelIndex& to) {
    ShowPostbackColumn();
    const QModelIndex current = table_->selectionModel()->currentIndex();
    // A change can span several rows, so the current row is compared with the whole range. Changes
    // elsewhere leave the pane alone, and with it the reader's place in the text.
    if (current.isValid() && current.row() >= from.row() && current.row() <= to.row()) ShowDetail();
  });
  connect(filter_, &QAbstractItemModel::layoutChanged, this, [this] { ShowPostbackColumn(); });
  // Writing the same header again refreshes the count of unmatched postbacks in it. SetHeader then
  // gets header_ itself as its argument, so its assignment is a self-assignment and has to stay
  // harmless.
  connect(&model_, &TNotificationModel::UnmatchedPostbacksChanged, this, [this] { SetHeader(header_); });
  // At the bound the oldest rows go from the top: the rows in view stay where
  // they are on screen unless they are the ones that went.
  connect(filter_, &QAbstractItemModel::rowsAboutToBeRemoved, this,
          [this](const QModelIndex&, int /*first*/, int last) {
            const QScrollBar* bar = table_->verticalScrollBar();
            followBottom_ = bar->value() >= bar->maximum();
            topRowBefore_ = bar->value();  // scrolled per row: the top row
            // This is the number of rows gone from above only when the removal starts at row 0,
            // which is why the handler below checks for that before using it.
            removedAbove_ = last + 1;
          });
  connect(filter_, &QAbstractItemModel::rowsRemoved, this, [this](const QModelIndex&, int first, int /*last*/) {
    if (followBottom_) {
      table_->scrollToBottom();
    } else if (first == 0) {
      // With row 500 at the top and rows 0 to 9 removed, removedAbove_ is 10 and the view goes to
      // 490, which is the same row as before. When the top row was itself removed the difference
      // can be negative, and the view goes to 0.
      table_->verticalScrollBar()->setValue(std::max(0, topRowBefore_ - removedAbove_));
    }
  });
}

// Only ever shows the column and never hides it again, so it stays even after the rows with
// postbacks have left the model.
void TNotificationsWindow::ShowPostbackColumn() {
  constexpr int kPostback = static_cast<int>(TColumn::Postback);
  if (table_->isColumnHidden(kPostback) && model_.AnyPostback()) table_->setColumnHidden(kPostback, false);
}

// Joining here, before the members and the QObject base are destroyed, is required: each thread
// uses this window and its own entry in workers_. Closing the window can therefore wait for
// replays still running.
TNotificationsWindow::~TNotificationsWindow() {
  // A replay's exchange ends within the client's bounds; its result, posted
  // to this window, is dropped with it.
  for (TWorker& w : workers_)
    if (w.Thread.joinable()) w.Thread.join();
}

void TNotificationsWindow::BuildActions() {
  // Each action is added twice on purpose: to the table, whose context menu is made of its own
  // actions, and to the window, so that the shortcut also works while the focus is in the filter
  // or the detail panes.
  const auto make = [this](const char* name, const QString& text, const QKeySequence& keys, auto slot) {
    auto* action = new QAction(text, this);
    action->setObjectName(QString::fromLatin1(name));
    action->setShortcut(keys);
    action->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    connect(action, &QAction::triggered, this, slot);
    table_->addAction(action);
    addAction(action);
    return action;
  };
  replay_ = make("ReplayTo", QString::fromUtf16(u"Replay to\u2026"), QKeySequence(Qt::CTRL | Qt::Key_R),
                 &TNotificationsWindow::AskReplay);
  copyBody_ = make("CopyBody", QStringLiteral("Copy body"), QKeySequence(Qt::CTRL | Qt::Key_B),
                   &TNotificationsWindow::CopyBody);
  copyCurl_ = make("CopyAsCurl", QStringLiteral("Copy as curl"), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_C),
                   &TNotificationsWindow::CopyAsCurl);
  export_ = make("ExportJsonLines", QString::fromUtf16(u"Export as JSON Lines\u2026"),
                 QKeySequence(Qt::CTRL | Qt::Key_E), &TNotificationsWindow::AskExport);
}

// Keeps a copy of the header, since DefaultUrl and ReplayTargets read the port and the forward URL
// from it later. A port of 0 or an empty text is shown as a dash.
void TNotificationsWindow::SetHeader(const TNotificationsHeader& header) {
  header_ = header;
  const QString none = QString::fromUtf16(u"\u2014");
  headerLine_->setText(QStringLiteral("Port: ") + (header.Port != 0 ? QString::number(header.Port) : none) +
                       QStringLiteral("    Endpoint: ") + (header.Endpoint.empty() ? none : Utf8(header.Endpoint)) +
                       QStringLiteral("    Forward to: ") + (header.ForwardTo.empty() ? none : Utf8(header.ForwardTo)) +
                       QStringLiteral("    Record file: ") +
                       (header.RecordFile.empty() ? none : Utf8(header.RecordFile)) +
                       // A postback that matched no notification is no row's: counted here.
                       (model_.UnmatchedPostbacks() == 0 ? QString()
                                                         : QStringLiteral("    Postbacks matching no notification: ") +
                                                               QString::number(model_.UnmatchedPostbacks())));
}

QString TNotificationsWindow::DefaultUrl() const {
  const std::uint16_t port = header_.Port != 0 ? header_.Port : common::kDefaultPort;
  return QStringLiteral("http://127.0.0.1:") + QString::number(port);
}

// The local address comes first because AskReplay preselects entry 0; the forward URL follows only
// when there is one.
QStringList TNotificationsWindow::ReplayTargets() const {
  QStringList urls{DefaultUrl()};
  if (!header_.ForwardTo.empty()) urls << Utf8(header_.ForwardTo);
  return urls;
}

QCheckBox* TNotificationsWindow::QuickFilterBox(TQuickFilter which) const {
  const auto it = quick_.find(which);
  return it == quick_.end() ? nullptr : it->second;
}

// Works out the whole set from all boxes each time instead of flipping one bit, so the filter
// cannot drift from what is ticked.
void TNotificationsWindow::QuickFiltersChanged() {
  unsigned filters = NoQuickFilter;
  for (const auto& [which, box] : quick_)
    if (box->isChecked()) filters |= which;
  filter_->SetQuickFilters(filters);
}

// Returns model row numbers in the order the view shows them, so copies, exports and replays
// follow the current sorting. The numbers hold only until the model changes, so callers fetch them
// afresh and do not keep them across a dialog.
std::vector<int> TNotificationsWindow::SelectedSourceRows() const {
  QModelIndexList picked = table_->selectionModel()->selectedRows();
  std::sort(picked.begin(), picked.end(), [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
  std::vector<int> rows;
  rows.reserve(static_cast<std::size_t>(picked.size()));
  for (const QModelIndex& i : picked) rows.push_back(filter_->MapToSource(i).row());
  return rows;
}

// Shows the current row if it is part of the selection, else the topmost selected one, and clears
// both panes when nothing is selected. It reads the state itself and takes no arguments, so any
// signal or method can call it.
void TNotificationsWindow::ShowDetail() {
  const std::vector<int> rows = SelectedSourceRows();
  const QModelIndex current = table_->selectionModel()->currentIndex();
  int row = -1;
  if (current.isValid() && table_->selectionModel()->isRowSelected(current.row(), {})) {
    row = filter_->MapToSource(current).row();
  } else if (!rows.empty()) {
    row = rows.front();
  }
  if (row < 0) {
    detail_->clear();
    hex_->clear();
    return;
  }
  const TNotificationRow& r = model_.Row(row);
  const common::TResult<std::string> line = model_.LineOf(row);
  // Replays are looked up by the row's Id, because row numbers shift when the oldest rows are
  // removed.
  const auto it = replays_.find(r.Id);
  detail_->setPlainText(DetailText(r, line, it == replays_.end() ? QStringList{} : it->second));
  common::TResult<TRecordDetail> d =
      line ? DetailFromRecordLine(*line) : common::TResult<TRecordDetail>(common::Fail(line.Error()));
  // The hex view is plain ASCII, so Latin-1 reads it unchanged. A record that cannot be read shows
  // its error here as well.
  hex_->setPlainText(d ? QString::fromLatin1(HexView(d->Body)) : Utf8(d.Error()));
}

common::TResult<std::string> TNotificationsWindow::CurlFor(int sourceRow, const QString& url) const {
  auto line = model_.LineOf(sourceRow);
  if (!line) return common::Fail(line.Error());
  auto record = ReplayRecordOf(*line);
  if (!record) return common::Fail(record.Error());
  auto to = relay::ParseRelayUrl(url.toStdString());
  if (!to) return common::Fail("not a URL to send to: " + url.toStdString());
  TCurlRequest request;
  request.Method = record->Method;
  request.Url = to->Text;
  // The recorded target, as a replay sends it, unless the URL has its own.
  if (!to->HasOwnTarget) {
    std::string base = to->Text;
    while (!base.empty() && base.back() == '/') base.pop_back();
    request.Url = base + record->Target;
  }
  request.ContentType = net::OneLine(record->ContentType);
  request.Body = record->Body;
  return CurlCommand(request);
}

// Rows whose record cannot be read are left out. The line feed goes in only once there are bytes
// before it, so a single body is copied exactly as it was recorded.
void TNotificationsWindow::CopyBody() {
  QByteArray bytes;
  for (const int row : SelectedSourceRows()) {
    auto line = model_.LineOf(row);
    auto d = line ? DetailFromRecordLine(*line) : common::TResult<TRecordDetail>(common::Fail(line.Error()));
    if (!d) continue;
    if (!bytes.isEmpty()) bytes += '\n';
    bytes += QByteArray(d->Body.data(), static_cast<qsizetype>(d->Body.size()));
  }
  auto* mime = new QMimeData;
  // The same bytes are offered in two forms, for programs that take raw data and for those that
  // paste text. The clipboard takes ownership of the mime object, so it is not deleted here.
  mime->setData(QStringLiteral("application/octet-stream"), bytes);
  mime->setData(QStringLiteral("text/plain"), bytes);
  QGuiApplication::clipboard()->setMimeData(mime);
}

void TNotificationsWindow::CopyAsCurl() {
  QString commands;
  for (const int row : SelectedSourceRows()) {
    auto cmd = CurlFor(row, DefaultUrl());
    if (!cmd) continue;
    // Latin-1 turns each byte of the command into one character, whatever its value.
    commands += QString::fromLatin1(cmd->data(), static_cast<qsizetype>(cmd->size())) + QLatin1Char('\n');
  }
  QGuiApplication::clipboard()->setText(commands);
}

// Collects all lines before the file is opened, so a row that cannot be read fails the export
// while an existing file at that path is still untouched.
common::TStatus TNotificationsWindow::ExportSelected(const QString& path) {
  std::string out;
  for (const int row : SelectedSourceRows()) {
    auto line = model_.LineOf(row);
    if (!line) return common::Fail(line.Error());
    out += *line;
    out += '\n';
  }
  std::ofstream file(path.toStdString(), std::ios::binary | std::ios::trunc);
  if (!file) return common::Fail(path.toStdString() + ": " + common::ErrnoText(errno));
  file.write(out.data(), static_cast<std::streamsize>(out.size()));
  // Buffered bytes may reach the disk only at the close, so the stream is checked after it; a
  // check before would miss a failure such as a full disk.
  file.close();
  if (!file) return common::Fail(path.toStdString() + ": the write failed");
  return common::Done();
}

void TNotificationsWindow::AskExport() {
  if (SelectedSourceRows().empty()) return;
  const QString path = QFileDialog::getSaveFileName(this, QStringLiteral("Export as JSON Lines"), QString(),
                                                    QStringLiteral("JSON Lines (*.jsonl);;All files (*)"));
  if (path.isEmpty()) return;
  // The selection is read again inside the call. The model can change while the dialog is open, so
  // the rows checked above are not reused.
  if (auto done = ExportSelected(path); !done)
    QMessageBox::warning(this, windowTitle(), QString::fromStdString(done.Error()));
}

void TNotificationsWindow::AskReplay() {
  if (SelectedSourceRows().empty()) return;
  bool ok = false;
  const QString url = QInputDialog::getItem(this, QString::fromUtf16(u"Replay to\u2026"),
                                            QStringLiteral("Send the recorded request to:"), ReplayTargets(), 0,
                                            /*editable=*/true, &ok);
  if (!ok || url.isEmpty()) return;
  if (auto done = ReplaySelectedTo(url); !done)
    QMessageBox::warning(this, windowTitle(), QString::fromStdString(done.Error()));
}

// Parses the URL first, so a bad one sends nothing. Each selected row then gets its own thread, so
// the requests run side by side and may finish in any order. Done means the replays were started;
// how each went is told by ReplayDone.
common::TStatus TNotificationsWindow::ReplaySelectedTo(const QString& url) {
  auto to = relay::ParseRelayUrl(url.toStdString());
  if (!to) return common::Fail(url.toStdString() + ": " + to.Error());
  ReapWorkers();
  for (const int row : SelectedSourceRows()) {
    const std::uint64_t id = model_.Row(row).Id;
    const QString started = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
    auto line = model_.LineOf(row);
    auto record = line ? ReplayRecordOf(*line) : common::TResult<relay::TReplayRecord>(common::Fail(line.Error()));
    if (!record) {
      // A record that cannot be sent still leaves a line among the row's replays, and the
      // remaining rows go on.
      ReplayDone(id, started + QStringLiteral(" to ") + url + QStringLiteral(": not sent: ") + Utf8(record.Error()));
      continue;
    }
    std::string request = relay::BuildReplayRequest(*record, *to);
    // The entry is made before its thread, which keeps a reference to it. The container must
    // therefore not move its elements when others are added or erased.
    TWorker& w = workers_.emplace_back();
    // Everything the thread needs is copied or moved into it, because the loop's variables are
    // gone before it ends. It must not touch the widgets.
    w.Thread = std::thread([this, &w, id, started, url, target = *to, request = std::move(request)] {
      common::NameThisThread("replay");
      const relay::TExchangeOutcome outcome = relay::Exchange(target, request, relay::TExchangeSettings{});
      const std::string said = outcome.StatusLine ? *outcome.StatusLine : "failed: " + relay::FailureText(outcome);
      const QString text = started + QStringLiteral(" to ") + url + QStringLiteral(": ") + Shown(said) +
                           QStringLiteral(" (") + QString::number(outcome.Elapsed.count()) + QStringLiteral(" ms)");
      // The queued call runs ReplayDone on the window's thread, where the widgets and replays_ may
      // be used.
      QMetaObject::invokeMethod(
          this, [this, id, text] { ReplayDone(id, text); }, Qt::QueuedConnection);
      // This has to be the thread's last use of its entry, since ReapWorkers may erase it once it
      // reads true. ReplayDone can run just before it is set; the entry then stays until a later
      // reap or the destructor.
      w.Done = true;
    });
  }
  return common::Done();
}

void TNotificationsWindow::ReplayDone(std::uint64_t rowId, const QString& line) {
  replays_[rowId] << line;
  ReapWorkers();
  ShowDetail();
}

// Joins and removes the threads that are done, which keeps workers_ from growing with each replay.
// Only entries marked Done are joined, so the window does not wait for a running exchange. The
// join must come before the erase, because destroying a joinable std::thread ends the program.
void TNotificationsWindow::ReapWorkers() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->Done) {
      it->Thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

// Counts by the Done mark and not by the list's size, as finished entries can still be waiting to
// be reaped.
std::size_t TNotificationsWindow::ReplaysInFlight() const {
  std::size_t n = 0;
  for (const TWorker& w : workers_)
    if (!w.Done) ++n;
  return n;
}

}  // namespace merrowin::notifications
