// Real outside servers started by the test run, never the system's own
// services: dovecot (IMAPS) and radicale (CalDAV over HTTPS), each with its
// own configuration, runtime folder, log and data in a private temporary
// folder, listening on a free loopback port with the test CA's leaf. A
// missing package or a failed start throws PeerError with the server's last
// log lines; the destructor stops the server and everything it started.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace kavio::testing::peers {

class PeerDir;
class PeerProcess;

struct MailLogin {
  std::string user = "fixture";
  std::string password = "fixture-imap-secret";
};

class Dovecot {
 public:
  // `messages` are whole RFC 822 messages for INBOX, given UIDs 1, 2, ...
  explicit Dovecot(MailLogin login = {}, std::vector<std::string> messages = {default_message()});
  ~Dovecot();
  Dovecot(const Dovecot&) = delete;
  Dovecot& operator=(const Dovecot&) = delete;

  static std::string default_message();
  int port() const;                                   // IMAPS
  int plain_port() const { return plain_port_; }      // IMAP without TLS (logins refused)
  const MailLogin& login() const { return login_; }
  std::filesystem::path ca_file() const;
  std::filesystem::path log_file() const;
  // Delivers one more message into a folder (created when missing) as a
  // maildir file; the server gives it the next UID when it next looks.
  void deliver(const std::string& message, const std::string& folder = "INBOX");
  // The folder's message file names (new/ and cur/), flags included.
  std::vector<std::string> file_names(const std::string& folder = "INBOX") const;
  // Gives the folder a new UIDVALIDITY: the server renumbers its messages
  // from 1 when it next opens it.
  void reset_uids(unsigned long validity, const std::string& folder = "INBOX");

 private:
  std::filesystem::path maildir(const std::string& folder) const;
  MailLogin login_;
  std::unique_ptr<PeerDir> dir_;
  std::unique_ptr<PeerProcess> proc_;
  int port_ = 0;
  int plain_port_ = 0;
  int delivered_ = 0;
};

class Radicale {
 public:
  // One login with one empty calendar collection at /<user>/calendar/.
  explicit Radicale(MailLogin login = {"fixture", "fixture-dav-secret"});
  ~Radicale();
  Radicale(const Radicale&) = delete;
  Radicale& operator=(const Radicale&) = delete;

  int port() const { return port_; }
  const MailLogin& login() const { return login_; }
  std::string base_url() const;       // https://127.0.0.1:<port>
  std::string calendar_url() const;   // <base>/<user>/calendar/
  std::filesystem::path ca_file() const;
  std::filesystem::path log_file() const;
  pid_t pid() const;   // for SIGSTOP and SIGCONT in crash tests

 private:
  void check_time_zones();

  MailLogin login_;
  std::unique_ptr<PeerDir> dir_;
  std::unique_ptr<PeerProcess> proc_;
  int port_ = 0;
};

}  // namespace kavio::testing::peers
