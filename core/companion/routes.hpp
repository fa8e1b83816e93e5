// The companion's loopback routes under /api/companion/: the window's
// status, pairing, revoke and retirement of stray notices, and the helper's
// export, inbound, uploaded and transport-status calls. Everything but the
// status runs under one re-entrant lock for the whole process, so the
// helper's rounds and the window's actions never interleave.
//
// The window server frames the request (launch-token gate, the body read
// within MAX_COMPANION_BODY) and hands it here as plain values through Host.
// Refusals are the routes' own fixed texts; the service's never leave.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "companion/service.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::companion::routes {

inline constexpr const char* PREFIX = "/api/companion/";
inline constexpr std::size_t MAX_COMPANION_BODY = 800000;
inline constexpr const char* NO_TOKEN = "Open pairing from the Kavio app";
inline constexpr const char* NEEDS_ATTENTION = "Phone connection needs attention. Open connection settings.";
inline constexpr const char* SENSOR_SAVED = "Phone sensor batch is saved for retry";
inline constexpr const char* UNKNOWN_ROUTE = "Unknown companion operation";
inline constexpr const char* TRANSPORT_UNAVAILABLE = "Phone connection is unavailable. Check the signed app and account.";
inline constexpr int SNAPSHOT_EVERY_SECONDS = 30;
inline constexpr double CHAT_TIMEOUT_SECONDS = 180.0;

struct Host {
  std::function<std::shared_ptr<const nlohmann::ordered_json>()> cfg;
  const util::Clock* clock = nullptr;
  std::optional<std::string> token;
  int port = 0;
  std::function<store::Db()> con;
  // Merges an override into the configuration file and the live copy.
  std::function<void(const nlohmann::ordered_json&)> persist_cfg;
  std::shared_ptr<KeyStore> keys;
  ChatCall chat;                      // empty: POST /api/chat on this server
  ApplySignal apply_signal;           // empty: the feedback handler
  std::string exe_dir;                // where the helper bundle is looked for
};

struct Answer {
  int status = 200;
  nlohmann::ordered_json body;
};

bool is_companion_path(const std::string& path);

// The process-wide re-entrant companion lock.
std::recursive_mutex& companion_lock();

// One request: method "GET" or "POST", the path, the body as read (POST).
Answer handle(Host& host, const std::string& method, const std::string& path, const std::string& body);

// The default chat callable: the server's own chat route over loopback.
ChatCall loopback_chat(int port, const std::string& token);

// The status object with labels and the helper's readiness.
nlohmann::ordered_json status_reply(Host& host);

}  // namespace kavio::companion::routes
