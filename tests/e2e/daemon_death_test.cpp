// Daemon deaths, end to end: hostapd, wpa_supplicant and the DHCP client
// killed (SIGKILL) in steady state, during a join, during UpdateApConfig,
// during one-key pairing while the access point is on channel 36 and during
// UpdateStaConfig, and the application killed and started again. After each
// the kit must be whole again (recorder's access point on the kit channel,
// the camera joined and addressed, its DHCP client running) within 10 s in
// steady state and 30 s otherwise, with no zombie child and no stale
// wpa_supplicant control socket. The rows share one kit and run in order;
// each starts from a whole kit.
//
// Combinations left out because they cannot happen: the recorder runs no
// wpa_supplicant and no DHCP client (it is the root and serves addresses);
// during UpdateStaConfig the camera's access point is stopped on purpose,
// and the router serves no addresses, so only wpa_supplicant runs there;
// during one-key pairing on a camera its station is disconnected and the
// camera loop stops wpa_supplicant, so none runs while the access point is
// on channel 36.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "e2e_kit.h"

using e2e::AppKit;
using e2e::measured;
using e2e::Stopwatch;
using emutest::Background;
using emutest::quote;

namespace {

const char kCtrlSocket[] = "/var/run/wpa_supplicant/wlan0";

// pgrep/pkill patterns of the node's daemons. The DHCP client runs as
// "busybox udhcpc -f ..."; the bracket keeps the pattern from matching the
// shell that runs pgrep.
std::string pattern(const std::string& daemon) {
  if (daemon == "udhcpc") return "-f '[u]dhcpc -f'";
  return "-x " + daemon;
}

class DeathKit {
 public:
  explicit DeathKit(AppKit& kit) : kit_(kit) {}

  bool running(const std::string& node, const std::string& daemon) const {
    return !pids(node, daemon).empty();
  }
  // The daemon's processes in the node, one pid a line.
  std::string pids(const std::string& node, const std::string& daemon) const {
    return kit_.kit().exec(node, "pgrep " + pattern(daemon)).out;
  }
  bool kill(const std::string& node, const std::string& daemon) const {
    return kit_.kit().exec(node, "pkill -KILL " + pattern(daemon)).status == 0;
  }

  // The whole kit: the recorder's access point on the kit channel, the
  // camera joined to `parent` (the recorder unless a router), and unless
  // joined to a router its access point up, its bridge addressed and its
  // DHCP client running.
  bool whole(const std::string& parent) const {
    auto all = kit_.nodes();
    const e2e::Node& rec = all["rec"];
    const e2e::Node& cam = all["cam"];
    if (!rec.running() || !cam.running() || rec.apChannel != channel) return false;
    if (cam.parent != parent) return false;
    if (parent != "rec") return true;
    return cam.joined() && cam.apChannel != "-" && !kit_.address("cam").empty() &&
           running("cam", "udhcpc");
  }

