/*
 * Runs ip, iptables and nsenter to build and tear down the air namespace's links. Each helper
 * returns whether its commands exited with status 0. The builders that take several steps chain
 * them with &&, so the first failure skips the rest. They then delete whatever links the earlier
 * steps may have created.
 */
#include "air_net.h"

#include "emu_util.h"

namespace corvel_emu {

bool AirNet::run(const std::vector<std::string>& argv, bool quiet) {
  std::string out;
  int rc = runCommand(argv, &out);
  if (rc != 0 && !quiet) {
    std::string cmd;
    for (const auto& a : argv) cmd += a + " ";
    while (!out.empty() && out.back() == '\n') out.pop_back();
    log_.log("command failed (%d): %s: %s", rc, cmd.c_str(), out.c_str());
    return false;
  }
  return rc == 0;
}

bool AirNet::ip(const std::vector<std::string>& args, bool quiet) {
  std::vector<std::string> argv{"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, quiet);
}

bool AirNet::runInNode(pid_t initPid, const std::vector<std::string>& argv, bool quiet) {
  // nsenter joins only the network namespace of the node's init, so the command still uses the
  // air's filesystem and programs.
  std::vector<std::string> full{"nsenter", "--net=/proc/" + std::to_string(initPid) + "/ns/net"};
  full.insert(full.end(), argv.begin(), argv.end());
  return run(full, quiet);
}

bool AirNet::addBridge(const std::string& br) {
  return ip({"link", "add", br, "type", "bridge"}) && ip({"link", "set", br, "up"});
}

bool AirNet::ensureSegment(NodeRegistry& reg, const std::string& seg) {
  // An id of 0 means the segment is not known yet.
  if (reg.segmentId(seg)) return true;
  int id = reg.newId();
  std::string br = "s" + std::to_string(id);
  if (!addBridge(br)) {
    // The bridge may already exist even though bringing it up failed, so it is deleted before
    // false is returned.
    delLink(br);
    return false;
  }
  reg.addSegment(seg, id);
  return true;
}

bool AirNet::addDriverInterfaces(const NodeRegistry& reg, const Node& n, pid_t target) {
  std::string pid = std::to_string(target);
  std::string br = reg.apBridgeOf(n);
  // Each veth is made in the air namespace, and its other end moves into the target's namespace
  // under the driver's name, with a MAC derived from the node name. Only p2p0's peer joins the
  // access-point bridge.
  bool ok = ip({"link", "add", wlanPeer(n), "type", "veth", "peer", "name", "wlan0", "address",
                nodeMac(n.name, NodeIf::Wlan0), "netns", pid}) &&
            ip({"link", "add", p2pPeer(n), "type", "veth", "peer", "name", "p2p0", "address",
                nodeMac(n.name, NodeIf::P2p0), "netns", pid}) &&
            ip({"link", "add", br, "type", "bridge"}) && joinBridge(p2pPeer(n), br) &&
            ip({"link", "set", br, "up"}) && ip({"link", "set", p2pPeer(n), "up"}) &&
            ip({"link", "set", wlanPeer(n), "up"});
  if (!ok) {
    // Deleting one end of a veth removes both ends, so these three deletions undo whatever part of
    // the chain succeeded.
    delLink(wlanPeer(n));
    delLink(p2pPeer(n));
    delLink(br);
  }
  return ok;
}

void AirNet::delDriverInterfaces(const NodeRegistry& reg, const Node& n) {
  delLink(wlanPeer(n), true);
  delLink(p2pPeer(n), true);
  delLink(reg.apBridgeOf(n));
}

bool AirNet::addEth0(const NodeRegistry& reg, const Node& n, pid_t target) {
  if (!ip({"link", "add", ethPeer(n), "type", "veth", "peer", "name", "eth0", "address",
           nodeMac(n.name, NodeIf::Eth0), "netns", std::to_string(target)}))
    return false;
  if (!n.segment.empty()) joinBridge(ethPeer(n), reg.segBridge(n.segment));
  return true;
}

void AirNet::applyCable(const Node& n) {
  if (n.isRouter() || n.initPid == 0) return;
  // A cable that is plugged in but has no segment still leaves the carrier down.
  bool up = n.cableUp && !n.segment.empty();
  ip({"link", "set", ethPeer(n), up ? "up" : "down"});
}

}  // namespace corvel_emu
