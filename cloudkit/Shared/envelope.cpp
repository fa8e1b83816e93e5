/*
 * Turns an envelope into compact JSON and back, and turns a SyncError into a Failure with its
 * domain, code and text. Decoding parses without exceptions, then reads the members through typed
 * readers; the first missing or mistyped one refuses the whole envelope. Types are checked here,
 * not meaning: an unknown direction or version still decodes.
 */
#include "Shared/envelope.hpp"

#include <limits>

#include <nlohmann/json.hpp>

namespace kavio::cloudkit {

namespace {

// The parser holds 3 as unsigned and -3 as signed, so the two kinds are read apart. An unsigned
// 9223372036854775808 is one past the signed maximum and is refused, since the cast would make it
// negative. Floats such as 3.0 fail both tests.
bool read_int(const nlohmann::json& o, const char* key, std::int64_t& out) {
  const auto it = o.find(key);
  if (it == o.end()) return false;
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    out = it->get<std::int64_t>();
    return true;
  }
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(u);
    return true;
  }
  return false;
}

bool read_text(const nlohmann::json& o, const char* key, std::string& out) {
  const auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

// ordered_json keeps the order of insertion; plain json would sort the members by name.
std::string encode(const WireEnvelope& e) {
  nlohmann::ordered_json j;
  j["version"] = e.version;
  j["pair_id"] = e.pair_id;
  j["id"] = e.id;
  j["revision"] = e.revision;
  j["direction"] = e.direction;
  j["ciphertext"] = e.ciphertext;
  return j.dump();
}

std::optional<WireEnvelope> decode_envelope(std::string_view json) {
  const auto j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return decode_envelope_value(j);
}

std::optional<WireEnvelope> decode_envelope_value(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  WireEnvelope e;
  if (!read_int(j, "version", e.version) || !read_text(j, "pair_id", e.pair_id) || !read_text(j, "id", e.id) ||
      !read_int(j, "revision", e.revision) || !read_text(j, "direction", e.direction) ||
      !read_text(j, "ciphertext", e.ciphertext))
    return std::nullopt;
  return e;
}

std::string errorDescription(SyncError e) {
  switch (e) {
    case SyncError::invalidMessage: return "This message could not be verified. Reconnect your phone.";
    case SyncError::notPaired: return "Connect to Kavio on your Mac.";
    case SyncError::noICloud: return "Sign in to iCloud in Settings to connect Kavio.";
    case SyncError::unavailable: return "Kavio is not reachable. Your changes are saved on this phone.";
    case SyncError::invalidCode: return "That code is not a Kavio pairing code. Try a new code from your Mac.";
    case SyncError::timedOut:
      return "iCloud took too long. Your changes remain saved on this phone. Try Sync now again.";
  }
  return "";
}

Failure sync_failure(SyncError e) { return Failure(SYNC_ERROR_DOMAIN, static_cast<int>(e), errorDescription(e)); }

// The domain is compared as well as the code, because another domain may use the same small
// numbers.
bool is_sync_error(const Failure& f, SyncError e) {
  return f.domain() == SYNC_ERROR_DOMAIN && f.code() == static_cast<int>(e);
}

}  // namespace kavio::cloudkit
