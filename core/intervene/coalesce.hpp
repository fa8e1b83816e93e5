// Proposals that arrive in piles: each member is its own silent
// recommendation, but the owner hears of the pile once, with its true count,
// and not again while a member that announcement covered is still waiting.
// Decided by plain queries. The group key is spelled only here.
//
// Everything works on the caller's connection; database failures propagate,
// and nothing here swallows a failure of the gate or of the push.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "deliver/push.hpp"
#include "util/clock.hpp"

namespace kavio::store {
class Db;
}

namespace kavio::intervene::coalesce {

inline constexpr const char* MEMBER_CODE = "coalesced_member";
inline constexpr const char* SUMMARY_CODE = "coalesced_summary";
inline constexpr const char* COUNT_PREFIX = "coalesced_count:";

// "coalesce_group:<domain>/<type>"
std::string group_marker(const std::string& domain, const std::string& type);
// A LIKE pattern (escape '\') matching the key only as a whole JSON string
// element of a reason_codes text.
std::string group_probe(const std::string& domain, const std::string& type);

// The references of the members still waiting, oldest first.
using MemberSource =
    std::function<std::vector<std::string>(store::Db& con, const std::string& domain, const std::string& type)>;

// Ids of the `proposed` outbox rows stamped with the group key, by id.
std::vector<std::int64_t> pending_members(store::Db& con, const std::string& domain, const std::string& type);
// The same as "action:<id>" references (the default member source).
std::vector<std::string> action_members(store::Db& con, const std::string& domain, const std::string& type);
// The given source's answer, or the default one's.
std::vector<std::string> pending_refs(store::Db& con, const std::string& domain, const std::string& type,
                                      const MemberSource& source = {});

struct Summary {
  std::int64_t id = 0;
  std::string ts;
  std::vector<std::string> covered;   // its features_used; an unreadable list is empty
};
// The newest delivered summary of the group.
std::optional<Summary> last_summary(store::Db& con, const std::string& domain, const std::string& type);

// Whether a delivered summary still holds the floor: one of the members it
// covered is still pending, and (with a clock and holds_for_days) it is
// younger than that many days.
bool summary_outstanding(store::Db& con, const std::string& domain, const std::string& type,
                         const MemberSource& source = {}, const util::Clock* clock = nullptr,
                         std::optional<int> holds_for_days = std::nullopt);

struct Member {
  std::string domain, type, body;
  std::vector<std::string> reason_codes;
  std::optional<std::int64_t> action_id;
  std::vector<std::string> features_used, goal_refs;
};
// Persists one silent member (level 0, undelivered, outcome "suppressed";
// the group key and "coalesced_member" after the given codes; "action:<id>"
// after the given goals when an action id is given), commits, returns its id.
std::int64_t note_member(store::Db& con, const util::Clock& clock, const Member& member);

struct SummaryRequest {
  std::string domain, type;
  int proposed_level = 3;
  std::string title;
  std::function<std::string(std::size_t members)> body;
  std::vector<std::string> reason_codes;
  std::function<nlohmann::ordered_json(std::int64_t recommendation_id)> buttons;   // empty: none
  MemberSource source;                                                             // empty: the outbox
  std::optional<int> holds_for_days;
  bool speak = true;
};
// The group's one announcement through the intervention gate, for every
// member pending now; none when nothing is pending or a delivered summary
// still holds. Its goal_refs stay empty (a tap approves every action
// reference of a notice); the members it covers go in features_used. The id
// may be of a summary the gate suppressed, which silences nothing.
std::optional<std::int64_t> deliver_summary(store::Db& con, const nlohmann::ordered_json& cfg,
                                            const util::Clock& clock, const deliver::Push& push, const SummaryRequest& request);

}  // namespace kavio::intervene::coalesce
