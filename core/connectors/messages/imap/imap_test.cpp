// Mail over IMAP against a real dovecot with the test CA (login check, the
// native reader, the core's poll and the whole `run messages` road), and
// against a scripted loopback server for what dovecot never sends (bad
// greetings, BYE mid-session, a silent server, huge literals, a non-digit
// UIDVALIDITY, Gmail's LIST flags and message and thread ids). Google
// tokens come from the identity fake. Also the secret store item, the
// header backfill and the record gate's capture mark.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "accounts/google_auth.hpp"
#include "connectors/messages/imap/login.hpp"
#include "connectors/messages/imap/mime.hpp"
#include "connectors/messages/imap/poll.hpp"
#include "connectors/messages/imap/reader.hpp"
#include "connectors/messages/imap/repair.hpp"
#include "connectors/messages/imap/session.hpp"
#include "connectors/messages/spool.hpp"
#include "connectors/messages/testing/spool_testing.hpp"
#include "mcp/client.hpp"
#include "net/http_client.hpp"
#include "store/db.hpp"
#include "testing/peers/fake_services.hpp"
#include "testing/peers/mail_servers.hpp"
#include "testing/peers/peer_token.hpp"
#include "testing/peers/peer_process.hpp"
#include "util/crypto.hpp"
#include "util/errors.hpp"
#include "util/process.hpp"
#include "util/testing.hpp"

