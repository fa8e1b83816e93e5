// Event roles: what a calendar entry asks of the owner (the claim) and whose
// life it is about (the subject), as stored in agenda_event_roles. Readers
// here never ask a model; an unknown claim counts as `attend`, so a day is
// over-blocked rather than an appointment silently dropped.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kavio::store { class Db; }

namespace kavio::agenda::event_roles {

struct Judgement {
  std::string claim;                     // attend, do or notice
  std::optional<std::string> subject;    // owner, child, other, household; none: unknown
  double confidence = 0;
  bool user_confirmed = false;
};
using Judgements = std::map<std::string, Judgement>;   // by "event:<id>"

const std::vector<std::string>& SUBJECTS();
const std::vector<std::string>& CLAIMS();

// Stored judgements of the given references (rows with a null subject too).
Judgements stored(store::Db& con, const std::vector<std::string>& refs);

std::string claim_of(const Judgements& j, const std::string& ref);
std::optional<std::string> subject_of(const Judgements& j, const std::string& ref);
bool occupies_time(const Judgements& j, const std::string& ref);
bool is_his(const Judgements& j, const std::string& ref);

// The owner's correction of one entry's claim: user_confirmed 1, subject
// kept as it was. No commit.
void correct(store::Db& con, const std::string& event_ref, const std::string& claim, const std::string& judged_at);

}  // namespace kavio::agenda::event_roles
