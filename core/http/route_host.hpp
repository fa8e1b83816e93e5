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
// - state<T>() is the host's one state of kind T, made on first use. When
//   the host stops serving it closes every state, each while all can still
//   be found, then destroys them before anything else of the host goes.
// - Every member is safe from several threads.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <typeindex>
#include <typeinfo>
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

// State a concern keeps on the host for the host's life (a sign-in in
// flight and the workers that run it).
class HostState {
 public:
  virtual ~HostState() = default;
  // Once, when the host stops serving: a state with workers ends them here;
  // they may still ask the host for their state while they finish.
  virtual void close() {}
};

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

  virtual const platform::keychain::KeychainRunner& keychain_runner() const = 0;
  virtual const std::optional<std::string>& token() const = 0;
  virtual int port() const = 0;
  virtual const std::string& webui_dir() const = 0;

  template <class T>
  T& state() {
    return static_cast<T&>(state_of(typeid(T), [] { return std::unique_ptr<HostState>(std::make_unique<T>()); }));
  }

 protected:
  using MakeState = std::unique_ptr<HostState> (*)();
  virtual HostState& state_of(std::type_index kind, MakeState make) = 0;

  RouteHost() = default;
  RouteHost(const RouteHost&) = delete;
  RouteHost& operator=(const RouteHost&) = delete;
};

}  // namespace kavio::http
