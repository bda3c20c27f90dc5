/*
 * Builds the whole dialog in its constructor from one decoding. Every text is copied into a
 * widget, so the decoding need not outlive the call. The accessors in the header hand out the same
 * widgets that are filled here.
 */
#include "app/ParamsDialog.h"

#include <QDialogButtonBox>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QTableWidget>
#include <QVBoxLayout>

namespace merrowin::app {

TParamsDialog::TParamsDialog(const records::TLogLineDecoding& decoded, QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("DecodedParameters"));
  setWindowTitle(tr("Decoded parameters"));
  // Closing destroys the object, so it has to be created with new, and a pointer kept to it
  // dangles after the close.
  setAttribute(Qt::WA_DeleteOnClose);
  setModal(false);

  charset_ = new QLabel(tr("Charset: %1").arg(QString::fromStdString(decoded.CharsetUsed)), this);
  charset_->setTextInteractionFlags(Qt::TextSelectableByMouse);

  params_ = new QTableWidget(static_cast<int>(decoded.Params.size()), 2, this);
  params_->setHorizontalHeaderLabels({tr("Name"), tr("Value")});
  params_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  params_->verticalHeader()->setVisible(false);
  params_->horizontalHeader()->setStretchLastSection(true);
  // The table was made with one row per parameter, so each row is a valid index into Params. The
  // table owns the items.
  for (int row = 0; row < params_->rowCount(); ++row) {
    const auto& [name, value] = decoded.Params[static_cast<std::size_t>(row)];
    params_->setItem(row, 0, new QTableWidgetItem(QString::fromStdString(name)));
    params_->setItem(row, 1, new QTableWidgetItem(QString::fromStdString(value)));
  }
  params_->resizeColumnToContents(0);

  // The label stays when the list is hidden, so that having no hints is said outright.
  auto* hintsLabel = new QLabel(decoded.Hints.empty() ? tr("Hints: none, nothing looks wrong.") : tr("Hints:"), this);
  hints_ = new QListWidget(this);
  for (const std::string& hint : decoded.Hints) hints_->addItem(QString::fromStdString(hint));
  hints_->setWordWrap(true);
  hints_->setVisible(!decoded.Hints.empty());
  // A few lines of hints at most: the parameters get the room.
  hints_->setMaximumHeight(hints_->fontMetrics().lineSpacing() * 6 + 2 * hints_->frameWidth());
  hints_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
  // Close has the reject role, so its click arrives as rejected.
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::close);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(charset_);
  layout->addWidget(params_, 1);
  layout->addWidget(hintsLabel);
  layout->addWidget(hints_);
  layout->addWidget(buttons);
  resize(520, 460);
}

}  // namespace merrowin::app
