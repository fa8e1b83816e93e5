// Who is worth the owner's attention: a code duty that finds concrete
// reasons to reach a person in records already held (a promise the owner
// made them, their question he left unanswered, a coming birthday) and
// admits one prepared-note case per person. No relationship is rated, no
// model is called and nothing is sent. A case is bound to the fingerprint of
// its person's reasons: when they change or end, the case is withdrawn.
//
// Contract: runs on the caller's connection and thread with no transaction
// open; raises only on storage errors. Missing records are reported in the
// result's missing list, never raised. The seams are installed once per
// process, before any round runs.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "responsibility/settings.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::social_attention {

inline constexpr const char* REASON = "social_attention_due";
inline constexpr int EVENT_LIMIT = 500;
inline constexpr int OBLIGATION_LIMIT = 500;
inline constexpr int MAX_OPEN = 3;
inline constexpr int MAX_REVISIONS = 3;
inline constexpr const char* RETIRED = "reasons_changed";
inline constexpr const char* DECIDED = "owner_decided";
const std::vector<std::string>& OPEN_STATES();
const std::vector<std::string>& TENDING_PURPOSES();
const std::vector<std::string>& TENDING_KINDS();
const std::vector<std::string>& RELATION_EDGES();
const std::vector<std::string>& MATERIAL_TYPES();
const std::vector<std::string>& REOPENABLE();


struct Reason {
  std::string kind;   // promise, unanswered, birthday, shared_plan
  bool owed = false;
  bool trigger = false;
  std::string at;
  std::string ref;
  std::vector<std::string> refs;
  std::string line;
};

struct Found {
  std::map<std::int64_t, std::vector<Reason>> people;   // person node -> reasons by (at, ref)
  nlohmann::ordered_json missing = nlohmann::ordered_json::array();
};

// Reads only.
Found reasons(store::Db& con, const responsibility::SocialAttentionSettings& settings, const util::Clock& clock);
std::string fingerprint(const std::vector<Reason>& reasons);
std::string source_version(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock);
// The preparation packet of a case of this duty; none for any other case.
std::optional<nlohmann::ordered_json> situation(store::Db& con, const nlohmann::ordered_json& cfg,
                                                const util::Clock& clock, const nlohmann::ordered_json& case_record);
// True for any other case; for one of this duty, while its reasons stand.
bool case_current(store::Db& con, const util::Clock& clock, const nlohmann::ordered_json& case_record);
nlohmann::ordered_json check(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                             const nlohmann::ordered_json* previous = nullptr);

// Whether the commitment triage has taken the promise's words out of play
// (completed, a statement, the other party's task); installed from above.
// Unset: no promise is.
using PromiseSettled = std::function<bool(store::Db&, std::int64_t obligation_id, const std::string& what)>;
void set_promise_settled(PromiseSettled fn);

}  // namespace kavio::social_attention
