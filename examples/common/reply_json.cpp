/*
 * Converts the text lines of a node's control reply into a JSON object on one line. The last line
 * supplies ok and result. The lines before it become either a paired array or key-value members,
 * and jsonString escapes every string.
 */
#include "common/reply_json.h"

#include <cstdio>
#include <map>

namespace corvel_app {

std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string replyToJson(const std::string& command, const std::vector<std::string>& lines) {
  std::vector<std::string> body(lines);
  std::string last;
  if (!body.empty()) {
    last = body.back();
    body.pop_back();
  }
  const bool ok = last.compare(0, 2, "OK") == 0;
  // result is the text after the first space: "OK saved" gives "saved" and "OK" alone gives an
  // empty result. A longer line with no space is kept whole, because npos + 1 wraps to 0.
  const std::string result = last.size() > 3 ? last.substr(last.find(' ') + 1) : "";
  std::string out =
      "{\"ok\":" + std::string(ok ? "true" : "false") + ",\"result\":" + jsonString(result);

  if (command == "paired") {
    out += ",\"paired\":[";
    bool first = true;
    for (const auto& l : body) {
      if (l.empty() || l[0] == '(') continue;  // remarks such as "(MACs are not shown ...)"
      out += (first ? "" : ",") + jsonString(l);
      first = false;
    }
    return out + "]}";
  }

  // Key order as sent; repeated keys collect into an array.
  std::vector<std::string> order;
  std::map<std::string, std::vector<std::string>> values;
  for (const auto& l : body) {
    if (l.empty()) continue;
    const auto sp = l.find(' ');
    const std::string key = l.substr(0, sp);
    const std::string value = sp == std::string::npos ? "" : l.substr(sp + 1);
    // order keeps each key's first appearance, and a repeated key only appends. "peer a" followed
    // by "peer b" yields "peer":["a","b"].
    if (values.find(key) == values.end()) order.push_back(key);
    values[key].push_back(value);
  }
  for (const auto& key : order) {
    if (key == "ok" || key == "result") continue;  // never shadow the outcome
    const auto& v = values[key];
    out += "," + jsonString(key) + ":";
    if (v.size() == 1) {
      out += jsonString(v[0]);
    } else {
      out += "[";
      for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + jsonString(v[i]);
      out += "]";
    }
  }
  return out + "}";
}

}  // namespace corvel_app
