// A stand-in for the one-shot sender: reads one JSON request of at most
// 32,768 bytes from standard input, holds an exclusive lock on
// <session_path>.lock for the whole run (a second run answers busy), answers
// by JSON lines and always exits 0. The session counts as paired when its
// file exists. Script: "account_id" (the own account), "connect" (false:
// cannot reach the server), "confirm" (false: the send's outcome is
// unknown), "provider_timestamp", "hold_ms" (how long the run keeps the
// lock), "qr" (codes shown when pairing), "qr_expires" (their
// expires_in_seconds, default 60), "pair_wait_ms" (how long the codes stay
// up before the result), "pair_result" ("success", or a pairing failure
// reason, or "timeout"), "echo_request_id" (the id an accepted send echoes
// instead of the request's). Sends are logged with the request.
#include <sys/file.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "testing/peers/fake_tool_main.hpp"
#include "tobrin/types/constants.h"

using namespace kavio::testing::peers;
using tool::json;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t MAX_REQUEST = 32768;

void answer(const json& line) { std::cout << line.dump() << "\n" << std::flush; }

bool safe_path(const std::string& p) {
  if (p.empty() || p[0] != '/' || p.find('\0') != std::string::npos) return false;
  for (const auto& part : fs::path(p))
    if (part == "..") return false;
  return true;
}

bool upper_hex(const std::string& s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// The phone-number server part from the client library's service table, as the real sender has it.
std::string phone_server() { return tobrin::types::service_constant(tobrin::types::ServiceRole::PhoneServer); }

bool direct_phone(const std::string& jid) {
  const std::string suffix = "@" + phone_server();
  if (jid.size() <= suffix.size() || jid.compare(jid.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
  const std::string user = jid.substr(0, jid.size() - suffix.size());
  if (user.size() < 5 || user.size() > 20) return false;
  for (char c : user)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string text(const json& req, const char* key) {
  return req.contains(key) && req[key].is_string() ? req[key].get<std::string>() : std::string();
}

}  // namespace

int main() {
  peer_init();
  json script = tool::load_script("pellis", {"account_id", "connect", "confirm", "provider_timestamp", "hold_ms", "qr",
                                             "qr_expires", "pair_wait_ms", "pair_result", "echo_request_id"});
  std::string raw;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(0, buf, sizeof buf)) > 0 && raw.size() <= MAX_REQUEST) raw.append(buf, static_cast<std::size_t>(n));
  const long run = tool::next_run("pellis");
  json req = raw.size() > MAX_REQUEST ? json(nullptr) : json::parse(raw, nullptr, false);
  tool::log_run("pellis", {{"run", run}, {"request", req.is_discarded() ? json(nullptr) : req}});
  if (!req.is_object()) {
    answer({{"accepted", false}, {"code", "invalid_request"}});
    return 0;
  }
  const std::string mode = text(req, "mode");
  const std::string session = text(req, "session_path");
  const std::string reader = text(req, "reader_path");
  if ((mode != "status" && mode != "send" && mode != "pair") || !safe_path(session) ||
      (!reader.empty() && !safe_path(reader))) {
    answer({{"accepted", false}, {"code", "unavailable"}});
    return 0;
  }
  int lock = ::open((session + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0) {
    answer(mode == "pair" ? json{{"accepted", false}, {"code", "busy"}} : json{{"state", "busy"}});
    return 0;
  }
  const auto start = std::chrono::steady_clock::now();
  const std::string account = script.value("account_id", "15550001111@" + phone_server());
  const bool paired = fs::exists(session);
  const bool connect = script.value("connect", true);
  if (mode == "status") {
    const std::string expected = text(req, "expected_account");
    if (!paired) answer({{"state", "unpaired"}});
    else if (!connect) answer({{"state", "disconnected"}});
    else if (expected.empty() || expected == account) answer({{"state", "ready"}, {"account_id", account}});
    else answer({{"state", "account_mismatch"}});
  } else if (mode == "send") {
    const std::string request_id = text(req, "request_id");
    const std::string body = text(req, "body");
    const bool action_ok = req.contains("action_id") && req["action_id"].is_number_integer() &&
                           req["action_id"].get<long long>() >= 1;
    const bool id_ok = request_id.size() == 22 && request_id.rfind("3EB0", 0) == 0 && upper_hex(request_id.substr(4));
    if (!paired) {
      answer({{"accepted", false}, {"code", "unpaired"}});
    } else if (!connect) {
      answer({{"accepted", false}, {"code", "disconnected"}});
    } else if (text(req, "account_id") != account) {
      answer({{"accepted", false}, {"code", "account_mismatch"}});
    } else if (!action_ok || !id_ok || body.empty() || body.size() > 16000) {
      answer({{"accepted", false}, {"code", "invalid_request"}});
    } else if (!direct_phone(text(req, "recipient_jid"))) {
      answer({{"accepted", false}, {"code", "invalid_recipient"}});
    } else if (!script.value("confirm", true)) {
      answer({{"accepted", false}, {"code", "unknown_outcome"}});
    } else {
      answer({{"accepted", true},
              {"action_id", req["action_id"]},
              {"request_id", script.value("echo_request_id", request_id)},
              {"account_id", account},
              {"recipient_jid", req["recipient_jid"]},
              {"provider_message_id", request_id},
              {"provider_timestamp", script.value("provider_timestamp", 1765790000LL)}});
    }
  } else {
    if (paired) {
      if (connect) answer({{"state", "ready"}, {"account_id", account}});
      else answer({{"accepted", false}, {"code", "disconnected"}});
    } else {
      for (auto& code : script.value("qr", json::array({"2@fixture-qr-1,aGVsbG8gd29ybGQ=,c29tZSBrZXk="})))
        answer({{"state", "qr_ready"}, {"qr", code}, {"expires_in_seconds", script.value("qr_expires", 60)}});
      std::this_thread::sleep_for(std::chrono::milliseconds(script.value("pair_wait_ms", 0L)));
      const std::string result = script.value("pair_result", std::string("success"));
      if (result == "success") {
        std::ofstream(session) << "paired\n";
        answer({{"state", "ready"}, {"account_id", account}});
      } else if (result == "timeout") {
        answer({{"state", "disconnected"}});
      } else {
        answer({{"state", "disconnected"}, {"reason", result}});
      }
    }
  }
  std::this_thread::sleep_until(start + std::chrono::milliseconds(script.value("hold_ms", 0L)));
  return 0;
}
