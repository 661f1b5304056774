// The control socket's protocol: one request line per connection, words
// separated by spaces; a word that holds spaces, quotes or backslashes is
// written in double quotes with \" and \\ inside. The reply is zero or more
// lines, then a last line "OK ..." or "ERR ...".
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvel_app {

// Splits a request line; nullopt for an unterminated quote, a control
// character or a line break.
std::optional<std::vector<std::string>> splitRequest(const std::string& line);
// Quotes one word so that splitRequest gives it back unchanged.
std::string quoteWord(const std::string& word);
std::string joinRequest(const std::vector<std::string>& words);

// key=value arguments of a command (words from index `first`). Refuses a
// word without "=", an unknown key and a key given twice.
struct KeyValues {
  std::map<std::string, std::string> values;
  std::string error;
};
KeyValues parseKeyValues(const std::vector<std::string>& words, size_t first,
                         const std::vector<std::string>& allowedKeys);

}  // namespace corvel_app
