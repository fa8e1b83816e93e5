// Per-pair companion keys, kept only in the login Keychain (generic
// passwords, account "kavio", service "<app id>.companion.<pair id>", the
// value the base64 text of the 32 bytes). The key travels to the secret
// store on the command's standard input, never in its arguments.
//
// KeyStore is the seam the service takes; Keychain is the production store
// over a KeychainRunner, MemoryKeyStore the test double. All are safe from
// several threads when their runner is.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "keychain/keychain.hpp"

namespace kavio::companion {

inline constexpr const char* APP_ID = "app.kavio.desktop";
inline constexpr const char* KEY_ACCOUNT = "kavio";
inline constexpr const char* KEYCHAIN_UNAVAILABLE = "Companion Keychain is unavailable";

// "app.kavio.desktop.companion.<pair id>".
std::string key_service(const std::string& pair_id);

class KeyStore {
 public:
  virtual ~KeyStore() = default;
  // The key bytes; util::ValueError(KEYCHAIN_UNAVAILABLE) when the item
  // cannot be read (missing included), ValueError for malformed base64.
  virtual std::string get(const std::string& service) = 0;
  // Creates or updates the item.
  virtual void put(const std::string& service, const std::string& key) = 0;
  // Removes the item; false when there was none.
  virtual bool remove(const std::string& service) = 0;
};

class Keychain final : public KeyStore {
 public:
  // Empty: the platform's runner. Every call is bounded by 10 seconds.
  explicit Keychain(platform::keychain::KeychainRunner runner = {});
  std::string get(const std::string& service) override;
  void put(const std::string& service, const std::string& key) override;
  bool remove(const std::string& service) override;

 private:
  platform::keychain::KeychainRunner runner_;
};

class MemoryKeyStore final : public KeyStore {
 public:
  std::string get(const std::string& service) override;
  void put(const std::string& service, const std::string& key) override;
  bool remove(const std::string& service) override;
  bool has(const std::string& service);
  void fail_all(bool on);

 private:
  std::mutex mu_;
  std::map<std::string, std::string> items_;
  bool fail_ = false;
};

}  // namespace kavio::companion
