/*
 * Records how a notice was decided and what became of it, as an option set and a lifecycle. begin
 * normalises the caller's codes and references, reads the trust weight for the response kind,
 * stores a comparison of silence with delivery, and creates a pending lifecycle that points at the
 * chosen option. The later calls move that lifecycle along, and the caller must hand them the
 * trace that begin returned. phone_receipt has no trace, so it finds the lifecycle through the
 * delivery reference that an earlier move stored on its row.
 */
#include "response/response_trace.hpp"

#include <algorithm>

#include "response/option_set.hpp"
#include "response/outcome_trust.hpp"
#include "response/response_lifecycle.hpp"
#include "store/db.hpp"
#include "util/crypto.hpp"

namespace kavio::response::response_trace {
namespace {

// Builds the key both for storing a delivery and for finding it again in phone_receipt, so the two
// must share this form: id 42 gives "recommendation:42".
std::string trace_delivery_ref(std::int64_t id) { return "recommendation:" + std::to_string(id); }

// A move to failed is refused without a description, so both failure paths supply a fixed text.
constexpr const char* TRACE_FAILED_TEXT = "The configured local delivery channel did not accept the response.";
constexpr const char* TRACE_PHONE_FAILED_TEXT = "The phone reported that it could not install this notification.";

// Runs a transition in a transaction of its own. Leaving out delivery_ref keeps the one already on
// the row; passing a different one is refused.
void trace_move(store::Db& con, const util::Clock& clock, const std::string& id, const std::string& to,
                const std::string& reason, const std::optional<std::string>& delivery_ref = std::nullopt,
                const std::string& failure = "") {
  TransitionArgs args;
  args.delivery_ref = delivery_ref;
  args.failure = failure;
  transition(con, clock, id, to, reason, args);
}

}  // namespace

std::string _token(const std::string& prefix) {
  std::string hex = util::random_hex(32);
  // Digit 12 holds the UUID version and digit 16 the variant, which must be 8, 9, a or b. The old
  // digit picks among them by its character code: 'a' is 97, 97 % 4 is 1, so it becomes '9'.
  hex[12] = '4';
  hex[16] = "89ab"[static_cast<unsigned char>(hex[16]) % 4];
  return prefix + ":" + hex;
}

// Lowers ASCII letters and turns each run of other characters into one "_", then trims "_" at both
// ends: "Quiet Hours!" becomes "quiet_hours_" and then "quiet_hours". Underscores already in the
// input are kept inside the code, even doubled. The fallback is returned as given, without being
// normalised.
std::string _code(const std::string& value, const std::string& fallback) {
  std::string out;
  bool run = false;
  for (char raw : value) {
    char c = (raw >= 'A' && raw <= 'Z') ? static_cast<char>(raw - 'A' + 'a') : raw;
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == ':' || c == '-';
    if (ok) {
      out.push_back(c);
      run = false;
    } else if (!run) {
      out.push_back('_');
      run = true;
    }
  }
  // Stripping blanks first and collapsing them into "_" then trimming "_"
  // give the same result, so one pass does both.
  auto b = out.find_first_not_of('_');
  if (b == std::string::npos) return fallback;
  auto e = out.find_last_not_of('_');
  out = out.substr(b, e - b + 1);
  if (out.size() > 160) out.resize(160);
  // A code must start with a letter, so "9lives" gives the fallback.
  if (out.empty() || !(out[0] >= 'a' && out[0] <= 'z')) return fallback;
  return out;
}

// Duplicates are dropped after normalising, so "A b" and "a_b" count as one, and several unusable
// values leave a single "policy:other".
std::vector<std::string> _codes(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const auto& v : values) {
    std::string c = _code(v);
    if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(std::move(c));
  }
  return out;
}

std::vector<std::string> _refs(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const auto& v : values) {
    auto b = v.find_first_not_of(" \t\n\r\f\v");
    if (b == std::string::npos) continue;
    std::string s = v.substr(b, v.find_last_not_of(" \t\n\r\f\v") - b + 1);
    // Values without the reference form are dropped silently instead of failing the whole trace.
    if (!is_reference(s)) continue;
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
  }
  return out;
}

