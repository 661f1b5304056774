// Loss and rate of a station's association, applied to its veth. The
// kernel of these hosts has no netem: random drops of bridged IPv4 in both
// directions go through an iptables chain of the station's own (statistic
// match on physdev, bridge netfilter on), the rate is a token bucket on
// both ends of its veth.
#pragma once

#include "air_net.h"
#include "logger.h"
#include "node_registry.h"

namespace corvel_emu {

class LinkShaper {
 public:
  LinkShaper(AirNet& net, Logger& log) : net_(net), log_(log) {}

  // Applies `q` to the station's association (and records it there).
  void apply(Node& sta, LinkQuality q);
  // The link is gone: no loss, no rate limit.
  void clear(Node& sta);
  // Empties the station's loss chain (the chain itself stays for next time).
  void flushLoss(Node& sta);

 private:
  // Bridge netfilter and iptables are checked once, at the first link.
  bool lossAvailable();

  AirNet& net_;
  Logger& log_;
  bool lossAvailable_ = false;
  bool lossChecked_ = false;
};

}  // namespace corvel_emu
