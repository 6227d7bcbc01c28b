// Reading the script source: the token buffer is kept filled with the rest of the current line,
// blank and comment lines are skipped, lines are echoed to the log, and the control lines ("$"
// commands: listing level, inclusion from a library file, conditional skipping) are carried out.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "script/script.h"

namespace tulm::script {

// Returns at once when the buffer starts with a character; otherwise fills it with the rest of
// the current line or the next line that holds text. End of the script is a fatal error.
void getnext(ScriptEnv& env);

// Reads and discards lines of the current file up to and including the next "$endskip" line.
void doskiplines(ScriptEnv& env);

// Left-adjusts the first n characters of buf over blanks, tabs and non-breaking spaces.
void leftadjust(std::string& buf, std::size_t n);

// Blank-pads or cuts text to n characters.
std::string fixedfield(std::string_view text, std::size_t n);

// Free-format (list-directed) reading of character items from one line: items are separated by
// blanks or a comma, may be quoted with apostrophes or double quotes, and a slash ends the list.
// Returns the items read; an empty entry stands for a null value (two commas in a row). Fails
// (nullopt) when fewer than `wanted` items are present before the end of the line.
std::optional<std::vector<std::optional<std::string>>> readitems(std::string_view line,
                                                                 std::size_t wanted);

}  // namespace tulm::script
