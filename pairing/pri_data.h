// The beacon pairing payload (PriData, 68 bytes) and the one-key pairing
// record (OneKeyRecord, 132 bytes): pure build and parse functions.
//
// PriData: level(0) rela(1) passwd(2..33) status(34) ssid(35..66) wpa(67).
// passwd and ssid are encrypted with one chained AES-128-CBC context
// (passphrase field first). OneKeyRecord: bytes 0..66 as PriData with level,
// rela and status 0, then marker(67..98), MAC text(99..130), mode(131); the
// four 32-byte fields form one chain in the order passwd, ssid, marker, MAC.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "corvel.h"

constexpr size_t kPriDataSize = 68;
constexpr size_t kPriLevelOffset = 0;
constexpr size_t kPriRelaOffset = 1;
constexpr size_t kPriPasswdOffset = 2;
constexpr size_t kPriStatusOffset = 34;
constexpr size_t kPriSsidOffset = 35;
constexpr size_t kPriWpaOffset = 67;
constexpr size_t kPriFieldSize = 32;

// The level a node advertises while it has no path to the recorder: no
// camera takes it as its parent.
constexpr int kNoLevel = 127;

// The rela byte: relation * 100.0 truncated toward zero, negative -> 0,
// low 8 bits.
uint8_t RelaByte(double relation);

// level/status: low 8 bits; wpa = !ap.openNetwork; passphrase and name are
// ap.passphrase and ap.ssid (32 bytes each, NUL-padded).
std::array<unsigned char, kPriDataSize> BuildPriData(int level, int status, double relation,
                                                     const ApConfig& ap,
                                                     const unsigned char key[16]);
// Base64 text of BuildPriData (94 characters, "\r\n" after the 76th).
std::string PriDataText(int level, int status, double relation, const ApConfig& ap,
                        const unsigned char key[16]);

// The payload's fields as carried (passwd and ssid are ciphertexts).
struct PriDataView {
  uint8_t level, rela, status, wpa;
  unsigned char passwd[32], ssid[32];
};
PriDataView ParsePriData(const unsigned char* bytes68);

// Decrypts passwd then ssid with one context. The outputs are the 32-byte
// padded fields (no terminator when a field is full). False on a cipher
// failure.
bool DecryptPriData(const unsigned char* bytes68, const unsigned char key[16], char passphrase[32],
                    char ssid[32]);

constexpr size_t kOneKeyRecordSize = 132;
constexpr size_t kOneKeyMarkerOffset = 67;
constexpr size_t kOneKeyMacOffset = 99;
constexpr size_t kOneKeyModeOffset = 131;

// passwd/ssid from repeater, the kit's pairing marker, mac as
// "%02X:%02X:%02X:%02X:%02X:%02X", mode in byte 131.
std::array<unsigned char, kOneKeyRecordSize> BuildOneKeyRecord(const ApConfig& repeater,
                                                               const unsigned char mac[6],
                                                               uint8_t mode,
                                                               const unsigned char key[16]);
// Decrypts with a fresh context; true, with the sender's MAC and mode, only
// when the marker decrypts to the kit's pairing marker and the MAC text
// parses.
bool ParseOneKeyRecord(const unsigned char* bytes132, const unsigned char key[16],
                       unsigned char macOut[6], uint8_t* modeOut);
