// Module and configuration directories, key lookup in a configuration file
// and the two environment-driven file checks.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <memory>
#include <mutex>

#include "platform/internal.h"
#include "platform/parse.h"

namespace corvel {
namespace platform {

namespace {

constexpr size_t kDirSize = 64;
// Used when the environment variable is unset. It ends in "/" because the file name is appended
// without a separator.
constexpr const char* kDefaultDir = "/ext/demo/wifi/";
// Longest control directory WpaControlDir accepts.
constexpr size_t kMaxControlDir = 47;

// Written once by Velmo_Wifi_Init, read by every path join; the small lock
// keeps a join from seeing half a copy.
std::mutex g_dirLock;
// Empty until SetDirectories runs, so paths built before then begin with "/".
std::string g_moduleDir;
std::string g_configDir;

using File = std::unique_ptr<FILE, int (*)(FILE*)>;

// Builds dir + name into the caller's buffer, then tests it. A path that
// would not fit the buffer the caller was told to pass is refused before a
// byte of it is written.
int CheckInDirectory(const std::string& dir, const char* name, char* out, bool announce) {
  // dir and name are joined as they are, so dir must end with its own "/".
  std::string path = dir + name;
  if (path.size() >= CORVEL_FILE_PATH_MAX) {
    printf("file path too long (%zu characters, at most %d)\n", path.size(),
           CORVEL_FILE_PATH_MAX - 1);
    return -1;
  }
  // The path is copied out before the existence test, so out holds it when that test fails too.
  memcpy(out, path.c_str(), path.size() + 1);
  if (!FileExists(path)) {
    printf("file not exisit %s\n", out);
    return -1;
  }
  if (announce) printf("Velmo_Check_FileExist_Conf:%s\n", out);
  return 0;
}

int CheckFileExist(const char* envName, const char* name, char* out, bool announce) {
  if (name == nullptr || out == nullptr) return -1;
  const char* dir = getenv(envName);
  // A set variable is used without checking that its directory exists, and its hits are never
  // announced. Only the default directory is tested first.
  if (dir != nullptr) return CheckInDirectory(dir, name, out, false);
  if (!FileExists(kDefaultDir)) {
    printf("wifi config path err default %s\n", kDefaultDir);
    return -1;
  }
  return CheckInDirectory(kDefaultDir, name, out, announce);
}

}  // namespace

void SetDirectories(const char* moduleDir, const char* configDir) {
  std::lock_guard<std::mutex> lock(g_dirLock);
  // strnlen stops at 64, so the input needs no terminator within its first 64 bytes.
  g_moduleDir.assign(moduleDir, strnlen(moduleDir, kDirSize));
  g_configDir.assign(configDir, strnlen(configDir, kDirSize));
}

std::string ModulePath(const char* name) {
  std::lock_guard<std::mutex> lock(g_dirLock);
  return g_moduleDir + "/" + name;
}

std::string ConfigPath(const char* name) {
  std::lock_guard<std::mutex> lock(g_dirLock);
  return g_configDir + "/" + name;
}

bool FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

bool ReadWholeFile(const std::string& path, int openFlags, size_t maxBytes, std::string* text) {
  UniqueFd fd(open(path.c_str(), openFlags | O_CLOEXEC));
  if (!fd.valid()) return false;
  // *text is cleared only after the open succeeds. After a read error or EFBIG it holds what was
  // read so far.
  text->clear();
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    // Checked before appending, so the text never grows past maxBytes.
    if (text->size() + size_t(n) > maxBytes) {
      errno = EFBIG;
      return false;
    }
    text->append(buf, size_t(n));
  }
}

bool WpaControlDir(std::string* dir) {
  const std::string path = ConfigPath("wpa_supplicant.conf");
  std::string text, value;
  if (!ReadTextFile(path, &text)) {
    printf("open error %s\n", path.c_str());
    return false;
  }
  if (!FindConfigValue(text, "ctrl_interface", &value)) {
    printf("get key %s fail\n", "ctrl_interface");
    return false;
  }
  if (!ControlDirOfValue(value, kMaxControlDir, dir)) {
    printf("ctrl_interface: no directory of at most %zu characters\n", kMaxControlDir);
    return false;
  }
  return true;
}

}  // namespace platform
}  // namespace corvel

using namespace corvel::platform;

int Velmo_Seek_KeyValue(const char* path, const char* key, char* out) {
  if (path == nullptr || key == nullptr || out == nullptr) return -1;
  // Clears only the first 4 bytes. out must hold 64 bytes, since up to 63 bytes and a terminator
  // are written.
  memset(out, 0, 4);
  File file(fopen(path, "re"), fclose);
  if (!file) {
    printf("open error %s\n", path);
    return -1;
  }
  const size_t keyLen = strlen(key);
  char line[1024];
  while (fgets(line, sizeof line, file.get()) != nullptr) {
    // strstr finds the key anywhere in the line, so a comment or a longer key that contains it
    // also matches, and the first such line wins. Example: key "channel" on "channel=6\n" gives
    // "6\n", with the line end kept from fgets.
    const char* hit = strstr(line, key);
    if (hit == nullptr) continue;
    const char* value = hit + keyLen;
    // A key at the very end of a line gives an empty value.
    if (*value != '\0') ++value;  // the separator, normally "="
    size_t n = strnlen(value, 63);
    memcpy(out, value, n);
    out[n] = '\0';
    return 0;
  }
  printf("get key %s fail\n", key);
  return -1;
}

int Velmo_Check_FileExist_Ko(const char* name, char* out) {
  // WIFI_PATH_KO names the directory, and a found path is never announced.
  return NoThrow(-1, [&] { return CheckFileExist("WIFI_PATH_KO", name, out, false); });
}

int Velmo_Check_FileExist_Conf(const char* name, char* out) {
  // The found path is announced only when it comes from the default directory.
  return NoThrow(-1, [&] { return CheckFileExist("WIFI_PATH_CONF", name, out, true); });
}
