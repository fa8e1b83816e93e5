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
// - Every member is safe from several threads.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "keychain/keychain.hpp"
#include "util/clock.hpp"

namespace kavio::store {
class Db;
}

namespace kavio::http {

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

 protected:
  RouteHost() = default;
  RouteHost(const RouteHost&) = delete;
  RouteHost& operator=(const RouteHost&) = delete;
};

}  // namespace kavio::http