namespace kavio::connectors::messages::imap {
namespace {

namespace fs = std::filesystem;
namespace kc = platform::keychain;
using nlohmann::ordered_json;
using kavio::testing::peers::Dovecot;

// ---------------------------------------------------------------- fixtures

std::string rfc_date(std::time_t t) {
  // gmtime_r fills the fields in UTC, which is what the fixed +0000 promises; local time here
  // would shift the age of every test mail. The day and month names follow the process locale,
  // which is "C" until setlocale is called, so they come out in English as mail dates need. Time 0
  // gives "Thu, 01 Jan 1970 00:00:00 +0000".
  char buf[64];
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return buf;
}

// The three messages of the road: one ten days old, a multipart/alternative
// with an encoded From name and a Latin-1 subject, and an HTML-only list
// mail in quoted-printable.
std::vector<std::string> road_messages() {
  // The order is part of the contract. A new mailbox numbers these mails UID 1, 2 and 3, and the
  // tests expect INBOX:2 and INBOX:3 by name. The first mail is 10 * 86400 = 864000 seconds old,
  // which puts it before the backfill cutoff, so a first read returns two records and still ends
  // with cursor 3. Some tests also pick single mails by index.
  const std::time_t now = std::time(nullptr);
  return {
      "From: Old Sender <old@example.org>\nTo: fixture@example.org\nSubject: Old news\nDate: " +
          rfc_date(now - 10 * 86400) + "\nMessage-ID: <old@example.org>\n\nFrom long ago.\n",
      "From: =?UTF-8?Q?J=C3=BCrgen_M=C3=BCller?= <juergen@example.org>\nTo: fixture@example.org\n"
      "Subject: =?ISO-8859-1?Q?Gr=FC=DFe_aus_K=F6ln?=\nDate: " +
          rfc_date(now - 3600) +
          "\nMessage-ID: <alt@example.org>\nMIME-Version: 1.0\nContent-Type: multipart/alternative; boundary=\"b1\"\n\n"
          "--b1\nContent-Type: text/plain; charset=utf-8\n\nSee you on Friday.\n"
          "--b1\nContent-Type: text/html; charset=utf-8\n\n<p>See you on <b>Friday</b>.</p>\n--b1--\n",
      "From: Shop News <news@shop.example>\nTo: fixture@example.org\nSubject: Weekly deals\nDate: " + rfc_date(now - 600) +
          "\nMessage-ID: <list@shop.example>\nList-Unsubscribe: <mailto:leave@shop.example?subject=unsubscribe>\n"
          "List-Id: Deals <deals.shop.example>\nPrecedence: bulk\nMIME-Version: 1.0\n"
          "Content-Type: text/html; charset=iso-8859-1\nContent-Transfer-Encoding: quoted-printable\n\n"
          "<html><body><h1>Deals</h1><p>Sch=F6ne Preise</p></body></html>\n",
  };
}

// The configuration names the variable that holds the password and not the password itself, so a
// test can swap in a missing or wrong one by name. The keychain is switched off, which leaves the
// variable as the one source. ca_file has to be the fixture's own, or the TLS check fails as in
// the "untrusted chain" case.
ordered_json imap_cfg(const Dovecot& d, const std::string& password_env = "KAVIO_TEST_IMAP_PW") {
  return ordered_json{{"messages",
                       {{"imap",
                         {{"host", "127.0.0.1:" + std::to_string(d.port())},
                          {"username", d.login().user},
                          {"app_password_env", password_env},
                          {"folders", ordered_json::array({"INBOX"})},
                          {"keychain_password", false},
                          {"auth", ""},
                          {"ca_file", d.ca_file().string()}}}}}};
}

// A loopback server that answers each command line by script: the greeting
// first, then responder(line) for every line read (a tag is the first word).
class ScriptedImap {
 public:
  using Responder = std::function<std::string(const std::string& tag, const std::string& line)>;
  // The address is zeroed, so the port is 0 and the kernel picks a free one; getsockname reads
  // back which. listen runs before the thread starts, so a client can connect as soon as the
  // constructor returns, even if serve has not reached accept yet.
  ScriptedImap(std::string greeting, Responder responder)
      : greeting_(std::move(greeting)), responder_(std::move(responder)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 4);
    thread_ = std::thread([this] { serve(); });
  }
  // The thread may be blocked in accept or in recv, and setting stop_ wakes neither. Shutting down
  // the listening socket ends the first wait and shutting down the client's ends the second. The
  // join has to come last, and without it the std::thread destructor would terminate the process.
  ~ScriptedImap() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (client_ >= 0) ::shutdown(client_, SHUT_RDWR);
    thread_.join();
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  // One connection is served and then the thread ends. A test that needs a second connection needs
  // a second server, which is why the table tests build one per case.
  void serve() {
    const int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    client_ = c;
    send_all(c, greeting_);
    std::string buf;
    char chunk[4096];
    while (!stop_) {
      const ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      buf.append(chunk, static_cast<std::size_t>(n));
      std::size_t nl;
      bool closed = false;
      // TCP keeps no line borders: one recv may bring half a line or several. Complete lines are
      // taken out and the rest waits in buf. After "A1 NOOP\r\nA2 LO" the loop answers "A1 NOOP"
      // and keeps "A2 LO" for the next recv.
      while ((nl = buf.find("\r\n")) != std::string::npos) {
        const std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 2);
        // Without a blank, find returns npos and the tag is the whole line. An empty line
        // therefore has an empty tag, which the XOAUTH2 script uses to recognise a client's empty
        // continuation line.
        const std::string tag = line.substr(0, line.find(' '));
        const std::string reply = responder_(tag, line);
        // "<close>" and "<silent>" are orders to this loop and are not sent. The first hangs up at
        // once, leaving later buffered lines unanswered; the second lets the client wait while the
        // connection stays open.
        if (reply == "<close>") {
          closed = true;
          break;
        }
        if (reply != "<silent>") send_all(c, reply);
      }
      if (closed) break;
    }
    ::shutdown(c, SHUT_RDWR);
    ::close(c);
  }
  // send may take a part of the text, so the loop goes on from done. MSG_NOSIGNAL turns a client
  // that hung up into an error return; without it SIGPIPE would kill the whole test program. An
  // empty text sends nothing, which is how the "silent server" case withholds its greeting.
  static void send_all(int c, const std::string& s) {
    std::size_t done = 0;
    while (done < s.size()) {
      const ssize_t n = ::send(c, s.data() + done, s.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }

  std::string greeting_;
  Responder responder_;
  int fd_ = -1;
  // Written by the serving thread and read by the destructor on the test's thread, hence atomic.
  // The value -1 means that no client has been accepted.
  std::atomic<int> client_{-1};
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A server that logs in and opens any mailbox; `examine_extra` goes into the
// EXAMINE reply, `fetch` answers UID FETCH.
ScriptedImap::Responder mailbox_script(std::string examine_extra, std::string fetch) {
  // Both texts are captured by value because the lambda outlives this call. Each command is
  // matched with the blank that follows the tag, and untagged data goes out before the tagged OK,
  // since the tagged line ends the reply for the client.
  return [examine_extra, fetch](const std::string& tag, const std::string& line) -> std::string {
    if (line.find(" LOGIN ") != std::string::npos) return tag + " OK logged in\r\n";
    if (line.find(" EXAMINE ") != std::string::npos)
      return "* 1 EXISTS\r\n" + examine_extra + tag + " OK [READ-ONLY] done\r\n";
    if (line.find(" UID SEARCH ") != std::string::npos) return "* SEARCH 1\r\n" + tag + " OK done\r\n";
    if (line.find(" UID FETCH ") != std::string::npos) return fetch + tag + " OK done\r\n";
    if (line.find(" LOGOUT") != std::string::npos) return "* BYE\r\n" + tag + " OK bye\r\n";
    // A command outside the script gets BAD, so a client that starts to send something new, such
    // as SELECT, is refused here and not answered by accident.
    return tag + " BAD unknown\r\n";
  };
}

// ---------------------------------------------------------------- login check

TEST(MailLogin, DovecotAnswersEachOfTheFourCodes) {
  Dovecot d;
  const std::string host = "127.0.0.1:" + std::to_string(d.port());
  const auto tls = tls_transport(d.ca_file().string());
  struct Case {
    const char* name;
    std::string host, password;
    TransportFactory factory;
    const char* status;
  };
  // Each row changes one thing against the first. The plain listener speaks no TLS, and the empty
  // CA path leaves the test chain untrusted; both must end as "tls_error", apart from a port
  // nobody listens on. Port 99999 is above the largest TCP port, 65535, and has to be reported as
  // "unreachable" like a host that does not answer.
  const Case cases[] = {
      {"right password", host, d.login().password, tls, "ok"},
      {"wrong password", host, "not-the-password", tls, "auth_failed"},
      {"plain listener", "127.0.0.1:" + std::to_string(d.plain_port()), d.login().password, tls, "tls_error"},
      {"closed port", "127.0.0.1:" + std::to_string(kavio::testing::peers::free_loopback_port()), d.login().password, tls,
       "unreachable"},
      {"untrusted chain", host, d.login().password, tls_transport(""), "tls_error"},
      {"malformed host", "127.0.0.1:99999", d.login().password, tls, "unreachable"},
  };
  for (const auto& c : cases) {
    const LoginCheckResult r = mail_login_check(c.host, d.login().user, c.password, c.factory);
    EXPECT_EQ(r.status, c.status) << c.name;
    // The message must be the fixed text for the code, so nothing the server said can reach the
    // user. The next check also keeps the password out of it.
    EXPECT_EQ(r.message, login_result(c.status).message) << c.name;
    EXPECT_EQ(r.message.find(c.password), std::string::npos) << c.name;
  }
  EXPECT_EQ(login_result("ok").message, "Login succeeded.");
  EXPECT_EQ(login_result("unreachable").message,
            "Could not reach the mail server \xE2\x80\x94 check the host name and network connection.");
}

TEST(MailLogin, BadServersEndInTheFourCodes) {
  struct Case {
    const char* name;
    std::string greeting;
    ScriptedImap::Responder responder;
    const char* status;
  };
  // These responders ignore the command and give one answer to every line. bye_on_login sends an
  // untagged BYE and no tagged reply, so the client has to take the BYE itself as the end of the
  // session instead of waiting for its tag.
  auto bye_on_login = [](const std::string&, const std::string&) -> std::string { return "* BYE going away\r\n"; };
  auto refuse = [](const std::string& tag, const std::string&) -> std::string { return tag + " NO [AUTHENTICATIONFAILED] no\r\n"; };
  auto bad = [](const std::string& tag, const std::string&) -> std::string { return tag + " BAD what\r\n"; };
  auto silent = [](const std::string&, const std::string&) -> std::string { return "<silent>"; };
  // What counts is how far the session got. A refusal of the login, NO or BAD alike, is
  // "auth_failed"; anything that goes wrong before the server has judged the login is
  // "unreachable". The literal case announces 70000000 bytes in the greeting and sends none of
  // them.
  const Case cases[] = {
      {"not imap", "HTTP/1.1 400 Bad Request\r\n\r\n", silent, "unreachable"},
      {"bye greeting", "* BYE too busy\r\n", silent, "unreachable"},
      {"bye mid-session", "* OK ready\r\n", bye_on_login, "unreachable"},
      {"login refused", "* OK ready\r\n", refuse, "auth_failed"},
      {"login bad", "* OK ready\r\n", bad, "auth_failed"},
      {"huge literal in the greeting", "* OK {70000000}\r\n", silent, "unreachable"},
      {"silent server", "", silent, "unreachable"},
  };
  for (const auto& c : cases) {
    ScriptedImap server(c.greeting, c.responder);
    // The two-second limit is what ends the silent server's case; with the default limit the test
    // would last as long as that allows.
    const LoginCheckResult r = mail_login_check(server.host(), "user", "secret-pw", plain_transport(), std::chrono::seconds(2));
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.message, login_result(c.status).message) << c.name;
  }
}

// The second row proves that a refused token is told apart from a server that cannot be used. The
// greeting advertises SASL-IR, so the client may put its response on the AUTHENTICATE line, and
// the script answers that line directly without a "+" step.
TEST(MailLogin, TheTokenCheckAuthenticatesWithXoauth2) {
  struct Case {
    const char* answer;
    const char* status;
  };
  const Case cases[] = {{"OK signed in", "ok"}, {"NO [AUTHENTICATIONFAILED] expired", "auth_failed"}};
  for (const auto& c : cases) {
    // Set on the server's thread and read on the test's, hence atomic. It is checked in both rows,
    // because a status of "auth_failed" alone could also come from a client that tried another
    // login command.
    std::atomic<bool> saw_mechanism{false};
    ScriptedImap server("* OK [CAPABILITY IMAP4rev1 AUTH=XOAUTH2 SASL-IR] ready\r\n",
                        [&](const std::string& tag, const std::string& line) -> std::string {
                          if (line.find("AUTHENTICATE XOAUTH2") != std::string::npos) {
                            saw_mechanism = true;
                            return tag + " " + c.answer + "\r\n";
                          }
                          if (line.find(" LOGOUT") != std::string::npos) return "* BYE\r\n" + tag + " OK bye\r\n";
                          // A continuation answer to the empty response after a failure.
                          return tag.empty() ? "<silent>" : tag + " BAD what\r\n";
                        });
    const LoginCheckResult r =
        mail_oauth_check(server.host(), "owner@example.org", "token-value", plain_transport(), std::chrono::seconds(5));
    EXPECT_EQ(r.status, c.status) << c.answer;
    EXPECT_TRUE(saw_mechanism) << c.answer;
  }
}

// Three feeds pin the guard's rules: a small literal passes, an announced size one byte above the
// bound fails, and text without end fails. The second feed holds only the announcement and no
// literal bytes, so the refusal has to come from the number in braces, before memory is spent on
// the content.
TEST(MailLogin, ALiteralAboveTheBoundFailsTheReadBeforeTheParser) {
  InboundGuard fine;
  const std::string small = "* 1 FETCH (BODY[] {5}\r\nabcde)\r\n";
  EXPECT_TRUE(fine.feed(small.data(), small.size()));
  InboundGuard huge;
  const std::string announced = "* 1 FETCH (BODY[] {" + std::to_string(MAX_LITERAL_BYTES + 1) + "}\r\n";
  EXPECT_FALSE(huge.feed(announced.data(), announced.size()));
  InboundGuard endless;
  // One MiB of text without a line break. The loop feeds it at most nine times and stops at the
  // first refusal, so the guard has to give up within 9 MiB of a line that does not end.
  const std::string chunk(1 << 20, 'x');
  bool ok = true;
  for (int i = 0; i < 9 && ok; ++i) ok = endless.feed(chunk.data(), chunk.size());
  EXPECT_FALSE(ok);
  // Through a session: the fetch fails with the bound's code, nothing is read.
  ScriptedImap server("* OK ready\r\n",
                      mailbox_script("* OK [UIDVALIDITY 7] v\r\n* OK [UIDNEXT 2] n\r\n",
                                     "* 1 FETCH (UID 1 BODY[] {999999999999}\r\n"));
  // The deadline is a point in time and not a wait per read, so login, examine and fetch share the
  // same five seconds.
  Session s(plain_transport()(server.host(), std::chrono::steady_clock::now() + std::chrono::seconds(5)));
  s.login("user", "pw");
  // The 7 comes from the script's UIDVALIDITY. Checking it first shows that the session was
  // working before the fetch, so the error below belongs to the literal.
  EXPECT_EQ(s.examine("INBOX").validity, 7u);
  try {
    s.fetch(1, false);
    ADD_FAILURE() << "fetch of a huge literal returned";
  } catch (const ImapError& e) {
    EXPECT_EQ(std::string(e.what()), "imap_reply_too_large");
  }
}

// ---------------------------------------------------------------- secret store

TEST(MailPassword, ThePasswordTravelsOnStandardInputOnly) {
  std::vector<kc::KeychainCommand> calls;
  auto store = std::make_shared<kc::MemoryKeychain>();
  auto compat = kc::security_compat_runner(store);
  // The wrapper keeps a copy of each command and then passes it on to the in-memory store. The
  // test can so inspect what a real keychain tool would have been given while reads and writes
  // still work.
  const kc::KeychainRunner recording = [&](const kc::KeychainCommand& c) {
    calls.push_back(c);
    return compat(c);
  };
  EXPECT_EQ(store_mail_password("owner@example.org", "pw-secret-1", recording),
            (std::pair<bool, std::string>{true, "stored."}));
  // With exactly one recorded call, looking at calls[0] covers all that the write sent. Arguments
  // of a process can be seen by other users of a machine, so the password may appear in the secret
  // field but in no word of argv.
  ASSERT_EQ(calls.size(), 1u);
  for (const auto& word : calls[0].argv) EXPECT_EQ(word.find("pw-secret-1"), std::string::npos) << word;
  EXPECT_EQ(calls[0].secret, "pw-secret-1");
  EXPECT_EQ(read_mail_password("owner@example.org", recording), "pw-secret-1");
  EXPECT_EQ(read_mail_password("other@example.org", recording), std::nullopt);
  store->fail_all(true);
  // The text for a failed write names the account and leaves the password out. The failed write
  // must not replace the stored value either: the lookup further down still finds "pw-secret-1".
  EXPECT_EQ(store_mail_password("owner@example.org", "pw-secret-2", recording),
            (std::pair<bool, std::string>{false, "keychain write failed for owner@example.org"}));

  // The lookup: the variable first, then the store when asked to.
  store->fail_all(false);
  kavio::util::testing::ScopedEnv env{{"KAVIO_TEST_MAIL_PW", std::nullopt}};
  // keychain_password is absent at first and the variable is unset, so the lookup finds nothing
  // although the store holds a password for this owner. Setting the flag to true is what opens the
  // store, and a set variable then wins over it.
  ordered_json cfg{{"messages", {{"imap", {{"username", "owner@example.org"}, {"app_password_env", "KAVIO_TEST_MAIL_PW"}}}}}};
  EXPECT_EQ(mail_password(read_imap_settings(cfg), recording), std::nullopt);
  cfg["messages"]["imap"]["keychain_password"] = true;
  EXPECT_EQ(mail_password(read_imap_settings(cfg), recording), "pw-secret-1");
  env.set("KAVIO_TEST_MAIL_PW", "from-env");
  EXPECT_EQ(mail_password(read_imap_settings(cfg), recording), "from-env");
}

TEST(MailPassword, SetupBodiesAreCheckedInOrder) {
  const ordered_json cfg{{"messages", {{"imap", {{"username", "g@example.org"}, {"auth", "google"}}}}}};
  struct Case {
    std::string body;
    bool save;
    const char* refusal;
  };
  // 201 characters, one more than the refusal text allows, so this is the shortest host that is
  // too long.
  const std::string long200(201, 'h');
  const Case cases[] = {
      {"[]", false, "expected JSON {host, username, password}"},
      {R"({"host": "h", "username": "u"})", false, "expected JSON {host, username, password}"},
      {R"({"host": 1, "username": "u", "password": "p"})", false, "host, username and password must be strings"},
      {R"({"host": "  ", "username": "u", "password": "p"})", false, "host must be 1-200 chars"},
      {R"({"host": ")" + long200 + R"(", "username": "u", "password": "p"})", false, "host must be 1-200 chars"},
      {R"({"host": "h", "username": " ", "password": "p"})", false, "username must be 1-200 chars"},
      {R"({"host": "h", "username": "u", "password": ""})", false, "password must be 1-200 chars"},
      {R"({"host": "h", "username": "g@example.org", "password": ""})", true, "password must be 1-200 chars"},
      {R"({"host": "h", "username": "g@example.org", "password": ""})", false, nullptr},
      {R"({"host": " h ", "username": "u", "password": "p"})", true, nullptr},
  };
  for (const auto& c : cases) {
    auto parsed = parse_mail_setup_body(c.body, read_imap_settings(cfg), c.save);
    if (c.refusal) {
      ASSERT_TRUE(std::holds_alternative<MailSetupRefusal>(parsed)) << c.body;
      EXPECT_EQ(std::get<MailSetupRefusal>(parsed).status, 400);
      EXPECT_EQ(std::get<MailSetupRefusal>(parsed).message, c.refusal) << c.body;
    } else {
      ASSERT_TRUE(std::holds_alternative<MailSetupBody>(parsed)) << c.body;
    }
  }
  // The blanks around the host are cut off before the length check and stay off in the result.
  // That is also why a host of two blanks is refused as too short.
  EXPECT_EQ(std::get<MailSetupBody>(parse_mail_setup_body(R"({"host": " h ", "username": "u", "password": "p"})", read_imap_settings(cfg), true)).host,
            "h");
}

// ---------------------------------------------------------------- the reader

class MailReader : public messages::testing::SpoolFixture {
 protected:
  // The base class has to be set up first. The variable is the one imap_cfg names by default, and
  // its value must equal the password the Dovecot fixture accepts, or every test that builds its
  // configuration that way would end in "Mail login failed".
  void SetUp() override {
    SpoolFixture::SetUp();
    env_.set("KAVIO_TEST_IMAP_PW", std::string("fixture-imap-secret"));
  }
  kavio::util::testing::ScopedEnv env_;
};

// One page is read from UID 0 and then questioned step by step: its records, the next page, a
// single message and last the refusals. The validity of the first page is carried into the later
// calls, because a UID names a message only together with it.
TEST_F(MailReader, APageOfTheInboxBecomesRecordsWithoutSettingSeen) {
  Dovecot d({}, road_messages());
  const ordered_json cfg = imap_cfg(d);
  const std::string now = util::iso_utc(util::SystemClock().now());
  // The cutoff comes from the reader's own settings and not from a fixed number of days. The mail
  // of ten days ago lies before it, so three messages give two records, while the cursor still
  // moves over all three to 3.
  const std::string since = util::iso_utc(_backfill_cutoff(read_imap_settings(cfg), util::SystemClock()));
  const ordered_json page = read_page(cfg, "INBOX", 0, "", now, since, nullptr);
  ASSERT_EQ(page["records"].size(), 2u) << page.dump();
  EXPECT_EQ(page["cursor"], 3);
  EXPECT_FALSE(page["has_more"].get<bool>());
  const std::string validity = page["validity"].get<std::string>();
  EXPECT_FALSE(validity.empty());
  const ordered_json& alt = page["records"][0];
  EXPECT_EQ(alt["uid"], 2);
  // The body is the decoded subject, an empty line and the text. Of the two alternatives the plain
  // one is used, so the bold markup of the HTML part leaves no trace.
  EXPECT_EQ(alt["body"], "Grüße aus Köln\n\nSee you on Friday.");
  EXPECT_EQ(alt["subject"], "Grüße aus Köln");
  EXPECT_EQ(alt["sender_name"], "Jürgen Müller");
  EXPECT_EQ(alt["sender_raw"], "juergen@example.org");
  EXPECT_EQ(alt["chat_id"], "juergen@example.org");
  EXPECT_EQ(alt["provider_identity"], account_identity(read_imap_settings(cfg)));
  EXPECT_EQ(alt["is_bulk"], false);
  const ordered_json& list = page["records"][1];
  // This mail has an HTML part alone, so its text is taken from the tags. Quoted-printable =F6 is
  // byte F6, which in ISO-8859-1 is "ö"; decoding it as UTF-8 would spoil the word.
  EXPECT_EQ(list["body"], "Weekly deals\n\nDeals\nSchöne Preise");
  EXPECT_EQ(list["is_bulk"], true);
  EXPECT_EQ(list["unsubscribe_mailto"], "mailto:leave@shop.example?subject=unsubscribe");
  // Maildir keeps a message's flags in its file name after ":2,", and S stands for seen. Reading
  // must leave no file with that flag, or the owner's unread mail would turn up as read in other
  // programs.
  for (const auto& name : d.file_names()) EXPECT_EQ(name.find(":2,S"), std::string::npos) << name;

  // The next page from the cursor has nothing new; the headers asked for come back.
  const ordered_json next = read_page(cfg, "INBOX", 3, validity, now, "", ordered_json::array({"2", "9"}));
  EXPECT_TRUE(next["records"].empty());
  EXPECT_EQ(next["cursor"], 3);
  EXPECT_NE(next["headers"]["2"].get<std::string>().find("Message-ID: <alt@example.org>"), std::string::npos);
  EXPECT_TRUE(next["headers"]["9"].is_null());

  // One message by its coordinates; a stale epoch or no epoch is refused.
  const ordered_json one = read_message(cfg, "INBOX", 3, validity, now);
  EXPECT_EQ(one["record"]["subject"], "Weekly deals");
  auto refusal = [](const std::function<void()>& f) {
    try {
      f();
    } catch (const ReaderRefusal& e) {
      return std::string(e.what());
    }
    return std::string("no refusal");
  };
  // A wrong epoch and a missing one are told apart: "1" is a number that no longer fits the
  // mailbox, while an empty epoch or UID 0 is no identity at all. UID 99 has a right epoch but no
  // message behind it.
  EXPECT_EQ(refusal([&] { read_message(cfg, "INBOX", 3, "1", now); }), "Mailbox identity changed");
  EXPECT_EQ(refusal([&] { read_message(cfg, "INBOX", 3, "", now); }), "Known message identity required");
  EXPECT_EQ(refusal([&] { read_message(cfg, "INBOX", 0, validity, now); }), "Known message identity required");
  EXPECT_EQ(refusal([&] { read_message(cfg, "INBOX", 99, validity, now); }), "Message unavailable");
  EXPECT_EQ(refusal([&] { read_page(cfg, "Elsewhere", 0, "", now, "", nullptr); }), "Unconfigured mailbox");
  EXPECT_EQ(refusal([&] { read_page(cfg, "INBOX", 0, "", now, "", ordered_json::array({"x"})); }), "Invalid header page");
  ordered_json injected = cfg;
  // The bad name is put into the configured list on purpose. The refusal therefore cannot come
  // from the name being unknown; it has to come from the check of the name, before its line break
  // could start a second IMAP command.
  injected["messages"]["imap"]["folders"] = ordered_json::array({"INBOX\r\nA1 DELETE INBOX"});
  EXPECT_EQ(refusal([&] { read_page(injected, "INBOX\r\nA1 DELETE INBOX", 0, "", now, "", nullptr); }),
            "Unconfigured mailbox");
  // No variable and no keychain means no password, which is refused as missing credentials. The
  // next configuration does have a password, a wrong one, and gets a different text because the
  // server was asked.
  ordered_json no_pw = cfg;
  no_pw["messages"]["imap"]["app_password_env"] = "KAVIO_TEST_NO_SUCH_VARIABLE";
  EXPECT_EQ(refusal([&] { read_page(no_pw, "INBOX", 0, "", now, "", nullptr); }), "Mail credentials unavailable");
  ordered_json wrong_pw = cfg;
  env_.set("KAVIO_TEST_WRONG_PW", std::string("wrong"));
  wrong_pw["messages"]["imap"]["app_password_env"] = "KAVIO_TEST_WRONG_PW";
  EXPECT_EQ(refusal([&] { read_page(wrong_pw, "INBOX", 0, "", now, "", nullptr); }), "Mail login failed");
}

// The blank would split the name into two IMAP arguments if it went out bare. A server that then
// looked for a mailbox called "Archive" would fail the read, so one record from "Archive 2026"
// proves the quoting.
TEST_F(MailReader, FolderNamesWithBlanksGoOutQuoted) {
  Dovecot d({}, {});
  d.deliver(road_messages()[1], "Archive 2026");
  ordered_json cfg = imap_cfg(d);
  cfg["messages"]["imap"]["folders"] = ordered_json::array({"Archive 2026"});
  const std::string now = util::iso_utc(util::SystemClock().now());
  const ordered_json page = read_page(cfg, "Archive 2026", 0, "", now, "", nullptr);
  ASSERT_EQ(page["records"].size(), 1u) << page.dump();
  EXPECT_EQ(page["records"][0]["subject"], "Grüße aus Köln");
}

// UIDVALIDITY is a number in IMAP. Were "abc" stored as the mailbox's epoch, later comparisons
// would rest on text without meaning, so the page is refused as a whole and no record is returned.
TEST_F(MailReader, ANonDigitValidityIsNoMailboxIdentity) {
  ScriptedImap server("* OK ready\r\n", mailbox_script("* OK [UIDVALIDITY abc] v\r\n", ""));
  ordered_json cfg{{"messages",
                    {{"imap",
                      {{"host", server.host()}, {"username", "u"}, {"app_password_env", "KAVIO_TEST_IMAP_PW"}}}}}};
  ReaderDeps deps;
  deps.factory = plain_transport();
  try {
    read_page(cfg, "INBOX", 0, "", "2026-03-01T12:00:00Z", "", nullptr, deps);
    ADD_FAILURE() << "no refusal";
  } catch (const ReaderRefusal& e) {
    EXPECT_EQ(std::string(e.what()), "Mailbox identity unavailable");
  }
}

// The search lists UID 1, but its FETCH reply holds flags and no body. The page then stops before
// that message: the cursor stays at 0 and failed_uid names 1, so the poll can try again and count
// the attempts. Moving the cursor here would lose the mail without a word.
TEST_F(MailReader, AMessageThatWillNotFetchEndsThePageBeforeIt) {
  ScriptedImap server("* OK ready\r\n",
                      mailbox_script("* OK [UIDVALIDITY 7] v\r\n* OK [UIDNEXT 2] n\r\n", "* 1 FETCH (UID 1 FLAGS ())\r\n"));
  ordered_json cfg{{"messages",
                    {{"imap",
                      {{"host", server.host()}, {"username", "u"}, {"app_password_env", "KAVIO_TEST_IMAP_PW"}}}}}};
  ReaderDeps deps;
  deps.factory = plain_transport();
  const ordered_json page = read_page(cfg, "INBOX", 0, "7", "2026-03-01T12:00:00Z", "", nullptr, deps);
  EXPECT_TRUE(page["records"].empty());
  EXPECT_EQ(page["cursor"], 0);
  EXPECT_EQ(page["failed_uid"], 1);
}

// ---------------------------------------------------------------- the poll

NativeCall in_process_reader() {
  // Stands in for the call to the native server by running read_page in this process with the same
  // named arguments. Checking source and tool here keeps the poll's side of that contract tested.
  // No dependencies are passed, so the reader builds its own TLS connection from the
  // configuration.
  return [](store::Db&, const ordered_json& cfg, const util::Clock&, const std::string& source, const std::string& tool,
            const ordered_json& a) -> ordered_json {
    EXPECT_EQ(source, "mail-reader");
    EXPECT_EQ(tool, "mail_page");
    return read_page(cfg, a["folder"].get<std::string>(), a["cursor"].get<long long>(), a["validity"].get<std::string>(),
                     a["now"].get<std::string>(), a["since"].get<std::string>(), a["header_uids"]);
  };
}

// The error code makes a folder that is not there an empty result. Directory order is unspecified,
// so the records are sorted by id for the tests to index them. The order is that of text:
// "INBOX:10" would come before "INBOX:2", which does not matter while the tests stay with
// one-digit UIDs.
std::vector<ordered_json> spooled(const fs::path& folder) {
  std::vector<ordered_json> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    if (e.path().extension() != ".ndjson") continue;
    std::ifstream in(e.path());
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(ordered_json::parse(line));
  }
  std::sort(out.begin(), out.end(), [](const ordered_json& a, const ordered_json& b) {
    return a["source_record_id"].get<std::string>() < b["source_record_id"].get<std::string>();
  });
  return out;
}

// The first half proves one mailbox and the second changes the user name in the same database.
// Cursors and epochs describe one account's mailbox, so keeping them for another account would
// skip or misname its messages.
TEST_F(MailReader, ThePollSpoolsProvesAndForgetsASwitchedMailbox) {
  Dovecot d({}, road_messages());
  ordered_json cfg = imap_cfg(d);
  cfg["messages"]["spool_dir"] = root_.string();
  const util::SystemClock clock;
  auto con = open();
  EXPECT_EQ(poll_mail(con, cfg, clock, in_process_reader()), 2);
  const auto records = spooled(root_ / "mail");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["source_record_id"], "INBOX:2");
  EXPECT_EQ(records[1]["source_record_id"], "INBOX:3");
  // The raw UID is replaced by source_record_id on the way to the spool, since the bare number
  // would mean nothing without its folder.
  EXPECT_FALSE(records[0].contains("uid"));
  EXPECT_EQ(store::kv_get(con, "imap.uid.INBOX"), "3");
  const auto validity = store::kv_get(con, "imap.uidvalidity.INBOX");
  ASSERT_TRUE(validity);
  // On the first successful poll the current and the initial validity are equal. The initial one
  // is kept apart because an id such as INBOX:2 carries no epoch of its own, and the repair looks
  // it up there.
  EXPECT_EQ(store::kv_get(con, "imap.initial_uidvalidity.INBOX"), validity);
  EXPECT_FALSE(store::kv_get(con, "imap.mcp_backfill_since.INBOX"));
  EXPECT_EQ(store::kv_get(con, "mail.proof_identity"), account_identity(read_imap_settings(cfg)));
  EXPECT_TRUE(con.scalar_text("SELECT last_ok FROM heartbeats WHERE connector = 'mail'"));
  // Not owed, as the stored proof matches these settings. The callback returns true here, so the
  // false result comes from the proof and not from the callback.
  EXPECT_FALSE(mail_poll_owed(con, read_imap_settings(cfg), [](store::Db&) { return true; }));

