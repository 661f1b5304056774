/*
 * Turns a LinkQuality into kernel state for one station. Loss is an iptables chain of random DROP
 * rules, reached from FORWARD through physdev matches. Rate is a tbf qdisc on the air-side veth
 * and on wlan0 inside the node. Support for loss is probed once and cached, and rate shaping is
 * applied either way.
 */
#include "link_shaper.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "emu_util.h"

namespace corvel_emu {

namespace {

// Writes a kernel setting (a /proc/sys file; cannot be renamed into place).
bool writeSetting(const char* path, const char* value) {
  // A short write counts as a failure.
  UniqueFd fd(::open(path, O_WRONLY | O_CLOEXEC));
  size_t len = std::strlen(value);
  return fd.valid() && ::write(fd.get(), value, len) == static_cast<ssize_t>(len);
}

}  // namespace

bool LinkShaper::lossAvailable() {
  if (!lossChecked_) {
    lossChecked_ = true;
    // Setting bridge-nf-call-iptables sends bridged IPv4 through FORWARD. Listing FORWARD checks
    // that iptables runs at all, and -w waits for the xtables lock instead of failing.
    lossAvailable_ = writeSetting("/proc/sys/net/bridge/bridge-nf-call-iptables", "1\n") &&
                     net_.run({"iptables", "-w", "-L", "FORWARD", "-n"}, true);
    log_.log("random loss on links: %s", lossAvailable_
                                             ? "iptables statistic on bridged traffic"
                                             : "unavailable (no iptables or bridge netfilter)");
  }
  return lossAvailable_;
}

void LinkShaper::apply(Node& sta, LinkQuality q) {
  if (!sta.assoc) return;
  sta.assoc->lossPerMille = q.lossPerMille;
  sta.assoc->rateKbit = q.rateKbit;
  std::string w = wlanPeer(sta);
  if (lossAvailable()) {
    std::string chain = lossChainOf(sta);
    // The chain and its two FORWARD jumps, one for each direction, are made once per station. If
    // any step fails, lossChain stays false and the next apply tries again.
    if (!sta.lossChain) {
      sta.lossChain = net_.run({"iptables", "-w", "-N", chain}) &&
                      net_.run({"iptables", "-w", "-A", "FORWARD", "-m", "physdev", "--physdev-in",
                                w, "-j", chain}) &&
                      net_.run({"iptables", "-w", "-A", "FORWARD", "-m", "physdev", "--physdev-out",
                                w, "--physdev-is-bridged", "-j", chain});
    }
    net_.run({"iptables", "-w", "-F", chain});
    if (q.lossPerMille > 0) {
      char p[16];
      // Per mille becomes a probability, so 25 gives "0.025".
      std::snprintf(p, sizeof p, "%.3f", q.lossPerMille / 1000.0);
      net_.run({"iptables", "-w", "-A", chain, "-m", "statistic", "--mode", "random",
                "--probability", p, "-j", "DROP"});
    }
  }
  if (q.rateKbit > 0) {
    std::string rate = std::to_string(q.rateKbit) + "kbit";
    // The burst is the bytes the rate carries in 4 ms, with a floor of 3000. For example, 10000
    // kbit gives 10000000/8/250 = 5000 bytes, while 1000 kbit gives 500 and is raised to 3000.
    std::string burst = std::to_string(std::max(3000, q.rateKbit * 1000 / 8 / 250));
    std::vector<std::string> tbf{"tc",   "qdisc", "replace", "dev", w,         "root", "tbf",
                                 "rate", rate,    "burst",   burst, "latency", "200ms"};
    net_.run(tbf);
    if (sta.initPid > 0) {
      // A tbf only shapes outgoing traffic, so the copy on the node's wlan0 limits what the
      // station sends.
      tbf[4] = "wlan0";
      net_.runInNode(sta.initPid, tbf);
    }
  } else {
    // This is quiet because there may be no qdisc to delete.
    net_.run({"tc", "qdisc", "del", "dev", w, "root"}, true);
    if (sta.initPid > 0)
      net_.runInNode(sta.initPid, {"tc", "qdisc", "del", "dev", "wlan0", "root"}, true);
  }
}

void LinkShaper::flushLoss(Node& sta) {
  if (sta.lossChain) net_.run({"iptables", "-w", "-F", lossChainOf(sta)}, true);
}

void LinkShaper::clear(Node& sta) {
  flushLoss(sta);
  // Without the interface, the veth and its qdiscs are already gone.
  if (!sta.ifup) return;
  net_.run({"tc", "qdisc", "del", "dev", wlanPeer(sta), "root"}, true);
  if (sta.initPid > 0)
    net_.runInNode(sta.initPid, {"tc", "qdisc", "del", "dev", "wlan0", "root"}, true);
}

}  // namespace corvel_emu
