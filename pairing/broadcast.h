// The broadcast protocol of one node: node announcements on UDP port 10101
// and the repeater-offline message on port 10102, their two listener
// threads, the senders the loops use and the map of the nodes heard.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

class Cfg;
class NodeState;
class WifiApControl;

class Broadcaster {
 public:
  // Sends len bytes of buf from socket fd to 255.255.255.255:port; returns
  // what sendto returns. Replaceable so that unit tests see the datagrams.
  using DatagramFn = std::function<long(int fd, const void* buf, size_t len, uint16_t port)>;

  static constexpr uint16_t kAnnouncePort = 10101;
  static constexpr uint16_t kRepeaterOfflinePort = 10102;
  static constexpr size_t kDatagramSize = 1500;

  // The listeners register what they hear in config, read the own MAC from
  // ap, and switch ap back on a repeater-offline message. Only the
  // references are kept; nothing is used before a listener starts.
  Broadcaster(NodeState& node, Cfg& config, WifiApControl& ap)
      : node_(node), config_(config), ap_(ap) {}
  Broadcaster(const Broadcaster&) = delete;
  Broadcaster& operator=(const Broadcaster&) = delete;

  // The listeners' sockets, published while they are open (-1 otherwise);
  // the senders use them.
  std::atomic<int> bcastSock{-1};
  std::atomic<int> bcastSock2{-1};

  // ---- device map (announcements heard), under its own lock
  // Anyone on the LAN can announce any MAC, so the map is bounded: when a
  // new node would make it larger than kMaxDeviceMap, the node heard least
  // recently is dropped first.
  static constexpr size_t kMaxDeviceMap = 64;
  void NoteDevice(const std::string& mac, const std::string& parent);
  std::map<std::string, std::string> DeviceMapSnapshot() const;

  // Where the camera loop writes the device map (tests point it elsewhere).
  std::string netStructPath = "/tmp/netstruct.txt";
  // Writes the map atomically: temp file (O_EXCL|O_NOFOLLOW) in the same
  // directory, fsync, rename over the target. false when it failed.
  bool WriteNetStruct() const;

  // Each listener is started once per process: a loop that is started
  // again after CorvelCancel finds its listener still running. A thread that
  // cannot be made is logged and tried again at the next loop start.
  int CreateBroadcast();    // announcement listener, detached thread
  void CreateBroadcast2();  // repeater-offline listener, detached thread
  void sendpacket(char* buf, unsigned int len);
  // Sends this node's announcement (its MAC, its parent's, mode 1 for a
  // root camera) through the announcement listener's socket: the first
  // size bytes of the record (the recorder sends the shorter form).
  void Announce(const unsigned char parent[6], uint8_t mode, size_t size);
  // Sends through sendDatagram (or sendto when it is empty); a short send
  // is logged ("[m]send packet err,..."). Returns the send result.
  long Broadcast(int fd, const void* buf, size_t len, uint16_t port);
  // Unit tests set this to false: the listener threads are then not started.
  bool listenersEnabled = true;
  // Starts body(self) on a detached thread; may throw std::system_error when
  // no thread can be made. Empty: std::thread. Replaceable in unit tests.
  using SpawnFn = std::function<void(void (*body)(Broadcaster*), Broadcaster* self)>;
  SpawnFn spawnDetached;
  DatagramFn sendDatagram;  // default: real sendto to the broadcast address

  // Outcome of one announcement datagram.
  enum class Heard { Dropped, Self, Registered, NotRegistered };
  // Checks one received announcement (buf holds len bytes; shorter records
  // read as zero), notes the sender in the device map and registers a
  // foreign camera in the paired-device table. senderIp only goes to the log.
  Heard HandleAnnouncement(const unsigned char* buf, size_t len, const unsigned char ownMac[6],
                           const char* senderIp);
  // Registers a kit device in the paired-device table and tells the
  // application (pairedCb). true when it was added; a save that failed is
  // logged and counts as added (the table holds the device). false when it
  // was there already, its MAC is not valid or the table is full.
  bool Register(const unsigned char mac[6], int32_t kind);
  // Receives into a buffer: returns the byte count (<= 0: receive failed) and
  // the sender's dotted address.
  using RecvFn = std::function<long(unsigned char* buf, size_t cap, std::string* senderIp)>;
  // One round of the announcement listener's receive loop: waits 1 s without
  // reading while netPairing is clear; otherwise receives one datagram and
  // handles it. false when the receive failed (the caller rebuilds the socket).
  bool AnnouncementRound(const RecvFn& recv, const unsigned char ownMac[6]);
  // A root camera sends the repeater-offline message five times, 1 s apart,
  // for one event. After the access point has been switched back, further
  // messages are ignored for this long (counted from the end of the switch),
  // so one event gives one restart.
  static constexpr long long kRepeaterOfflineQuietMs = 15000;
  // One repeater-offline datagram of len bytes (need not be terminated): a
  // camera whose access point runs on the wired root's channel moves it
  // back to its own settings. The datagram's text is logged with
  // non-printable bytes as \xNN.
  void HandleRepeaterOffline(const unsigned char* buf, size_t len, const char* senderIp);
  // Camera loop: the five RepeaterOffline sends, 1 s apart.
  void SendRepeaterOffline();

  // The own MAC as the announcement listener compares it.
  void OwnMac(unsigned char mac[6]);

 private:
  void StartListener(std::atomic<bool>& started, void (*body)(Broadcaster*), const char* what);
  NodeState& node_;
  Cfg& config_;
  WifiApControl& ap_;
  std::atomic<bool> announceListening_{false};
  std::atomic<bool> offlineListening_{false};
  std::atomic<long long> offlineSwitchedAtMs_{-1};  // end of the last switch; -1 none
  struct HeardNode {
    std::string parent;
    uint64_t heard;  // deviceMapClock_ at the last announcement
  };
  mutable std::mutex deviceMapLock_;
  std::map<std::string, HeardNode> deviceMap_;
  uint64_t deviceMapClock_ = 0;
};
