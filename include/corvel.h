/*
 * libcorvel 2.1: a private Wi-Fi tree network between a video recorder and
 * its IP cameras.
 *
 * The recorder calls CorvelInit() and hands a thread to CorvelNVRLoop(); a
 * camera calls CorvelInit() and hands a thread to CorvelIPCLoop(). The
 * library then keeps the network: access points, parent selection, beacon
 * payloads, pairing and the paired-device table, which the application
 * persists through two callbacks.
 *
 * This header compiles as C and as C++. All records have fixed layouts; the
 * ones that cross a device or a storage boundary are also encoded byte by
 * byte (little-endian) by the library, so their bytes do not depend on the
 * CPU.
 *
 * Thread model: CorvelInit() must return before any other function is
 * called. Callbacks run on whichever thread makes the call (the caller of an
 * exported function, the loop thread, or the library's listener threads).
 * The queries (GetLinkStatus, GetWifiLevel, WifiGetMacArray,
 * WifiGetStaLinkInfo, ...) never wait for a join, a pairing run or a
 * reconfiguration in progress on another thread.
 *
 * Callbacks may call any exported function. One that would have to wait for
 * something the calling thread itself holds at that moment returns
 * CORVEL_E_BUSY at once instead of deadlocking; see each callback below.
 * Every callback: CorvelNVRLoop, CorvelIPCLoop and WifiSmartLnkStop (which
 * ends in the camera loop) return CORVEL_E_BUSY, Monitor_package_recv
 * returns NULL (a loop needs a thread of its own), and CorvelCancel only asks
 * the loop to stop and returns 0 without waiting for it.
 *
 * Where each function may run: "loops" says whether it may run on another
 * thread while CorvelNVRLoop()/CorvelIPCLoop() runs (from callbacks, see
 * above and each callback).
 *
 *   function                                      loops
 *   CorvelInit                                    -    once, before the rest
 *   CorvelNVRLoop, CorvelIPCLoop                  -    the loop itself
 *   CorvelStart, CorvelCancel                     yes
 *   CorvelDestroy                                 no   after CorvelCancel()
 *   WifiNetPairing, WifiStopNetPairing            yes
 *   GetLinkStatus, GetWifiLevel, GetWifiRssi,
 *   CorvelGetIPaddr, CorvelGetMACaddr,
 *   CorvelSetNetStaticIp, WifiCheckBridgeInterface,
 *   WifiGetStaLinkInfo                            yes
 *   WifiGetBestChannel                            yes  stops the access point
 *   WifiGetMacArray, WifiDelMacArray,
 *   WifiDelMac2MacArray, UpdateCustomMacDb        yes
 *   UpdateApConfig, UpdateStaConfig               yes  seconds
 *   WifiOneKeyPairing, WifiStopOneKeyPairing      yes
 *   WifiSmartLinkStart                            yes  cancels the loop first
 *   WifiSmartLnkCheckChannel                      yes
 *   WifiSmartLnkStop                              no   becomes the camera loop
 *   Monitor_package_recv                          yes  a thread of its own
 *   CorvelVersion, CorvelStrError                 yes  also before CorvelInit()
 *   CorvelSetLogSink                              yes  also before CorvelInit()
 *   platform layer (Velmo_*, system_cmd,
 *   cmd2_system, iwpriv_proc)                     yes  platform lock inside
 */
#ifndef CORVEL_H
#define CORVEL_H

/* The tables, aligned comments and declarations of this header are laid
 * out by hand for readers of the C API. */
/* clang-format off */

#include <pthread.h>
#include <stdint.h>

