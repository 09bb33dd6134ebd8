#include "base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qm {
namespace {

TEST(RunTest, OutputAndErrorForms) {
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    std::string input;
    std::string wantOutput;
    std::string wantError;  // empty: success
    std::optional<int> wantExit;
  };
  const Case cases[] = {
      {"only one trailing line feed goes", "sh", {"-c", "printf 'a\\n\\n'"}, "", "a\n", "", {}},
      {"no trailing line feed", "sh", {"-c", "printf a"}, "", "a", "", {}},
      {"input reaches the child", "cat", {}, "line1\nline2\n", "line1\nline2", "", {}},
      {"empty input is end of file", "cat", {}, "", "", "", {}},
      {"stderr form hides the status",
       "sh",
       {"-c", "printf out; echo '  oops  ' >&2; exit 3"},
       "",
       "out",
       "sh: exit status 3: oops",
       std::nullopt},
      {"wrapped form keeps the status",
       "sh",
       {"-c", "printf 'out\\n'; exit 7"},
       "",
       "out",
       "sh: exit status 7",
       7},
      {"white space alone on stderr counts as none",
       "sh",
       {"-c", "echo '   ' >&2; exit 2"},
       "",
       "",
       "sh: exit status 2",
       2},
      {"death by a signal",
       "sh",
       {"-c", "kill -KILL $$"},
       "",
       "",
       "sh: ended by signal 9 (killed)",
       std::nullopt},
      {"missing program",
       "/nonexistent/qm-no-such-program",
       {},
       "",
       "",
       "/nonexistent/qm-no-such-program: start: No such file or directory",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunOutput r = run(5s, c.input, c.program, c.args);
    EXPECT_EQ(r.output.str(), c.wantOutput);
    if (c.wantError.empty()) {
      EXPECT_TRUE(r.status) << r.status.error().message();
      continue;
    }
    ASSERT_FALSE(r.status);
    EXPECT_EQ(r.status.error().message(), c.wantError);
    EXPECT_EQ(exitStatus(r.status.error()), c.wantExit);
    // The bare failure is the middle part of the message, whatever the form.
    ASSERT_TRUE(r.cause.has_value());
    EXPECT_NE(c.wantError.find(": " + r.cause->message()), std::string::npos) << r.cause->message();
  }
}

TEST(RunTest, KeepsStandardErrorApart) {
  RunOutput r = run(5s, "", "sh", {"-c", "echo out; echo err >&2; exit 1"});
  EXPECT_EQ(r.output.str(), "out");
  EXPECT_EQ(r.errors, "err\n");
  ASSERT_TRUE(r.cause.has_value());
  EXPECT_EQ(r.cause->message(), "exit status 1");
}

// True once `pid` has ended (gone, or a zombie nobody has reaped yet).
bool processEnded(const std::string& pid) {
  for (int i = 0; i < 200; ++i) {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    size_t paren = text.rfind(')');
    if (paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z')
      return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(RunTest, TimeoutKillsTheWholeGroup) {
  // The shell leaves a grandchild behind; killing only the shell would let
  // it run on with the agent's pipes.
  RunOutput r = run(200ms, "", "sh", {"-c", "sleep 10 & echo $!; wait"});
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(), "sh: timed out after 200ms, killed");
  EXPECT_EQ(exitStatus(r.status.error()), std::nullopt);
  ASSERT_FALSE(r.output.empty());
  EXPECT_TRUE(processEnded(r.output.str())) << "sleep " << r.output.str() << " still runs";
}

TEST(RunTest, LargeInputAndOutputOnBothStreams) {
  // Far beyond a pipe's buffer on all three streams at once: a runner that
  // feeds input before reading, or drains one output before the other,
  // deadlocks here.
  std::string input(1 << 20, 'x');
  for (size_t i = 0; i < input.size(); i += 97) input[i] = static_cast<char>('a' + i % 26);
  RunOutput r = run(30s, input, "sh", {"-c", "tee /dev/stderr; exit 1"});
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.output.str(), input);
  // The whole of standard error came back in the message.
  EXPECT_EQ(r.status.error().message().size(),
            std::string("sh: exit status 1: ").size() + input.size());
}

TEST(RunTest, ChildSeesNoInheritedDescriptors) {
  // A descriptor someone opened without close-on-exec must not reach the
  // child.
  int leaky = ::open("/dev/null", O_RDONLY);  // NOLINT: deliberately inheritable
  ASSERT_GE(leaky, 0);
  int high = fcntl(leaky, F_DUPFD, 100);
  ::close(leaky);
  ASSERT_GE(high, 100);
  std::string script =
      "[ -e /proc/$$/fd/" + std::to_string(high) + " ] && echo open || echo closed";
  RunOutput r = run(5s, "", "sh", {"-c", script});
  ::close(high);
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_EQ(r.output.str(), "closed");
}

}  // namespace
}  // namespace qm
