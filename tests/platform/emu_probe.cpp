// Runs inside an emulated node (tests/platform/emu_test.cpp): drives the
// platform layer against the emulated driver, hostapd and wpa_supplicant and
// the real wpa_cli, ifconfig, brctl and grep. Prints "@key=value" results.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "corvel.h"
#include "wait_until.h"

// Takes the SSID and passphrase as arguments and returns 2 without them. Each result goes to
// stdout as an "@key=value" line for the test to parse.
int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const char* ssid = argv[1];
  const char* psk = argv[2];
  char dir[64] = "/ext/demo/wifi";
  const int init = Velmo_Wifi_Init(dir, dir);
  const int bridge = Velmo_Bridge_Init();
  printf("@init=%d\n@bridge=%d\n", init, bridge);

  ScanRequest req;
  memset(&req, 0, sizeof req);
  req.mode = 1;
  // The array is zeroed first, so the loop below stops at the first entry the scan left with an
  // empty ssid.
  _Wifi_Recv_Info seen[14];
  memset(seen, 0, sizeof seen);
  Velmo_Get_WifiInfo(req, seen, 14);
  // The low byte of rssi is printed as a signed char: 0xd8 prints -40, which matches the "|6|-"
  // prefix the test expects.
  for (int i = 0; i < 14 && seen[i].ssid[0] != '\0'; ++i)
    printf("@scan=%.32s|%d|%d\n", seen[i].ssid, seen[i].channel,
           static_cast<signed char>(seen[i].rssi & 0xff));

  WifiRssiInfo rssi;
  printf("@rssi=%d\n", Velmo_Get_WifiRssi(&rssi));
  const int best = Velmo_Get_BestChannel(0, 0);
  printf("@best=%d\n", best);

  printf("@setap=%d\n", Velmo_Set_ApSsid("Probe AP", "probepass1", 6, 0, 0, 0, 0));
  printf("@apstart=%d\n", Velmo_ApMode_Start());
  printf("@checkap=%d\n", Velmo_Check_Ap());
  printf("@insert=%d\n", Velmo_Insert_UserData("p2p0", "aGVsbG8="));

  const unsigned char none[6] = {0};
  printf("@connect=%d\n", Velmo_StaMode_Connect(ssid, none, 0, psk));
  printf("@stastart=%d\n", Velmo_StaMode_Start());
  // Polls the link status once a second for up to 15 seconds until it reads 0. The last value read
  // stays in link and is printed either way.
  int link = -9;
  corvel_test::WaitUntil([&] { return (link = Velmo_Check_StaLinkStatus()) == 0; },
                         std::chrono::seconds(15), std::chrono::seconds(1));
  printf("@link=%d\n", link);

  // Holds a 17-character colon-separated BSSID plus its terminator; the test reads exactly 17
  // characters after "0|".
  char bssid[18] = {0};
  int channel = 0, signal = 0;
  const int found = Velmo_GetRouter_Info(ssid, bssid, &channel, &signal);
  printf("@router=%d|%s|%d|%d\n", found, bssid, channel, signal);
  const int stopped = Velmo_StaMode_Stop();
  printf("@stastop=%d\n@linkafter=%d\n", stopped, Velmo_Check_StaLinkStatus());
  printf("@apstop=%d\n", Velmo_ApMode_Stop());
  printf("@checkapafter=%d\n", Velmo_Check_Ap());
  fflush(stdout);
  return 0;
}
