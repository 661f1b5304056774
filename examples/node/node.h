// The runtime shared by the recorder and the camera application: settings,
// the library's init record and callbacks, the loop thread, the status
// lines, the control socket, the event feed, a clean stop on SIGTERM/SIGINT
// and a configuration reload on SIGHUP.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/app_output.h"
#include "common/control_server.h"
#include "common/event_feed.h"
#include "common/node_network.h"
#include "common/pcap_writer.h"
#include "common/settings.h"
#include "common/table_store.h"

namespace corvel_app {

// main() of corvel-recorder and corvel-camera.
int runNode(Role role, int argc, char** argv);

class Node {
 public:
  // `args`: the command line, read again on SIGHUP.
  Node(Settings settings, std::vector<std::string> args);
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // Runs until SIGTERM/SIGINT; the exit code of the process.
  int run();

  // Init record callbacks (reached through trampolines: the record carries
  // no context pointer). They run on library threads and never call back
  // into the library.
  int onSave(char* buf, unsigned len);
  int onLoad(char* buf, unsigned len);
  void onSetIp(const char* ifname);
  void onApIp(const char* ifname);
  void onPacket(void* frame, int len);
  void onPaired();
  void onEvent(int code);

 private:
  // Control commands (commands.cpp).
  struct Command {
    const char* name;
    const char* usage;
    bool reconfigures;  // runs alone
    bool cameraOnly;
    std::string (Node::*run)(const std::vector<std::string>&);
  };
  static const std::vector<Command>& commands();
  std::string command(const std::vector<std::string>& words, ReplyStream& stream);
  std::string cmdEvents(const std::vector<std::string>& words);
  // A progress line to the client of the running command (if any).
  void progress(const std::string& text);
  std::string cmdHelp(const std::vector<std::string>& words);
  std::string cmdStatus(const std::vector<std::string>& words);
  std::string foreignKitsLine();
  std::string cmdPaired(const std::vector<std::string>& words);
  std::string cmdPair(const std::vector<std::string>& words);
  std::string cmdStopPair(const std::vector<std::string>& words);
  std::string cmdNetPairing(const std::vector<std::string>& words);
  std::string cmdUnpair(const std::vector<std::string>& words);
  std::string cmdApConfig(const std::vector<std::string>& words);
  std::string cmdJoinRouter(const std::vector<std::string>& words);
  std::string cmdSmartLinkStart(const std::vector<std::string>& words);
  std::string cmdSmartLinkChannel(const std::vector<std::string>& words);
  std::string cmdSmartLinkCapture(const std::vector<std::string>& words);
  std::string cmdSmartLinkStop(const std::vector<std::string>& words);
  std::string openCapture(const std::string& path);
  std::string statusLine();
  std::string parentText();

  int initialise();
  void loopMain();
  void statusMain();
  void shutdown();
  // SIGHUP: reads the configuration again and applies what can change
  // while running.
  void reload();
  std::string applyAccessPointSettings(const Settings& next);
  bool waitForSignal(int timeoutMs);

  Settings settings_;
  std::vector<std::string> args_;
  AppOutput out_;
  EventFeed events_;
  TableStore table_;
  NodeNetwork net_;
  ControlServer control_;
  PcapWriter capture_;

  // Settings a reload may change while other threads read them.
  std::atomic<int> statusPeriod_{0};
  std::atomic<int> pairPasses_{0};

  std::atomic<bool> stopping_{false};
  std::atomic<bool> statusDirty_{false};
  std::atomic<bool> netPairing_{true};
  std::atomic<uint64_t> framesSeen_{0};

  // Loop thread and smart link: the camera loop stops while the camera is
  // in monitor mode, and WifiSmartLnkStop() brings it back on this thread.
  std::thread loopThread_;
  std::mutex loopMutex_;
  std::condition_variable loopCv_;
  bool monitorMode_ = false;
  bool resumeRequested_ = false;
  bool loopFinished_ = false;
  int monitorChannel_ = 0;

  std::thread statusThread_;
  std::thread controlThread_;
  std::mutex statusMutex_;
  std::condition_variable statusCv_;

  // One reconfiguring command at a time (pairing, access point, router,
  // smart link, unpairing).
  std::mutex busyMutex_;
  std::atomic<const char*> busyWith_{""};  // name of the running one
};

}  // namespace corvel_app
