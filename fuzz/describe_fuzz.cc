// Feeds the input to what the checker shows on the phone and to the
// kern.procargs2 reader:
// - quote must give one printable line in double quotes that reads back to
//   exactly the input, and must leave text that needs no quotes alone;
// - oneLine must give valid UTF-8 without line breaks within its limit;
// - a description of the input as sudo's arguments (split at NUL) must be
//   one line of at most 300 characters, unless the title is too long or the
//   options are not ones sudo reads unambiguously;
// - a kern.procargs2 record that is accepted has as many arguments as it says.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "base/unicode.h"
#include "linux/checker/describe.h"
#include "linux/checker/procinfo_darwin.h"

namespace {

using qm::unicode::decodeRune;

[[noreturn]] void die(const char* what, std::string_view input) {
  std::fprintf(stderr, "%s: ", what);
  for (unsigned char c : input) std::fprintf(stderr, "%02x", c);
  std::fprintf(stderr, "\n");
  std::abort();
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper case is never written
}

// Reads the text inside quote's output back; false when it is not in the form
// quote writes.
bool unquote(std::string_view q, std::string& out) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return false;
  q = q.substr(1, q.size() - 2);
  for (size_t i = 0; i < q.size();) {
    char c = q[i];
    if (c == '"') return false;
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 >= q.size()) return false;
    char kind = q[i + 1];
    i += 2;
    size_t digits = 0;
    switch (kind) {
      case 'a':
        out += '\a';
        continue;
      case 'b':
        out += '\b';
        continue;
      case 'f':
        out += '\f';
        continue;
      case 'n':
        out += '\n';
        continue;
      case 'r':
        out += '\r';
        continue;
      case 't':
        out += '\t';
        continue;
      case 'v':
        out += '\v';
        continue;
      case '\\':
        out += '\\';
        continue;
      case '"':
        out += '"';
        continue;
      case 'x':
        digits = 2;
        break;
      case 'u':
        digits = 4;
        break;
      case 'U':
        digits = 8;
        break;
      default:
        return false;
    }
    if (i + digits > q.size()) return false;
    uint32_t v = 0;
    for (size_t k = 0; k < digits; ++k) {
      int h = hex(q[i + k]);
      if (h < 0) return false;
      v = v * 16 + static_cast<uint32_t>(h);
    }
    i += digits;
    if (kind == 'x') {
      out += static_cast<char>(v);
    } else {
      if (v > qm::unicode::kMaxRune || (v >= 0xD800 && v <= 0xDFFF)) return false;
      qm::unicode::appendRune(out, v);
    }
  }
  return true;
}

void checkQuote(std::string_view input) {
  std::string q = qm::quote(input);
  if (!qm::unicode::validUTF8(q)) die("quote wrote bad UTF-8", input);
  for (size_t i = 0; i < q.size();) {
    auto d = decodeRune(q, i);
    if (!qm::unicode::isPrint(d.rune) || qm::unicode::looksBlank(d.rune) ||
        d.rune == qm::unicode::kReplacement) {
      die("quote left a character that does not show", input);
    }
    i += d.width;
  }
  std::string back;
  if (!unquote(q, back) || back != input) die("quote does not read back", input);

  // A mark at the start would join whatever stands before the argument, so
  // it is quoted too.
  bool plain = !input.empty() && qm::unicode::validUTF8(input) &&
               !qm::unicode::isMark(decodeRune(input, 0).rune);
  for (size_t i = 0; plain && i < input.size(); i += decodeRune(input, i).width) {
    if (qm::needsQuotes(decodeRune(input, i).rune)) plain = false;
  }
  if (plain && q != "\"" + std::string(input) + "\"") die("quote changed plain text", input);
}

void checkOneLine(std::string_view input, size_t limit) {
  std::string line = qm::oneLine(input, limit);
  if (!qm::unicode::validUTF8(line)) die("oneLine wrote bad UTF-8", input);
  if (qm::unicode::runeCount(line) > limit) die("oneLine went past its limit", input);
  for (size_t i = 0; i < line.size();) {
    auto d = decodeRune(line, i);
    char32_t r = d.rune;
    if (r < 0x20 || r == 0x7F || r == 0x85 || r == 0x2028 || r == 0x2029 || r == 0xFFFD) {
      die("oneLine left a line break or control", input);
    }
    i += d.width;
  }
}

void checkDescription(std::string_view input) {
  std::vector<std::string> args = {"sudo"};
  size_t start = 0;
  for (size_t i = 0; i <= input.size(); ++i) {
    if (i == input.size() || input[i] == '\0') {
      args.emplace_back(input.substr(start, i - start));
      start = i + 1;
    }
  }
  auto d = qm::describeRequest("sudo", "user", "/dev/pts/0", args);
  if (d) {
    if (qm::unicode::runeCount(d->title) > qm::kTitleLimit) die("title too long", input);
    if (d->title.find('\n') != std::string::npos) die("title has a line break", input);
  } else if (!d.error().is(qm::errTitleTooLong) && !d.error().is(qm::errUnknownCommand)) {
    // Options sudo would not read the same way (unknown, ambiguous) leave the
    // command undescribed on purpose; anything else must be described.
    die("sudo's arguments not described", input);
  }

  qm::SudoInvocation inv = qm::parseSudo(args);
  if (inv.command.size() >= args.size()) die("command longer than the arguments", input);
  for (size_t i = 0; i < inv.command.size(); ++i) {
    if (inv.command[i] != args[args.size() - inv.command.size() + i]) {
      die("command is not the tail of the arguments", input);
    }
  }
}

void checkProcargs2(std::string_view input) {
  auto info = qm::parseProcargs2(input);
  if (info) {
    uint32_t count;
    std::memcpy(&count, input.data(), sizeof count);
    if (info->args.size() != count) die("argument count differs", input);
  }
  (void)qm::executableInProcargs2(input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  checkQuote(input);
  checkOneLine(input, qm::kDetailLimit);
  checkOneLine(input, 1 + (size % 7));
  checkDescription(input);
  checkProcargs2(input);
  return 0;
}
