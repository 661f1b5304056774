/*
 * Derives a node's link names, loss chain and BSSID from its id or name, and looks up nodes and
 * segments in the registry's maps. Lookups return null or 0 when nothing matches.
 */
#include "node_registry.h"

#include "emu_util.h"

namespace corvel_emu {

std::string wlanPeer(const Node& n) { return "w" + std::to_string(n.id); }
std::string p2pPeer(const Node& n) { return "p" + std::to_string(n.id); }
std::string ethPeer(const Node& n) { return "e" + std::to_string(n.id); }
std::string lossChainOf(const Node& n) { return "corvel-" + wlanPeer(n); }
// An access point's BSSID is the MAC of the node's p2p0.
std::string bssidOf(const Node& n) { return nodeMac(n.name, NodeIf::P2p0); }

Node* NodeRegistry::find(const std::string& name) {
  auto it = nodes_.find(name);
  return it == nodes_.end() ? nullptr : &it->second;
}

Node* NodeRegistry::findByBssid(const std::string& mac) {
  for (auto& [name, n] : nodes_)
    if (n.ap && bssidOf(n) == mac) return &n;
  return nullptr;
}

Node* NodeRegistry::findByInitPid(pid_t pid) {
  for (auto& [name, n] : nodes_)
    if (n.initPid == pid) return &n;
  return nullptr;
}

void NodeRegistry::add(Node n) {
  std::string name = n.name;
  // emplace leaves any existing entry in place, so a second node with the same name is not added.
  nodes_.emplace(std::move(name), std::move(n));
}

bool NodeRegistry::anyRunning() const {
  for (const auto& [name, n] : nodes_)
    if (n.initPid > 0) return true;
  return false;
}

int NodeRegistry::segmentId(const std::string& seg) const {
  auto it = segments_.find(seg);
  // 0 stands for an unknown segment.
  return it == segments_.end() ? 0 : it->second;
}

std::string NodeRegistry::segBridge(const std::string& seg) const {
  return "s" + std::to_string(segmentId(seg));
}

std::string NodeRegistry::apBridgeOf(const Node& n) const {
  // A router on a segment serves its access point on the segment's bridge. Every other node gets
  // its own bridge, a<id>.
  if (n.isRouter() && !n.segment.empty()) return segBridge(n.segment);
  return "a" + std::to_string(n.id);
}

}  // namespace corvel_emu
