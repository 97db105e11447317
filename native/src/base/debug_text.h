#pragma once
#include <string>
#include <string_view>

namespace kiv {

// The text in double quotes with quotes, backslashes and control characters escaped, so that a
// value shown in a diagnostic line or an error description stays one readable line.
std::string debug_quote(std::string_view text);

// The text with backslashes and control characters (C0, DEL and C1) escaped as debug_quote
// escapes them, without the quotes. Outside text printed inside a diagnostic line (a file name,
// a document's text, a query) then stays on that line and cannot drive the terminal, and the
// text can still be read back whole.
std::string debug_escape(std::string_view text);
// The same, appended to `out`, for lines that are built piece by piece.
void append_debug_escaped(std::string& out, std::string_view text);

}  // namespace kiv
