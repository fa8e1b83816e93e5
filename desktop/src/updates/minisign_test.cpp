#include "updates/minisign.hpp"

#include <gtest/gtest.h>

#include "updates/update_test_support.hpp"

namespace kavio::desktop {
namespace {

using testing::make_test_key;
using testing::minisign_sign;

TEST(Minisign, PublicKeySettingIsTheBase64OfTheTwoLineFile) {
  auto key = make_test_key();
  std::string setting = key.public_key_setting();
  EXPECT_EQ(setting.size(), 152u);
  auto parsed = parse_minisign_public_key_setting(setting);
  EXPECT_EQ(parsed.key_id, key.key_id);
  EXPECT_EQ(parsed.key, key.public_key);
  // The comment names the key by its identifier, as minisign writes it.
  EXPECT_NE(key.public_key_file().find(minisign_key_id_hex(key.key_id)), std::string::npos);
  // CRLF files and a bare key line read the same.
  std::string file = key.public_key_file();
  std::string crlf;
  for (char c : file) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(parse_minisign_public_key(crlf).key, key.public_key);
  EXPECT_EQ(parse_minisign_public_key(file.substr(file.find('\n') + 1)).key, key.public_key);
}

TEST(Minisign, KeyIdPrintsAsLittleEndianHex) {
  std::array<std::uint8_t, 8> id{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0xAB};
  EXPECT_EQ(minisign_key_id_hex(id), "AB07060504030201");
}

TEST(Minisign, BothVariantsVerify) {
  auto key = make_test_key();
  auto pk = parse_minisign_public_key(key.public_key_file());
  std::string data = "the archive bytes \x01\x02\x03";
  for (bool prehashed : {true, false}) {
    auto sig = parse_minisign_signature(minisign_sign(key, data, prehashed));
    EXPECT_EQ(sig.prehashed, prehashed);
    EXPECT_NO_THROW(minisign_verify(pk, sig, data)) << prehashed;
    EXPECT_THROW(minisign_verify(pk, sig, data + "x"), MinisignError) << prehashed;
  }
}

TEST(Minisign, RejectsForgeries) {
  auto key = make_test_key(), other = make_test_key();
  auto pk = parse_minisign_public_key(key.public_key_file());
  std::string data = "payload";
  std::string good = minisign_sign(key, data);

  // Another key, even when it claims our key identifier.
  auto foreign = other;
  foreign.key_id = key.key_id;
  EXPECT_THROW(minisign_verify(pk, parse_minisign_signature(minisign_sign(foreign, data)), data), MinisignError);
  EXPECT_THROW(minisign_verify(pk, parse_minisign_signature(minisign_sign(other, data)), data), MinisignError);

  // A trusted comment changed after signing.
  auto sig = parse_minisign_signature(good);
  sig.trusted_comment += " (edited)";
  EXPECT_THROW(minisign_verify(pk, sig, data), MinisignError);

  // The prehashed signature relabelled as legacy (and back) no longer verifies.
  sig = parse_minisign_signature(good);
  sig.prehashed = false;
  EXPECT_THROW(minisign_verify(pk, sig, data), MinisignError);
}

TEST(Minisign, MalformedFilesAreRefused) {
  auto key = make_test_key();
  std::string good = minisign_sign(key, "x");
  auto line = [&](int n) {
    std::size_t at = 0;
    for (int i = 0; i < n; ++i) at = good.find('\n', at) + 1;
    return good.substr(at, good.find('\n', at) - at);
  };
  std::string sig_b64 = line(1);
  std::string raw = base64_decode(sig_b64);
  std::string other_alg = raw;
  other_alg[1] = 'X';
  std::vector<std::string> bad = {
      "",
      "untrusted comment: a\n" + sig_b64 + "\n",                                       // incomplete
      "comment: a\n" + sig_b64 + "\n" + line(2) + "\n" + line(3) + "\n",               // no untrusted prefix
      line(0) + "\n" + sig_b64 + "\ncomment: a\n" + line(3) + "\n",                   // no trusted prefix
      line(0) + "\n" + sig_b64.substr(4) + "\n" + line(2) + "\n" + line(3) + "\n",     // short signature
      line(0) + "\n" + base64_encode(other_alg) + "\n" + line(2) + "\n" + line(3) + "\n",
      line(0) + "\n" + sig_b64 + "\n" + line(2) + "\n" + line(3).substr(4) + "\n",     // short global
      line(0) + "\n" + sig_b64 + "\n" + line(2) + "\n" + line(3) + "\nextra\n",
      line(0) + "\n" + "!!!!" + "\n" + line(2) + "\n" + line(3) + "\n",
  };
  for (const auto& text : bad) EXPECT_THROW(parse_minisign_signature(text), MinisignError) << text;
  EXPECT_NO_THROW(parse_minisign_signature(good));

  for (const char* pk : {"", "untrusted comment: x\n", "untrusted comment: x\nAAAA\n"})
    EXPECT_THROW(parse_minisign_public_key(pk), MinisignError) << pk;
  // A prehashed-tagged public key is not a key minisign writes.
  std::string pk_raw = base64_decode(key.public_key_file().substr(key.public_key_file().find('\n') + 1, 56));
  pk_raw[1] = 'D';
  EXPECT_THROW(parse_minisign_public_key(base64_encode(pk_raw)), MinisignError);
  EXPECT_THROW(parse_minisign_public_key_setting("not base64"), MinisignError);
}

}  // namespace
}  // namespace kavio::desktop
