#include <gtest/gtest.h>

#include "RuleName.h"

#include "app/AppTitle.h"

namespace {

struct TitleCase {
  const char* rule;
  const char* path;
  const char* title;
  friend void PrintTo(const TitleCase& c, std::ostream* os) { *os << c.rule; }
};

class AppTitle : public testing::TestWithParam<TitleCase> {};

TEST_P(AppTitle, DerivedFromTheExecutableName) {
  EXPECT_EQ(merrowin::app::DeriveApplicationTitle(GetParam().path), GetParam().title);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, AppTitle,
    testing::Values(
        TitleCase{"CutAtFirstDotAndLowerTheRest", "C:\\Tools\\MONITOR.NEW.EXE", "Monitor"},
        TitleCase{"PlainLinuxNameKeepsItsSmallFirstLetter", "/usr/local/bin/merrowin", "merrowin"},
        TitleCase{"FirstCharacterKeptAsIs", "/opt/x/mERROWIN", "merrowin"},
        TitleCase{"NameWithoutDirectory", "IPNTest.exe", "Ipntest"},
        TitleCase{"DirectoryDotsIgnored", "/home/a.b/c.d/Run.sh", "Run"},
        TitleCase{"MixedSeparatorsLastOneCounts", "/a\\b/c\\Tool", "Tool"},
        TitleCase{"LeadingDotLeavesNothing", "/tmp/.hidden", ""}),
    RuleName());

TEST(AppTitleSelf, ExecutablePathNamesThisTestBinary) {
  std::string path = merrowin::app::ExecutablePath(nullptr);
  EXPECT_NE(path.find("app_core_tests"), std::string::npos) << path;
}

}  // namespace
