/* A minimal test double of the Wi-Fi driver's wireless-extension ioctls.
 *
 * The test program defines ioctl() itself (fake_driver.c); libiw and the
 * layer call it instead of the C library's. SIOCGIWPRIV and the private
 * ioctls on "wlan0" and "p2p0" are answered here and recorded; every other
 * request goes to the kernel unchanged. */
#ifndef CORVEL_TESTS_FAKE_DRIVER_H
#define CORVEL_TESTS_FAKE_DRIVER_H

#ifdef __cplusplus
extern "C" {
#endif

#define FAKE_MAX_CALLS 16
#define FAKE_DATA_MAX 4400

/* Private command numbers, from SIOCIWFIRSTPRIV (0x8BE0). */
enum {
  FAKE_INSERT_DATA = 0x8BE0,
  FAKE_SEND_MSG = 0x8BE1,
  FAKE_RECV_MSG = 0x8BE3,
  FAKE_BEST_CH_SCAN = 0x8BE4,
  FAKE_COMMON = 0x8BE5,
  FAKE_GET_STATE = 0x8BE7,
  FAKE_GET_TP_RATE = 0x8BE9,
  FAKE_FWDBG = 0x8BEA,
  FAKE_SUB_BASE = 0x8BEC, /* unnamed entry behind the sub-command "set_pair" (3) */
  FAKE_GET_FIXED = 0x8BED
};

struct FakePrivCall {
  unsigned long request;
  char ifname[17];
  unsigned char u[16];          /* the request's union as issued */
  unsigned short length, flags; /* valid for pointer commands */
  const void* pointer;
  unsigned char data[FAKE_DATA_MAX]; /* bytes sent through the pointer */
  int dataBytes;
};

struct FakeDriver {
  int calls;
  struct FakePrivCall call[FAKE_MAX_CALLS];
  int recvEntries; /* scan entries written by "recv_msg" */
  int apRssi;      /* "common" "get_rssi" reply */
  int stateValue, rateValue;
  unsigned char bestChannel;
};

extern struct FakeDriver fake_driver;
void fake_driver_reset(void);

#ifdef __cplusplus
}
#endif
#endif
