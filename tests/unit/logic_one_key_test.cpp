// One-key pairing on the fake chip: results, table entries, the move to
// channel 36 and back, the stop flag and the lock.
#include "tests/unit/logic_installed_fixture.h"

namespace logic_test {
namespace {

const fake::Mac kOwn{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};  // the fake's p2p0

// A beacon entry carrying the one-key record of mac (kit key unless given).
_Wifi_Recv_Info Heard(const fake::Mac& mac, uint8_t mode, const unsigned char* key = nullptr) {
  const auto rec = BuildOneKeyRecord(Ap("Other", 36, "otherpass1"), mac.data(), mode,
                                     key ? key : Global::GetInstance().pairKey);
  return fake::ScanEntry(mac, "", 36, -40, rec.data(), rec.size());
}

int Occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class OneKeyTest : public InstalledTest {
 protected:
  void SetUp() override {
    InstalledTest::SetUp();
    fake::chip().apUp = true;
  }
  static bool GlobalLockFree() { return FreeForOthers(Global::GetInstance().lock); }
  static bool OperationFree() { return FreeForOthers(Global::GetInstance().operationLock); }
};

TEST_F(OneKeyTest, ResultsAndEntries) {
  const unsigned char foreignKey[16] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  struct Case {
    const char* name;
    std::vector<_Wifi_Recv_Info> heard;  // in every pass
    std::vector<WifiCfg> table;          // before the run
    int result;
    int inMacTab;  // "in mac_tab" lines
  };
  const Case cases[] = {
      {"nothing heard", {}, {}, -1, 0},
      {"own record only", {Heard(kOwn, 0)}, {}, -1, 0},
      {"foreign key only", {Heard(kCamB, 0, foreignKey)}, {}, -1, 0},
      {"router mode claimed", {Heard(kRouter, 2)}, {}, -1, 0},
      {"known device in every pass", {Heard(kCamB, 0)}, {Entry(kCamB, 0)}, 0, 5},
      {"one new root camera", {Heard(kCamC, 1), Heard(kOwn, 0)}, {}, 1, 4},
      {"two new, one known",
       {Heard(kCamB, 0), Heard(kCamC, 1), Heard(kRecorder, 1)},
       {Entry(kRecorder, 0)},
       2,
       5 + 2 * 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sys_->config.CleanMacAry();
    for (const WifiCfg& e : c.table) sys_->config.Update_Cfg(e);
    fake::chip().userDataDefault = c.heard;
    const size_t logBefore = LogText().size();

    EXPECT_EQ(WifiOneKeyPairing(5), c.result);

    const std::string log = LogText().substr(logBefore);
    EXPECT_EQ(Occurrences(log, " in mac_tab"), c.inMacTab);
    EXPECT_EQ(fake::Count("Get_UserData"), 5);
    fake::chip().calls.clear();
  }
  // Entries of the last case: kinds are the records' modes, order as heard.
  const auto entries = sys_->config.Entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(0, std::memcmp(entries[1].mac, kCamB.data(), 6));
  EXPECT_EQ(entries[1].kind, 0);
  EXPECT_EQ(0, std::memcmp(entries[2].mac, kCamC.data(), 6));
  EXPECT_EQ(entries[2].kind, 1);
  EXPECT_EQ(entries[2].ssid[0], '\0');
  EXPECT_EQ(entries[2].channel, 0);
  EXPECT_TRUE(Logged("get_mac:02:CC:00:00:00:03,wifimode:1"));
  EXPECT_TRUE(Logged("Pairing num:2"));
  EXPECT_TRUE(Logged("MAC self:02:11:22:33:44:55"));
  EXPECT_EQ(LogText().find("otherpass1"), std::string::npos);
  EXPECT_EQ(LogText().find("kitpass123"), std::string::npos);
}

TEST_F(OneKeyTest, MovesToChannel36AndBackWhileStationLinked) {
  Global& g = Global::GetInstance();
  g.linkReady = 0;
  g.rootMode = 1;
  fake::chip().staLink = 0;  // linked before and after
  fake::chip().hostapd.htCapab = 1;
  // While it listens the run holds the radio (no join meanwhile), but the
  // data lock stays free for the application's queries.
  bool radioHeldInPass = false, dataFreeInPass = false;
  fake::chip().onGetUserData = [&] {
    radioHeldInPass = !OperationFree();
    dataFreeInPass = GlobalLockFree();
  };
  const long long t0 = fake::chip().nowMs;

  EXPECT_EQ(WifiOneKeyPairing(2), -1);

  const fake::Chip& c = fake::chip();
  // disconnect 3 s (it also stops the access point, so no second stop and
  // wait), 1 s after the write, 2 s + 1 s around the insertion, 2 passes of
  // 1 s, 1 s before the restart.
  EXPECT_EQ(c.nowMs - t0, 3000 + 1000 + 3000 + 2 * 1000 + 1000);
  EXPECT_EQ(c.disconnects, 1);
  const int to36 = fake::IndexOf("Set_ApSsid KitNet 36");
  const int insert = fake::IndexOf("Insert_UserData p2p0");
  const int pass = fake::IndexOf("Get_UserData");
  const int back = fake::IndexOf("Set_ApSsid KitNet 6");
  EXPECT_TRUE(fake::IndexOf("Wifi_DisConnect") < to36 && to36 < insert && insert < pass &&
              pass < back)
      << to36 << " " << insert << " " << pass << " " << back;
  EXPECT_GE(fake::IndexOf("system_cmd iwpriv p2p0 common ipc_reset", back), 0);
  EXPECT_EQ(c.hostapd.channel, 6);
  EXPECT_EQ(c.hostapd.htCapab, 1);
  EXPECT_STREQ(c.hostapd.passphrase, "kitpass123");
  EXPECT_EQ(c.hostapdHidden, 2);  // station linked at the restore
  EXPECT_TRUE(c.apUp);
  EXPECT_EQ(g.linkReady, 1);
  EXPECT_TRUE(radioHeldInPass);
  EXPECT_TRUE(dataFreeInPass);
  EXPECT_TRUE(GlobalLockFree());
  EXPECT_TRUE(OperationFree());

  // The beacons carry this node's record: 180 characters of Base64.
  EXPECT_EQ(c.userData.size(), 180u);
  int produced = 0;
  const std::string bytes =
      base64::Decode(c.userData.c_str(), static_cast<int>(c.userData.size()), produced);
  ASSERT_EQ(bytes.size(), kOneKeyRecordSize);
  unsigned char mac[6];
  uint8_t mode = 0;
  ASSERT_TRUE(ParseOneKeyRecord(reinterpret_cast<const unsigned char*>(bytes.data()), g.pairKey,
                                mac, &mode));
  EXPECT_EQ(0, std::memcmp(mac, kOwn.data(), 6));
  EXPECT_EQ(mode, 1);
}

TEST_F(OneKeyTest, Channel36InUseIsLeftAlone) {
  Global& g = Global::GetInstance();
  g.linkReady = 0;
  fake::chip().hostapd.channel = 36;
  fake::chip().staLink = 0;
  const long long t0 = fake::chip().nowMs;

  EXPECT_EQ(WifiOneKeyPairing(3), -1);

  EXPECT_EQ(fake::chip().nowMs - t0, 3000 + 3 * 1000);
  EXPECT_EQ(fake::CountPrefix("Set_ApSsid"), 0);
  EXPECT_EQ(fake::Count("ApMode_Stop"), 0);
  EXPECT_EQ(fake::Count("ApMode_Start"), 0);
  EXPECT_EQ(fake::chip().disconnects, 0);
  EXPECT_EQ(g.linkReady, 0);
  EXPECT_EQ(fake::Count("Insert_UserData p2p0"), 1);
}

TEST_F(OneKeyTest, AccessPointRunsAfterwardsEvenWithoutPasses) {
  for (int passes : {0, 2}) {
    SCOPED_TRACE(passes);
    fake::chip().apUp = false;
    fake::chip().hostapd.channel = 6;
    fake::chip().calls.clear();
    EXPECT_EQ(WifiOneKeyPairing(passes), -1);
    EXPECT_EQ(fake::Count("Get_UserData"), passes);
    EXPECT_TRUE(fake::chip().apUp);
    EXPECT_EQ(fake::chip().hostapd.channel, 6);
    EXPECT_EQ(fake::chip().hostapdHidden, 0);  // station not linked
  }
}

TEST_F(OneKeyTest, StopEndsTheRunAfterTheCurrentPass) {
  WifiStopOneKeyPairing();  // before a run: the run sets the flag again
  EXPECT_EQ(WifiOneKeyPairing(1), -1);
  EXPECT_EQ(fake::Count("Get_UserData"), 1);

  fake::chip().calls.clear();
  fake::chip().userDataDefault = {Heard(kCamB, 0)};
  int fetches = 0;
  fake::chip().onGetUserData = [&] {
    if (++fetches == 2) WifiStopOneKeyPairing();
  };
  EXPECT_EQ(WifiOneKeyPairing(10), 1);  // pass 2 still counts its sighting
  EXPECT_EQ(fetches, 2);
  EXPECT_GT(fake::IndexOf("Set_ApSsid KitNet 6"), fake::IndexOf("Get_UserData"));
  EXPECT_EQ(fake::chip().hostapd.channel, 6);
  EXPECT_TRUE(fake::chip().apUp);
}

TEST_F(OneKeyTest, EndOfRunAdvertisesOnWireAndHandsOutAccessPointWhenTableEmpty) {
  struct Case {
    int eth;
    bool tableEmpty;
  };
  for (const Case c : {Case{0, true}, Case{-1, false}}) {
    SCOPED_TRACE(c.eth);
    sys_->config.CleanMacAry();
    if (!c.tableEmpty) sys_->config.Update_Cfg(Entry(kCamB, 0));
    fake::chip().ethLink = c.eth;
    fake::chip().calls.clear();
    sys_->apControl.level = 3;
    WifiOneKeyPairing(1);
    EXPECT_EQ(fake::Count("cb apIp p2p0"), c.tableEmpty ? 1 : 0);
    if (c.eth == 0) {
      EXPECT_EQ(Advertised(), (std::pair<int, int>{1, 100}));
    } else {
      EXPECT_EQ(fake::chip().userData.size(), 180u);  // still the one-key record
    }
    EXPECT_EQ(sys_->apControl.level, 3);  // what the loops advertised is kept
  }
}

TEST_F(OneKeyTest, SaveFailureEndsTheRunAndRestoresTheAccessPoint) {
  fake::chip().userDataDefault = {Heard(kCamB, 0)};
  SaveResult() = 0;
  EXPECT_EQ(WifiOneKeyPairing(5), CORVEL_E_SAVE);
  EXPECT_EQ(fake::Count("Get_UserData"), 1);
  EXPECT_TRUE(Logged("[corvel]save_cb error"));
  EXPECT_TRUE(GlobalLockFree());
  EXPECT_EQ(fake::chip().hostapd.channel, 6);
  EXPECT_TRUE(fake::chip().apUp);
  EXPECT_EQ(sys_->config.Count(), 1u);  // the in-memory change is kept
}

}  // namespace
}  // namespace logic_test
