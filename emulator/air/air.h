// State of one kit's air: nodes, positions, access points, associations,
// monitor listeners and wired segments, plus the request handler.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "logger.h"

namespace corvel_emu {

struct AccessPoint {
  int channel = 0;
  bool wpa = false;
  int hidden = 0;
  std::string ssid;
  std::string psk;
};

struct Association {
  std::string apNode;  // node whose access point we joined
  int channel = 0;     // channel of that access point when we joined
  int missedBeacons = 0;
  int lossPerMille = 0;  // applied to the link's datagrams (iptables)
  int rateKbit = 0;      // applied to the link's interfaces (tbf); 0 = unlimited
};

// Link quality of one station's association, forced by `LINKQ`.
struct LinkQuality {
  int lossPerMille = 0;
  int rateKbit = 0;
};

struct Node {
  std::string name;
  int id = 0;
  std::string kind;  // recorder, camera, node, router
  double x = 0, y = 0;
  std::string segment;  // wired segment of eth0, empty = none
  bool cableUp = true;
  std::string configDir;
  std::vector<std::string> appArgv;
  pid_t initPid = 0;      // 0 = not running (always 0 for routers)
  bool starting = false;  // the main thread is cloning its init
  int lastExit = -1;
  bool ifup = false;     // driver loaded: wlan0/p2p0 exist
  bool monitor = false;  // wlan0 in monitor mode
  int wlanChannel = 1;
  std::optional<AccessPoint> ap;
  std::string userData;  // beacon user data owned by the driver
  std::optional<Association> assoc;
  int64_t offChannelUntilMs = 0;  // the radio is away scanning until then
  std::optional<LinkQuality> linkOverride;
  bool lossChain = false;  // its iptables chain exists in the air namespace

  bool isRouter() const { return kind == "router"; }
};

// What the air needs from its host process to start a node sandbox.
struct SpawnRequest {
  std::vector<std::string> argv;  // corvel-emu-init command line
  std::string logPath;
};
struct SpawnResult {
  pid_t pid = -1;
  int syncFd = -1;  // write one byte to let the node's init go on
  std::string error;
};
using Spawner = std::function<SpawnResult(const SpawnRequest&)>;

struct AirConfig {
  std::string kit;
  std::string stateDir;
  std::string libexecDir;  // corvel-emu-init, libcorvel_emu_driver.so, bin/
};

class Air {
 public:
  Air(AirConfig cfg, Logger& log, Spawner spawner);

  // Handles one request line; peerPid is the client's pid (SO_PEERCRED).
  // Returns the reply: data lines then "OK" or "ERR <text>", each ending in "\n".
  std::string handle(const std::string& line, pid_t peerPid);

  // Periodic beacon check: drops associations whose access point is gone.
  void beaconTick();

  // A child of the air (a node's init) ended.
  void childExited(pid_t pid, int status);

  // Stops every node and removes what the air created in its namespace.
  void shutdown();

  bool shutdownRequested() const { return shutdownRequested_.load(); }

 private:
  using Lines = std::vector<std::string>;
  struct Reply;

  Node* findNode(const std::string& name);
  Node* findByBssid(const std::string& mac);
  int signalBetween(const Node& a, const Node& b) const;
  // The channel the node's one radio sits on: its station's while
  // associated (the access point follows), else its access point's.
  int radioChannel(const Node& n) const;
  bool beaconing(const Node& ap, int64_t nowMs) const;
  bool offChannel(const Node& n, int64_t nowMs) const { return nowMs < n.offChannelUntilMs; }
  // Takes the node's radio off its channel for a scan of `channel`; returns the dwell.
  int startScan(const std::string& node, long channel, std::string* err);
  void applyLinkQuality(Node& sta, int sig);
  void clearLinkQuality(Node& sta);
  std::string bssidOf(const Node& n) const;
  std::string apBridgeOf(const Node& n) const;
  std::string segBridge(const std::string& seg) const;
  int segmentId(const std::string& seg) const;
  bool ensureSegment(const std::string& seg);

  // Runs `ip ARGS` in the air's namespace; failures are logged unless quiet.
  bool ip(const std::vector<std::string>& args, bool quiet = false);
  bool run(std::vector<std::string> argv, bool quiet = false);
  void dropAssociation(Node& sta, const char* why);
  void dropNodeRadio(Node& n);
  void applyCable(Node& n);
  bool startNode(const std::string& name, std::unique_lock<std::mutex>& lk, std::string* err);
  bool killNode(Node& n, std::unique_lock<std::mutex>& lk);

  std::string doIfUp(const Lines& w, pid_t peerPid);
  std::string doIfDown(const Lines& w);
  std::string doApStart(const Lines& w);
  std::string doScan(const Lines& w);
  std::string doAssoc(const Lines& w);
  std::string doStations(const Lines& w);
  std::string doBestChannel(const Lines& w);
  std::string doNodeAdd(const Lines& w, std::unique_lock<std::mutex>& lk);
  std::string doRouterAdd(const Lines& w);
  std::string doNodes();
  std::string doInject(const Lines& w);
  std::string doLinkQuality(const Lines& w);

  AirConfig cfg_;
  Logger& log_;
  Spawner spawner_;
  std::mutex mu_;
  std::map<std::string, Node> nodes_;
  std::map<std::string, int> segments_;                           // name -> id
  std::map<std::pair<std::string, std::string>, int> overrides_;  // sorted pair -> dBm
  int nextId_ = 1;
  bool lossAvailable_ = false;  // iptables with physdev/statistic on bridged traffic
  bool lossChecked_ = false;
  std::atomic<bool> shutdownRequested_{false};
};

}  // namespace corvel_emu
