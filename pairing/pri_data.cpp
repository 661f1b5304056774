/*
 * Builds and parses the two encrypted beacon records. BuildPriData and BuildOneKeyRecord write
 * their plaintext bytes directly and pass each 32-byte field through one PayloadCipher, so the
 * fields form one CBC chain. DecryptPriData and ParseOneKeyRecord rebuild a fresh decrypting chain
 * and feed it the fields in the same order. A parser that skipped or reordered a field would
 * decrypt every later field wrongly. The static_asserts tie the offsets in pri_data.h to these
 * contiguous layouts.
 */
#include "pairing/pri_data.h"

#include <cmath>
#include <cstring>

#include "core/records.h"
#include "corvel/kit_settings.h"
#include "pairing/payload_cipher.h"

namespace {

constexpr char kPairMarker[] = CORVEL_KIT_PAIR_MARKER;
static_assert(sizeof(kPairMarker) == 18, "the pairing marker is 17 characters");
// The passwd field, status byte, ssid field and wpa byte must sit back to back and fill exactly 68
// bytes.
static_assert(kPriWpaOffset + 1 == kPriDataSize && kPriSsidOffset == kPriStatusOffset + 1 &&
                  kPriStatusOffset == kPriPasswdOffset + kPriFieldSize &&
                  kPriWpaOffset == kPriSsidOffset + kPriFieldSize,
              "PriData layout");
// The one-key fields start at offset 67, where PriData keeps its wpa byte, so a one-key record
// never carries a wpa flag.
static_assert(kOneKeyMarkerOffset == kPriWpaOffset &&
                  kOneKeyMacOffset == kOneKeyMarkerOffset + kPriFieldSize &&
                  kOneKeyModeOffset == kOneKeyMacOffset + kPriFieldSize &&
                  kOneKeyModeOffset + 1 == kOneKeyRecordSize,
              "OneKeyRecord layout");
// SealField copies exactly kPriFieldSize bytes, so the ApConfig source fields must be at least
// that long.
static_assert(sizeof(ApConfig::ssid) == kPriFieldSize &&
                  sizeof(ApConfig::passphrase) == kPriFieldSize,
              "ApConfig fields fill one payload field each");

// Encrypts the 32-byte plaintext field `plain` into rec + offset.
void SealField(PayloadCipher& cipher, const void* plain, unsigned char* rec, size_t offset) {
  // The local copy lets plain point to any field type; it must have 32 readable bytes.
  unsigned char field[kPriFieldSize];
  std::memcpy(field, plain, kPriFieldSize);
  cipher.Field32(field, rec + offset);
}

void MarkerField(unsigned char out[kPriFieldSize]) {
  // Bytes after the marker's characters stay zero, so the 32-byte comparison in ParseOneKeyRecord
  // also checks the zero padding.
  std::memset(out, 0, kPriFieldSize);
  std::memcpy(out, kPairMarker, sizeof kPairMarker - 1);
}

}  // namespace

// Worked example: 0.5 gives 50. 3.0 gives 300, and 300 mod 256 gives 44. -0.5 gives -50, which is
// returned as 0.
uint8_t RelaByte(double relation) {
  const double hundredths = relation * 100.0;
  // Truncation toward zero; negative products (and NaN) give 0.
  if (!(hundredths > 0.0)) return 0;
  if (std::isinf(hundredths)) return 0;
  // Low 8 bits of the truncated value, defined for any magnitude.
  return static_cast<uint8_t>(std::fmod(std::trunc(hundredths), 256.0));
}

std::array<unsigned char, kPriDataSize> BuildPriData(int level, int status, double relation,
                                                     const ApConfig& ap,
                                                     const unsigned char key[16]) {
  std::array<unsigned char, kPriDataSize> rec{};
  rec[kPriLevelOffset] = static_cast<unsigned char>(level & 0xFF);
  rec[kPriRelaOffset] = RelaByte(relation);
  PayloadCipher cipher(key, PayloadCipher::Encrypt);
  // The passphrase must be sealed before the ssid. DecryptPriData decrypts in that order, and the
  // status byte between them stays plaintext.
  SealField(cipher, ap.passphrase, rec.data(), kPriPasswdOffset);
  rec[kPriStatusOffset] = static_cast<unsigned char>(status & 0xFF);
  SealField(cipher, ap.ssid, rec.data(), kPriSsidOffset);
  rec[kPriWpaOffset] = ap.openNetwork ? 0 : 1;
  return rec;
}

