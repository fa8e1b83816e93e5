// The helper's view of a companion envelope: six routing and sealed fields
// carried unopened between the core and the mailbox, and the helper's error
// kinds. Every failure the helper reports is a Failure (domain, numeric code,
// description); the mailbox, the transport and the core client raise them.
// Pure values, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace kavio::cloudkit {

struct WireEnvelope {
  std::int64_t version = 0;
  std::string pair_id;
  std::string id;
  std::int64_t revision = 0;
  std::string direction;
  std::string ciphertext;
  bool operator==(const WireEnvelope&) const = default;
};

// The six members, compact, nothing else.
std::string encode(const WireEnvelope& e);
// None unless the text is a JSON object with all six members of their types
// (integers within signed 64 bits); other members are ignored.
std::optional<WireEnvelope> decode_envelope(std::string_view json);
std::optional<WireEnvelope> decode_envelope_value(const nlohmann::json& j);

// A failure as the error report prints it. `cloudkit` marks a failure of the
// cloud store, whose description the report prints on a second line.
class Failure : public std::runtime_error {
 public:
  Failure(std::string domain, long long code, const std::string& description, bool cloudkit = false)
      : std::runtime_error(description), domain_(std::move(domain)), code_(code), cloudkit_(cloudkit) {}
  const std::string& domain() const { return domain_; }
  long long code() const { return code_; }
  bool cloudkit() const { return cloudkit_; }
  std::string description() const { return what(); }

 private:
  std::string domain_;
  long long code_;
  bool cloudkit_;
};

enum class SyncError { invalidMessage = 0, notPaired, noICloud, unavailable, invalidCode, timedOut };

inline constexpr const char* SYNC_ERROR_DOMAIN = "KavioCloudKit.SyncError";
inline constexpr const char* DECODING_ERROR_DOMAIN = "KavioCloudKit.DecodingError";

std::string errorDescription(SyncError e);
Failure sync_failure(SyncError e);
// Whether a failure is the given SyncError case.
bool is_sync_error(const Failure& f, SyncError e);

}  // namespace kavio::cloudkit
