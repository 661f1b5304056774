// libcorvel_emu_driver.so: the emulated Wi-Fi driver of a node, preloaded into
// every node process. It answers the wireless-extension ioctls on the chip's
// interfaces wlan0 and p2p0 (standard requests and the driver's private
// commands) by asking the air; every other ioctl goes to the kernel untouched.
// It also stands in for /proc/net/wireless, which the kernel here lacks.

// The shim interposes both the plain and the 64-bit file functions, so it
// must see the plain names even where the build asks for 64-bit offsets.
#undef _FILE_OFFSET_BITS

#include <dlfcn.h>
#include <linux/wireless.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "../air/signal_model.h"
#include "air_client.h"
#include "driver_records.h"
#include "emu_util.h"

// Declared here for the existence check on the interface that emulate makes before building a
// Driver.
extern "C" unsigned int if_nametoindex(const char* ifname) noexcept;

namespace corvel_emu {
namespace {

using IoctlFn = int (*)(int, unsigned long, ...);
using FopenFn = FILE* (*)(const char*, const char*);

// Finds the next definition of the symbol after this library (RTLD_NEXT) and caches it in slot. A
// null lookup is not cached, so it is retried on the next call. Two threads calling for the first
// time may both call dlsym and store the same result.
template <typename Fn>
Fn nextSymbol(std::atomic<Fn>& slot, const char* name) {
  Fn f = slot.load(std::memory_order_acquire);
  if (!f) {
    f = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
    slot.store(f, std::memory_order_release);
  }
  return f;
}

// One cache slot per interposed function, because each one forwards to its own next definition.
std::atomic<IoctlFn> g_realIoctl{nullptr};
#if defined(__SIZEOF_POINTER__) && __SIZEOF_POINTER__ == 4
std::atomic<IoctlFn> g_realIoctl64{nullptr};
#endif
std::atomic<FopenFn> g_realFopen{nullptr};
std::atomic<FopenFn> g_realFopen64{nullptr};

// ---- the driver's private commands -------------------------------------

constexpr uint16_t kByte = IW_PRIV_TYPE_BYTE, kChar = IW_PRIV_TYPE_CHAR, kInt = IW_PRIV_TYPE_INT,
                   kFixed = IW_PRIV_SIZE_FIXED;

enum PrivCmd : uint32_t {
  kInsertData = SIOCIWFIRSTPRIV + 0,
  kRecvMsg = SIOCIWFIRSTPRIV + 1,
  kSendMsg = SIOCIWFIRSTPRIV + 2,
  kGetData = SIOCIWFIRSTPRIV + 3,
  kFwDbg = SIOCIWFIRSTPRIV + 4,
  kGetState = SIOCIWFIRSTPRIV + 5,
  kFwCmd = SIOCIWFIRSTPRIV + 6,
  kGetTpRate = SIOCIWFIRSTPRIV + 7,
  kSetTxPower = SIOCIWFIRSTPRIV + 8,
  kBestChScan = SIOCIWFIRSTPRIV + 9,
  kCommon = SIOCIWFIRSTPRIV + 11,
};

// Even numbers set, odd numbers get (the kernel's convention). Commands whose
// data is larger than 16 bytes or whose count is not fixed travel through the
// data pointer; the scan reply (14 x 308 bytes) is declared as 1078 ints.
const iw_priv_args kPrivArgs[] = {
    {kInsertData, kChar | 2047, 0, "insert_data"},
    {kRecvMsg, 0, kInt | 1078, "recv_msg"},
    {kSendMsg, kChar | 340, 0, "send_msg"},
    {kGetData, 0, kInt | 1078, "get_data"},
    {kFwDbg, kInt | kFixed | 1, 0, "fwdbg"},
    {kGetState, 0, kInt | 1, "get_state"},
    {kFwCmd, kChar | 512, 0, "fwcmd"},
    {kGetTpRate, 0, kInt | 1, "get_tp_rate"},
    {kSetTxPower, kInt | kFixed | 1, 0, "set_txpower"},
    {kBestChScan, kChar | 224, kByte | 224, "best_ch_scan"},
    {kCommon, kChar | 264, kByte | 264, "common"},
};
constexpr size_t kPrivCount = sizeof kPrivArgs / sizeof kPrivArgs[0];
// SIOCGIWPRIV copies this table to the caller byte for byte, so each record must have the kernel's
// layout.
static_assert(sizeof(iw_priv_args) == 24, "iw_priv_args is the kernel's 24-byte record");

// Linear search of the table. Null makes priv answer EOPNOTSUPP.
const iw_priv_args* findPriv(unsigned long cmd) {
  for (const auto& p : kPrivArgs)
    if (p.cmd == cmd) return &p;
  return nullptr;
}

// Bytes per element of a private argument type. Unknown types give 0, so their size counts as 0.
int typeSize(uint16_t args) {
  switch (args & IW_PRIV_TYPE_MASK) {
    case IW_PRIV_TYPE_BYTE:
    case IW_PRIV_TYPE_CHAR:
      return 1;
    case IW_PRIV_TYPE_INT:
      return 4;
    case IW_PRIV_TYPE_FLOAT:
      return static_cast<int>(sizeof(iw_freq));
    case IW_PRIV_TYPE_ADDR:
      return static_cast<int>(sizeof(sockaddr));
    default:
      return 0;
  }
}

// Follows the kernel's rule for where data travels. It goes inline in the iwreq union when the set
// side is fixed and fits in IFNAMSIZ (16) bytes, or when nothing is set and the fixed get side
// fits. Example: fwdbg is 1 fixed int, 4 bytes, so inline. get_state is 1 int without kFixed, so
// it uses the pointer.
bool inlineData(const iw_priv_args& p) {
  int setSize = typeSize(p.set_args) * (p.set_args & IW_PRIV_SIZE_MASK);
  int getSize = typeSize(p.get_args) * (p.get_args & IW_PRIV_SIZE_MASK);
  if ((p.set_args & IW_PRIV_SIZE_FIXED) && setSize <= IFNAMSIZ) return true;
  return p.set_args == 0 && (p.get_args & IW_PRIV_SIZE_FIXED) && getSize <= IFNAMSIZ;
}

// ---- node context ------------------------------------------------------

struct Context {
  // Node name used in every request to the air.
  std::string node;
  // Path of the air's socket, made of the state directory plus "/air.sock".
  std::string socket;
};

// Uses the environment when both variables are non-empty. Otherwise it reads the file init wrote,
// with the state directory on line one and the node on line two. Example: "/s\nn1\n" gives socket
// "/s/air.sock" and node "n1". It fails when that file is missing, has no newline, or gives an
// empty node.
bool context(Context* c) {
  const char* node = std::getenv("CORVEL_EMU_NODE");
  const char* dir = std::getenv("CORVEL_EMU_DIR");
  if (node && *node && dir && *dir) {
    c->node = node;
    c->socket = std::string(dir) + "/air.sock";
    return true;
  }
  // A process that cleared its environment: the node's init left the facts.
  std::string text;
  if (!readFile("/run/.corvel/node", &text)) return false;
  size_t nl = text.find('\n');
  if (nl == std::string::npos) return false;
  size_t nl2 = text.find('\n', nl + 1);
  c->socket = text.substr(0, nl) + "/air.sock";
  // With no second newline, the rest of the text is taken as the node.
  c->node = text.substr(nl + 1, nl2 == std::string::npos ? std::string::npos : nl2 - nl - 1);
  return !c->node.empty();
}

// ---- scan results kept between send_msg and recv_msg ---------------------

struct ScanCache {
  // Guards entries, since ioctls may come from any thread of the process.
  std::mutex mu;
  // Results of this process's last send_msg, already in the 308-byte scan-entry layout.
  std::vector<std::array<uint8_t, recv_info::kSize>> entries;
};

ScanCache& scanCache() {
  // Allocated and never freed, so the cache stays usable during static destruction.
  static ScanCache* cache = new ScanCache;  // never destroyed: usable until the process ends
  return *cache;
}

// ---- helpers -------------------------------------------------------------

class Driver {
 public:
  // A Driver is built for each emulated ioctl. ctx_ is a reference, so the Context must outlive
  // the Driver, as it does in emulate.
  Driver(int fd, const Context& ctx, const std::string& ifname)
      : fd_(fd), ctx_(ctx), ifname_(ifname) {}

