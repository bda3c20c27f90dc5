// A burst of failed validations in the window: every box opens over the
// last, every line appears while they are open, and a later notification's
// lines do not wait for anybody to dismiss a box.
#include <QApplication>
#include <QMessageBox>

#include <atomic>
#include <string>

#include "app/GuiTestSupport.h"

namespace merrowin::app::test {
namespace {

class GuiBurst : public GuiTest, public testing::WithParamInterface<int> {};

int OpenBoxes() {
  int open = 0;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (qobject_cast<QMessageBox*>(w) && w->isVisible()) ++open;
  return open;
}

TEST_P(GuiBurst, EveryBoxOpensAndEveryLineAppearsWhileTheyAreOpen) {
  const int boxes = GetParam();
  std::atomic<int> returned{0};
  for (int i = 0; i < boxes; ++i)
    Spawn([this, i, &returned] {
      queue_->AppendLogLine("line " + std::to_string(i));
      queue_->ShowMessageBox("box " + std::to_string(i));
      ++returned;
    });
  int stage = 0;
  EXPECT_TRUE(RunScript(
      [&] {
        switch (stage) {
          case 0:
            if (OpenBoxes() < boxes || Rows().size() < static_cast<qsizetype>(boxes)) return false;
            EXPECT_EQ(returned, 0);
            Spawn([this] { queue_->AppendLogLine("later"); });
            stage = 1;
            return false;
          case 1:
            if (!Rows().contains(QStringLiteral("later"))) return false;
            EXPECT_EQ(OpenBoxes(), boxes);
            stage = 2;
            return false;
          default:
            if (QMessageBox* top = TopBox()) top->done(QDialog::Accepted);
            return returned == boxes;
        }
      },
      60000));
  EXPECT_EQ(returned, boxes);
  for (int i = 0; i < boxes; ++i)
    EXPECT_TRUE(Rows().contains(QString::fromStdString("line " + std::to_string(i)))) << i;
}

INSTANTIATE_TEST_SUITE_P(Burst, GuiBurst, testing::Values(30, 200),
                         [](const testing::TestParamInfo<int>& row) { return std::to_string(row.param) + "AtOnce"; });

}  // namespace
}  // namespace merrowin::app::test