  // Another user name: cursors, validities and the proof go; the first
  // validity stays; the poll is owed again.
  ordered_json other = cfg;
  other["messages"]["imap"]["username"] = "someone-else";
  EXPECT_TRUE(mail_poll_owed(con, read_imap_settings(other), [](store::Db&) { return true; }));
  // Same changed settings, opposite callback: the answer turns to false, so a changed account
  // alone does not make a poll owed.
  EXPECT_FALSE(mail_poll_owed(con, read_imap_settings(other), [](store::Db&) { return false; }));
  // The server knows no such user, so the poll ends in a refusal. The checks that follow show that
  // the old account's state is forgotten all the same and does not wait for a successful login.
  EXPECT_THROW(poll_mail(con, other, clock, in_process_reader()), ReaderRefusal);
  EXPECT_FALSE(store::kv_get(con, "imap.uid.INBOX"));
  EXPECT_FALSE(store::kv_get(con, "imap.uidvalidity.INBOX"));
  EXPECT_FALSE(store::kv_get(con, "mail.proof_identity"));
  EXPECT_EQ(store::kv_get(con, "imap.initial_uidvalidity.INBOX"), validity);
  EXPECT_FALSE(con.scalar_text("SELECT last_ok FROM heartbeats WHERE connector = 'mail'"));
}

// The reader is a stub that reports UID 5 as failing on each call, so the host in the
// configuration is not contacted. The poll has to remember the failures between calls, since the
// stub's answer gives no count.
TEST_F(MailReader, AFailingUidIsRetriedOnThreePollsThenPassedOver) {
  ordered_json cfg{{"messages",
                    {{"spool_dir", root_.string()},
                     {"imap", {{"host", "127.0.0.1:1"}, {"username", "u"}, {"folders", ordered_json::array({"INBOX"})}}}}}};
  int calls = 0;
  const NativeCall failing = [&](store::Db&, const ordered_json&, const util::Clock&, const std::string&, const std::string&,
                                 const ordered_json& a) -> ordered_json {
    ++calls;
    // The cursor sent must still be 4 on every call, also on the one that finally passes the
    // message over. It moves to 5 after that reply.
    EXPECT_EQ(a["cursor"], 4);
    return ordered_json{{"records", ordered_json::array()}, {"cursor", 4},       {"validity", "7"},
                        {"headers", ordered_json::object()}, {"has_more", true}, {"failed_uid", 5}};
  };
  auto con = open();
  store::kv_set(con, "imap.uid.INBOX", "4");
  store::kv_set(con, "imap.uidvalidity.INBOX", "7");
  con.commit();
  // Each of these polls leaves the cursor at 4. The one after the loop is number FETCH_RETRIES + 1
  // and writes 5. The call count also shows that a poll asks once and stops at the failure,
  // although the reply says has_more.
  for (int poll = 1; poll <= FETCH_RETRIES; ++poll) {
    poll_mail(con, cfg, clock_, failing);
    EXPECT_EQ(store::kv_get(con, "imap.uid.INBOX"), "4") << poll;
  }
  poll_mail(con, cfg, clock_, failing);
  EXPECT_EQ(calls, FETCH_RETRIES + 1);
  EXPECT_EQ(store::kv_get(con, "imap.uid.INBOX"), "5");
  // The skipped message leaves a trace in the heartbeat with its folder and UID, so the gap in the
  // stored mail can be found later.
  EXPECT_EQ(con.scalar_text("SELECT last_error FROM heartbeats WHERE connector = 'mail'"), "message_skipped: INBOX UID 5");
}

TEST_F(MailReader, TheDirectPollReadsOverItsOwnConnection) {
  Dovecot d({}, road_messages());
  ordered_json cfg = imap_cfg(d);
  cfg["messages"]["spool_dir"] = root_.string();
  auto con = open();
  // This poll is meant to use its own connection, so the native call is a trap: reaching it fails
  // the test. It still returns an object because the type asks for one.
  const NativeCall unused = [](store::Db&, const ordered_json&, const util::Clock&, const std::string&, const std::string&,
                               const ordered_json&) -> ordered_json {
    ADD_FAILURE() << "the direct poll called the native server";
    return ordered_json::object();
  };
  const util::SystemClock clock;
  EXPECT_EQ(poll_imap(con, cfg, clock, unused, tls_transport(d.ca_file().string())), 2);
  EXPECT_EQ(store::kv_get(con, "imap.uid.INBOX"), "3");
  const auto records = spooled(root_ / "mail");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["source_record_id"], "INBOX:2");
  EXPECT_EQ(records[0]["attachments_meta"], ordered_json::array());
  EXPECT_EQ(records[1]["is_bulk"], true);
  // "UID 4:*" answers the highest UID, 3: nothing new, the cursor stays.
  EXPECT_EQ(poll_imap(con, cfg, clock, unused, tls_transport(d.ca_file().string())), 0);
  EXPECT_EQ(store::kv_get(con, "imap.uid.INBOX"), "3");
  // A later message with an old date is spooled once the folder has a cursor.
  d.deliver(road_messages()[0]);
  EXPECT_EQ(poll_imap(con, cfg, clock, unused, tls_transport(d.ca_file().string())), 1);
  EXPECT_EQ(store::kv_get(con, "imap.uid.INBOX"), "4");
  // A failure is one line without server text; the count so far comes back.
  ::testing::internal::CaptureStderr();
  // An empty CA path makes the TLS handshake fail. The direct poll reports that on standard error
  // and returns 0 instead of throwing, unlike poll_mail, which lets a refusal through to its
  // caller.
  EXPECT_EQ(poll_imap(con, cfg, clock, unused, tls_transport("")), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "quendo: imap poll failed: imap_tls_failed\n");
}

