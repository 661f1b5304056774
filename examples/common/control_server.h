// The node's control socket: a UNIX stream socket (mode 0600) that takes one
// request line per connection and answers with the handler's reply. Every
// connection runs on a thread of its own, so a long command (pairing runs
// for many seconds) does not hold up "status" or "stop-pair".
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/unique_fd.h"

namespace corvel_app {

// Lines a command sends before its reply: progress of a long command, or
// the events an "events" request follows. Each line goes out at once.
class ReplyStream {
 public:
  explicit ReplyStream(int fd) : fd_(fd) {}
  // Sends one line (a line end is added); false once the client is gone.
  bool line(const std::string& text);
  // True when the client has closed its end.
  bool clientGone() const;

 private:
  int fd_;
  bool gone_ = false;
};

class ControlServer {
 public:
  // Gets the request's words and a stream for lines sent ahead of the
  // reply; returns the rest of the reply (lines, last one "OK ..." or
  // "ERR ...").
  using Handler = std::function<std::string(const std::vector<std::string>&, ReplyStream&)>;

  ControlServer() = default;
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;
  ~ControlServer();

  // Binds the socket. A socket file left by a dead instance is replaced;
  // one that answers belongs to a running instance and is an error.
  std::string open(const std::string& path);
  // Accepts connections on the calling thread until stop().
  void run(const Handler& handler);
  // Ends run(), then waits up to `wait` for running requests to finish.
  // Returns false when some are still running.
  bool stop(std::chrono::milliseconds wait);

 private:
  void serve(UniqueFd client);

  Handler handler_;
  std::string path_;
  UniqueFd listenFd_;
  UniqueFd wakeRead_, wakeWrite_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable idle_;
  int active_ = 0;
};

// Client side: sends one request and returns the reply; "" and `error` set
// when the socket cannot be reached.
std::string controlRequest(const std::string& socketPath, const std::string& line,
                           std::string& error);

// Client side, line by line: onLine gets every reply line (without its line
// end) as it arrives. idleTimeoutMs > 0: gives up with `error` set when the
// node sends nothing for that long (0: waits as long as it takes). Returns
// the last line, which tells the outcome.
std::string controlRequestLines(const std::string& socketPath, const std::string& line,
                                int idleTimeoutMs,
                                const std::function<void(const std::string&)>& onLine,
                                std::string& error);

}  // namespace corvel_app
