// Start-up's descriptor checks, each in a child process so that this test's
// own descriptors and limits stay as they are.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "app/Descriptors.h"

namespace merrowin::app {
namespace {

// Runs `body` in a child; its return is the child's exit code.
int InChild(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

bool IsDevNull(int fd) {
  struct stat a {
  }, b{};
  return ::fstat(fd, &a) == 0 && ::stat("/dev/null", &b) == 0 && a.st_rdev == b.st_rdev && S_ISCHR(a.st_mode);
}

TEST(Descriptors, ClosedStandardDescriptorsGetDevNullAndAreReported) {
  EXPECT_EQ(InChild([] {
              ::close(1);
              ::close(2);
              const TStandardDescriptors closed = EnsureStandardDescriptors();
              if (closed.InputWasClosed || !closed.OutputWasClosed || !closed.ErrorWasClosed) return 1;
              if (!IsDevNull(1) || !IsDevNull(2)) return 2;
              // The next descriptor opened no longer lands on a standard one.
              const int fd = ::open("/dev/null", O_RDONLY);
              return fd > 2 ? 0 : 3;
            }),
            0);
}

TEST(Descriptors, OpenStandardDescriptorsAreLeftAlone) {
  EXPECT_EQ(InChild([] {
              struct stat before {};
              ::fstat(1, &before);
              const TStandardDescriptors closed = EnsureStandardDescriptors();
              struct stat after {};
              ::fstat(1, &after);
              if (closed.InputWasClosed || closed.OutputWasClosed || closed.ErrorWasClosed) return 1;
              return before.st_ino == after.st_ino ? 0 : 2;
            }),
            0);
}

TEST(Descriptors, TheSoftLimitRisesTowardTheHardOneAndNeverFalls) {
  EXPECT_EQ(InChild([] {
              rlimit low{256, 2048};
              if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return 1;
              if (RaiseDescriptorLimit(1100) != 1100) return 2;
              if (RaiseDescriptorLimit(64) != 1100) return 3;    // never lowered
              if (RaiseDescriptorLimit(5000) != 2048) return 4;  // the hard limit caps it
              rlimit now{};
              ::getrlimit(RLIMIT_NOFILE, &now);
              return now.rlim_cur == 2048 ? 0 : 5;
            }),
            0);
}

}  // namespace
}  // namespace merrowin::app
