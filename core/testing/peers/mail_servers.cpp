/*
 * Starts dovecot and radicale as child processes for tests, each from a configuration written into
 * its own temporary folder. Both constructors lay out credentials and data first, then pick a
 * port, write the configuration, launch and wait until the server answers over TLS, repeating from
 * the port on when a start fails. Once a constructor returns the server is ready for clients. Mail
 * is placed straight into the maildir on disk, before and after the start alike, and dovecot picks
 * it up from there.
 */
#include "testing/peers/mail_servers.hpp"

#include <httplib.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testing/peers/peer_process.hpp"
#include "testing/peers/test_ca.hpp"

namespace kavio::testing::peers {

namespace fs = std::filesystem;

namespace {

// A port found free can be taken by another process before the server binds it, so each attempt
// picks afresh.
constexpr int START_ATTEMPTS = 3;

// An id without a passwd entry comes back as its number in text.
std::string user_name(uid_t uid) {
  passwd* pw = ::getpwuid(uid);
  return pw ? pw->pw_name : std::to_string(uid);
}

// Mail processes may not run as root, so under root the mailbox belongs to
// "nobody"; otherwise to the test's own user.
uid_t mail_uid() { return ::geteuid() == 0 ? 65534 : ::geteuid(); }
gid_t mail_gid() { return ::geteuid() == 0 ? 65534 : ::getegid(); }

// Does nothing unless root, since only root may give files away. The root folder is changed on its
// own because the iterator yields only what lies below it.
void chown_tree(const fs::path& root, uid_t uid, gid_t gid) {
  if (::geteuid() != 0) return;
  ::chown(root.c_str(), uid, gid);
  for (auto& e : fs::recursive_directory_iterator(root)) ::chown(e.path().c_str(), uid, gid);
}

// Adds a carriage return only where one is lacking: "a\nb" becomes "a\r\nb", while "a\r\nb" stays
// as it is.
std::string crlf(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  return out;
}

}  // namespace

std::string Dovecot::default_message() {
  return "From: Ana Sender <ana@example.org>\r\n"
         "To: fixture@example.org\r\n"
         "Subject: Fixture message\r\n"
         "Date: Mon, 14 Dec 2026 09:00:00 +0000\r\n"
         "Message-ID: <fixture-1@example.org>\r\n"
         "\r\n"
         "Hello from the fixture mailbox.\r\n";
}

Dovecot::Dovecot(MailLogin login, std::vector<std::string> messages)
    : login_(std::move(login)), dir_(std::make_unique<PeerDir>("kavio-dovecot-")) {
  if (!program_available("dovecot")) throw PeerError("dovecot is not installed (package dovecot-imapd)");
  const fs::path d = dir_->path();
  // Dovecot's unprivileged processes must reach their files inside.
  ::chmod(d.c_str(), 0711);
  fs::create_directories(d / "mail");
  // Delivered in order before the server exists, so the first message gets UID 1. With proc_ still
  // null deliver leaves ownership alone, and the chown_tree below settles the whole tree at once.
  for (auto& m : messages) deliver(m);
  chown_tree(d / "mail", mail_uid(), mail_gid());
  ::chmod((d / "mail").c_str(), 0700);
  // One passwd-file line serves both passdb and userdb: user, password, uid, gid and, after an
  // empty field, the home folder. The home is the mail folder itself, which is what "maildir:~" in
  // the configuration resolves to.
  write_file(d / "passwd", login_.user + ":{PLAIN}" + login_.password + ":" + std::to_string(mail_uid()) + ":" +
                               std::to_string(mail_gid()) + "::" + (d / "mail").string() + "::\n");
  // A server not started by root cannot switch users, so both of dovecot's internal users must
  // then be the current one.
  const std::string internal = ::geteuid() == 0 ? "root" : user_name(::geteuid());
  const std::string login_user = ::geteuid() == 0 ? "dovenull" : user_name(::geteuid());
  const TestCa& ca = TestCa::shared();
  for (int attempt = 1;; ++attempt) {
    port_ = free_loopback_port();
    // The two listeners need different ports, and two separate searches may return the same one.
    do plain_port_ = free_loopback_port();
    while (plain_port_ == port_);
    write_file(d / "dovecot.conf",
               "base_dir = " + (d / "run").string() + "\n" +
               "state_dir = " + (d / "state").string() + "\n" +
               "log_path = " + (d / "dovecot.log").string() + "\n" +
               "default_internal_user = " + internal + "\n" +
               "default_login_user = " + login_user + "\n" +
               "first_valid_uid = 1\n"
               "protocols = imap\n"
               "listen = 127.0.0.1\n"
               "ssl = required\n"
               "ssl_cert = <" + ca.cert_file().string() + "\n" +
               "ssl_key = <" + ca.key_file().string() + "\n" +
               "auth_mechanisms = plain login\n"
               "auth_failure_delay = 0\n"
               "mail_location = maildir:~\n"
               "passdb {\n  driver = passwd-file\n  args = " + (d / "passwd").string() + "\n}\n" +
               "userdb {\n  driver = passwd-file\n  args = " + (d / "passwd").string() + "\n}\n" +
               "service imap-login {\n  inet_listener imap {\n    port = " + std::to_string(plain_port_) + "\n  }\n"
               "  inet_listener imaps {\n    port = " + std::to_string(port_) + "\n    ssl = yes\n  }\n}\n");
    proc_ = std::make_unique<PeerProcess>(PeerLaunch{"dovecot",
                                                   {"dovecot", "-F", "-c", (d / "dovecot.conf").string()},
                                                   {},
                                                   d.string(),
                                                   d / "stderr.log",
                                                   false});
    try {
      // Ready means a TLS connection that yields the IMAP greeting "* OK", not merely an open
      // port.
      proc_->wait_ready([this] {
        auto line = tls_first_line(port_, TestCa::shared().ca_file());
        return line && line->rfind("* OK", 0) == 0;
      });
      return;
    } catch (const PeerError& e) {
      // The failed process is dropped before its log is read and before the next attempt uses the
      // same folders.
      proc_.reset();
      const std::string log = read_file(d / "dovecot.log");
      // The third failure is passed on with at most the last 2000 characters of the log; a log of
      // 5000 is cut from position 3000.
      if (attempt >= START_ATTEMPTS)
        throw PeerError(std::string(e.what()) + "\n" + log.substr(log.size() > 2000 ? log.size() - 2000 : 0));
    }
  }
}

// Defined here because the header only forward-declares PeerDir and PeerProcess, which unique_ptr
// must see whole to delete. Members go in reverse order, so proc_ is destroyed before the folder
// it runs in.
Dovecot::~Dovecot() = default;

int Dovecot::port() const { return port_; }
fs::path Dovecot::ca_file() const { return TestCa::shared().ca_file(); }
fs::path Dovecot::log_file() const { return dir_->path() / "dovecot.log"; }

// INBOX is the maildir itself, and other folders are dotted subfolders of it: "Work" is
// mail/.Work.
fs::path Dovecot::maildir(const std::string& folder) const {
  if (folder == "INBOX") return dir_->path() / "mail";
  return dir_->path() / "mail" / ("." + folder);
}

void Dovecot::deliver(const std::string& message, const std::string& folder) {
  const fs::path box = maildir(folder);
  for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(box / sub);
  // One counter for all folders keeps names unique: the first message is 1700000001.M1P1.kavio.
  ++delivered_;
  const std::string bytes = crlf(message);
  // Names sort by delivery order, so UIDs follow it.
  const std::string base = std::to_string(1700000000 + delivered_) + ".M" + std::to_string(delivered_) + "P1.kavio";
  // Written in tmp/ and then renamed into new/, so the server never finds a half-written message.
  const fs::path tmp = box / "tmp" / base;
  write_file(tmp, bytes);
  fs::rename(tmp, box / "new" / base);
  // Under root the new files belong to root, and the mail processes could not use them without
  // this.
  if (proc_) chown_tree(box, mail_uid(), mail_gid());
}

std::vector<std::string> Dovecot::file_names(const std::string& folder) const {
  std::vector<std::string> out;
  for (const char* sub : {"new", "cur"}) {
    // The error code makes a missing folder give an empty list instead of an exception.
    std::error_code ec;
    for (auto& e : fs::directory_iterator(maildir(folder) / sub, ec)) out.push_back(e.path().filename().string());
  }
  return out;
}

// Drops the server's own files, whose names start with "dovecot", and leaves the messages in new/
// and cur/. For INBOX the other folders survive too, since their names start with a dot.
void Dovecot::reset_uids(unsigned long validity, const std::string& folder) {
  const fs::path box = maildir(folder);
  std::error_code ec;
  for (auto& e : fs::directory_iterator(box, ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("dovecot", 0) == 0) fs::remove_all(e.path(), ec);
  }
  // A fresh UID list with the validity asked for; the server numbers the
  // folder's files from 1 again.
  write_file(box / "dovecot-uidlist", "3 V" + std::to_string(validity) + " N1\n");
  chown_tree(box, mail_uid(), mail_gid());
}

pid_t Radicale::pid() const { return proc_->pid(); }

Radicale::Radicale(MailLogin login) : login_(std::move(login)), dir_(std::make_unique<PeerDir>("kavio-radicale-")) {
  if (!program_available("radicale")) throw PeerError("radicale is not installed (package radicale)");
  const fs::path d = dir_->path();
  write_file(d / "users", login_.user + ":" + login_.password + "\n");
  // Creating the collection on disk, with a props file that tags it as a calendar, means it exists
  // from the first request and no client has to make it.
  const fs::path cal = d / "collections" / "collection-root" / login_.user / "calendar";
  fs::create_directories(cal);
  write_file(cal / ".Radicale.props", "{\"tag\": \"VCALENDAR\", \"D:displayname\": \"Fixture\"}");
  const TestCa& ca = TestCa::shared();
  for (int attempt = 1;; ++attempt) {
    port_ = free_loopback_port();
    write_file(d / "config",
               "[server]\nhosts = 127.0.0.1:" + std::to_string(port_) +
                   "\nssl = True\ncertificate = " + ca.cert_file().string() +
                   "\nkey = " + ca.key_file().string() +
                   "\n[auth]\ntype = htpasswd\nhtpasswd_filename = " + (d / "users").string() +
                   "\nhtpasswd_encryption = plain\n[storage]\nfilesystem_folder = " + (d / "collections").string() +
                   "\n[rights]\ntype = owner_only\n[web]\ntype = none\n[logging]\nlevel = info\n");
    // Only this configuration: no system or user configuration files.
    proc_ = std::make_unique<PeerProcess>(PeerLaunch{
        "radicale",
        {"radicale", "-C", (d / "config").string()},
        {"HOME=" + d.string(), "PATH=/usr/bin:/bin", "RADICALE_CONFIG=" + (d / "config").string()},
        d.string(),
        d / "radicale.log",
        false});
    try {
      // Any HTTP answer counts, whatever its status; a refused connection or a certificate that
      // does not verify does not.
      proc_->wait_ready([this] {
        httplib::SSLClient c("127.0.0.1", port_);
        c.set_ca_cert_path(TestCa::shared().ca_file().c_str());
        c.enable_server_certificate_verification(true);
        c.set_connection_timeout(2);
        c.set_read_timeout(5);
        auto res = c.Options("/");
        return static_cast<bool>(res);
      });
    } catch (const PeerError&) {
      proc_.reset();
      if (attempt >= START_ATTEMPTS) throw;
      continue;
    }
    // Called outside the try block, so a failure here is not retried: a missing package would fail
    // the same way on any port.
    check_time_zones();
    return;
  }
}

// Radicale reads TZID references through vobject, which takes zones from
// python3-tz (a package it merely recommends); machines without it have
// refused such events with 400. Prove an event shaped like the tests' own (a
// TZID without VTIMEZONE, a rule and an exception) round-trips before a test
// relies on it, and name the package to install when it does not.
void Radicale::check_time_zones() {
  httplib::SSLClient c("127.0.0.1", port_);
  c.set_ca_cert_path(TestCa::shared().ca_file().c_str());
  c.enable_server_certificate_verification(true);
  c.set_basic_auth(login_.user, login_.password);
  c.set_connection_timeout(5);
  c.set_read_timeout(10);
  const std::string path = "/" + login_.user + "/calendar/kavio-peer-tz-check.ics";
  const std::string event =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//kavio//peer check//EN\r\n"
      "BEGIN:VEVENT\r\nUID:kavio-peer-tz-check\r\nDTSTAMP:20260101T000000Z\r\n"
      "DTSTART;TZID=Europe/Berlin:20260105T090000\r\nDTEND;TZID=Europe/Berlin:20260105T100000\r\n"
      "RRULE:FREQ=DAILY;COUNT=3\r\nEXDATE;TZID=Europe/Berlin:20260106T090000\r\n"
      "SUMMARY:check\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  auto put = c.Put(path, event, "text/calendar; charset=utf-8");
  bool stored = false;
  // Any 2xx will do, whether the server answers 201 or 204.
  if (put && put->status / 100 == 2) {
    auto got = c.Get(path);
    // The zone reference must still be in the stored text, so an event kept without it counts as a
    // failure too.
    stored = got && got->status == 200 && got->body.find("TZID=Europe/Berlin") != std::string::npos;
    // Removed again so that tests start with an empty calendar.
    c.Delete(path);
  }
  if (!stored) {
    const std::string status = !put ? "no answer" : std::to_string(put->status);
    proc_.reset();
    throw PeerError("radicale cannot store an event with a TZID (PUT answered " + status +
                    "); install the package python3-tz");
  }
}

Radicale::~Radicale() = default;

std::string Radicale::base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }
std::string Radicale::calendar_url() const { return base_url() + "/" + login_.user + "/calendar/"; }
fs::path Radicale::ca_file() const { return TestCa::shared().ca_file(); }
fs::path Radicale::log_file() const { return dir_->path() / "radicale.log"; }

}  // namespace kavio::testing::peers
