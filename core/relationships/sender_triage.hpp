// Whether a mail-only sender is a person: judged once per sender (and again
// only when its name or addresses change) as person, organisation, automated
// or unclear, so that companies stop being vaulted people. The vault row is
// never changed here.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/clock.hpp"

namespace kavio::store {
class Db;
class Row;
}

namespace kavio::relationships::sender_triage {

const std::vector<std::string>& VERDICTS();       // person, organisation, automated, unclear
const std::vector<std::string>& NOT_A_PERSON();   // organisation, automated
inline constexpr std::size_t BATCH = 8;
inline constexpr std::size_t SUBJECTS = 3;
inline constexpr const char* PROMPT_VERSION = "senders-1";
inline constexpr const char* PURPOSE = "sender-triage";

// The key of an entity row (real_value, variants).
std::string key_hash(const store::Row& entity);

struct Verdict {
  std::string verdict, why, judged_at, model;
};
std::optional<Verdict> verdict_for(store::Db& con, std::int64_t entity_id, const std::string& key);
bool owner_says_person(store::Db& con, std::int64_t entity_id);
bool not_a_person(store::Db& con, std::int64_t entity_id);

using BroadcastOnly = std::function<bool(store::Db&, std::int64_t entity_id)>;
// Mail-only entities waiting for a current verdict, in id order; senders in
// their back-off after a failed batch are left out.
std::vector<std::int64_t> pending(store::Db& con, const util::Clock& clock, std::size_t limit = 36,
                                  const std::string& floor = "", const BroadcastOnly& broadcast_only = {});

// RFC 2047 encoded words decoded; the line as it stands when they do not decode.
std::string decode_subject(const std::string& line);

struct Counts {
  long long judged = 0, failed = 0, skipped = 0;
  std::optional<long long> deferred;
};
using Ask = std::function<nlohmann::ordered_json(const std::string& system, const std::string& user,
                                                 const nlohmann::ordered_json& schema)>;
// The typed-judgement route: system text and the batch's items in, a reply
// with `verdicts` out.
using Typed = std::function<nlohmann::ordered_json(store::Db&, const std::string& system,
                                                   const nlohmann::ordered_json& items)>;
struct Judge {
  Ask ask;                        // empty: the caretaker's small path when it handles the purpose, else the
                                  // typed route when set, else the local structured call
  Typed typed;                    // set only while typed decisions are enabled
  std::string typed_model;        // the typed route's model name
  std::string stance;             // the persona's stance text, before the task (not on the small path)
  BroadcastOnly broadcast_only;   // entities whose every handle is a broadcast mail sender
  std::ostream* err = nullptr;    // the failure lines; none: standard error
};
Counts judge_pending(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock, const Judge& judge,
                     std::size_t limit = 36);

}  // namespace kavio::relationships::sender_triage
