/*
 * Checks and normalises one reasoning decision, then stores it as a single row. The fixed
 * vocabularies and the confidence are checked first, then the lists, the two texts and the
 * identifiers; the helpers return the trimmed form that is stored and throw the message their
 * caller gives them. The insert comes after the last check, so a throw on the way leaves no row
 * behind.
 */
#include "chat/verify/reasoning_cases.hpp"

#include <algorithm>
#include <cmath>

#include "privacy/language_policy.hpp"
#include "privacy/regex.hpp"
#include "privacy/scrub.hpp"
#include "privacy/text.hpp"
#include "store/db.hpp"
#include "util/errors.hpp"
#include "util/json_text.hpp"

namespace kavio::chat {

using nlohmann::ordered_json;

namespace {

// Matches a lower-case prefix, a colon and a non-empty remainder without spaces: "event:1" passes,
// "Event:1" and "event:" do not. The static is compiled once, on first use.
const privacy::Regex& case_reference_re() {
  static const privacy::Regex re("^[a-z][a-z0-9_.-]{0,47}:[A-Za-z0-9_.:/-]{1,160}$");
  return re;
}

// A bare name without colon, dot or hyphen: "calendar" passes, "capability:calendar" does not.
const privacy::Regex& case_capability_re() {
  static const privacy::Regex re("^[a-z][a-z0-9_]{0,63}$");
  return re;
}

bool case_in(const std::vector<std::string>& set, const std::string& v) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// The pattern alone would admit 48 + 1 + 160 = 209 characters, so the separate limit of 180 does
// real work.
bool case_reference(const std::string& ref) {
  return ref.size() <= MAX_REF_LENGTH && case_reference_re().search(ref);
}

// A list of checked items, trimmed, repeats dropped keeping the first.
ordered_json case_list(const ordered_json& value, const std::string& list_error, const std::string& item_error,
                       bool (*valid)(const std::string&)) {
  // The size is taken before repeats are dropped, so 65 copies of one reference are refused
  // although they would shrink to one.
  if (!value.is_array() || value.size() > MAX_REFS) throw util::ValueError(list_error);
  ordered_json out = ordered_json::array();
  std::vector<std::string> seen;
  for (const auto& item : value) {
    if (!item.is_string()) throw util::ValueError(item_error);
    // Trimming comes before both the check and the comparison, so " event:1" and "event:1" count
    // as one item.
    const std::string s = privacy::strip(privacy::valid_utf8(item.get<std::string>()));
    if (!valid(s)) throw util::ValueError(item_error);
    if (case_in(seen, s)) continue;
    seen.push_back(s);
    out.push_back(s);
  }
  return out;
}

bool case_capability(const std::string& name) { return case_capability_re().search(name); }

// Trimmed, cut, held to the writing policy (repaired when it breaks it), aliased.
std::string case_text(store::Db& con, const std::string& text) {
  // Cutting comes first so that the policy check sees the text that will be kept and no alias is
  // cut in half. The limit therefore holds before aliasing, which can change the length.
  std::string s = privacy::cut_chars(privacy::strip(privacy::valid_utf8(text)), MAX_TEXT_LENGTH);
  try {
    privacy::ensure_allowed(con, s);
  } catch (const privacy::LanguagePolicyError&) {
    s = privacy::repair_generated_prose(con, s);
  }
  // Runs last so that repaired text is aliased too.
  return privacy::scrub(con, s, false);
}

// Refuses where case_text would cut, because a shortened identifier could point at something else.
// Outer whitespace is already trimmed, so the line-break and tab test concerns characters inside
// the value.
std::string case_identifier(const std::string& value, std::size_t limit, const std::string& error) {
  const std::string s = privacy::strip(privacy::valid_utf8(value));
  if (s.empty() || privacy::char_count(s) > limit || s.find_first_of("\r\n\t") != std::string::npos)
    throw util::ValueError(error);
  return s;
}

}  // namespace

// Built on first call and kept until the program ends, so the returned reference stays valid. The
// same holds for the three lists below.
const std::vector<std::string>& DECISIONS() {
  static const std::vector<std::string> v = {"answer", "clarify", "abstain", "silence"};
  return v;
}
const std::vector<std::string>& PURPOSES() {
  static const std::vector<std::string> v = {"learn", "reduce_work", "insufficient"};
  return v;
}
const std::vector<std::string>& BRAINS() {
  static const std::vector<std::string> v = {"local", "cloud", "deterministic", "deterministic_fallback"};
  return v;
}
// Holds no empty entry; record_case lets an empty class through before it looks here.
const std::vector<std::string>& NEXT_MOVE_CLASSES() {
  static const std::vector<std::string> v = {"inform",         "offer_recovery",          "ask_for_correction",
                                             "defer_with_recovery", "general_explanation", "confirm_required_action",
                                             "propose_reversible_plan"};
  return v;
}

// The order of the checks decides which message a caller sees when several rules are broken, so
// moving one changes the reported error.
std::int64_t record_case(store::Db& con, const util::Clock& clock, const CaseRecord& r) {
  if (!case_in(DECISIONS(), r.decision)) throw util::ValueError("invalid reasoning decision");
  if (!case_in(PURPOSES(), r.purpose)) throw util::ValueError("invalid reasoning purpose");
  if (!case_in(BRAINS(), r.brain)) throw util::ValueError("invalid reasoning brain");
  if (!r.next_move_class.empty() && !case_in(NEXT_MOVE_CLASSES(), r.next_move_class))
    throw util::ValueError("invalid next move class");
  // is_number has to come first, since reading a string or null as double would throw the JSON
  // library's own error. NaN needs its own test because both range comparisons are false for it.
  // The ends 0 and 1 are allowed.
  if (!r.confidence.is_number() || std::isnan(r.confidence.get<double>()) || r.confidence.get<double>() < 0.0 ||
      r.confidence.get<double>() > 1.0)
    throw util::ValueError("invalid reasoning confidence");
  const double confidence = r.confidence.get<double>();
  const ordered_json evidence = case_list(r.evidence_refs, "invalid evidence", "invalid evidence reference", case_reference);
  const ordered_json disputed =
      case_list(r.disputed_claims, "invalid disputed claim", "invalid disputed claim reference", case_reference);
  const ordered_json capabilities = case_list(r.required_capabilities, "invalid required_capabilities",
                                              "invalid required capability", case_capability);
  if (privacy::strip(r.rationale).empty()) throw util::ValueError("rationale is required");
  if (r.decision != "silence" && privacy::strip(r.next_move).empty()) throw util::ValueError("next_move is required");
  const std::string rationale = case_text(con, r.rationale);
  // A blank next_move, possible here only with silence, is stored as an empty string and skips the
  // policy and aliasing steps.
  const std::string next_move = privacy::strip(r.next_move).empty() ? "" : case_text(con, r.next_move);
  // Unlike the identifiers, the model name may be empty and is cut at its limit instead of
  // refused.
  const std::string model = privacy::cut_chars(privacy::strip(privacy::valid_utf8(r.model)), MAX_MODEL_LENGTH);
  const std::string source_kind = case_identifier(r.source_kind, 48, "invalid source_kind");
  const std::string source_id = case_identifier(r.source_id, 120, "invalid source_id");
  const std::string response_kind = case_identifier(r.response_kind, 48, "invalid response_kind");
  const std::string response_id = case_identifier(r.response_id, 120, "invalid response_id");
  // Optional, but when given it must have the reference form, as in "answer:general_knowledge".
  const std::string candidate = privacy::strip(r.candidate_action_id);
  if (!candidate.empty() && !case_reference(candidate)) throw util::ValueError("invalid candidate_action_id");

  // Values are bound by position: the 17 entries must keep the order of the column list. The lists
  // are stored as compact JSON text.
  con.exec(
      "INSERT INTO reasoning_cases(created_at, source_kind, source_id, response_kind, response_id, decision, purpose, "
      "rationale, confidence, evidence_refs, disputed_claims, required_capabilities, brain, model, next_move, "
      "candidate_action_id, next_move_class) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {util::iso_utc(clock.now()), source_kind, source_id, response_kind, response_id, r.decision, r.purpose, rationale,
       confidence, util::compact_json(evidence), util::compact_json(disputed), util::compact_json(capabilities), r.brain,
       model, next_move, candidate, r.next_move_class});
  // Read directly after the insert, because another insert on this connection would change it.
  const std::int64_t id = con.last_insert_rowid();
  con.commit();
  return id;
}

}  // namespace kavio::chat
