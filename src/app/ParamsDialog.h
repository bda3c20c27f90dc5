// The read-only dialog of the log's context menu: the decoded parameters
// of one notification (name and value), the charset they were read in, and
// the hints.
#pragma once

#include <QDialog>

#include "records/LogLine.h"

class QLabel;
class QListWidget;
class QTableWidget;

namespace merrowin::app {

class TParamsDialog : public QDialog {
  Q_OBJECT

 public:
  // Not modal; it deletes itself when closed.
  TParamsDialog(const records::TLogLineDecoding& decoded, QWidget* parent);

  QTableWidget* Parameters() const { return params_; }
  QLabel* Charset() const { return charset_; }
  QListWidget* Hints() const { return hints_; }

 private:
  QTableWidget* params_;
  QLabel* charset_;
  QListWidget* hints_;
};

}  // namespace merrowin::app
