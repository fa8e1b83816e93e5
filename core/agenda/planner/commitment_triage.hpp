// Commitment triage: one bounded model question per held obligation (did the
// owner undertake it, or is it a statement, done, someone else's task or
// unclear?), stored against the obligation and a hash of its current words.
// Readers (`verdict_for`) never call a model; only `judge_pending` does.
//
// Contract: every function runs on the caller's connection (one thread).
// `judge_pending` must be called outside a transaction: it commits once per
// batch and holds no write lock across a model call. Nothing here edits an
// obligation or a promise.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::agenda::commitment_triage {

using Json = nlohmann::ordered_json;

inline constexpr const char* VERDICTS[] = {"commitment", "statement", "completed", "other_party", "unclear"};
inline constexpr const char* NOT_WORK[] = {"completed", "statement", "other_party"};
inline constexpr std::size_t BATCH_SIZE = 12;
inline constexpr int DEFAULT_LIMIT = 40;
inline constexpr const char* PROMPT_VERSION = "triage-2";
inline constexpr std::size_t WHY_CHARS = 160;

bool is_verdict(std::string_view v);
bool is_not_work(std::string_view v);

// First 16 hex digits of the SHA-256 of the words, white space collapsed.
std::string text_hash(std::string_view text);

struct Verdict {
  std::string verdict, why, judged_at, model;
};
// The current-prompt verdict for the obligation and these words, or none.
std::optional<Verdict> verdict_for(store::Db& con, std::int64_t obligation_id, std::string_view text);

// How the material describes an obligation a verdict took out of play.
std::string context_note(const Verdict& v);

struct Pending {
  std::int64_t id = 0;
  std::string what;
  std::optional<std::string> creditor, created_at, tau, evidence;
};
// Owner-owed, promised, unconfirmed obligations without a current verdict,
// newest first; at most `limit`.
std::vector<Pending> pending(store::Db& con, int limit = DEFAULT_LIMIT);

// The model call: (cfg, system, user, purpose, schema) -> parsed reply.
using Ask = std::function<Json(const Json& cfg, const std::string& system, const std::string& user,
                               const std::string& purpose, const Json& schema)>;

struct JudgeOptions {
  Ask ask;                                  // empty: the structured local-model call
  int limit = DEFAULT_LIMIT;
  std::vector<std::int64_t> first;          // judged ahead of the rest
  std::function<void()> check_current;      // raises when the caller's pass went stale
  std::string stance;                       // the persona's stance, opening the system text
};
struct Counts {
  int judged = 0, failed = 0, skipped = 0;
};
Counts judge_pending(store::Db& con, const Json& cfg, const util::Clock& clock, const JudgeOptions& opts = {});

// The model column: "<local model name or local> triage-2".
std::string model_label(const Json& cfg);
// The item the model sees for one obligation.
Json _item(store::Db& con, const Pending& row);
// The reply schema for a batch (ids ascending).
Json _schema(std::vector<std::int64_t> ids);

}  // namespace kavio::agenda::commitment_triage
