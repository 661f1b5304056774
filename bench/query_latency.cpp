// corvel_query_latency: how long the application's queries take while the
// library does its long operations. A camera application for an emulated
// kit (see query-latency.sh): it runs the camera loop, and a second thread
// calls every query function every 10 ms while the main thread goes through
//   join            the camera loop's first connection, until the station bit
//   one-key         WifiOneKeyPairing(3) (the access point moves to 36 and back)
//   rejoin          until the station bit is back
//   UpdateApConfig  the access point's current settings on channel 38
//   offline         a RepeaterOFFLINE datagram to itself, sent during
//                   UpdateApConfig: the listener restarts the access point
//                   once UpdateApConfig is done (until event 4 or 20 s)
//   UpdateStaConfig join the kit's open router (--bench-router=SSID)
// At the end it prints, per query function, the worst and the 99th-percentile
// time over the whole run (phase "all", with the phase of the worst one) and
// then per phase.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/settings.h"
#include "common/table_store.h"
#include "corvel.h"

namespace {

using Clock = std::chrono::steady_clock;

corvel_app::TableStore* gTable = nullptr;
std::atomic<int> gApUpEvents{0};

int save(char* buf, unsigned len) { return gTable->save(buf, len); }
int load(char* buf, unsigned len) { return gTable->load(buf, len); }
void ifNoop(const char*) {}
void packetNoop(void*, int) {}
void pairedNoop() {}
void event(int code) {
  if (code == CORVEL_EVENT_AP_UP) ++gApUpEvents;
}

struct Query {
  const char* name;
  std::function<void()> call;
};

std::vector<Query> queries() {
  static unsigned char macs[84];
  static StaLinkInfo info;
  static WifiRssiInfo rssi;
  static char ip[32];
  static unsigned char mac[6];
  return {
      {"GetLinkStatus", [] { GetLinkStatus(); }},
      {"GetWifiLevel", [] { GetWifiLevel(); }},
      {"WifiGetMacArray", [] { WifiGetMacArray(macs); }},
      {"WifiGetStaLinkInfo", [] { WifiGetStaLinkInfo(&info); }},
      {"GetWifiRssi", [] { GetWifiRssi(&rssi); }},
      {"CorvelGetIPaddr", [] { CorvelGetIPaddr("br0", ip); }},
      {"CorvelGetMACaddr", [] { CorvelGetMACaddr(mac, "p2p0"); }},
      {"WifiCheckBridgeInterface", [] { WifiCheckBridgeInterface("wlan0"); }},
  };
}

struct Sample {
  double ms;
  int phase;
};

std::vector<std::string> gPhases;
std::atomic<int> gPhase{0};
std::mutex gPhaseLock;

void enter(const std::string& name) {
  std::lock_guard<std::mutex> guard(gPhaseLock);
  gPhases.push_back(name);
  gPhase = static_cast<int>(gPhases.size()) - 1;
  std::printf("bench phase %s\n", name.c_str());
}

bool waitFor(int seconds, const std::function<bool()>& pred) {
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return pred();
}

bool linked() { return (GetLinkStatus() & 0x0010) != 0; }

// The repeater-offline listener takes broadcasts only (it is bound to
// 255.255.255.255), so the datagram to itself is a broadcast sent out of
// the loopback interface, which hands it back to this host.
void sendOffline() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, "lo", 3);
  unsigned char msg[1500] = {};
  std::memcpy(msg, "RepeaterOFFLINE", 15);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(10102);
  to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  if (sendto(fd, msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
    std::perror("bench offline datagram");
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace corvel_app;
  setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string router;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--bench-router=", 0) == 0)
      router = a.substr(15);
    else
      args.push_back(a);
  }
  Settings settings = defaultSettings(Role::Camera);
  ParsedCommandLine parsed =
      parseCommandLine(settings, args, [](const char* n) { return ::getenv(n); });
  if (!parsed.error.empty()) {
    std::fprintf(stderr, "corvel_query_latency: %s\n", parsed.error.c_str());
    return 2;
  }
  TableStore table(settings.tablePath());
  gTable = &table;
  const InitCallbacks callbacks{save, load, ifNoop, packetNoop, ifNoop, pairedNoop, event};
  CorvelInitParam param = makeInitParam(settings, callbacks);
  int rc = CORVEL_E_WIFI_INIT;
  for (int attempt = 0; attempt < 5 && rc == CORVEL_E_WIFI_INIT; ++attempt) {
    if (attempt > 0) sleep(3);
    rc = CorvelInit(&param);
  }
  if (rc != 0) {
    std::printf("bench CorvelInit failed: %d\n", rc);
    return 1;
  }
  enter("join");
  std::thread loop([] { CorvelIPCLoop(); });

  const std::vector<Query> qs = queries();
  std::vector<std::vector<Sample>> samples(qs.size());
  std::atomic<bool> stop{false};
  std::thread poller([&] {
    auto next = Clock::now();
    while (!stop) {
      for (size_t i = 0; i < qs.size(); ++i) {
        const int phase = gPhase;
        const auto t0 = Clock::now();
        qs[i].call();
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        samples[i].push_back({ms, phase});
      }
      next += std::chrono::milliseconds(10);
      std::this_thread::sleep_until(std::max(next, Clock::now()));
    }
  });

  const bool joined = waitFor(120, linked);
  std::printf("bench joined: %s\n", joined ? "yes" : "no");
  std::this_thread::sleep_for(std::chrono::seconds(3));
  enter("one-key");
  std::printf("bench one-key result %d\n", WifiOneKeyPairing(3));
  enter("rejoin");
  std::printf("bench rejoined: %s\n", waitFor(120, linked) ? "yes" : "no");
  enter("UpdateApConfig");
  // The access point's current settings, on channel 38 (the camera's init
  // record names no network: its name comes from its MAC at start).
  ApConfig ap{};
  int hidden = 0;
  Velmo_Get_ApSsid(ap.ssid, ap.passphrase, &ap.channel, &ap.htCapab, &ap.openNetwork, &hidden);
  ap.channel = 38;
  // The repeater-offline datagram arrives while the access point is being
  // moved: the listener takes it up as soon as UpdateApConfig lets go of the
  // configuration, with the access point still on 38 (the camera loop would
  // move it back to its parent's channel at its next join).
  std::thread offline([] {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    sendOffline();
  });
  std::printf("bench UpdateApConfig result %d\n", UpdateApConfig(&ap));
  offline.join();
  enter("offline");
  const int before = gApUpEvents;  // UpdateApConfig's own event 4 is counted by now
  std::printf("bench offline restart: %s\n",
              waitFor(20, [&] { return gApUpEvents > before; }) ? "yes" : "no");
  if (!router.empty()) {
    enter("UpdateStaConfig");
    StaConfig sta{};
    std::snprintf(sta.ssid, sizeof sta.ssid, "%s", router.c_str());
    std::printf("bench UpdateStaConfig result %d\n", UpdateStaConfig(&sta));
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  stop = true;
  poller.join();

  const auto report = [](const char* phase, const char* function, std::vector<double> v,
                         const std::string& worstDuring) {
    std::sort(v.begin(), v.end());
    const double p99 = v[std::min(v.size() - 1, static_cast<size_t>(v.size() * 0.99))];
    std::printf("bench %-16s %-26s %10.2f %10.2f %8zu  %s\n", phase, function, v.back(), p99,
                v.size(), worstDuring.c_str());
  };
  std::printf("bench %-16s %-26s %10s %10s %8s  %s\n", "phase", "function", "worst ms", "p99 ms",
              "calls", "worst during");
  for (size_t i = 0; i < qs.size(); ++i) {
    const std::vector<Sample>& s = samples[i];
    if (s.empty()) continue;
    const auto worst = std::max_element(
        s.begin(), s.end(), [](const Sample& a, const Sample& b) { return a.ms < b.ms; });
    std::vector<double> all;
    for (const Sample& x : s) all.push_back(x.ms);
    report("all", qs[i].name, all, gPhases[static_cast<size_t>(worst->phase)]);
  }
  // The same per phase: a stall shows where it happens.
  for (size_t p = 0; p < gPhases.size(); ++p) {
    for (size_t i = 0; i < qs.size(); ++i) {
      std::vector<double> v;
      for (const Sample& x : samples[i])
        if (static_cast<size_t>(x.phase) == p) v.push_back(x.ms);
      if (!v.empty()) report(gPhases[p].c_str(), qs[i].name, v, gPhases[p]);
    }
  }
  std::printf("bench done\n");
  CorvelCancel();
  loop.join();
  CorvelDestroy();
  std::fflush(stdout);
  _exit(0);  // the library's listener threads still run
}
