// The nodes of one kit's air and the names of what the air creates for them:
// who is there, where, with which access point and association. Pure state;
// the air's lock guards it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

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

// Interface names in the air namespace (at most 15 characters): the peers
// of a node's wlan0, p2p0 and eth0.
std::string wlanPeer(const Node& n);
std::string p2pPeer(const Node& n);
std::string ethPeer(const Node& n);
// Name of the iptables chain that drops a station's datagrams.
std::string lossChainOf(const Node& n);
// A node's access point is known by its p2p0 MAC.
std::string bssidOf(const Node& n);

class NodeRegistry {
 public:
  using Map = std::map<std::string, Node>;

  Node* find(const std::string& name);
  Node* findByBssid(const std::string& mac);
  Node* findByInitPid(pid_t pid);
  // Ids number nodes and segments alike (they name interfaces and bridges).
  int newId() { return nextId_++; }
  void add(Node n);
  void erase(const std::string& name) { nodes_.erase(name); }
  Map& all() { return nodes_; }
  bool anyRunning() const;

  int segmentId(const std::string& seg) const;
  void addSegment(const std::string& seg, int id) { segments_[seg] = id; }
  const std::map<std::string, int>& segments() const { return segments_; }
  void clearSegments() { segments_.clear(); }

  // The bridge of a wired segment, and the bridge a node's access point
  // puts its stations on (a router on a segment uses the segment's).
  std::string segBridge(const std::string& seg) const;
  std::string apBridgeOf(const Node& n) const;

 private:
  Map nodes_;
  std::map<std::string, int> segments_;  // name -> id
  int nextId_ = 1;
};

}  // namespace corvel_emu
