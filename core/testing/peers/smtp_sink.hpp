// Test support: the mail sink over implicit TLS (the test CA's leaf) as its
// own process. Logins, XOAUTH2 tokens and scripted refusals, stalls and a
// close in mid-DATA come from a script the sink re-reads at each connection.
// Not thread-safe.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kavio::testing::peers {

class PeerDir;
class PeerProcess;

struct SinkMessage {
  std::string eml;                       // the DATA bytes, dots unstuffed
  std::string mail_from;
  std::vector<std::string> rcpt_to;
  std::string auth_user, auth_mechanism;  // empty without AUTH
};

class SmtpSink {
 public:
  // Script keys: "logins" [{"user","password"}], "tokens" [{"user","token"}],
  // "refuse" {"<step>": {"code","text"}}, "stall" "<step>", "close_mid_data";
  // steps greeting, EHLO, AUTH, MAIL, RCPT, DATA, EOM. Unknown keys are
  // refused (the sink does not start). The default script has one login,
  // "sink-user" / "sink-password", and one token "sink-token" for it.
  SmtpSink();
  explicit SmtpSink(const nlohmann::ordered_json& script);
  ~SmtpSink();
  SmtpSink(const SmtpSink&) = delete;
  SmtpSink& operator=(const SmtpSink&) = delete;

  int port() const;
  std::string url() const;   // smtps://127.0.0.1:<port>
  std::filesystem::path ca_file() const;
  // Replaces the script for the connections that follow.
  void set_script(const nlohmann::ordered_json& script);
  // Accepted messages, in the order they were accepted.
  std::vector<SinkMessage> messages() const;
  std::string stderr_tail() const;

 private:
  std::unique_ptr<PeerDir> dir_;
  std::unique_ptr<PeerProcess> proc_;
};

}  // namespace kavio::testing::peers
