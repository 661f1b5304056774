/*
 * Turns the library's addressing callbacks into actions. The recorder's access point side gets a
 * static address and a supervised busybox udhcpd, a camera's uplink gets a supervised udhcpc, an
 * unbridged access point gets a service address, and the tree's interface gets a host route for
 * 255.255.255.255. Every public entry point takes mutex_ and returns at once after shutdown() has
 * set stopped_. tick() repeats the reconciliation once a second. prepare() comes first, so that
 * the run directory and the default lease script exist before any child starts.
 */
#include "common/node_network.h"

#include <errno.h>

#include <algorithm>

#include "common/file_util.h"
#include "common/netif.h"

namespace corvel_app {

namespace {

constexpr const char* kBridge = "br0";
constexpr const char* kAccessPoint = "p2p0";
constexpr uint32_t kLimitedBroadcast = 0xffffffffu;

}  // namespace

// Only the first listed router becomes the default route, and a missing mask falls back to /24.
std::string udhcpcScriptText() {
  return R"(#!/bin/sh
# Lease script for busybox udhcpc, written by the corvel example application.
# udhcpc passes the event as $1 and the lease in the environment:
# interface, ip, mask (prefix length), router.
[ -n "$interface" ] || exit 1
case "$1" in
deconfig)
    ip -4 addr flush dev "$interface"
    ip link set dev "$interface" up
    ;;
bound)
    ip -4 addr flush dev "$interface"
    ip -4 addr add "$ip/${mask:-24}" broadcast + dev "$interface"
    if [ -n "$router" ]; then
        set -- $router
        ip -4 route replace default via "$1" dev "$interface"
    fi
    ;;
renew)
    ip -4 addr replace "$ip/${mask:-24}" broadcast + dev "$interface"
    ;;
esac
exit 0
)";
}

std::string udhcpdConfigText(const std::string& ifname, const Ipv4Prefix& own,
                             const DhcpRange& range, int leaseSeconds, const std::string& leaseFile,
                             const std::string& pidFile) {
  std::string t = "# busybox udhcpd, written by the corvel example application at start.\n";
  t += "interface " + ifname + "\n";
  t += "start " + ipv4Text(range.first) + "\n";
  t += "end " + ipv4Text(range.last) + "\n";
  t += "max_leases " + std::to_string(range.last - range.first + 1) + "\n";
  t += "lease_file " + leaseFile + "\n";
  t += "pidfile " + pidFile + "\n";
  t += "auto_time 60\n";
  t += "option subnet " + ipv4Text(own.netmask()) + "\n";
  t += "option lease " + std::to_string(leaseSeconds) + "\n";
  return t;
}

NodeNetwork::NodeNetwork(const Settings& settings, AppOutput& out)
    : settings_(settings), out_(out) {}

std::string NodeNetwork::prepare() {
  std::string err = makeDirectories(settings_.runDir, 0755);
  if (!err.empty()) return err;
  // The script is written only when its configured path is the default inside runDir, and any
  // other path is used as it stands.
  if (settings_.udhcpcScript == settings_.runDir + "/udhcpc.script") {
    const std::string text = udhcpcScriptText();
    err = writeFileAtomic(settings_.udhcpcScript, text.data(), text.size(), 0700);
  }
  return err;
}

std::string NodeNetwork::childOutput() const {
  // Debug level shows the DHCP tools' own lines next to ours.
  return settings_.logLevel >= 3 ? "" : "/dev/null";
}

bool NodeNetwork::cameraIsRoot() const {
  return settings_.rootMode || (settings_.ethDetect && settings_.ethBridge && carrier("eth0") == 1);
}

void NodeNetwork::launch(Supervised& child, const char* what) {
  // A failed start is only reported; wanted stays set, so keepRunning schedules another attempt.
  const std::string err = child.process.start(child.argv, childOutput());
  if (!err.empty()) out_.error(std::string(what) + " on " + child.ifname + ": " + err);
}

void NodeNetwork::keepRunning(Supervised& child, const char* what) {
  if (!child.wanted || child.process.running()) return;
  const auto now = Clock::now();
  // This runs in two passes: the first pass after an exit only logs and schedules, and a later
  // pass starts the child once nextStart has passed.
  if (child.nextStart == Clock::time_point{}) {
    // The pause doubles with each restart and caps at 30 s: restarts 0 to 4 give 1, 2, 4, 8 and 16
    // s, and 5 or more give 32, which is capped to 30.
    const int pause = std::min(30, 1 << std::min(child.restarts, 5));
    out_.line(std::string(what) + " on " + child.ifname + " " +
              describeWaitStatus(child.process.exitStatus()) + "; starting it again in " +
              std::to_string(pause) + " s");
    child.nextStart = now + std::chrono::seconds(pause);
    ++child.restarts;
    return;
  }
  if (now < child.nextStart) return;
  child.nextStart = Clock::time_point{};
  launch(child, what);
}

