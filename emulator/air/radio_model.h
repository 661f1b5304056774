// The radio of the air over the node registry: who hears whom at which
// level, on which channel a node's one radio sits, scans, beacon loss and
// the loss and rate of a link. Decides only; the air applies the outcome.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "node_registry.h"

namespace corvel_emu {

// One access point heard by a scan.
struct HeardAp {
  const Node* ap;
  int channel;
  int dbm;
};

class RadioModel {
 public:
  // Signal between two nodes: the per-pair override, else path loss.
  int signalBetween(const Node& a, const Node& b) const;
  void setOverride(const std::string& a, const std::string& b, int dbm);
  void clearOverride(const std::string& a, const std::string& b);
  const std::map<std::pair<std::string, std::string>, int>& overrides() const { return overrides_; }

  // The channel the node's one radio sits on: its station's while
  // associated (the access point follows), else its access point's.
  static int radioChannel(const Node& n);
  static bool offChannel(const Node& n, int64_t nowMs) { return nowMs < n.offChannelUntilMs; }
  static bool beaconing(const Node& ap, int64_t nowMs) {
    return ap.ap && ap.ifup && !offChannel(ap, nowMs);
  }
  // Takes the node's radio off its channel for a scan of `channel`; returns the dwell.
  static int startScan(Node& n, long channel, int64_t nowMs);

  // Access points `n` hears on `channel` (0 = all), strongest first, at
  // most 14; with `bssids` only those.
  std::vector<HeardAp> scan(NodeRegistry& reg, const Node& n, long channel,
                            const std::vector<std::string>& bssids) const;
  // The least used channel `n` hears among 1..last (36, 40, ... when last >= 36).
  int bestChannel(NodeRegistry& reg, const Node& n, long last) const;
  // One beacon interval: counts every station's missed beacons; returns
  // the stations that lost their link.
  std::vector<Node*> beaconInterval(NodeRegistry& reg, int64_t nowMs) const;
  // Loss and rate of a station's association at `dbm` (or its override).
  static LinkQuality linkQuality(const Node& sta, int dbm);

 private:
  static std::pair<std::string, std::string> pairKey(const std::string& a, const std::string& b) {
    return a < b ? std::make_pair(a, b) : std::make_pair(b, a);
  }
  std::map<std::pair<std::string, std::string>, int> overrides_;  // sorted pair -> dBm
};

}  // namespace corvel_emu
