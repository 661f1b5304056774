/*
 * Methods that act on several parts of the air at once. startScan, childExited, beaconTick and
 * shutdown take mu themselves; dropAssociation and dropNodeRadio expect it held. A node's exit, a
 * lost beacon and shutdown all end in the same teardown of the node's radio state.
 */
#include "air.h"

#include "emu_util.h"
#include "requests.h"

namespace corvel_emu {

Air::Air(AirConfig c, Logger& l, Spawner spawner)
    : cfg(std::move(c)),
      log(l),
      net(l),
      shaper(net, l),
      processes(cfg, l, std::move(spawner), nodes, net) {}

std::string Air::handle(const std::string& line, pid_t peerPid) {
  return dispatchRequest(*this, line, peerPid);
}

int Air::startScan(const std::string& node, long channel, std::string* err) {
  std::lock_guard<std::mutex> g(mu);
  Node* n = nodes.find(node);
  if (!n || n->isRouter()) {
    *err = "unknown node";
    return -1;
  }
  if (!n->ifup) {
    *err = "no interface wlan0";
    return -1;
  }
  return RadioModel::startScan(*n, channel, monoMs());
}

void Air::dropAssociation(Node& sta, const char* why) {
  if (!sta.assoc) return;
  log.log("%s: association with %s dropped (%s)", sta.name.c_str(), sta.assoc->apNode.c_str(), why);
  // Shaping is cleared before the association is reset. The wlan peer then leaves the access
  // point's bridge, but only while the interface still exists.
  shaper.clear(sta);
  sta.assoc.reset();
  if (sta.ifup) net.leaveBridge(wlanPeer(sta));
}

void Air::dropNodeRadio(Node& n) {
  if (n.isRouter()) return;
  // Interfaces are deleted only while ifup says they exist. The loss chain is emptied but kept, so
  // a later association can reuse it.
  if (n.ifup) net.delDriverInterfaces(nodes, n);
  n.ifup = false;
  n.ap.reset();
  n.userData.clear();
  shaper.flushLoss(n);
  n.assoc.reset();
  n.monitor = false;
  n.offChannelUntilMs = 0;
}

void Air::childExited(pid_t pid, int status) {
  std::lock_guard<std::mutex> g(mu);
  if (Node* n = processes.exited(pid, status)) dropNodeRadio(*n);
}

void Air::beaconTick() {
  std::lock_guard<std::mutex> g(mu);
  for (Node* sta : radio.beaconInterval(nodes, monoMs())) dropAssociation(*sta, "beacon lost");
}

void Air::shutdown() {
  std::unique_lock<std::mutex> lk(mu);
  processes.killAll(lk);
  for (auto& [name, n] : nodes.all()) {
    // A router with no segment has its own bridge, a<id>. A router on a segment uses the segment's
    // bridge, which the next loop deletes.
    if (n.isRouter() && n.segment.empty()) net.delLink(nodes.apBridgeOf(n));
    dropNodeRadio(n);
  }
  for (auto& [seg, id] : nodes.segments()) net.delLink("s" + std::to_string(id));
  nodes.clearSegments();
  log.log("air shut down");
}

}  // namespace corvel_emu
