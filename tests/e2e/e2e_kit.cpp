/*
 * Drives an emulated kit for end-to-end tests: AppKit brings the kit up, writes a random
 * passphrase that every node's application is started with, and adds recorders and cameras through
 * emulator commands whose tail is the command line appLine builds. Node state is read back from
 * the air's NODES reply, and paired devices from the table image each node keeps on disk. The wait
 * helpers poll those readers once a second. When a test has failed, the destructor prints the
 * kit's status and tree, plus the last log lines of each node that is not a router.
 */
#include "e2e_kit.h"

#include "air_client.h"
#include "corvel.h"
#include "wait_until.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

using emutest::quote;
using emutest::Result;

namespace e2e {

namespace {

// Splits on any whitespace, so an empty or blank line gives an empty vector.
std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

// A trailing newline adds no empty last element.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

// A file that cannot be opened reads as an empty string; table() relies on that to see a wrong
// size.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each digit takes the low 4 bits of one draw, so 20 digits give a 20-character string.
std::string randomHex(int digits) {
  std::random_device rd;
  std::string s;
  static const char* hex = "0123456789abcdef";
  for (int i = 0; i < digits; ++i) s += hex[rd() & 15];
  return s;
}

// Hop level and path quality (percent) of a beacon payload: bytes 0 and 1
// of the record its Base64 text carries; -1 when there is no payload.
void payloadLevel(const std::string& text, int* level, int* quality) {
  *level = *quality = -1;
  // count is the decoded length; both it and the string size must reach 2 before bytes 0 and 1 are
  // read.
  int count = 0;
  const std::string bytes = base64::Decode(text.c_str(), static_cast<int>(text.size()), count);
  if (count < 2 || bytes.size() < 2) return;
  *level = static_cast<uint8_t>(bytes[0]);
  *quality = static_cast<uint8_t>(bytes[1]);
}

// Little-endian: bytes 01 02 00 00 give 0x0201 = 513. The caller must ensure off+3 is inside b.
uint32_t le32(const std::string& b, size_t off) {
  return static_cast<uint32_t>(static_cast<uint8_t>(b[off])) |
         static_cast<uint32_t>(static_cast<uint8_t>(b[off + 1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[off + 2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[off + 3])) << 24;
}

// Settings of every test node: frequent announcements, a small disconnect
// limit, status lines on change only.
const std::vector<std::string> kCommonFlags = {"--log-level=1", "--status-period=0"};
// Only cameras get these, placed after the common flags and before the caller's own.
const std::vector<std::string> kCameraFlags = {"--announce-period=3", "--disconnect-limit=5"};

// The passphrase file comes first and the caller's flags come last; every word is quoted
// separately.
std::string appLine(const std::string& app, const std::string& passFile,
                    const std::vector<std::string>& a, const std::vector<std::string>& b,
                    const std::vector<std::string>& c) {
  std::string line = quote(app) + " " + quote("--passphrase-file=" + passFile);
  for (const auto* v : {&a, &b, &c})
    for (const auto& f : *v) line += " " + quote(f);
  return line;
}

}  // namespace

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

double Stopwatch::seconds() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void measured(const std::string& key, const std::string& what, double seconds) {
  std::printf("[ MEASURE  ] %s: %.1f s\n", what.c_str(), seconds);
  std::fflush(stdout);
  char v[32];
  std::snprintf(v, sizeof v, "%.1f", seconds);
  ::testing::Test::RecordProperty(key, v);
}

// If "up" fails, up_ stays false and no secret is written, so callers check up() before using the
// kit.
AppKit::AppKit(const std::string& name) : kit_(name) {
  Result r = kit_.emu("up");
  up_ = r.status == 0;
  if (!up_) {
    ADD_FAILURE() << "kit " << name << " did not come up: " << r.out;
    return;
  }
  ::mkdir((kit_.stateDir() + "/secrets").c_str(), 0700);
  writeSecret("passphrase", 20);
}

AppKit::~AppKit() {
  if (::testing::Test::HasFailure()) {
    std::printf("--- kit %s at the failure ---\n%s\n%s", kit_.name().c_str(),
                kit_.emu("status").out.c_str(), kit_.emu("tree").out.c_str());
    for (const auto& [name, n] : nodes()) {
      if (n.kind == "router") continue;
      auto all = lines(log(name));
      // With 100 lines, from is 40 and the last 60 lines are printed; with fewer, the whole log is
      // printed.
      size_t from = all.size() > 60 ? all.size() - 60 : 0;
      std::printf("--- last lines of %s's log ---\n", name.c_str());
      for (size_t i = from; i < all.size(); ++i) std::printf("%s\n", all[i].c_str());
    }
    // CORVEL_TEST_KEEP_LOGS=DIR keeps every node's whole log of a failed test.
    if (const char* dir = std::getenv("CORVEL_TEST_KEEP_LOGS")) {
      ::mkdir(dir, 0700);
      // The whole log of every node, routers included, goes to one file per node, named
      // kit-node.log.
      for (const auto& [name, n] : nodes()) {
        std::ofstream out(std::string(dir) + "/" + kit_.name() + "-" + name + ".log",
                          std::ios::trunc);
        out << log(name);
      }
      std::printf("--- whole logs kept in %s ---\n", dir);
    }
    std::fflush(stdout);
  }
}

// The secret is written under a .tmp name, narrowed to 0600, then renamed, so the final path never
// holds a partial or wider-readable file.
std::string AppKit::writeSecret(const std::string& name, int hexDigits) const {
  std::string path = kit_.stateDir() + "/secrets/" + name;
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << randomHex(hexDigits) << "\n";
  }
  ::chmod(tmp.c_str(), 0600);
  std::rename(tmp.c_str(), path.c_str());
  return path;
}

Result AppKit::addRecorder(const std::string& name, double x, double y,
                           const std::vector<std::string>& flags, const std::string& wired) {
  std::ostringstream args;
  args << "add-recorder " << quote(name) << " --x " << x << " --y " << y;
  if (!wired.empty()) args << " --wired " << quote(wired);
  // The recorder gets the common flags and the caller's flags, but not the camera flags.
  args << " -- " << appLine(CORVEL_RECORDER_APP, passphraseFile(), kCommonFlags, {}, flags);
  return kit_.emu(args.str());
}

Result AppKit::addCamera(const std::string& name, double x, double y,
                         const std::vector<std::string>& flags, const std::string& wired,
                         const std::string& app) {
  std::ostringstream args;
  args << "add-camera " << quote(name) << " --x " << x << " --y " << y;
  if (!wired.empty()) args << " --wired " << quote(wired);
  // An empty app selects the default camera application.
  args << " -- "
       << appLine(app.empty() ? CORVEL_CAMERA_APP : app, passphraseFile(), kCommonFlags,
                  kCameraFlags, flags);
  return kit_.emu(args.str());
}

Result AppKit::link(const std::string& a, const std::string& b, int dbm) const {
  return kit_.emu("link " + quote(a) + " " + quote(b) + " " + std::to_string(dbm));
}

std::map<std::string, Node> AppKit::nodes() const {
  // The air's NODES request (emulator/PROTOCOL.md): one line per node,
  // "NODE key=value ...", byte strings in hex.
  std::map<std::string, Node> out;
  // Times out after 10000 ms; lines that do not start with "NODE " are skipped.
  corvel_emu::AirReply r = corvel_emu::airRequestAt(kit_.stateDir() + "/air.sock", "NODES", 10000);
  for (const auto& l : r.lines) {
    if (l.compare(0, 5, "NODE ") != 0) continue;
    std::map<std::string, std::string> kv;
    for (const auto& w : words(l)) {
      size_t eq = w.find('=');
      // Words without '=' are dropped. A key that is missing reads as an empty string later, so
      // numeric fields then become 0.
      if (eq != std::string::npos) kv[w.substr(0, eq)] = w.substr(eq + 1);
    }
    Node n;
    n.name = kv["name"];
    n.kind = kv["kind"];
    n.pid = std::atoi(kv["pid"].c_str());
    struct stat st {};
    // A node whose app.exit file exists counts as stopped (pid 0), even though the air still lists
    // it.
    if (n.pid > 0 && ::stat((kit_.stateDir() + "/nodes/" + n.name + "/app.exit").c_str(), &st) == 0)
      n.pid = 0;  // the node runs, its application ended
    n.bssid = upper(kv["bssid"]);
    // "-" means the access point is off, whatever apch says.
    n.apChannel = kv["ap"] == "1" ? kv["apch"] : "-";
    n.parent = kv.count("parent") ? kv["parent"] : "-";
    n.signal = std::atoi(kv["sig"].c_str());
    payloadLevel(corvel_emu::hexDecode(kv["ud"]), &n.level, &n.quality);
    // 0 when the node is not in monitor mode.
    n.monitorChannel = kv["monitor"] == "1" ? std::atoi(kv["wlanch"].c_str()) : 0;
    n.ssid = corvel_emu::hexDecode(kv["ssid"]);
    out[n.name] = n;
  }
  return out;
}

Node AppKit::node(const std::string& name) const {
  auto all = nodes();
  auto it = all.find(name);
  // An unknown name gives a default Node.
  return it == all.end() ? Node{} : it->second;
}

bool AppKit::waitUntil(int timeoutS, const std::function<bool()>& pred) const {
  return corvel_test::WaitUntil(pred, std::chrono::seconds(timeoutS), std::chrono::seconds(1));
}

bool AppKit::waitJoined(const std::vector<std::string>& cameras, int timeoutS) const {
  return waitUntil(timeoutS, [&] {
    auto all = nodes();
    for (const auto& c : cameras) {
      if (!all.count(c) || !all[c].joined()) return false;
      // The parent must still be running unless it is a router; otherwise the join is not counted
      // yet.
      const Node& parent = all[all[c].parent];  // still running (the air may not have noticed yet)
      if (!parent.running() && parent.kind != "router") return false;
    }
    return true;
  });
}

std::string AppKit::log(const std::string& node) const {
  return readFile(kit_.stateDir() + "/nodes/" + node + "/node.log");
}

int AppKit::countInLog(const std::string& node, const std::string& text) const {
  std::string all = log(node);
  int n = 0;
  // Counts matches that do not overlap: "aa" is found once in "aaa".
  for (size_t p = all.find(text); p != std::string::npos; p = all.find(text, p + text.size())) ++n;
  return n;
}

Result AppKit::ctl(const std::string& node, const std::string& args) const {
  return kit_.exec(node, quote(CORVEL_CTL_APP) + " " + args);
}

std::string AppKit::address(const std::string& node) const {
  Result r = kit_.exec(node, "ip -4 -o addr show dev br0");
  auto w = words(r.out);
  for (size_t i = 0; i + 1 < w.size(); ++i)
    if (w[i] == "inet") return w[i + 1];
  return "";
}

std::vector<TableEntry> AppKit::table(const std::string& node) const {
  // 1128-byte image: u32 address word, u32 count, 14 entries of 80 bytes
  // (ssid[32], passphrase[32], mac[6]@64, pad[2], channel i32@72, kind i32@76).
  std::string img = readFile(kit_.stateDir() + "/nodes/" + node + "/wifi/paired-devices.bin");
  std::vector<TableEntry> out;
  // Any other size, a missing file included, gives an empty table.
  if (img.size() != 1128) return out;
  uint32_t count = le32(img, 4);
  // count comes from the image but is capped at the 14 slots. Entry 2, for example, starts at byte
  // 168, with its MAC at 232.
  for (uint32_t i = 0; i < count && i < 14; ++i) {
    size_t e = 8 + 80 * i;
    char mac[18];
    const auto* m = reinterpret_cast<const uint8_t*>(img.data() + e + 64);
    std::snprintf(mac, sizeof mac, "%02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3], m[4],
                  m[5]);
    TableEntry t;
    t.mac = mac;
    // The SSID ends at the first NUL, or after 32 bytes.
    t.ssid = std::string(img.data() + e, strnlen(img.data() + e, 32));
    t.channel = static_cast<int>(le32(img, e + 72));
    t.kind = static_cast<int>(le32(img, e + 76));
    out.push_back(t);
  }
  return out;
}

// One line per node in name order, e.g. "cam: parent rec level 1".
std::string describe(const std::map<std::string, Node>& nodes) {
  std::string s;
  for (const auto& [name, n] : nodes)
    s += name + ": parent " + n.parent + " level " + std::to_string(n.level) +
         (n.running() ? "" : " (stopped)") + "\n";
  return s;
}

}  // namespace e2e
