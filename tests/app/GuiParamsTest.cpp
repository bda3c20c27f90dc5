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
#include "records/FormDecoder.h"
#include "records/Hints.h"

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
  Append({"Notification:", "first_name=Ren%E9e&payer_email=a%2Bb%40x.com&test_ipn=1",
          "Answer:", "first_name=Ren%E9e&payer_email=a%2Bb%40x.com&test_ipn=1&cmd=_notify-validate", "VERIFIED",
          "Notification:", "charset=UTF-8&name=J%C3%B6rg&name=x+y",
          "Answer:", "charset=UTF-8&name=J%C3%B6rg&name=x+y&cmd=_notify-validate", "VERIFIED"});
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
  EXPECT_EQ(Table(*second),
            (TParamRows{{"charset", "UTF-8"}, {"name", QString::fromUtf16(u"J\u00F6rg")}, {"name", "x y"}}));
  EXPECT_EQ(second->Charset()->text(), "Charset: UTF-8");
  EXPECT_TRUE(Hints(*second).isEmpty()) << Hints(*second).join('\n').toStdString();
  EXPECT_TRUE(second->Parameters()->editTriggers() == QAbstractItemView::NoEditTriggers);
}

// The dialog's hints are the record's: the answer in the row's block counts,
// found past the rows of blocks interleaved with it; on a "Notification:"
// label followed by another block's label, the notification after them.
TEST_F(GuiParams, HintsAreTheRecordsWithTheAnswerOfTheRowsBlock) {
  const std::string endpoint = "https://ipnpb.paypal.com/cgi-bin/webscr";
  Memo().SetValidationEndpoint(endpoint);
  const std::string a = "payment_date=10%3A15%3A02+Dec+24%2C+2026+PST&payer_email=a%2Bb%40x.com&test_ipn=1";
  const std::string b = "charset=UTF-8&txn_id=B";
  const std::string suffix = "&cmd=_notify-validate";
  Append({"Notification:", "Notification:", a, b, "Answer:", "Answer:", b + suffix, a + suffix, "INVALID", "VERIFIED"});

  const auto recordHints = [&](const std::string& body, std::optional<std::string_view> answer) {
    const records::TDecodedForm form = records::DecodeForm(body);
    QStringList out;
    for (const std::string& h : records::Hints({body, &form, answer, std::nullopt, endpoint, std::nullopt}))
      out << QString::fromStdString(h);
    return out;
  };
  const QStringList expectedA = recordHints(a, "INVALID");
  ASSERT_GE(expectedA.size(), 3) << "the answer's hint and the \"+\" one among them";
  ASSERT_GT(expectedA.size(), recordHints(a, std::nullopt).size());

  for (const auto& [row, nth] : std::vector<std::pair<QString, int>>{{QString::fromStdString(a.substr(0, 20)), 0},
                                                                     {QStringLiteral("Notification:"), 0}}) {
    SCOPED_TRACE(row.toStdString());
    TParamsDialog* d = ShowParametersAt(row, nth);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->Parameters()->rowCount(), 3);
    EXPECT_EQ(d->Parameters()->item(0, 0)->text(), "payment_date");
    EXPECT_EQ(Hints(*d), expectedA);
    d->close();
    EXPECT_TRUE(PumpUntil([&] { return !shell_->Window()->findChild<TParamsDialog*>(); }));
  }

  // The second block's own answer, though its validation text came first.
  TParamsDialog* d = ShowParametersAt(QString::fromStdString(b), 0);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(Table(*d), (TParamRows{{"charset", "UTF-8"}, {"txn_id", "B"}}));
  EXPECT_EQ(Hints(*d), recordHints(b, std::nullopt)) << "no answer: the row after its validation text is a label";
  d->close();
}

// A block whose validation failed shows no answer: the dialog's hints are
// the record's without one.
TEST_F(GuiParams, FailedValidationHasNoAnswerToHintAbout) {
  const std::string body = "payer_email=a%2Bb%40x.com";
  Append({"Notification:", body, "Answer:", body + "&cmd=_notify-validate", "Forwarded: 200 OK (3 ms)"});
  TParamsDialog* d = ShowParametersAt(QStringLiteral("Notification:"));
  ASSERT_NE(d, nullptr);
  const records::TDecodedForm form = records::DecodeForm(body);
  QStringList expected;
  for (const std::string& h : records::Hints({body, &form, std::nullopt, std::nullopt, {}, std::nullopt}))
    expected << QString::fromStdString(h);
  EXPECT_EQ(Hints(*d), expected);
  d->close();
}

}  // namespace
}  // namespace merrowin::app::test