void NodeNetwork::startClient(const std::string& ifname) {
  // Any running client is stopped first, so a new setIpCb restarts udhcpc on the new interface
  // with a fresh backoff.
  client_.process.stop();
  client_.ifname = ifname;
  // -f keeps udhcpc in the foreground so it can be supervised, and -t 5 -T 2 -A 3 bound how long
  // it tries before it pauses.
  client_.argv = {settings_.busybox,      "udhcpc", "-f", "-R", "-i", ifname, "-s",
                  settings_.udhcpcScript, "-t",     "5",  "-T", "2",  "-A",   "3"};
  client_.wanted = true;
  client_.restarts = 0;
  client_.nextStart = Clock::time_point{};
  launch(client_, "udhcpc");
  out_.line("address of " + ifname + ": DHCP client started");
}

void NodeNetwork::stopClient() {
  if (!client_.wanted) return;
  client_.wanted = false;
  client_.process.stop();  // -R: the lease is released and the address dropped
  out_.line("address of " + client_.ifname + ": DHCP client stopped");
  client_.ifname.clear();
}

void NodeNetwork::serveStatic(const std::string& ifname, const Ipv4Prefix& address) {
  // A different interface or address first tears down the old static setup, including its DHCP
  // server and its address.
  if (staticIf_ != ifname || !(staticAddress_ == address)) {
    stopServing();
    staticIf_ = ifname;
    staticAddress_ = address;
  }
  if (client_.wanted && client_.ifname == ifname) stopClient();
  if (!interfaceExists(ifname)) return;  // tick() comes back to it
  const auto current = ipv4Address(ifname);
  // The address is rewritten only when it differs, so tick() can call this every second without
  // touching a correct setup.
  if (!current || !(*current == address)) {
    const std::string err = setIpv4Address(ifname, address);
    if (!err.empty()) {
      out_.error(err);
      return;
    }
    out_.line("address of " + ifname + ": " + address.text() + " (static)");
  }
  // The server_.wanted check stops the config from being rewritten and udhcpd from being
  // relaunched on each tick.
  if (settings_.dhcpRange.enabled() && !server_.wanted) {
    const std::string conf = settings_.runDir + "/udhcpd-" + ifname + ".conf";
    const std::string text =
        udhcpdConfigText(ifname, address, settings_.dhcpRange, settings_.dhcpLeaseSeconds,
                         settings_.stateDir + "/dhcp-leases-" + ifname,
                         settings_.runDir + "/udhcpd-" + ifname + ".pid");
    const std::string err = writeFileAtomic(conf, text.data(), text.size(), 0644);
    if (!err.empty()) {
      out_.error(err);
      return;
    }
    server_.ifname = ifname;
    // Before offering an address udhcpd checks with an ARP request that no
    // one holds it, and waits 2 s for a reply by default, one client at a
    // time: a kit powered at once would wait seconds per camera. The
    // recorder owns this pool and its cameras answer ARP within
    // milliseconds, so a short probe is as safe here.
    server_.argv = {settings_.busybox, "udhcpd", "-f", "-a", "300", conf};
    server_.wanted = true;
    server_.restarts = 0;
    server_.nextStart = Clock::time_point{};
    launch(server_, "udhcpd");
    out_.line("DHCP server on " + ifname + ": " + ipv4Text(settings_.dhcpRange.first) + " - " +
              ipv4Text(settings_.dhcpRange.last));
  }
}

void NodeNetwork::stopServing() {
  if (server_.wanted) {
    server_.wanted = false;
    server_.process.stop();
    out_.line("DHCP server on " + server_.ifname + " stopped");
  }
  if (!staticIf_.empty()) {
    const auto current = ipv4Address(staticIf_);
    // The address is cleared only while it is still the one set here, so an address set by someone
    // else is left alone.
    if (current && *current == staticAddress_) clearIpv4Address(staticIf_);
    staticIf_.clear();
  }
}

void NodeNetwork::reconcileAccessPointSide() {
  if (!servingAccessPointSide_ || !settings_.apAddress) return;
  // While p2p0 is a bridge port its own address is gone; the bridge
  // carries the access point side then.
  const std::string side = isBridgePort(kAccessPoint) ? kBridge : kAccessPoint;
  serveStatic(side, *settings_.apAddress);
}

void NodeNetwork::serveAccessPointSide() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopped_) return;
  servingAccessPointSide_ = true;
  reconcileAccessPointSide();
}

