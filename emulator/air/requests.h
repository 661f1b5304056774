// The request table of the air: every request of emulator/PROTOCOL.md as
// verb, arity and handler, and the dispatch over it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

namespace corvel_emu {

class Air;
struct Node;

struct Request {
  const std::vector<std::string>& words;  // words[0] is the verb
  pid_t peerPid;                          // the client's pid (SO_PEERCRED)
  // The air's lock: held when the handler runs, unless its entry says it
  // waits (a modelled delay) and locks by itself.
  std::unique_lock<std::mutex>& lock;
};

using RequestHandler = std::string (*)(Air&, Request&);

enum class Locking { Held, ByHandler };

struct RequestSpec {
  const char* verb;
  size_t minWords;  // the verb counts
  size_t maxWords;
  // Reply to a wrong number of words; without one the request is unknown.
  const char* usage;
  Locking locking;
  RequestHandler handler;
};

constexpr size_t kAnyWords = std::numeric_limits<size_t>::max();

// Requests of the node side (driver shim, insmod/rmmod, daemons).
const std::vector<RequestSpec>& nodeRequests();
// Control requests (corvel-emu).
const std::vector<RequestSpec>& controlRequests();

// Parses one request line, finds its entry and runs it.
std::string dispatchRequest(Air& air, const std::string& line, pid_t peerPid);

// Reply lines: data lines, then "OK" or "ERR <text>".
std::string okReply(const std::vector<std::string>& lines = {});
std::string errReply(const std::string& text);

// Beacon user data: the driver's insert_data buffer, less its NUL.
constexpr size_t kMaxUserData = 2047;

// A node with a driver (routers are served by the air itself); null when
// unknown.
Node* radioNode(Air& air, const std::string& name);

// Argument words.
bool toInt(const std::string& s, long* out);
bool toDouble(const std::string& s, double* out);
bool isHex(const std::string& s);  // lower- or upper-case hex of whole bytes, or "-"

}  // namespace corvel_emu
