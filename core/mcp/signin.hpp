// The owner's sign-ins to remote MCP servers from the window: one slot per
// connection (never persisted), one worker thread per running sign-in, and
// a status derived afresh on every read from the slot, the row and the
// secret store.
//
// The Host belongs to the window server and must outlive nothing but its
// workers: its destructor cancels and joins them. All functions are safe
// from several threads; a slot's lock orders a worker's final store
// against a sign-out.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "keychain/keychain.hpp"
#include "mcp/oauth.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::mcp::signin {

inline constexpr const char* FAILED = "Sign-in did not finish. Try again";
inline constexpr const char* CANCELLED = "Sign-in cancelled";
inline constexpr const char* NO_OAUTH = "This connection has no OAuth configuration";

struct Slot {
  std::mutex lock;
  std::optional<std::string> pending_url, last_error;
  bool cancelled = false;
  bool running = false;
  std::thread thread;
};

struct Host {
  std::function<store::Db()> open_db;
  const util::Clock* clock = nullptr;
  platform::keychain::KeychainRunner runner;
  // The window's link opener; none opens the system browser.
  oauth::Opener link_opener;
  std::optional<std::string> ca_file;   // none: the mcp.ca_file setting
  int seconds = oauth::CONNECT_SECONDS;
  std::function<void(const std::string& line)> diagnostic;

  std::mutex mu;
  std::map<std::string, std::shared_ptr<Slot>> slots;

  Host() = default;
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;
  ~Host();
};

// Refuses "Unknown connection" or NO_OAUTH (connections::InvalidRequest)
// before any thread or browser starts; a second start while one runs
// answers the running one's status.
Json start(Host& host, const std::string& connection_id);
// {state, pending_url?, last_error?, account?}; `con` none opens one.
Json status(Host& host, const std::string& connection_id, store::Db* con = nullptr);
Json signout(Host& host, const std::string& connection_id);
// Every registered connection with oauth, then every catalogue sign-in
// entry not registered.
Json statuses(Host& host, store::Db* con = nullptr);

}  // namespace kavio::mcp::signin
