#include "base/grapheme.h"

namespace qm::unicode {

namespace {

using B = GraphemeBreak;

bool isControlLike(B b) { return b == B::kControl || b == B::kCR || b == B::kLF; }

// Walks a text from its start and tells, at each code point, whether a
// cluster ends before it. The rules need two pieces of what came before:
// how many regional indicators end the text so far (flags pair them), and
// whether the text so far ends in a pictograph, any extenders, and a zero
// width joiner (an emoji sequence goes on through the joiner).
class Segmenter {
 public:
  // True when a cluster boundary lies before `c` (never before the first).
  bool breakBefore(char32_t c) {
    B cur = graphemeBreak(c);
    bool pict = isExtendedPictographic(c);
    bool brk = first_ || decide(cur, pict);
    first_ = false;

    riRun_ = cur == B::kRegionalIndicator ? riRun_ + 1 : 0;
    if (pict) {
      emoji_ = Emoji::kPictograph;
    } else if (cur == B::kExtend && emoji_ == Emoji::kPictograph) {
      emoji_ = Emoji::kPictograph;
    } else if (cur == B::kZWJ && emoji_ == Emoji::kPictograph) {
      emoji_ = Emoji::kJoined;
    } else {
      emoji_ = Emoji::kNone;
    }
    prev_ = cur;
    return brk;
  }

 private:
  enum class Emoji { kNone, kPictograph, kJoined };

  bool decide(B cur, bool pict) const {
    if (prev_ == B::kCR && cur == B::kLF) return false;           // GB3
    if (isControlLike(prev_) || isControlLike(cur)) return true;  // GB4, GB5
    if (prev_ == B::kL && (cur == B::kL || cur == B::kV || cur == B::kLV || cur == B::kLVT)) {
      return false;  // GB6
    }
    if ((prev_ == B::kLV || prev_ == B::kV) && (cur == B::kV || cur == B::kT)) return false;  // GB7
    if ((prev_ == B::kLVT || prev_ == B::kT) && cur == B::kT) return false;                   // GB8
    if (cur == B::kExtend || cur == B::kZWJ || cur == B::kSpacingMark) return false;  // GB9, GB9a
    if (prev_ == B::kPrepend) return false;                                           // GB9b
    if (pict && emoji_ == Emoji::kJoined) return false;                               // GB11
    if (cur == B::kRegionalIndicator && riRun_ % 2 == 1) return false;                // GB12, GB13
    return true;                                                                      // GB999
  }

  bool first_ = true;
  B prev_ = B::kOther;
  size_t riRun_ = 0;
  Emoji emoji_ = Emoji::kNone;
};

}  // namespace

std::vector<std::string_view> graphemes(std::string_view s) {
  std::vector<std::string_view> out;
  Segmenter seg;
  size_t start = 0;
  for (size_t pos = 0; pos < s.size();) {
    Decoded d = decodeRune(s, pos);
    if (seg.breakBefore(d.rune) && pos > start) {
      out.push_back(s.substr(start, pos - start));
      start = pos;
    }
    pos += d.width;
  }
  if (start < s.size()) out.push_back(s.substr(start));
  return out;
}

size_t graphemeCount(std::string_view s) { return graphemes(s).size(); }

}  // namespace qm::unicode
