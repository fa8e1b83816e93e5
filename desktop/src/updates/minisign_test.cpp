/*
 * Checks the minisign parsers and verifier against two sources: signatures from the test support's
 * own signer, and files written by the real minisign program, run as a child process. The plain
 * tests need no tool and cover both signature forms, forgeries and malformed text. The
 * MinisignTool fixture makes a fresh key pair, an archive and one signature of each form in a
 * temporary folder before each of its tests, and skips them where the tool cannot be started. Its
 * last test turns the check round and lets the tool judge the test signer.
 */
#include "updates/minisign.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <vector>

#include "updates/testing/update_test_support.hpp"

// POSIX leaves it to the program to declare this variable; run passes it on so the child gets the
// same environment, PATH included.
extern "C" char** environ;

namespace kavio::desktop {
namespace {

using testing::make_test_key;
using testing::minisign_sign;

TEST(Minisign, PublicKeySettingIsTheBase64OfTheTwoLineFile) {
  auto key = make_test_key();
  std::string setting = key.public_key_setting();
  // 152 base64 characters stand for 112 to 114 bytes. The key line takes 56 of them (42 bytes in
  // base64), and the comment line and line ends take the rest.
  EXPECT_EQ(setting.size(), 152u);
  auto parsed = parse_minisign_public_key_setting(setting);
  EXPECT_EQ(parsed.key_id, key.key_id);
  EXPECT_EQ(parsed.key, key.public_key);
  // The comment names the key by its identifier, as minisign writes it.
  EXPECT_NE(key.public_key_file().find(minisign_key_id_hex(key.key_id)), std::string::npos);
  // CRLF files and a bare key line read the same.
  std::string file = key.public_key_file();
  std::string crlf;
  // Puts a "\r" before each "\n", which the line splitter has to drop again before the key line is
  // decoded.
  for (char c : file) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(parse_minisign_public_key(crlf).key, key.public_key);
  EXPECT_EQ(parse_minisign_public_key(file.substr(file.find('\n') + 1)).key, key.public_key);
}

TEST(Minisign, KeyIdPrintsAsLittleEndianHex) {
  std::array<std::uint8_t, 8> id{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0xAB};
  EXPECT_EQ(minisign_key_id_hex(id), "AB07060504030201");
  // With a top byte of zero the text shrinks from 16 digits to 13: the 00 loses both of its digits
  // and the 07 its leading zero.
  std::array<std::uint8_t, 8> low{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x00};
  EXPECT_EQ(minisign_key_id_hex(low), "7060504030201");
}

TEST(Minisign, BothVariantsVerify) {
  auto key = make_test_key();
  auto pk = parse_minisign_public_key(key.public_key_file());
  std::string data = "the archive bytes \x01\x02\x03";
  for (bool prehashed : {true, false}) {
    auto sig = parse_minisign_signature(minisign_sign(key, data, prehashed));
    EXPECT_EQ(sig.prehashed, prehashed);
    EXPECT_NO_THROW(minisign_verify(pk, sig, data)) << prehashed;
    // The key identifier and the global signature are still right here, so it is the data
    // signature that refuses the extra byte.
    EXPECT_THROW(minisign_verify(pk, sig, data + "x"), MinisignError) << prehashed;
  }
}

TEST(Minisign, RejectsForgeries) {
  // The two calls must give different keys, or the foreign signatures below would verify.
  auto key = make_test_key(), other = make_test_key();
  auto pk = parse_minisign_public_key(key.public_key_file());
  std::string data = "payload";
  std::string good = minisign_sign(key, data);

  // Another key, even when it claims our key identifier.
  auto foreign = other;
  // With the borrowed identifier, foreign gets past the identifier comparison and has to fail on
  // the signature itself.
  foreign.key_id = key.key_id;
  EXPECT_THROW(minisign_verify(pk, parse_minisign_signature(minisign_sign(foreign, data)), data), MinisignError);
  EXPECT_THROW(minisign_verify(pk, parse_minisign_signature(minisign_sign(other, data)), data), MinisignError);

  // A trusted comment changed after signing.
  auto sig = parse_minisign_signature(good);
  // The data signature still verifies after this edit; only the global signature covers the
  // comment.
  sig.trusted_comment += " (edited)";
  EXPECT_THROW(minisign_verify(pk, sig, data), MinisignError);

  // The prehashed signature relabelled as legacy (and back) no longer verifies.
  sig = parse_minisign_signature(good);
  // No signature byte changes. The flag decides which message is checked, here the raw "payload"
  // in place of its 64-byte digest.
  sig.prehashed = false;
  EXPECT_THROW(minisign_verify(pk, sig, data), MinisignError);
}

TEST(Minisign, MalformedFilesAreRefused) {
  auto key = make_test_key();
  std::string good = minisign_sign(key, "x");
  // Returns line n of the good signature, counted from 0 and without its line break, by stepping
  // past n breaks. line(1) is the signature line and line(3) the global signature.
  auto line = [&](int n) {
    std::size_t at = 0;
    for (int i = 0; i < n; ++i) at = good.find('\n', at) + 1;
    return good.substr(at, good.find('\n', at) - at);
  };
  std::string sig_b64 = line(1);
  std::string raw = base64_decode(sig_b64);
  std::string other_alg = raw;
  // Turns the tag into "EX" and leaves the length at 74 bytes, so the tag check is the one that
  // must refuse it.
  other_alg[1] = 'X';
  // The cases after the first two keep four lines or more and spoil one of them, so each reaches
  // its own check. substr(4) removes one whole base64 group, or 3 bytes: the text still decodes,
  // but to 71 bytes in place of 74, or 61 in place of 64.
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
  // The control case: without it, a parser that refused everything would pass the loop above.
  EXPECT_NO_THROW(parse_minisign_signature(good));

  // The first text has no line at all, the second has no key line, and the third has one that
  // decodes to 3 bytes in place of 42.
  for (const char* pk : {"", "untrusted comment: x\n", "untrusted comment: x\nAAAA\n"})
    EXPECT_THROW(parse_minisign_public_key(pk), MinisignError) << pk;
  // A prehashed-tagged public key is not a key minisign writes.
  std::string pk_raw = base64_decode(key.public_key_file().substr(key.public_key_file().find('\n') + 1, 56));
  // The 56 characters cut out above are the whole key line, 42 bytes. Changing "Ed" to "ED" leaves
  // the size right, so only the tag is wrong.
  pk_raw[1] = 'D';
  EXPECT_THROW(parse_minisign_public_key(base64_encode(pk_raw)), MinisignError);
  // Decoding stops at the space, short of the end of the text, and that counts as malformed.
  EXPECT_THROW(parse_minisign_public_key_setting("not base64"), MinisignError);
}

// Fixtures made by the minisign tool itself, so the verifier is checked
// against the real format and not only against our own signer.
class MinisignTool : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kavio-minisign-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // GTEST_SKIP returns from SetUp and the test body does not run, but TearDown still does, so
    // the folder made above is removed.
    if (run({"minisign", "-v"}) == 127) GTEST_SKIP() << "minisign is not installed (scripts/install-deps installs it)";
    // -W makes a key without a password. Otherwise the tool would ask for one, and its input is
    // /dev/null.
    ASSERT_EQ(run({"minisign", "-G", "-W", "-p", dir_ + "/key.pub", "-s", dir_ + "/key.sec"}), 0);
    // The same bytes stay in memory and go to disk, so the tests can verify from archive_ what the
    // tool signed as a file.
    archive_ = testing::make_tar_gz({{"kavio-desktop", "#!/bin/sh\necho new\n", 0755}});
    write(dir_ + "/kavio.tar.gz", archive_);
    // The trusted comment is fixed with -t so that a test can compare it word for word.
    ASSERT_EQ(run({"minisign", "-S", "-s", dir_ + "/key.sec", "-m", dir_ + "/kavio.tar.gz", "-x", dir_ + "/pre.minisig",
                   "-t", "timestamp:1700000000\tfile:kavio.tar.gz"}),
              0);
    // -l asks for the legacy form, signed over the data itself; the call above gives the prehashed
    // one.
    ASSERT_EQ(run({"minisign", "-S", "-l", "-s", dir_ + "/key.sec", "-m", dir_ + "/kavio.tar.gz", "-x",
                   dir_ + "/legacy.minisig"}),
              0);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Exit code of the program (127: could not be started); no shell involved.
  static int run(std::vector<std::string> args) {
    // The pointers lead into args, which is taken by value: its strings are writable and live
    // until the function returns. The list must end with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // These opens happen in the child only, so the test's own streams stay as they are. Standard
    // error is not redirected, which keeps the tool's messages visible.
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // A program that is not found may be reported here or by a child that exits with 127,
    // depending on the system; either way the caller sees 127.
    if (rc != 0) return 127;
    int status = 0;
    // A signal can interrupt the wait before the child has ended, so it is repeated; giving up
    // would leave status unset and the child unreaped.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by a signal has no exit code. 128 stands in for it, so it cannot pass for
    // success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  }
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  static void write(const std::string& path, const std::string& bytes) {
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before the tool is started.
    std::ofstream(path, std::ios::binary) << bytes;
  }

  std::string dir_, archive_;
};

TEST_F(MinisignTool, ItsKeyAndBothSignatureFormsVerify) {
  const std::string pub = read(dir_ + "/key.pub");
  auto key = parse_minisign_public_key(pub);
  // Encoding the tool's whole key file gives the setting form, which must lead to the same key.
  EXPECT_EQ(parse_minisign_public_key_setting(base64_encode(pub)).key, key.key);
  EXPECT_NE(pub.find(minisign_key_id_hex(key.key_id)), std::string::npos);  // its comment names the key
  struct Case {
    const char* file;
    bool prehashed;
  } cases[] = {{"/pre.minisig", true}, {"/legacy.minisig", false}};
  for (const auto& c : cases) {
    auto sig = parse_minisign_signature(read(dir_ + c.file));
    EXPECT_EQ(sig.prehashed, c.prehashed) << c.file;
    EXPECT_EQ(sig.key_id, key.key_id) << c.file;
    EXPECT_NO_THROW(minisign_verify(key, sig, archive_)) << c.file;
  }
  // The comment has to come back byte for byte, with the tab inside it.
  EXPECT_EQ(parse_minisign_signature(read(dir_ + "/pre.minisig")).trusted_comment,
            "timestamp:1700000000\tfile:kavio.tar.gz");
}

TEST_F(MinisignTool, TamperedArchiveOrCommentIsRefused) {
  auto key = parse_minisign_public_key(read(dir_ + "/key.pub"));
  std::string tampered = archive_;
  // Flips one bit and keeps the length; the archive_ + "x" check below covers a changed length.
  tampered[tampered.size() / 2] ^= 0x01;
  for (const char* file : {"/pre.minisig", "/legacy.minisig"}) {
    auto sig = parse_minisign_signature(read(dir_ + file));
    EXPECT_THROW(minisign_verify(key, sig, tampered), MinisignError) << file;
    EXPECT_THROW(minisign_verify(key, sig, archive_ + "x"), MinisignError) << file;
    // sig is read afresh for each file, so this edit does not carry over. The archive is intact
    // here, which leaves the global signature to refuse it.
    sig.trusted_comment += "x";
    EXPECT_THROW(minisign_verify(key, sig, archive_), MinisignError) << file;
  }
  // The tool agrees on what it signed.
  write(dir_ + "/tampered.tar.gz", tampered);
  EXPECT_NE(run({"minisign", "-V", "-q", "-p", dir_ + "/key.pub", "-m", dir_ + "/tampered.tar.gz", "-x",
                 dir_ + "/pre.minisig"}),
            0);
  // Another key made by the tool does not verify these signatures.
  ASSERT_EQ(run({"minisign", "-G", "-W", "-p", dir_ + "/other.pub", "-s", dir_ + "/other.sec"}), 0);
  auto other = parse_minisign_public_key(read(dir_ + "/other.pub"));
  EXPECT_THROW(minisign_verify(other, parse_minisign_signature(read(dir_ + "/pre.minisig")), archive_), MinisignError);
}

// Our test signer is the tool's equal: the tool accepts what it signs.
TEST_F(MinisignTool, ToolVerifiesOurTestSigner) {
  // A key from the test support and not the tool's own, so the tool also has to accept the public
  // key file the support code writes.
  auto key = make_test_key();
  write(dir_ + "/ours.pub", key.public_key_file());
  for (bool prehashed : {true, false}) {
    // Both rounds write to the same path, and opening the stream empties the file first, so the
    // tool sees only the form under test.
    write(dir_ + "/ours.minisig", minisign_sign(key, archive_, prehashed));
    std::vector<std::string> args{"minisign", "-V", "-q", "-p", dir_ + "/ours.pub", "-m", dir_ + "/kavio.tar.gz",
                                  "-x", dir_ + "/ours.minisig"};
    EXPECT_EQ(run(args), 0) << prehashed;
  }
}

}  // namespace
}  // namespace kavio::desktop
