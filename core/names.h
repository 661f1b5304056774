// The fixed names and numbers of a node's network: its interfaces, the
// bridge that joins them, and the channel of the 5 GHz repeater network.
#pragma once

constexpr char kApIfName[] = "p2p0";     // the node's own access point
constexpr char kStaIfName[] = "wlan0";   // the station towards the parent
constexpr char kBridgeName[] = "br0";    // joins the access point, station and wire
constexpr char kWiredIfName[] = "eth0";  // the wired port

// The access point of a root camera with repeater5g, and the second scan of
// a camera looking for a parent, run on this 5 GHz channel.
constexpr int kRepeater5gChannel = 38;