// A mail answered in a conversation, asking for replies elsewhere.
std::string threaded_message() {
  // The References header is made awkward: it is folded over two lines, holds a word that is no id
  // and repeats its first id. The tests expect the ids alone, each once and in first-seen order:
  // first.1, then second.2. In-Reply-To names an id that is already in the chain, so it adds
  // nothing.
  return "From: Sam Reed <sam@example.org>\nTo: fixture@example.org\nReply-To: Lease Desk <desk@example.org>\n"
         "Subject: Lease\nDate: " +
         rfc_date(std::time(nullptr) - 3600) +
         "\nMessage-ID: <lease.9@mail.example.org>\n"
         "References: <first.1@mail.example.org>\n <second.2@mail.example.org> junk <first.1@mail.example.org>\n"
         "In-Reply-To: <second.2@mail.example.org>\n\nThe lease is ready to sign.\n";
}

TEST_F(MailReader, AnImapMailKeepsItsIdReplyToAndReferencesOnItsRow) {
  // The second mail has neither Reply-To nor References, and so shows what absent headers leave
  // behind: null columns and not empty strings.
  Dovecot d({}, {threaded_message(), road_messages()[2]});
  ordered_json cfg = imap_cfg(d);
  cfg["messages"]["spool_dir"] = root_.string();
  auto con = open();
  const NativeCall unused = [](store::Db&, const ordered_json&, const util::Clock&, const std::string&, const std::string&,
                               const ordered_json&) -> ordered_json { return ordered_json::object(); };
  ASSERT_EQ(poll_imap(con, cfg, util::SystemClock(), unused, tls_transport(d.ca_file().string())), 2);
  const auto records = spooled(root_ / "mail");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["message_id"], "<lease.9@mail.example.org>");
  EXPECT_EQ(records[0]["reply_to"], "desk@example.org");
  EXPECT_EQ(records[0]["references"], "<first.1@mail.example.org> <second.2@mail.example.org>");
  // The spooled line goes through the same insertion the program uses, so the test covers the
  // whole way from the header to the column. Each record has to add exactly one row.
  for (const auto& r : records) ASSERT_EQ(spool::inserted_from_line(con, r.dump(), "mail"), 1) << r.dump();
  con.commit();
  const auto row = con.query_one("SELECT message_id, reply_to, mail_references FROM messages WHERE source_record_id = 'INBOX:1'");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->opt_text("message_id"), "<lease.9@mail.example.org>");
  EXPECT_EQ(row->opt_text("reply_to"), "desk@example.org");
  EXPECT_EQ(row->opt_text("mail_references"), "<first.1@mail.example.org> <second.2@mail.example.org>");
  // The list mail names no Reply-To and no chain.
  const auto list = con.query_one("SELECT message_id, reply_to, mail_references FROM messages WHERE source_record_id = 'INBOX:2'");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->opt_text("message_id"), "<list@shop.example>");
  EXPECT_TRUE(list->is_null("reply_to"));
  EXPECT_TRUE(list->is_null("mail_references"));

  // The native reader's page carries the same fields.
  const std::string now = util::iso_utc(util::SystemClock().now());
  // The direct poll and the native reader build their records on separate roads, so the fields are
  // checked on both.
  const ordered_json page =
      read_page(cfg, "INBOX", 0, "", now, util::iso_utc(_backfill_cutoff(read_imap_settings(cfg), util::SystemClock())), nullptr);
  ASSERT_EQ(page["records"].size(), 2u) << page.dump();
  EXPECT_EQ(page["records"][0]["message_id"], "<lease.9@mail.example.org>");
  EXPECT_EQ(page["records"][0]["reply_to"], "desk@example.org");
  EXPECT_EQ(page["records"][0]["references"], "<first.1@mail.example.org> <second.2@mail.example.org>");
}

TEST_F(MailReader, HeaderBackfillFillsWhatAReplyNeedsFromTheSameSenderOnly) {
  auto con = open();
  for (const auto& [id, sender] : std::vector<std::pair<std::string, std::string>>{
           {"INBOX:5", "Sam@Example.org"}, {"INBOX:6", "other@example.org"}})
    con.exec("INSERT INTO messages (source, source_record_id, sender_raw, ts, body, headers_captured)"
             " VALUES ('mail', ?, ?, '2026-03-01T10:00:00Z', 'b', 0)",
             {id, sender});
  con.exec("INSERT INTO messages (source, source_record_id, sender_raw, ts, body, headers_captured, message_id)"
           " VALUES ('mail', 'INBOX:7', 'sam@example.org', '2026-03-01T10:00:00Z', 'b', 0, '<kept@example.org>')");
  con.commit();
  std::string headers = threaded_message();
  // Keeps the header block with its closing empty line: find gives the position of the first
  // "\n\n" and the + 2 includes both line breaks.
  headers = headers.substr(0, headers.find("\n\n") + 2);
  const auto [marked, bulk] =
      backfill_folder(con, [&](const std::string&) -> std::optional<std::string> { return headers; }, "INBOX");
  // All three rows count as marked, also the one that took nothing from the headers. A row left
  // unmarked would be fetched again on every run.
  EXPECT_EQ(marked, 3);
  EXPECT_EQ(bulk, 0);
  const auto same = con.query_one("SELECT message_id, reply_to, mail_references FROM messages WHERE source_record_id = 'INBOX:5'");
  EXPECT_EQ(same->opt_text("message_id"), "<lease.9@mail.example.org>");
  EXPECT_EQ(same->opt_text("reply_to"), "desk@example.org");
  EXPECT_EQ(same->opt_text("mail_references"), "<first.1@mail.example.org> <second.2@mail.example.org>");
  // Another sender's row at that UID is another message: left without.
  const auto other = con.query_one("SELECT message_id, reply_to FROM messages WHERE source_record_id = 'INBOX:6'");
  EXPECT_TRUE(other->is_null("message_id"));
  EXPECT_TRUE(other->is_null("reply_to"));
  // What a row holds already stays.
  EXPECT_EQ(con.scalar_text("SELECT message_id FROM messages WHERE source_record_id = 'INBOX:7'"), "<kept@example.org>");
}

// ---------------------------------------------------------------- headers

TEST_F(MailReader, HeaderBackfillMarksEveryPendingRow) {
  // The four rows take four ways. INBOX:abc has no usable UID and is marked without a fetch,
  // INBOX:5 gets its headers, INBOX:6 fails to fetch and is marked all the same, and Other:7
  // belongs to another folder and stays as it is. That gives 3 marked, 1 bulk and 1 row still
  // uncaptured.
  auto con = open();
  for (const char* id : {"INBOX:abc", "INBOX:5", "INBOX:6", "Other:7"})
    con.exec("INSERT INTO messages (source, source_record_id, sender_raw, ts, body, headers_captured)"
             " VALUES ('mail', ?, 'a@example.org', '2026-03-01T10:00:00Z', 'b', 0)",
             {id});
  con.commit();
  std::vector<std::string> fetched;
  ::testing::internal::CaptureStderr();
  const auto [marked, bulk] = backfill_folder(
      con,
      [&](const std::string& uid) -> std::optional<std::string> {
        fetched.push_back(uid);
        // The exception must not end the run or leave the row pending. The error goes to standard
        // error and the row is marked, so a message that is gone is not asked for again.
        if (uid == "6") throw std::runtime_error("gone");
        return std::string("List-Unsubscribe: <mailto:u@example.org>\r\nList-Id: <l.example.org>\r\n\r\n");
      },
      "INBOX");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(marked, 3);
  EXPECT_EQ(bulk, 1);
  EXPECT_EQ(fetched, (std::vector<std::string>{"5", "6"}));
  EXPECT_NE(err.find("quendo: header backfill failed for message "), std::string::npos) << err;
  EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM messages WHERE headers_captured = 0"), 1);
  EXPECT_EQ(con.scalar_int("SELECT is_bulk FROM messages WHERE source_record_id = 'INBOX:5'"), 1);
  EXPECT_EQ(con.scalar_text("SELECT unsubscribe_mailto FROM messages WHERE source_record_id = 'INBOX:5'"),
            "mailto:u@example.org");
  // A row marked without headers gets 0 for is_bulk: nothing is known that would make it bulk
  // mail.
  EXPECT_EQ(con.scalar_int("SELECT is_bulk FROM messages WHERE source_record_id = 'INBOX:abc'"), 0);
  EXPECT_TRUE(pending(con, "INBOX").empty());
}

TEST_F(MailReader, TheRecordGateMarksMailThatCarriesItsVerdict) {
  // What decides is whether the record has an is_bulk key and not its value: the first line says
  // false and still counts as captured. The second has no key, so its headers remain to be fetched
  // by the backfill.
  auto con = open();
  spool::LineGate gate(con);
  auto line = [](const char* id, bool with_verdict) {
    ordered_json r{{"source", "mail"},       {"source_record_id", id}, {"sender_raw", "a@example.org"},
                   {"ts", "2026-03-01T10:00:00Z"}, {"body", "b"}};
    if (with_verdict) r["is_bulk"] = false;
    return r.dump();
  };
  EXPECT_EQ(gate.run(line("INBOX:1", true), "mail"), spool::LineOutcome::Inserted);
  EXPECT_EQ(gate.run(line("INBOX:2", false), "mail"), spool::LineOutcome::Inserted);
  con.commit();
  EXPECT_EQ(con.scalar_int("SELECT headers_captured FROM messages WHERE source_record_id = 'INBOX:1'"), 1);
  EXPECT_EQ(con.scalar_int("SELECT headers_captured FROM messages WHERE source_record_id = 'INBOX:2'"), 0);
}

// ---------------------------------------------------------------- repair

TEST_F(MailReader, RepairCoordinatesNeedOneFolderAndAKnownEpoch) {
  // The second folder name is chosen to collide with ids that carry an epoch. "INBOX:2" is a
  // folder here, while in "INBOX:2:5" the 2 could also be the epoch of INBOX.
  ordered_json cfg{{"messages",
                    {{"imap", {{"host", "imap.example.org"}, {"username", "u"}, {"folders", ordered_json::array({"INBOX", "INBOX:2"})}}}}}};
  auto con = open();
  // The table is emptied first, so the query that follows has one row to return. An identity of
  // nullopt is stored as null, which is how a row without a recorded account looks.
  auto row = [&](const std::string& id, const std::optional<std::string>& identity) {
    con.exec("DELETE FROM messages");
    con.exec("INSERT INTO messages (source, source_record_id, sender_raw, ts, body, provider_identity)"
             " VALUES ('mail', ?, 'a@example.org', '2026-03-01T10:00:00Z', 'b', ?)",
             {id, identity});
    con.commit();
    return *con.query_one("SELECT * FROM messages");
  };
  // Folds success and refusal into one string, so each check below is a single comparison:
  // "INBOX|42|7" is folder, UID and epoch, and anything else is the error text.
  auto outcome = [&](const store::Row& r) -> std::string {
    try {
      const auto c = repair::coordinates(con, read_imap_settings(cfg), r);
      return c.folder + "|" + std::to_string(c.uid) + "|" + c.epoch;
    } catch (const util::ValueError& e) {
      return e.what();
    }
  };
  EXPECT_EQ(outcome(row("INBOX:42", std::nullopt)), "mail_identity_unknown");
  store::kv_set(con, "imap.initial_uidvalidity.INBOX", "7");
  con.commit();
  EXPECT_EQ(outcome(row("INBOX:42", std::nullopt)), "INBOX|42|7");
  // An epoch inside the id is used as it stands. The result has 9, although 7 is stored as the
  // folder's initial validity, and that one serves just the ids without an epoch.
  EXPECT_EQ(outcome(row("INBOX:9:42", std::nullopt)), "INBOX|42|9");
  // "INBOX:2:5" reads as INBOX epoch 2 UID 5 and as folder "INBOX:2" UID 5.
  store::kv_set(con, "imap.initial_uidvalidity.INBOX:2", "3");
  con.commit();
  EXPECT_EQ(outcome(row("INBOX:2:5", std::nullopt)), "mail_identity_unknown");
  EXPECT_EQ(outcome(row("INBOX:0", std::nullopt)), "mail_identity_unknown");
  // The identity is not the one of the current settings, so the coordinates would point into
  // another account's mailbox. This is refused even though folder, UID and epoch are all known.
  EXPECT_EQ(outcome(row("INBOX:42", std::string(64, 'a'))), "mail_account_changed");
  EXPECT_EQ(outcome(row("INBOX:42", account_identity(read_imap_settings(cfg)))), "INBOX|42|7");
}