void NodeNetwork::uplinkReady(const std::string& ifname) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopped_) return;
  if (settings_.role == Role::Recorder) {
    // The recorder's own side is static; anything else (a router joined
    // through br0) takes its address by DHCP.
    if (ifname == staticIf_) return;
    startClient(ifname);
    return;
  }
  // A camera root with a static root-address takes it on br0 through serveStatic, which also
  // starts udhcpd when a dhcp-range is set.
  if (ifname == kBridge && settings_.rootAddress && cameraIsRoot()) {
    serveStatic(ifname, *settings_.rootAddress);
    return;
  }
  // If this interface held the static root address, that setup is dropped before the DHCP client
  // takes over.
  if (staticIf_ == ifname) stopServing();
  startClient(ifname);
}

void NodeNetwork::accessPointUp(const std::string& ifname) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopped_) return;
  if (settings_.role == Role::Recorder) {
    reconcileAccessPointSide();
    return;
  }
  // Bridged ports carry no address of their own, and ServiceAddress::None asks for none.
  if (isBridgePort(ifname) || settings_.serviceMode == ServiceAddress::None) return;
  Ipv4Prefix address = settings_.serviceAddress;
  if (settings_.serviceMode == ServiceAddress::Auto) {
    unsigned char mac[6];
    if (!hardwareAddress(ifname, mac)) {
      out_.error("no hardware address on " + ifname + "; its service address is not set");
      return;
    }
    address = linkLocalFromMac(mac);
  }
  const std::string err = setIpv4Address(ifname, address);
  if (!err.empty()) {
    out_.error(err);
    return;
  }
  // The interface is remembered so that shutdown() can clear it and tick() can forget it once the
  // interface joins the bridge.
  serviceIf_ = ifname;
  out_.line("address of " + ifname + ": " + address.text() + " (service access point)");
}

void NodeNetwork::keepBroadcastRoute() {
  // A camera routes broadcasts on its DHCP interface, and a recorder or a static camera root
  // routes them on its static interface.
  const std::string want =
      client_.wanted && settings_.role == Role::Camera ? client_.ifname : staticIf_;
  // On a change, the route on the old interface is removed and the remembered error is reset, so
  // the next failure is reported again.
  if (want != broadcastIf_) {
    if (!broadcastIf_.empty() && hasHostRoute(kLimitedBroadcast, broadcastIf_))
      deleteHostRoute(kLimitedBroadcast, broadcastIf_);
    broadcastIf_ = want;
    routeError_.clear();
  }
  // Nothing is done without an interface, before the interface has an address, or when the route
  // is already there.
  if (want.empty() || !ipv4Address(want) || hasHostRoute(kLimitedBroadcast, want)) return;
  const std::string err = addHostRoute(kLimitedBroadcast, want);
  if (err.empty()) {
    // "added" marks success, so the line is printed once and not on every re-add after the
    // interface restarts.
    if (routeError_ != "added") out_.line("announcements (255.255.255.255) go out on " + want);
    routeError_ = "added";
  } else if (err != routeError_ && errno != ENETDOWN) {
    out_.error(err);
    routeError_ = err;
  }
}

void NodeNetwork::tick() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopped_) return;
  if (settings_.role == Role::Recorder)
    reconcileAccessPointSide();
  else if (!staticIf_.empty())
    serveStatic(staticIf_, staticAddress_);
  keepBroadcastRoute();
  // The library puts p2p0 into the bridge with address 0.0.0.0 once the
  // camera repeats; the service address is gone then.
  if (!serviceIf_.empty() && isBridgePort(serviceIf_)) serviceIf_.clear();
  keepRunning(client_, "udhcpc");
  keepRunning(server_, "udhcpd");
}

void NodeNetwork::shutdown() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopped_) return;
  stopped_ = true;
  // The route is removed first, then the children and the static address, then the service address
  // unless that interface has since joined a bridge.
  if (!broadcastIf_.empty() && hasHostRoute(kLimitedBroadcast, broadcastIf_))
    deleteHostRoute(kLimitedBroadcast, broadcastIf_);
  stopClient();
  stopServing();
  if (!serviceIf_.empty() && !isBridgePort(serviceIf_)) clearIpv4Address(serviceIf_);
  serviceIf_.clear();
}

std::string NodeNetwork::describe() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string text;
  auto add = [&text](const std::string& ifname, const char* how) {
    const auto a = ipv4Address(ifname);
    if (!text.empty()) text += ", ";
    text += ifname + " " + (a ? a->text() : std::string("no address")) + " (" + how + ")";
  };
  // Lists the static, DHCP and service interfaces in that order with their current kernel
  // addresses, and gives "none" when no interface is held.
  if (!staticIf_.empty()) add(staticIf_, server_.wanted ? "static, serving" : "static");
  if (client_.wanted) add(client_.ifname, "dhcp");
  if (!serviceIf_.empty()) add(serviceIf_, "service");
  return text.empty() ? "none" : text;
}

}  // namespace corvel_app
