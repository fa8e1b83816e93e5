// The paired phone's sensor batches ("senses" messages): classified
// measurements, never raw audio or free text, landing in the same tables as
// the Mac's own senses and never in a prompt. Records the owner's switches
// refuse are dropped at arrival; the rest travel through the native-ingress
// spool and the ingress coordinator, so the rows, the inbox result and the
// receipt commit together. A record that breaks its rules is counted as
// rejected and skipped; only a database failure fails the batch for retry.
// Nothing of a record reaches a log line, an error text or the inbox row.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::companion::senses {

using Json = nlohmann::ordered_json;

inline constexpr std::size_t MAX_RECORDS = 256;
inline constexpr const char* INGRESS_KIND = "companion-senses";

struct Admission {
  Json records = Json::array();
  long long refused = 0;   // dropped by the owner's source switches
};

// ServiceError "Sensor batch is too large", "Invalid sensor record",
// "Unsupported sensor type" or a strict record's schema text.
Admission admitted_records(store::Db& con, const Json& records, const util::Clock& clock);

// Writes the records in order; returns how many were written. Each refused
// or invalid record adds one to *rejected.
long long ingest(store::Db& con, const util::Clock& clock, const std::string& pair_id, const Json& records,
                 bool commit = true, long long* rejected = nullptr);

// The coordinator's apply: {"inserted", "rejected", "id", "state": "done"}; no commit.
Json process_pending_batch(store::Db& con, const Json& cfg, const util::Clock& clock, const Json& batch);

// The companion service's senses branch; IngressUnavailable when the batch
// could not be landed now (it stays buffered for the drain).
Json _receive_senses(store::Db& con, const Json& cfg, const util::Clock& clock, const std::string& pair_id,
                     const std::string& envelope_id, const Json& plaintext);

// process_pending_batch under the defaults, which the app registers with the
// ingress coordinator under INGRESS_KIND.
std::function<Json(store::Db& con, const Json& batch)> drain_apply();

}  // namespace kavio::companion::senses
