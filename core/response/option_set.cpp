/*
 * Decides which response to give from a set of options, one of which must be silence, and stores
 * and reads back that decision. build_option_set checks the affordance model first, then each
 * option against its affordance, then ranks the options and picks two: the best eligible one as
 * recommended, and the best one not blocked on authority as chosen. Both may be the same option.
 * persist writes the finished decision in one transaction, and read_option_set rebuilds it as JSON
 * from the stored rows. Broken rules are refused with a ValueError before anything is ranked or
 * written.
 */
#include "response/option_set.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <tuple>

#include "response/blank_strip.hpp"
#include "store/db.hpp"
#include "util/errors.hpp"
#include "util/json_text.hpp"

namespace kavio::response {
namespace {

using nlohmann::ordered_json;
using util::ValueError;

// Upper bound on entries in a code or reference list; a list of exactly 64 still passes.
constexpr std::size_t OPTION_SET_LIST_MAX = 64;

// Being noreturn lets a function such as AffordanceModel::get end in a refusal without a return
// value.
[[noreturn]] void option_set_refuse(const std::string& message) { throw ValueError(message); }

// Compares ASCII ranges directly, so the answer does not change with the locale.
bool option_set_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool option_set_in(const std::string& value, std::initializer_list<const char*> words) {
  for (const char* w : words)
    if (value == w) return true;
  return false;
}

// The place in the scale is the rank, so each scale must be listed from worst to best. An unknown
// word gives -1, which the validation refuses before any rank is compared.
int option_set_rank_of(const std::string& value, std::initializer_list<const char*> scale) {
  int i = 0;
  for (const char* w : scale) {
    if (value == w) return i;
    ++i;
  }
  return -1;
}

// An absent time passes; only a time that is present without a zone fails.
bool option_set_aware(const std::optional<util::DateTime>& t) { return !t || t->is_aware(); }

// Starts from an explicit array so that an empty list is written as [] and not as null.
ordered_json option_set_list(const std::vector<std::string>& list) {
  ordered_json out = ordered_json::array();
  for (const auto& s : list) out.push_back(s);
  return out;
}

std::string option_set_json_list(const std::vector<std::string>& list) {
  return util::canonical_json(option_set_list(list));
}

// An absent time stays absent, and read_option_set reports it as JSON null.
std::optional<std::string> option_set_utc(const std::optional<util::DateTime>& t) {
  if (!t) return std::nullopt;
  return util::iso_utc(*t);
}

using Rank = std::tuple<int, int, int, int>;

// Tuples compare from left to right: benefit first, then preference fit, then reversibility. The
// last place breaks a full tie against silence: (2, 2, 2, 1) for a message beats (2, 2, 2, 0) for
// silence. No other option can therefore tie with silence.
Rank option_set_substantive_rank(const ResponseOption& o) {
  return {expected_benefit_rank(o.expected_benefit), preference_fit_rank(o.preference_fit),
          reversibility_rank(o.reversibility), o.response_kind == "silence" ? 0 : 1};
}

// Best rank first, and the smaller id first on equal rank. As ids are unique, the result does not
// depend on the caller's order. The pointers refer to the caller's vector, which must stay
// unchanged while they are used; build_option_set also compares these addresses.
std::vector<const ResponseOption*> option_set_ordered(const std::vector<ResponseOption>& options) {
  std::vector<const ResponseOption*> out;
  for (const auto& o : options) out.push_back(&o);
  std::stable_sort(out.begin(), out.end(), [](const ResponseOption* a, const ResponseOption* b) {
    Rank ra = option_set_substantive_rank(*a), rb = option_set_substantive_rank(*b);
    if (ra != rb) return ra > rb;
    return a->id < b->id;
  });
  return out;
}

// Checks one option on its own and then against its affordance, which must have passed its own
// check. An option may be narrower than the affordance but not wider. With an affordance that is
// possible but not useful, the option must say not possible, and so cannot be appropriate either.
void option_set_validated(const ResponseOption& o, const Affordance& a) {
  if (!is_identifier(o.id)) option_set_refuse("invalid response option id");
  if (!is_identifier(o.response_kind)) option_set_refuse("invalid response kind");
  if (!is_identifier(o.capability)) option_set_refuse("invalid response capability");
  // An option without consequences has to say so with the class "none"; an empty list is refused.
  if (!is_code_list(o.consequence_classes) || o.consequence_classes.empty())
    option_set_refuse("invalid consequence classes");
  for (const auto& c : o.consequence_classes) {
    const auto& all = consequence_classes();
    if (std::find(all.begin(), all.end(), c) == all.end()) option_set_refuse("invalid consequence classes");
  }
  if (expected_benefit_rank(o.expected_benefit) < 0) option_set_refuse("invalid expected benefit");
  if (reversibility_rank(o.reversibility) < 0) option_set_refuse("invalid reversibility");
  if (preference_fit_rank(o.preference_fit) < 0) option_set_refuse("invalid preference fit");
  if (!is_reference_list(o.prior_utterance_refs)) option_set_refuse("invalid prior utterance refs");
  if (!is_reference_list(o.evidence_refs)) option_set_refuse("invalid option evidence refs");
  if (!is_code_list(o.reason_codes)) option_set_refuse("invalid option reason codes");
  o.interruption.check();
  // Needing confirmation is a state of a permitted option, so the two flags may not contradict
  // each other. A grant in turn makes sense only where confirmation is needed.
  if (o.needs_confirmation && !o.permitted) option_set_refuse("needs_confirmation is permitted but authority-blocked");
  if (o.confirmation_granted && !o.needs_confirmation)
    option_set_refuse("confirmation cannot be granted when none is required");
  if (o.appropriate && !(o.possible && o.permitted))
    option_set_refuse("an appropriate option must be possible and permitted");
  if (o.possible && !(a.possible && a.useful)) option_set_refuse("option is not possible through this affordance");
  if (o.permitted && !a.permitted) option_set_refuse("option exceeds the affordance permission");
  // An option may add a confirmation requirement of its own, but may not drop the one its
  // affordance sets.
  if (a.needs_confirmation && !o.needs_confirmation)
    option_set_refuse("option dropped the affordance confirmation requirement");
  if (o.confirmation_granted && !a.confirmation_granted)
    option_set_refuse("option claims confirmation absent from the affordance");
  // Options must arrive without these fields set, because build_option_set works them out from the
  // whole set.
  if (o.recommended || o.chosen || o.comparison) option_set_refuse("selection state is owned by build_option_set");
}

// Places one option against all the others, eligible or not, so even the recommended option can
// have entries in loses_to. Both o and silence must be elements of all, since the option itself
// and silence are recognised by address, not by id.
OptionComparison option_set_comparison(const ResponseOption& o, const std::vector<ResponseOption>& all,
                                       const ResponseOption& silence) {
  OptionComparison c;
  Rank mine = option_set_substantive_rank(o);
  if (&o == &silence) {
    c.against_silence = "self";
  } else {
    Rank s = option_set_substantive_rank(silence);
    c.against_silence = mine > s ? "wins" : (mine < s ? "loses" : "ties");
  }
  for (const auto& other : all) {
    if (&other == &o) continue;
    Rank r = option_set_substantive_rank(other);
    if (r < mine) c.wins_over.push_back(other.id);
    else if (r > mine) c.loses_to.push_back(other.id);
    else c.ties_with.push_back(other.id);
  }
  // Sorting by id makes the stored lists independent of the order in which the options were given.
  std::sort(c.wins_over.begin(), c.wins_over.end());
  std::sort(c.loses_to.begin(), c.loses_to.end());
  std::sort(c.ties_with.begin(), c.ties_with.end());
  c.reason_codes.push_back("silence_comparison:" + c.against_silence);
  if (!c.ties_with.empty()) c.reason_codes.push_back("stable_id_tiebreak");
  return c;
}

// Keeps the place of the first occurrence, so the caller's codes stay ahead of the derived ones.
void option_set_append_unique(std::vector<std::string>& codes, const std::string& code) {
  if (std::find(codes.begin(), codes.end(), code) == codes.end()) codes.push_back(code);
}

// Text that is not valid JSON raises the parser's exception, which read_option_set passes on to
// its caller.
ordered_json option_set_decode(const std::string& text) { return ordered_json::parse(text); }

}  // namespace

int expected_benefit_rank(const std::string& v) {
  return option_set_rank_of(v, {"none", "minor", "meaningful", "substantial", "critical"});
}
// An unknown preference ranks 1, above an opposed one at 0 but below a neutral one at 2, so
// missing knowledge counts slightly against an option.
int preference_fit_rank(const std::string& v) {
  return option_set_rank_of(v, {"opposes", "unknown", "neutral", "supports", "strongly_supports"});
}
// The easier an option is to undo, the higher it ranks.
int reversibility_rank(const std::string& v) {
  return option_set_rank_of(v, {"irreversible", "partly_reversible", "fully_reversible"});
}

// Built once on first use, so the returned reference stays valid for the rest of the run.
const std::vector<std::string>& consequence_classes() {
  static const std::vector<std::string> all{"none",   "attention", "schedule", "social", "privacy", "commitment",
                                            "financial", "health", "safety", "irreversible_external_effect"};
  return all;
}

// Accepts 1 to 160 bytes that begin with a lower-case letter. Blanks at the ends are ignored for
// the test only; the caller's text is not changed. A colon is allowed, so "state:possible" counts
// as a single identifier.
bool is_identifier(const std::string& text) {
  std::string s = strip_blanks(text);
  if (s.empty() || s.size() > 160 || !(s[0] >= 'a' && s[0] <= 'z')) return false;
  for (char c : s)
    if (!(option_set_lower_or_digit(c) || c == '_' || c == '.' || c == ':' || c == '-')) return false;
  return true;
}

// Tests for a prefix and a value split at the first colon; later colons belong to the value. In
// "message:a/B:1" the prefix is "message" with 7 bytes and the value is "a/B:1" with 5. The prefix
// may have 1 to 48 bytes, the value 1 to 160, and only the value may hold capitals, slashes or
// further colons.
bool is_reference(const std::string& text) {
  std::string s = strip_blanks(text);
  auto colon = s.find(':');
  // Also turns away empty text, which has no colon, before s[0] is read below.
  if (colon == std::string::npos || colon == 0 || colon > 48) return false;
  if (!(s[0] >= 'a' && s[0] <= 'z')) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = s[i];
    if (!(option_set_lower_or_digit(c) || c == '_' || c == '.' || c == '-')) return false;
  }
  std::size_t rest = s.size() - colon - 1;
  if (rest < 1 || rest > 160) return false;
  for (std::size_t i = colon + 1; i < s.size(); ++i) {
    char c = s[i];
    bool ok = (c >= 'A' && c <= 'Z') || option_set_lower_or_digit(c) || c == '_' || c == '.' || c == ':' ||
              c == '/' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// An empty list passes; a caller that needs at least one entry must test for that itself.
bool is_code_list(const std::vector<std::string>& list) {
  if (list.size() > OPTION_SET_LIST_MAX) return false;
  return std::all_of(list.begin(), list.end(), [](const std::string& s) { return is_identifier(s); });
}

bool is_reference_list(const std::vector<std::string>& list) {
  if (list.size() > OPTION_SET_LIST_MAX) return false;
  return std::all_of(list.begin(), list.end(), [](const std::string& s) { return is_reference(s); });
}

// The channel and timing are open identifiers, while the other words come from closed lists. The
// optional values may be missing, and a recovery time of zero seconds is accepted.
void InterruptionAttributes::check() const {
  if (!is_identifier(channel)) option_set_refuse("invalid interruption channel");
  if (!is_identifier(timing)) option_set_refuse("invalid interruption timing");
  if (!option_set_in(social_exposure, {"none", "private", "shared_space", "unknown"}))
    option_set_refuse("invalid social exposure");
  if (!option_set_in(task_switch, {"none", "low", "medium", "high", "unknown"})) option_set_refuse("invalid task switch");
  if (!option_set_in(room_reachability, {"reachable", "unreachable", "unknown", "not_applicable"}))
    option_set_refuse("invalid room reachability");
  if (!option_set_in(recovery_demand, {"none", "low", "medium", "high", "unknown"}))
    option_set_refuse("invalid recovery demand");
  if (recovery_seconds && *recovery_seconds < 0) option_set_refuse("invalid recovery seconds");
  if (!option_set_aware(expires_at)) option_set_refuse("interruption expiry must be timezone-aware");
}

// Checks again before writing, so persist cannot store attributes that were changed into something
// invalid after the set was built.
ordered_json InterruptionAttributes::as_dict() const {
  check();
  ordered_json d;
  d["channel"] = channel;
  d["timing"] = timing;
  d["social_exposure"] = social_exposure;
  d["task_switch"] = task_switch;
  d["room_reachability"] = room_reachability;
  d["recovery_demand"] = recovery_demand;
  // Missing optional values are written as null, so the keys are the same for each option.
  d["recovery_seconds"] = recovery_seconds ? ordered_json(*recovery_seconds) : ordered_json(nullptr);
  d["expires_at"] = expires_at ? ordered_json(util::iso_utc(*expires_at)) : ordered_json(nullptr);
  return d;
}

// Repeats for the affordance the two confirmation rules that options obey, so the later comparison
// of an option with its affordance starts from consistent flags.
void Affordance::check() const {
  if (!is_identifier(capability)) option_set_refuse("invalid capability");
  if (!is_code_list(reason_codes)) option_set_refuse("invalid affordance reason codes");
  if (needs_confirmation && !permitted) option_set_refuse("needs_confirmation is permitted but authority-blocked");
  if (confirmation_granted && !needs_confirmation)
    option_set_refuse("confirmation cannot be granted when none is required");
}

// Covers the model's own fields, then each affordance, then the list as a whole.
void AffordanceModel::check() const {
  if (!is_identifier(id)) option_set_refuse("invalid affordance model id");
  if (!is_identifier(situation_ref)) option_set_refuse("invalid situation reference");
  if (!is_reference_list(evidence_refs)) option_set_refuse("invalid affordance evidence refs");
  if (!is_code_list(reason_codes)) option_set_refuse("invalid affordance model reason codes");
  if (!option_set_aware(valid_until)) option_set_refuse("affordance validity must be timezone-aware");
  for (const auto& a : affordances) a.check();
  // Capabilities must be unique because options find their affordance by this name, and a second
  // entry would never be reached by get.
  std::set<std::string> seen;
  for (const auto& a : affordances)
    if (!seen.insert(a.capability).second) option_set_refuse("affordance capabilities must be non-empty and unique");
  if (affordances.empty()) option_set_refuse("affordance capabilities must be non-empty and unique");
}

// Matches the text exactly and refuses a capability that is not in the model. The reference points
// into the model and lasts only as long as its affordance list is unchanged.
const Affordance& AffordanceModel::get(const std::string& capability) const {
  for (const auto& a : affordances)
    if (a.capability == capability) return a;
  option_set_refuse("capability '" + capability + "' is absent from the affordance model");
}

ordered_json OptionComparison::as_dict() const {
  ordered_json d;
  d["against_silence"] = against_silence;
  d["wins_over"] = option_set_list(wins_over);
  d["loses_to"] = option_set_list(loses_to);
  d["ties_with"] = option_set_list(ties_with);
  d["reason_codes"] = option_set_list(reason_codes);
  return d;
}

// An unknown id raises out_of_range here, not the ValueError used for refused input. The reference
// points into this decision.
const ResponseOption& OptionSetDecision::option(const std::string& option_id) const {
  for (const auto& o : options)
    if (o.id == option_id) return o;
  throw std::out_of_range("no response option " + option_id);
}

// Computes the decision without touching the database; storing it is left to persist. The options
// are not modified: the result holds copies with the selection, comparison and codes filled in,
// next to a copy of the model.
OptionSetDecision build_option_set(const std::string& set_id, const std::string& situation_ref,
                                   const AffordanceModel& model, const std::vector<ResponseOption>& options,
                                   const util::Clock& clock) {
  // 1: the set and its model.
  if (!is_identifier(set_id)) option_set_refuse("invalid option set id");
  if (!is_identifier(situation_ref)) option_set_refuse("invalid situation reference");
  model.check();
  // Stops a model made for one situation from permitting options in another.
  if (model.situation_ref != situation_ref)
    option_set_refuse("option set and affordance model describe different situations");
  // 2: the options against their affordances.
  if (options.empty()) option_set_refuse("at least one response option is required");
  // Unique ids are what make the tie-break by id decisive.
  std::set<std::string> ids;
  for (const auto& o : options)
    if (!ids.insert(o.id).second) option_set_refuse("response option ids must be unique");
  for (const auto& o : options) option_set_validated(o, model.get(o.capability));
  // 3: exactly one eligible, unblocked silence.
  const ResponseOption* silence = nullptr;
  int silences = 0;
  for (const auto& o : options)
    if (o.response_kind == "silence") {
      ++silences;
      silence = &o;
    }
  if (silences != 1) option_set_refuse("exactly one silence option is required");
  // These two refusals guarantee that the ladder finds something: an eligible silence gives a
  // recommendation at the least, and an unblocked one gives a choice. Without them the pointers
  // could stay null and be dereferenced below.
  if (!silence->eligible()) option_set_refuse("silence must be an eligible response option");
  if (silence->authority_blocked()) option_set_refuse("silence cannot require confirmation");
  // 4-7: the ladder.
  auto ordered = option_set_ordered(options);
  const ResponseOption* recommended = nullptr;
  const ResponseOption* chosen = nullptr;
  // One walk from best to worst fills both places. Suppose a call with benefit "substantial" is
  // eligible but waits for confirmation, and silence with benefit "none" is next: the call is
  // recommended and silence is chosen.
  for (const ResponseOption* o : ordered) {
    if (!o->eligible()) continue;
    if (!recommended) recommended = o;
    if (!chosen && !o->authority_blocked()) chosen = o;
  }
  Rank recommended_rank = option_set_substantive_rank(*recommended);

  OptionSetDecision d;
  d.id = set_id;
  d.situation_ref = situation_ref;
  d.affordance_model = model;
  d.silence_option_id = silence->id;
  d.recommended_option_id = recommended->id;
  d.chosen_option_id = chosen->id;
  // 8-9: each option resolved, in the caller's order.
  for (const auto& o : options) {
    ResponseOption r = o;
    // Compares addresses of the caller's elements, so the test has to use o and not the copy r.
    r.recommended = &o == recommended;
    r.chosen = &o == chosen;
    // The originals are passed for the same reason: the copy is not an element of options and
    // would be compared with itself.
    r.comparison = option_set_comparison(o, options, *silence);
    std::vector<std::string> codes;
    for (const auto& c : o.reason_codes) option_set_append_unique(codes, c);
    // The three states are recorded in both directions, so a reader can tell a refused state from
    // one that was never noted.
    option_set_append_unique(codes, o.possible ? "state:possible" : "state:not_possible");
    option_set_append_unique(codes, o.permitted ? "state:permitted" : "state:not_permitted");
    option_set_append_unique(codes, o.appropriate ? "state:appropriate" : "state:not_appropriate");
    // Explains the recommendation: an eligible option with the same rank as the recommended one
    // lost only by its id, while any other eligible option ranked lower.
    if (r.recommended) option_set_append_unique(codes, "state:recommended");
    else if (o.eligible())
      option_set_append_unique(codes, option_set_substantive_rank(o) == recommended_rank
                                          ? "recommendation:stable_id_tiebreak"
                                          : "recommendation:ranked_lower");
    else option_set_append_unique(codes, "state:not_recommended");
    if (o.authority_blocked()) option_set_append_unique(codes, "authority:needs_confirmation");
    // Explains the choice in the same way. The authority test comes before the eligibility test,
    // so an eligible option waiting for confirmation is shown as blocked and not as ranked lower.
    if (r.chosen) option_set_append_unique(codes, "state:chosen");
    else if (o.authority_blocked()) option_set_append_unique(codes, "choice:authority_blocked");
    else if (o.eligible()) option_set_append_unique(codes, "choice:ranked_lower");
    else option_set_append_unique(codes, "state:not_chosen");
    r.reason_codes = std::move(codes);
    d.options.push_back(std::move(r));
  }
  // 10: the set's own codes.
  d.reason_codes.push_back("recommended:" + recommended->id);
  d.reason_codes.push_back("chosen:" + chosen->id);
  // Marks a set in which the best option could not be chosen because it still waits for authority.
  if (recommended->authority_blocked()) d.reason_codes.push_back("recommended_authority_blocked");
  d.reason_codes.push_back(chosen == silence ? "silence_selected_content_judgment" : "silence_outcompeted");
  d.created_at = clock.now();
  return d;
}

// Writes the model, its affordances, the set and then its options, so a row that carries another
// row's id comes after that row. In a transaction opened by the caller nothing is committed here,
// and the caller must finish it.
void persist(store::Db& con, const OptionSetDecision& decision) {
  const AffordanceModel& model = decision.affordance_model;
  model.check();
  // Joins a caller's transaction (the trace writes a set and its lifecycle
  // together); otherwise the set is one transaction of its own.
  std::optional<store::ImmediateTx> own;
  if (!con.in_transaction()) own.emplace(con);
  // One text serves both the model row and the set row, so their creation times are equal.
  const std::string created = util::iso_utc(decision.created_at);
  con.exec(
      "INSERT INTO affordance_models (id, situation_ref, evidence_refs, reason_codes, valid_until, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?)",
      {model.id, model.situation_ref, option_set_json_list(model.evidence_refs),
       option_set_json_list(model.reason_codes), option_set_utc(model.valid_until), created});
  for (const auto& a : model.affordances)
    con.exec(
        "INSERT INTO affordances (model_id, capability, possible, useful, permitted, needs_confirmation, "
        "confirmation_granted, authority_blocked, reason_codes) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {model.id, a.capability, a.possible, a.useful, a.permitted, a.needs_confirmation, a.confirmation_granted,
         a.authority_blocked(), option_set_json_list(a.reason_codes)});
  con.exec(
      "INSERT INTO response_option_sets (id, situation_ref, affordance_model_id, silence_option_id, "
      "recommended_option_id, chosen_option_id, reason_codes, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      {decision.id, decision.situation_ref, model.id, decision.silence_option_id, decision.recommended_option_id,
       decision.chosen_option_id, option_set_json_list(decision.reason_codes), created});
  // Records the caller's order of options, which read_option_set restores by sorting on this
  // column.
  int position = 0;
  for (const auto& o : decision.options) {
    // A decision from build_option_set has a comparison for each option; one assembled by hand
    // without it is refused. In a transaction of its own, the throw comes before the commit.
    if (!o.comparison) throw ValueError("response option has not been compared");
    con.exec(
        "INSERT INTO response_options (id, option_set_id, position, response_kind, capability, possible, permitted, "
        "appropriate, recommended, chosen, needs_confirmation, confirmation_granted, authority_blocked, "
        "expected_benefit, reversibility, preference_fit, consequence_classes, interruption_attributes, "
        "prior_utterance_refs, evidence_refs, reason_codes, comparison) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {o.id, decision.id, position++, o.response_kind, o.capability, o.possible, o.permitted, o.appropriate,
         o.recommended, o.chosen, o.needs_confirmation, o.confirmation_granted, o.authority_blocked(),
         o.expected_benefit, o.reversibility, o.preference_fit, option_set_json_list(o.consequence_classes),
         util::canonical_json(o.interruption.as_dict()), option_set_json_list(o.prior_utterance_refs),
         option_set_json_list(o.evidence_refs), option_set_json_list(o.reason_codes),
         util::canonical_json(o.comparison->as_dict())});
  }
  // Reached only after all rows are written, and skipped when the caller owns the transaction.
  if (own) own->commit();
}

