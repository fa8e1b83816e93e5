/*
 * The key length selects the AES variant, the sizes are checked, and the buffer is decrypted over
 * itself before its last byte decides how much to cut. Failures come back as errors in the Result.
 */
#include "tobrin/util/cbcutil/cbcutil.h"

#include <openssl/evp.h>

#include <memory>

namespace tobrin::cbcutil {

namespace {
constexpr std::size_t kBlockSize = 16;
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
}  // namespace

Result<Bytes> Decrypt(ByteView key, ByteView iv, Bytes ciphertext) {
  const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_cbc()
                             : key.size() == 24 ? EVP_aes_192_cbc()
                             : key.size() == 32 ? EVP_aes_256_cbc()
                                                : nullptr;
  if (!cipher) return Errorfv("crypto/aes: invalid key size %d", key.size());
  if (iv.size() != kBlockSize) return Errorfv("cipher.NewCBCDecrypter: IV length must equal block size");
  // Refusing an empty input here also keeps the later back() valid.
  if (ciphertext.empty() || ciphertext.size() % kBlockSize != 0)
    return Errorfv("ciphertext isn't a multiple of block size: %d / %d", ciphertext.size(), kBlockSize);
  // OpenSSL's own padding is switched off, so the update call yields all the whole blocks and no
  // final call is needed.
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  // In place: OpenSSL allows the output to be the input buffer for CBC.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, key.data(), iv.data()) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_DecryptUpdate(ctx.get(), ciphertext.data(), &n, ciphertext.data(), static_cast<int>(ciphertext.size())) != 1)
    return Error::New("crypto/aes: decryption failed");
  const std::size_t length = ciphertext.size();
  const std::size_t pad = ciphertext.back();
  // A value equal to the length is accepted and leaves an empty result; 0 cuts nothing.
  if (pad > length) return Errorfv("padding is greater then the length: %d / %d", pad, length);
  ciphertext.resize(length - pad);
  return ciphertext;
}

}  // namespace tobrin::cbcutil
