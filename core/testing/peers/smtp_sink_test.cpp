/*
 * Runs the curl program against an SmtpSink over TLS, then checks curl's exit code and what the
 * sink kept. The fixture writes one message file, send_mail uploads it with the flags a test adds,
 * and messages() gives back the accepted mail in the order it was sent. Refused logins and
 * scripted failures must leave nothing there.
 */
#include "testing/peers/smtp_sink.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/peers/peer_process.hpp"

namespace kavio::testing::peers {
namespace {

using json = nlohmann::ordered_json;

// The line that begins with a dot is deliberate: SMTP clients double such a dot on the wire and
// the server must strip it again, so an exact comparison covers both the CRLFs and the unstuffing.
const std::string MESSAGE =
    "From: a@example.org\r\nTo: b@example.org\r\nSubject: sink test\r\n\r\nfirst line\r\n.leading dot\r\n";

// The -v flag makes curl print the server's replies on stderr with a "< " prefix, which is how a
// test can look for "< 535". The time limit ends a stalled session with curl's exit 28.
ProgramResult send_mail(const SmtpSink& sink, const std::filesystem::path& eml, std::vector<std::string> extra,
                        int max_time = 30) {
  std::vector<std::string> argv = {"curl",        "-sS",           "-v",          "--max-time", std::to_string(max_time),
                                   "--cacert",    sink.ca_file().string(), sink.url(), "--mail-from",
                                   "a@example.org", "--mail-rcpt", "b@example.org", "-T",       eml.string()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return run_program(argv);
}

class SmtpSinkTest : public ::testing::Test {
 protected:
  void SetUp() override { write_file(dir / "m.eml", MESSAGE); }
  PeerDir dir;
};

TEST_F(SmtpSinkTest, StoresTheMessageAsSentWithItsEnvelope) {
  SmtpSink sink;
  auto r = send_mail(sink, dir / "m.eml", {"-u", "sink-user:sink-password"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto got = sink.messages();
  // ASSERT rather than EXPECT, since got[0] below would read past the end of an empty list.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].eml, MESSAGE);
  EXPECT_EQ(got[0].mail_from, "a@example.org");
  EXPECT_EQ(got[0].rcpt_to, std::vector<std::string>{"b@example.org"});
  EXPECT_EQ(got[0].auth_user, "sink-user");
}

TEST_F(SmtpSinkTest, CredentialsAreCheckedForEveryMechanism) {
  SmtpSink sink;
  auto bad = send_mail(sink, dir / "m.eml", {"-u", "sink-user:wrong"});
  // 67 is curl's exit code for a denied login.
  EXPECT_EQ(bad.exit_code, 67);
  EXPECT_NE(bad.err.find("< 535"), std::string::npos) << bad.err;

  // AUTH= pins one mechanism per run; left alone, curl picks one from those the server offers.
  for (const char* mech : {"PLAIN", "LOGIN"}) {
    auto r = send_mail(sink, dir / "m.eml", {"-u", "sink-user:sink-password", "--login-options",
                                             std::string("AUTH=") + mech});
    EXPECT_EQ(r.exit_code, 0) << mech << r.err;
  }
  auto token = send_mail(sink, dir / "m.eml", {"-u", "sink-user:", "--oauth2-bearer", "sink-token"});
  EXPECT_EQ(token.exit_code, 0) << token.err;
  auto bad_token = send_mail(sink, dir / "m.eml", {"-u", "sink-user:", "--oauth2-bearer", "stale"});
  EXPECT_EQ(bad_token.exit_code, 67) << bad_token.err;
  auto none = send_mail(sink, dir / "m.eml", {});
  EXPECT_NE(none.exit_code, 0);

  auto got = sink.messages();
  // Six sends, three kept: PLAIN, LOGIN and the good token. The wrong password, the stale token
  // and the send without a login add nothing, so the indices below follow the order of the
  // accepted sends.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].auth_mechanism, "PLAIN");
  EXPECT_EQ(got[1].auth_mechanism, "LOGIN");
  EXPECT_EQ(got[2].auth_mechanism, "XOAUTH2");
}

TEST_F(SmtpSinkTest, ScriptedRefusalsStallAndCloseKeepNoMessage) {
  SmtpSink sink;
  const json logins = json::array({{{"user", "u"}, {"password", "p"}}});
  // A curl_exit of 0 does not mean success here: it marks the case where either 55 (send failed)
  // or 56 (receive failed) is accepted. The stall case has a limit of 3 seconds because it ends
  // only by timeout.
  struct Case {
    json script;
    int curl_exit;
    int max_time;
  } cases[] = {
      {{{"logins", logins}, {"refuse", {{"RCPT", {{"code", 550}, {"text", "no such user"}}}}}}, 55, 30},
      {{{"logins", logins}, {"refuse", {{"EOM", {{"code", 552}}}}}}, 8, 30},   // curl: weird reply after the data
      {{{"logins", logins}, {"close_mid_data", true}}, 0, 30},   // 55 or 56, by timing
      {{{"logins", logins}, {"stall", "MAIL"}}, 28, 3},
  };
  for (const auto& c : cases) {
    sink.set_script(c.script);
    auto r = send_mail(sink, dir / "m.eml", {"-u", "u:p"}, c.max_time);
    if (c.curl_exit == 0) EXPECT_TRUE(r.exit_code == 55 || r.exit_code == 56) << r.exit_code << r.err;
    else EXPECT_EQ(r.exit_code, c.curl_exit) << c.script.dump() << "\n" << r.err;
  }
  EXPECT_TRUE(sink.messages().empty());
}

TEST(SmtpSinkStart, AnUnknownScriptedBehaviourIsRefused) {
  try {
    SmtpSink sink(json{{"explode", true}});
    // FAIL() returns from the test and throws nothing, so the handler below cannot swallow it.
    FAIL() << "started";
  } catch (const PeerError& e) {
    EXPECT_NE(std::string(e.what()).find("unknown scripted behaviour: explode"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("exit 2"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace kavio::testing::peers
