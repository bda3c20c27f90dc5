// Entry of the window-side tests: Qt's offscreen platform, whatever the
// environment says, and one application object per test (GuiTest).
#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);  // NOLINT(concurrency-mt-unsafe): no other thread yet
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
