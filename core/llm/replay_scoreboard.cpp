/*
 * Turns rows of llm_calls and caretaker_observations into JSON summaries, chosen by id intervals
 * (after, through] or by single observation ids. For calls, score() copies the rows into receipts
 * and sums their tokens; for observations, the public functions bring labels or fixtures into one
 * JSON-based form, make_case judges each case and totals adds up the verdicts. Null means not
 * known throughout and is kept apart from a measured zero. The typed and the mapping forms meet in
 * the same inner code, so they share order and refusals. Output keys appear in the order they are
 * assigned, because json is ordered_json.
 */
#include "llm/replay_scoreboard.hpp"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

#include "store/db.hpp"
#include "util/errors.hpp"

namespace kavio::llm::replay_scoreboard {

namespace {

using json = nlohmann::ordered_json;

const char* const LABEL_REFUSAL = "An observation importance label must be true, false, or unknown";

json nullable(const std::optional<std::int64_t>& v) { return v ? json(*v) : json(nullptr); }

// A value out of range becomes null instead of being clamped or refused: -1 and MAX_OUTCOME + 1
// both give null, while 0 and MAX_OUTCOME itself are kept.
json outcome(const std::optional<std::int64_t>& v, std::int64_t high = MAX_OUTCOME) {
  if (!v || *v < 0 || *v > high) return nullptr;
  return *v;
}

struct TokenSum {
  // Has a meaning only while metered is above 0: a call that reported 0 tokens leaves total 0 and
  // metered 1.
  std::int64_t total = 0;
  std::int64_t metered = 0;
};
using Tokens = std::map<std::string, TokenSum>;

// A null column changes neither number, so metered may differ from field to field and stay below
// the count of calls.
void add(Tokens& tokens, const store::Row& row) {
  for (const char* f : TOKEN_FIELDS) {
    if (auto v = row.opt_int(f)) {
      tokens[f].total += *v;
      tokens[f].metered += 1;
    }
  }
}

json tokens_json(const Tokens& tokens) {
  json out = json::object();
  // Walks TOKEN_FIELDS, not the map, so that a field without an entry is still reported, with a
  // null total and 0 metered calls.
  for (const char* f : TOKEN_FIELDS) {
    auto it = tokens.find(f);
    const bool seen = it != tokens.end() && it->second.metered > 0;
    out[f] = json{{"observed_total", seen ? json(it->second.total) : json(nullptr)},
                  {"metered_calls", seen ? it->second.metered : 0}};
  }
  return out;
}

// Returns its own argument by reference, so the result lives no longer than what was passed in.
const json& checked_label(const json& label) {
  if (!label.is_null() && !label.is_boolean()) throw util::ValueError(LABEL_REFUSAL);
  return label;
}

// One scored case; row is the observation, none when there is none to score.
json make_case(const std::optional<store::Row>& row, const json& label) {
  // Must come before get<bool>() below: after it the label is null or a boolean, and verdict rules
  // out null.
  checked_label(label);
  json c = json::object();
  c["observation_id"] = row ? json(row->get_int("id")) : json(nullptr);
  c["model"] = row ? json(row->get_text("model")) : json(nullptr);
  json refs = json::array();
  if (row) {
    // The last argument turns parse exceptions off. Malformed text gives a discarded value, which
    // is not an array, so refs stays []; a valid object or number ends the same way.
    json parsed = json::parse(row->opt_text("evidence_refs").value_or("[]"), nullptr, false);
    if (parsed.is_array()) refs = parsed;
  }
  c["evidence_refs"] = refs;
  const std::optional<std::string> would = row ? std::optional<std::string>(row->get_text("disposition")) : std::nullopt;
  c["would"] = would ? json(*would) : json(nullptr);
  c["matter_label"] = label;
  // Needs both a label and one of these three dispositions; with any other, such as "unavailable",
  // the three flags are null. Label false with "escalate" gives false, false, true; label true
  // with "continue" gives three times false, a scored case without an error.
  const bool verdict = !label.is_null() && would && (*would == "wait" || *would == "continue" || *would == "escalate");
  if (verdict) {
    const bool important = label.get<bool>();
    c["quiet_miss"] = important && *would == "wait";
    c["unnecessary_continue"] = !important && *would == "continue";
    c["unnecessary_escalation"] = !important && *would == "escalate";
  } else {
    c["quiet_miss"] = nullptr;
    c["unnecessary_continue"] = nullptr;
    c["unnecessary_escalation"] = nullptr;
  }
  return c;
}

// Each case must hold the keys make_case sets, since operator[] on a const object requires the key
// to exist.
json totals(const json& cases) {
  std::int64_t scored = 0, misses = 0, continues = 0, escalations = 0, unavailable = 0;
  for (const auto& c : cases) {
    // Counted before the skip below, because an unavailable observation has no verdict and would
    // be passed over.
    if (c["would"] == "unavailable") ++unavailable;
    // One flag can stand for all three: make_case sets them all to booleans or all to null.
    if (c["quiet_miss"].is_null()) continue;
    ++scored;
    misses += c["quiet_miss"].get<bool>() ? 1 : 0;
    continues += c["unnecessary_continue"].get<bool>() ? 1 : 0;
    escalations += c["unnecessary_escalation"].get<bool>() ? 1 : 0;
  }
  // With no scored case the sums are null, so that nothing judged does not read as no errors made.
  auto sum = [&](std::int64_t n) { return scored ? json(n) : json(nullptr); };
  return json{{"cases", cases},
              {"scored_cases", scored},
              {"quiet_misses", sum(misses)},
              {"unnecessary_continues", sum(continues)},
              {"unnecessary_escalations", sum(escalations)},
              {"unavailable_observations", unavailable}};
}

// Holds the columns make_case reads; the callers append their own WHERE clause.
const char* const OBSERVATION_COLUMNS = "SELECT id, model, evidence_refs, disposition FROM caretaker_observations";

// Covers the ids in (after, through]. The label is still raw JSON here and is checked in
// make_case.
struct Fixture {
  std::string name;
  json label;
  std::int64_t after, through;
};

// Checks all intervals before the first query. Labels are checked later, one by one, but a refusal
// there also discards the whole result.
json score_fixtures(store::Db& con, std::vector<Fixture> fixtures) {
  // Stable, so fixtures with equal intervals keep the name order of the callers. Only empty ones
  // such as (5, 5] can tie and still pass the check below.
  std::stable_sort(fixtures.begin(), fixtures.end(), [](const Fixture& a, const Fixture& b) {
    return a.after != b.after ? a.after < b.after : a.through < b.through;
  });
  for (std::size_t i = 0; i < fixtures.size(); ++i) {
    const Fixture& f = fixtures[i];
    // Comparing neighbours is enough, because after the sort an accepted fixture never ends before
    // the one ahead of it. (0, 5] then (4, 9] is refused as 4 < 5; (0, 5] then (5, 9] passes,
    // since id 5 belongs to the first alone.
    if (f.through < f.after || (i > 0 && f.after < fixtures[i - 1].through))
      throw util::ValueError("Invalid or overlapping observation interval for fixture " + f.name);
  }
  json cases = json::array();
  std::int64_t labelled = 0, unscored_important = 0, missing = 0, ambiguous = 0;
  for (const Fixture& f : fixtures) {
    auto rows = con.query(std::string(OBSERVATION_COLUMNS).append(" WHERE id > ? AND id <= ? ORDER BY id"),
                          {f.after, f.through});
    std::optional<store::Row> row;
    // None is picked out of several rows: the case is then made without an observation, just as
    // for no rows, and receipt_count tells the two apart.
    if (rows.size() == 1) row = rows.front();
    json c = make_case(row, f.label);
    c["fixture"] = f.name;
    c["receipt_count"] = rows.size();
    if (!f.label.is_null()) ++labelled;
    // Important cases that got no verdict: no row, several rows, or a disposition that is not
    // judged. The boolean test comes first because get<bool>() throws on null.
    if (f.label.is_boolean() && f.label.get<bool>() && c["quiet_miss"].is_null()) ++unscored_important;
    if (rows.empty()) ++missing;
    if (rows.size() > 1) ++ambiguous;
    cases.push_back(std::move(c));
  }
  json out = totals(cases);
  out["labelled_cases"] = labelled;
  out["unscored_important_cases"] = unscored_important;
  out["missing_observations"] = missing;
  out["ambiguous_observations"] = ambiguous;
  return out;
}

// The library keeps signed and unsigned integers as separate kinds, and is_number_integer() is
// true for both, hence two branches. An unsigned value above the int64 maximum gives none instead
// of wrapping to a negative; 1.0 and true give none too.
std::optional<std::int64_t> whole(const json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  return std::nullopt;
}

}  // namespace

// A missing key, a value of the wrong kind and an argument that is not an object all leave none.
// Range is not checked here: -1 is taken and becomes null in score().
Outcomes outcomes_from_json(const json& o) {
  Outcomes out;
  if (!o.is_object()) return out;
  auto take = [&](const char* key) -> std::optional<std::int64_t> {
    auto it = o.find(key);
    return it == o.end() ? std::nullopt : whole(*it);
  };
  out.repetitions = take("repetitions");
  out.avoidable_questions = take("avoidable_questions");
  out.unverified_done_claims = take("unverified_done_claims");
  out.outbound_private_values = take("outbound_private_values");
  out.quiet_misses = take("quiet_misses");
  out.corrections_retained = take("corrections_retained");
  out.corrections_checked = take("corrections_checked");
  out.first_useful_ms = take("first_useful_ms");
  out.verified_action_ms = take("verified_action_ms");
  out.peak_local_bytes = take("peak_local_bytes");
  return out;
}

std::int64_t call_marker(store::Db& con) { return con.scalar_int("SELECT COALESCE(MAX(id), 0) FROM llm_calls").value_or(0); }

std::int64_t observation_marker(store::Db& con) {
  return con.scalar_int("SELECT COALESCE(MAX(id), 0) FROM caretaker_observations").value_or(0);
}

json score(store::Db& con, const Outcomes& o, std::int64_t after_call_id, std::optional<std::int64_t> through_call_id) {
  // A start at or past this end selects no rows and gives a call_count of 0, not an error.
  const std::int64_t end = through_call_id ? *through_call_id : call_marker(con);
  auto rows = con.query(
      "SELECT id, brain, model, provider, purpose, duration_ms, ok, input_tokens, fresh_input_tokens,"
      " cache_read_input_tokens, cache_creation_input_tokens, output_tokens"
      " FROM llm_calls WHERE id > ? AND id <= ? ORDER BY id",
      {after_call_id, end});
  // peak_local_bytes gets the int64 maximum as its limit, so only a negative value turns null
  // there.
  json outcomes = {{"repetitions", outcome(o.repetitions)},
                   {"avoidable_questions", outcome(o.avoidable_questions)},
                   {"unverified_done_claims", outcome(o.unverified_done_claims)},
                   {"outbound_private_values", outcome(o.outbound_private_values)},
                   {"quiet_misses", outcome(o.quiet_misses)},
                   {"corrections_retained", outcome(o.corrections_retained)},
                   {"corrections_checked", outcome(o.corrections_checked)},
                   {"first_useful_ms", outcome(o.first_useful_ms)},
                   {"verified_action_ms", outcome(o.verified_action_ms)},
                   {"peak_local_bytes", outcome(o.peak_local_bytes, std::numeric_limits<std::int64_t>::max())}};
  json receipts = json::array();
  Tokens tokens;
  std::map<std::string, std::pair<std::int64_t, Tokens>> by_purpose;   // sorted by purpose
  for (const auto& r : rows) {
    json receipt = {{"id", r.get_int("id")},
                    {"brain", r.get_text("brain")},
                    {"model", r.get_text("model")},
                    {"provider", r.get_text("provider")},
                    {"purpose", r.get_text("purpose")},
                    {"duration_ms", r.get_int("duration_ms")},
                    {"ok", r.get_int("ok")}};
    for (const char* f : TOKEN_FIELDS) receipt[f] = nullable(r.opt_int(f));
    receipts.push_back(std::move(receipt));
    add(tokens, r);
    // The reference matters: ++count and add must change the map entry, not a copy. A purpose seen
    // for the first time starts from a zeroed entry.
    auto& [count, purpose_tokens] = by_purpose[r.get_text("purpose")];
    ++count;
    add(purpose_tokens, r);
  }
  json purposes = json::object();
  for (const auto& [purpose, entry] : by_purpose)
    purposes[purpose] = json{{"call_count", entry.first}, {"tokens", tokens_json(entry.second)}};
  return json{{"outcomes", outcomes},
              {"call_count", rows.size()},
              {"call_receipts", receipts},
              {"tokens", tokens_json(tokens)},
              {"tokens_by_purpose", purposes}};
}

json score_observations(store::Db& con, const std::map<std::int64_t, json>& labels) {
  json cases = json::array();
  for (const auto& [id, label] : labels) {
    // Checked before the query, so a bad label is reported ahead of a missing observation for the
    // same id.
    checked_label(label);
    auto row = con.query_one(std::string(OBSERVATION_COLUMNS).append(" WHERE id = ?"), {id});
    if (!row) throw util::ValueError("No caretaker observation for case " + std::to_string(id));
    cases.push_back(make_case(row, label));
  }
  return totals(cases);
}

json score_observations(store::Db& con, const std::map<std::int64_t, std::optional<bool>>& labels) {
  std::map<std::int64_t, json> dynamic;
  for (const auto& [id, label] : labels) dynamic[id] = label ? json(*label) : json(nullptr);
  return score_observations(con, dynamic);
}

json score_observation_fixtures(store::Db& con, const std::map<std::string, ObservationFixture>& fixtures) {
  std::vector<Fixture> list;
  for (const auto& [name, f] : fixtures)
    list.push_back({name, f.matter_label ? json(*f.matter_label) : json(nullptr), f.after_observation_id,
                    f.through_observation_id});
  return score_fixtures(con, std::move(list));
}

json score_observation_fixtures(store::Db& con, const json& fixtures) {
  std::vector<Fixture> list;
  if (!fixtures.is_object()) throw util::TypeError("Observation fixtures must be a mapping by name");
  // By name, as the typed form orders them, so that ties sort the same way.
  std::map<std::string, const json*> named;
  // The pointers reach into the caller's object, which must stay unchanged until the loop below is
  // done.
  for (const auto& [name, f] : fixtures.items()) named[name] = &f;
  for (const auto& [name, fp] : named) {
    const json& f = *fp;
    // Gives field() a null to refer to that outlives each call. An absent matter_label thus reads
    // as unlabelled, while an absent id is not a whole number and is refused.
    const json none;
    auto field = [&](const char* key) -> const json& {
      if (!f.is_object()) return none;
      auto it = f.find(key);
      return it == f.end() ? none : *it;
    };
    auto after = whole(field("after_observation_id"));
    auto through = whole(field("through_observation_id"));
    if (!after || !through) throw util::ValueError("Invalid or overlapping observation interval for fixture " + name);
    list.push_back({name, field("matter_label"), *after, *through});
  }
  return score_fixtures(con, std::move(list));
}

}  // namespace kavio::llm::replay_scoreboard
