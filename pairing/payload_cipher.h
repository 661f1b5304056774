// AES-128-CBC without padding over whole 32-byte fields. One object is one
// chain: every Field32 call continues from the previous ciphertext block, so
// the fields of one record form a single CBC message.
#pragma once

#include <memory>

struct evp_cipher_ctx_st;

class PayloadCipher {
 public:
  enum Dir { Encrypt, Decrypt };

  // IV = the kit's fixed IV (CORVEL_KIT_IV). Throws std::runtime_error when
  // the cipher cannot be set up.
  PayloadCipher(const unsigned char key[16], Dir dir);
  ~PayloadCipher();
  PayloadCipher(PayloadCipher&&) noexcept;
  PayloadCipher& operator=(PayloadCipher&&) noexcept;
  PayloadCipher(const PayloadCipher&) = delete;
  PayloadCipher& operator=(const PayloadCipher&) = delete;

  // Encrypts or decrypts 32 bytes, continuing the chain. in and out may be
  // the same buffer. Throws std::runtime_error on a cipher failure.
  void Field32(const unsigned char in[32], unsigned char out[32]);

 private:
  struct CtxFree {
    void operator()(evp_cipher_ctx_st* ctx) const;
  };
  std::unique_ptr<evp_cipher_ctx_st, CtxFree> ctx_;
};
