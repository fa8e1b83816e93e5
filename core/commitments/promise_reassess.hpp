// Promise reassessment: the owner's own detected candidates that were saved
// without a verified quote are checked, a few per pass, against their one
// source message; only a quote that code finds in the message repairs the
// candidate's confidence and evidence quote. Nothing else of the promise
// changes.
//
// Contract: the cursor and one receipt per promise live in sys_kv. Claim and
// publication each run in their own immediate transaction; the model call
// runs outside any transaction, and a token ties a publication to its claim.
// At most _MAX_SCANNED ids are read and _MAX_MODELS calls made per pass.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <string_view>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::commitments::promise_reassess {

inline constexpr const char* _KEY = "promise.reassess.";
inline constexpr const char* _CURSOR = "promise.reassess.cursor";
inline constexpr int _MAX_SCANNED = 128;
inline constexpr int _MAX_MODELS = 3;
inline constexpr std::size_t _MAX_BODY = 12000;
inline constexpr int _RETRY_AFTER_HOURS = 6;
inline constexpr int _LEASE_MINUTES = 10;
inline constexpr const char* PURPOSE = "legacy-promise-reassess";
inline constexpr const char* STAGE_FAILED = "Local promise evidence review failed; saved claims are unchanged";

// Whether text begins with a first-person pledge.
bool pledge_at_start(std::string_view text);

struct Counts {
  long long checked = 0, updated = 0, insufficient = 0, failed = 0;
  nlohmann::ordered_json json() const;
};

// The model seam: (system, user, schema) -> the parsed answer; throws on
// any failure. Empty: the message extractor's structured call.
using Ask = std::function<nlohmann::ordered_json(store::Db& con, const std::string& system, const std::string& user,
                                                 const nlohmann::ordered_json& schema)>;

Counts reassess_legacy(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                       const Ask& ask = {});

// The ingest stage body: 0 while text work must yield or rest, else the
// number of repaired promises; runtime_error(STAGE_FAILED) when any failed.
long long reassess_promise_evidence(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock);

}  // namespace kavio::commitments::promise_reassess
