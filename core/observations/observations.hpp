// The observation receiver: the one landing table for senses no code was
// written for. Producers hand over envelopes naming their own `source` and
// `kind`; each valid one becomes one `observations` row, deduplicated on
// (source, source_record_id), tainted by construction (never the basis of
// an automatic action). Content never raises: a malformed envelope or a
// switched-off source is counted as rejected and skipped. No model call, no
// outside effect. Functions run on the caller's connection and thread.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::observations {

using Json = nlohmann::ordered_json;

inline constexpr std::size_t MAX_SOURCE = 64;
inline constexpr std::size_t MAX_KIND = 64;
inline constexpr std::size_t MAX_RECORD_ID = 200;
inline constexpr std::size_t MAX_BODY = 100000;
inline constexpr std::size_t MAX_ATTRS_JSON = 20000;
inline constexpr const char* INGRESS_KIND = "observations";

struct Row {
  std::string source, source_record_id, kind, ts, body, attrs;   // attrs: compact JSON text
};

struct Receipt {
  long long accepted = 0, duplicate = 0, rejected = 0;
  Json as_dict() const;
  bool operator==(const Receipt&) const = default;
};

// The stored form of one envelope, none when it breaks a rule. Pure.
std::optional<Row> normalize(const Json& envelope);

// Lands one envelope or a list of them; commits once at the end when asked.
Receipt receive(store::Db& con, const Json& envelopes, const util::Clock& clock, bool commit = true);

// The ingest socket's road: the admitted envelopes buffered privately and
// landed through the ingress coordinator. mcp::ConnectionFailure when the
// native sources server cannot be reached (the attempt stays for the drain).
Receipt receive_via_mcp(store::Db& con, const Json& cfg, const util::Clock& clock, const Json& envelopes);

// last_ok now, the note cleared; not committed.
void touch_heartbeat(store::Db& con, const std::string& source, const util::Clock& clock);

// The receiver's apply, which the app registers with the ingress coordinator
// under INGRESS_KIND so its drain can retry a batch left pending.
std::function<Json(store::Db& con, const Json& payload)> drain_apply();

}  // namespace kavio::observations
