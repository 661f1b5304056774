// Requests of the node side: the driver shim, insmod/rmmod and the
// emulated daemons.
#include <algorithm>
#include <thread>

#include "air.h"
#include "air_client.h"
#include "emu_util.h"
#include "requests.h"
#include "signal_model.h"

namespace corvel_emu {

namespace {

// Used only by the ByHandler requests, which sleep while the air's lock is not held.
void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::string ifUp(Air& air, Request& r) {
  // radioNode excludes routers, which have no driver to load.
  Node* n = radioNode(air, r.words[1]);
  if (!n) return errReply("unknown node");
  // A node that is already up replies OK without touching its interfaces.
  if (n->ifup) return okReply();
  // The interfaces go into the namespace of the node's running init. When none runs, they go into
  // the namespace of the requesting process, known by SO_PEERCRED.
  pid_t target = n->initPid > 0 ? n->initPid : r.peerPid;
  if (target <= 0) return errReply("no network namespace for node");
  if (!air.net.addDriverInterfaces(air.nodes, *n, target))
    return errReply("cannot create the driver's interfaces");
  // Loading the driver resets monitor mode and clears any beacon user data.
  n->ifup = true;
  n->monitor = false;
  n->userData.clear();
  air.log.log("%s: driver loaded (wlan0 %s, p2p0 %s)", n->name.c_str(),
              nodeMac(n->name, NodeIf::Wlan0).c_str(), nodeMac(n->name, NodeIf::P2p0).c_str());
  return okReply();
}

std::string ifDown(Air& air, Request& r) {
  Node* n = radioNode(air, r.words[1]);
  if (!n) return errReply("unknown node");
  air.dropNodeRadio(*n);
  air.log.log("%s: driver unloaded", n->name.c_str());
  return okReply();
}

std::string apStart(Air& air, Request& r) {
  const auto& w = r.words;
  Node* n = radioNode(air, w[1]);
  if (!n) return errReply("unknown node");
  if (!n->ifup) return errReply("no interface p2p0");
  long ch, wpa, hidden;
  if (!toInt(w[2], &ch) || channelToMhz(static_cast<int>(ch)) == 0) return errReply("bad channel");
  if (!toInt(w[3], &wpa) || !toInt(w[4], &hidden) || !isHex(w[5]) || !isHex(w[6]))
    return errReply("bad arguments");
  // A second AP_START is refused while an access point runs, so AP_STOP must come first.
  if (n->ap) return errReply("busy");
  AccessPoint ap;
  ap.channel = static_cast<int>(ch);
  ap.wpa = wpa != 0;
  ap.hidden = static_cast<int>(hidden);
  ap.ssid = hexDecode(w[5]);
  ap.psk = hexDecode(w[6]);
  n->ap = ap;
  air.log.log("%s: access point up on channel %ld (%s, %s)", n->name.c_str(), ch,
              ap.wpa ? "wpa" : "open", ap.hidden ? "hidden" : "visible");
  // Beacons go out on the radio's channel, which is the station's while associated. AP_START on 6
  // for a node joined on channel 11 beacons on 11.
  int radioCh = RadioModel::radioChannel(*n);
  if (radioCh != ap.channel)
    air.log.log("%s: access point beacons on channel %d, its station's", n->name.c_str(), radioCh);
  return okReply();
}

std::string apStop(Air& air, Request& r) {
  Node* n = radioNode(air, r.words[1]);
  if (!n) return errReply("unknown node");
  if (n->ap) air.log.log("%s: access point down", n->name.c_str());
  // AP_STOP on a node without an access point still replies OK.
  n->ap.reset();
  return okReply();
}

std::string userDataSet(Air& air, Request& r) {
  Node* n = radioNode(air, r.words[1]);
  if (!n) return errReply("unknown node");
  if (!isHex(r.words[2])) return errReply("bad user data");
  std::string ud = hexDecode(r.words[2]);
  // The data is cut at its first NUL, then at kMaxUserData, the same way ROUTER_ADD cuts a rogue's
  // data.
  size_t nul = ud.find('\0');
  if (nul != std::string::npos) ud.resize(nul);
  if (ud.size() > kMaxUserData) ud.resize(kMaxUserData);
  n->userData = ud;
  int level = 0, quality = 0;
  if (payloadLevel(ud, &level, &quality))
    air.log.log("%s: user data set (%zu bytes, level %d quality %d)", n->name.c_str(), ud.size(),
                level, quality);
  else
    air.log.log("%s: user data set (%zu bytes)", n->name.c_str(), ud.size());
  return okReply();
}

// Parses "<mac>,<mac>,..." (empty items and the zero MAC are ignored).
bool parseBssids(const std::string& list, std::vector<std::string>* out) {
  // i runs up to size inclusive, so the last item is parsed even when empty. Each accepted MAC is
  // rewritten by macToText, so it compares equal to the form bssidOf produces.
  size_t i = 0;
  while (i <= list.size()) {
    size_t j = list.find(',', i);
    if (j == std::string::npos) j = list.size();
    std::string m = list.substr(i, j - i);
    uint8_t b[6];
    if (!m.empty()) {
      if (!macFromText(m, b)) return false;
      if (m != "00:00:00:00:00:00") out->push_back(macToText(b));
    }
    i = j + 1;
  }
  return true;
}

std::string scan(Air& air, Request& r) {
  const auto& w = r.words;
  long ch;
  if (!toInt(w[2], &ch)) return errReply("bad channel");
  std::vector<std::string> bssids;
  if (w.size() == 4 && !parseBssids(w[3], &bssids)) return errReply("bad mac");
  std::string err;
  // startScan is called without the lock held. It returns the dwell, or a negative value with err
  // set. Beacons that fall inside the dwell count as missed for the scanning node.
  int dwell = air.startScan(w[1], ch, &err);
  if (dwell < 0) return errReply(err);
  sleepMs(dwell);
  // The lock is taken again after the sleep, and the node is looked up afresh, since it may have
  // been removed or unloaded meanwhile.
  std::lock_guard<std::mutex> g(air.mu);
  Node* n = air.nodes.find(w[1]);
  if (!n || !n->ifup) return errReply("no interface wlan0");
  air.log.log("%s: scan of channel %ld (%d ms)", n->name.c_str(), ch, dwell);
  std::vector<std::string> out;
  // Each result line holds the bssid, channel, level, the wpa and hidden flags, then the hex SSID
  // and hex user data.
  for (const HeardAp& h : air.radio.scan(air.nodes, *n, ch, bssids)) {
    const AccessPoint& ap = *h.ap->ap;
    out.push_back("BSS " + bssidOf(*h.ap) + " " + std::to_string(h.channel) + " " +
                  std::to_string(h.dbm) + " " + (ap.wpa ? "1" : "0") + " " +
                  (ap.hidden ? "1" : "0") + " " + hexEncode(ap.ssid) + " " +
                  hexEncode(h.ap->userData));
  }
  return okReply(out);
}

std::string assoc(Air& air, Request& r) {
  const auto& w = r.words;
  // Arguments are parsed before any lock is taken. The bssid is normalised by macToText so
  // findByBssid can match it.
  if (!isHex(w[3])) return errReply("usage: ASSOC node bssid psk");
  uint8_t b[6];
  if (!macFromText(w[2], b)) return errReply("bad bssid");
  std::string bssid = macToText(b);
  std::string psk = hexDecode(w[3]);
  {
    // A first check under the lock rejects unknown or unloaded nodes before the modelled delay.
    std::lock_guard<std::mutex> g(air.mu);
    Node* n = radioNode(air, w[1]);
    if (!n) return errReply("unknown node");
    if (!n->ifup) return errReply("no interface wlan0");
  }
  // The delay runs unlocked, so every condition is checked again afterwards.
  sleepMs(kAssocDelayMs);
  std::lock_guard<std::mutex> g(air.mu);
  Node* sta = air.nodes.find(w[1]);
  if (!sta || !sta->ifup) return errReply("no interface wlan0");
  if (sta->monitor) return errReply("wlan0 is in monitor mode");
  Node* ap = air.nodes.findByBssid(bssid);
  if (!ap || !ap->ifup) return errReply("no access point " + bssid);
  if (ap == sta) return errReply("cannot join own access point");
  int sig = air.radio.signalBetween(*sta, *ap);
  if (!heard(sig)) return errReply("access point out of range");
  // A WPA access point needs the exact psk. An open one needs an empty psk, and a given key is
  // refused.
  if (ap->ap->wpa) {
    if (psk.empty()) return errReply("access point requires a key");
    if (psk != ap->ap->psk) return errReply("wrong key");
  } else if (!psk.empty()) {
    return errReply("access point is open");
  }
  // Any existing association is dropped before the station's wlan0 peer joins the new access
  // point's bridge.
  if (sta->assoc) air.dropAssociation(*sta, "joining another access point");
  if (!air.net.joinBridge(wlanPeer(*sta), air.nodes.apBridgeOf(*ap)))
    return errReply("cannot join the access point's segment");
  Association a;
  a.apNode = ap->name;
  // The recorded channel is the access point's current radio channel. beaconInterval compares
  // against it every interval, so an access point that later changes channel stops being heard.
  a.channel = RadioModel::radioChannel(*ap);
  // The channel is read before assoc is set, because setting it changes the node's radio channel.
  int before = RadioModel::radioChannel(*sta);
  sta->assoc = a;
  air.applyLinkQuality(*sta, sig);
  // Loss is printed as a percent with one decimal, so 37 per mille shows as 3.7 %.
  air.log.log("%s: associated with %s (%s, %d dBm, channel %d, loss %d.%d %%, %d kbit/s)",
              sta->name.c_str(), ap->name.c_str(), bssid.c_str(), sig, a.channel,
              sta->assoc->lossPerMille / 10, sta->assoc->lossPerMille % 10, sta->assoc->rateKbit);
  if (sta->ap && before != a.channel)
    air.log.log("%s: access point follows its station to channel %d", sta->name.c_str(), a.channel);
  return okReply();
}

std::string disassoc(Air& air, Request& r) {
  // find rather than radioNode: a router may be named here, and it simply has no association to
  // drop.
  Node* n = air.nodes.find(r.words[1]);
  if (!n) return errReply("unknown node");
  air.dropAssociation(*n, "disassociated");
  return okReply();
}

std::string staState(Air& air, Request& r) {
  Node* n = air.nodes.find(r.words[1]);
  if (!n) return errReply("unknown node");
  if (!n->assoc) return okReply({"NONE"});
  Node* ap = air.nodes.find(n->assoc->apNode);
  // An association whose access point node was deleted is dropped when its state is asked for.
  if (!ap) {
    air.dropAssociation(*n, "access point node gone");
    return okReply({"NONE"});
  }
  // An access point that stopped a moment ago keeps its station until
  // the beacon loss is noticed; its name is then unknown ("-").
  return okReply({"ASSOCIATED " + bssidOf(*ap) + " " + std::to_string(n->assoc->channel) + " " +
                  std::to_string(air.radio.signalBetween(*n, *ap)) + " " +
                  (ap->ap ? hexEncode(ap->ap->ssid) : std::string("-"))});
}

std::string stations(Air& air, Request& r) {
  Node* n = air.nodes.find(r.words[1]);
  if (!n) return errReply("unknown node");
  std::vector<std::string> out;
  // Every station joined to this node's access point is listed with its signal. APSIG, appended
  // after them, is this node's own signal to its access point, or 0 when unassociated.
  for (auto& [name, sta] : air.nodes.all()) {
    if (sta.assoc && sta.assoc->apNode == n->name)
      out.push_back("STA " + nodeMac(sta.name, NodeIf::Wlan0) + " " +
                    std::to_string(air.radio.signalBetween(sta, *n)));
  }
  int apsig = 0;
  if (n->assoc) {
    Node* ap = air.nodes.find(n->assoc->apNode);
    if (ap) apsig = air.radio.signalBetween(*n, *ap);
  }
  out.push_back("APSIG " + std::to_string(apsig));
  return okReply(out);
}

std::string bestChannel(Air& air, Request& r) {
  long last;
  // last must be a positive number, which keeps bestChannel's candidate list non-empty.
  if (!toInt(r.words[2], &last) || last <= 0) return errReply("usage: BEST_CHANNEL node lastch");
  std::string err;
  // Channel 0 makes the node's radio dwell as for a scan of all channels before the choice.
  int dwell = air.startScan(r.words[1], 0, &err);
  if (dwell < 0) return errReply(err);
  sleepMs(dwell);
  std::lock_guard<std::mutex> g(air.mu);
  Node* n = air.nodes.find(r.words[1]);
  if (!n) return errReply("unknown node");
  return okReply({"CHANNEL " + std::to_string(air.radio.bestChannel(air.nodes, *n, last))});
}

std::string monitor(Air& air, Request& r) {
  const auto& w = r.words;
  Node* n = radioNode(air, w[1]);
  long on, ch;
  if (!n) return errReply("unknown node");
  // Channel 0 leaves wlanChannel unchanged, and any non-zero on value means monitor mode.
  if (!toInt(w[2], &on) || !toInt(w[3], &ch) || ch < 0) return errReply("bad arguments");
  if (ch > 0 && channelToMhz(static_cast<int>(ch)) == 0) return errReply("bad channel");
  // Entering monitor mode drops any association, because a monitoring radio hears no beacons.
  if (on && n->assoc) air.dropAssociation(*n, "monitor mode");
  if (n->monitor != (on != 0))
    air.log.log("%s: wlan0 %s mode", n->name.c_str(), on ? "monitor" : "managed");
  n->monitor = on != 0;
  if (ch > 0) n->wlanChannel = static_cast<int>(ch);
  return okReply();
}

// IWSTATE <node> <wlan0|p2p0> -> IW <mode> <channel> <bssid|-> <ssid-hex>
std::string iwState(Air& air, Request& r) {
  Node* n = radioNode(air, r.words[1]);
  if (!n) return errReply("unknown node");
  // For p2p0 with an access point, the channel reported is the radio's channel, since the access
  // point follows its station.
  if (r.words[2] == "p2p0") {
    if (n->ap)
      return okReply({"IW 3 " + std::to_string(RadioModel::radioChannel(*n)) + " " + bssidOf(*n) +
                      " " + hexEncode(n->ap->ssid)});
    return okReply({"IW 2 0 - -"});
  }
  if (n->monitor) return okReply({"IW 6 " + std::to_string(n->wlanChannel) + " - -"});
  Node* ap = n->assoc ? air.nodes.find(n->assoc->apNode) : nullptr;
  // A station whose access point node still exists but has stopped its access point reports the
  // managed form without bssid until the beacon loss drops it.
  if (ap && ap->ap)
    return okReply({"IW 2 " + std::to_string(n->assoc->channel) + " " + bssidOf(*ap) + " " +
                    hexEncode(ap->ap->ssid)});
  return okReply({"IW 2 " + std::to_string(n->wlanChannel) + " - -"});
}

std::string driverLog(Air& air, Request& r) {
  std::string text = hexDecode(r.words[2]);
  // Control bytes and DEL become '.', so driver text cannot split or corrupt a log line.
  for (char& c : text)
    if (c < 0x20 || c == 0x7f) c = '.';
  air.log.log("%s: driver: %s", r.words[1].c_str(), text.c_str());
  return okReply();
}

}  // namespace

const std::vector<RequestSpec>& nodeRequests() {
  // SCAN, ASSOC and BEST_CHANNEL are ByHandler because they sleep through a modelled delay.
  // Holding the lock through that delay would stall every other request.
  static const std::vector<RequestSpec> table = {
      {"IFUP", 2, kAnyWords, nullptr, Locking::Held, ifUp},
      {"IFDOWN", 2, kAnyWords, nullptr, Locking::Held, ifDown},
      {"AP_START", 7, 7, "usage: AP_START node channel wpa hidden ssid psk", Locking::Held,
       apStart},
      {"AP_STOP", 2, 2, nullptr, Locking::Held, apStop},
      {"USERDATA_SET", 3, 3, nullptr, Locking::Held, userDataSet},
      {"SCAN", 3, 4, "usage: SCAN node channel [macs]", Locking::ByHandler, scan},
      {"ASSOC", 4, 4, "usage: ASSOC node bssid psk", Locking::ByHandler, assoc},
      {"DISASSOC", 2, 2, nullptr, Locking::Held, disassoc},
      {"STA_STATE", 2, 2, nullptr, Locking::Held, staState},
      {"STATIONS", 2, 2, nullptr, Locking::Held, stations},
      {"BEST_CHANNEL", 3, 3, "usage: BEST_CHANNEL node lastch", Locking::ByHandler, bestChannel},
      {"MONITOR", 4, 4, nullptr, Locking::Held, monitor},
      {"IWSTATE", 3, 3, nullptr, Locking::Held, iwState},
      {"DRVLOG", 3, 3, nullptr, Locking::Held, driverLog},
  };
  return table;
}

}  // namespace corvel_emu
