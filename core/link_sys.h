// LinkSys: the one object of the process. CorvelInit creates it, every
// exported function reaches it through LinkSys::Instance(), and it lives
// until the process ends (the detached listener threads keep a pointer).
//
// Locks, outermost first: configLock, then Global.lock, then the platform
// mutex (taken inside the platform functions). The paired-device table has
// its own leaf lock inside Cfg; deviceMap has deviceMapLock (leaf); the
// parent record of staControl has its own leaf lock.
//
// Shared records of Global: apConfig and repeaterApConfig are read and
// written under Global.lock. Outside a Global.lock section use the helpers
// CopyApConfig()/StoreApConfig()/CopyRepeaterApConfig()/
// StoreRepeaterApConfig() below; inside one (Connect, one-key pairing) use
// the fields directly.
//
// The exported variable CB_PacketProcess is defined in core/init.cpp; the
// library reaches it through PacketCallback() only.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "core/cfg.h"
#include "corvel.h"
#include "pairing/wifi_ap_control.h"
#include "station/wifi_sta_control.h"

class LinkSys {
 public:
  using IoFn = std::function<int(char*, unsigned int)>;
  using IfFn = std::function<void(const char*)>;
  using PairedFn = std::function<void()>;
  using EventFn = std::function<void(int)>;
  // Sends len bytes of buf from socket fd to 255.255.255.255:port; returns
  // what sendto returns. Replaceable so that unit tests see the datagrams.
  using DatagramFn = std::function<long(int fd, const void* buf, size_t len, uint16_t port)>;

  static constexpr uint16_t kAnnouncePort = 10101;
  static constexpr uint16_t kRepeaterOfflinePort = 10102;
  static constexpr size_t kDatagramSize = 1500;

  // Loads the table, brings the access-point side up (may throw
  // std::runtime_error "[corvel]wifi init failed!\n" or "set error Channel
  // !!!"), starts station mode unless rootMode, opens the log sink, and hands
  // "br0" to setIp when the station link is already up.
  LinkSys(IoFn save, IoFn load, IfFn setIp, IfFn apIp, PairedFn paired, EventFn event);
  LinkSys(const LinkSys&) = delete;
  LinkSys& operator=(const LinkSys&) = delete;

  // ---- the process-wide instance pointer (null until CorvelInit succeeded)
  static LinkSys* Instance();
  // CorvelInit only: publish the newly built object (never replaced).
  static void Install(LinkSys* sys);
  // Unit tests only: make `sys` the instance (not owned).
  static void SetInstanceForTest(LinkSys* sys);
  // Unit tests only: forget the instance; deletes it when CorvelInit made it.
  static void ResetInstanceForTest();

  // ---- members in the order of the design
  Cfg config;
  std::atomic<int> bcastSock{-1};
  std::atomic<int> bcastSock2{-1};
  WifiApControl apControl;
  WifiStaControl staControl;
  std::atomic<uint8_t> staLinked{0};
  std::atomic<int32_t> ethState{-2};
  IfFn setIpCb;
  IfFn apIpCb;
  PairedFn pairedCb;
  EventFn eventCb;
  std::atomic<uint8_t> running{0};
  std::atomic<uint8_t> stopped{1};
  std::atomic<uint8_t> netPairing{1};
  std::atomic<int32_t> disconnectRounds{0};
  std::mutex configLock;

  // Held by NVRloop/loop for the whole run, so that a loop started right
  // after CorvelCancel waits for the old one to end.
  std::mutex loopLock;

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

  // ---- who may touch the station (wpa_supplicant and its configuration),
  // the bridge and the own access point. UpdateStaConfig takes them for its
  // whole run; the camera and recorder loops take them for the steps of one
  // pass and skip those steps while the reconfiguration has them, so that
  // neither rewrites what the other has just set up. An atomic owner word
  // rather than a lock: nobody waits while holding it, and a pass never
  // blocks on a reconfiguration that takes many seconds.
  enum class StationUser : uint8_t { None, Loop, Reconfig };
  // None -> who; false (nothing changed) when someone else has it.
  bool ClaimStation(StationUser who);
  // who -> None; nothing when who does not hold it.
  void ReleaseStation(StationUser who);
  bool StationReconfiguring() const { return stationUser_.load() == StationUser::Reconfig; }

  // ---- shared step: store level/status/relation in apControl and insert the
  // payload, under Global.lock (must not be held by the caller).
  void Advertise(int level, double relation);