TEST(MailRepair, SamePayloadAndFingerprints) {
  struct Case {
    const char* old_body;
    const char* new_body;
    const char* subject;
    bool same;
  };
  // The first line is compared as a subject and the rest as text, and both have to agree. Encoded
  // words, line endings, letter case and runs of blanks do not count, as rows two and three show.
  // Without a line break there is no subject line to compare, and an empty subject proves nothing,
  // so the last two rows are false although their bodies are identical.
  const Case cases[] = {
      {"=?utf-8?Q?Gr=C3=BC=C3=9Fe?=\r\nBody text\r\n", "Grüße\n\nOther text", "Grüße", false},
      {"=?utf-8?Q?Gr=C3=BC=C3=9Fe?=\r\nBody text\r\n", "Grüße\nBody text", "Grüße", true},
      {"GRÜSSE   aus\nText", "grüsse aus\nText", "grüsse aus", true},
      {"Other subject\nText", "Subject\nText", "Subject", false},
      {"No line break", "No line break", "No line break", false},
      {"S\nText", "S\nText", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(repair::same_payload(c.old_body, c.new_body, c.subject), c.same) << c.old_body;
  // Sorted keys, ", " and ": ", non-ASCII as itself.
  EXPECT_EQ(repair::fingerprint(ordered_json{{"b", 1}, {"a", "ä"}}), util::sha256_hex("{\"a\": \"ä\", \"b\": 1}"));
}

// Sets up one stored row and a stub reader whose record can be made to agree with it or differ
// from it. Sender, time and account identity are the same on both sides, so a test varies body,
// subject, stored identity or the processed flag and can tell which one changed the result.
class MailRepairRoad : public MailReader {
 protected:
  // One stored row and a reader that answers with `record`.
  long long store_row(const std::string& id, const std::string& body, const std::optional<std::string>& subject,
                      const std::optional<std::string>& identity, int processed = 0) {
    // The row is written through a connection of its own and committed, so the test's connection
    // sees it. source_revision starts at 1, and the first repair is therefore expected to make it
    // 2. The initial validity of 7 gives an id such as INBOX:2 its epoch; without it the
    // coordinates would be unknown.
    auto con = open();
    con.exec("INSERT INTO messages (source, source_record_id, sender_raw, ts, body, subject, provider_identity, processed,"
             " source_revision) VALUES ('mail', ?, 'ana@example.org', ?, ?, ?, ?, ?, 1)",
             {id, util::iso_utc(clock_.now() - std::chrono::hours(1)), body, subject, identity, processed});
    const long long row = con.last_insert_rowid();
    store::kv_set(con, "imap.initial_uidvalidity.INBOX", "7");
    con.commit();
    return row;
  }
  ordered_json cfg() const {
    return ordered_json{{"messages", {{"imap", {{"host", "imap.example.org"}, {"username", "fixture@example.org"}}}}}};
  }
  NativeCall reader(std::string body, std::string subject) {
    // The lambda uses this object's clock and counter, so it must not outlive the test. It returns
    // the UID and epoch it was asked for, which makes the answer fit the request, and takes the
    // identity from the configuration it is given.
    return [this, body, subject](store::Db&, const ordered_json& c, const util::Clock&, const std::string& source,
                                 const std::string& tool, const ordered_json& a) -> ordered_json {
      ++calls_;
      EXPECT_EQ(source, "mail-reader");
      EXPECT_EQ(tool, "mail_message");
      return ordered_json{{"validity", a["validity"]},
                          {"record",
                           {{"uid", a["uid"]}, {"source", "mail"}, {"sender_raw", "ana@example.org"},
                            {"ts", util::iso_utc(clock_.now() - std::chrono::hours(1))}, {"body", body},
                            {"subject", subject}, {"provider_identity", account_identity(read_imap_settings(c))}, {"is_from_me", false}}}};
    };
  }
  int calls_ = 0;
};

// The stored row lacks its subject and the reader supplies "Hello", so the first run revises it
// and the second finds nothing to do. The hook must fire once, with this row's id, while the
// transaction of the revision is still open; otherwise a crash between the two could leave replies
// standing to a text that has changed.
TEST_F(MailRepairRoad, ARevisionWithdrawsTheRepliesToTheMessageInItsOwnTransaction) {
  const long long id = store_row("INBOX:2", "Hello\n\nBody.", std::nullopt, account_identity(read_imap_settings(cfg())));
  std::vector<std::pair<long long, std::string>> calls;
  bool inside = false;
  repair::set_reply_invalidation([&](store::Db& con, const util::Clock&, long long message_id, const std::string& reason) {
    calls.emplace_back(message_id, reason);
    inside = con.in_transaction();
  });
  auto con = open();
  EXPECT_EQ(repair::pending(con, cfg(), clock_, reader("Hello\n\nBody.", "Hello")), 1);
  EXPECT_EQ(repair::pending(con, cfg(), clock_, reader("Hello\n\nBody.", "Hello")), 0);
  // The hook outlives the test and captured its local variables by reference. It is cleared here,
  // before they go away, or a later repair would call into a dead stack frame.
  repair::set_reply_invalidation({});
  EXPECT_EQ(calls, (std::vector<std::pair<long long, std::string>>{{id, "message_source_revised"}}));
  EXPECT_TRUE(inside);
}

// Body and identity match what the reader returns, and only the subject is missing, so the repair
// may write it back. The binding "recorded_account" says that the proof rests on the account
// stored with the row.
TEST_F(MailRepairRoad, AClearedSubjectIsRestoredOnceUnderAudit) {
  const std::string identity = account_identity(read_imap_settings(cfg()));
  const long long id = store_row("INBOX:2", "Hello\n\nBody.", std::nullopt, identity);
  auto con = open();
  EXPECT_EQ(repair::pending(con, cfg(), clock_, reader("Hello\n\nBody.", "Hello")), 1);
  auto rev = con.query("SELECT * FROM message_source_revisions");
  ASSERT_EQ(rev.size(), 1u);
  EXPECT_EQ(rev[0].get_text("reason"), "source_verified");
  EXPECT_EQ(rev[0].get_int("revision"), 2);
  EXPECT_EQ(rev[0].get_text("adapter"), "mail_visible_text_v2");
  const ordered_json verification = ordered_json::parse(rev[0].get_text("verification"));
  EXPECT_EQ(verification["binding"], "recorded_account");
  EXPECT_EQ(verification["epoch"], "7");
  EXPECT_EQ(con.scalar_text("SELECT subject FROM messages WHERE id = ?", {id}), "Hello");
  EXPECT_EQ(con.scalar_int("SELECT source_revision FROM messages WHERE id = ?", {id}), 2);
  EXPECT_EQ(repair::pending(con, cfg(), clock_, reader("Hello\n\nBody.", "Hello")), 0);
  EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM message_source_revisions"), 1);
  // Two runs, one call: the second run does not select the row again, so it does not trouble the
  // mail server either.
  EXPECT_EQ(calls_, 1);
}

// The row is marked as processed, so its text may already have been acted on. The new text is kept
// out of the message and recorded as a deferred revision, which still counts as 1 in the result.
// Having no retry time means that the row is settled.
TEST_F(MailRepairRoad, AProcessedBodyChangeIsDeferredOnce) {
  const std::string identity = account_identity(read_imap_settings(cfg()));
  const long long id = store_row("INBOX:3", "Old text", std::nullopt, identity, 1);
  auto con = open();
  EXPECT_EQ(repair::pending(con, cfg(), clock_, reader("New\n\nNew text", "New")), 1);
  EXPECT_EQ(con.scalar_text("SELECT body FROM messages WHERE id = ?", {id}), "Old text");
  EXPECT_EQ(con.scalar_text("SELECT reason FROM message_repair_status WHERE message_id = ?", {id}), "content_deferred");
  EXPECT_FALSE(con.scalar_text("SELECT retry_at FROM message_repair_status WHERE message_id = ?", {id}));
  // Selected again only by a due retry: none here, so no second revision.
  con.exec("UPDATE message_repair_status SET retry_at = ? WHERE message_id = ?", {util::iso_utc(clock_.now()), id});
  con.commit();
  // With a due retry set by hand the row is looked at again, but the reader returns the same
  // content. The result is 0 and the count below stays at 1, so repeated retries do not pile up
  // equal revisions.
  EXPECT_EQ(repair::pending(con, cfg(), clock_, reader("New\n\nNew text", "New")), 0);
  EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM message_source_revisions WHERE message_id = ?", {id}), 1);
}

// The row has no recorded account, so other evidence has to tie it to the server's message. The
// first line of the stored body equals the fetched subject, which is long and specific enough to
// serve as that proof. The text below it differs, hence "content_deferred" and not a direct
// repair.
TEST_F(MailRepairRoad, LegacyRowsNeedExactCapturedContent) {
  const std::string subject = "Your quarterly statement is now ready";
  const long long id = store_row("INBOX:4", subject + "\nOld capture", std::nullopt, std::nullopt);
  auto con = open();
  EXPECT_EQ(repair::pending(con, cfg(), clock_, reader(subject + "\n\nFresh text", subject)), 1);
  auto rev = con.query_one("SELECT verification, reason FROM message_source_revisions WHERE message_id = ?", {id});
  ASSERT_TRUE(rev);
  EXPECT_EQ(rev->get_text("reason"), "content_deferred");
  const ordered_json v = ordered_json::parse(rev->get_text("verification"));
  EXPECT_EQ(v["binding"], "legacy_envelope_verified");
  EXPECT_EQ(v["matched"], "captured_subject");
  // A generic subject never verifies by subject.
  const long long other = store_row("INBOX:5", "Your order confirmation\nx", std::nullopt, std::nullopt);
  // This subject matches its row just as exactly, yet many mails could carry it. The row is not
  // tied to the server's message and the reason is recorded instead. The 0 also shows that the
  // first row, settled above, is not taken up again.
  EXPECT_EQ(repair::pending(con, cfg(), clock_, reader("Your order confirmation\n\ny", "Your order confirmation")), 0);
  EXPECT_EQ(con.scalar_text("SELECT reason FROM message_repair_status WHERE message_id = ?", {other}),
            "source_identity_unverified");
}

// ---------------------------------------------------------------- the program

class MailRoad : public MailReader {
 protected:
  // `wrapper` runs the program under another (/usr/bin/time -v).
  util::ProcessResult core(const std::vector<std::string>& args, bool with_password = true,
                           const std::vector<std::string>& wrapper = {}) {
    // KAVIO_BUILD_DIR has to be set, as the program is found below it. The expectation reports a
    // missing value but does not leave the function, so the path is built with an empty string in
    // place of a null pointer, which std::string does not accept.
    const char* build = std::getenv("KAVIO_BUILD_DIR");
    EXPECT_NE(build, nullptr);
    std::map<std::string, std::string> env{{"HOME", dir_.string()},   {"PATH", "/usr/bin:/bin"},
                                           {"QUENDO_DB", db_},       {"QUENDO_CONFIG", cfg_path_},
                                           {"KAVIO_KEYCHAIN", "file"}, {"LANG", "C.UTF-8"}};
    // Leaving this variable out is how a test runs the program without a password. The keychain is
    // set to a file, and HOME points into the test's folder, so the owner's real store is not
    // involved.
    if (with_password) env["QUENDO_IMAP_PW"] = "fixture-imap-secret";
    util::ProcessOptions opts;
    opts.env = env;
    opts.timeout = std::chrono::seconds(120);
    // The wrapper's words come first, then the program, then its arguments. For the memory test
    // that gives "/usr/bin/time -v .../core/kavio-core run messages".
    std::vector<std::string> argv = wrapper;
    argv.push_back(std::string(build ? build : "") + "/core/kavio-core");
    argv.insert(argv.end(), args.begin(), args.end());
    return util::run_process(argv, opts);
  }
  void configure(const Dovecot& d, const std::string& password = "fixture-imap-secret") {
    (void)password;
    // Appends to the file with two blanks of indent, so the configuration must already end inside
    // its messages block. A test that adds another imap key has to call this first and then append
    // with four blanks, as the one for refused folders does.
    std::ofstream(cfg_path_, std::ios::app) << "  imap:\n    host: '127.0.0.1:" << d.port() << "'\n    username: "
                                            << d.login().user << "\n    ca_file: " << d.ca_file().string() << "\n";
  }
};

TEST_F(MailRoad, TestLoginPrintsTheCodeAndExits) {
  Dovecot d;
  // Run before configure on purpose: without a host and a user name the command has to say so and
  // exit with 1 before it tries a connection.
  auto no_host = core({"mail", "test-login"});
  EXPECT_EQ(no_host.exit_code, 1);
  EXPECT_NE(no_host.error_output.find("quendo: messages.imap.host and messages.imap.username must be set first"),
            std::string::npos)
      << no_host.error_output;
  configure(d);
  auto ok = core({"mail", "test-login"});
  EXPECT_EQ(ok.exit_code, 0) << ok.error_output;
  EXPECT_EQ(ok.output, "ok: Login succeeded.\n");
  // Same configuration, no password: the message goes to standard error and standard output stays
  // empty, so a caller that reads the status line from there does not take the hint for a result.
  auto none = core({"mail", "test-login"}, false);
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.error_output,
            "quendo: no mail app password found in the environment or Keychain \xE2\x80\x94 save it on Set up \xE2\x86\x92 Mail\n");
  EXPECT_EQ(none.output, "");
}

// Follows one database through six runs of the program: read, repair, a run without changes,
// ingest, a reset mailbox, and the load of what was read again. Each step relies on the state the
// earlier one left, so their order cannot be changed.
TEST_F(MailRoad, RunMessagesReadsTheInboxAndIngestRereadsAfterAReset) {
  Dovecot d({}, road_messages());
  configure(d);
  auto r = core({"run", "messages"});
  ASSERT_EQ(r.exit_code, 0) << r.output << r.error_output;
  EXPECT_EQ(r.error_output.find("fixture-imap-secret"), std::string::npos);
  auto con = open();
  auto rows = con.query("SELECT source_record_id, body, sender_name, is_bulk, unsubscribe_mailto, headers_captured"
                        " FROM messages WHERE source = 'mail' ORDER BY source_record_id");
  ASSERT_EQ(rows.size(), 2u) << r.output << r.error_output;
  EXPECT_EQ(rows[0].get_text("source_record_id"), "INBOX:2");
  EXPECT_EQ(rows[0].get_text("body"), "Grüße aus Köln\n\nSee you on Friday.");
  EXPECT_EQ(rows[0].opt_text("sender_name"), "Jürgen Müller");
  EXPECT_EQ(rows[1].get_text("source_record_id"), "INBOX:3");
  EXPECT_EQ(rows[1].get_text("body"), "Weekly deals\n\nDeals\nSchöne Preise");
  EXPECT_EQ(rows[1].get_int("is_bulk"), 1);
  EXPECT_EQ(rows[1].opt_text("unsubscribe_mailto"), "mailto:leave@shop.example?subject=unsubscribe");
  for (const auto& row : rows) EXPECT_EQ(row.get_int("headers_captured"), 1);
  EXPECT_EQ(store::kv_get(con, "imap.uid.INBOX"), "3");
  EXPECT_TRUE(con.scalar_text("SELECT last_ok FROM heartbeats WHERE connector = 'mail'"));
  for (const auto& name : d.file_names()) EXPECT_EQ(name.find(":2,S"), std::string::npos) << name;

  // A stored row whose subject was cleared is proved and restored once.
  con.exec("UPDATE messages SET subject = NULL WHERE source_record_id = 'INBOX:2'");
  con.commit();
  auto repaired = core({"run", "messages"});
  ASSERT_EQ(repaired.exit_code, 0) << repaired.error_output;
  auto rev = con.query("SELECT reason, verification FROM message_source_revisions");
  ASSERT_EQ(rev.size(), 1u) << repaired.output << repaired.error_output;
  EXPECT_EQ(rev[0].get_text("reason"), "source_verified");
  EXPECT_EQ(ordered_json::parse(rev[0].get_text("verification"))["binding"], "recorded_account");
  EXPECT_EQ(con.scalar_text("SELECT subject FROM messages WHERE source_record_id = 'INBOX:2'"), "Grüße aus Köln");
  EXPECT_EQ(con.scalar_int("SELECT source_revision FROM messages WHERE source_record_id = 'INBOX:2'"), 2);
  ASSERT_EQ(core({"run", "messages"}).exit_code, 0);
  EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM message_source_revisions"), 1);

  auto ingest = core({"run", "ingest"});
  ASSERT_EQ(ingest.exit_code, 0) << ingest.error_output;
  // The messages run has already moved the cursor to 3, so the ingest has no new mail to report.
  EXPECT_NE(ingest.output.find(", 0 mailed,"), std::string::npos) << ingest.output;

  const std::string old_validity = store::kv_get(con, "imap.uidvalidity.INBOX").value_or("");
  // Adding 1000 makes sure that the new validity differs from the old. With an equal value the
  // server's reset would look like no change, and the messages would not be read again.
  const unsigned long fresh = std::stoul(old_validity) + 1000;
  d.reset_uids(fresh);
  auto again = core({"run", "ingest"});
  ASSERT_EQ(again.exit_code, 0) << again.error_output;
  auto messages = core({"run", "messages"});
  ASSERT_EQ(messages.exit_code, 0) << messages.error_output;
  const std::string v = std::to_string(fresh);
  // After the reset, UID 2 may be another message than before, so the new ids carry the epoch:
  // with validity 5000 the row is "INBOX:5000:2" and does not collide with the older "INBOX:2".
  // The ingest only spools these records; the messages run that follows turns them into rows.
  EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM messages WHERE source_record_id IN (?, ?)",
                           {"INBOX:" + v + ":2", "INBOX:" + v + ":3"}),
            2)
      << again.output << again.error_output;
}

