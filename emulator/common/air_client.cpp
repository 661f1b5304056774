/*
 * Client for the air daemon's line protocol. airRequestAt opens a Unix stream socket for each
 * request, sends one newline-terminated line, then collects newline-split data lines into an
 * AirReply until a line equal to "OK" or starting with "ERR". airRequest takes the socket path
 * from airSocketPath. hexEncode and hexDecode carry byte strings inside request words, and
 * splitWords cuts reply lines into words.
 */
#include "air_client.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace corvel_emu {

namespace {

// Closes the socket on every early return of airRequestAt; copying is deleted so the descriptor is
// never closed twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Loops because send may take only part of the buffer. MSG_NOSIGNAL turns a closed peer into an
// error return instead of a SIGPIPE, and EINTR retries without advancing.
bool writeAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string airSocketPath() {
  const char* dir = std::getenv("CORVEL_EMU_DIR");
  // An unset variable and an empty one both fall back to the default kit directory.
  std::string d = dir && *dir ? dir : "/var/lib/corvel-emu/default";
  return d + "/air.sock";
}

AirReply airRequest(const std::string& line) { return airRequestAt(airSocketPath(), line); }

AirReply airRequestAt(const std::string& path, const std::string& line, int timeoutMs) {
  AirReply r;
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) {
    r.error = std::string("transport: socket: ") + std::strerror(errno);
    return r;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path also needs room for the terminating NUL, so a path exactly as long as sun_path is
  // refused as well.
  if (path.size() >= sizeof(addr.sun_path)) {
    r.error = "transport: socket path too long";
    return r;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    r.error = std::string("transport: connect ") + path + ": " + std::strerror(errno);
    return r;
  }
  // Example: 2500 ms gives tv = {2, 500000}. When the timeout passes, recv fails and the loop
  // reports a closed connection.
  if (timeoutMs > 0) {
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  if (!writeAll(fd.get(), line + "\n")) {
    r.error = std::string("transport: send: ") + std::strerror(errno);
    return r;
  }
  std::string buf;
  char chunk[4096];
  for (;;) {
    size_t nl;
    // Complete lines are handled before reading more, so several lines in one recv and a line
    // split over two recvs both work. Bytes after the final OK or ERR are dropped.
    while ((nl = buf.find('\n')) != std::string::npos) {
      std::string l = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      if (l == "OK") {
        r.ok = true;
        return r;
      }
      if (l.compare(0, 3, "ERR") == 0) {
        // "ERR busy" yields "busy"; a bare "ERR" yields "error".
        r.error = l.size() > 4 ? l.substr(4) : "error";
        return r;
      }
      r.lines.push_back(l);
    }
    ssize_t n = ::recv(fd.get(), chunk, sizeof(chunk), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      r.error = "transport: connection closed before reply";
      return r;
    }
    buf.append(chunk, static_cast<size_t>(n));
  }
}

std::string hexEncode(const std::string& bytes) {
  // Empty input becomes "-" so the value still forms one word. Example: bytes 0x0a 0xff give
  // "0aff".
  if (bytes.empty()) return "-";
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string hexDecode(const std::string& hex) {
  std::string out;
  if (hex == "-") return out;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Decoding stops at the first pair holding a non-hex digit and drops an odd trailing digit. It
  // keeps the bytes decoded so far and accepts upper case.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    int hi = val(hex[i]), lo = val(hex[i + 1]);
    if (hi < 0 || lo < 0) break;
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

std::vector<std::string> splitWords(const std::string& line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    size_t j = line.find(' ', i);
    if (j == std::string::npos) j = line.size();
    // Runs of spaces give no empty words: "a  b " gives {"a", "b"}.
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

}  // namespace corvel_emu