  // ---- loops (one pass at a time in NvrLoop / CameraLoop). Run until
  // running is cleared; CORVEL_E_BUSY at once when a loop already runs, else
  // 0. A call made while a cancelled loop is still finishing its pass waits
  // for it (loopLock).
  int NVRloop();  // pairing/nvr_loop.cpp
  int loop();     // station/camera_loop.cpp
  void go();      // station/first_connection.cpp

  // ---- broadcast protocol (pairing/broadcast.cpp)
  // Each listener is started once per process: a loop that is started
  // again after CorvelCancel finds its listener still running. A thread that
  // cannot be made is logged and tried again at the next loop start.
  int CreateBroadcast();    // announcement listener, detached thread
  void CreateBroadcast2();  // repeater-offline listener, detached thread
  void sendpacket(char* buf, unsigned int len);
  // Sends through sendDatagram (or sendto when it is empty); a short send
  // is logged ("[m]send packet err,..."). Returns the send result.
  long Broadcast(int fd, const void* buf, size_t len, uint16_t port);
  // Unit tests set this to false: the listener threads are then not started.
  bool listenersEnabled = true;
  // Starts body(sys) on a detached thread; may throw std::system_error when
  // no thread can be made. Empty: std::thread. Replaceable in unit tests.
  using SpawnFn = std::function<void(void (*body)(LinkSys*), LinkSys* sys)>;
  SpawnFn spawnDetached;
  DatagramFn sendDatagram;  // default: real sendto to the broadcast address

  // Outcome of one announcement datagram.
  enum class Heard { Dropped, Self, Registered, NotRegistered };
  // Steps 5.4 to 5.8 of the listener for one received datagram (buf holds
  // len bytes; shorter records read as zero). senderIp only goes to the log.
  Heard HandleAnnouncement(const unsigned char* buf, size_t len, const unsigned char ownMac[6],
                           const char* senderIp);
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
  // Steps 3 to 12 of the repeater-offline listener for one datagram of len
  // bytes (need not be terminated). The datagram's text is logged with
  // non-printable bytes as \xNN.
  void HandleRepeaterOffline(const unsigned char* buf, size_t len, const char* senderIp);
  // Camera loop: the five RepeaterOffline sends, 1 s apart.
  void SendRepeaterOffline();

 private:
  void StartListener(std::atomic<bool>& started, void (*body)(LinkSys*), const char* what);
  std::atomic<bool> announceListening_{false};
  std::atomic<bool> offlineListening_{false};
  std::atomic<StationUser> stationUser_{StationUser::None};
  std::atomic<long long> offlineSwitchedAtMs_{-1};  // end of the last switch; -1 none
  struct HeardNode {
    std::string parent;
    uint64_t heard;  // deviceMapClock_ at the last announcement
  };
  mutable std::mutex deviceMapLock_;
  std::map<std::string, HeardNode> deviceMap_;
  uint64_t deviceMapClock_ = 0;
};

// Holds the station for `who` while in scope when it could be claimed.
class StationClaim {
 public:
  StationClaim(LinkSys& sys, LinkSys::StationUser who)
      : sys_(sys), who_(who), held_(sys.ClaimStation(who)) {}
  ~StationClaim() {
    if (held_) sys_.ReleaseStation(who_);
  }
  StationClaim(const StationClaim&) = delete;
  StationClaim& operator=(const StationClaim&) = delete;
  bool held() const { return held_; }

 private:
  LinkSys& sys_;
  LinkSys::StationUser who_;
  bool held_;
};

// Copies of the two shared access-point records, taken under Global.lock.
// Never call these while holding Global.lock.
ApConfig CopyApConfig();
void StoreApConfig(const ApConfig& c);
ApConfig CopyRepeaterApConfig();
void StoreRepeaterApConfig(const ApConfig& c);

// True when pass n is one of a period's passes: 0 disables, negative acts as
// its absolute value.
bool EveryNth(int32_t n, int32_t period);

// Bridge "br0" membership through the platform layer.
bool InBridge(const char* ifname);  // Velmo_Check_BridgeInterface == 0
int BridgeAdd(const char* ifname);  // Velmo_Bridge_Add
int BridgeDel(const char* ifname);  // Velmo_Bridge_Del

// The exported CB_PacketProcess as the library itself reaches it: never an
// unrelated application symbol of the same name.
CorvelPacketCb& PacketCallback() noexcept;
