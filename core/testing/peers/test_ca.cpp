/*
 * Builds a P-256 root and a leaf signed by it with OpenSSL, and writes both to PEM files. The
 * constructor makes the root first, because make_cert reads the issuer's name and key identifier
 * when it fills in the leaf. pem_cert and pem_key turn the results into text for the files.
 * shared() does this once per process and hands every caller the same object.
 */
#include "testing/peers/test_ca.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <memory>
#include <mutex>

#include "testing/peers/peer_process.hpp"

namespace kavio::testing::peers {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// For a self-signed certificate, issuer and cert are the same object. The context lets values such
// as "hash" and "keyid" be computed from those certificates, so their keys must be set before the
// call.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  if (!ext) throw PeerError("test CA: bad certificate extension");
  // X509_add_ext stores a copy, at the end of the list for -1, so the extension made here is still
  // ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A null issuer makes a self-signed root; otherwise the result is a server leaf signed with
// issuer_key. alt_names is used for the leaf only.
Cert make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key,
               const std::string& alt_names = "IP:127.0.0.1,IP:::1,DNS:localhost") {
  Cert cert(X509_new());
  // The version field counts from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the DER integer positive without an extra leading zero byte: a
  // first byte of 0xff becomes 0x7f.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Starting an hour in the past tolerates a peer whose clock runs slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  // Long enough for a road whose core runs on a clock weeks ahead.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60 * 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Kavio tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  // For the root this copies its own subject, so the subject entries must be in place by now.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (issuer) {
    // Copies the issuer's subject key identifier and fails if there is none; the root received its
    // own from the line above when it was made.
    add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_ext(cert.get(), signer, NID_subject_alt_name, alt_names.c_str());
  } else {
    // pathlen:0 lets the root sign leaves but no intermediate CA.
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
    add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  // Signing comes last because the signature covers every field and extension set above.
  if (X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) <= 0) throw PeerError("test CA: signing failed");
  return cert;
}

std::string pem_cert(X509* cert) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  // data points into the BIO's own buffer, so the text is copied out before the BIO is freed.
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(b);
  return out;
}

std::string pem_key(EVP_PKEY* key) {
  BIO* b = BIO_new(BIO_s_mem());
  // No cipher and no passphrase: the key is written unencrypted, so servers can load it without a
  // prompt.
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(b);
  return out;
}

}  // namespace

TestCa::TestCa(const std::filesystem::path& dir) : TestCa(dir, "IP:127.0.0.1,IP:::1,DNS:localhost") {}

TestCa::TestCa(const std::filesystem::path& dir, const std::string& alt_names) {
  Key ca_key(EVP_EC_gen("P-256"));
  Key leaf_key(EVP_EC_gen("P-256"));
  if (!ca_key || !leaf_key) throw PeerError("test CA: key generation failed");
  Cert ca = make_cert(ca_key.get(), "Kavio test root", nullptr, nullptr);
  Cert leaf = make_cert(leaf_key.get(), "localhost", ca.get(), ca_key.get(), alt_names);
  ca_file_ = dir / "test-ca.pem";
  cert_file_ = dir / "leaf.pem";
  key_file_ = dir / "leaf.key";
  chain_file_ = dir / "leaf-chain.pem";
  write_file(ca_file_, pem_cert(ca.get()));
  write_file(cert_file_, pem_cert(leaf.get()));
  write_file(key_file_, pem_key(leaf_key.get()));
  // The leaf must come first: a TLS server takes the first certificate of a chain file as its own.
  write_file(chain_file_, pem_cert(leaf.get()) + pem_cert(ca.get()));
}

const TestCa& TestCa::shared() {
  static std::once_flag once;
  static PeerDir* dir = nullptr;
  static TestCa* ca = nullptr;
  // If making the CA throws, the flag stays unset and the next caller tries again. The object is
  // never deleted, so the returned reference holds until the process ends.
  std::call_once(once, [] {
    static PeerDir d("kavio-test-ca-");
    dir = &d;
    ca = new TestCa(dir->path());
  });
  return *ca;
}

}  // namespace kavio::testing::peers
