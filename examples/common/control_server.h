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

class ControlServer {
public:
    // Gets the request's words; returns the whole reply (lines, last one
    // "OK ..." or "ERR ...").
    using Handler = std::function<std::string(const std::vector<std::string>&)>;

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

}  // namespace corvel_app