// The largest resident set of the program or any process it waited for, as
// /usr/bin/time -v reports it on standard error; -1 when absent.
long max_rss_kb(const std::string& time_report) {
  // stol starts right behind the key and stops at the line break, so "...(kbytes): 51234" gives
  // 51234. The -1 makes a missing report fail the test's check for a positive peak, where 0 or a
  // guess could pass as a good result.
  static const std::string key = "Maximum resident set size (kbytes): ";
  const auto at = time_report.find(key);
  return at == std::string::npos ? -1 : std::stol(time_report.substr(at + key.size()));
}

// Three mails of 30 MiB each put the weight in a different place: in the text, in the headers and
// in one single line. A small fourth mail comes last, to show that the reader goes on properly
// after each cut.
TEST_F(MailRoad, MessagesOfThirtyMegabytesAreReadInPartWithinTheMemoryBound) {
  const std::time_t now = std::time(nullptr);
  auto head = [&](const std::string& subject, int minutes_ago) {
    return "From: Big Sender <big@example.org>\r\nTo: fixture@example.org\r\nSubject: " + subject +
           "\r\nDate: " + rfc_date(now - 60 * minutes_ago) + "\r\nMessage-ID: <" + std::to_string(minutes_ago) +
           "@example.org>\r\n";
  };
  // 30 << 20 is 31457280 bytes. The three big mails together are then over 90 MiB, more than the
  // whole memory bound below.
  const std::size_t big = 30u << 20;
  std::string long_text = head("Long text", 40) + "Content-Type: text/plain; charset=utf-8\r\n\r\n";
  while (long_text.size() < big) long_text += "All work and no play makes a long mail.\r\n";
  std::string long_header = head("Long header", 30);
  // "X-Pad: " has 7 characters, so with 990 of padding and the line break each header line is 999
  // bytes. The header block grows through the number of lines and not through one overlong line,
  // which is the next mail's case.
  const std::string pad = "X-Pad: " + std::string(990, 'h') + "\r\n";
  while (long_header.size() < big) long_header += pad;
  long_header += "\r\nAfter the headers.\r\n";
  const std::string long_line = head("Long line", 20) + "\r\n" + std::string(big, 'a') + "\r\n";
  const std::string small = head("Small", 10) + "\r\nA short note.\r\n";
  Dovecot d({}, {long_text, long_header, long_line, small});
  configure(d);

  auto r = core({"run", "messages"}, true, {"/usr/bin/time", "-v"});
  ASSERT_EQ(r.exit_code, 0) << r.output << r.error_output;
  const long peak = max_rss_kb(r.error_output);
  ASSERT_GT(peak, 0) << r.error_output;
  // 64 * 1024 KiB is 64 MiB for the whole process. Keeping two of the big mails in memory would
  // nearly fill it, and three would break it.
  EXPECT_LE(peak, 64L * 1024) << "peak resident set of run messages, KiB";
  RecordProperty("peak_rss_kib", static_cast<int>(peak));
  auto con = open();
  auto rows = con.query("SELECT source_record_id, body, attachments_meta FROM messages WHERE source = 'mail'"
                        " ORDER BY source_record_id");
  ASSERT_EQ(rows.size(), 4u) << r.error_output;
  // A mail that was read in part says so in its attachment list: a nameless entry of type
  // message/partial with the number of bytes read. The small mail has an empty list, so the mark
  // appears just where something was cut.
  const ordered_json cut = ordered_json::array({{{"name", ""}, {"type", "message/partial"}, {"bytes_read", MAX_FETCH_BYTES}}});
  const struct {
    const char* id;
    std::string body;    // the whole body, or its start when chars is not 0
    std::size_t chars;
    ordered_json attachments;
  } want[] = {
      {"INBOX:1", "Long text\n\nAll work and no play makes a long mail.", MAX_MESSAGE_TEXT_CHARS, cut},
      // The header block passes the bytes read: no body is left.
      {"INBOX:2", "Long header\n\n", 0, cut},
      {"INBOX:3", "Long line\n\naaaa", MAX_MESSAGE_TEXT_CHARS, cut},
      {"INBOX:4", "Small\n\nA short note.\n", 0, ordered_json::array()},
  };
  for (std::size_t i = 0; i < 4; ++i) {
    const std::string body = rows[i].get_text("body");
    EXPECT_EQ(rows[i].get_text("source_record_id"), want[i].id);
    // Two ways to compare: with a character count, the expected text is the start of the body and
    // the length must hit the limit exactly; with 0, the whole body must be equal. rfind with
    // position 0 looks at the start only and so does not search a long text.
    if (want[i].chars) {
      EXPECT_EQ(body.rfind(want[i].body, 0), 0u) << want[i].id << ": " << body.substr(0, 80);
      EXPECT_EQ(body.size(), want[i].chars) << want[i].id;   // ASCII: bytes are characters
    } else {
      EXPECT_EQ(body, want[i].body) << want[i].id;
    }
    EXPECT_EQ(ordered_json::parse(rows[i].get_text("attachments_meta")), want[i].attachments) << want[i].id;
  }
  EXPECT_EQ(store::kv_get(con, "imap.uid.INBOX"), "4");
}

TEST_F(MailRoad, AFolderNameHoldingCrLfIsRefusedAloneAndTheInboxIsRead) {
  Dovecot d({}, road_messages());
  configure(d);
  // In the file the bad name has the escapes \r and \n inside double quotes, which YAML turns into
  // a real carriage return and line feed. The third name is 10000 characters long. Both must be
  // refused while INBOX, from the same list, is still read.
  std::ofstream(cfg_path_, std::ios::app) << "    folders: [\"INBOX\", \"Bad\\r\\nA1 DELETE INBOX\", \"" +
                                                 std::string(10000, 'f') + "\"]\n";
  // Taken before the first run to be compared at the end. Maildir file names include the flags, so
  // an equal list means that no message was deleted and none was flagged.
  const auto before = d.file_names();
  ASSERT_EQ(before.size(), 3u);
  auto ingest = core({"run", "ingest"});
  ASSERT_EQ(ingest.exit_code, 0) << ingest.output << ingest.error_output;
  EXPECT_NE(ingest.output.find(", 2 mailed,"), std::string::npos) << ingest.output << ingest.error_output;
  {
    auto con = open();
    EXPECT_EQ(store::kv_get(con, "imap.uid.INBOX"), "3");
    // Keys come only from checked names.
    EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM sys_kv WHERE key LIKE 'imap.%' AND key NOT LIKE '%.INBOX'"), 0);
    // Error and success stand side by side in the heartbeat: the refused names are reported, and
    // last_ok is set because INBOX was read. The doctor command has to show the same refusal text,
    // so the owner learns why a folder stays empty.
    EXPECT_EQ(con.scalar_text("SELECT last_error FROM heartbeats WHERE connector = 'mail'"), std::string(FOLDER_REFUSED));
    EXPECT_FALSE(con.scalar_text("SELECT last_ok FROM heartbeats WHERE connector = 'mail'").value_or("").empty());
  }
  // The spooled records land with the next messages run.
  ASSERT_EQ(core({"run", "messages"}).exit_code, 0);
  EXPECT_EQ(open().scalar_int("SELECT COUNT(*) FROM messages WHERE source = 'mail'"), 2);
  // Nothing was deleted or flagged on the server.
  EXPECT_EQ(d.file_names(), before);
  auto doctor = core({"doctor"});
  EXPECT_NE(doctor.output.find(FOLDER_REFUSED), std::string::npos) << doctor.output << doctor.error_output;
}

TEST(MailFolders, OneCheckForEveryFolderName) {
  // The length limit is inclusive: a name of exactly MAX_FOLDER_NAME_BYTES passes and one byte
  // more fails. CR and LF are refused each on its own, since either could end the command line for
  // a server.
  const struct {
    std::string name;
    bool ok;
  } cases[] = {
      {"INBOX", true},
      {"Archive/2026 Q1", true},
      {std::string(MAX_FOLDER_NAME_BYTES, 'f'), true},
      {std::string(MAX_FOLDER_NAME_BYTES + 1, 'f'), false},
      {"", false},
      {"Bad\r\nA1 DELETE INBOX", false},
      {"Bad\rX", false},
      {"Bad\nX", false},
      {std::string("Bad\0X", 5), false},
  };
  for (const auto& c : cases) EXPECT_EQ(folder_name_ok(c.name), c.ok) << c.name.substr(0, 20);
}

}  // namespace
}  // namespace kavio::connectors::messages::imap

// ---------------------------------------------------------------- Gmail history

