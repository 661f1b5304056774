// iwpriv_proc and its wrappers against the test double of the driver's
// private ioctls (fake_driver.c).
#include <memory>

#include "corvel.h"
#include "tests/platform/fake_driver.h"
#include "tests/platform/support.h"

using ptest::Captured;

namespace {

class IwprivTest : public ptest::PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    fake_driver_reset();
    // With wlan0 up the wrappers start no "ifconfig wlan0 up".
    if (ptest::g_sandboxed) wlan0_ = std::make_unique<ptest::Veth>("wlan0", "pw0");
  }
  // Builds argv from pointers into the strings of the by-value vector, which stay alive until
  // iwpriv_proc returns. The first element is the interface name, not a program name.
  static int Iwpriv(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    return iwpriv_proc(int(argv.size()), argv.data());
  }
  // Reads the i-th call the fake driver recorded, with no bounds check, which is why the tests
  // assert the call count before indexing.
  static const FakePrivCall& Call(int i) { return fake_driver.call[i]; }
  // memcpy reads four bytes from any alignment and keeps host byte order.
  static int32_t Int(const unsigned char* p) {
    int32_t v;
    memcpy(&v, p, 4);
    return v;
  }
  std::unique_ptr<ptest::Veth> wlan0_;
};

// An unknown command is rejected before any ioctl is issued, and the error line is the only thing
// written to stderr.
TEST_F(IwprivTest, UnknownCommandIssuesNothing) {
  Captured cap;
  EXPECT_EQ(Iwpriv({"wlan0", "nope", "x"}), -1);
  cap.Stop();
  EXPECT_EQ(fake_driver.calls, 0);
  EXPECT_NE(cap.out.find("[set_private_633] number = 12\n"), std::string::npos);
  EXPECT_EQ(cap.err, "Invalid command : nope\n");
}

// eth9 has no private ioctl table, so the call fails with that message alone.
TEST_F(IwprivTest, InterfaceWithoutPrivateCommands) {
  Captured cap;
  EXPECT_EQ(Iwpriv({"eth9", "send_msg"}), -1);
  cap.Stop();
  EXPECT_EQ(cap.err, "eth9      no private ioctls.\n\n");
}

// The channel 0x0106 goes out little-endian, as bytes 0x06 then 0x01 at offsets 34 and 35. The
// first address 0x10 to 0x15 follows at offsets 36 to 41. The output array is filled with 0xee so
// that entries which were never copied can be seen.
TEST_F(IwprivTest, ScanSendsExactly339BytesAndCopiesTheGivenCount) {
  fake_driver.recvEntries = 14;
  ScanRequest req;
  memset(&req, 0, sizeof req);
  req.mode = 1;
  req.channel = 0x0106;
  for (int i = 0; i < 6; ++i) req.macs[0][i] = uint8_t(0x10 + i);
  req.reserved2[219] = 0x77;  // byte 339: never sent
  _Wifi_Recv_Info out[14];
  memset(out, 0xee, sizeof out);
  Captured cap;
  EXPECT_EQ(Velmo_Get_WifiInfo(req, out, 3), 0);
  cap.Stop();

  // Exactly two ioctls are issued: the 339-byte send, then a receive that carries no data.
  ASSERT_EQ(fake_driver.calls, 2);
  EXPECT_EQ(Call(0).request, unsigned(FAKE_SEND_MSG));
  EXPECT_STREQ(Call(0).ifname, "wlan0");
  EXPECT_EQ(Call(0).length, 339);
  EXPECT_EQ(Call(0).data[0], 1);
  EXPECT_EQ(Call(0).data[34], 0x06);  // channel, little-endian
  EXPECT_EQ(Call(0).data[35], 0x01);
  EXPECT_EQ(Call(0).data[36], 0x10);
  EXPECT_EQ(Call(0).data[41], 0x15);
  EXPECT_EQ(Call(1).request, unsigned(FAKE_RECV_MSG));
  EXPECT_EQ(Call(1).length, 0);

  // The fake's entry at index i has channel i+1, rssi -40-i, qual 70+i and a bssid ending in i.
  // For i = 2 that gives 3, -42, 72 and 2.
  EXPECT_STREQ(out[0].ssid, "nodeA");
  EXPECT_EQ(out[2].channel, 3);
  EXPECT_EQ(out[2].rssi, -42);
  EXPECT_EQ(out[2].qual, 72);
  EXPECT_EQ(out[2].noise, 0x9c);
  EXPECT_EQ(out[2].bssid[0], 0x02);
  EXPECT_EQ(out[2].bssid[5], 2);
  EXPECT_STREQ(out[2].userData, "dXNlcg==");
  EXPECT_EQ(out[3].channel, 0xee) << "only 3 entries written";

  // With a count of 14, every entry is copied. Entry 13 has channel 14.
  EXPECT_EQ(Velmo_Get_WifiInfo(req, out, 14), 0);
  EXPECT_STREQ(out[13].ssid, "nodeN");
  EXPECT_EQ(out[13].channel, 14);
}

