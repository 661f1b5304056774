/*
 * Serves the node's UNIX control socket and provides its client side. open binds under a 0600
 * umask and creates a wake pipe. run polls the listening socket and the pipe, and hands each
 * connection to a detached thread that runs serve; active_ counts these threads under mutex_.
 * serve checks the peer, reads and splits one line, calls the handler and sends the reply. stop
 * writes to the pipe and waits on idle_ for active_ to reach zero.
 */
#include "common/control_server.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "common/control_protocol.h"

namespace corvel_app {

namespace {

constexpr size_t kMaxRequest = 4096;
constexpr int kMaxConnections = 8;

bool fillAddress(const std::string& path, struct sockaddr_un& addr) {
  // sun_path must also hold the terminating NUL, so a path of sizeof sun_path characters is
  // refused; the memset supplies that NUL.
  if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  return true;
}

UniqueFd connectTo(const std::string& path) {
  struct sockaddr_un addr;
  if (!fillAddress(path, addr)) {
    errno = ENAMETOOLONG;
    return UniqueFd();
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fd;
  if (::connect(fd.get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0)
    return UniqueFd();
  return fd;
}

bool sendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    // MSG_NOSIGNAL turns a send to a closed peer into an EPIPE error instead of a SIGPIPE that
    // would end the process.
    ssize_t w = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

bool ReplyStream::line(const std::string& text) {
  if (gone_) return false;
  // Once a send fails, gone_ stays set and later lines are dropped without another attempt.
  if (!sendAll(fd_, text + "\n")) gone_ = true;
  return !gone_;
}

bool ReplyStream::clientGone() const {
  if (gone_) return true;
  // The client half-closes after its request; only a full close is "gone".
  struct pollfd pfd = {fd_, 0, 0};
  // poll reports POLLHUP and POLLERR even when no events are requested, so a zero timeout checks
  // the socket without blocking.
  return ::poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLHUP | POLLERR)) != 0;
}

ControlServer::~ControlServer() {
  // Requests still running use this object: wait for them.
  stop(std::chrono::hours(24 * 365));
}

std::string ControlServer::open(const std::string& path) {
  struct sockaddr_un addr;
  if (!fillAddress(path, addr)) return "control socket path too long: " + path;
  // A successful connect means a live server owns the path; the file is unlinked and bound again
  // only when nothing answers.
  if (connectTo(path).valid()) return "another instance answers on " + path;
  ::unlink(path.c_str());  // left by an instance that died

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return std::string("socket: ") + strerror(errno);
  // Created 0600 from the start: no window in which others could connect.
  const mode_t old = ::umask(0177);
  const int rc = ::bind(fd.get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (rc != 0) return "cannot bind " + path + ": " + strerror(errno);
  if (::listen(fd.get(), 8) != 0) return "cannot listen on " + path + ": " + strerror(errno);
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) return std::string("pipe: ") + strerror(errno);
  wakeRead_.reset(pipeFds[0]);
  wakeWrite_.reset(pipeFds[1]);
  listenFd_ = std::move(fd);
  path_ = path;
  return "";
}

void ControlServer::run(const Handler& handler) {
  handler_ = handler;
  while (!stopping_) {
    struct pollfd fds[2] = {{listenFd_.get(), POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A byte in the wake pipe ends the loop even when a connection is waiting.
    if (stopping_ || (fds[1].revents & POLLIN) != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    UniqueFd client(::accept4(listenFd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client.valid()) continue;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // At most kMaxConnections (8) requests run at once; a ninth gets an ERR line and its socket
      // closes as client leaves scope.
      if (active_ >= kMaxConnections) {
        sendAll(client.get(), "ERR too many requests at once\n");
        continue;
      }
      ++active_;
    }
    try {
      std::thread([this, c = std::move(client)]() mutable { serve(std::move(c)); }).detach();
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex_);
      --active_;
    }
  }
}

void ControlServer::serve(UniqueFd client) {
  std::string reply;
  try {
    // Only the owner of the node (root on a device) may command it; the
    // socket mode already says so, the peer check keeps it so if the
    // mode is changed by hand.
    struct ucred cred {};
    socklen_t len = sizeof cred;
    // The 5-second receive timeout limits how long a silent client can hold one of the eight
    // slots.
    struct timeval timeout {
      5, 0
    };
    ::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string line;
    if (::getsockopt(client.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
        (cred.uid != 0 && cred.uid != ::geteuid())) {
      reply = "ERR permission denied\n";
    } else {
      char buf[512];
      // Reading stops at the first line end, at end of stream, or once more than kMaxRequest bytes
      // have arrived; a longer line is then refused as malformed.
      while (line.find('\n') == std::string::npos && line.size() <= kMaxRequest) {
        ssize_t r = ::recv(client.get(), buf, sizeof buf, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        line.append(buf, static_cast<size_t>(r));
      }
      const auto nl = line.find('\n');
      if (nl != std::string::npos) line.resize(nl);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      auto words = line.size() > kMaxRequest ? std::nullopt : splitRequest(line);
      if (!words)
        reply = "ERR malformed request\n";
      else if (words->empty())
        reply = "ERR empty request\n";
      else {
        ReplyStream stream(client.get());
        reply = handler_(*words, stream);
      }
      // The request line may carry a secret, so its bytes are wiped before the string is freed.
      if (!line.empty()) explicit_bzero(&line[0], line.size());
    }
  } catch (const std::exception& e) {
    reply = std::string("ERR internal error: ") + e.what() + "\n";
  } catch (...) {
    reply = "ERR internal error\n";
  }
  // A non-empty reply gets a final line end when the handler left it off; an empty reply sends
  // nothing.
  if (!reply.empty() && reply.back() != '\n') reply += '\n';
  sendAll(client.get(), reply);
  client.reset();
  std::lock_guard<std::mutex> lock(mutex_);
  if (--active_ == 0) idle_.notify_all();
}

bool ControlServer::stop(std::chrono::milliseconds wait) {
  // Because of exchange, only the first stop writes the wake byte; later calls only wait.
  if (!stopping_.exchange(true) && wakeWrite_.valid()) {
    const char c = 'x';
    (void)!::write(wakeWrite_.get(), &c, 1);
  }
  bool finished;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    finished = idle_.wait_for(lock, wait, [this] { return active_ == 0; });
  }
  if (!path_.empty()) {
    ::unlink(path_.c_str());
    path_.clear();
  }
  return finished;
}

std::string controlRequest(const std::string& socketPath, const std::string& line,
                           std::string& error) {
  std::string reply;
  controlRequestLines(
      socketPath, line, 0, [&](const std::string& l) { reply += l + "\n"; }, error);
  return reply;
}

std::string controlRequestLines(const std::string& socketPath, const std::string& line,
                                int idleTimeoutMs,
                                const std::function<void(const std::string&)>& onLine,
                                std::string& error) {
  UniqueFd fd = connectTo(socketPath);
  if (!fd.valid()) {
    error = "cannot reach " + socketPath + ": " + strerror(errno);
    return "";
  }
  if (!sendAll(fd.get(), line + "\n")) {
    error = std::string("cannot send: ") + strerror(errno);
    return "";
  }
  ::shutdown(fd.get(), SHUT_WR);
  std::string pending, last;
  char buf[1024];
  for (;;) {
    struct pollfd pfd = {fd.get(), POLLIN, 0};
    const int ready = ::poll(&pfd, 1, idleTimeoutMs > 0 ? idleTimeoutMs : -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      error = "no answer within " + std::to_string(idleTimeoutMs / 1000) + " s";
      return last;
    }
    ssize_t r = ::recv(fd.get(), buf, sizeof buf, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    pending.append(buf, static_cast<size_t>(r));
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
      last = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      onLine(last);
    }
  }
  // A last line without a line end still reaches onLine and becomes the returned outcome.
  if (!pending.empty()) {
    last = pending;
    onLine(last);
  }
  return last;
}

}  // namespace corvel_app
