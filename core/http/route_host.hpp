// What a window route reads from the server that runs it: the live
// settings and their file, the clock, the database shown, the Keychain
// runner and the server's own address. The window server implements it;
// routes written against it need nothing of the server itself.
//
// Contract:
// - cfg() hands out a shared snapshot that stays consistent while another
//   thread sets a new one; set_cfg() replaces it whole.
// - note_cfg_file() takes the settings file's present stamp as seen (a
//   route's own write already set what it wrote).
// - con() is a lease of this thread's kept connection on the database shown
//   (the demo's while it is shown); store_path() names that database.
// - talk_inference_snapshot() hands out the settings with the capture of
//   their talk-inference scope; talk_inference_current() is false once a
//   later set_cfg() changed that scope, even if it was changed back.
// - route_state() is the server's one state object of a concern, made on
//   first ask and kept, as the server owns it, until the server goes.
// - Every member is safe from several threads.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "keychain/keychain.hpp"
#include "util/clock.hpp"

namespace kavio::store {
class Db;
}

namespace kavio::http {

// The talk-inference generation and scope a chat turn captured at its start.
struct TalkCapture {
  std::uint64_t generation = 0;
  std::string scope;   // canonical JSON text of the scope
  bool operator==(const TalkCapture&) const = default;
};

// What a concern's routes keep for the life of one server.
class RouteState {
 public:
  virtual ~RouteState() = default;
};
using RouteStateMaker = std::unique_ptr<RouteState> (*)();

class RouteHost {
 public:
  virtual ~RouteHost() = default;

  virtual std::shared_ptr<const nlohmann::ordered_json> cfg() const = 0;
  virtual void set_cfg(const nlohmann::ordered_json& cfg) = 0;
  virtual void note_cfg_file() = 0;
  virtual const std::optional<std::string>& cfg_path() const = 0;

  virtual const util::Clock& clock() const = 0;
  virtual store::Db con() const = 0;
  virtual const std::optional<std::string>& db_path() const = 0;
  virtual std::optional<std::string> store_path() const = 0;
  virtual bool demo_shown() const = 0;
  // Shows the demo's database apart from the owner's; back to the owner's,
  // answering the demo's path when one was shown.
  virtual void show_demo(const std::string& demo_db) = 0;
  virtual std::optional<std::string> leave_demo() = 0;
  // Compiles the profile part of the assistant prompt after a belief
  // changed, inside the caller's transaction; nothing when the server has
  // no compiler.
  virtual void finalise_prompt(store::Db& con, const nlohmann::ordered_json& cfg) const = 0;

  virtual std::pair<std::shared_ptr<const nlohmann::ordered_json>, TalkCapture> talk_inference_snapshot() const = 0;
  virtual bool talk_inference_current(const TalkCapture& captured) const = 0;

  virtual RouteState& route_state(std::string_view concern, RouteStateMaker make) = 0;

  virtual const platform::keychain::KeychainRunner& keychain_runner() const = 0;
  virtual const std::optional<std::string>& token() const = 0;
  virtual int port() const = 0;
  virtual const std::string& webui_dir() const = 0;

 protected:
  RouteHost() = default;
  RouteHost(const RouteHost&) = delete;
  RouteHost& operator=(const RouteHost&) = delete;
};

// The host's state of a concern as its own type T (default-constructed on first ask).
template <class T>
T& route_state_of(RouteHost& host, std::string_view concern) {
  return static_cast<T&>(host.route_state(concern, [] { return std::unique_ptr<RouteState>(new T()); }));
}

}  // namespace kavio::http
