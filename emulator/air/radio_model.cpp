/*
 * Decides radio outcomes over the registry and never touches the network. A signal level comes
 * from a per-pair override, or else from path loss over the distance. A node's single radio
 * channel follows its association before its access point. Scans and channel choice count only
 * access points that are up and heard. Each beacon interval advances missed-beacon counters.
 * startScan only moves offChannelUntilMs forward, and beaconInterval then treats that node as deaf
 * until that time.
 */
#include "radio_model.h"

#include <algorithm>
#include <cmath>

#include "emu_util.h"
#include "signal_model.h"

namespace corvel_emu {

namespace {
constexpr size_t kMaxScanResults = 14;  // what one recv_msg of the driver holds
}

int RadioModel::signalBetween(const Node& a, const Node& b) const {
  // Overrides are keyed by the sorted name pair, so a level set for (a, b) also answers (b, a).
  auto it = overrides_.find(pairKey(a.name, b.name));
  if (it != overrides_.end()) return it->second;
  // Euclidean distance: nodes at (0,0) and (3,4) are 5 apart.
  return pathLossDbm(std::hypot(a.x - b.x, a.y - b.y));
}

void RadioModel::setOverride(const std::string& a, const std::string& b, int dbm) {
  overrides_[pairKey(a, b)] = dbm;
}

void RadioModel::clearOverride(const std::string& a, const std::string& b) {
  overrides_.erase(pairKey(a, b));
}

int RadioModel::radioChannel(const Node& n) {
  if (n.assoc) return n.assoc->channel;
  if (n.ap) return n.ap->channel;
  return n.wlanChannel;
}

int RadioModel::startScan(Node& n, long channel, int64_t nowMs) {
  int dwell = scanDwellMs(channel);
  // max keeps a scan that ends later from being cut short by a shorter one started afterwards.
  n.offChannelUntilMs = std::max(n.offChannelUntilMs, nowMs + dwell);
  return dwell;
}

std::vector<HeardAp> RadioModel::scan(NodeRegistry& reg, const Node& n, long channel,
                                      const std::vector<std::string>& bssids) const {
  std::vector<HeardAp> found;
  for (auto& [name, ap] : reg.all()) {
    if (&ap == &n || !ap.ap || !ap.ifup) continue;
    int apch = radioChannel(ap);
    if (channel != 0 && apch != channel) continue;
    if (!bssids.empty() && std::find(bssids.begin(), bssids.end(), bssidOf(ap)) == bssids.end())
      continue;
    int sig = signalBetween(n, ap);
    if (!heard(sig)) continue;
    found.push_back({&ap, apch, sig});
  }
  // stable_sort keeps access points with equal levels in registry order, which is name order of
  // the std::map.
  std::stable_sort(found.begin(), found.end(),
                   [](const HeardAp& a, const HeardAp& b) { return a.dbm > b.dbm; });
  if (found.size() > kMaxScanResults) found.resize(kMaxScanResults);
  return found;
}

int RadioModel::bestChannel(NodeRegistry& reg, const Node& n, long last) const {
  std::vector<int> candidates;
  // For last of 36 or more, the candidates are 36 and up in steps of four, so last 48 gives 36,
  // 40, 44, 48. A smaller last gives 1..last. Any last of at least 1 yields a non-empty list for
  // front().
  if (last >= 36) {
    for (int c = 36; c <= last; c += 4) candidates.push_back(c);
  } else {
    for (int c = 1; c <= last; ++c) candidates.push_back(c);
  }
  int best = candidates.front();
  int bestUse = 1 << 30;
  for (int c : candidates) {
    int use = 0;
    for (auto& [name, ap] : reg.all())
      if (&ap != &n && ap.ap && ap.ifup && radioChannel(ap) == c && heard(signalBetween(n, ap)))
        ++use;
    // Strict less-than keeps the lowest channel among equally used ones.
    if (use < bestUse) {
      bestUse = use;
      best = c;
    }
  }
  return best;
}

// A station hears its access point's beacon when the access point is up
// and on the station's channel (its radio not away scanning), in range, and
// the station's own radio is listening there. A station drops the link
// after kMissedBeaconsTolerated misses in a row.
std::vector<Node*> RadioModel::beaconInterval(NodeRegistry& reg, int64_t nowMs) const {
  std::vector<Node*> lost;
  for (auto& [name, sta] : reg.all()) {
    if (!sta.assoc) continue;
    Node* ap = reg.find(sta.assoc->apNode);
    // The link holds only if the access point is beaconing, is still on the channel recorded at
    // join, and is heard. The station must also be up, not in monitor mode and not away scanning.
    // Any failure counts as a miss.
    bool ok = ap && beaconing(*ap, nowMs) && radioChannel(*ap) == sta.assoc->channel &&
              heard(signalBetween(sta, *ap)) && !sta.monitor && sta.ifup && !offChannel(sta, nowMs);
    if (ok)
      sta.assoc->missedBeacons = 0;
    else if (++sta.assoc->missedBeacons >= kMissedBeaconsTolerated)
      lost.push_back(&sta);
  }
  return lost;
}

LinkQuality RadioModel::linkQuality(const Node& sta, int dbm) {
  // An override replaces both loss and rate. Without one, both derive from the level, and Mbps
  // times 1000 gives kbit/s.
  return sta.linkOverride.value_or(LinkQuality{lossPerMille(dbm), rateMbps(dbm) * 1000});
}

}  // namespace corvel_emu