  AirReply ask(const std::string& line) const { return airRequestAt(ctx_.socket, line); }

  // Reads the flags through the next ioctl, not the shim's own, so this query cannot recurse into
  // emulation. It also returns false when no next ioctl is found.
  bool interfaceUp() const {
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, ifname_.c_str(), IFNAMSIZ - 1);
    IoctlFn real = nextSymbol(g_realIoctl, "ioctl");
    if (!real || real(fd_, SIOCGIFFLAGS, &ifr) != 0) return false;
    return (ifr.ifr_flags & IFF_UP) != 0;
  }

  // The text is hex-encoded so that its spaces survive the air's word-split line. The reply is
  // ignored.
  void log(const std::string& text) const {
    ask("DRVLOG " + ctx_.node + " " + hexEncode(ifname_ + " " + text));
  }

  struct IwState {
    int mode = IW_MODE_INFRA;
    int channel = 0;
    std::string bssid;  // empty = none
    std::string ssid;
  };
  // The first reply line must be "IW <mode> <channel> <bssid or -> <ssid-hex>". Any other shape
  // counts as failure, and s may then be left unchanged.
  bool iwState(IwState* s) const {
    AirReply r = ask("IWSTATE " + ctx_.node + " " + ifname_);
    if (!r.ok || r.lines.empty()) return false;
    auto w = splitWords(r.lines[0]);
    if (w.size() != 5 || w[0] != "IW") return false;
    s->mode = std::atoi(w[1].c_str());
    s->channel = std::atoi(w[2].c_str());
    s->bssid = w[3] == "-" ? "" : w[3];
    s->ssid = hexDecode(w[4]);
    return true;
  }
  // Returns the fourth word of an ASSOCIATED reply, in dBm. A reply of any other shape, or a
  // failed request, gives 0, which callers treat as no link.
  int signal() const {
    AirReply r = ask("STA_STATE " + ctx_.node);
    if (!r.ok || r.lines.empty()) return 0;
    auto w = splitWords(r.lines[0]);
    return w.size() >= 4 && w[0] == "ASSOCIATED" ? std::atoi(w[3].c_str()) : 0;
  }

