// The driver's private-command channel: iwpriv_proc issues a driver private
// ioctl by name, in the argument shape of the iwpriv tool, on top of libiw;
// the wrappers below are what the rest of the library uses.
//
// Unlike the tool, the argument vector may carry raw buffers: for the
// commands that return data the driver reads from and writes into the
// caller's buffer directly, and replies are not printed.
#include <iwlib.h>
#include <stdlib.h>

#include <vector>

#include "platform/fault.h"
#include "platform/internal.h"
#include "platform/seam.h"

using namespace corvel::platform;

namespace {

// Size of the local request buffer in RunPrivateCommand; each encoder caps its value count so the
// values fit, for example at most 4096 / 4 = 1024 ints.
constexpr int kRequestBufferSize = 4096;
constexpr uint16_t kSendMsgLength = 339;  // the 340-byte ScanRequest minus its last byte
// Byte length sent for "best_ch_scan", whatever the entry declares, and the size of the buffer
// that Velmo_Get_BestChannel passes.
constexpr uint16_t kBestChannelSize = 224;
// Velmo_Get_WifiRssi decodes only the first 8 + 14 × 12 = 176 bytes of this buffer.
constexpr int kRssiBufferSize = 264;
// The buffer is zero-filled and strncpy copies at most 2047 bytes, so the last byte always stays
// NUL.
constexpr int kUserDataSize = 2048;
constexpr int kBestChannelReply = 220;  // where the driver leaves the channel

// Indexed by the type bits shifted down by 12. The wireless types BYTE, CHAR, INT, FLOAT and ADDR
// fall on indexes 1, 2, 4, 5 and 6, and the unused slots 3 and 7 print nothing.
const char* const kArgTypeName[] = {"     ", "byte ", "char ", "", "int  ", "float", "addr ", ""};

const char* TypeName(uint16_t args) { return kArgTypeName[(args & IW_PRIV_TYPE_MASK) >> 12]; }

// The name field holds IFNAMSIZ characters and need not end in NUL, so strnlen stops at 16.
std::string NameOf(const iwprivargs& entry) {
  return std::string(entry.name, strnlen(entry.name, IFNAMSIZ));
}

// Commands whose reply the driver writes into the caller's buffer.
bool RepliesIntoCallerBuffer(const std::string& name) {
  // Only an exact match counts. For these commands RunPrivateCommand hands the driver the caller's
  // raw buffer instead of its local one.
  for (const char* n :
       {"recv_msg", "get_tp_rate", "best_ch_scan", "get_data", "get_state", "common"})
    if (name == n) return true;
  return false;
}

// The driver's command list for one interface.
class PrivList {
 public:
  // iw_get_priv_info allocates the entry array, which the destructor frees, and returns the entry
  // count or a negative value. Copying is deleted so the array is never freed twice.
  PrivList(int skfd, const char* ifname) { count_ = iw_get_priv_info(skfd, ifname, &priv_); }
  ~PrivList() { free(priv_); }
  PrivList(const PrivList&) = delete;
  PrivList& operator=(const PrivList&) = delete;
  int count() const { return count_; }
  const iwprivargs* entries() const { return priv_; }

