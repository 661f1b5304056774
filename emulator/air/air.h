// One kit's air: the node registry, the radio model, the air namespace's
// plumbing, link shaping and process control under one lock, and the
// request table that serves emulator/PROTOCOL.md over them.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <string>

#include "air_net.h"
#include "link_shaper.h"
#include "logger.h"
#include "node_registry.h"
#include "process_control.h"
#include "radio_model.h"

namespace corvel_emu {

class Air {
 public:
  Air(AirConfig cfg, Logger& log, Spawner spawner);

  // Handles one request line; peerPid is the client's pid (SO_PEERCRED).
  // Returns the reply: data lines then "OK" or "ERR <text>", each ending in "\n".
  std::string handle(const std::string& line, pid_t peerPid);

  // Periodic beacon check: drops associations whose access point is gone.
  void beaconTick();

  // A child of the air (a node's init) ended.
  void childExited(pid_t pid, int status);

  // Stops every node and removes what the air created in its namespace.
  void shutdown();

  bool shutdownRequested() const { return shutdownRequested_.load(); }
  void requestShutdown() { shutdownRequested_ = true; }

  // The parts, for the request handlers; all guarded by `mu`.
  const AirConfig cfg;
  Logger& log;
  std::mutex mu;
  NodeRegistry nodes;
  RadioModel radio;
  AirNet net;
  LinkShaper shaper;
  ProcessControl processes;

  // Steps that touch several parts (lock held).
  void dropAssociation(Node& sta, const char* why);
  // Everything the driver held goes away: interfaces, access point, user
  // data, association and monitor mode.
  void dropNodeRadio(Node& n);
  void applyLinkQuality(Node& sta, int dbm) {
    shaper.apply(sta, RadioModel::linkQuality(sta, dbm));
  }
  // Takes the node's radio away for a scan (locks by itself); returns the
  // dwell, or -1 with *err.
  int startScan(const std::string& node, long channel, std::string* err);

 private:
  std::atomic<bool> shutdownRequested_{false};
};

}  // namespace corvel_emu