std::string PriDataText(int level, int status, double relation, const ApConfig& ap,
                        const unsigned char key[16]) {
  const auto rec = BuildPriData(level, status, relation, ap, key);
  return base64::Encode(rec.data(), static_cast<int>(rec.size()));
}

PriDataView ParsePriData(const unsigned char* bytes68) {
  PriDataView v{};
  v.level = bytes68[kPriLevelOffset];
  v.rela = bytes68[kPriRelaOffset];
  v.status = bytes68[kPriStatusOffset];
  v.wpa = bytes68[kPriWpaOffset];
  std::memcpy(v.passwd, bytes68 + kPriPasswdOffset, kPriFieldSize);
  std::memcpy(v.ssid, bytes68 + kPriSsidOffset, kPriFieldSize);
  return v;
}

bool DecryptPriData(const unsigned char* bytes68, const unsigned char key[16], char passphrase[32],
                    char ssid[32]) {
  try {
    // A fresh context per call is needed because the chain state of an earlier record would
    // corrupt the first field.
    PayloadCipher cipher(key, PayloadCipher::Decrypt);
    cipher.Field32(bytes68 + kPriPasswdOffset, reinterpret_cast<unsigned char*>(passphrase));
    cipher.Field32(bytes68 + kPriSsidOffset, reinterpret_cast<unsigned char*>(ssid));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::array<unsigned char, kOneKeyRecordSize> BuildOneKeyRecord(const ApConfig& repeater,
                                                               const unsigned char mac[6],
                                                               uint8_t mode,
                                                               const unsigned char key[16]) {
  std::array<unsigned char, kOneKeyRecordSize> rec{};
  PayloadCipher cipher(key, PayloadCipher::Encrypt);
  // passwd and ssid are sealed first so the marker and MAC continue the same chain that
  // ParseOneKeyRecord replays.
  SealField(cipher, repeater.passphrase, rec.data(), kPriPasswdOffset);
  SealField(cipher, repeater.ssid, rec.data(), kPriSsidOffset);
  unsigned char field[kPriFieldSize];
  MarkerField(field);
  SealField(cipher, field, rec.data(), kOneKeyMarkerOffset);
  std::memset(field, 0, sizeof field);
  const std::string text = MacText(mac);
  std::memcpy(field, text.data(), text.size());
  SealField(cipher, field, rec.data(), kOneKeyMacOffset);
  rec[kOneKeyModeOffset] = mode;
  return rec;
}

bool ParseOneKeyRecord(const unsigned char* bytes132, const unsigned char key[16],
                       unsigned char macOut[6], uint8_t* modeOut) {
  unsigned char field[kPriFieldSize];
  unsigned char expected[kPriFieldSize];
  MarkerField(expected);
  try {
    PayloadCipher cipher(key, PayloadCipher::Decrypt);
    // passwd and ssid are decrypted only to keep the chain in step.
    cipher.Field32(bytes132 + kPriPasswdOffset, field);
    cipher.Field32(bytes132 + kPriSsidOffset, field);
    // A wrong key or a foreign record fails here, because the decrypted marker field does not
    // match expected.
    cipher.Field32(bytes132 + kOneKeyMarkerOffset, field);
    if (std::memcmp(field, expected, kPriFieldSize) != 0) return false;
    cipher.Field32(bytes132 + kOneKeyMacOffset, field);
  } catch (const std::exception&) {
    return false;
  }
  // This guarantees a terminated string for ParseMacText. The 17-character MAC text fits, since
  // the rest of the field is zero padding.
  field[kPriFieldSize - 1] = '\0';
  unsigned char mac[6];
  if (!ParseMacText(reinterpret_cast<const char*>(field), mac)) return false;
  std::memcpy(macOut, mac, sizeof mac);
  // modeOut may be null when the caller only needs the MAC.
  if (modeOut != nullptr) *modeOut = bytes132[kOneKeyModeOffset];
  return true;
}
