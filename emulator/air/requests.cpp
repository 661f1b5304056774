/*
 * Formats replies, parses argument words and dispatches request lines. Dispatch maps the first
 * word to an entry of the node or control table and checks the word count against that entry. It
 * takes the air's lock only for entries marked Held, then runs the handler with the lock in the
 * Request.
 */
#include "requests.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "air.h"
#include "air_client.h"

namespace corvel_emu {

std::string okReply(const std::vector<std::string>& lines) {
  std::string r;
  for (const auto& l : lines) r += l + "\n";
  return r + "OK\n";
}

std::string errReply(const std::string& text) { return "ERR " + text + "\n"; }

bool toInt(const std::string& s, long* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  // errno is cleared first because strtol sets it only on failure such as overflow. end must reach
  // the NUL, so "12x" is rejected.
  errno = 0;
  long v = std::strtol(s.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return false;
  *out = v;
  return true;
}

bool toDouble(const std::string& s, double* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(s.c_str(), &end);
  // isfinite also rejects "inf" and "nan", which strtod accepts.
  if (errno != 0 || *end != '\0' || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

bool isHex(const std::string& s) {
  if (s == "-") return true;
  // An odd length cannot be whole bytes: "abc" fails, while "0aFF" passes.
  if (s.size() % 2) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

Node* radioNode(Air& air, const std::string& name) {
  Node* n = air.nodes.find(name);
  return n && !n->isRouter() ? n : nullptr;
}

namespace {

const RequestSpec* findSpec(const std::string& verb) {
  // The node table is searched first, so a verb present in both tables resolves to the node entry.
  for (const auto* table : {&nodeRequests(), &controlRequests()})
    for (const auto& spec : *table)
      if (verb == spec.verb) return &spec;
  return nullptr;
}

}  // namespace

std::string dispatchRequest(Air& air, const std::string& line, pid_t peerPid) {
  std::vector<std::string> words = splitWords(line);
  if (words.empty()) return errReply("empty request");
  const RequestSpec* spec = findSpec(words[0]);
  if (!spec) return errReply("unknown request");
  if (words.size() < spec->minWords || words.size() > spec->maxWords)
    return errReply(spec->usage ? spec->usage : "unknown request");
  // The lock is deferred so that ByHandler handlers receive it unlocked. A Held lock is released
  // when the function returns, after the handler has built its reply.
  std::unique_lock<std::mutex> lk(air.mu, std::defer_lock);
  if (spec->locking == Locking::Held) lk.lock();
  Request req{words, peerPid, lk};
  return spec->handler(air, req);
}

}  // namespace corvel_emu
