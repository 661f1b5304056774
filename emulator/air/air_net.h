// The air namespace's plumbing: the bridges of wired segments and access
// points, and the veth peers of the nodes' interfaces. Every change goes
// through `ip` (or another program, no shell); a failure is logged.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "logger.h"
#include "node_registry.h"

namespace corvel_emu {

class AirNet {
 public:
  explicit AirNet(Logger& log) : log_(log) {}

  // Runs argv (no shell); a failure is logged unless quiet.
  bool run(const std::vector<std::string>& argv, bool quiet = false);
  // Runs `ip ARGS` in the air's namespace.
  bool ip(const std::vector<std::string>& args, bool quiet = false);
  // Runs argv in the network namespace of a node's init.
  bool runInNode(pid_t initPid, const std::vector<std::string>& argv, bool quiet = false);

  bool addBridge(const std::string& br);
  void delLink(const std::string& name, bool quiet = false) { ip({"link", "del", name}, quiet); }
  // A wired segment is a bridge in the air namespace, created on first use.
  bool ensureSegment(NodeRegistry& reg, const std::string& seg);

  // The driver's wlan0 and p2p0 in the namespace of `target`, p2p0 on the
  // node's own access-point bridge.
  bool addDriverInterfaces(const NodeRegistry& reg, const Node& n, pid_t target);
  // The veths are gone already when the node's namespace went away.
  void delDriverInterfaces(const NodeRegistry& reg, const Node& n);
  // eth0 of a freshly started node, on its segment's bridge when it has one.
  bool addEth0(const NodeRegistry& reg, const Node& n, pid_t target);
  // Carrier of the node's eth0: up only with a segment and the cable in.
  void applyCable(const Node& n);
  bool joinBridge(const std::string& ifname, const std::string& br) {
    return ip({"link", "set", ifname, "master", br});
  }
  void leaveBridge(const std::string& ifname) { ip({"link", "set", ifname, "nomaster"}); }

 private:
  Logger& log_;
};

}  // namespace corvel_emu
