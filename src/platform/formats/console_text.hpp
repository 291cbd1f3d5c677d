// Text from outside (request targets, form values, another server's reply) as console lines show
// it: nothing in it can move the cursor, clear or retitle a terminal, start a line of its own or
// reorder what is shown; and query values that must not be shown are hidden.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace platform {

// Appends `text` with these escaped: C0 controls and DEL as \xHH; C1 controls as \uHHHH when
// they are UTF-8 (U+0080 to U+009F) and as \xHH when they are raw bytes 0x80 to 0x9F outside valid
// UTF-8; the directional marks (U+061C, U+200E, U+200F), the line and paragraph separators
// (U+2028, U+2029) and the bidirectional embeddings, overrides and isolates (U+202A to U+202E,
// U+2066 to U+2069) as \uHHHH. Hex digits are lower case. Every other byte, printable UTF-8 and other
// invalid bytes included, is copied as it is, so ordinary text reads the same.
//
// A backslash stays as it is: a sender can make "\x1b" appear as four plain characters, which
// reads like an escaped ESC but does nothing to a terminal and cannot start a line, so the
// lines of ordinary text (paths, regular expressions) are not worth changing for it.
void append_console_text(std::string& out, std::string_view text);
std::string console_text(std::string_view text);

// Appends `target` as console lines show it: the value of every query piece whose name is one of
// `hidden_names` replaced by REDACTED, the rest escaped as append_console_text escapes it. Names
// are found at the start of the query and after each '&' and ';', and read with "+" as a space and
// each valid %XX decoded (an invalid escape stays as it is); a hidden value runs from its '=' to the
// next '&', whatever it holds.
void append_console_target(std::string& out, std::string_view target,
                           std::initializer_list<std::string_view> hidden_names);

}  // namespace platform
