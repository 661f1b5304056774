/*
 * Replaces ioctl() for the whole test program. SIOCGIWPRIV gets the fixed kPriv table. Private
 * requests on wlan0 or p2p0 are recorded into fake_driver.call and, for pointer commands, answered
 * with canned bytes, while any other interface gets EOPNOTSUPP. All other requests go to the
 * kernel through syscall(). A test calls fake_driver_reset, sets recvEntries, apRssi, stateValue,
 * rateValue or bestChannel, runs the code under test and then reads the recorded calls.
 */
#include "fake_driver.h"

#include <errno.h>
#include <iwlib.h>
#include <stdarg.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

struct FakeDriver fake_driver;

/* The list the driver reports: the commands the library issues, with the
 * argument words that make the data travel through a pointer, plus a fixed
 * inline command, a sub-command with its unnamed entry and one without. */
static const struct iw_priv_args kPriv[] = {
    {FAKE_INSERT_DATA, IW_PRIV_TYPE_CHAR | 2047, 0, "insert_data"},
    {FAKE_SEND_MSG, IW_PRIV_TYPE_CHAR | 340, 0, "send_msg"},
    {FAKE_RECV_MSG, 0, IW_PRIV_TYPE_CHAR | 2047, "recv_msg"},
    {FAKE_BEST_CH_SCAN, IW_PRIV_TYPE_CHAR | IW_PRIV_SIZE_FIXED | 224, 0, "best_ch_scan"},
    {FAKE_COMMON, IW_PRIV_TYPE_CHAR | 512, IW_PRIV_TYPE_CHAR | 512, "common"},
    {FAKE_GET_STATE, 0, IW_PRIV_TYPE_INT | 1, "get_state"},
    {FAKE_GET_TP_RATE, 0, IW_PRIV_TYPE_INT | 1, "get_tp_rate"},
    {FAKE_FWDBG, IW_PRIV_TYPE_INT | IW_PRIV_SIZE_FIXED | 1, 0, "fwdbg"},
    {FAKE_SUB_BASE, IW_PRIV_TYPE_INT | IW_PRIV_SIZE_FIXED | 2, 0, ""},
    {3, IW_PRIV_TYPE_INT | IW_PRIV_SIZE_FIXED | 2, 0, "set_pair"},
    {4, IW_PRIV_TYPE_BYTE | IW_PRIV_SIZE_FIXED | 3, 0, "orphan_sub"},
    {FAKE_GET_FIXED, 0, IW_PRIV_TYPE_INT | IW_PRIV_SIZE_FIXED | 1, "get_fixed"},
};
/* The table has 12 entries. */
#define PRIV_COUNT ((int)(sizeof kPriv / sizeof kPriv[0]))

void fake_driver_reset(void) { memset(&fake_driver, 0, sizeof fake_driver); }

/* Writes the value little-endian whatever the host order is: -40 becomes d8 ff ff ff. */
static void put_le32(unsigned char* p, int v) {
  unsigned u = (unsigned)v;
  p[0] = u & 0xff;
  p[1] = (u >> 8) & 0xff;
  p[2] = (u >> 16) & 0xff;
  p[3] = (u >> 24) & 0xff;
}

/* Names the commands whose data go through u.data.pointer. Only these get their length, flags and
   bytes recorded and a reply written. */
static int is_pointer_command(unsigned long req) {
  return req == FAKE_INSERT_DATA || req == FAKE_SEND_MSG || req == FAKE_RECV_MSG ||
         req == FAKE_BEST_CH_SCAN || req == FAKE_COMMON || req == FAKE_GET_STATE ||
         req == FAKE_GET_TP_RATE;
}

/* recv_msg writes min(recvEntries, 14) entries of 308 bytes each. Entry 2, for example, is "nodeC"
   with channel 3, rssi -42, qual 72 and BSSID last byte 2. get_rssi puts apRssi at offset 4, then
   14 records of 12 bytes from offset 8. get_state and get_tp_rate copy 4 bytes in host order. */
