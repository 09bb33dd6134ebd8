// Elastic tab stops: aligns tab-separated columns the way a fixed-width
// terminal shows them, for help texts and reports whose layout must not
// depend on the width of a name.
#pragma once

#include <string>
#include <string_view>

namespace qm {

// Returns `text` with every tab-terminated cell padded with spaces, so that
// the cells of one column line up within a block: cell j of a line belongs
// to the block of the consecutive lines that all have at least j+1 tabs, and
// each of its cells is filled to the block's widest cell j plus `padding`.
// A line without a tab ends every block and is copied unchanged, as is the
// text after a line's last tab. Widths count UTF-8 code points; the output
// holds no tabs. A final line without a newline keeps its missing newline.
std::string alignTabs(std::string_view text, size_t padding = 2);

}  // namespace qm