  // Zombies among the node's processes; a child just ended is reaped within
  // moments, so one that stays over several looks is a leak.
  std::string zombies(const std::string& node) const {
    std::string last;
    for (int look = 0; look < 5; ++look) {
      last =
          kit_.kit()
              .exec(node,
                    "for s in /proc/[0-9]*/status; do awk '/^Name:/{n=$2} /^State:/{z=($2==\"Z\")} "
                    "/^PPid:/{p=$2} END{if(z)print n\" (parent \"p\")\"}' \"$s\"; done 2>/dev/null")
              .out;
      if (last.empty()) return "";
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return last;
  }

  // The control socket of wpa_supplicant answers, or is gone.
  bool staleControlSocket(const std::string& node) const {
    const std::string probe = std::string("test -S ") + kCtrlSocket +
                              " || exit 1; wpa_cli -p /var/run/wpa_supplicant -i wlan0 ping "
                              "| grep -q PONG && exit 1; exit 0";
    // Once more after a moment: a daemon that is just starting has bound
    // its socket before it answers.
    for (int look = 0; look < 3; ++look) {
      if (kit_.kit().exec(node, probe).status != 0) return false;
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    return true;
  }

  std::string channel;

 private:
  AppKit& kit_;
};

// Polls `window` every 200 ms for up to timeoutS; true once it held.
bool waitWindow(int timeoutS, const std::function<bool()>& window) {
  Stopwatch sw;
  while (sw.seconds() < timeoutS) {
    if (window()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

struct Row {
  const char* name;
  const char* node;    // where the daemon is killed
  const char* daemon;  // hostapd, wpa_supplicant, udhcpc, or "app"
  int limitS;          // 10 in steady state, 30 otherwise
  // Starts the phase (a control command in the background, a restart);
  // may be empty.
  std::function<std::unique_ptr<Background>(AppKit&)> begin;
  // True once the phase is where the daemon is to die.
  std::function<bool(AppKit&, DeathKit&)> window;
  const char* parent = "rec";  // whom the camera is joined to afterwards
};

std::unique_ptr<Background> ctlInBackground(AppKit& kit, const std::string& node,
                                            const std::string& args) {
  return std::make_unique<Background>(
      kit.kit().execCommand(node, quote(CORVEL_CTL_APP) + " -t 120 " + args));
}

}  // namespace

TEST(KitDaemonDeaths, EveryDeathIsSurvived) {
  AppKit kit("e2e-deaths");
  ASSERT_TRUE(kit.up());
  ASSERT_EQ(kit.emu("add-router home --ssid deathsnet --channel 11 --x 0 --y 15").status, 0);
  ASSERT_EQ(kit.addRecorder("rec", 0, 0).status, 0);
  ASSERT_EQ(kit.addCamera("cam", 10, 0).status, 0);
  DeathKit d(kit);
  ASSERT_TRUE(kit.waitUntil(60, [&] { return kit.node("rec").apChannel != "-"; }));
  d.channel = kit.node("rec").apChannel;
  ASSERT_TRUE(kit.waitUntil(180, [&] { return d.whole("rec"); })) << "the kit never formed";
  // The recorder registers the camera from its announcements.
  const std::string camMac = kit.node("cam").bssid;
  ASSERT_TRUE(kit.waitUntil(60, [&] {
    for (const auto& e : kit.table("rec"))
      if (e.mac == camMac) return true;
    return false;
  }));

  const auto none = [](AppKit&) { return std::unique_ptr<Background>(); };
  const auto at = [](AppKit&, DeathKit&) { return true; };
  const auto restart = [](const char* node) {
    return [node](AppKit& k) {
      k.emu(std::string("restart ") + node);
      return std::unique_ptr<Background>();
    };
  };
  // The camera is joining: the daemon runs, the link is not up yet.
  const auto joining = [](const char* daemon) {
    return [daemon](AppKit& k, DeathKit& dk) {
      return !k.node("cam").joined() && dk.running("cam", daemon);
    };
  };
  const auto onChannel36 = [](const char* node) {
    return [node](AppKit& k, DeathKit&) { return k.node(node).apChannel == "36"; };
  };
  // hostapd seen gone, then back: the reconfiguration has just started it.
  const auto restartedHostapd = [](const char* node) {
    auto gone = std::make_shared<bool>(false);
    return [node, gone](AppKit&, DeathKit& dk) {
      const bool up = dk.running(node, "hostapd");
      if (!up) *gone = true;
      return *gone && up;
    };
  };
  // The same settings again: the access point restarts on the kit channel.
  const auto apConfig = [&d](const char* node) {
    return [node, &d](AppKit& k) {
      return ctlInBackground(k, node, "ap-config channel=" + d.channel);
    };
  };
  const auto pair = [](const char* node) {
    return [node](AppKit& k) { return ctlInBackground(k, node, "pair 8"); };
  };
  const Row rows[] = {
      {"steady/rec/hostapd", "rec", "hostapd", 10, none, at},
      {"steady/cam/hostapd", "cam", "hostapd", 10, none, at},
      {"steady/cam/wpa_supplicant", "cam", "wpa_supplicant", 10, none, at},
      {"steady/cam/udhcpc", "cam", "udhcpc", 10, none, at},
      {"join/cam/wpa_supplicant", "cam", "wpa_supplicant", 30, restart("cam"),
       joining("wpa_supplicant")},
      {"join/cam/hostapd", "cam", "hostapd", 30, restart("cam"), joining("hostapd")},
      {"join/rec/hostapd", "rec", "hostapd", 30, restart("cam"), joining("wpa_supplicant")},
      // The recorder answers DHCP within a second, too fast to catch the
      // client without a lease: its server is held (SIGSTOP) from the
      // restart until the client is seen waiting, then let go.
      {"join/cam/udhcpc (before the lease)", "cam", "udhcpc", 30,
       [](AppKit& k) {
         k.kit().exec("rec", "pkill -STOP -f '[u]dhcpd -f'");
         k.emu("restart cam");
         return std::unique_ptr<Background>();
       },
       [](AppKit& k, DeathKit& dk) {
         if (!k.address("cam").empty() || !dk.running("cam", "udhcpc")) return false;
         k.kit().exec("rec", "pkill -CONT -f '[u]dhcpd -f'");
         return true;
       }},
      {"ap-config/rec/hostapd", "rec", "hostapd", 30, apConfig("rec"), restartedHostapd("rec")},
      {"ap-config/cam/wpa_supplicant", "cam", "wpa_supplicant", 30, apConfig("cam"),
       [](AppKit& k, DeathKit& dk) {
         return !k.node("cam").joined() && dk.running("cam", "wpa_supplicant");
       }},
      {"one-key/rec/hostapd (channel 36)", "rec", "hostapd", 30, pair("rec"), onChannel36("rec")},
      {"one-key/cam/hostapd (channel 36)", "cam", "hostapd", 30, pair("cam"), onChannel36("cam")},
      {"app/rec (table kept)", "rec", "app", 30, none, at},
      {"app/cam (table kept)", "cam", "app", 30, none, at},
      {"sta-config/cam/wpa_supplicant", "cam", "wpa_supplicant", 30,
       [](AppKit& k) { return ctlInBackground(k, "cam", "join-router ssid=deathsnet"); },
       [](AppKit& k, DeathKit& dk) {
         // The station restarted for the router: not joined, daemon running.
         return !k.node("cam").joined() && dk.running("cam", "wpa_supplicant");
       },
       "home"},
  };

  // E2E_DEATH_ROWS=text runs only the rows whose name holds the text.
  const char* only = std::getenv("E2E_DEATH_ROWS");
  for (const Row& r : rows) {
    if (only && std::string(r.name).find(only) == std::string::npos) continue;
    SCOPED_TRACE(r.name);
    std::printf("[ ROW      ] %s\n", r.name);
    std::fflush(stdout);
    if (!kit.waitUntil(120, [&] { return d.whole("rec"); })) {
      ADD_FAILURE() << "the kit was not whole before the row";
      continue;
    }
    const auto tableBefore = kit.table(r.node);
    std::unique_ptr<Background> phase = r.begin(kit);
    if (!waitWindow(90, [&] { return r.window(kit, d); })) {
      ADD_FAILURE() << "the phase never reached the moment to kill " << r.daemon;
      if (phase) std::printf("[ PHASE    ] %s", phase->finish().out.c_str());
      continue;
    }
    const bool app = std::string(r.daemon) == "app";
    const std::string before = app ? "" : d.pids(r.node, r.daemon);
    Stopwatch sw;
    if (app) {
      ASSERT_EQ(kit.emu(std::string("kill ") + r.node).status, 0);
      ASSERT_EQ(kit.emu(std::string("start ") + r.node).status, 0);
    } else {
      EXPECT_TRUE(d.kill(r.node, r.daemon)) << r.daemon << " was not running";
    }
    if (phase) {
      const auto out = phase->finish();
      std::printf("[ PHASE    ] %s", out.out.c_str());
    }
    // Back: the kit whole again, and the daemon running as a new process
    // (right after the kill the air may not have noticed the death yet).
    const bool back = kit.waitUntil(90, [&] {
      if (!app) {
        const std::string now = d.pids(r.node, r.daemon);
        if (now.empty() || now == before) return false;
      }
      return d.whole(r.parent);
    });
    const double seconds = sw.seconds();
    if (back) {
      std::printf("MEASURE %s recovered in %.1f s\n", r.name, seconds);
      measured(std::string("recovered_") + r.name, std::string(r.name) + " recovered", seconds);
    } else {
      std::printf("MEASURE %s did not recover in %.0f s\n", r.name, seconds);
    }
    EXPECT_TRUE(back) << "not back";
    EXPECT_LE(seconds, r.limitS) << "recovered too late";
    EXPECT_EQ(kit.node("rec").apChannel, d.channel) << "access point not on the kit channel";
    for (const char* node : {"rec", "cam"}) {
      EXPECT_EQ(d.zombies(node), "") << "zombie in " << node;
    }
    EXPECT_FALSE(d.staleControlSocket("cam")) << "wpa_supplicant's control socket is stale";
    if (app) {
      EXPECT_FALSE(r.node == std::string("rec") && tableBefore.empty()) << "nothing to keep";
      const auto after = kit.table(r.node);
      ASSERT_EQ(after.size(), tableBefore.size()) << "the paired-device table was lost";
      for (size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].mac, tableBefore[i].mac);
    }
    std::fflush(stdout);
  }
}