// Returns nothing for an id that is well formed but not stored, and refuses a malformed id with a
// ValueError. List and object columns are decoded, so the caller gets nested JSON and not JSON
// inside strings.
std::optional<ordered_json> read_option_set(store::Db& con, const std::string& set_id) {
  if (!is_identifier(set_id)) option_set_refuse("invalid option set id");
  auto set = con.query_one(
      "SELECT id, situation_ref, affordance_model_id, silence_option_id, recommended_option_id, chosen_option_id, "
      "reason_codes, created_at FROM response_option_sets WHERE id = ?",
      {set_id});
  if (!set) return std::nullopt;
  ordered_json out;
  out["id"] = set->get_text("id");
  out["situation_ref"] = set->get_text("situation_ref");
  out["silence_option_id"] = set->get_text("silence_option_id");
  out["recommended_option_id"] = set->get_text("recommended_option_id");
  out["chosen_option_id"] = set->get_text("chosen_option_id");
  out["reason_codes"] = option_set_decode(set->get_text("reason_codes"));
  out["created_at"] = set->get_text("created_at");
  // Stays null when the model row is not found; the set is still returned with its options.
  ordered_json model;
  if (auto m = con.query_one(
          "SELECT id, situation_ref, evidence_refs, reason_codes, valid_until FROM affordance_models WHERE id = ?",
          {set->get_text("affordance_model_id")})) {
    model["id"] = m->get_text("id");
    model["situation_ref"] = m->get_text("situation_ref");
    model["evidence_refs"] = option_set_decode(m->get_text("evidence_refs"));
    model["reason_codes"] = option_set_decode(m->get_text("reason_codes"));
    auto vu = m->opt_text("valid_until");
    model["valid_until"] = vu ? ordered_json(*vu) : ordered_json(nullptr);
    ordered_json affs = ordered_json::array();
    for (const auto& a : con.query(
             "SELECT capability, possible, useful, permitted, needs_confirmation, confirmation_granted, "
             "authority_blocked, reason_codes FROM affordances WHERE model_id = ? ORDER BY id",
             {m->get_text("id")})) {
      ordered_json j;
      j["capability"] = a.get_text("capability");
      // The flags are stored as integers and turned back into JSON booleans here. The
      // authority_blocked value is the one saved at the time of the decision, not worked out
      // again.
      for (const char* f : {"possible", "useful", "permitted", "needs_confirmation", "confirmation_granted",
                            "authority_blocked"})
        j[f] = a.get_int(f) != 0;
      j["reason_codes"] = option_set_decode(a.get_text("reason_codes"));
      affs.push_back(std::move(j));
    }
    model["affordances"] = std::move(affs);
  }
  out["affordance_model"] = std::move(model);
  ordered_json opts = ordered_json::array();
  // Sorting by position gives the options in the order the caller passed to build_option_set, not
  // in order of rank.
  for (const auto& o : con.query("SELECT * FROM response_options WHERE option_set_id = ? ORDER BY position", {set_id})) {
    ordered_json j;
    j["id"] = o.get_text("id");
    j["position"] = o.get_int("position");
    j["response_kind"] = o.get_text("response_kind");
    j["capability"] = o.get_text("capability");
    for (const char* f : {"possible", "permitted", "appropriate", "recommended", "chosen", "needs_confirmation",
                          "confirmation_granted", "authority_blocked"})
      j[f] = o.get_int(f) != 0;
    j["expected_benefit"] = o.get_text("expected_benefit");
    j["consequence_classes"] = option_set_decode(o.get_text("consequence_classes"));
    j["reversibility"] = o.get_text("reversibility");
    j["preference_fit"] = o.get_text("preference_fit");
    // The key is shorter than the column name, so a change to either must keep this mapping.
    j["interruption"] = option_set_decode(o.get_text("interruption_attributes"));
    j["prior_utterance_refs"] = option_set_decode(o.get_text("prior_utterance_refs"));
    j["evidence_refs"] = option_set_decode(o.get_text("evidence_refs"));
    j["reason_codes"] = option_set_decode(o.get_text("reason_codes"));
    j["comparison"] = option_set_decode(o.get_text("comparison"));
    opts.push_back(std::move(j));
  }
  out["options"] = std::move(opts);
  return out;
}

}  // namespace kavio::response