  int standard(unsigned long req, iwreq* wrq);
  int priv(unsigned long req, iwreq* wrq);

 private:
  int getRange(iwreq* wrq);
  int setFreq(iwreq* wrq);
  int sendMsg(const uint8_t* data, size_t len);
  int recvMsg(iwreq* wrq);
  int bestChannel(uint8_t* buf, size_t len);
  int common(iwreq* wrq);

  int fd_;
  const Context& ctx_;
  std::string ifname_;
};

// Stores the frequency in Hz as m times 10^e. For a channel at 2437 MHz, m = 243700000 and e = 1,
// which is 2.437 GHz.
void setFreqField(iw_freq* f, int channel) {
  int mhz = channelToMhz(channel);
  f->m = mhz * 100000;
  f->e = 1;
  f->i = static_cast<uint8_t>(channel);
  f->flags = 0;
}

// Copies at most the caller's length, but always reports the full size of iw_range.
int Driver::getRange(iwreq* wrq) {
  if (!wrq->u.data.pointer) return EFAULT;
  iw_range range{};
  range.throughput = 100 * 1000 * 1000;
  range.we_version_compiled = WIRELESS_EXT;
  range.we_version_source = WIRELESS_EXT;
  static const int kChannels[] = {1,  2,  3,  4,  5,  6,  7,  8,  9,   10,  11,  12,  13, 14,
                                  36, 40, 44, 48, 52, 56, 60, 64, 149, 153, 157, 161, 165};
  int n = 0;
  for (int ch : kChannels) {
    // The table is cut off at IW_MAX_FREQUENCIES, and the counts below report the entries actually
    // stored.
    if (n >= IW_MAX_FREQUENCIES) break;
    setFreqField(&range.freq[n++], ch);
  }
  range.num_channels = static_cast<uint16_t>(n);
  range.num_frequency = static_cast<uint8_t>(n);
  range.max_qual.qual = 100;
  range.max_qual.level = 0;
  range.max_qual.noise = 0;
  range.max_qual.updated = IW_QUAL_DBM;
  range.avg_qual.qual = 50;
  // Negative dBm values are stored as two's-complement bytes, as IW_QUAL_DBM requires.
  range.avg_qual.level = static_cast<uint8_t>(-60);
  range.avg_qual.noise = static_cast<uint8_t>(-95);
  range.avg_qual.updated = IW_QUAL_DBM;
  range.num_bitrates = 0;
  range.enc_capa = IW_ENC_CAPA_WPA2 | IW_ENC_CAPA_CIPHER_CCMP;
  size_t len = wrq->u.data.length < sizeof range ? wrq->u.data.length : sizeof range;
  std::memcpy(wrq->u.data.pointer, &range, len);
  wrq->u.data.length = sizeof range;
  return 0;
}

int Driver::setFreq(iwreq* wrq) {
  const iw_freq& f = wrq->u.freq;
  int channel;
  // With e == 0, an m from 0 to 1000 is read as a channel number. Otherwise m times 10^e Hz is
  // rounded to MHz. Example: m = 2412, e = 6 gives 2.412e9 Hz, so 2412 MHz.
  if (f.e == 0 && f.m >= 0 && f.m <= 1000) {
    channel = f.m;
  } else {
    double hz = f.m;
    for (int i = 0; i < f.e; ++i) hz *= 10;
    channel = mhzToChannel(static_cast<int>(hz / 1e6 + 0.5));
  }
  // A channel that maps to 0 MHz is rejected, whichever form it came in.
  if (channelToMhz(channel) == 0) return EINVAL;
  if (ifname_ != "wlan0") return 0;  // the access point's channel belongs to hostapd
  IwState s;
  if (!iwState(&s)) return EIO;
  // Sends the current monitor flag with the new channel, so only the channel changes.
  AirReply r = ask("MONITOR " + ctx_.node + " " + (s.mode == IW_MODE_MONITOR ? "1" : "0") + " " +
                   std::to_string(channel));
  return r.ok ? 0 : EINVAL;
}

int Driver::standard(unsigned long req, iwreq* wrq) {
  switch (req) {
    case SIOCSIWCOMMIT:
      return 0;
    case SIOCGIWNAME:
      std::memset(wrq->u.name, 0, IFNAMSIZ);
      std::strncpy(wrq->u.name, "IEEE 802.11bgn", IFNAMSIZ - 1);
      return 0;
    case SIOCGIWRANGE:
      return getRange(wrq);
    case SIOCGIWPRIV:
      // Two-step protocol: a caller with too small a buffer gets E2BIG and the count it needs.
      if (wrq->u.data.length < kPrivCount) {
        wrq->u.data.length = kPrivCount;
        return E2BIG;
      }
      if (!wrq->u.data.pointer) return EFAULT;
      std::memcpy(wrq->u.data.pointer, kPrivArgs, sizeof kPrivArgs);
      wrq->u.data.length = kPrivCount;
      return 0;
    case SIOCSIWMODE: {
      uint32_t mode = wrq->u.mode;
      // p2p0 accepts master or infra mode without asking the air.
      if (ifname_ == "p2p0") return mode == IW_MODE_MASTER || mode == IW_MODE_INFRA ? 0 : EINVAL;
      if (mode != IW_MODE_MONITOR && mode != IW_MODE_INFRA && mode != IW_MODE_AUTO) return EINVAL;
      // Monitor is on only for IW_MODE_MONITOR; infra and auto both switch it off.
      AirReply r = ask("MONITOR " + ctx_.node + " " + (mode == IW_MODE_MONITOR ? "1" : "0") + " 0");
      return r.ok ? 0 : EIO;
    }
    case SIOCGIWMODE:
    case SIOCGIWFREQ:
    case SIOCGIWAP:
    case SIOCGIWESSID: {
      IwState s;
      if (!iwState(&s)) return EIO;
      if (req == SIOCGIWMODE) {
        wrq->u.mode = static_cast<uint32_t>(s.mode);
      } else if (req == SIOCGIWFREQ) {
        // No known channel gives EINVAL rather than a zero frequency.
        if (s.channel <= 0) return EINVAL;
        setFreqField(&wrq->u.freq, s.channel);
        wrq->u.freq.flags = IW_FREQ_FIXED;
      } else if (req == SIOCGIWAP) {
        std::memset(&wrq->u.ap_addr, 0, sizeof wrq->u.ap_addr);
        wrq->u.ap_addr.sa_family = 1;  // ARPHRD_ETHER
        // With no BSSID the address stays all zero.
        if (!s.bssid.empty())
          macFromText(s.bssid, reinterpret_cast<uint8_t*>(wrq->u.ap_addr.sa_data));
      } else {
        // The SSID is capped at IW_ESSID_MAX_SIZE and copied only if the buffer is large enough.
        // The length is always set, so the caller learns the needed size. flags is 1 only for a
        // non-empty SSID.
        size_t n = s.ssid.size() < IW_ESSID_MAX_SIZE ? s.ssid.size() : IW_ESSID_MAX_SIZE;
        if (wrq->u.essid.pointer && wrq->u.essid.length >= n)
          std::memcpy(wrq->u.essid.pointer, s.ssid.data(), n);
        wrq->u.essid.length = static_cast<uint16_t>(n);
        wrq->u.essid.flags = n ? 1 : 0;
      }
      return 0;
    }
    case SIOCSIWFREQ:
      return setFreq(wrq);
    case SIOCGIWSTATS: {
      if (!wrq->u.data.pointer || wrq->u.data.length < sizeof(iw_statistics)) return EINVAL;
      iw_statistics st{};
      // Only wlan0 reports a signal; p2p0 always shows invalid quality.
      int dbm = ifname_ == "wlan0" ? signal() : 0;
      if (dbm) {
        // Maps dBm linearly to 0..100 by (dbm + 90) * 2 with clamping. Example: -60 dBm gives 60,
        // -40 dBm gives 100 after clamping, -95 dBm gives 0.
        st.qual.qual = static_cast<uint8_t>((dbm + 90) * 2 > 100 ? 100
                                            : (dbm + 90) * 2 < 0 ? 0
                                                                 : (dbm + 90) * 2);
        st.qual.level = static_cast<uint8_t>(dbm);
        st.qual.noise = static_cast<uint8_t>(-95);
        st.qual.updated = IW_QUAL_ALL_UPDATED | IW_QUAL_DBM;
      } else {
        st.qual.updated = IW_QUAL_ALL_INVALID;
      }
      std::memcpy(wrq->u.data.pointer, &st, sizeof st);
      wrq->u.data.length = sizeof st;
      return 0;
    }
    case SIOCGIWRATE: {
      int rate = ifname_ == "wlan0" ? rateMbps(signal()) : 0;
      // No link gives rate 0, which is answered with EOPNOTSUPP.
      if (!rate) return EOPNOTSUPP;
      wrq->u.bitrate.value = rate * 1000000;
      wrq->u.bitrate.fixed = 0;
      wrq->u.bitrate.disabled = 0;
      wrq->u.bitrate.flags = 0;
      return 0;
    }
    default:
      return EOPNOTSUPP;
  }
}

int Driver::sendMsg(const uint8_t* data, size_t len) {
  using namespace scan_request;
  // A zeroed full-size copy lets a short request read its missing bytes as zero.
  uint8_t req[kSize] = {};
  std::memcpy(req, data, len < kSize ? len : kSize);
  int channel = getLe16(req + kChannel);
  std::string macs;
  // MAC slots that are all zero are skipped. The rest are joined with commas, and the list is sent
  // only when it is not empty.
  for (size_t i = 0; i < kMacCount; ++i) {
    const uint8_t* m = req + kMacs + 6 * i;
    bool zero = true;
    for (int j = 0; j < 6; ++j) zero = zero && m[j] == 0;
    if (zero) continue;
    macs += (macs.empty() ? "" : ",") + macToText(m);
  }
  AirReply r =
      ask("SCAN " + ctx_.node + " " + std::to_string(channel) + (macs.empty() ? "" : " " + macs));
  std::vector<std::array<uint8_t, recv_info::kSize>> entries;
  for (const auto& line : r.lines) {
    auto w = splitWords(line);
    // BSS <bssid> <channel> <signal> <wpa> <hidden> <ssid-hex> <userdata-hex>
    if (w.size() != 8 || w[0] != "BSS" || entries.size() >= recv_info::kMaxEntries) continue;
    std::array<uint8_t, recv_info::kSize> e{};
    int sig = std::atoi(w[3].c_str());
    // A hidden network gets an empty SSID, even though its hex is present.
    std::string ssid = w[5] == "1" ? std::string() : hexDecode(w[6]);
    std::string ud = hexDecode(w[7]);
    std::memcpy(e.data() + recv_info::kSsid, ssid.data(),
                ssid.size() < recv_info::kSsidLen ? ssid.size() : recv_info::kSsidLen);
    e[recv_info::kChannel] = static_cast<uint8_t>(std::atoi(w[2].c_str()));
    putLe32(e.data() + recv_info::kRssi, sig);
    int q = (sig + 90) * 2;
    putLe32(e.data() + recv_info::kQual, q < 0 ? 0 : q > 100 ? 100 : q);
    e[recv_info::kNoise] = static_cast<uint8_t>(-95);
    macFromText(w[1], e.data() + recv_info::kBssid);
    // At most 256 bytes of user data are copied, so the field's last byte stays zero.
    size_t n = ud.size() < recv_info::kUserDataLen - 1 ? ud.size() : recv_info::kUserDataLen - 1;
    std::memcpy(e.data() + recv_info::kUserData, ud.data(), n);
    entries.push_back(e);
  }
  ScanCache& c = scanCache();
  std::lock_guard<std::mutex> g(c.mu);
  // The cache is replaced even when the request failed, so a later recv_msg cannot return an older
  // scan.
  c.entries = std::move(entries);
  return r.ok ? 0 : EIO;
}

// Copies every cached entry to the caller's pointer. The length counts ints: 3 entries give 3 *
// 308 / 4 = 231, and 14 give 1078. Clearing the cache means a second call answers with length 0.
int Driver::recvMsg(iwreq* wrq) {
  ScanCache& c = scanCache();
  std::lock_guard<std::mutex> g(c.mu);
  uint8_t* out = static_cast<uint8_t*>(wrq->u.data.pointer);
  for (size_t i = 0; i < c.entries.size(); ++i)
    std::memcpy(out + i * recv_info::kSize, c.entries[i].data(), recv_info::kSize);
  wrq->u.data.length = static_cast<uint16_t>(c.entries.size() * recv_info::kSize / 4);
  c.entries.clear();  // one reply per request
  return 0;
}

int Driver::bestChannel(uint8_t* buf, size_t len) {
  using namespace best_channel;
  if (len < kSize) return EINVAL;
  // The air is asked only when the valid byte is 1 and the last channel is above 0. Otherwise the
  // result byte is 0.
  int last = buf[kValid] == 1 ? buf[kLastChannel] : 0;
  int best = 0;
  if (last > 0) {
    AirReply r = ask("BEST_CHANNEL " + ctx_.node + " " + std::to_string(last));
    if (!r.ok) return EIO;
    for (const auto& l : r.lines) {
      auto w = splitWords(l);
      // The last CHANNEL line wins. With none, the result stays 0.
      if (w.size() == 2 && w[0] == "CHANNEL") best = std::atoi(w[1].c_str());
    }
  }
  buf[kResult] = static_cast<uint8_t>(best);
  return 0;
}

int Driver::common(iwreq* wrq) {
  using namespace rssi_report;
  uint8_t* buf = static_cast<uint8_t*>(wrq->u.data.pointer);
  size_t len = wrq->u.data.length;
  // The command is the text up to the first NUL, or the whole buffer if there is none.
  std::string text(reinterpret_cast<const char*>(buf),
                   strnlen(reinterpret_cast<const char*>(buf), len));
  if (text.compare(0, 8, "get_rssi") == 0) {
    AirReply r = ask("STATIONS " + ctx_.node);
    if (!r.ok) return EIO;
    // Bytes 4 to 176 are zeroed first, so AP or station slots left empty by the reply read as
    // zero.
    std::memset(buf + kApSignal, 0, kEnd - kApSignal);
    size_t i = 0;
    for (const auto& l : r.lines) {
      auto w = splitWords(l);
      if (w.size() == 2 && w[0] == "APSIG") putLe32(buf + kApSignal, std::atoi(w[1].c_str()));
      // Stations past the 14th are dropped. Each record is a 4-byte signal followed by the MAC.
      if (w.size() == 3 && w[0] == "STA" && i < kStationCount) {
        uint8_t* e = buf + kStations + kStationSize * i++;
        putLe32(e, std::atoi(w[2].c_str()));
        macFromText(w[1], e + 4);
      }
    }
    wrq->u.data.length = kEnd;
    return 0;
  }
  // Any other command is only logged and answered with an empty reply.
  log("common " + text);
  wrq->u.data.length = 0;
  return 0;
}

int Driver::priv(unsigned long req, iwreq* wrq) {
  const iw_priv_args* p = findPriv(req);
  if (!p) return EOPNOTSUPP;
  // Checks apply only to data passed by pointer. A set command rejects a null pointer with a
  // non-zero length, and a length above the declared count. A get command needs a pointer.
  if (!inlineData(*p)) {
    // The kernel's checks on pointer-passed private data.
    if (p->set_args) {
      if (!wrq->u.data.pointer && wrq->u.data.length != 0) return EFAULT;
      if (wrq->u.data.length > (p->set_args & IW_PRIV_SIZE_MASK)) return E2BIG;
    } else if (!wrq->u.data.pointer) {
      return EFAULT;
    }
  }
  auto* data = static_cast<uint8_t*>(wrq->u.data.pointer);
  size_t len = wrq->u.data.length;
  switch (req) {
    case kInsertData: {
      std::string text(reinterpret_cast<const char*>(data),
                       data ? strnlen(reinterpret_cast<const char*>(data), len) : 0);
      AirReply r = ask("USERDATA_SET " + ctx_.node + " " + hexEncode(text));
      return r.ok ? 0 : EIO;
    }
    case kSendMsg:
      // Scans and best-channel queries need the interface up; otherwise they fail with ENETDOWN.
      if (!interfaceUp()) return ENETDOWN;
      return sendMsg(data, len);
    case kRecvMsg:
      return recvMsg(wrq);
    case kGetData:
      wrq->u.data.length = 0;
      return 0;
    case kGetState:
    case kGetTpRate: {
      int sig = signal();
      // Writes one int through the data pointer: for get_state, 1 when associated and 0 otherwise;
      // for get_tp_rate, the rate for the current signal.
      putLe32(data, req == kGetState ? (sig != 0 ? 1 : 0) : rateMbps(sig));
      wrq->u.data.length = 1;
      return 0;
    }
    case kBestChScan:
      if (!interfaceUp()) return ENETDOWN;
      return bestChannel(data, len);
    case kCommon:
      return common(wrq);
    case kFwDbg:
    case kSetTxPower: {
      int32_t v;
      // These commands are inline, so their int sits in the union itself, not behind the pointer.
      std::memcpy(&v, wrq->u.name, sizeof v);
      log(std::string(p->name) + " " + std::to_string(v));
      return 0;
    }
    case kFwCmd:
      log("fwcmd " + std::string(reinterpret_cast<const char*>(data),
                                 data ? strnlen(reinterpret_cast<const char*>(data), len) : 0));
      return 0;
    default:
      return EOPNOTSUPP;
  }
}

// Returns -1 when the request is not ours (pass it to the kernel), else the
// errno of the emulated driver (0 = success).
int emulate(int fd, unsigned long req, void* arg) {
  // Only wireless-extension requests from 0x8B00 to 0x8BFF that have an argument are considered.
  if (req < 0x8B00 || req > 0x8BFF || !arg) return -1;
  auto* wrq = static_cast<iwreq*>(arg);
  char name[IFNAMSIZ + 1] = {};
  // The copy gets an extra NUL, because ifr_name may fill all IFNAMSIZ bytes without a terminator.
  std::memcpy(name, wrq->ifr_name, IFNAMSIZ);
  if (std::strcmp(name, "wlan0") != 0 && std::strcmp(name, "p2p0") != 0) return -1;
  Context ctx;
  // Without a node context, the request goes to the kernel unchanged.
  if (!context(&ctx)) return -1;
  // Exceptions become ENOMEM, so none escape into the C caller of ioctl.
  try {
    if (if_nametoindex(name) == 0) return ENODEV;
    Driver drv(fd, ctx, name);
    // Requests at or above SIOCIWFIRSTPRIV are the driver's private commands.
    if (req >= SIOCIWFIRSTPRIV) return drv.priv(req, wrq);
    return drv.standard(req, wrq);
  } catch (...) {
    return ENOMEM;
  }
}

// Turns emulate's result into ioctl's return. -1 forwards the call with the caller's errno
// restored. A positive errno gives -1 with that errno. 0 gives success with errno unchanged. A
// missing next ioctl gives ENOSYS.
int dispatch(std::atomic<IoctlFn>& slot, const char* sym, int fd, unsigned long req, void* arg) {
  int saved = errno;
  int rc = emulate(fd, req, arg);
  if (rc < 0) {
    IoctlFn real = nextSymbol(slot, sym);
    if (!real) {
      errno = ENOSYS;
      return -1;
    }
    errno = saved;
    return real(fd, req, arg);
  }
  if (rc > 0) {
    errno = rc;
    return -1;
  }
  errno = saved;
  return 0;
}

// /proc/net/wireless as a kernel with wireless extensions 22 shows it.
const char kProcWireless[] =
    "Inter-| sta-|   Quality        |   Discarded packets               | Missed | WE\n"
    " face | tus | link level noise |  nwid  crypt   frag  retry   misc | beacon | 22\n";

// Tries the real function first and steps in only when it fails for "/proc/net/wireless" opened
// for reading, or with a null mode.
FILE* openProcWireless(std::atomic<FopenFn>& slot, const char* sym, const char* path,
                       const char* mode) {
  int saved = errno;
  FopenFn real = nextSymbol(slot, sym);
  FILE* f = real ? real(path, mode) : nullptr;
  if (f || !path || std::strcmp(path, "/proc/net/wireless") != 0 || (mode && mode[0] != 'r'))
    return f;
  // A read-only memory stream of the header without its terminating NUL, so readers see the two
  // header lines and no interface rows.
  f = ::fmemopen(const_cast<char*>(kProcWireless), sizeof kProcWireless - 1, "r");
  if (f) errno = saved;
  return f;
}

}  // namespace
}  // namespace corvel_emu

