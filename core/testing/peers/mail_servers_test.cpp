/*
 * Drives curl as an outside mail and calendar client and checks that the Dovecot and Radicale
 * peers behave as other tests rely on. Each test builds its own server object, takes port, login
 * and authority file from it, and hands a curl command line to run_program. Refusals are checked
 * by exact exit code or HTTP status, so that a failure of another kind does not pass for the
 * expected one.
 */
#include "testing/peers/mail_servers.hpp"

#include <gtest/gtest.h>

#include "testing/peers/peer_process.hpp"

namespace kavio::testing::peers {
namespace {

// The 30 s limit lies below run_program's default of 60 s, so a stuck transfer ends with curl's
// own exit code and message rather than a kill and -1. With -sS the progress meter is off but
// errors still reach the text the assertions print.
std::vector<std::string> curl(std::vector<std::string> args, const std::filesystem::path& ca) {
  std::vector<std::string> argv = {"curl", "-sS", "--max-time", "30", "--cacert", ca.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

TEST(DovecotPeer, FetchesTheFixtureMessageOverTlsAndRefusesAWrongPassword) {
  Dovecot dovecot;
  const std::string url = "imaps://127.0.0.1:" + std::to_string(dovecot.port()) + "/INBOX;UID=1";
  const std::string login = dovecot.login().user + ":" + dovecot.login().password;
  auto ok = run_program(curl({url, "-u", login}, dovecot.ca_file()));
  ASSERT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_EQ(ok.out, Dovecot::default_message());

  // 67 is curl's code for a denied login; a failed connection or handshake would give a different
  // one.
  auto bad = run_program(curl({url, "-u", dovecot.login().user + ":wrong"}, dovecot.ca_file()));
  EXPECT_EQ(bad.exit_code, 67) << bad.err;

  // A later delivery gets the next UID.
  dovecot.deliver("From: b@example.org\nSubject: second\n\nsecond body\n");
  auto second = run_program(
      curl({"imaps://127.0.0.1:" + std::to_string(dovecot.port()) + "/INBOX;UID=2", "-u", login}, dovecot.ca_file()));
  ASSERT_EQ(second.exit_code, 0) << second.err;
  // The message was delivered with bare \n, but IMAP hands it out with \r\n line ends.
  EXPECT_NE(second.out.find("second body\r\n"), std::string::npos);
}

TEST(DovecotPeer, AClientTrustingAnotherAuthorityIsRefused) {
  Dovecot dovecot;
  PeerDir other;
  write_file(other / "ca.pem", read_file("/etc/ssl/certs/ca-certificates.crt"));
  auto r = run_program(curl({"imaps://127.0.0.1:" + std::to_string(dovecot.port()) + "/INBOX;UID=1", "-u",
                             dovecot.login().user + ":" + dovecot.login().password},
                            other / "ca.pem"));
  // 60 is curl's code for a certificate it cannot verify, so the exchange stops before the login
  // is sent.
  EXPECT_EQ(r.exit_code, 60) << r.err;
}

TEST(RadicalePeer, PropfindNeedsTheLoginAndAPutEventComesBackInAReport) {
  Radicale radicale;
  const std::string login = radicale.login().user + ":" + radicale.login().password;
  // The body is dropped and -w prints the status, so standard output is exactly three digits.
  auto with = run_program(curl({"-o", "/dev/null", "-w", "%{http_code}", "-X", "PROPFIND", "-H", "Depth: 1", "-u",
                                login, radicale.calendar_url()},
                               radicale.ca_file()));
  EXPECT_EQ(with.out, "207") << with.err;
  auto without = run_program(curl(
      {"-o", "/dev/null", "-w", "%{http_code}", "-X", "PROPFIND", "-H", "Depth: 1", radicale.calendar_url()},
      radicale.ca_file()));
  EXPECT_EQ(without.out, "401") << without.err;

  PeerDir dir;
  write_file(dir / "e.ics",
             "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//kavio//tests//EN\r\nBEGIN:VEVENT\r\nUID:fixture-1@kavio\r\n"
             "DTSTAMP:20261201T000000Z\r\nDTSTART:20261216T100000Z\r\nDTEND:20261216T110000Z\r\n"
             "SUMMARY:Fixture planning\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
  // -T makes curl send a PUT; 201 means the event was newly created, not replaced.
  auto put = run_program(curl({"-o", "/dev/null", "-w", "%{http_code}", "-T", (dir / "e.ics").string(), "-H",
                               "Content-Type: text/calendar", "-u", login, radicale.calendar_url() + "e1.ics"},
                              radicale.ca_file()));
  EXPECT_EQ(put.out, "201") << put.err;
  auto report = run_program(curl(
      {"-X", "REPORT", "-H", "Depth: 1", "-H", "Content-Type: application/xml", "-u", login, "--data",
       "<?xml version=\"1.0\"?><C:calendar-query xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\">"
       "<D:prop><C:calendar-data/></D:prop><C:filter><C:comp-filter name=\"VCALENDAR\"/></C:filter>"
       "</C:calendar-query>",
       radicale.calendar_url()},
      radicale.ca_file()));
  // Without --fail curl exits 0 even on an HTTP error status, so the proof is in the body checks
  // below.
  ASSERT_EQ(report.exit_code, 0) << report.err;
  EXPECT_NE(report.out.find("SUMMARY:Fixture planning"), std::string::npos) << report.out;
  EXPECT_NE(report.out.find("/fixture/calendar/e1.ics"), std::string::npos) << report.out;
}

}  // namespace
}  // namespace kavio::testing::peers
