// The notifications window: every notification of the run as a row of a
// table, a filter, a detail pane for the selected row and the actions on
// the selected rows (replay, copy body, copy as curl, export). Non-modal;
// closing it only hides it, and the rows stay in the model, which the
// window does not own.
#pragma once

#include <QAction>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QTableView>
#include <QWidget>

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/Result.h"
#include "notifications/NotificationModel.h"

namespace merrowin::notifications {

// What the header line tells.
struct TNotificationsHeader {
  std::uint16_t Port = 0;
  std::string Endpoint;
  std::string ForwardTo;   // empty without --forward-to
  std::string RecordFile;  // empty without --record
};

// "<title> — Notifications".
QString NotificationsWindowTitle(const std::string& applicationTitle);

class TNotificationsWindow : public QWidget {
  Q_OBJECT

 public:
  TNotificationsWindow(const std::string& applicationTitle, TNotificationModel& model, QWidget* parent = nullptr);
  ~TNotificationsWindow() override;
  TNotificationsWindow(const TNotificationsWindow&) = delete;
  TNotificationsWindow& operator=(const TNotificationsWindow&) = delete;

  void SetHeader(const TNotificationsHeader& header);
  const TNotificationsHeader& Header() const { return header_; }

  // The URLs Replay to… offers: this Merrowin's own port, then the forward
  // target when there is one.
  QStringList ReplayTargets() const;

  // The rows of the model under the selection, in the order shown.
  std::vector<int> SelectedSourceRows() const;

  // The actions, also on the table's menu. Replay sends each selected
  // row's recorded request to `url` on a worker thread; its outcome comes
  // into that row's detail. The others act at once.
  common::TStatus ReplaySelectedTo(const QString& url);
  void CopyBody();
  void CopyAsCurl();
  common::TStatus ExportSelected(const QString& path);
  // The curl command for one row, to `url` (the recorded target unless the
  // URL has its own).
  common::TResult<std::string> CurlFor(int sourceRow, const QString& url) const;

  // Replays still on their way.
  std::size_t ReplaysInFlight() const;

  QTableView* Table() const { return table_; }
  TNotificationFilter* Filter() const { return filter_; }
  QLineEdit* FilterEdit() const { return filterEdit_; }
  QCheckBox* QuickFilterBox(TQuickFilter which) const;
  QLabel* HeaderLine() const { return headerLine_; }
  QPlainTextEdit* Detail() const { return detail_; }
  QPlainTextEdit* Hex() const { return hex_; }
  QAction* ReplayAction() const { return replay_; }
  QAction* CopyBodyAction() const { return copyBody_; }
  QAction* CopyCurlAction() const { return copyCurl_; }
  QAction* ExportAction() const { return export_; }

 private:
  struct TWorker {
    std::thread Thread;
    std::atomic<bool> Done{false};
  };

  void BuildActions();
  // The filter box and the quick filters, in a row; in the constructor.
  QHBoxLayout* BuildFilters();
  // The table over the filter; in the constructor.
  void BuildTable();
  // Each column's width, and the window's to hold them; in the constructor.
  void SizeColumns();
  // The view's place as rows come and go; in the constructor.
  void FollowRows();
  void AskReplay();
  void AskExport();
  void ShowDetail();
  // The Postback column, hidden until a row has a postback.
  void ShowPostbackColumn();
  void QuickFiltersChanged();
  void ReplayDone(std::uint64_t rowId, const QString& line);
  void ReapWorkers();
  QString DefaultUrl() const;

  TNotificationModel& model_;
  TNotificationsHeader header_;
  TNotificationFilter* filter_ = nullptr;
  QLabel* headerLine_ = nullptr;
  QLineEdit* filterEdit_ = nullptr;
  std::map<unsigned, QCheckBox*> quick_;
  QTableView* table_ = nullptr;
  QTabWidget* tabs_ = nullptr;
  QPlainTextEdit* detail_ = nullptr;
  QPlainTextEdit* hex_ = nullptr;
  QAction* replay_ = nullptr;
  QAction* copyBody_ = nullptr;
  QAction* copyCurl_ = nullptr;
  QAction* export_ = nullptr;
  bool followBottom_ = true;
  int topRowBefore_ = -1;                         // the row at the top of the view before rows went
  int removedAbove_ = 0;                          // how many rows went from the top
  std::map<std::uint64_t, QStringList> replays_;  // by row Id: the lines of its replays
  std::list<TWorker> workers_;
};

}  // namespace merrowin::notifications
