/*
 * Finds the credential a seat should use. resolve() tries the environment variable the seat names,
 * then falls through to keychain_key(), which asks whichever lookup set_keychain_lookup() has
 * installed. Values from either source are stripped, and a blank one counts as missing. The
 * installed lookup is process-wide state guarded by a mutex, and exceptions thrown by a lookup or
 * a runner turn into no credential.
 */
#include "llm/api_keys.hpp"

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

#include "privacy/text.hpp"
#include "util/environment.hpp"
#include "util/json_values.hpp"
#include "util/seams.hpp"
#ifdef KAVIO_HAVE_KEYCHAIN
#include "keychain/keychain.hpp"
#endif

namespace kavio::llm::api_keys {

namespace {

std::mutex mu;
// A function-local static is constructed on first use, so the slot is ready whatever order other
// static initialisers run in.
KeychainLookup& override_slot() {
  static KeychainLookup lookup;
  return lookup;
}

std::optional<std::string> platform_lookup_of(const std::string& service) {
#ifdef KAVIO_HAVE_KEYCHAIN
  namespace kc = platform::keychain;
  try {
    // Built on the first call and reused afterwards; if building it throws, the static stays
    // uninitialised and the next call tries again.
    static const kc::KeychainRunner runner =
        kc::with_timeout(kc::default_keychain_runner(), std::chrono::seconds(KEYCHAIN_TIMEOUT_SECONDS));
    return runner_key(runner, service);
  } catch (...) {
    return std::nullopt;
  }
#else
  (void)service;
  return std::nullopt;
#endif
}

}  // namespace

std::optional<std::string> platform_key(const std::string& service) { return platform_lookup_of(service); }

#ifdef KAVIO_HAVE_KEYCHAIN
std::optional<std::string> runner_key(const platform::keychain::KeychainRunner& runner, const std::string& service) {
  try {
    const platform::keychain::KeychainResult r = runner({{"security", "find-generic-password", "-s", service, "-w"}, std::nullopt});
    if (r.exit_code != 0) return std::nullopt;
    std::string key = privacy::strip(r.output);
    if (key.empty()) return std::nullopt;
    return key;
  } catch (...) {
    return std::nullopt;
  }
}
#endif

std::optional<std::string> keychain_key(const std::string& service) {
  KeychainLookup lookup;
  {
    std::lock_guard<std::mutex> lock(mu);
    // Copied under the lock but called after its release, so a slow lookup does not block
    // set_keychain_lookup(), and a lookup that installs another cannot deadlock.
    lookup = override_slot();
  }
  try {
    if (!lookup) return std::nullopt;   // unwired: no Keychain
    auto key = lookup(service);
    if (!key) return std::nullopt;
    std::string k = privacy::strip(*key);
    if (k.empty()) return std::nullopt;
    return k;
  } catch (...) {
    return std::nullopt;
  }
}

void set_keychain_lookup(KeychainLookup lookup) {
  std::lock_guard<std::mutex> lock(mu);
  override_slot() = std::move(lookup);
}
KAVIO_SEAM("llm.api_keys.keychain_lookup", override_slot());

std::string seat_text(const nlohmann::ordered_json& seat, const char* key) { return util::text_of(seat, key); }

std::string service_for(const nlohmann::ordered_json& seat, const std::string& default_service) {
  std::string s = seat_text(seat, "api_key_service");
  return s.empty() ? default_service : s;
}

std::optional<std::string> resolve(const nlohmann::ordered_json& seat, const std::string& default_service) {
  const std::string var = seat_text(seat, "api_key_env");
  if (!var.empty()) {
    if (auto v = util::env_get(var)) {
      std::string value = privacy::strip(*v);
      // A variable holding only whitespace does not end the search: "   " strips to "" and the
      // Keychain is asked next.
      if (!value.empty()) return value;
    }
  }
  return keychain_key(service_for(seat, default_service));
}

}  // namespace kavio::llm::api_keys
