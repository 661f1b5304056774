// The radio model of the air: documented constants and pure functions.
#pragma once

#include <cmath>

namespace corvel_emu {

// Log-distance path loss: kRefDbm at kRefDistanceM, exponent kPathLossExponent.
constexpr double kRefDbm = -30.0;
constexpr double kRefDistanceM = 1.0;
constexpr double kPathLossExponent = 3.0;
// Nothing below this level is heard (scan, association, beacons).
constexpr int kFloorDbm = -90;

// Modelled radio timing. The node has one radio: its access point and its
// station share one channel, and a scan takes that radio away from it.
constexpr int kScanDwellMs = 40;  // per scanned channel (active scan: probe, then wait for answers)
constexpr int kScanChannelsAll = 13;  // a scan of "every channel" visits 2.4 GHz channels 1..13
constexpr int kAssocDelayMs =
    300;  // one association (authentication, association, 4-way handshake)
constexpr int kBeaconIntervalMs = 100;  // beacon interval (100 TU = 102.4 ms, rounded)
constexpr int kMissedBeaconsTolerated =
    7;  // a station drops its link after this many beacons missed in a row
constexpr int kBeaconTickMs = kBeaconIntervalMs;  // the air checks the beacons once per interval

// Length of a scan of `channel` (0 = every channel).
inline int scanDwellMs(long channel) {
  return (channel == 0 ? kScanChannelsAll : 1) * kScanDwellMs;
}

// Received signal in dBm (rounded) between two points `distanceM` apart.
inline int pathLossDbm(double distanceM) {
  double d = distanceM < kRefDistanceM ? kRefDistanceM : distanceM;
  return static_cast<int>(
      std::lround(kRefDbm - 10.0 * kPathLossExponent * std::log10(d / kRefDistanceM)));
}

inline bool heard(int dbm) { return dbm >= kFloorDbm; }

// Link quality in percent as the driver reports it: -90 dBm -> 0, -40 dBm and better -> 100.
inline int qualityPercent(int dbm) {
  int q = (dbm - kFloorDbm) * 2;
  return q < 0 ? 0 : q > 100 ? 100 : q;
}

// Transmit rate of a link in Mbit/s as the driver reports it (get_tp_rate):
// the MCS a rate control settles on at that signal; 0 = no link.
inline int rateMbps(int dbm) {
  if (dbm == 0) return 0;
  if (dbm >= -50) return 150;
  if (dbm >= -60) return 130;
  if (dbm >= -67) return 72;
  if (dbm >= -75) return 39;
  if (dbm >= -82) return 13;
  return 1;
}

// Datagrams lost on a link after the radio's retries, in per mille: none
// above -80 dBm, then 1 % per dB down to -85 dBm and 3 % per dB below, so
// a link at the floor (-90 dBm) loses one datagram in five.
inline int lossPerMille(int dbm) {
  if (dbm >= -80) return 0;
  if (dbm >= -85) return (-80 - dbm) * 10;
  int pm = 50 + (-85 - dbm) * 30;
  return pm > 1000 ? 1000 : pm;
}

}  // namespace corvel_emu
