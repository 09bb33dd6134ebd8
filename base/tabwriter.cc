/*
 * Lines up tab-separated text in three steps: split cuts it into lines and cells, alignTabs works
 * out a width for each cell, and a last loop writes the cells with their spaces. Widths need the
 * whole text first, since a later line can widen an earlier one. The cells are views into the
 * caller's text, so that text must stay alive until the result is built.
 */
#include "base/tabwriter.h"

#include <algorithm>
#include <vector>

namespace qm {

namespace {

size_t displayWidth(std::string_view s) {
  // One column per code point: count every byte that does not continue a
  // UTF-8 sequence.
  return static_cast<size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

struct Line {
  std::vector<std::string_view> cells;  // tab-terminated cells, in order
  std::string_view rest;                // after the last tab
  bool newline = false;
};

std::vector<Line> split(std::string_view text) {
  std::vector<Line> lines;
  while (!text.empty()) {
    Line line;
    size_t end = text.find('\n');
    line.newline = end != std::string_view::npos;
    std::string_view body = text.substr(0, end);
    // Without a line feed the whole remainder goes, which ends the loop; a final line feed adds no
    // empty line after it.
    text.remove_prefix(line.newline ? end + 1 : text.size());
    for (size_t tab; (tab = body.find('\t')) != std::string_view::npos;) {
      line.cells.push_back(body.substr(0, tab));
      body.remove_prefix(tab + 1);
    }
    line.rest = body;
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace

std::string alignTabs(std::string_view text, size_t padding) {
  std::vector<Line> lines = split(text);

  // widths[i][j]: the width cell j of line i is filled to.
  std::vector<std::vector<size_t>> widths(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) widths[i].resize(lines[i].cells.size());
  size_t columns = 0;
  for (const Line& l : lines) columns = std::max(columns, l.cells.size());
  for (size_t j = 0; j < columns; ++j) {
    for (size_t begin = 0; begin < lines.size();) {
      if (lines[begin].cells.size() <= j) {
        ++begin;
        continue;
      }
      size_t end = begin;
      size_t widest = 0;
      for (; end < lines.size() && lines[end].cells.size() > j; ++end) {
        widest = std::max(widest, displayWidth(lines[end].cells[j]));
      }
      // Cells 1, 4 and 2 wide with padding 2 are all filled to 6.
      for (size_t i = begin; i < end; ++i) widths[i][j] = widest + padding;
      begin = end;
    }
  }

  std::string out;
  out.reserve(text.size() + 64);
  for (size_t i = 0; i < lines.size(); ++i) {
    const Line& l = lines[i];
    for (size_t j = 0; j < l.cells.size(); ++j) {
      out += l.cells[j];
      // The subtraction cannot wrap below zero, because this cell was itself counted in the run's
      // widest.
      out.append(widths[i][j] - displayWidth(l.cells[j]), ' ');
    }
    out += l.rest;
    if (l.newline) out += '\n';
  }
  return out;
}

}  // namespace qm
