/*
 * Wraps POSIX calls for atomic file replacement, bounded reads of regular files, recursive
 * directory creation and wiping of secrets. Each call returns an empty string on success or an
 * error text built from errno. readFirstLine builds on readFileLimited, and writeFileAtomic uses
 * directoryOf to put its temporary file beside the target.
 */
#include "common/file_util.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "common/unique_fd.h"

namespace corvel_app {

namespace {

// Call this before anything else that could change errno, so strerror describes the failure being
// reported.
std::string errnoText(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + strerror(errno);
}

bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

std::string directoryOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  // "/etc" gives "/", "a/b" gives "a", and "file" gives ".".
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string writeFileAtomic(const std::string& path, const void* data, size_t size, mode_t mode) {
  const std::string dir = directoryOf(path);
  auto slash = path.find_last_of('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // The leading dot hides the temporary file, and mkostemp replaces the six X characters with a
  // unique suffix.
  std::string tmpl = dir + "/." + base + ".XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');

  UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd.valid()) return errnoText("cannot create a temporary file for", path);
  const std::string tmp(name.data());
  auto fail = [&](const std::string& what) {
    std::string err = errnoText(what, path);
    ::unlink(tmp.c_str());
    return err;
  };
  if (::fchmod(fd.get(), mode) != 0) return fail("cannot set the mode of");
  if (!writeAll(fd.get(), static_cast<const char*>(data), size)) return fail("cannot write");
  if (::fsync(fd.get()) != 0) return fail("cannot flush");
  // close is called on the released descriptor so that its error can still be reported here.
  if (::close(fd.release()) != 0) return fail("cannot close");
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("cannot rename into");
  UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // After the rename the new content is already in place, so no temporary file is unlinked on this
  // path.
  if (!dirFd.valid() || ::fsync(dirFd.get()) != 0)
    return errnoText("written, but cannot flush the directory of", path);
  return "";
}

std::string readFileLimited(const std::string& path, size_t limit, std::string& out,
                            bool& truncated) {
  out.clear();
  truncated = false;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  // ENOENT comes back as the bare word "missing" so callers can tell it apart from other errors.
  if (!fd.valid()) return errno == ENOENT ? "missing" : errnoText("cannot open", path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errnoText("cannot stat", path);
  if (!S_ISREG(st.st_mode)) return path + " is not a regular file";
  char buf[4096];
  for (;;) {
    ssize_t r = ::read(fd.get(), buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      return errnoText("cannot read", path);
    }
    if (r == 0) break;
    // out never grows past limit, so room cannot wrap. With limit 4096 and out at 4000, a
    // 4096-byte read keeps 96 bytes and sets truncated.
    size_t room = limit - out.size();
    if (static_cast<size_t>(r) > room) {
      out.append(buf, room);
      truncated = true;
      break;
    }
    out.append(buf, static_cast<size_t>(r));
  }
  return "";
}

std::string readFirstLine(const std::string& path, std::string& line) {
  std::string text;
  bool truncated = false;
  std::string err = readFileLimited(path, 4096, text, truncated);
  if (err == "missing") err = path + " does not exist";
  if (!err.empty()) return err;
  auto end = text.find('\n');
  // When there is no newline, end is npos and the whole text becomes the line.
  line.assign(text, 0, end);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  wipe(text);
  return "";
}

std::string makeDirectories(const std::string& path, mode_t mode) {
  if (path.empty()) return "empty directory name";
  std::string partial;
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 skips a leading slash, so "/a/b" creates "/a" and then "/a/b".
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST)
      return errnoText("cannot create directory", partial);
  }
  struct stat st {};
  // This stat catches a path that already existed as a non-directory, because EEXIST was accepted
  // above.
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return path + " is not a directory";
  return "";
}

void wipe(std::string& secret) {
  // explicit_bzero is not optimised away, unlike a plain memset done just before release.
  if (!secret.empty()) explicit_bzero(&secret[0], secret.size());
  secret.clear();
}

}  // namespace corvel_app
