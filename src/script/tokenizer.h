// The tokenizer: takes the next token from the front of the token buffer, classifies it by trying
// a fixed sequence of recognisers, and leaves its type, text and value in the token state.
#pragma once

#include <string>
#include <string_view>

#include "script/script.h"

namespace tulm::script {

// Reads the next token; the node receives the token's source position.
void gettoken(ScriptEnv& env, Node& node);

// A command word at the front of buf: its code (0 when there is none), the number of characters
// it takes (name plus '>' or '!') and the block flag f (+1 '>', -1 '!', 0 none). Errors about a
// misplaced '>' or '!' end the run.
struct CommandMatch {
  int32_t code = 0;
  int32_t length = 0;
  int32_t flag = 0;
};
CommandMatch identcommand(ScriptEnv& env, std::string_view buf);

// An array identifier at the front of the token buffer: its array number (0 when there is
// none) and length. A new identifier is added to the array table.
struct ArrayMatch {
  int32_t code = 0;
  int32_t length = 0;
};
ArrayMatch identarray(ScriptEnv& env);

// True when the token buffer starts with two upper-case letters.
bool nexttokenisarray(const Script& script);

bool digit(char c);
bool upcase(char c);
bool lowcase(char c);

// Replaces the word TAB before or after a comma by a quoted tab character (up to ten of each).
void replacetabs(std::string& text);

// List-directed rendering of a debugging line: a blank, the text, then each value as I12.
std::string listed(std::string_view text, std::initializer_list<int64_t> values = {});

}  // namespace tulm::script
