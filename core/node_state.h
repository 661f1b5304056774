// What every room of a node shares: the application's callbacks, the loop
// and link flags, the reconfiguration lock and the owner word of the
// station. The object that composes a node (node/link_sys.h) holds one; the
// pairing and station rooms are handed a reference to it, so they never
// need to know the composed object.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

// Where a camera's uplink is. A node starts Searching; the recorder stays
// there (it has no uplink of its own).
enum class CameraState : uint8_t {
  Searching,  // no uplink: the loop looks for a parent when a search is due
  Linked,     // the station is linked to a parent (kit node or router)
  Root,       // the camera is a root: wired with bridging, or rootMode
};

const char* CameraStateName(CameraState state);

class NodeState {
 public:
  using IfFn = std::function<void(const char*)>;
  using PairedFn = std::function<void()>;
  using EventFn = std::function<void(int)>;

  // The callbacks are wrapped so that they run with the callback mark set
  // (core/reentry.h); an empty function stays empty.
  NodeState(IfFn setIp, IfFn apIp, PairedFn paired, EventFn event);
  NodeState(const NodeState&) = delete;
  NodeState& operator=(const NodeState&) = delete;

  IfFn setIpCb;
  IfFn apIpCb;
  PairedFn pairedCb;
  EventFn eventCb;

  // Loop flags: running is cleared by CorvelCancel, stopped is set by the
  // camera loop once it has ended, netPairing lets the announcement listener
  // register what it hears.
  std::atomic<uint8_t> running{0};
  std::atomic<uint8_t> stopped{1};
  std::atomic<uint8_t> netPairing{1};
  // The camera's state changes only here: staLinked follows it (1 exactly
  // while Linked), and a change is logged with its reason.
  void EnterState(CameraState next, const char* why);
  CameraState State() const { return state_.load(); }

  // Link flags of the camera: the station link to a parent (kept by
  // EnterState; readers poll it), the wired port (-2 not read yet, -1 no
  // link, 0 link) and the passes without uplink.
  std::atomic<uint8_t> staLinked{0};
  std::atomic<int32_t> ethState{-2};
  std::atomic<int32_t> disconnectRounds{0};

  // Held for the whole of a reconfiguration of the access point or the
  // station; the outermost lock of the library.
  std::mutex configLock;
  // Held by a loop for its whole run, so that a loop started right after
  // CorvelCancel waits for the old one to end.
  std::mutex loopLock;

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

 private:
  std::atomic<StationUser> stationUser_{StationUser::None};
  std::atomic<CameraState> state_{CameraState::Searching};
};

// Holds the station for `who` while in scope when it could be claimed.
class StationClaim {
 public:
  StationClaim(NodeState& node, NodeState::StationUser who)
      : node_(node), who_(who), held_(node.ClaimStation(who)) {}
  ~StationClaim() {
    if (held_) node_.ReleaseStation(who_);
  }
  StationClaim(const StationClaim&) = delete;
  StationClaim& operator=(const StationClaim&) = delete;
  bool held() const { return held_; }

 private:
  NodeState& node_;
  NodeState::StationUser who_;
  bool held_;
};

// True when pass n is one of a period's passes: 0 disables, negative acts as
// its absolute value.
bool EveryNth(int32_t n, int32_t period);
