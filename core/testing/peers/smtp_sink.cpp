/*
 * Runs the mail sink as a child process and talks to it through a folder: the script goes in as
 * one file and accepted messages come out as numbered pairs. The constructor writes the script
 * before it starts the process, because the sink reads it at start and refuses to run without it.
 * Later scripts replace that file, and messages() reads the folder anew on each call.
 */
#include "testing/peers/smtp_sink.hpp"

#include <nlohmann/json.hpp>

#include "testing/peers/peer_process.hpp"
#include "testing/peers/test_ca.hpp"

namespace kavio::testing::peers {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

json default_script() {
  return {{"logins", json::array({{{"user", "sink-user"}, {"password", "sink-password"}}})},
          {"tokens", json::array({{{"user", "sink-user"}, {"token", "sink-token"}}})}};
}

}  // namespace

SmtpSink::SmtpSink() : SmtpSink(default_script()) {}

SmtpSink::SmtpSink(const json& script) : dir_(std::make_unique<PeerDir>("kavio-smtp-")) {
  fs::create_directories(dir_->path() / "mail");
  set_script(script);
  const TestCa& ca = TestCa::shared();
  proc_ = std::make_unique<PeerProcess>(PeerLaunch{"smtp sink",
                                                 {KAVIO_PEER_SMTP_SINK, "--cert", ca.chain_file().string(), "--key",
                                                  ca.key_file().string(), "--dir", (dir_->path() / "mail").string(),
                                                  "--script", (dir_->path() / "script.json").string()},
                                                 {},
                                                 {},
                                                 dir_->path() / "stderr.log"});
  // Ready means that a TLS connection got its first line, not merely that the port is open.
  proc_->wait_ready([this] { return tls_first_line(port(), ca_file()).has_value(); });
}

// Defined here because the header only declares PeerDir and PeerProcess. The process, declared
// last, is destroyed before its folder.
SmtpSink::~SmtpSink() = default;

int SmtpSink::port() const { return proc_->port(); }
std::string SmtpSink::url() const { return "smtps://127.0.0.1:" + std::to_string(port()); }
fs::path SmtpSink::ca_file() const { return TestCa::shared().ca_file(); }
std::string SmtpSink::stderr_tail() const { return proc_->stderr_tail(); }

void SmtpSink::set_script(const json& script) {
  // Written beside the target and renamed over it, so a connection opened meanwhile reads the old
  // script or the new one, never half of one.
  const fs::path tmp = dir_->path() / ".script.json.tmp";
  write_file(tmp, script.dump());
  fs::rename(tmp, dir_->path() / "script.json");
}

std::vector<SinkMessage> SmtpSink::messages() const {
  std::vector<SinkMessage> out;
  for (int n = 1;; ++n) {
    const fs::path eml = dir_->path() / "mail" / (std::to_string(n) + ".eml");
    const fs::path env = dir_->path() / "mail" / (std::to_string(n) + ".json");
    // The sink writes the .eml before the .json, so an existing envelope means a complete pair.
    // Reading stops at the first missing number: if 2 is done before 1, neither is returned until
    // 1.json is there.
    if (!fs::exists(env)) break;
    SinkMessage m;
    m.eml = read_file(eml);
    json e = json::parse(read_file(env));
    m.mail_from = e["mail_from"].is_string() ? e["mail_from"].get<std::string>() : "";
    for (auto& r : e["rcpt_to"]) m.rcpt_to.push_back(r.get<std::string>());
    m.auth_user = e["auth_user"];
    m.auth_mechanism = e["auth_mechanism"];
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace kavio::testing::peers
