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

// Modelled radio delays.
constexpr int kScanDelayMs = 100;     // one scan (send_msg, wpa_supplicant SCAN, best channel)
constexpr int kAssocDelayMs = 300;    // one association
constexpr int kBeaconLossMs = 800;    // beacons missing this long drop the association
constexpr int kBeaconTickMs = 100;    // how often the air checks the beacons

// Received signal in dBm (rounded) between two points `distanceM` apart.
inline int pathLossDbm(double distanceM) {
    double d = distanceM < kRefDistanceM ? kRefDistanceM : distanceM;
    return static_cast<int>(std::lround(kRefDbm - 10.0 * kPathLossExponent * std::log10(d / kRefDistanceM)));
}

inline bool heard(int dbm) { return dbm >= kFloorDbm; }

// Link quality in percent as the driver reports it: -90 dBm -> 0, -40 dBm and better -> 100.
inline int qualityPercent(int dbm) {
    int q = (dbm - kFloorDbm) * 2;
    return q < 0 ? 0 : q > 100 ? 100 : q;
}

}  // namespace corvel_emu