namespace kavio::connectors::messages::imap {
namespace {

// The line ends are CRLF because the text is sent inside an IMAP literal, whose announced length
// counts every byte. gmail_script takes that length from this string, so the text can be changed
// without touching a number.
const char* GMAIL_MESSAGE =
    "From: Ana <ana@example.org>\r\nTo: fixture@gmail.com\r\nSubject: Lunch\r\n"
    "Date: Sun, 01 Mar 2026 10:00:00 +0000\r\nMessage-ID: <g1@example.org>\r\n\r\nSee you at noon.\r\n";

// What the scripted Gmail answers, per variant.
struct GmailScript {
  // The defaults describe a server on which everything works, and a test changes one field to get
  // one fault. The \All flag is what marks the history mailbox; its name may differ between
  // accounts, so the reader has to go by the flag.
  std::string list = "* LIST (\\HasNoChildren) \"/\" \"INBOX\"\r\n"
                     "* LIST (\\All \\HasNoChildren) \"/\" \"[Gmail]/All Mail\"\r\n";
  bool list_fails = false;
  bool ids = true;              // the fetch carries X-GM-MSGID and X-GM-THRID
  std::string inbox_hits = "* SEARCH 7\r\n";
  bool inbox_examine_fails = false;
  bool inbox_search_fails = false;
};

// A Gmail-like server: XOAUTH2, LIST flags, All Mail with UIDs 2 and 3
// (message ids 1001 and 1002, one thread), INBOX holding 1001 as UID 7.
// `seen` collects every command line.
ScriptedImap::Responder gmail_script(GmailScript g, std::shared_ptr<std::vector<std::string>> seen) {
  // Remembers which mailbox the last EXAMINE opened, since a later SEARCH does not name it. The
  // lambda's own captures are const and std::function may copy it, so the value lives behind a
  // shared pointer that every copy uses.
  auto selected = std::make_shared<std::string>();
  return [g, seen, selected](const std::string& tag, const std::string& line) -> std::string {
    seen->push_back(line);
    if (line.find("AUTHENTICATE XOAUTH2") != std::string::npos) return tag + " OK signed in\r\n";
    if (line.find(" LIST ") != std::string::npos)
      return g.list_fails ? tag + " NO no\r\n" : g.list + tag + " OK done\r\n";
    if (line.find(" EXAMINE ") != std::string::npos) {
      *selected = line.find("All Mail") != std::string::npos ? "all" : "inbox";
      if (*selected == "inbox" && g.inbox_examine_fails) return tag + " NO no\r\n";
      // The two mailboxes have different validities, 11 for All Mail and 5 for INBOX. A reader
      // that mixed them up would fail the tests, which expect both numbers in their own fields.
      const std::string validity = *selected == "all" ? "11" : "5";
      return "* 3 EXISTS\r\n* OK [UIDVALIDITY " + validity + "] v\r\n* OK [UIDNEXT 4] n\r\n" + tag +
             " OK [READ-ONLY] done\r\n";
    }
    if (line.find(" UID SEARCH ") != std::string::npos) {
      if (*selected == "all") return "* SEARCH 2 3\r\n" + tag + " OK done\r\n";
      if (g.inbox_search_fails) return tag + " BAD no\r\n";
      // Only message 1001 is in INBOX, where it is UID 7 and not 2 as in All Mail. A search for
      // 1002 gets an empty result, which is a normal answer: the mail was archived.
      if (line.find("X-GM-MSGID 1001") != std::string::npos) return g.inbox_hits + tag + " OK done\r\n";
      return "* SEARCH\r\n" + tag + " OK done\r\n";
    }
    if (line.find(" UID FETCH ") != std::string::npos) {
      // The blank after the 2 keeps a longer UID such as 20 from matching. Everything else is
      // answered as UID 3, which is enough because the search offers no other.
      const std::string uid = line.find("UID FETCH 2 ") != std::string::npos ? "2" : "3";
      const std::string body = GMAIL_MESSAGE;
      // The id is put together from "100" and one more digit: UID 2 becomes 1001 and UID 3 becomes
      // 1002. Both share thread 900, so the two mails belong to one conversation.
      const std::string ids = g.ids ? " X-GM-MSGID 100" + std::string(uid == "2" ? "1" : "2") + " X-GM-THRID 900" : "";
      return "* " + uid + " FETCH (UID " + uid + ids + " BODY[] {" + std::to_string(body.size()) + "}\r\n" + body +
             ")\r\n" + tag + " OK done\r\n";
    }
    if (line.find(" LOGOUT") != std::string::npos) return "* BYE\r\n" + tag + " OK bye\r\n";
    return tag + " BAD unknown\r\n";
  };
}

ordered_json gmail_cfg(const std::string& host) {
  return ordered_json{{"messages",
                       {{"imap", {{"host", host}, {"username", "fixture@gmail.com"}, {"auth", "google"}}}}}};
}

// The default argument is made anew on each call, so tests that do not count tokens do not share a
// counter. The account is checked inside the callback, because a token fetched for another user
// would still look valid to the script.
ReaderDeps gmail_deps(std::shared_ptr<int> tokens = std::make_shared<int>(0)) {
  ReaderDeps deps;
  deps.factory = plain_transport();
  deps.google_token = [tokens](const ordered_json&, const std::string& account) {
    EXPECT_EQ(account, "fixture@gmail.com");
    ++*tokens;
    return std::string("gmail-access-token");
  };
  return deps;
}

TEST_F(MailReader, GmailHistoryIsReadFromTheAllMailboxWithItsIds) {
  auto seen = std::make_shared<std::vector<std::string>>();
  ScriptedImap server("* OK [CAPABILITY IMAP4rev1 AUTH=XOAUTH2 SASL-IR] Gimap ready\r\n", gmail_script({}, seen));
  const ordered_json cfg = gmail_cfg(server.host());
  ASSERT_EQ(folders(read_imap_settings(cfg)), std::vector<std::string>{GMAIL_ALL});
  auto tokens = std::make_shared<int>(0);
  const ordered_json page = read_page(cfg, GMAIL_ALL, 0, "", "2026-03-01T12:00:00Z", "", nullptr, gmail_deps(tokens));
  // One token serves the whole page, including the look into INBOX. Fetching one per mailbox or
  // message would put needless load on the token endpoint.
  EXPECT_EQ(*tokens, 1);
  EXPECT_EQ(page["validity"], "11");
  EXPECT_EQ(page["cursor"], 3);
  ASSERT_EQ(page["records"].size(), 2u);
  const ordered_json& first = page["records"][0];
  EXPECT_EQ(first["uid"], 2);
  EXPECT_EQ(first["gmail_message_id"], "1001");
  // The conversation id is built from the account identity and Gmail's thread id, and not from the
  // sender as for other mail. The identity in the middle keeps equal thread numbers of two
  // accounts apart.
  EXPECT_EQ(first["chat_id"], "gmail:" + account_identity(read_imap_settings(cfg)) + ":900");
  // UID and validity of the INBOX copy travel together, because the poll may use the 7 only while
  // INBOX still has epoch 5. The second record has no copy there and lacks the field.
  EXPECT_EQ(first["inbox_uid"], 7);
  EXPECT_EQ(first["inbox_validity"], "5");
  EXPECT_EQ(page["records"][1]["gmail_message_id"], "1002");
  EXPECT_FALSE(page["records"][1].contains("inbox_uid"));
  // The history mailbox goes out under the listed name; everything is read-only.
  auto sent = [&](const std::string& part) {
    return std::any_of(seen->begin(), seen->end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
  };
  // These checks read the commands as the server got them. EXAMINE opens a mailbox read-only and
  // BODY.PEEK does not set the seen flag, so the absence of SELECT and STORE completes the proof
  // that reading changes nothing.
  EXPECT_TRUE(sent("EXAMINE \"[Gmail]/All Mail\""));
  EXPECT_TRUE(sent("X-GM-MSGID"));
  EXPECT_TRUE(sent("BODY.PEEK[]"));
  EXPECT_FALSE(sent("SELECT "));
  EXPECT_FALSE(sent("STORE "));
}

TEST_F(MailReader, GmailRefusalsHaveTheirFixedTexts) {
  struct Case {
    const char* name;
    GmailScript script;
    const char* refusal;
  };
  // Each script differs from the default in one field, so a refusal can be traced to its cause.
  // The last two break the look into INBOX after All Mail was read without trouble: the page is
  // refused as a whole and not returned without its INBOX ids.
  GmailScript no_all;
  no_all.list = "* LIST (\\HasNoChildren) \"/\" \"INBOX\"\r\n";
  GmailScript list_fails;
  list_fails.list_fails = true;
  GmailScript no_ids;
  no_ids.ids = false;
  GmailScript inbox_closed;
  inbox_closed.inbox_examine_fails = true;
  GmailScript inbox_search;
  inbox_search.inbox_search_fails = true;
  const Case cases[] = {
      {"no \\All mailbox", no_all, "Gmail All Mail is not available through IMAP"},
      {"LIST refused", list_fails, "Could not discover Gmail history mailbox"},
      {"no Gmail ids", no_ids, "Gmail message identity unavailable"},
      {"INBOX will not open", inbox_closed, "Inbox identity lookup unavailable"},
      {"INBOX search refused", inbox_search, "Inbox message lookup failed"},
  };
  for (const auto& c : cases) {
    auto seen = std::make_shared<std::vector<std::string>>();
    ScriptedImap server("* OK [CAPABILITY IMAP4rev1 AUTH=XOAUTH2 SASL-IR] Gimap ready\r\n", gmail_script(c.script, seen));
    try {
      read_page(gmail_cfg(server.host()), GMAIL_ALL, 0, "", "2026-03-01T12:00:00Z", "", nullptr, gmail_deps());
      ADD_FAILURE() << c.name << ": no refusal";
    } catch (const ReaderRefusal& e) {
      EXPECT_EQ(std::string(e.what()), c.refusal) << c.name;
    }
  }
  // A grant that no longer refreshes is no credential.
  ReaderDeps refused = gmail_deps();
  // The token endpoint's own text must not come through; the caller gets the same refusal as for a
  // missing password. It arises before a connection is needed, so nothing has to listen on port 9.
  refused.google_token = [](const ordered_json&, const std::string&) -> std::string {
    throw std::runtime_error("google token endpoint returned 400: invalid_grant");
  };
  try {
    read_page(gmail_cfg("127.0.0.1:9"), GMAIL_ALL, 0, "", "2026-03-01T12:00:00Z", "", nullptr, refused);
    ADD_FAILURE() << "no refusal";
  } catch (const ReaderRefusal& e) {
    EXPECT_EQ(std::string(e.what()), "Mail credentials unavailable");
  }
}

TEST_F(MailReader, OneGmailHistoryMessageIsReadByItsCoordinates) {
  auto seen = std::make_shared<std::vector<std::string>>();
  ScriptedImap server("* OK [CAPABILITY IMAP4rev1 AUTH=XOAUTH2 SASL-IR] Gimap ready\r\n", gmail_script({}, seen));
  // UID 2 and epoch "11" belong to All Mail, so the message is found without a cursor or a search
  // over a page. The folder is given by the constant GMAIL_ALL, and the reader has to find the
  // real mailbox name through LIST here too.
  const ordered_json reply = read_message(gmail_cfg(server.host()), GMAIL_ALL, 2, "11", "2026-03-01T12:00:00Z", gmail_deps());
  EXPECT_EQ(reply["validity"], "11");
  EXPECT_EQ(reply["record"]["uid"], 2);
  EXPECT_EQ(reply["record"]["subject"], "Lunch");
}

TEST_F(MailReader, TheDirectPollOfAGoogleAccountNeedsItsGrant) {
  ordered_json cfg = gmail_cfg("127.0.0.1:9");
  cfg["messages"]["spool_dir"] = root_.string();
  auto con = open();
  const NativeCall unused = [](store::Db&, const ordered_json&, const util::Clock&, const std::string&, const std::string&,
                               const ordered_json&) -> ordered_json {
    ADD_FAILURE() << "the direct poll called the native server";
    return ordered_json::object();
  };
  // The store is empty, so there is no refresh token for the account. The poll has to stop there
  // with one line that names the account, before it connects and without falling back on the
  // native call.
  auto store = std::make_shared<kc::MemoryKeychain>();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(poll_imap(con, cfg, clock_, unused, plain_transport(), kc::security_compat_runner(store)), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "quendo: imap poll failed: fixture@gmail.com is not connected\n");
}

TEST_F(MailReader, AnInboxCopyIsAdoptedByTheGmailHistory) {
  auto seen = std::make_shared<std::vector<std::string>>();
  ScriptedImap server("* OK [CAPABILITY IMAP4rev1 AUTH=XOAUTH2 SASL-IR] Gimap ready\r\n", gmail_script({}, seen));
  ordered_json cfg = gmail_cfg(server.host());
  cfg["messages"]["spool_dir"] = root_.string();
  const std::string identity = account_identity(read_imap_settings(cfg));
  auto con = open();
  // INBOX:7 was stored before the history was read; it is message 1001.
  const ordered_json stored = mail_record(GMAIL_MESSAGE, read_imap_settings(cfg), identity, 7, "2026-03-01T12:00:00Z");
  con.exec("INSERT INTO messages (source, source_record_id, chat_id, sender_raw, ts, body, subject, is_from_me,"
           " provider_identity) VALUES ('mail', 'INBOX:7', ?, ?, ?, ?, ?, 0, ?)",
           {stored["chat_id"].get<std::string>(), stored["sender_raw"].get<std::string>(), stored["ts"].get<std::string>(),
            stored["body"].get<std::string>(), stored["subject"].get<std::string>(), identity});
  const long long row = con.last_insert_rowid();
  // Initial and current validity are both 5, the value the script reports for INBOX. Only then
  // does the stored id INBOX:7 surely mean the same message as the inbox_uid 7 in the reader's
  // record.
  store::kv_set(con, "imap.initial_uidvalidity.INBOX", "5");
  store::kv_set(con, "imap.uidvalidity.INBOX", "5");
  con.commit();
  const NativeCall native = [](store::Db&, const ordered_json& c, const util::Clock&, const std::string&,
                               const std::string&, const ordered_json& a) -> ordered_json {
    return read_page(c, a["folder"].get<std::string>(), a["cursor"].get<long long>(), a["validity"].get<std::string>(),
                     a["now"].get<std::string>(), a["since"].get<std::string>(), a["header_uids"], gmail_deps());
  };
  // The result counts the two records sent to the spool. In the table nothing is added: the
  // existing row keeps its database id and takes over the history's record id and conversation id,
  // so what refers to that row stays valid.
  EXPECT_EQ(poll_mail(con, cfg, clock_, native), 2);
  EXPECT_EQ(con.scalar_text("SELECT source_record_id FROM messages WHERE id = ?", {row}), "@gmail-all:2");
  EXPECT_EQ(con.scalar_text("SELECT chat_id FROM messages WHERE id = ?", {row}), "gmail:" + identity + ":900");
  EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM messages"), 1);
  const auto records = spooled(root_ / "mail");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["source_record_id"], "@gmail-all:2");
  // These fields are hints from the reader to the poll. They are used for the adoption and then
  // removed, so the spooled record has the plain shape of other mail.
  EXPECT_FALSE(records[0].contains("gmail_message_id"));
  EXPECT_FALSE(records[0].contains("inbox_uid"));
  EXPECT_EQ(store::kv_get(con, "imap.uid.@gmail-all"), "3");
  EXPECT_EQ(store::kv_get(con, "imap.initial_uidvalidity.@gmail-all"), "11");
}

TEST_F(MailReader, AnInboxCopyIsAdoptedOnlyWhenItIsTheSameMessage) {
  struct Case {
    const char* name;
    const char* inbox_validity;   // imap.uidvalidity.INBOX
    const char* stored_body;
    bool adopted;
  };
  // In the second case the row was stored under epoch 5 and INBOX now has 6, so its UID 7 may have
  // been given to another message and proves nothing. In the first case the epoch fits and the
  // content does not. Either one is enough to leave the row alone.
  const Case cases[] = {
      {"a different body", "5", "Something else", false},
      {"INBOX was reset since", "6", nullptr, false},
      {"the same message", "5", nullptr, true},
  };
  for (const auto& c : cases) {
    auto seen = std::make_shared<std::vector<std::string>>();
    ScriptedImap server("* OK [CAPABILITY IMAP4rev1 AUTH=XOAUTH2 SASL-IR] Gimap ready\r\n", gmail_script({}, seen));
    ordered_json cfg = gmail_cfg(server.host());
    cfg["messages"]["spool_dir"] = root_.string();
    const std::string identity = account_identity(read_imap_settings(cfg));
    auto con = open();
    con.exec("DELETE FROM messages");
    // Each case's server is another host, so another mailbox: start clean.
    store::kv_delete_prefix(con, "imap.");
    store::kv_delete(con, "mail.proof_identity");
    const ordered_json stored = mail_record(GMAIL_MESSAGE, read_imap_settings(cfg), identity, 7, "2026-03-01T12:00:00Z");
    con.exec("INSERT INTO messages (source, source_record_id, chat_id, sender_raw, ts, body, is_from_me)"
             " VALUES ('mail', 'INBOX:7', ?, ?, ?, ?, 0)",
             {stored["chat_id"].get<std::string>(), stored["sender_raw"].get<std::string>(),
              stored["ts"].get<std::string>(), c.stored_body ? std::string(c.stored_body) : stored["body"].get<std::string>()});
    store::kv_set(con, "imap.initial_uidvalidity.INBOX", "5");
    store::kv_set(con, "imap.uidvalidity.INBOX", c.inbox_validity);
    con.commit();
    const NativeCall native = [](store::Db&, const ordered_json& k, const util::Clock&, const std::string&,
                                 const std::string&, const ordered_json& a) -> ordered_json {
      return read_page(k, a["folder"].get<std::string>(), a["cursor"].get<long long>(), a["validity"].get<std::string>(),
                       a["now"].get<std::string>(), a["since"].get<std::string>(), a["header_uids"], gmail_deps());
    };
    // The poll returns 2 in each case: whether a stored copy is adopted does not change which
    // history records are spooled.
    EXPECT_EQ(poll_mail(con, cfg, clock_, native), 2) << c.name;
    EXPECT_EQ(con.scalar_text("SELECT source_record_id FROM messages"), c.adopted ? "@gmail-all:2" : "INBOX:7") << c.name;
  }
}

// ---------------------------------------------------------------- Google tokens

// A refresh token from the identity fake's Google face: one consent round
// trip with PKCE, the redirect read from the fake's 302.
std::string google_grant(const kavio::testing::peers::FakeIdentity& id, const std::string& account) {
  namespace peers = kavio::testing::peers;
  // In PKCE the first request carries the SHA-256 of this verifier and the token request carries
  // the verifier itself. The same string must therefore be used in both, or the code could not be
  // exchanged.
  const std::string verifier = peers::base64url(std::string(64, 'v'));
  // Nothing listens on this address. The code is taken out of the Location header, so the redirect
  // is not followed, but the text must be the same in both requests.
  const std::string redirect = "http://127.0.0.1:9/";
  net::HttpRequest auth;
  auth.method = "GET";
  auth.ca_file = id.ca_file();
  auth.timeout_seconds = 10;
  auth.url = id.url("/o/oauth2/v2/auth?" +
                    accounts::google_auth::form_encode({{"client_id", "desktop-client"},
                                                        {"redirect_uri", redirect},
                                                        {"response_type", "code"},
                                                        {"scope", "https://mail.google.com/"},
                                                        {"code_challenge", peers::base64url(util::sha256_raw(verifier))},
                                                        {"code_challenge_method", "S256"},
                                                        {"state", "st"},
                                                        {"access_type", "offline"},
                                                        {"prompt", "consent"},
                                                        {"login_hint", account}}));
  const net::HttpResponse r = net::http_request(auth);
  const std::string location = r.header("Location");
  const auto at = location.find("code=");
  EXPECT_NE(at, std::string::npos) << r.status << " " << r.body;
  // The code starts 5 characters after the match, the length of "code=", and ends before the next
  // "&". From "?code=abc&state=st" this takes "abc". If no "&" follows, the length becomes very
  // large and substr stops at the end of the text.
  const std::string code = location.substr(at + 5, location.find('&', at) - at - 5);
  const ordered_json reply = accounts::google_auth::token_transport(id.ca_file())(
      id.url("/token"), {{"client_id", "desktop-client"},
                         {"code", code},
                         {"code_verifier", verifier},
                         {"grant_type", "authorization_code"},
                         {"redirect_uri", redirect},
                         {"client_secret", "s3cret"}});
  return reply.value("refresh_token", std::string());
}

TEST(MailGoogle, TheMailCheckUsesAFreshTokenUntilGoogleRevokesTheGrant) {
  namespace peers = kavio::testing::peers;
  namespace ga = accounts::google_auth;
  peers::PeerDir dir;
  peers::TokenKey key(dir.path());
  peers::FakeIdentity id(key);
  id.client("google", "desktop-client", "s3cret");
  const std::string account = "fixture@gmail.com";
  const std::string refresh = google_grant(id, account);
  ASSERT_FALSE(refresh.empty());
  auto store = std::make_shared<kc::MemoryKeychain>();
  const kc::KeychainRunner runner = kc::security_compat_runner(store);
  // Refresh token and client secret go into the same in-memory store, by two ways: the token
  // through the runner that the program's own code uses, the secret directly. access_token later
  // reads through that runner and needs both.
  ga::store_refresh_token(account, refresh, runner);
  store->store(ga::CLIENT_SERVICE, "client", "s3cret");

  // The counter and the two strings are used by the server's thread as well as the test's. The
  // counter is atomic, and the strings are guarded by mu.
  std::atomic<int> accepted{0};
  std::string last_response;
  std::string pending_tag;
  std::mutex mu;
  // XOAUTH2 with its initial response on the command line, or after a "+".
  auto decode = [](std::string b64) {
    // The client sends standard base64, while the helper expects the URL alphabet. So + and / are
    // swapped for - and _, and the padding is cut off. Text that cannot be decoded becomes an
    // empty string, which fails the checks on the response below.
    for (auto& c : b64) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!b64.empty() && b64.back() == '=') b64.pop_back();
    return peers::base64url_decode(b64).value_or("");
  };
  ScriptedImap server("* OK [CAPABILITY IMAP4rev1 AUTH=XOAUTH2 SASL-IR] Gimap ready\r\n",
                      [&](const std::string& tag, const std::string& line) -> std::string {
                        std::lock_guard lock(mu);
                        const std::string mech = "AUTHENTICATE XOAUTH2";
                        // The line after a "+" is the bare response and has no tag of its own. The
                        // tag of the AUTHENTICATE command was kept for it; exchange returns that
                        // tag for the reply and clears it, so the next line is read as a command
                        // again.
                        if (!pending_tag.empty()) {
                          last_response = decode(line);
                          ++accepted;
                          return std::exchange(pending_tag, "") + " OK signed in\r\n";
                        }
                        if (auto at = line.find(mech); at != std::string::npos) {
                          // If the line ends with the mechanism's name, the client has sent no
                          // initial response and waits for a "+". Otherwise the response follows
                          // after one blank, hence the + 1 below. Both forms are valid, and the
                          // test accepts either.
                          if (line.size() == at + mech.size()) {
                            pending_tag = tag;
                            return "+ \r\n";
                          }
                          last_response = decode(line.substr(at + mech.size() + 1));
                          ++accepted;
                          return tag + " OK signed in\r\n";
                        }
                        if (line.find(" LOGOUT") != std::string::npos) return "* BYE\r\n" + tag + " OK bye\r\n";
                        return tag + " BAD what\r\n";
                      });
  ordered_json cfg{{"messages", {{"imap", {{"host", server.host()}, {"username", account}, {"auth", "google"}}}}},
                   {"calendars", {{"google", {{"client_id", "desktop-client"}, {"token_endpoint", id.url("/token")}}}}}};
  const GoogleToken token = [&](const ordered_json& c, const std::string& a) {
    return ga::access_token(c, a, ga::token_transport(id.ca_file()), runner, ga::no_packaged_client());
  };
  // The password is empty, which passes because the configuration uses Google for this same user
  // name and the request is a check and not a save.
  const auto parsed = parse_mail_setup_body(R"({"host": ")" + server.host() + R"(", "username": ")" + account +
                                                R"(", "password": ""})",
                                            read_imap_settings(cfg), false);
  ASSERT_TRUE(std::holds_alternative<MailSetupBody>(parsed));
  const ordered_json ok = mail_test_reply(std::get<MailSetupBody>(parsed), cfg, plain_transport(), token);
  EXPECT_EQ(ok, (ordered_json{{"ok", true}, {"status", "ok"}, {"message", "Login succeeded."}}));
  EXPECT_EQ(accepted, 1);
  {
    std::lock_guard lock(mu);
    // The decoded response is "user=<account>", byte 01, "auth=Bearer <token>" and two bytes 01.
    // The literal is split after \x01 because a hex escape takes all hex digits that follow:
    // written in one piece, the "a" of "auth" would become part of the number.
    EXPECT_EQ(last_response.rfind("user=" + account + "\x01" "auth=Bearer ", 0), 0u);
    EXPECT_EQ(last_response.substr(last_response.size() - 2), "\x01\x01");
  }
  // The refresh grant posted the client's secret and the stored token.
  bool refreshed = false;
  // The fake keeps a list of its requests, and /token was also used for the first code exchange.
  // Filtering by grant type leaves the refresh requests, and the last of them decides the flag.
  for (const auto& r : id.requests())
    if (r.value("path", std::string()) == "/token" && r.value("body", std::string()).find("grant_type=refresh_token") !=
                                                          std::string::npos)
      refreshed = r["body"].get<std::string>().find("client_secret=s3cret") != std::string::npos;
  EXPECT_TRUE(refreshed);

  // From here on the stored refresh token is still present but no longer accepted. The direct call
  // shows the endpoint's raw error, and the mail check has to turn the same error into advice the
  // owner can follow.
  id.control("revoke", ordered_json{{"account", account}, {"face", "google"}});
  try {
    token(cfg, account);
    ADD_FAILURE() << "no refusal";
  } catch (const ga::GoogleAuthError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("google token endpoint returned 400: invalid_grant", 0), 0u) << e.what();
  }
  const ordered_json refused = mail_test_reply(std::get<MailSetupBody>(parsed), cfg, plain_transport(), token);
  EXPECT_EQ(refused, (ordered_json{{"ok", false},
                                   {"status", "auth_failed"},
                                   {"message", "Google no longer allows this sign-in. Connect Google again."}}));
  // Still 1: without a token the check ends before the IMAP login. The scripted server accepts a
  // single connection, so a second attempt could not have been answered anyway.
  EXPECT_EQ(accepted, 1);
}