// The query sends mode 0, channel 36 and no address. It copies and prints entries 0 to 7 only:
// nodeH at index 7 appears with channel 8, while nodeI at index 8 is neither copied nor printed.
TEST_F(IwprivTest, UserDataQueryWritesEightOfFourteen) {
  fake_driver.recvEntries = 14;
  _Wifi_Recv_Info out[14];
  memset(out, 0xee, sizeof out);
  Captured cap;
  EXPECT_EQ(Velmo_Get_UserData(out), 0);
  cap.Stop();
  EXPECT_EQ(Call(0).data[0], 0) << "mode 0";
  EXPECT_EQ(Call(0).data[34], 36) << "channel 36";
  EXPECT_EQ(Call(0).data[36], 0) << "no address";
  EXPECT_STREQ(out[7].ssid, "nodeH");
  EXPECT_EQ(out[8].channel, 0xee);
  EXPECT_NE(cap.out.find(
                "          ssid    nodeH\n          channel 8\n          Rssi    -47\n"
                "          Qual    77\n          Nosi    156\n          Bssid   02:00:00:00:00:07\n"
                "          User_data   dXNlcg==\n"),
            std::string::npos);
  EXPECT_EQ(cap.out.find("nodeI"), std::string::npos);
}

// A single common ioctl whose data starts with "get_rssi" fills the caller's struct. Station i has
// rssi -50-i and an address of aa followed by zeros and ending in i, so station 13 has -63. The
// printout shows the address bytes in hex without padding.
TEST_F(IwprivTest, SignalReportComesBackInTheCallersBuffer) {
  fake_driver.apRssi = -33;
  WifiRssiInfo info;
  memset(&info, 0x55, sizeof info);
  Captured cap;
  EXPECT_EQ(Velmo_Get_WifiRssi(&info), 0);
  cap.Stop();
  ASSERT_EQ(fake_driver.calls, 1);
  EXPECT_EQ(Call(0).request, unsigned(FAKE_COMMON));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(Call(0).data), 8), "get_rssi");
  EXPECT_EQ(info.apRssi, -33);
  EXPECT_EQ(info.sta[0].rssi, -50);
  EXPECT_EQ(info.sta[13].rssi, -63);
  EXPECT_EQ(info.sta[13].mac[0], 0xaa);
  EXPECT_EQ(info.sta[13].mac[5], 13);
  EXPECT_EQ(info.sta[13].reserved[0], 0);
  EXPECT_NE(cap.out.find("AP rssi -33\n          Rssi    -50\n          mac    aa:0:0:0:0:0\n"),
            std::string::npos);
}

