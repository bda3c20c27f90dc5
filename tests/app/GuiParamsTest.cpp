// The log's context menu on a real Memo1: "Show decoded parameters…" on the
// row under the mouse opens the dialog with that notification's parameters,
// the charset they were read in and the hints.
#include <QAction>
#include <QContextMenuEvent>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QTableWidget>
#include <QTextDocument>

#include "GuiTestSupport.h"
#include "app/ParamsDialog.h"

namespace merrowin::app::test {
namespace {

class GuiParams : public GuiTest {
 protected:
  // Right-clicks the `nth` row (from 0) that holds `text` and picks the
  // entry from the menu; the dialog it opened, or null.
  TParamsDialog* ShowParametersAt(const QString& text, int nth = 0) {
    QTextCursor found;
    for (int i = 0; i <= nth; ++i) found = Memo().document()->find(text, found);
    EXPECT_FALSE(found.isNull()) << text.toStdString();
    QTextCursor at(Memo().document());
    at.setPosition(found.selectionStart() + 1);
    const QPoint pos = Memo().cursorRect(at).center();
    bool picked = false;
    TScript pick([&] {
      auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
      if (!menu) return false;
      auto* action = menu->findChild<QAction*>(QStringLiteral("ShowDecodedParameters"));
      EXPECT_NE(action, nullptr);
      if (action) {
        EXPECT_EQ(action->text(), QString::fromUtf16(u"Show decoded parameters\u2026"));
        action->trigger();
        picked = true;
      }
      menu->close();
      return true;
    });
    QContextMenuEvent event(QContextMenuEvent::Mouse, pos, Memo().viewport()->mapToGlobal(pos));
    QApplication::sendEvent(Memo().viewport(), &event);
    EXPECT_TRUE(pick.Wait());
    if (!picked) return nullptr;
    auto* dialog = shell_->Window()->findChild<TParamsDialog*>(QStringLiteral("DecodedParameters"));
    EXPECT_TRUE(dialog && dialog->isVisible() && !dialog->isModal());
    return dialog;
  }

  static std::vector<std::pair<QString, QString>> Table(const TParamsDialog& d) {
    std::vector<std::pair<QString, QString>> rows;
    const QTableWidget* t = d.Parameters();
    for (int r = 0; r < t->rowCount(); ++r) rows.emplace_back(t->item(r, 0)->text(), t->item(r, 1)->text());
    return rows;
  }
  static QStringList Hints(const TParamsDialog& d) {
    QStringList hints;
    for (int i = 0; i < d.Hints()->count(); ++i) hints << d.Hints()->item(i)->text();
    return hints;
  }
};

using TParamRows = std::vector<std::pair<QString, QString>>;

TEST_F(GuiParams, TheNotificationUnderTheMouseDecodedByItsCharsetWithItsHints) {
  Memo().SetValidationEndpoint("https://ipnpb.paypal.com/cgi-bin/webscr");
  // Two blocks in one run: their rows share a paragraph, split by line
  // separators.
  Append({"Notification:", "first_name=Ren%E9e&payer_email=a%2Bb%40x.com&test_ipn=1", "Answer:",
          "first_name=Ren%E9e&payer_email=a%2Bb%40x.com&test_ipn=1&cmd=_notify-validate", "VERIFIED",
          "Notification:", "charset=UTF-8&name=J%C3%B6rg&name=x+y", "Answer:",
          "charset=UTF-8&name=J%C3%B6rg&name=x+y&cmd=_notify-validate", "VERIFIED"});
  ASSERT_NE(Memo().document()->toRawText().indexOf(QChar::LineSeparator), -1);

  TParamsDialog* first = ShowParametersAt(QStringLiteral("first_name=Ren"));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(Table(*first), (TParamRows{{"first_name", QString::fromUtf16(u"Ren\u00E9e")},
                                 {"payer_email", "a+b@x.com"},
                                 {"test_ipn", "1"}}));
  EXPECT_EQ(first->Charset()->text(), "Charset: windows-1252");
  const QStringList hints = Hints(*first);
  ASSERT_EQ(hints.size(), 2) << hints.join('\n').toStdString();
  EXPECT_TRUE(hints[0].startsWith("The notification carries test_ipn=1")) << hints[0].toStdString();
  EXPECT_TRUE(hints[1].startsWith("The notification declares no charset")) << hints[1].toStdString();
  first->close();  // deletes itself
  EXPECT_TRUE(PumpUntil([&] { return !shell_->Window()->findChild<TParamsDialog*>(); }));

  // On the second block's "Notification:" label: the row after it.
  TParamsDialog* second = ShowParametersAt(QStringLiteral("Notification:"), 1);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(Table(*second), (TParamRows{{"charset", "UTF-8"}, {"name", QString::fromUtf16(u"J\u00F6rg")}, {"name", "x y"}}));
  EXPECT_EQ(second->Charset()->text(), "Charset: UTF-8");
  EXPECT_TRUE(Hints(*second).isEmpty()) << Hints(*second).join('\n').toStdString();
  EXPECT_TRUE(second->Parameters()->editTriggers() == QAbstractItemView::NoEditTriggers);
}

}  // namespace
}  // namespace merrowin::app::test
