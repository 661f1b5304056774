// An in-memory chip for the unit tests of the logic. It defines every
// exported platform function of corvel.h (and the platform mutex) plus
// corvel::sys::SleepMs / NowMs / PathExists with a virtual clock, so the logic runs
// against it without a driver, daemons or a shell.
//
// Usage: call fake::Reset() in the fixture's SetUp; set up the state through
// fake::chip() while no other thread runs the logic (or inside fake::With);
// assert on chip().calls and the state afterwards.
#pragma once

#include <array>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "corvel.h"

namespace fake {

using Mac = std::array<unsigned char, 6>;

struct Chip {
  // ---- virtual clock: SleepMs adds to it and returns at once.
  long long nowMs = 0;
  // Called after every SleepMs with the new time (outside the chip's lock),
  // so a test can change the world at a given moment.
  std::function<void(long long nowMs)> onSleep;

  // ---- call log, in order: "ApMode_Start", "Bridge_Add p2p0",
  // "system_cmd brctl show", "Set_ApSsid <ssid> <channel>", ... and whatever
  // the test adds with fake::Record (for example its callbacks).
  std::vector<std::string> calls;

  // ---- driver, modules and interfaces
  int wifiInitResult = 0;    // Velmo_Wifi_Init
  int bridgeInitResult = 0;  // Velmo_Bridge_Init
  bool modulesLoaded = false;
  std::set<std::string> upInterfaces{"wlan0", "p2p0", "br0", "eth0"};
  std::set<std::string> existingPaths{"/sys/class/net/wlan0"};  // PathExists
  std::map<std::string, Mac> macs{{"p2p0", Mac{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}},
                                  {"wlan0", Mac{0x00, 0x11, 0x22, 0x33, 0x44, 0x56}}};
  std::map<std::string, std::string> ips;  // Velmo_Get_IPaddr; missing: -1
  int setStaticIpResult = 0;

  // ---- wired port: Velmo_Detect_Ethtool pops ethScript first, then ethLink.
  int ethLink = -1;  // 0 carrier, -1 none, -2 query failed
  std::deque<int> ethScript;

  // ---- bridge "br0" members
  std::set<std::string> bridge;

  // ---- access point (hostapd)
  bool apUp = false;
  bool apStartWorks = true;  // ApMode_Start brings it up
  ApConfig hostapd{};        // what hostapd.conf holds
  int hostapdHidden = 0;
  int hostapdSpecial = 0;
  bool hostapdReadable = true;  // false: Get/Set_ApSsid return -1
  int apStarts = 0, apStops = 0;

  // ---- beacon user data (insert_data on p2p0)
  std::string userData;     // last text inserted
  int userDataInserts = 0;  // successful insertions

  // ---- station (wpa_supplicant): Velmo_Check_StaLinkStatus pops
  // staLinkScript first, then answers staLink.
  int staLink = -2;
  std::deque<int> staLinkScript;
  bool staRunning = false;
  int staStartResult = 0;
  int wpaWriteResult = 0;  // Velmo_Wifi_Connect / Velmo_StaMode_Connect
  std::string wpaSsid;     // last network written
  std::string wpaPsk;      // never print it
  bool wpaSecured = false;
  int disconnects = 0;    // Velmo_Wifi_DisConnect calls
  int staKeyRefused = 0;  // Velmo_Check_StaKeyRefused

  // ---- scans: Velmo_Get_WifiInfo records the request, then answers with
  // scanResponder if set, else pops scanReplies, else scanDefault.
  std::vector<ScanRequest> scanRequests;
  std::deque<std::vector<_Wifi_Recv_Info>> scanReplies;
  std::vector<_Wifi_Recv_Info> scanDefault;
  std::function<std::vector<_Wifi_Recv_Info>(const ScanRequest&)> scanResponder;
  // Velmo_Get_UserData (pairing scan on channel 36): pops, else default.
  std::deque<std::vector<_Wifi_Recv_Info>> userDataReplies;
  std::vector<_Wifi_Recv_Info> userDataDefault;
  // Called at the start of every Velmo_Get_UserData (outside the chip's
  // lock), so a test can act in the middle of a pairing pass.
  std::function<void()> onGetUserData;

  // ---- router lookup (Velmo_GetRouter_Info): found when the name matches
  std::string routerSsid;
  std::string routerBssidText = "aa:bb:cc:dd:ee:ff";
  int routerChannel = 6;
  int routerRssi = -45;

  // ---- other queries
  WifiRssiInfo rssi{};
  int bestChannel = 6;
  std::vector<int> bestChannelBands;  // bands asked
  int driverLinkStatus = 0;
  int wifiRate = 0;
  int systemCmdResult = 0;
  std::string cmd2Output;  // cmd2_system: last line, empty -> NULL
};

// The chip. Touch it only while no logic runs on another thread, or use With.
Chip& chip();
// Runs fn on the chip under its lock.
void With(const std::function<void(Chip&)>& fn);
// Fresh chip (and a fresh virtual clock).
void Reset();
// Appends to the call log (thread-safe).
void Record(const std::string& entry);
// Copy of the call log (thread-safe).
std::vector<std::string> Calls();
// Index of the first log entry equal to `entry` at or after `from`; -1 when none.
int IndexOf(const std::string& entry, size_t from = 0);
// Number of log entries equal to `entry`.
int Count(const std::string& entry);
// Entries starting with prefix.
int CountPrefix(const std::string& prefix);

// A scan entry as the driver delivers it: the payload bytes given (for
// example a PriData record) are Base64-encoded into userData.
_Wifi_Recv_Info ScanEntry(const Mac& bssid, const char* ssid, int channel, int signalDbm,
                          const unsigned char* payload = nullptr, size_t payloadLen = 0);
// A scan entry whose payload carries only level and rela (68-byte record,
// the rest zero).
_Wifi_Recv_Info LevelEntry(const Mac& bssid, int signalDbm, int level, int rela, int channel = 6,
                           const char* ssid = "");

}  // namespace fake