// The band decides the first two bytes: 0 gives 1,11; 1 gives 1,13; 2 gives 1,14; 3 gives 1,42;
// and 7 or -1 give 0,0. The option is copied into byte 2, and the length is always 224. The driver
// is reset for each case, so each case issues exactly one call.
TEST_F(IwprivTest, BestChannelBufferByBand) {
  fake_driver.bestChannel = 9;
  const struct {
    int band, option;
    unsigned char b0, b1;
  } cases[] = {{0, 0, 1, 11}, {1, 5, 1, 13}, {2, 0, 1, 14},
               {3, 0, 1, 42}, {7, 2, 0, 0},  {-1, 0, 0, 0}};
  for (const auto& c : cases) {
    fake_driver_reset();
    fake_driver.bestChannel = 9;
    Captured cap;
    EXPECT_EQ(Velmo_Get_BestChannel(c.band, c.option), 9);
    cap.Stop();
    ASSERT_EQ(fake_driver.calls, 1);
    EXPECT_EQ(Call(0).request, unsigned(FAKE_BEST_CH_SCAN));
    EXPECT_EQ(Call(0).length, 224);
    EXPECT_EQ(Call(0).data[0], c.b0) << c.band;
    EXPECT_EQ(Call(0).data[1], c.b1) << c.band;
    EXPECT_EQ(Call(0).data[2], c.option) << c.band;
    EXPECT_NE(cap.out.find("wrq.u.data.length = 224 \n"), std::string::npos);
    EXPECT_NE(cap.out.find("best_channel:9\n"), std::string::npos);
  }
}

// The index in brackets goes into flags and is accepted in hex too, as [0x3] becomes 3. Only
// "hello" and its terminator, 6 bytes, travel as data.
TEST_F(IwprivTest, BracketedIndexSelectsSubCommandAndIsNotData) {
  Captured cap;
  EXPECT_EQ(Iwpriv({"wlan0", "common", "[2]", "hello"}), 0);
  EXPECT_EQ(Iwpriv({"wlan0", "common", "[0x3]", "x"}), 0);
  cap.Stop();
  ASSERT_EQ(fake_driver.calls, 2);
  EXPECT_EQ(Call(0).flags, 2);
  EXPECT_EQ(Call(0).length, 6);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(Call(0).data)), "hello");
  EXPECT_EQ(Call(1).flags, 3);
}

// For set_pair the sub-command number 3 is placed inline ahead of 7 and -9. fwdbg takes exactly
// one value: 0x10 is read as 16 and the extra word is dropped, while a call with no value fails.
// orphan_sub fails as an invalid definition. Neither failing call reaches the driver, so two calls
// are recorded.
TEST_F(IwprivTest, SubCommandsAndFixedCountsGoInline) {
  Captured cap;
  EXPECT_EQ(Iwpriv({"wlan0", "set_pair", "7", "-9"}), 0);
  EXPECT_EQ(Iwpriv({"wlan0", "fwdbg", "0x10", "ignored"}), 0);
  EXPECT_EQ(Iwpriv({"wlan0", "fwdbg"}), -1);
  EXPECT_EQ(Iwpriv({"wlan0", "orphan_sub", "1", "2", "3"}), -1);
  cap.Stop();
  ASSERT_EQ(fake_driver.calls, 2);
  EXPECT_EQ(Call(0).request, unsigned(FAKE_SUB_BASE));
  EXPECT_EQ(Int(Call(0).u), 3) << "sub-command number first";
  EXPECT_EQ(Int(Call(0).u + 4), 7);
  EXPECT_EQ(Int(Call(0).u + 8), -9);
  EXPECT_EQ(Call(1).request, unsigned(FAKE_FWDBG));
  EXPECT_EQ(Int(Call(1).u), 16);
  EXPECT_NE(cap.out.find("The command fwdbg needs exactly 1 argument(s)...\n"), std::string::npos);
  EXPECT_NE(cap.err.find("Invalid private ioctl definition for : orphan_sub\n"), std::string::npos);
}

