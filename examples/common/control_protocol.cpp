/*
 * Splits request lines into words under a small quoting rule, quotes words so that they survive
 * the round trip, and checks key=value arguments against a list of allowed keys.
 */
#include "common/control_protocol.h"

#include <algorithm>

namespace corvel_app {

std::optional<std::vector<std::string>> splitRequest(const std::string& line) {
  std::vector<std::string> words;
  size_t i = 0;
  const size_t n = line.size();
  while (i < n) {
    if (line[i] == ' ' || line[i] == '\t') {
      ++i;
      continue;
    }
    std::string word;
    bool quoted = false;
    // Inside quotes, a space or tab belongs to the word. A quote can open or close in the middle
    // of a word, so a"b c"d gives the single word ab cd.
    while (i < n && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      const unsigned char c = static_cast<unsigned char>(line[i]);
      if (c < 0x20 && c != '\t') return std::nullopt;
      if (c == '"') {
        quoted = !quoted;
        ++i;
      } else if (c == '\\' && quoted) {
        // Outside quotes a backslash is an ordinary character. Inside them, a backslash at the
        // very end of the line has nothing to escape, so the line is refused.
        if (i + 1 >= n) return std::nullopt;
        // An escape does not make a control character acceptable.
        const unsigned char e = static_cast<unsigned char>(line[i + 1]);
        if (e < 0x20 && e != '\t') return std::nullopt;
        word += line[i + 1];
        i += 2;
      } else {
        word += line[i++];
      }
    }
    if (quoted) return std::nullopt;
    words.push_back(std::move(word));
  }
  return words;
}

std::string quoteWord(const std::string& word) {
  // An empty word is quoted as "" so that it does not vanish between the spaces.
  if (!word.empty() && word.find_first_of(" \t\"\\") == std::string::npos) return word;
  std::string out = "\"";
  for (char c : word) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string joinRequest(const std::vector<std::string>& words) {
  std::string line;
  for (const auto& w : words) {
    if (!line.empty()) line += ' ';
    line += quoteWord(w);
  }
  return line;
}

KeyValues parseKeyValues(const std::vector<std::string>& words, size_t first,
                         const std::vector<std::string>& allowedKeys) {
  KeyValues kv;
  for (size_t i = first; i < words.size(); ++i) {
    const auto eq = words[i].find('=');
    // eq == 0 refuses a word such as "=x", whose key would be empty.
    if (eq == std::string::npos || eq == 0) {
      kv.error = "expected key=value arguments";  // the word itself may be a secret
      return kv;
    }
    const std::string key = words[i].substr(0, eq);
    if (std::find(allowedKeys.begin(), allowedKeys.end(), key) == allowedKeys.end()) {
      kv.error = "unknown argument \"" + key + "\"";
      return kv;
    }
    // emplace reports false in .second when the key is already in the map, which is how a repeated
    // key is caught.
    if (!kv.values.emplace(key, words[i].substr(eq + 1)).second) {
      kv.error = key + " is given twice";
      return kv;
    }
  }
  return kv;
}

}  // namespace corvel_app
