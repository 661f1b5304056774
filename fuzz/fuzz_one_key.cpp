// One-key pairing records heard on channel 36, through a whole pairing pass
// on the fake chip. Records come either as the sender's ciphertext, or as
// plaintext fields (MAC text, mode, names) that are encrypted with the kit's
// key behind a valid marker, so the parsing after the marker check is
// reached. Properties: only cameras (kind 0 or 1) enter the table, and
// never the node itself.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/global.h"
#include "core/records.h"
#include "fuzz/fake_kit.h"
#include "pairing/payload_cipher.h"
#include "pairing/pri_data.h"
#include "tests/unit/fake_chip.h"

namespace {

// A record whose marker is the kit's: fields from the input, encrypted as
// one chain with the kit key.
std::vector<unsigned char> SealedRecord(fuzz_kit::Input& in, const unsigned char key[16]) {
  const unsigned char anyMac[6] = {0x02, 0x01, 0x02, 0x03, 0x04, 0x05};
  ApConfig ap{};
  auto rec = BuildOneKeyRecord(ap, anyMac, 0, key);
  static const size_t kAt[4] = {kPriPasswdOffset, kPriSsidOffset, kOneKeyMarkerOffset,
                                kOneKeyMacOffset};
  unsigned char plain[4][kPriFieldSize];
  PayloadCipher open(key, PayloadCipher::Decrypt);
  for (int f = 0; f < 4; ++f) open.Field32(rec.data() + kAt[f], plain[f]);
  const uint8_t which = in.Byte();
  if (which & 1) in.Bytes(plain[0], kPriFieldSize);  // passphrase
  if (which & 2) in.Bytes(plain[1], kPriFieldSize);  // name
  in.Bytes(plain[3], kPriFieldSize);                 // MAC text
  rec[kOneKeyModeOffset] = in.Byte();
  PayloadCipher seal(key, PayloadCipher::Encrypt);
  for (int f = 0; f < 4; ++f) seal.Field32(plain[f], rec.data() + kAt[f]);
  return std::vector<unsigned char>(rec.begin(), rec.end());
}

}  // namespace

// Input: records of [kind][...]; kind bit 0: plaintext fields (see
// SealedRecord), else 132 bytes of ciphertext as sent. At most 8 records.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_kit::Fresh();
  LinkSys& sys = fuzz_kit::Sys();
  const unsigned char* key = Global::GetInstance().pairKey;
  fuzz_kit::Input in(data, size);
  std::vector<_Wifi_Recv_Info> heard;
  while (in.Left() > 0 && heard.size() < 8) {
    const fake::Mac bssid{0x02, 0x36, 0, 0, 0, static_cast<unsigned char>(heard.size())};
    std::vector<unsigned char> rec;
    if (in.Byte() & 1) {
      rec = SealedRecord(in, key);
    } else {
      rec.resize(kOneKeyRecordSize);
      in.Bytes(rec.data(), rec.size());
    }
    heard.push_back(fake::ScanEntry(bssid, "", 36, -40, rec.data(), rec.size()));
  }
  fake::chip().userDataDefault = heard;
  fake::chip().apUp = true;
  WifiOneKeyPairing(1);

  const unsigned char own[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};  // the fake's p2p0
  for (const WifiCfg& e : sys.config.Entries()) {
    if (!IsNetworkKind(e.kind)) std::abort();
    if (std::memcmp(e.mac, own, 6) == 0) std::abort();
  }
  return 0;
}
