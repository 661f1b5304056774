/*
 * Tests the pairing payloads. BuildPriData makes a 68-byte record: a level byte, a relation byte,
 * a 32-byte passphrase ciphertext, a status byte, a 32-byte name ciphertext and a WPA flag.
 * PriDataText base64-encodes that record. PayloadCipher turns 32-byte fields into one continuing
 * AES-128-CBC chain. BuildOneKeyRecord and ParseOneKeyRecord handle a 132-byte record of four such
 * fields. CbcReference encrypts the joined plaintext in a single OpenSSL call, so any break in the
 * chain shows up.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "core/records.h"
#include "corvel/kit_settings.h"
#include "pairing/base64.h"
#include "pairing/payload_cipher.h"
#include "pairing/pri_data.h"

namespace {

const unsigned char kKey[16] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                                0x98, 0xa9, 0xba, 0xcb, 0xdc, 0xed, 0xfe, 0x0f};
// A second key, used only to show that a record is refused under a key other than the one it was
// built with.
const unsigned char kOtherKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

ApConfig MakeAp(const char* ssid, const char* pass, bool open) {
  // ap{} is zeroed first, so strncpy pads shorter strings with zeros; a 32-character string fills
  // its field with no terminator.
  ApConfig ap{};
  std::strncpy(ap.ssid, ssid, sizeof ap.ssid);
  std::strncpy(ap.passphrase, pass, sizeof ap.passphrase);
  ap.channel = 6;
  ap.openNetwork = open ? 1 : 0;
  return ap;
}

// Independent reference: the whole plaintext as one CBC message with the
// kit's IV.
std::vector<unsigned char> CbcReference(const unsigned char* plain, int len,
                                        const unsigned char key[16]) {
  // Padding is off and every length passed is a multiple of 16, so EncryptUpdate alone writes all
  // len bytes and no final call is needed.
  const unsigned char iv[16] = CORVEL_KIT_IV_INIT;
  std::vector<unsigned char> out(static_cast<size_t>(len));
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, iv);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, out.data(), &n, plain, len);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

TEST(PriData, HeaderBytesAndWpaFlag) {
  const struct {
    int level;
    double relation;
    bool open;
    uint8_t levelByte, relaByte, wpaByte;
  } cases[] = {
      {1, 1.0, false, 0x01, 100, 1}, {127, 0.5, false, 0x7F, 50, 1}, {257, 1.0, true, 0x01, 100, 0},
      {2, 0.999, true, 0x02, 99, 0}, {3, 0.0, false, 0x03, 0, 1},    {3, -0.5, false, 0x03, 0, 1},
      {4, 3.0, false, 0x04, 44, 1},  {5, NAN, false, 0x05, 0, 1},
  };
  // The level byte keeps the low 8 bits, so 257 gives 0x01. The relation is scaled by 100 and cut
  // to a byte: 0.999 gives 99, 3.0 gives 300, whose low byte is 44, while negatives and NaN give
  // 0. The WPA byte is 1 unless the network is open. ParsePriData must read the same three bytes
  // back.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    SCOPED_TRACE(c.relation);
    const auto rec =
        BuildPriData(c.level, 0x1234, c.relation, MakeAp("net", "secret-pass", c.open), kKey);
    EXPECT_EQ(rec[0], c.levelByte);
    EXPECT_EQ(rec[1], c.relaByte);
    EXPECT_EQ(rec[34], 0x34);  // status: low 8 bits
    EXPECT_EQ(rec[67], c.wpaByte);
    const PriDataView v = ParsePriData(rec.data());
    EXPECT_EQ(v.level, c.levelByte);
    EXPECT_EQ(v.rela, c.relaByte);
    EXPECT_EQ(v.wpa, c.wpaByte);
  }
}

TEST(PriData, CiphertextsAreOneChainPassphraseThenName) {
  // A 32-character name and passphrase fill their fields with no terminator.
  const ApConfig ap = MakeAp("ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", "pass-of-the-kit", false);
  const auto rec = BuildPriData(1, 0, 1.0, ap, kKey);
  EXPECT_EQ(rec, BuildPriData(1, 0, 1.0, ap, kKey)) << "identical input, identical payload";

  unsigned char plain[64];
  std::memcpy(plain, ap.passphrase, 32);
  std::memcpy(plain + 32, ap.ssid, 32);
  const auto ref = CbcReference(plain, 64, kKey);
  // Offsets 2 and 35 hold consecutive 32-byte halves of one chain, with the status byte at 34 in
  // between.
  EXPECT_EQ(0, std::memcmp(rec.data() + 2, ref.data(), 32));
  EXPECT_EQ(0, std::memcmp(rec.data() + 35, ref.data() + 32, 32));

  char pass[32], name[32];
  ASSERT_TRUE(DecryptPriData(rec.data(), kKey, pass, name));
  EXPECT_EQ(0, std::memcmp(pass, ap.passphrase, 32));
  EXPECT_EQ(0, std::memcmp(name, ap.ssid, 32));

  // The name decrypted with a fresh context: only its first block is garbled.
  PayloadCipher fresh(kKey, PayloadCipher::Decrypt);
  unsigned char alone[32];
  fresh.Field32(rec.data() + 35, alone);
  EXPECT_NE(0, std::memcmp(alone, ap.ssid, 16));
  EXPECT_EQ(0, std::memcmp(alone + 16, ap.ssid + 16, 16));
}

TEST(PriData, TextIs94CharactersWithTheLineBreak) {
  const ApConfig ap = MakeAp("recorder-net", "12345678", false);
  const std::string text = PriDataText(1, 0, 1.0, ap, kKey);
  // 68 bytes give 92 characters plus one break. 68 % 3 = 2 leaves one pad, hence the trailing '='.
  ASSERT_EQ(text.size(), 94u);
  EXPECT_EQ(text.substr(76, 2), "\r\n");
  EXPECT_EQ(text.back(), '=');
  int count = 0;
  const std::string bytes = base64::Decode(text.c_str(), static_cast<int>(text.size()), count);
  ASSERT_EQ(count, 68);
  const auto rec = BuildPriData(1, 0, 1.0, ap, kKey);
  EXPECT_EQ(bytes, std::string(rec.begin(), rec.end()));
}

TEST(PayloadCipher, FieldsChainAndWorkInPlace) {
  unsigned char a[32], b[32];
  for (int i = 0; i < 32; ++i) a[i] = b[i] = static_cast<unsigned char>(i);
  PayloadCipher enc(kKey, PayloadCipher::Encrypt);
  unsigned char first[32], second[32];
  enc.Field32(a, first);
  enc.Field32(b, second);
  // The plaintexts are equal, so the ciphertexts can differ only if the second field continues the
  // chain.
  EXPECT_NE(0, std::memcmp(first, second, 32)) << "the second field continues the chain";

  PayloadCipher dec(kKey, PayloadCipher::Decrypt);
  // Decryption has to run the fields in the same order as encryption, and the output may overwrite
  // its input.
  dec.Field32(first, first);  // in place
  dec.Field32(second, second);
  EXPECT_EQ(0, std::memcmp(first, a, 32));
  EXPECT_EQ(0, std::memcmp(second, b, 32));
}

TEST(OneKeyRecord, RoundTripAndForeignKey) {
  const ApConfig rep = MakeAp("cam-net", "cam-pass", false);
  const unsigned char mac[6] = {0x00, 0x11, 0x22, 0xA3, 0xB4, 0xC5};
  const auto rec = BuildOneKeyRecord(rep, mac, 1, kKey);
  // Bytes 0, 1 and 34 are zero and byte 131 carries the mode, mirroring the header positions of
  // the 68-byte record.
  EXPECT_EQ(rec[0], 0);
  EXPECT_EQ(rec[1], 0);
  EXPECT_EQ(rec[34], 0);
  EXPECT_EQ(rec[131], 1);

  // The four fields are one 128-byte CBC message.
  unsigned char plain[128] = {};
  std::memcpy(plain, rep.passphrase, 32);
  std::memcpy(plain + 32, rep.ssid, 32);
  std::memcpy(plain + 64, CORVEL_KIT_PAIR_MARKER, 17);
  // The MAC goes in as colon-separated uppercase hex text, and the rest of each 32-byte field
  // stays zero.
  std::memcpy(plain + 96, "00:11:22:A3:B4:C5", 17);
  const auto ref = CbcReference(plain, 128, kKey);
  EXPECT_EQ(0, std::memcmp(rec.data() + 2, ref.data(), 32));
  EXPECT_EQ(0, std::memcmp(rec.data() + 35, ref.data() + 32, 96));

  const std::string text = base64::Encode(rec.data(), static_cast<int>(rec.size()));
  // 132 bytes give 176 characters plus breaks at 76 and 154, for 180.
  EXPECT_EQ(text.size(), 180u);
  int count = 0;
  const std::string bytes = base64::Decode(text.c_str(), static_cast<int>(text.size()), count);
  ASSERT_EQ(count, 132);

  unsigned char got[6] = {};
  uint8_t mode = 9;
  ASSERT_TRUE(
      ParseOneKeyRecord(reinterpret_cast<const unsigned char*>(bytes.data()), kKey, got, &mode));
  EXPECT_EQ(0, std::memcmp(got, mac, 6));
  EXPECT_EQ(mode, 1);

  EXPECT_FALSE(ParseOneKeyRecord(rec.data(), kOtherKey, got, &mode)) << "another kit's key";
  const auto payload = BuildPriData(1, 0, 1.0, rep, kKey);
  // The 68-byte payload, zero-filled to record size, must not be taken for a pairing record.
  unsigned char notRecord[132] = {};
  std::memcpy(notRecord, payload.data(), payload.size());
  EXPECT_FALSE(ParseOneKeyRecord(notRecord, kKey, got, &mode))
      << "a beacon payload, not a pairing record";
}

}  // namespace
