// Addressing of a node: what the application does when the library says
// "address this interface".
//
// Recorder: it owns the tree's addresses. Its access point side (p2p0, or
// br0 when p2p0 is a bridge port) carries a static address (ap-address)
// and busybox udhcpd serves the tree from dhcp-range.
//
// Camera: the library calls setIpCb("br0") once the station joined a parent
// (or "eth0" on a wired port that is not bridged); busybox udhcpc then runs
// on that interface and a small script applies the lease. A new setIpCb
// restarts the client (a new parent, a new segment). A camera that is a
// root (root-mode, or wired link with eth-bridge) takes root-address on br0
// instead when that is static. apIpCb("p2p0") while p2p0 is not bridged
// (pairing or fallback access point) gives p2p0 the service address.
//
// Children are watched once a second by tick(): a DHCP client or server
// that ended is started again after a growing pause.
//
// The library announces nodes to 255.255.255.255 without naming an
// interface, so tick() also keeps a host route for the limited broadcast
// on the tree's interface (the kernel drops the route whenever the
// interface goes down, as p2p0 does at every access point restart).
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "common/app_output.h"
#include "common/child_process.h"
#include "common/settings.h"

namespace corvel_app {

// The udhcpc event script: applies a lease with "ip" (deconfig, bound, renew).
std::string udhcpcScriptText();

// busybox udhcpd configuration for serving `range` on `ifname`.
std::string udhcpdConfigText(const std::string& ifname, const Ipv4Prefix& own,
                             const DhcpRange& range, int leaseSeconds, const std::string& leaseFile,
                             const std::string& pidFile);

class NodeNetwork {
 public:
  NodeNetwork(const Settings& settings, AppOutput& out);
  ~NodeNetwork() { shutdown(); }

  // Creates the run directory and writes the udhcpc script.
  std::string prepare();

  // Recorder: keep the access point side addressed and served from now on.
  void serveAccessPointSide();
  // setIpCb / apIpCb.
  void uplinkReady(const std::string& ifname);
  void accessPointUp(const std::string& ifname);

  // Once a second: restart ended children, follow bridge membership, put
  // back a static address that went missing.
  void tick();
  // Stops the children (the client releases its lease) and drops the
  // static addresses this node set.
  void shutdown();

  // "br0 10.77.0.117/24 (dhcp)" for status lines.
  std::string describe() const;

 private:
  using Clock = std::chrono::steady_clock;

  // A child that should be running, restarted with a growing pause.
  struct Supervised {
    std::string ifname;
    std::vector<std::string> argv;
    ChildProcess process;
    bool wanted = false;
    int restarts = 0;
    Clock::time_point nextStart{};
  };

  bool cameraIsRoot() const;
  void startClient(const std::string& ifname);
  void stopClient();
  void serveStatic(const std::string& ifname, const Ipv4Prefix& address);
  void stopServing();
  void reconcileAccessPointSide();
  void keepBroadcastRoute();
  void keepRunning(Supervised& child, const char* what);
  void launch(Supervised& child, const char* what);
  std::string childOutput() const;

  const Settings& settings_;
  AppOutput& out_;
  mutable std::mutex mutex_;
  bool servingAccessPointSide_ = false;
  Supervised client_;  // udhcpc
  Supervised server_;  // udhcpd
  std::string staticIf_;
  Ipv4Prefix staticAddress_;
  std::string serviceIf_;
  std::string broadcastIf_;  // where 255.255.255.255 is routed
  std::string routeError_;
  bool stopped_ = false;
};

}  // namespace corvel_app
