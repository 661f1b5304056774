#include "pairing/payload_cipher.h"

#include <openssl/evp.h>

#include <stdexcept>

#include "corvel/kit_settings.h"

namespace {
constexpr unsigned char kKitIv[16] = CORVEL_KIT_IV_INIT;
}  // namespace

void PayloadCipher::CtxFree::operator()(evp_cipher_ctx_st* ctx) const { EVP_CIPHER_CTX_free(ctx); }

PayloadCipher::PayloadCipher(const unsigned char key[16], Dir dir) : ctx_(EVP_CIPHER_CTX_new()) {
  if (!ctx_ ||
      EVP_CipherInit_ex(ctx_.get(), EVP_aes_128_cbc(), nullptr, key, kKitIv,
                        dir == Encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx_.get(), 0) != 1) {
    throw std::runtime_error("payload cipher setup failed");
  }
}

PayloadCipher::~PayloadCipher() = default;
PayloadCipher::PayloadCipher(PayloadCipher&&) noexcept = default;
PayloadCipher& PayloadCipher::operator=(PayloadCipher&&) noexcept = default;

void PayloadCipher::Field32(const unsigned char in[32], unsigned char out[32]) {
  // Padding is off and the input is two whole blocks, so the update step
  // yields exactly 32 bytes and the chaining value carries on to the next
  // field. A copy of the input allows in == out.
  unsigned char block[32];
  for (int i = 0; i < 32; ++i) block[i] = in[i];
  int n = 0;
  if (!ctx_ || EVP_CipherUpdate(ctx_.get(), out, &n, block, 32) != 1 || n != 32) {
    throw std::runtime_error("payload cipher failed");
  }
}