TEST_F(MailRepairRoad, AReaderThatDeniesTheIdentityEndsTheRowForGood) {
  struct Case {
    std::function<void()> fail;
    const char* reason;
    bool retried;
  };
  // The first two refusals say that the stored coordinates no longer name this message. Asking
  // again cannot change that, so no retry time is set. A message that is unavailable or a
  // connection that fails may be different next time, and those rows get one.
  const Case cases[] = {
      {[] { throw mcp::NativeRefusal("Mailbox identity changed"); }, "source_identity_unverified", false},
      {[] { throw mcp::NativeRefusal("Known message identity required"); }, "source_identity_unverified", false},
      {[] { throw mcp::NativeRefusal("Message unavailable"); }, "source_read_unavailable", true},
      {[] { throw mcp::ConnectionFailure("connection_failed"); }, "source_read_unavailable", true},
  };
  for (const auto& c : cases) {
    {
      // The block closes this connection before store_row opens its own. The status rows go as
      // well, since a leftover entry would decide whether the next case's row is selected.
      auto con = open();
      con.exec("DELETE FROM message_repair_status");
      con.exec("DELETE FROM messages");
      con.commit();
    }
    const long long id = store_row("INBOX:4", "Hello\n\nBody.", std::nullopt, account_identity(read_imap_settings(cfg())));
    auto con = open();
    const auto fail = c.fail;
    const NativeCall native = [fail](store::Db&, const ordered_json&, const util::Clock&, const std::string&,
                                     const std::string&, const ordered_json&) -> ordered_json {
      fail();
      return ordered_json::object();
    };
    // A failed read is not a repair, so the result is 0, and the exception does not reach the
    // caller. The outcome is found in the status table, where the reason and the presence of
    // retry_at are checked for each case.
    EXPECT_EQ(repair::pending(con, cfg(), clock_, native), 0);
    EXPECT_EQ(con.scalar_text("SELECT reason FROM message_repair_status WHERE message_id = ?", {id}), c.reason);
    EXPECT_EQ(con.scalar_text("SELECT retry_at FROM message_repair_status WHERE message_id = ?", {id}).has_value(),
              c.retried)
        << c.reason;
  }
}

}  // namespace
}  // namespace kavio::connectors::messages::imap
