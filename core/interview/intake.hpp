// The life interview: typed questions of the persona pack's seed (plus the
// ambitions deck every owner gets) walked through the learning ledger under
// `intake:<seed id>`. A question opens only when its dependencies hold and
// its belief is unknown; an answer becomes a confirmed `person_profile`
// belief. No model takes part: coercion, eligibility and the daily pick are
// fixed code.
//
// Every function takes the caller's connection and thread; those that write
// say when they commit. Several processes may walk at once: opening is
// idempotent through the ledger's unique reference and text.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "persona/registry.hpp"
#include "util/clock.hpp"
#include "util/errors.hpp"

namespace kavio::store { class Db; class Row; }

namespace kavio::interview {

using persona::IntakeQuestion;
using Seed = std::vector<IntakeQuestion>;

inline constexpr const char* SOURCE_PREFIX = "intake:";

// The walker's refusal, with a message meant for the owner.
class IntakeError : public util::ValueError {
 public:
  using util::ValueError::ValueError;
};

const std::vector<std::string>& KINDS();
const std::vector<std::string>& LIFE_OPTIONS();
const Seed& AMBITIONS_DECK();

// The seed unchanged, or IntakeError for its first fault.
const Seed& validate_seed(const Seed& seed);
// The pack's seed followed by the deck, validated together.
Seed seed_with_deck(const Seed& persona_seed);
// The configured persona's seed with the deck.
Seed configured_seed(const nlohmann::ordered_json& cfg);

// The belief's value when person_profile holds a non-null value for the key.
std::optional<std::string> belief(store::Db& con, const std::string& key);
bool eligible(store::Db& con, const IntakeQuestion& q);
// The typed answer as stored, or IntakeError quoting the answer as given.
std::string coerce(const IntakeQuestion& q, const std::string& value);

// The vault kind of what a belief under `key` names: "person" for a name of
// someone else (a key ending in `_name`, the owner's `preferred_name`
// aside), "place" for a place or address, empty for anything else.
std::string belief_value_kind(const std::string& key);
// A confirmed belief reaches prompts, and the gateway aliases only what the
// vault holds: a value of a person or place kind is vaulted first, unless
// the vault already holds it. The role comes from the key, never from the
// value. Commits when it vaults.
void vault_belief_value(store::Db& con, const std::string& key, const std::string& value);

// Opens every eligible, unknown question the ledger never held; one commit.
int refresh(store::Db& con, const util::Clock& clock, const Seed& seed);
// Closes every open interview question whose belief turned up; commits.
int auto_resolve(store::Db& con, const util::Clock& clock, const Seed& seed);
// Takes a typed answer to ledger question `question_id`; the coerced value.
std::string answer(store::Db& con, const util::Clock& clock, const Seed& seed, std::int64_t question_id,
                   const std::string& value);

struct OnboardingStatus {
  bool done = false;
  int total = 0;
  std::vector<std::string> remaining;
};
OnboardingStatus onboarding_status(store::Db& con, const Seed& seed);

// The next open interview row to ask (all its columns), gate first.
std::optional<store::Row> next_question(store::Db& con, const Seed& seed, bool onboarding_first = true);

// The goals bridge from the ambition beliefs; rows inserted or updated. Commits.
int sync_goals_from_beliefs(store::Db& con);

// The window's interview state: refresh and auto-close, then the question
// (the preferred ledger row when it is an open interview question) and the
// progress counts.
nlohmann::ordered_json interview_state(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                                       std::optional<std::int64_t> preferred = std::nullopt);
nlohmann::ordered_json interview_state(store::Db& con, const Seed& seed, const util::Clock& clock,
                                       std::optional<std::int64_t> preferred = std::nullopt);

// ---- the daily question ----
inline constexpr int ONBOARDING_WEIGHT = 100;
inline constexpr int FANOUT_WEIGHT = 10;
inline constexpr int GOAL_WEIGHT = 4;
inline constexpr int AGENDA_WEIGHT = 3;
inline constexpr int RELATIONSHIP_WEIGHT = 2;
inline constexpr int PROMISE_WEIGHT = 2;
inline constexpr const char* PROACTIVE_TYPE = "proactive_question";
inline constexpr int PROACTIVE_LEVEL = 3;
const std::vector<std::string>& QUESTION_REC_TYPES();
const std::vector<std::pair<std::string, std::vector<std::string>>>& DOMAIN_RELATIONSHIP_KINDS();
const std::vector<std::pair<std::string, std::vector<std::string>>>& DOMAIN_ROLE_KEYWORDS();

struct Scored {
  int score = 0;
  std::vector<std::string> refs;
};
Scored score_question(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock, const Seed& seed,
                      const IntakeQuestion& question);

struct Ranked {
  std::int64_t id = 0;
  std::string created_at, source_ref;
  IntakeQuestion question;
  int score = 0;
  std::vector<std::string> refs;
};
std::vector<Ranked> rank_pending(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                                 const Seed& seed);
bool question_asked_today(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock);

struct DailyPick {
  std::int64_t question_id = 0;
  std::string domain;
  int level = PROACTIVE_LEVEL;
  std::string message;
  std::vector<std::string> reason_codes, features_used, goal_refs;
  int score = 0;
};
std::optional<DailyPick> pick_daily_question(store::Db& con, const nlohmann::ordered_json& cfg,
                                             const util::Clock& clock, const Seed& seed);

}  // namespace kavio::interview
