#include "linux/checker/procinfo_darwin.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace qm {
namespace {

using namespace std::string_literals;

// A kern.procargs2 record: the count in native order, the path and its NUL,
// `padding` more NULs, then the strings, each with its NUL.
std::string record(uint32_t count, const std::string& path, size_t padding,
                   const std::vector<std::string>& strings) {
  std::string r(4, '\0');
  std::memcpy(r.data(), &count, 4);
  r += path;
  r += '\0';
  r.append(padding, '\0');
  for (const std::string& s : strings) {
    r += s;
    r += '\0';
  }
  return r;
}

TEST(Procargs2, ReadsArgumentsAndEnvironment) {
  struct Case {
    std::string name;
    std::string record;
    std::vector<std::string> args;
    Environment env;
    std::string exe;
  };
  // Path lengths around the 8-byte boundary: the arguments start at the first
  // multiple of 8 past the path's length.
  const Case cases[] = {
      {"path of 7",
       record(2, "/bin/sh", 0, {"sh", "-c", "A=1", "B=2", ""}),
       {"sh", "-c"},
       {{"A", "1"}, {"B", "2"}},
       "/bin/sh"},
      {"path of 8",
       record(1, "/bin/zsh", 7, {"zsh", "HOME=/Users/a"}),
       {"zsh"},
       {{"HOME", "/Users/a"}},
       "/bin/zsh"},
      {"path of 13",
       record(3, "/usr/bin/sudo", 2, {"sudo", "-u", "bob", "X=1"}),
       {"sudo", "-u", "bob"},
       {{"X", "1"}},
       "/usr/bin/sudo"},
      {"empty path", record(1, "", 7, {"a"}), {"a"}, {}, ""},
      // The environment ends at its first empty entry; apple strings and
      // anything else after it are not read. Entries without "=" are
      // skipped, and the last of a duplicate name wins.
      {"environment",
       record(1, "/bin/ls", 0,
              {"ls", "NOEQ", "A=1", "=v", "A=x=y", "", "apple=ignored", "ptr_munge="}),
       {"ls"},
       {{"A", "x=y"}, {"", "v"}},
       "/bin/ls"},
      {"empty arguments", record(3, "/bin/ls", 0, {"", "", "x"}), {"", "", "x"}, {}, "/bin/ls"},
      {"no arguments", record(0, "/bin/ls", 0, {"A=1"}), {}, {{"A", "1"}}, "/bin/ls"},
      // The record may end right where the arguments begin: one empty piece.
      {"ends at the arguments", record(1, "/bin/sh", 0, {}), {""}, {}, "/bin/sh"},
      {"last string without NUL", record(1, "/bin/sh", 0, {}) + "sh", {"sh"}, {}, "/bin/sh"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = parseProcargs2(c.record);
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->args, c.args);
    EXPECT_EQ(info->env, c.env);
    auto exe = executableInProcargs2(c.record);
    ASSERT_TRUE(exe);
    EXPECT_EQ(*exe, c.exe);
  }
}

TEST(Procargs2, RefusesMalformedRecords) {
  struct Case {
    std::string name;
    std::string record;
    std::string error;
  };
  std::string badPadding = record(1, "/bin/sh", 0, {"sh"});
  badPadding[4 + 7] = 'x';  // the path runs on into the arguments
  std::string strayByte = record(1, "/bin/s", 1, {"sh"});
  strayByte[4 + 7] = 'x';  // padding after the path's NUL
  const Case cases[] = {
      {"empty", "", "short kern.procargs2"},
      {"three bytes", "\1\0\0"s, "short kern.procargs2"},
      {"count only", record(0, "", 0, {}).substr(0, 4), "unexpected kern.procargs2"},
      {"no NUL after the path", record(0, "", 0, {}).substr(0, 4) + "/bin/sh",
       "unexpected kern.procargs2"},
      // Path of 7 and its NUL fill 8 bytes; a path of 8 needs padding to 16.
      {"padding past the end", record(1, "/bin/zsh", 3, {}), "unexpected kern.procargs2"},
      {"path without its NUL", badPadding, "unexpected kern.procargs2"},
      {"stray byte in the padding", strayByte, "unexpected kern.procargs2"},
      // Two strings and the empty piece after the last NUL make three.
      {"fewer strings than the count", record(4, "/bin/sh", 0, {"sh", "-c"}),
       "short kern.procargs2"},
      {"huge count", record(0xFFFFFFFF, "/bin/sh", 0, {"sh"}), "short kern.procargs2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = parseProcargs2(c.record);
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().message(), c.error);
  }

  EXPECT_FALSE(executableInProcargs2("\0\0\0"s));
  auto noNul = executableInProcargs2("\0\0\0\0/bin/sh"s);
  ASSERT_TRUE(noNul);
  EXPECT_EQ(*noNul, "/bin/sh");
}

}  // namespace
}  // namespace qm