// The order matters: the weight must exist before its benefit can be read, and the lifecycle comes
// last because it refers to the chosen option. If build_option_set refuses the input, it throws
// before the set or the lifecycle is written.
ResponseTrace begin(store::Db& con, const util::Clock& clock, const std::string& response_kind, bool appropriate,
                    const std::vector<std::string>& reason_codes, const std::vector<std::string>& evidence_refs,
                    const std::string& social_exposure, const std::string& room_reachability) {
  // 1
  const std::string set_id = _token("optionset"), situation = _token("situation"), model_id = _token("affordance"),
                    silence_id = _token("option"), proposed_id = _token("option"), lifecycle_id = _token("response");
  // The normalised kind names the weight, the proposal and the lifecycle's subject, so "Nudge" and
  // "nudge" share one weight.
  const std::string kind = _code(response_kind, "response");
  const auto codes = _codes(reason_codes);
  const auto refs = _refs(evidence_refs);
  // 2: a first notice of a kind registers its weight; a concurrent first
  // registration by another process is the same weight, not a failure.
  const std::string weight_name = std::string(CANDIDATE_WEIGHT_PREFIX) + "response_kind." + kind;
  WeightSpec spec;
  // A new kind starts at 1000 units, within the 900 to 1100 band that reads as "meaningful". The
  // limits of 800 and 1200 leave room for "minor" below it and "substantial" above.
  spec.initial_units = 1000;
  spec.minimum_units = 800;
  spec.maximum_units = 1200;
  spec.accepted_step_units = 50;
  spec.corrected_step_units = 100;
  const TrustState weight = ensure_weight(con, clock, weight_name, spec);
  // 3
  const std::string benefit =
      weight.value_units < 900 ? "minor" : (weight.value_units > 1100 ? "substantial" : "meaningful");
  // 4
  AffordanceModel model;
  model.id = model_id;
  model.situation_ref = situation;
  model.evidence_refs = refs;
  // The model gets a stand-by code when the caller gave none. The proposal needs no such step,
  // because its trust code is added in any case.
  model.reason_codes = codes.empty() ? std::vector<std::string>{"response:policy_decision"} : codes;
  Affordance silent{"stay_silent", true, true, true, false, false, {"affordance:silence"}};
  Affordance deliver{"deliver_response", true, true, true, false, false, {"affordance:local_delivery"}};
  model.affordances = {silent, deliver};
  // 5
  ResponseOption silence;
  silence.id = silence_id;
  silence.response_kind = "silence";
  silence.capability = "stay_silent";
  // Silence is marked possible, permitted and appropriate whatever the caller says, so there is an
  // alternative when the proposal is not appropriate.
  silence.possible = silence.permitted = silence.appropriate = true;
  silence.expected_benefit = "none";
  silence.consequence_classes = {"none"};
  silence.reversibility = "fully_reversible";
  silence.preference_fit = "neutral";
  silence.interruption.channel = "none";
  silence.interruption.social_exposure = "none";
  silence.interruption.task_switch = "none";
  silence.interruption.room_reachability = "not_applicable";
  silence.interruption.recovery_demand = "none";
  silence.evidence_refs = refs;
  silence.reason_codes = {"response:silence_alternative"};
  ResponseOption proposal;
  proposal.id = proposed_id;
  proposal.response_kind = kind;
  proposal.capability = "deliver_response";
  proposal.possible = proposal.permitted = true;
  // The caller's judgement enters here; possible and permitted are fixed at true.
  proposal.appropriate = appropriate;
  proposal.expected_benefit = benefit;
  proposal.consequence_classes = {"attention"};
  proposal.reversibility = "fully_reversible";
  proposal.preference_fit = "neutral";
  proposal.interruption.channel = "local_notification";
  proposal.interruption.social_exposure = social_exposure;
  proposal.interruption.room_reachability = room_reachability;
  proposal.evidence_refs = refs;
  proposal.reason_codes = codes;
  // Keeps the weight and its value at decision time with the option, for example
  // "trust:candidate.response_kind.nudge:1000", since the weight may change later.
  proposal.reason_codes.push_back("trust:" + weight_name + ":" + std::to_string(weight.value_units));
  // 6
  const auto decision = build_option_set(set_id, situation, model, {silence, proposal}, clock);
  persist(con, decision);
  // 7
  CreateArgs args;
  args.evidence_refs = refs;
  // This is the silence option when silence won. The lifecycle is created in that case too, so
  // that a suppression can be recorded on it.
  args.option_ref = decision.chosen_option_id;
  create(con, clock, lifecycle_id, "response", kind, args);
  // The caller can compare the chosen id with the proposed one: they are equal when delivery won.
  return {set_id, decision.chosen_option_id, proposed_id, lifecycle_id};
}

