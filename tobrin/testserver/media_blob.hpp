// Test helpers that build media files the way the phone does, with bare
// OpenSSL and zlib (never the library's own code): HKDF-SHA256 of the media
// key to 112 bytes, AES-256-CBC with PKCS#7 padding, then the first 10
// bytes of HMAC-SHA256 over IV ‖ ciphertext. Header-only.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <zlib.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace tobrin::testserver {

struct MediaBlob {
  std::string key;        // media key, 32 bytes
  std::string file;       // ciphertext ‖ 10-byte MAC, as stored on the host
  std::string encSHA256;  // of file
  std::string sha256;     // of the plaintext
};

inline std::string blob_sha256(const std::string& s) {
  std::string out(32, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

inline std::string zlib_compress(const std::string& in) {
  uLongf n = compressBound(in.size());
  std::string out(n, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(in.data()), in.size(),
                Z_DEFAULT_COMPRESSION) != Z_OK)
    throw std::runtime_error("compress failed");
  out.resize(n);
  return out;
}

inline MediaBlob encrypt_media(const std::string& plain, const std::string& info) {
  MediaBlob b;
  b.key.resize(32);
  RAND_bytes(reinterpret_cast<unsigned char*>(b.key.data()), 32);
  unsigned char expanded[112];
  std::size_t n = sizeof(expanded);
  EVP_PKEY_CTX* k = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  if (!k || EVP_PKEY_derive_init(k) <= 0 || EVP_PKEY_CTX_set_hkdf_md(k, EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_key(k, reinterpret_cast<const unsigned char*>(b.key.data()), 32) <= 0 ||
      EVP_PKEY_CTX_add1_hkdf_info(k, reinterpret_cast<const unsigned char*>(info.data()),
                                  static_cast<int>(info.size())) <= 0 ||
      EVP_PKEY_derive(k, expanded, &n) <= 0)
    throw std::runtime_error("hkdf failed");
  EVP_PKEY_CTX_free(k);
  const unsigned char* iv = expanded;
  const unsigned char* cipherKey = expanded + 16;
  const unsigned char* macKey = expanded + 48;
  std::string ct(plain.size() + 16, '\0');
  int l1 = 0, l2 = 0;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_aes_256_cbc(), nullptr, cipherKey, iv);
  EVP_EncryptUpdate(c, reinterpret_cast<unsigned char*>(ct.data()), &l1,
                    reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(c, reinterpret_cast<unsigned char*>(ct.data()) + l1, &l2);
  EVP_CIPHER_CTX_free(c);
  ct.resize(l1 + l2);
  std::string macInput(reinterpret_cast<const char*>(iv), 16);
  macInput += ct;
  unsigned char mac[32];
  unsigned int ml = 0;
  HMAC(EVP_sha256(), macKey, 32, reinterpret_cast<const unsigned char*>(macInput.data()), macInput.size(), mac, &ml);
  b.file = ct + std::string(reinterpret_cast<const char*>(mac), 10);
  b.encSHA256 = blob_sha256(b.file);
  b.sha256 = blob_sha256(plain);
  return b;
}

}  // namespace tobrin::testserver
