#include <gtest/gtest.h>

#include "RuleName.h"

#include "app/AppTitle.h"

namespace {

struct TTitleRow {
  const char* rule;
  const char* path;
  const char* title;
  friend void PrintTo(const TTitleRow& r, std::ostream* os) { *os << r.rule; }
};

class AppTitle : public testing::TestWithParam<TTitleRow> {};

TEST_P(AppTitle, DerivedFromTheExecutableName) {
  const TTitleRow& row = GetParam();
  EXPECT_EQ(merrowin::app::DeriveApplicationTitle(row.path), row.title);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, AppTitle,
    testing::Values(TTitleRow{"CutAtFirstDotAndLowerTheRest", "C:\\Tools\\MONITOR.NEW.EXE", "Monitor"},
                    TTitleRow{"PlainLinuxNameKeepsItsSmallFirstLetter", "/usr/local/bin/merrowin", "merrowin"},
                    TTitleRow{"FirstCharacterKeptAsIs", "/opt/x/mERROWIN", "merrowin"},
                    TTitleRow{"NameWithoutDirectory", "IPNTest.exe", "Ipntest"},
                    TTitleRow{"DirectoryDotsIgnored", "/home/a.b/c.d/Run.sh", "Run"},
                    TTitleRow{"MixedSeparatorsLastOneCounts", "/a\\b/c\\Tool", "Tool"},
                    TTitleRow{"LeadingDotLeavesNothing", "/tmp/.hidden", ""}),
    RuleName());

TEST(AppTitleSelf, ExecutablePathNamesThisTestBinary) {
  std::string path = merrowin::app::ExecutablePath(nullptr);
  EXPECT_NE(path.find("app_core_tests"), std::string::npos) << path;
}

}  // namespace