extern "C" {

__attribute__((visibility("default"))) int ioctl(int fd, unsigned long request, ...) noexcept {
  va_list ap;
  va_start(ap, request);
  // The third argument is taken as a pointer, which is how every request emulated here passes its
  // data.
  void* arg = va_arg(ap, void*);
  va_end(ap);
  return corvel_emu::dispatch(corvel_emu::g_realIoctl, "ioctl", fd, request, arg);
}

#if defined(__SIZEOF_POINTER__) && __SIZEOF_POINTER__ == 4
// 32-bit programs built with 64-bit time_t call this one.
__attribute__((visibility("default"))) int __ioctl_time64(int fd, unsigned long request,
                                                          ...) noexcept {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  // Has its own slot, so requests not emulated here reach the next __ioctl_time64.
  return corvel_emu::dispatch(corvel_emu::g_realIoctl64, "__ioctl_time64", fd, request, arg);
}
#endif

// The plain and the 64-bit names are each interposed, and each forwards to its own next
// definition.
__attribute__((visibility("default"))) FILE* fopen(const char* path, const char* mode) {
  return corvel_emu::openProcWireless(corvel_emu::g_realFopen, "fopen", path, mode);
}

__attribute__((visibility("default"))) FILE* fopen64(const char* path, const char* mode) {
  return corvel_emu::openProcWireless(corvel_emu::g_realFopen64, "fopen64", path, mode);
}

}  // extern "C"