 private:
  iwprivargs* priv_ = nullptr;
  int count_ = -1;
};

// Returns the index of the first entry whose name equals name exactly, or -1.
int FindByName(const iwprivargs* priv, int number, const char* name) {
  for (int k = 0; k < number; ++k)
    if (NameOf(priv[k]) == name) return k;
  return -1;
}

// Encodes the arguments by the entry's set type into buffer; the number of
// values (or bytes, for text) into *length. -1 after a message on error.
int EncodeArguments(int skfd, const char* ifname, const char* cmdname, const iwprivargs& entry,
                    char* args[], int count, unsigned char* buffer, uint16_t* length) {
  // Arguments beyond the declared count are ignored. For example, set_args INT|FIXED|2 with "1"
  // and "0x10" stores the int32 values 1 and 16, sets *length to 2 and passes the fixed-size
  // check.
  const uint16_t set = entry.set_args;
  const int declared = set & IW_PRIV_SIZE_MASK;
  int values = count < declared ? count : declared;
  switch (set & IW_PRIV_TYPE_MASK) {
    case IW_PRIV_TYPE_BYTE:
      for (int i = 0; i < values; ++i) {
        int value = 0;
        // %i accepts decimal, 0x hex and leading-0 octal. Text that does not parse leaves 0, and
        // only the low 8 bits are kept.
        sscanf(args[i], "%i", &value);
        buffer[i] = static_cast<unsigned char>(value);
      }
      *length = uint16_t(values);
      break;
    case IW_PRIV_TYPE_INT:
      values = values < kRequestBufferSize / 4 ? values : kRequestBufferSize / 4;
      for (int i = 0; i < values; ++i) {
        int value = 0;
        sscanf(args[i], "%i", &value);
        const int32_t word = value;
        memcpy(buffer + 4 * i, &word, 4);
      }
      *length = uint16_t(values);
      break;
    // Here *length counts bytes. args[0] may be a raw caller buffer rather than text: for
    // "send_msg" and "best_ch_scan" a fixed length is copied from it without looking for a NUL.
    case IW_PRIV_TYPE_CHAR: {
      if (count > 0) {
        if (NameOf(entry) == "send_msg") {
          *length = kSendMsgLength;
        } else if (strcmp(cmdname, "best_ch_scan") == 0) {
          printf("wrq.u.data.length = %d \n", kBestChannelSize);
          *length = kBestChannelSize;
        } else {
          // For plain text the terminating NUL is included, capped at the declared size. For
          // example, "abc" with 16 declared gives a length of 4.
          size_t len = strlen(args[0]) + 1;
          *length = uint16_t(len < size_t(declared) ? len : size_t(declared));
        }
        memcpy(buffer, args[0], *length);
      } else {
        *length = 1;
        buffer[0] = '\0';
      }
      // Forces the last byte of the 4096-byte request buffer to NUL.
      buffer[kRequestBufferSize - 1] = '\0';
      // For the log only, reads buffer bytes 32 and 33 as a little-endian 16-bit value.
      printf("[line:%d]buffer = %d,wrq.u.data.length = %d\n", 387, buffer[32] | buffer[33] << 8,
             *length);
      break;
    }
    case IW_PRIV_TYPE_FLOAT:
      // Caps the count so that the encoded iwfreq values fit in the request buffer.
      values = values < kRequestBufferSize / int(sizeof(iwfreq))
                   ? values
                   : kRequestBufferSize / int(sizeof(iwfreq));
      for (int i = 0; i < values; ++i) {
        double freq = 0;
        if (sscanf(args[i], "%lg", &freq) != 1) {
          printf("Invalid float [%s]...\n", args[i]);
          return -1;
        }
        // Each suffix letter is checked on its own. For example, "2.4G" becomes 2.4e9 before
        // iw_float2freq turns it into mantissa/exponent form.
        if (strchr(args[i], 'G')) freq *= 1e9;
        if (strchr(args[i], 'M')) freq *= 1e6;
        if (strchr(args[i], 'k')) freq *= 1e3;
        iwfreq encoded;
        iw_float2freq(freq, &encoded);
        memcpy(buffer + i * sizeof(iwfreq), &encoded, sizeof encoded);
      }
      *length = uint16_t(values);
      break;
    case IW_PRIV_TYPE_ADDR:
      values = values < kRequestBufferSize / int(sizeof(sockaddr))
                   ? values
                   : kRequestBufferSize / int(sizeof(sockaddr));
      for (int i = 0; i < values; ++i) {
        struct sockaddr addr;
        // iw_in_addr parses the address text for this interface; any argument it rejects aborts
        // the whole command.
        if (iw_in_addr(skfd, ifname, args[i], &addr) < 0) {
          printf("Invalid address [%s]...\n", args[i]);
          return -1;
        }
        memcpy(buffer + i * sizeof(sockaddr), &addr, sizeof addr);
      }
      *length = uint16_t(values);
      break;
    default:
      fprintf(stderr, "Not implemented...\n");
      return -1;
  }
  // A FIXED entry must receive exactly its declared count. For example, one argument for a
  // declared 2 is rejected here, before any ioctl.
  if ((set & IW_PRIV_SIZE_FIXED) && *length != declared) {
    printf("The command %s needs exactly %d argument(s)...\n", cmdname, declared);
    return -1;
  }
  return 0;
}

// Runs one command of the driver's list with the arguments after its name.
int RunPrivateCommand(int skfd, char* args[], int count, const char* ifname, const char* cmdname,
                      const iwprivargs* priv, int number) {
  // Taken before the sub-command index can shift args, so this is always the last raw argument.
  // For Issue("wlan0", "common", buf, "get_rssi") the arguments are {"get_rssi", buf}:
  // callerBuffer is buf and secondLast is "get_rssi".
  char* callerBuffer = count > 0 ? args[count - 1] : nullptr;
  const char* secondLast = count > 1 ? args[count - 2] : nullptr;
  printf("args_buf_ptr = %x \n", static_cast<unsigned>(reinterpret_cast<uintptr_t>(callerBuffer)));

  int subcmd = 0;
  int offset = 0;
  // A leading "[3]" selects sub-command 3 and is dropped from the arguments. A sub-command entry
  // found below overwrites this value with its own number.
  if (count > 0 && args[0][0] == '[') {  // "[%i]": sub-command index
    int index = 0;
    if (sscanf(args[0], "[%i]", &index) == 1) {
      subcmd = index;
      ++args;
      --count;
    }
  }

  int k = FindByName(priv, number, cmdname);
  if (k < 0) {
    fprintf(stderr, "Invalid command : %s\n", cmdname);
    return -1;
  }
  // Entries numbered below SIOCDEVPRIVATE are sub-command numbers. They are sent through the first
  // unnamed entry with the same set/get words. The number travels either in the first word of
  // wrq.u, with the arguments shifted by 4 bytes, or in data.flags.
  if (priv[k].cmd < SIOCDEVPRIVATE) {
    // A sub-command: issued through the unnamed entry with the same argument words.
    int base = -1;
    for (int j = 0; j < number && base < 0; ++j)
      if (priv[j].name[0] == '\0' && priv[j].set_args == priv[k].set_args &&
          priv[j].get_args == priv[k].get_args)
        base = j;
    if (base < 0) {
      fprintf(stderr, "Invalid private ioctl definition for : %s\n", cmdname);
      return -1;
    }
    subcmd = int(priv[k].cmd);
    offset = sizeof(uint32_t);
    k = base;
  }
  const iwprivargs& entry = priv[k];

  // Zeroed so that bytes the encoder leaves untouched reach the driver as zero.
  alignas(8) unsigned char buffer[kRequestBufferSize];
  memset(buffer, 0, sizeof buffer);
  struct iwreq wrq;
  memset(&wrq, 0, sizeof wrq);
  // Arguments are encoded only when the entry declares both a type and a nonzero size; otherwise
  // they are ignored and the length stays 0.
  if ((entry.set_args & IW_PRIV_TYPE_MASK) && (entry.set_args & IW_PRIV_SIZE_MASK)) {
    uint16_t length = 0;
    if (EncodeArguments(skfd, ifname, cmdname, entry, args, count, buffer, &length) != 0) return -1;
    wrq.u.data.length = length;
  } else {
    wrq.u.data.length = 0;
  }
  strncpy(wrq.ifr_name, ifname, IFNAMSIZ);

  // Small fixed arguments travel inside wrq itself. For example, INT|FIXED|2 takes 8 bytes, plus 4
  // for a sub-command, which is 12 ≤ 16. Entries with no input and a small fixed reply send
  // nothing. Everything else uses the pointer form.
  if ((entry.set_args & IW_PRIV_SIZE_FIXED) &&
      iw_get_priv_size(entry.set_args) + offset <= IFNAMSIZ) {
    if (offset) wrq.u.mode = __u32(subcmd);
    // wrq.u is a union, so this copy replaces the data length written above with the argument
    // bytes.
    memcpy(wrq.u.name + offset, buffer, IFNAMSIZ - offset);
  } else if (entry.set_args == 0 && (entry.get_args & IW_PRIV_SIZE_FIXED) &&
             iw_get_priv_size(entry.get_args) <= IFNAMSIZ) {
    if (offset) wrq.u.mode = __u32(subcmd);
  } else {
    printf("priv[%d].name = %s \n", k, NameOf(entry).c_str());
    // A listed command gets the caller's buffer, so the driver reads the request from it and
    // writes its reply into it. Any other command gets the local buffer, whose contents are
    // discarded on return.
    if (RepliesIntoCallerBuffer(NameOf(entry)) && callerBuffer != nullptr) {
      if (secondLast != nullptr && strncmp(secondLast, "get_rssi", 8) == 0)
        memcpy(callerBuffer, "get_rssi", 8);
      wrq.u.data.pointer = callerBuffer;
    } else {
      wrq.u.data.pointer = buffer;
    }
    // Carries the sub-command number, or 0 when there is none.
    wrq.u.data.flags = __u16(subcmd);
  }
  if (strcmp(cmdname, "insert_data") == 0)
    printf("buff_data = %x  %x  %x  \n", buffer[0], buffer[1], buffer[2]);

  // When FaultAt reports this point, errno is set to EIO and the error path runs without calling
  // ioctl.
  if (FaultAt(FaultPoint::kDriverIoctl) ? (errno = EIO, true) : ioctl(skfd, entry.cmd, &wrq) < 0) {
    fprintf(stderr, "Interface doesn't accept private ioctl...\n");
    fprintf(stderr, "%s (%X): %s\n", cmdname, entry.cmd, strerror(errno));
    return -1;
  }
  return 0;
}

// Callback shape for iw_enum_devices; the arguments are unused. Unnamed sub-command carriers are
// not listed, and each line shows the count and type of input and output.
int ListPrivateCommands(int skfd, char* ifname, char* /*args*/[], int /*count*/) {
  PrivList list(skfd, ifname);
  if (list.count() <= 0) {
    fprintf(stderr, "%-8.16s  no private ioctls.\n\n", ifname);
    return 0;
  }
  printf("%-8.16s  Available private ioctls :\n", ifname);
  for (int k = 0; k < list.count(); ++k) {
    const iwprivargs& e = list.entries()[k];
    if (e.name[0] == '\0') continue;
    printf("          %-16.16s (%.4X) : set %3d %s & get %3d %s\n", e.name, e.cmd,
           e.set_args & IW_PRIV_SIZE_MASK, TypeName(e.set_args), e.get_args & IW_PRIV_SIZE_MASK,
           TypeName(e.get_args));
  }
  printf("\n");
  return 0;
}

// Runs each named entry that takes no input and returns something, with no arguments. Replies are
// not printed and failures are ignored. When the list cannot be read, count is ≤ 0 and nothing
// runs.
int RunReadOnlyCommands(int skfd, char* ifname, char* /*args*/[], int /*count*/) {
  PrivList list(skfd, ifname);
  printf("%-8.16s  Available read-only private ioctl :\n", ifname);
  for (int k = 0; k < list.count(); ++k) {
    const iwprivargs& e = list.entries()[k];
    if (e.name[0] != '\0' && e.set_args == 0 && e.get_args != 0)
      RunPrivateCommand(skfd, nullptr, 0, ifname, NameOf(e).c_str(), list.entries(), list.count());
  }
  printf("\n");
  return 0;
}

// Compares only the prefix, so "-all" or "-abc" also counts as "-a".
bool StartsWith(const char* text, const char* prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

// iwpriv_proc with {ifname, command, [text,] buffer}.
void Issue(const char* ifname, const char* command, void* buffer, const char* text = nullptr) {
  std::string ifn(ifname), cmd(command), arg(text ? text : "");
  std::vector<char*> argv{&ifn[0], &cmd[0]};
  if (text != nullptr) argv.push_back(&arg[0]);
  argv.push_back(static_cast<char*>(buffer));
  iwpriv_proc(int(argv.size()), argv.data());
}

// "send_msg" with the request, then "recv_msg" into a zeroed 14-entry buffer.
std::vector<unsigned char> ScanQuery(const ScanRequest& req) {
  // The request is encoded into kScanRequestSize bytes, of which "send_msg" sends the first 339.
  unsigned char request[kScanRequestSize];
  EncodeScanRequest(req, request);
  Issue("wlan0", "send_msg", request);
  // Zeroed, so entries the driver does not fill decode from zero bytes.
  std::vector<unsigned char> reply(kMaxScanEntries * kRecvInfoSize, 0);
  Issue("wlan0", "recv_msg", reply.data());
  return reply;
}

// "get_state" / "get_tp_rate": the driver writes a 32-bit value.
int DriverValue(const char* command) {
  // Starts at 0, so a failed ioctl yields 0.
  int32_t value = 0;
  Issue("wlan0", command, &value);
  return value;
}

}  // namespace

// argv[0] is the interface and argv[1] the command; a null argv entry is rejected. With no
// arguments every interface's commands are listed. Options are recognised in argv[0], or "-a" in
// argv[1]. One socket is opened per call and closed when skfd goes out of scope.
int iwpriv_proc(int argc, char** argv) {
  if (argc < 0 || (argc > 0 && argv == nullptr)) return -1;
  for (int i = 0; i < argc; ++i)
    if (argv[i] == nullptr) return -1;
  return NoThrow(-1, [&] {
    UniqueFd skfd(iw_sockets_open());
    if (!skfd.valid()) {
      perror("socket");
      return -1;
    }
    if (argc == 0) {
      iw_enum_devices(skfd.get(), ListPrivateCommands, nullptr, 0);
      return 0;
    }
    if (StartsWith(argv[0], "-a") || strcmp(argv[0], "--all") == 0) {
      iw_enum_devices(skfd.get(), RunReadOnlyCommands, nullptr, 0);
      return 0;
    }
    if (StartsWith(argv[0], "-h") || strcmp(argv[0], "--help") == 0) {
      fprintf(stderr, "Usage: iwpriv interface [private-command [private-arguments]]\n");
      return 0;
    }
    if (strcmp(argv[0], "-v") == 0 || strcmp(argv[0], "--version") == 0)
      return iw_print_version_info("iwpriv");
    if (argc == 1) return ListPrivateCommands(skfd.get(), argv[0], nullptr, 0);
    if (StartsWith(argv[1], "-a") || strcmp(argv[1], "--all") == 0)
      return RunReadOnlyCommands(skfd.get(), argv[0], nullptr, 0);

    PrivList list(skfd.get(), argv[0]);
    printf("[%s_%d] number = %d\n", "set_private", 633, list.count());
    // An interface without a readable command list fails here, unlike the listing paths, which
    // return 0.
    if (list.count() <= 0) {
      fprintf(stderr, "%-8.16s  no private ioctls.\n\n", argv[0]);
      return -1;
    }
    return RunPrivateCommand(skfd.get(), argv + 2, argc - 2, argv[0], argv[1], list.entries(),
                             list.count());
  });
}

int Velmo_Insert_UserData(const char* ifname, const char* data) {
  (void)ifname;  // the beacons of the access point on "p2p0" carry it
  return NoThrow(-1, [&] {
    {
      // The lock covers the AP check and the driver write but is released before the sleep, so
      // other callers are not held for the 100 ms.
      PlatformLock lock;
      // A nonzero result from Velmo_Check_Ap aborts before anything is sent.
      if (Velmo_Check_Ap() != 0) {
        lock.Unlock();
        printf("[velmo]insert failed\n");
        return -1;
      }
      std::vector<char> buffer(kUserDataSize, '\0');
      if (data != nullptr) strncpy(buffer.data(), data, kUserDataSize - 1);
      // The result is 0 whatever the driver answers.
      Issue("p2p0", "insert_data", buffer.data());
    }
    corvel::sys::SleepMs(100);  // the driver's beacon update settles; nobody waits on it
    return 0;
  });
}

int Velmo_Get_WifiInfo(ScanRequest req, _Wifi_Recv_Info* out, int count) {
  // out may be null only when count is 0 or less; a negative count decodes nothing.
  if (out == nullptr && count > 0) return -1;
  return NoThrow(-1, [&] {
    // Held across both messages of ScanQuery, so the send_msg/recv_msg pair runs under the
    // kDriverScan lock.
    ResourceLock scan(Resource::kDriverScan);
    EnsureWlan0Up();
    const std::vector<unsigned char> reply = ScanQuery(req);
    // Decodes at most kMaxScanEntries entries, whatever count the caller gives.
    const int n = count < kMaxScanEntries ? count : kMaxScanEntries;
    for (int i = 0; i < n; ++i) DecodeRecvInfo(reply.data() + i * kRecvInfoSize, &out[i]);
    return 0;
  });
}

// out8 must hold 8 entries; only the first 8 reply entries are decoded and printed.
int Velmo_Get_UserData(_Wifi_Recv_Info* out8) {
  if (out8 == nullptr) return -1;
  return NoThrow(-1, [&] {
    ResourceLock scan(Resource::kDriverScan);
    EnsureWlan0Up();
    ScanRequest req;
    memset(&req, 0, sizeof req);
    req.mode = 0;
    req.channel = 36;
    const std::vector<unsigned char> reply = ScanQuery(req);
    for (int i = 0; i < 8; ++i) {
      _Wifi_Recv_Info& e = out8[i];
      DecodeRecvInfo(reply.data() + i * kRecvInfoSize, &e);
      printf("          ssid    %.32s\n", e.ssid);
      printf("          channel %d\n", e.channel);
      printf("          Rssi    %d\n", int(e.rssi));
      printf("          Qual    %d\n", int(e.qual));
      printf("          Nosi    %d\n", e.noise);
      printf("          Bssid   %02X:%02X:%02X:%02X:%02X:%02X\n", e.bssid[0], e.bssid[1],
             e.bssid[2], e.bssid[3], e.bssid[4], e.bssid[5]);
      printf("          User_data   %.257s\n", e.userData);
    }
    return 0;
  });
}

int Velmo_Get_WifiRssi(WifiRssiInfo* info) {
  if (info == nullptr) return -1;
  return NoThrow(-1, [&] {
    PlatformLock lock;
    EnsureWlan0Up();
    unsigned char buffer[kRssiBufferSize] = {0};
    // The "get_rssi" tag goes both into the buffer's first 8 bytes and into the text argument, so
    // that RunPrivateCommand sees it as the second-last argument.
    memcpy(buffer, "get_rssi", 8);
    Issue("wlan0", "common", buffer, "get_rssi");
    // The reply layout is a little-endian AP value at bytes 4–7, then 14 records of 12 bytes each.
    // Each record holds a little-endian rssi, a 6-byte MAC and 2 reserved bytes. For example,
    // station 2 starts at 8 + 24 = 32.
    info->apRssi = int32_t(GetLE32(buffer + 4));
    printf("AP rssi %d\n", int(info->apRssi));
    for (int i = 0; i < 14; ++i) {
      const unsigned char* e = buffer + 8 + 12 * i;
      WifiRssiStation& sta = info->sta[i];
      sta.rssi = int32_t(GetLE32(e));
      memcpy(sta.mac, e + 4, 6);
      memcpy(sta.reserved, e + 10, 2);
      printf("          Rssi    %d\n", int(sta.rssi));
      printf("          mac    %x:%x:%x:%x:%x:%x\n", sta.mac[0], sta.mac[1], sta.mac[2], sta.mac[3],
             sta.mac[4], sta.mac[5]);
    }
    return 0;
  });
}

int Velmo_Get_BestChannel(int band, int option) {
  return NoThrow(0, [&] {
    EnsureWlan0Up();
    static const unsigned char kLastChannel[] = {11, 13, 14, 42};
    unsigned char buffer[kBestChannelSize] = {0};
    // Bands 0–3 set byte 0 to 1 and byte 1 to that band's kLastChannel entry. For example, band 1
    // gives {1, 13, option}. Any other band leaves both bytes 0.
    if (band >= 0 && band <= 3) {
      buffer[0] = 1;
      buffer[1] = kLastChannel[band];
    }
    // Only the low 8 bits of option are sent.
    buffer[2] = static_cast<unsigned char>(option);
    Issue("wlan0", "best_ch_scan", buffer);
    printf("best_channel:%d\n", buffer[kBestChannelReply]);
    // The buffer starts zeroed, so a failed ioctl returns 0.
    return int(buffer[kBestChannelReply]);
  });
}

int Velmo_Get_DriverLinkStatus(void) {
  return NoThrow(0, [] {
    PlatformLock lock;
    // Read under PlatformLock; 0 when the ioctl fails.
    return DriverValue("get_state");
  });
}

int Velmo_Get_WifiRate(void) {
  return NoThrow(0, [] {
    EnsureWlan0Up();
    // wlan0 is brought up first if it is not listed as up; the result is 0 when the ioctl fails.
    return DriverValue("get_tp_rate");
  });
}
