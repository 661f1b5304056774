// corvel-ctl --json: a node's text reply as one JSON object.
//
//   status:  each "key value..." line becomes "key": "value..." (a key given
//            on several lines becomes an array);
//   paired:  the MAC lines become "paired": [..];
//   always:  "ok": true/false and "result": the text of the last line.
#pragma once

#include <string>
#include <vector>

namespace corvel_app {

// JSON string literal of a text (quotes, backslash, control characters
// escaped; bytes from 0x80 passed through).
std::string jsonString(const std::string& text);

// The reply lines of `command` (without line ends; the last one is "OK ..."
// or "ERR ...") as a JSON object on one line.
std::string replyToJson(const std::string& command, const std::vector<std::string>& lines);

}  // namespace corvel_app
