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
// - state<T>() is the host's one state of kind T, made on first use. When
//   the host stops serving it closes every state, each while all can still
//   be found, then destroys them before anything else of the host goes.
// - Every member is safe from several threads.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <typeindex>
#include <typeinfo>

#include "keychain/keychain.hpp"
#include "util/clock.hpp"

namespace kavio::store {
class Db;
}

namespace kavio::http {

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