void suppressed(store::Db& con, const util::Clock& clock, const ResponseTrace& trace, std::int64_t recommendation_id,
                const std::vector<std::string>& reason_codes) {
  const auto codes = _codes(reason_codes);
  // Only the first code reaches the journal. The delivery reference is journalled but not stored
  // on the row, so phone_receipt does not find a notice that was only suppressed.
  record_suppressed_delivery(con, clock, trace.lifecycle_id, codes.empty() ? "delivery:suppressed" : codes.front(),
                             trace_delivery_ref(recommendation_id));
}

void queued(store::Db& con, const util::Clock& clock, const ResponseTrace& trace, std::int64_t recommendation_id) {
  // Stores the delivery reference on the row, which is what lets a later phone receipt find this
  // lifecycle.
  trace_move(con, clock, trace.lifecycle_id, "in_progress", "delivery:queued", trace_delivery_ref(recommendation_id));
}

void delivered(store::Db& con, const util::Clock& clock, const ResponseTrace& trace, std::int64_t recommendation_id) {
  trace_move(con, clock, trace.lifecycle_id, "delivered", "delivery:succeeded", trace_delivery_ref(recommendation_id));
}

void failed(store::Db& con, const util::Clock& clock, const ResponseTrace& trace, std::int64_t recommendation_id) {
  trace_move(con, clock, trace.lifecycle_id, "failed", "delivery:failed", trace_delivery_ref(recommendation_id),
             TRACE_FAILED_TEXT);
}

void phone_receipt(store::Db& con, const util::Clock& clock, std::int64_t recommendation_id, const std::string& state) {
  // If several lifecycles carry the same reference, the one inserted last is used.
  auto id = con.scalar_text(
      "SELECT lifecycle_id FROM response_lifecycles WHERE delivery_ref = ? ORDER BY rowid DESC LIMIT 1",
      {trace_delivery_ref(recommendation_id)});
  // A receipt for a notice without a trace is ignored, not treated as an error.
  if (!id) return;
  auto lc = get(con, *id);
  if (!lc) return;
  const std::string& cur = lc->state;
  // Only the pairs of report and state listed here cause a move; others write nothing. A late
  // "failed" thus cannot undo a delivered notice, and "uploaded" while in progress adds no event.
  if (state == "uploaded" && cur == "failed") {
    trace_move(con, clock, *id, "in_progress", "delivery:retry_uploaded");
  } else if (state == "failed" && cur == "in_progress") {
    trace_move(con, clock, *id, "failed", "delivery:phone_install_failed", std::nullopt, TRACE_PHONE_FAILED_TEXT);
  } else if (state == "installed" && cur == "failed") {
    // Goes back through in_progress so that the journal shows the retry. These are two
    // transactions: if the second does not happen, the lifecycle stays in_progress, and a repeated
    // "installed" report completes it through the next branch.
    trace_move(con, clock, *id, "in_progress", "delivery:retry_installed");
    trace_move(con, clock, *id, "delivered", "delivery:phone_installed");
  } else if (state == "installed" && cur == "in_progress") {
    trace_move(con, clock, *id, "delivered", "delivery:phone_installed");
  } else if (state == "responded" && cur == "in_progress") {
    // An answer from the owner counts as delivery even if no "installed" report came first.
    trace_move(con, clock, *id, "delivered", "delivery:owner_responded");
  }
}

}  // namespace kavio::response::response_trace
