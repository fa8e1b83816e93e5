/*
 * Stores companion keys under a per-pair service name, either through the macOS security tool or
 * in a map. The Keychain methods build a command, run it through the time-limited runner and
 * reduce runner exceptions and unexpected exit codes to one error text. Keys are base64 text on
 * the tool's side and raw bytes on the caller's.
 */
#include "companion/keys.hpp"

#include <chrono>

#include "companion/envelope.hpp"
#include "privacy/text.hpp"
#include "util/errors.hpp"

namespace kavio::companion {

namespace kc = platform::keychain;

std::string key_service(const std::string& pair_id) { return std::string(APP_ID).append(".companion.").append(pair_id); }

// The timeout wraps a supplied runner as well as the default one.
Keychain::Keychain(kc::KeychainRunner runner)
    : runner_(kc::with_timeout(runner ? std::move(runner) : kc::default_keychain_runner(), std::chrono::seconds(10))) {}

std::string Keychain::get(const std::string& service) {
  kc::KeychainCommand cmd;
  cmd.argv = {"/usr/bin/security", "find-generic-password", "-a", KEY_ACCOUNT, "-s", service, "-w"};
  kc::KeychainResult r;
  try {
    r = runner_(cmd);
  } catch (...) {
    throw util::ValueError(KEYCHAIN_UNAVAILABLE);
  }
  if (r.exit_code != 0) throw util::ValueError(KEYCHAIN_UNAVAILABLE);
  // Stripped first because the tool ends its output with a newline, which the strict decoder would
  // refuse.
  auto key = base64_decode_strict(privacy::strip(r.output));
  if (!key) throw util::ValueError("Companion key is malformed");
  return *key;
}

void Keychain::put(const std::string& service, const std::string& key) {
  kc::KeychainCommand cmd;
  // A bare -w as the last argument: the tool reads the value from standard input.
  cmd.argv = {"/usr/bin/security", "add-generic-password", "-U", "-a", KEY_ACCOUNT, "-s", service, "-w"};
  cmd.secret = base64_encode(key);
  kc::KeychainResult r;
  try {
    r = runner_(cmd);
  } catch (...) {
    throw util::ValueError(KEYCHAIN_UNAVAILABLE);
  }
  if (r.exit_code != 0) throw util::ValueError(KEYCHAIN_UNAVAILABLE);
}

bool Keychain::remove(const std::string& service) {
  kc::KeychainCommand cmd;
  cmd.argv = {"/usr/bin/security", "delete-generic-password", "-a", KEY_ACCOUNT, "-s", service};
  kc::KeychainResult r;
  try {
    r = runner_(cmd);
  } catch (...) {
    throw util::ValueError(KEYCHAIN_UNAVAILABLE);
  }
  // Must come before the general check, since a missing item also gives a non-zero exit code but
  // is an ordinary false here.
  if (r.exit_code == kc::ITEM_NOT_FOUND) return false;
  if (r.exit_code != 0) throw util::ValueError(KEYCHAIN_UNAVAILABLE);
  return true;
}

std::string MemoryKeyStore::get(const std::string& service) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = items_.find(service);
  // A missing item and a simulated failure look the same to the caller, as they do with Keychain.
  if (fail_ || it == items_.end()) throw util::ValueError(KEYCHAIN_UNAVAILABLE);
  return it->second;
}

void MemoryKeyStore::put(const std::string& service, const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  if (fail_) throw util::ValueError(KEYCHAIN_UNAVAILABLE);
  items_[service] = key;
}

bool MemoryKeyStore::remove(const std::string& service) {
  std::lock_guard<std::mutex> lock(mu_);
  if (fail_) throw util::ValueError(KEYCHAIN_UNAVAILABLE);
  return items_.erase(service) > 0;
}

// Ignores fail_, so the contents can still be inspected while failures are simulated.
bool MemoryKeyStore::has(const std::string& service) {
  std::lock_guard<std::mutex> lock(mu_);
  return items_.count(service) > 0;
}

// Stored items are kept, and become readable again when this is switched off.
void MemoryKeyStore::fail_all(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  fail_ = on;
}

}  // namespace kavio::companion