#ifdef __cplusplus
#include <string>
extern "C" {
#endif

/* Version of this header; CorvelVersion() gives the library's at run time. */
#define CORVEL_VERSION_MAJOR 2
#define CORVEL_VERSION_MINOR 1
#define CORVEL_VERSION_PATCH 0

#if defined(CORVEL_BUILDING_LIBRARY)
#define CORVEL_API __attribute__((visibility("default")))
#else
#define CORVEL_API
#endif

/* ------------------------------------------------------------------------
 * Result codes
 *
 * Functions return 0 for success and a negative value for failure unless
 * their comment says they return a count, a channel, a level or a status.
 * -1 is the plain failure of each function. The codes below -1 replace the
 * errors that cannot be returned otherwise; every such failure is also
 * written to the log.
 * ---------------------------------------------------------------------- */
enum CorvelResult {
    CORVEL_OK = 0,
    CORVEL_PENDING = 1,            /* UpdateStaConfig: settings applied, the
                                      station not associated yet; poll
                                      GetLinkStatus() for bit 0x0010 */
    CORVEL_FAIL = -1,              /* the function's plain failure */
    CORVEL_TABLE_FULL = -2,        /* paired-device table holds 14 entries */
    CORVEL_E_NOT_INITIALISED = -100, /* CorvelInit() has not succeeded */
    CORVEL_E_INVALID_ARG = -101,   /* null pointer, missing callback, or a
                                      name/passphrase that would break a
                                      configuration line (line break, NUL) */
    CORVEL_E_WIFI_INIT = -102,     /* "[corvel]wifi init failed!\n": the
                                      driver did not bring up wlan0/p2p0 */
    CORVEL_E_CHANNEL = -103,       /* "set error Channel !!!": the access
                                      point's channel is not 1..14 or 38 */
    CORVEL_E_SAVE = -104,          /* "[corvel]save_cb error\n": the save
                                      callback did not store 1128 bytes; the
                                      in-memory change is kept */
    CORVEL_E_BUSY = -105,          /* a loop already runs on another thread,
                                      a one-key pairing run is in progress,
                                      or, from inside a callback, the call
                                      would wait for what the calling thread
                                      holds (see the callbacks) */
    CORVEL_E_INTERNAL = -106,      /* unexpected internal error (logged) */
    CORVEL_E_KEY_REFUSED = -107    /* UpdateStaConfig: the router refused the
                                      passphrase (settings stay applied) */
};

/* ------------------------------------------------------------------------
 * Records
 * ---------------------------------------------------------------------- */

/* Access-point settings, 72 bytes. Strings are NUL-padded; a 32-character
 * name or passphrase has no terminator. */
typedef struct ApConfig {
    char ssid[32];
    int32_t channel;
    char passphrase[32];
    uint8_t htCapab;      /* 1: 40 MHz ("ht_capab" line active) */
    uint8_t openNetwork;  /* 1: open network (wpa=0); 0: WPA2 */
    uint8_t reserved[2];
} ApConfig;

/* Paired-device table entry, 80 bytes. kind: 0 or 1 for devices (1: the
 * device announced itself as a root), 2 for the router entry. The table is
 * persisted as a 1128-byte image: u32 address word, u32 count, 14 entries,
 * all little-endian. */
typedef struct WifiCfg {
    char ssid[32];         /* router entries only */
    char passphrase[32];   /* router entries only */
    unsigned char mac[6];  /* key; valid when its first 3 bytes are not all 0 */
    uint8_t reserved[2];
    int32_t channel;       /* router entries only */
    int32_t kind;
} WifiCfg;

#define CORVEL_CFG_IMAGE_SIZE 1128
#define CORVEL_MAX_DEVICES 14

/* Signal report, 172 bytes (GetWifiRssi). */
typedef struct WifiRssiStation {
    int32_t rssi;
    unsigned char mac[6];
    uint8_t reserved[2];
} WifiRssiStation;

typedef struct WifiRssiInfo {
    int32_t apRssi;                /* value the driver reports for the AP */
    WifiRssiStation sta[14];       /* associated stations; zero beyond */
} WifiRssiInfo;

/* Parent-link report, 76 bytes (WifiGetStaLinkInfo). */
typedef struct StaLinkInfo {
    char parentSsid[32];
    unsigned char parentBssid[6];  /* all zero: no parent */
    char routerPassphrase[32];     /* only when the parent is the router */
    uint8_t reserved[2];
    int32_t kind;                  /* kind of the table entry of the parent */
} StaLinkInfo;

/* Station configuration for UpdateStaConfig. */
typedef struct StaConfig {
    char ssid[32];            /* router's network name, NUL-terminated */
    unsigned char bssid[6];   /* router's MAC; only logged */
    uint8_t reserved[6];
    char passphrase[64];      /* NUL-terminated; empty for an open network;
                                 at most 32 characters are kept */
} StaConfig;

/* One scan entry as the driver delivers it, 308 bytes. */
typedef struct _Wifi_Recv_Info {
    char ssid[32];
    uint8_t channel;
    uint8_t reserved[3];
    int32_t rssi;             /* low byte: signed dBm */
    int32_t qual;
    uint8_t noise;
    unsigned char bssid[6];
    char userData[257];       /* NUL-terminated Base64 text */
} _Wifi_Recv_Info;

/* Scan request sent to the driver ("send_msg"), 340 bytes. */
typedef struct ScanRequest {
    uint8_t mode;
    uint8_t reserved1[33];
    uint16_t channel;
    unsigned char macs[14][6];
    uint8_t reserved2[220];
} ScanRequest;

/* Target of Velmo_Wifi_Connect: the scan entry to join, its passphrase and
 * whether the network is secured. 316 bytes on 32-bit targets. */
typedef struct StaTarget {
    _Wifi_Recv_Info info;
    const char* psk;
    int32_t secured;
} StaTarget;

/* Callbacks of the init record: where each runs and what it may call
 * (beyond the rules of the thread model above).
 *
 * saveCb: stores the 1128-byte table image; must return len. Runs on the
 *   thread that changes the table: the caller of WifiDelMacArray,
 *   WifiDelMac2MacArray, UpdateCustomMacDb, UpdateStaConfig or
 *   WifiOneKeyPairing, or the announcement listener thread. Changes are
 *   saved one at a time, in order. It may read the table (WifiGetMacArray,
 *   WifiGetStaLinkInfo, CorvelStart); a change of the table, one-key pairing
 *   and both reconfigurations return CORVEL_E_BUSY from it.
 * loadCb: reads the image back; returns the bytes read. Runs once, inside
 *   CorvelInit, before the library is usable (every function but the
 *   queries of the link status returns CORVEL_E_NOT_INITIALISED there).
 * setIpCb: address the named interface ("br0"/"eth0"). Loop thread (joins,
 *   wired link; there UpdateStaConfig returns CORVEL_E_BUSY), the caller of
 *   UpdateStaConfig, or inside CorvelInit when the station is already
 *   linked. From UpdateStaConfig: UpdateApConfig and UpdateStaConfig return
 *   CORVEL_E_BUSY.
 * apIpCb: address the access point ("p2p0"). Loop thread, the caller of
 *   CorvelStart or WifiOneKeyPairing (after the run released the radio), or
 *   the repeater-offline listener thread, which is then reconfiguring the
 *   access point: from there UpdateApConfig and UpdateStaConfig return
 *   CORVEL_E_BUSY.
 * pairedCb: a device was added to the table. The announcement listener
 *   thread, or the caller of WifiOneKeyPairing while the run goes on (then
 *   WifiOneKeyPairing, UpdateApConfig and UpdateStaConfig return
 *   CORVEL_E_BUSY).
 * eventCb: CorvelEvent codes. The thread inside CorvelInit (0), the loop
 *   thread, the caller of CorvelStart, UpdateApConfig or UpdateStaConfig,
 *   or the repeater-offline listener thread. From the two reconfigurations
 *   and the listener, UpdateApConfig and UpdateStaConfig return
 *   CORVEL_E_BUSY; on the loop thread UpdateStaConfig does (the loop's pass
 *   holds the station it would wait for).
 * packetCb: one captured frame; the thread running Monitor_package_recv.
 *
 * A callback blocks the thread it runs on: keep it short (hand long work to
 * a thread of the application). */
typedef int (*CorvelSaveCb)(char* buf, unsigned len);   /* must return len */
typedef int (*CorvelLoadCb)(char* buf, unsigned len);   /* bytes read */
typedef void (*CorvelIfCb)(const char* ifname);
typedef void (*CorvelPacketCb)(void* frame, int len);
typedef void (*CorvelPairedCb)(void);
typedef void (*CorvelEventCb)(int code);

/* Event codes passed to eventCb. */
enum CorvelEvent {
    CORVEL_EVENT_INIT_DONE = 0,     /* CorvelInit finished (last step) */
    CORVEL_EVENT_ETH_UP = 1,        /* camera: wired link came up */
    CORVEL_EVENT_ADDRESSED = 2,     /* address taken on br0 as a root, or eth0 */
    CORVEL_EVENT_AP_CHANGING = 3,   /* access point about to be (re)opened */
    CORVEL_EVENT_AP_UP = 4,         /* access point up again */
    CORVEL_EVENT_STA_CONNECTING = 5,/* station about to connect */
    CORVEL_EVENT_STA_CONNECTED = 6  /* station connected */
};

/* Init record. The library reads it only during CorvelInit(). All seven
 * callbacks are required. */
typedef struct CorvelInitParam {
    CorvelSaveCb saveCb;
    CorvelLoadCb loadCb;
    CorvelIfCb setIpCb;        /* address the named interface ("br0"/"eth0") */
    CorvelPacketCb packetCb;   /* smart-link frames */
    CorvelIfCb apIpCb;         /* address the access point ("p2p0") */
    CorvelPairedCb pairedCb;   /* a device was added to the table */
    CorvelEventCb eventCb;     /* CorvelEvent codes */
    double qualityLogGain;     /* link-quality model K1 */
    double qualityRssiGain;    /* K2 */
    double qualityOffset;      /* K3 */
    double parentBonus;        /* score bonus of the current parent */
    double levelPenalty;       /* score penalty per hop level above 1 */
    char apIfName[10];         /* interface whose MAC identifies the node */
    uint8_t fwDebug;
    uint8_t txPowerCtrl;
    uint8_t reserved1;
    uint8_t rootMode;
    uint8_t isConnectRepeater;
    uint8_t noBroadcast;
    uint8_t ethBridge;
    int32_t reselectLimit;
    int32_t disconnectLimit;
    int32_t maxLevel;
    int32_t reserved2;
    int32_t logLevel;          /* 0 Error, 1 Warning, 2 Info, 3 Debug */
    char logFilePath[25];      /* empty: log to standard error */
    uint8_t payloadEncrypted;
    unsigned char pairKey[16]; /* AES-128 key shared by the kit */
    char koPath[64];           /* directory of the driver modules */
    char confPath[64];         /* directory of hostapd.conf, wpa_supplicant.conf */
    ApConfig apConfig;         /* the recorder network's settings */
    int32_t announcePeriod;
    uint8_t ethDetect;
    uint8_t repeater5g;
    uint8_t noRepeat;
} CorvelInitParam;

/* ------------------------------------------------------------------------
 * Initialisation and control
 * ---------------------------------------------------------------------- */

/* Initialises the library once per process. Prints the version banner to
 * standard error on every call.
 * 0; -1 when already initialised (nothing changed); CORVEL_E_INVALID_ARG for
 * a null record or a null callback (nothing changed); CORVEL_E_WIFI_INIT or
 * CORVEL_E_CHANNEL when the access-point setup failed (no instance remains,
 * the call may be repeated); CORVEL_E_INTERNAL for any other failure. */
CORVEL_API int CorvelInit(const CorvelInitParam* param);

/* Run the recorder loop / camera loop on the calling thread until
 * CorvelCancel(). 0 when the loop ended; CORVEL_E_BUSY when a loop already
 * runs; CORVEL_E_NOT_INITIALISED. */
CORVEL_API int CorvelNVRLoop(void);
CORVEL_API int CorvelIPCLoop(void);

/* Opens the pairing access point when the node has no paired device and no
 * wired link. 0; CORVEL_E_NOT_INITIALISED. */
CORVEL_API int CorvelStart(void);

/* Stops a running loop and waits (up to about 11 s) for the camera loop to
 * end; from inside a callback it does not wait. 0;
 * CORVEL_E_NOT_INITIALISED. */
CORVEL_API int CorvelCancel(void);

/* Accept / refuse registrations heard on the broadcast protocol. No effect
 * before initialisation. */
CORVEL_API void WifiNetPairing(void);
CORVEL_API void WifiStopNetPairing(void);

/* Stops the daemons, dismantles the bridge and unloads the modules. The
 * library cannot be initialised again in this process. Result of the module
 * unload (0); CORVEL_E_NOT_INITIALISED. */
CORVEL_API int CorvelDestroy(void);

/* ------------------------------------------------------------------------
 * Queries
 * ---------------------------------------------------------------------- */

/* The link status word: bit 0x0010 station linked to its parent, bit
 * 0x0001 wired link (set when the wired port gains its link, cleared when it
 * loses it). Works
 * before initialisation (0). */
CORVEL_API int GetLinkStatus(void);

/* This node's hop level (1 on a root, 127 without a level);
 * CORVEL_E_NOT_INITIALISED. */
CORVEL_API int GetWifiLevel(void);

/* Fills the signal report. 0; CORVEL_E_INVALID_ARG; CORVEL_E_NOT_INITIALISED. */
CORVEL_API int GetWifiRssi(WifiRssiInfo* info);

/* Dotted IPv4 address of an interface into buf (>= 16 bytes). 0; -1 when it
 * cannot be read; CORVEL_E_INVALID_ARG; CORVEL_E_NOT_INITIALISED. */
CORVEL_API int CorvelGetIPaddr(const char* ifname, char* buf);

/* Hardware address of an interface into mac[6]. 0; -1 on error;
 * CORVEL_E_INVALID_ARG; CORVEL_E_NOT_INITIALISED. */
CORVEL_API int CorvelGetMACaddr(unsigned char* mac, const char* ifname);

/* Sets an interface's IPv4 address (dotted form). 0; -1 on failure;
 * CORVEL_E_INVALID_ARG; CORVEL_E_NOT_INITIALISED. */
CORVEL_API int CorvelSetNetStaticIp(const char* ip, const char* ifname);

/* 0 when the bridge listing contains the name; -1 when not or unreadable;
 * CORVEL_E_INVALID_ARG; CORVEL_E_NOT_INITIALISED. */
CORVEL_API int WifiCheckBridgeInterface(const char* ifname);

/* Stops the access point and returns the best channel for band 0 (2.4 GHz,
 * channels 1-11), 1 (1-13), 2 (1-14), or 38 for band 3; 0 for any other
 * band; CORVEL_E_NOT_INITIALISED. */
CORVEL_API int WifiGetBestChannel(int band);

/* Fills the parent-link report and returns info; NULL for a null info or
 * before initialisation. */
CORVEL_API StaLinkInfo* WifiGetStaLinkInfo(StaLinkInfo* info);

/* ------------------------------------------------------------------------
 * Beyond the specified API: parents left out after a failed key check
 *
 * A node whose beacon payload does not decrypt to a plausible passphrase
 * with this kit's pairing key (a neighbouring kit, or a forged beacon) is
 * left out of the parent rating for CORVEL_KEY_IGNORE_SECONDS, counted from
 * its last failed check. Five minutes is longer than the longest back-off
 * between two searches of a camera (185 passes, about three minutes), so a
 * node whose key failed is never the pick of the very next search; and it
 * is short enough that a node whose key changed meanwhile (a re-paired kit)
 * is looked at again within minutes. At most CORVEL_KEY_IGNORE_MAX nodes
 * are remembered (two full scan replies); when the list is full the one
 * left out the longest already makes room.
 * ---------------------------------------------------------------------- */
#define CORVEL_KEY_IGNORE_SECONDS 300
#define CORVEL_KEY_IGNORE_MAX 32

typedef struct {
    unsigned char bssid[6];    /* the node's access point */
    uint16_t reserved;
    int32_t secondsLeft;       /* until it is rated again (>= 1) */
} CorvelIgnoredNode;

typedef struct {
    int32_t count;             /* nodes left out now, entries used below */
    int32_t ignoreSeconds;     /* CORVEL_KEY_IGNORE_SECONDS */
    CorvelIgnoredNode node[CORVEL_KEY_IGNORE_MAX]; /* longest left first */
} CorvelIgnoredNodes;

/* Fills the report of the nodes left out of the parent rating (no key is
 * involved: a node is named by its BSSID only) and returns their count;
 * CORVEL_E_INVALID_ARG for a null report; CORVEL_E_NOT_INITIALISED. */
CORVEL_API int CorvelGetIgnoredNodes(CorvelIgnoredNodes* report);

/* ------------------------------------------------------------------------
 * Paired-device table
 * ---------------------------------------------------------------------- */

/* Copies the 14 MACs (84 bytes, slot order, empty slots zero; all zero when
 * noBroadcast is set) and returns the number of entries;
 * CORVEL_E_INVALID_ARG; CORVEL_E_NOT_INITIALISED. */
CORVEL_API int WifiGetMacArray(unsigned char* macs84);

/* type 0: remove all entries; 1: devices of kind 0; 2: kind 1; 3: the
 * router entry. 0; CORVEL_E_SAVE; CORVEL_E_NOT_INITIALISED. */
CORVEL_API int WifiDelMacArray(int type);

/* Removes the entry with this MAC. 0; -1 when none matched; CORVEL_E_SAVE;
 * CORVEL_E_INVALID_ARG; CORVEL_E_NOT_INITIALISED. */
CORVEL_API int WifiDelMac2MacArray(unsigned char* mac);

/* Adds each valid MAC of the 84-byte array as a device of kind 0. Result of
 * the last addition (0 added, -1 present or invalid, -2 table full); -1 when
 * no MAC was valid; CORVEL_E_SAVE; CORVEL_E_INVALID_ARG;
 * CORVEL_E_NOT_INITIALISED. */
CORVEL_API int UpdateCustomMacDb(unsigned char* macs84);

/* ------------------------------------------------------------------------
 * Reconfiguration
 * ---------------------------------------------------------------------- */

/* New settings for the access point, which is restarted. 0 when it is up
 * again; -1 for a null record or when it is not up afterwards;
 * CORVEL_E_INVALID_ARG for an empty name or a name or passphrase with a line
 * break (nothing changed); CORVEL_E_BUSY when a loop pass kept the station
 * for a minute; CORVEL_E_NOT_INITIALISED. */
CORVEL_API int UpdateApConfig(ApConfig* config);

/* Joins an external router as a station and records it as the router entry;
 * the router becomes the camera's parent (WifiGetStaLinkInfo). While it runs
 * the loops leave the station, the bridge and the access point alone. Once
 * associated, the camera repeats the network on the router's channel at
 * level 1 (the router counts as level 0) and stays with the router while it
 * is heard; a lost router is left like any lost parent.
 * 0 when the station is associated with the router (within about 20 s);
 * CORVEL_PENDING when the settings are applied but the station is not
 * associated yet (the loop keeps the router as the preferred parent; poll
 * GetLinkStatus() for bit 0x0010); CORVEL_E_KEY_REFUSED when the router
 * refused the passphrase (settings and router entry stay; call again with the
 * right one); -1 for a null record, an empty name and
 * BSSID, or a router the scan does not find; CORVEL_E_BUSY when a loop pass
 * kept the station for over 60 s (nothing changed); CORVEL_E_INVALID_ARG for
 * a name or passphrase with a line break or a passphrase over 32 characters;
 * CORVEL_E_SAVE; CORVEL_E_NOT_INITIALISED. */
CORVEL_API int UpdateStaConfig(StaConfig* config);

/* ------------------------------------------------------------------------
 * One-key pairing
 * ---------------------------------------------------------------------- */

/* Runs at most `passes` listening passes; pairedCb is called for every
 * device it adds. Number of devices newly paired; 0 when only known devices
 * were heard; -1 when nothing was heard; CORVEL_E_SAVE; CORVEL_E_BUSY when a
 * run is already in progress; CORVEL_E_NOT_INITIALISED. */
CORVEL_API int WifiOneKeyPairing(int passes);

/* Ends a running pairing after its current pass. */
CORVEL_API void WifiStopOneKeyPairing(void);

/* ------------------------------------------------------------------------
 * Monitor-mode smart link
 * ---------------------------------------------------------------------- */

/* Takes the camera off its network into monitor mode on channel 1. Status of
 * the last command; CORVEL_E_NOT_INITIALISED. */
CORVEL_API int WifiSmartLinkStart(void);

/* Changes the monitor channel. Status of the command;
 * CORVEL_E_NOT_INITIALISED. */
CORVEL_API int WifiSmartLnkCheckChannel(int channel);

/* Restores the network and runs the camera loop on the calling thread;
 * returns what CorvelIPCLoop() returns. */
CORVEL_API int WifiSmartLnkStop(void);

/* Packet callback of the capture loop (set from the init record). */
CORVEL_API extern CorvelPacketCb CB_PacketProcess;

/* ------------------------------------------------------------------------
 * Chip platform layer. These functions drive the driver, hostapd,
 * wpa_supplicant and the network tools; the library uses them itself and
 * applications may call them. They print their own diagnostics to standard
 * output. Unless noted: 0 success, -1 failure.
 * ---------------------------------------------------------------------- */

/* The platform layer's lock (not recursive). It guards the two daemon
 * configuration files and the short driver calls; it is never held across a
 * daemon start or stop, a scan, a bridge change or any other wait (those run
 * one at a time per daemon, scan or bridge under locks of their own), so a
 * query never waits for them. */
CORVEL_API extern pthread_mutex_t mutex;

/* Runs a command through /bin/sh -c and waits: the raw wait status; -1 for a
 * null command, a failed fork or a failed wait. */
CORVEL_API int system_cmd(const char* cmd);
/* Last output line of a command (line end kept), in a per-thread buffer
 * valid until the thread's next call; NULL when nothing was printed. */
CORVEL_API const char* cmd2_system(const char* cmd);
/* Value after `key` in the first line of `path` containing it, into out
 * (64 bytes, line end kept). */
CORVEL_API int Velmo_Seek_KeyValue(const char* path, const char* key, char* out);
/* Full path of a module / configuration file into out; 0 when it exists.
 * out must hold CORVEL_FILE_PATH_MAX bytes: a path of CORVEL_FILE_PATH_MAX
 * characters or more (terminator not counted) is refused with -1 and out is
 * left untouched. */
#define CORVEL_FILE_PATH_MAX 128
CORVEL_API int Velmo_Check_FileExist_Ko(const char* name, char* out);
CORVEL_API int Velmo_Check_FileExist_Conf(const char* name, char* out);

/* Driver private commands, in the argument shape of the iwpriv tool. */
CORVEL_API int iwpriv_proc(int argc, char** argv);
CORVEL_API int Velmo_Insert_UserData(const char* ifname, const char* data);
CORVEL_API int Velmo_Get_WifiInfo(ScanRequest req, _Wifi_Recv_Info* out, int count);
CORVEL_API int Velmo_Get_UserData(_Wifi_Recv_Info* out8);
CORVEL_API int Velmo_Get_WifiRssi(WifiRssiInfo* info);
/* Best channel (0..255). */
CORVEL_API int Velmo_Get_BestChannel(int band, int option);
/* Driver values, returned as is. */
CORVEL_API int Velmo_Get_DriverLinkStatus(void);
CORVEL_API int Velmo_Get_WifiRate(void);

/* Access point through hostapd. Velmo_Check_Ap: 0 up, -1 down. */
CORVEL_API int Velmo_ApMode_Start(void);
CORVEL_API int Velmo_ApMode_Stop(void);
CORVEL_API int Velmo_Check_Ap(void);
CORVEL_API int Velmo_Get_ApStatus(void);
/* -1 also for a name or passphrase that would break a configuration line. */
CORVEL_API int Velmo_Set_ApSsid(const char* ssid, const char* passphrase, int channel,
                                int special, uint8_t htCapab, uint8_t openNetwork, int hidden);
CORVEL_API int Velmo_Get_ApSsid(char* ssid, char* passphrase, int* channel,
                                uint8_t* htCapab, uint8_t* openNetwork, int* hidden);
/* Channel from hostapd.conf; -1 when not found. */
CORVEL_API int Velmo_Get_ApChannel(void);

/* Station through wpa_supplicant. */
CORVEL_API int Velmo_StaMode_Start(void);
CORVEL_API int Velmo_StaMode_Stop(void);
/* -1 also for a name or passphrase that would break a configuration line. */
CORVEL_API int Velmo_Wifi_Connect(StaTarget target);
CORVEL_API int Velmo_StaMode_Connect(const char* ssid, const unsigned char* bssid, int unused,
                                     const char* passphrase);
CORVEL_API int Velmo_Wifi_DisConnect(void);
/* 0 COMPLETED, -1 INTERFACE_DISABLED, -2 INACTIVE or the query could not
 * be made (no control directory), -3 DISCONNECTED, -4 any other state or no
 * answer from wpa_supplicant. */
CORVEL_API int Velmo_Check_StaLinkStatus(void);
/* 1 when wpa_supplicant holds a network back after a refused key
 * ("[TEMP-DISABLED]" in its network list), 0 when not; -2 without a control
 * directory, -4 without an answer. */
CORVEL_API int Velmo_Check_StaKeyRefused(void);
/* Waits up to timeoutMs for the station link (wpa_supplicant's connection
 * event, the state re-read at least once a second); returns as soon as the
 * state reads COMPLETED (0), else the last state as Velmo_Check_StaLinkStatus
 * gives it. */
CORVEL_API int Velmo_Wait_StaLinkStatus(int timeoutMs);
CORVEL_API int Velmo_Get_WifiChannel(ScanRequest req, _Wifi_Recv_Info* out14);
/* bssid: zeroed buffer of at least 18 bytes; 17 characters are written. */
CORVEL_API int Velmo_GetRouter_Info(const char* ssid, char* bssid, int* channel, int* rssi);

/* Driver modules, interfaces, bridge and addresses. */
CORVEL_API int Velmo_Wifi_Init(const char* koPath, const char* confPath);
CORVEL_API int Velmo_Wifi_uInit(void);
CORVEL_API int Velmo_Bridge_Init(void);
CORVEL_API int Velmo_Bridge_Add(char* ifname);
CORVEL_API int Velmo_Bridge_Del(char* ifname);
/* 0 when the interface is up (listed by ifconfig, substring match). */
CORVEL_API int Velmo_Check_NetInterface(const char* ifname);
/* 0 when the bridge listing contains the name. */
CORVEL_API int Velmo_Check_BridgeInterface(const char* ifname);
CORVEL_API int Velmo_Check_BridgeStaus(const char* ifname);
/* 0 carrier, -1 no carrier, -2 query failed. */
CORVEL_API int Velmo_Detect_Ethtool(const char* ifname);
CORVEL_API int Velmo_Get_IPaddr(const char* ifname, char* out);
CORVEL_API int Velmo_Set_NetStaticIp(const char* ip, const char* ifname);
CORVEL_API int VElmo_Set_NetDynamicIP(const char* ifname);
/* "%2X:%2X:%2X:%2X:%2X:%2X" into out; its length (17), or -1. */
CORVEL_API int Velmo_Get_MacAddr(char* out, const char* ifname, int size);

/* ------------------------------------------------------------------------
 * Additions of this implementation, beyond the original libcorvel 2.1
 * interface: the version, the text of a result code and the log sink.
 * ---------------------------------------------------------------------- */

/* The library's version, "MAJOR.MINOR.PATCH" (static storage). Compare with
 * the CORVEL_VERSION_* macros of the header the application was built
 * with. */
CORVEL_API const char* CorvelVersion(void);

/* A short English text for a result code of this header (CorvelResult):
 * "success", "failure", ... ; "unknown result code" for any other value.
 * Static storage; never NULL. */
CORVEL_API const char* CorvelStrError(int code);

/* Receives the library's log lines: level 0 Error, 1 Warning, 2 Info,
 * 3 Debug, and the message text without the line header (time, pid,
 * thread) and without the line end. Called on the thread that logs, with
 * no lock of the library held. */
typedef void (*CorvelLogSinkFn)(int level, const char* text, void* user);

/* Routes the library's log lines to sink instead of the log file and
 * standard error; NULL restores that default. Lines pass the same level
 * threshold as before (the init record's logLevel; before CorvelInit() only
 * errors). The platform layer's own standard-output lines are not log lines
 * and are not routed. 0. */
CORVEL_API int CorvelSetLogSink(CorvelLogSinkFn sink, void* user);

#ifdef __cplusplus
}  /* extern "C" */

/* C++ entry points (decorated symbols). */
namespace base64 {
/* Standard alphabet, "\r\n" after every 76 characters of whole groups. */
CORVEL_API std::string Encode(const unsigned char* data, int len);
/* Adds the number of bytes produced to outCount (not reset). */
CORVEL_API std::string Decode(const char* text, int len, int& outCount);
}  // namespace base64

/* Smart-link capture loop, for a thread of the application's. Returns 0
 * (NULL) only when the capture socket cannot be set up or the library is
 * not initialised; otherwise it never returns. */
CORVEL_API void* Monitor_package_recv(void* unused);
#endif

/* clang-format on */

#endif /* CORVEL_H */
