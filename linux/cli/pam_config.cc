/*
 * Edits PAM text line by line, in memory, without parsing more of it than the first fields. Adding
 * begins with removing, so doing it twice leaves one copy, in the right place. The line lists hold
 * views, so the text they were split from must outlive them.
 */
#include "linux/cli/pam_config.h"

#include <vector>

#include "base/text.h"

namespace qm {

namespace {

std::vector<std::string_view> splitLines(std::string_view text) { return splitText(text, '\n'); }

template <typename Lines>
std::string joinLines(const Lines& lines) {
  std::string out;
  // A flag, not out.empty(), because the first line may itself be empty: "" and "a" must join to
  // "\na".
  bool first = true;
  for (const auto& l : lines) {
    if (!first) out += '\n';
    out += l;
    first = false;
  }
  return out;
}

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (true) {
    i = s.find_first_not_of(kSpaceChars, i);
    if (i == std::string_view::npos) break;
    size_t e = s.find_first_of(kSpaceChars, i);
    if (e == std::string_view::npos) e = s.size();
    fields.push_back(s.substr(i, e - i));
    i = e;
  }
  return fields;
}

std::string normalize(std::string_view line) {
  std::string out;
  for (std::string_view f : fields(line)) {
    if (!out.empty()) out += ' ';
    out += f;
  }
  return out;
}

bool isComment(std::string_view line) { return trimSpace(line).starts_with('#'); }

bool isAuthLine(std::string_view line) {
  std::vector<std::string_view> f = fields(line);
  if (f.empty()) return false;
  std::string_view first = f[0];
  // A leading "-" is PAM's mark for a module that may be missing; the line still belongs to the
  // auth stack.
  if (first.starts_with('-')) first.remove_prefix(1);
  if (first == "auth") return true;
  // "@include common-auth" counts, "@include common-account" doesn't. A commented "#auth" fails
  // both tests, as its first field keeps the "#".
  return f[0] == "@include" && f.size() > 1 && f[1].find("auth") != std::string_view::npos;
}

}  // namespace

bool hasPAMLine(std::string_view text, std::string_view line) {
  const std::string want = normalize(line);
  for (std::string_view l : splitLines(text)) {
    if (normalize(l) == want) return true;
  }
  return false;
}

std::string removePAMLines(std::string_view text) {
  std::vector<std::string_view> kept;
  for (std::string_view l : splitLines(text)) {
    // The marker must be the whole line, unindented; the other two match anywhere in a line, even
    // within a comment.
    if (l == kPAMMarker || l.find(kInstalledChecker) != std::string_view::npos ||
        l.find("pam_quillmoor.so") != std::string_view::npos) {
      continue;
    }
    kept.push_back(l);
  }
  return joinLines(kept);
}

std::string addPAMLine(std::string_view text, std::string_view line) {
  // Named and kept, because the views in `lines` point into it until the final join.
  const std::string rest = removePAMLines(text);
  std::vector<std::string_view> lines = splitLines(rest);
  size_t at = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (isAuthLine(lines[i])) {
      at = i;
      break;
    }
  }
  if (at == lines.size()) {
    // No auth line was found. A blank line isn't a comment, so it ends the leading block and the
    // new line goes above it.
    at = 0;
    while (at < lines.size() && isComment(lines[at])) ++at;
  }
  lines.insert(lines.begin() + static_cast<ptrdiff_t>(at), {kPAMMarker, line});
  std::string out = joinLines(lines);
  if (!out.ends_with('\n')) out += '\n';
  return out;
}

std::string stripComments(std::string_view text) {
  std::vector<std::string_view> kept;
  for (std::string_view l : splitLines(text)) {
    if (!isComment(l)) kept.push_back(l);
  }
  return joinLines(kept);
}

bool onlyComments(std::string_view text) { return trimSpace(stripComments(text)).empty(); }

}  // namespace qm
