// Module and configuration directories, key lookup in a configuration file
// and the two environment-driven file checks.
#include <stdlib.h>
#include <sys/stat.h>

#include <memory>
#include <mutex>

#include "platform/internal.h"

namespace corvel {
namespace platform {

namespace {

constexpr size_t kDirSize = 64;
constexpr const char* kDefaultDir = "/ext/demo/wifi/";

// Written once by Velmo_Wifi_Init, read by every path join; the small lock
// keeps a join from seeing half a copy.
std::mutex g_dirLock;
std::string g_moduleDir;
std::string g_configDir;

using File = std::unique_ptr<FILE, int (*)(FILE*)>;

// Builds dir + name into the caller's buffer, then tests it.
int CheckInDirectory(const std::string& dir, const char* name, char* out, bool announce) {
  std::string path = dir + name;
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

bool WpaControlDir(std::string* dir) {
  char value[64] = {0};
  if (Velmo_Seek_KeyValue(ConfigPath("wpa_supplicant.conf").c_str(), "ctrl_interface", value) != 0)
    return false;
  size_t n = strlen(value);
  if (n > 0 && value[n - 1] == '\n') --n;
  dir->assign(value, n < 47 ? n : 47);
  return true;
}

}  // namespace platform
}  // namespace corvel

using namespace corvel::platform;

int Velmo_Seek_KeyValue(const char* path, const char* key, char* out) {
  if (path == nullptr || key == nullptr || out == nullptr) return -1;
  memset(out, 0, 4);
  File file(fopen(path, "re"), fclose);
  if (!file) {
    printf("open error %s\n", path);
    return -1;
  }
  const size_t keyLen = strlen(key);
  char line[1024];
  while (fgets(line, sizeof line, file.get()) != nullptr) {
    const char* hit = strstr(line, key);
    if (hit == nullptr) continue;
    const char* value = hit + keyLen;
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
  return NoThrow(-1, [&] { return CheckFileExist("WIFI_PATH_KO", name, out, false); });
}

int Velmo_Check_FileExist_Conf(const char* name, char* out) {
  return NoThrow(-1, [&] { return CheckFileExist("WIFI_PATH_CONF", name, out, true); });
}
