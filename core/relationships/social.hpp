// Who the owner's people are to him: the social vocabularies every reader of
// relationships validates against, and the learner that reads one direct
// conversation per correspondent on the local model and stores a profile
// with its roles.
//
// Contract:
// - The vocabularies are fixed tables, in their owner-facing order.
// - learn_profiles runs on the caller's connection, commits each stored
//   profile on its own and never writes over a profile or role the owner
//   confirmed or rejected. Message bodies go only to the local structured
//   call; no failure line or attempt record carries model or message text.
// - Not thread-safe beyond the one-connection-per-thread rule.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/clock.hpp"
#include "util/errors.hpp"

namespace kavio::store { class Db; }

namespace kavio::relationships::social {

inline constexpr int PROFILE_BATCH = 4;
inline constexpr int MESSAGE_WINDOW = 30;
inline constexpr int REFRESH_AFTER_MESSAGES = 20;
inline constexpr const char* PURPOSE = "relationship-profile";

const std::vector<std::string>& RELATIONSHIP_KINDS();
const std::vector<std::string>& ROLE_DIRECTIONS();
// (code, effect text) in the owner-facing order.
const std::vector<std::pair<std::string, std::string>>& PURPOSE_LABELS();
// The purpose codes alone, same order.
const std::vector<std::string>& PURPOSE_CODES();
std::optional<std::string> purpose_effect(const std::string& code);

struct LibraryRole {
  std::string code;
  std::string label;
  std::vector<std::string> purposes;
};
// The 48 library roles in the order of the owner's suggestions.
const std::vector<LibraryRole>& ROLE_LIBRARY();
const LibraryRole* library_role(const std::string& code);

struct RelationshipRole {
  std::optional<std::string> role_code;   // none for an owner-defined role
  std::string label;
  std::string direction;
  std::vector<std::string> purposes;
};

struct RelationshipProfile {
  std::vector<RelationshipRole> roles;
  std::string summary;
  double confidence = 0;
  std::vector<std::string> reason_codes;
  std::string relationship_kind = "unknown";
};

// The first role whose code names a kind sets it; none gives `unknown`.
std::string kind_from_roles(const std::vector<std::optional<std::string>>& role_codes);
// The library role a kind stands for; none for `family` and `unknown`.
std::optional<std::string> kind_to_role(const std::string& kind);

// A model reply that is refused. The message is fixed: it never carries the
// offending value, so it may reach a log line.
class ProfileInvalid : public util::ValueError {
 public:
  using util::ValueError::ValueError;
};

// Checks and normalises one model reply; raises ProfileInvalid.
RelationshipProfile validate(const nlohmann::ordered_json& payload);

// The model call: (system, user, schema) to the parsed reply.
using Ask = std::function<nlohmann::ordered_json(const std::string& system, const std::string& user,
                                                 const nlohmann::ordered_json& schema)>;

struct Learner {
  Ask ask;                      // default: the local structured call
  std::ostream* err = nullptr;  // default: standard error
};

// One due handle, as the grouped candidate query gives it.
struct Candidate {
  std::string source, sender_raw;
  long long message_count = 0;
  std::int64_t newest_id = 0;
  std::string newest_ts;
  long long newer = 0;
  std::string alias, name;
  std::int64_t profiled_through = 0;
  int user_confirmed = 0;
};
// Due handles in learning order, within the processing window; handles in
// back-off after a failure are left out.
std::vector<Candidate> candidates(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock);
// The grouped query alone: every eligible handle; and its text, for a floor
// measured beside it.
std::vector<Candidate> grouped_handles(store::Db& con);
const std::string& candidate_query();

// Learns at most `limit` due profiles; returns how many were stored.
long long learn_profiles(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                         int limit = PROFILE_BATCH, const Learner& learner = {});

// The reply schema sent as the output format.
const nlohmann::ordered_json& reply_schema();
const std::string& SYSTEM_TEXT();

}  // namespace kavio::relationships::social