static void reply(unsigned long req, struct iwreq* wrq) {
  unsigned char* p = wrq->u.data.pointer;
  if (req == FAKE_RECV_MSG) {
    for (int i = 0; i < fake_driver.recvEntries && i < 14; ++i) {
      unsigned char* e = p + 308 * i;
      memset(e, 0, 308);
      e[0] = 'n';
      e[1] = 'o';
      e[2] = 'd';
      e[3] = 'e';
      e[4] = (unsigned char)('A' + i);
      e[32] = (unsigned char)(i + 1); /* channel */
      put_le32(e + 36, -40 - i);      /* rssi */
      put_le32(e + 40, 70 + i);       /* qual */
      e[44] = 0x9c;                   /* noise */
      e[45] = 0x02;                   /* bssid 02:00:00:00:00:i */
      e[50] = (unsigned char)i;
      memcpy(e + 51, "dXNlcg==", 8); /* user data */
    }
  } else if (req == FAKE_COMMON && memcmp(p, "get_rssi", 8) == 0) {
    put_le32(p + 4, fake_driver.apRssi);
    for (int i = 0; i < 14; ++i) {
      unsigned char* e = p + 8 + 12 * i;
      put_le32(e, -50 - i);
      e[4] = 0xaa;
      e[9] = (unsigned char)i;
    }
  } else if (req == FAKE_BEST_CH_SCAN) {
    p[220] = fake_driver.bestChannel;
  } else if (req == FAKE_GET_STATE) {
    memcpy(p, &fake_driver.stateValue, 4);
  } else if (req == FAKE_GET_TP_RATE) {
    memcpy(p, &fake_driver.rateValue, 4);
  }
}

static int handle(unsigned long req, struct iwreq* wrq) {
  if (strcmp(wrq->ifr_name, "wlan0") != 0 && strcmp(wrq->ifr_name, "p2p0") != 0) {
    errno = EOPNOTSUPP;
    return -1;
  }
  if (req == SIOCGIWPRIV) {
    /* If the buffer holds fewer than 12 entries, the call reports the needed count with E2BIG so
       the caller can retry with a larger buffer. */
    if (wrq->u.data.length < PRIV_COUNT) {
      wrq->u.data.length = PRIV_COUNT;
      errno = E2BIG;
      return -1;
    }
    memcpy(wrq->u.data.pointer, kPriv, sizeof kPriv);
    wrq->u.data.length = PRIV_COUNT;
    return 0;
  }
  /* Only the first 16 calls are recorded, but calls keeps counting, so a test can tell when calls
     were dropped. */
  if (fake_driver.calls < FAKE_MAX_CALLS) {
    struct FakePrivCall* c = &fake_driver.call[fake_driver.calls];
    c->request = req;
    /* Up to 16 bytes go into a 17-byte field. The last byte stays 0 from the reset because each
       slot is written once per reset. */
    strncpy(c->ifname, wrq->ifr_name, 16);
    memcpy(c->u, &wrq->u, 16);
    if (is_pointer_command(req)) {
      int bytes = wrq->u.data.length;
      /* These three buffers are output only, so none of their bytes are copied. Other commands
         copy at most 4400 bytes. */
      if (req == FAKE_GET_STATE || req == FAKE_GET_TP_RATE || req == FAKE_RECV_MSG) bytes = 0;
      c->length = wrq->u.data.length;
      c->flags = wrq->u.data.flags;
      c->pointer = wrq->u.data.pointer;
      c->dataBytes = bytes < FAKE_DATA_MAX ? bytes : FAKE_DATA_MAX;
      memcpy(c->data, wrq->u.data.pointer, (size_t)c->dataBytes);
    }
  }
  fake_driver.calls++;
  /* The reply comes after recording, so the recorded data show what the caller sent, not what the
     fake wrote back. */
  if (is_pointer_command(req)) reply(req, wrq);
  return 0;
}

/* Reads the single pointer argument. SIOCGIWPRIV and requests in the private range are handled
   here; anything else goes to the real syscall. */
int ioctl(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  if (request == SIOCGIWPRIV || (request >= SIOCIWFIRSTPRIV && request <= SIOCIWLASTPRIV))
    return handle(request, (struct iwreq*)arg);
  return (int)syscall(SYS_ioctl, fd, request, arg);
}
