// The owner's audit of one inferred relationship: the bounded trail behind
// an owner-to-person relationship edge (contact, profile, roles, message
// excerpts) and the owner's verdicts on the profile, its roles and the edge.
//
// Contract:
// - The evidence reply is for the authenticated loopback page only; nothing
//   here logs, stores or sends it anywhere.
// - Each call works on the caller's connection. Every check runs before the
//   first write, so a refused decision (RelationshipEvidenceError) changes
//   nothing; the writes of one decision are committed at its end (a role
//   decision's re-projection commits on its way).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "util/clock.hpp"
#include "util/errors.hpp"

namespace kavio::store { class Db; }

namespace kavio::commitments::mind_relationships {

inline constexpr int MAX_EVIDENCE_MESSAGES = 30;
inline constexpr int MAX_EVIDENCE_BODY_CHARS = 800;

// One of the fixed owner-facing refusals; the message is safe to answer.
class RelationshipEvidenceError : public util::ValueError {
 public:
  using util::ValueError::ValueError;
};

nlohmann::ordered_json inspect(store::Db& con, std::int64_t edge_id);

// decision: confirm, correct (with relationship_kind) or reject.
nlohmann::ordered_json decide(store::Db& con, const util::Clock& clock, std::int64_t edge_id,
                              const std::string& decision, const nlohmann::ordered_json& relationship_kind);

struct RoleRequest {
  std::string action;                   // add, confirm or remove
  nlohmann::ordered_json role_id;       // an integer for confirm and remove
  nlohmann::ordered_json label;         // text, for add
  nlohmann::ordered_json role_code;     // a library code or null, for add
  nlohmann::ordered_json direction = "mutual";
  nlohmann::ordered_json purposes;      // a list of purpose codes, for add
};

// `cfg` is the live configuration the re-projection runs under.
nlohmann::ordered_json decide_role(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                                   std::int64_t edge_id, const RoleRequest& request);

}  // namespace kavio::commitments::mind_relationships