TEST_F(IwprivTest, DriverValuesAreReturnedAsIs) {
  fake_driver.stateValue = 4;
  fake_driver.rateValue = 150;
  Captured cap;
  EXPECT_EQ(Velmo_Get_DriverLinkStatus(), 4);
  EXPECT_EQ(Velmo_Get_WifiRate(), 150);
  cap.Stop();
  EXPECT_EQ(Call(0).request, unsigned(FAKE_GET_STATE));
  EXPECT_EQ(Call(1).request, unsigned(FAKE_GET_TP_RATE));
}

// Without a mon.* interface, the insert fails before any ioctl and leaves the lock free, and this
// half runs even without root. With mon.p2p0 up, the data goes to p2p0 rather than the wlan0
// given: 8 bytes, which are "PAYLOAD" and its terminator, followed by one recorded sleep of 100.
TEST_F(IwprivTest, UserDataGoesIntoBeaconsOnlyWhileTheAccessPointRuns) {
  Captured cap;
  EXPECT_EQ(Velmo_Insert_UserData("wlan0", "PAYLOAD"), -1);
  cap.Stop();
  EXPECT_EQ(cap.out, "[velmo]insert failed\n");
  EXPECT_EQ(fake_driver.calls, 0);
  ASSERT_EQ(pthread_mutex_trylock(&mutex), 0);
  pthread_mutex_unlock(&mutex);

  REQUIRE_SANDBOX();
  ptest::Veth mon("mon.p2p0", "pm0");
  Captured cap2;
  EXPECT_EQ(Velmo_Insert_UserData("wlan0", "PAYLOAD"), 0);
  cap2.Stop();
  ASSERT_EQ(fake_driver.calls, 1);
  EXPECT_EQ(Call(0).request, unsigned(FAKE_INSERT_DATA));
  EXPECT_STREQ(Call(0).ifname, "p2p0");
  EXPECT_EQ(Call(0).length, 8);
  EXPECT_STREQ(reinterpret_cast<const char*>(Call(0).data), "PAYLOAD");
  EXPECT_NE(cap2.out.find("buff_data = 50  41  59  \n"), std::string::npos);
  EXPECT_EQ(ptest::Sleeps(), std::vector<int>{100});
}

// The interface alone lists the table without any ioctl, and the unnamed entry is left out.
// "--all" issues the four read-only gets in table order. "-h" prints the usage on stderr and still
// returns 0.
TEST_F(IwprivTest, ListingAndReadOnlyCommands) {
  Captured cap;
  EXPECT_EQ(Iwpriv({"wlan0"}), 0);
  EXPECT_EQ(fake_driver.calls, 0);
  EXPECT_EQ(Iwpriv({"wlan0", "--all"}), 0);
  EXPECT_EQ(Iwpriv({"-h"}), 0);
  cap.Stop();
  EXPECT_NE(cap.out.find("wlan0     Available private ioctls :\n"
                         "          insert_data      (8BE0) : set 2047 char  & get   0      \n"
                         "          send_msg         (8BE1) : set 340 char  & get   0      \n"),
            std::string::npos);
  EXPECT_NE(cap.out.find("          get_state        (8BE7) : set   0       & get   1 int  \n"),
            std::string::npos);
  EXPECT_EQ(cap.out.find("      (8BEC)"), std::string::npos) << "the unnamed entry is not listed";
  EXPECT_NE(cap.out.find("wlan0     Available read-only private ioctl :\n"), std::string::npos);
  ASSERT_EQ(fake_driver.calls, 4);
  EXPECT_EQ(Call(0).request, unsigned(FAKE_RECV_MSG));
  EXPECT_EQ(Call(1).request, unsigned(FAKE_GET_STATE));
  EXPECT_EQ(Call(2).request, unsigned(FAKE_GET_TP_RATE));
  EXPECT_EQ(Call(3).request, unsigned(FAKE_GET_FIXED));
  EXPECT_EQ(cap.err, "Usage: iwpriv interface [private-command [private-arguments]]\n");
}

}  // namespace
