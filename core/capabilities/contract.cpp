/*
 * Reduces what is known about a capability to one of nine states, and supplies the words and the
 * owner that go with it. Signals pass through derive_state into build, which fills a
 * CapabilityState; as_dict turns that into JSON, and line makes one sentence-style text from the
 * JSON. Rows without a known state word are still readable, because state_of derives their state
 * from the older flags. The wording of the states sits in a single table that the lookups share.
 */
#include "capabilities/contract.hpp"
#include "util/json_values.hpp"

#include <array>

namespace kavio::capabilities {

using nlohmann::ordered_json;

namespace {

struct StateRow {
  State state;
  const char* wire;
  const char* label;
  const char* meaning;
  Owner owner;
};

// Rows must stand in the order of the State enumerators, since row_of uses the enum value as an
// index with no bounds check. A new state needs its row at the matching place and a larger array
// size.
const std::array<StateRow, 9> STATES = {{
    {State::READY, "ready", "Working", "This is working now.", Owner::NONE},
    {State::IDLE, "idle", "Nothing to do yet", "This is set up and waiting for something to act on.", Owner::USER},
    {State::VERIFYING, "verifying", "Checking",
     "This is set up and waiting for the first result that proves it works.", Owner::TIME},
    {State::DEGRADED, "degraded", "Partly working", "Part of this is working and part of it is not.", Owner::KAVIO},
    {State::BLOCKED, "blocked", "Stopped", "This has stopped and needs something before it can run again.",
     Owner::USER},
    {State::PAUSED, "paused", "Switched off", "This is switched off because you switched it off.", Owner::USER},
    {State::SETUP_REQUIRED, "setup_required", "Not set up", "This has not been set up yet.", Owner::USER},
    {State::UNAVAILABLE, "unavailable", "Not on this machine",
     "This machine does not have what this needs, so it cannot run here.", Owner::NONE},
    {State::DEFERRED, "deferred", "Parked on purpose", "This is parked on purpose for this release. It is not a fault.",
     Owner::NONE},
}};

const StateRow& row_of(State s) { return STATES[static_cast<std::size_t>(s)]; }

bool is_false(const Tri& t) { return t.has_value() && !*t; }
bool is_true(const Tri& t) { return t.has_value() && *t; }

// Folds a missing key and an explicit null into the same null, which tri_of then reads as unknown.
ordered_json tri(const ordered_json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || it->is_null()) return nullptr;
  return *it;
}

// Null is unknown; everything else is judged by whether it is zero or empty. So 0, "" and [] are
// false, while any text with characters in it is true, even "false".
Tri tri_of(const ordered_json& v) {
  if (v.is_null()) return std::nullopt;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<long long>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return !v.empty();
}

std::string strip_stops(std::string s) {
  while (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

// An unset value becomes null, so the key stays in the row.
ordered_json opt(const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(); }

}  // namespace

const std::vector<State>& ALL_STATES() {
  static const std::vector<State> all = [] {
    std::vector<State> v;
    for (const auto& r : STATES) v.push_back(r.state);
    return v;
  }();
  return all;
}

std::string wire(State s) { return row_of(s).wire; }
std::optional<State> state_from_wire(const std::string& word) {
  for (const auto& r : STATES)
    if (word == r.wire) return r.state;
  // An unrecognised word gives no state, which lets state_of fall back on the flags.
  return std::nullopt;
}
std::string STATE_LABEL(State s) { return row_of(s).label; }
std::string GENERIC_MEANING(State s) { return row_of(s).meaning; }
Owner DEFAULT_OWNER(State s) { return row_of(s).owner; }

std::string wire(Owner o) {
  switch (o) {
    case Owner::KAVIO: return "kavio";
    case Owner::USER: return "user";
    case Owner::TIME: return "time";
    case Owner::NONE: break;
  }
  // NONE leaves the switch to end here, so the function returns a word for every value.
  return "none";
}

std::string OWNER_LABEL(Owner o) {
  switch (o) {
    case Owner::KAVIO: return "Kavio does this next";
    case Owner::USER: return "Your move";
    case Owner::TIME: return "Resolves on its own";
    case Owner::NONE: break;
  }
  return "Nothing to do";
}

// The three groups overlap and leave gaps: DEGRADED is both usable and a fault, DEFERRED is calm
// but not usable, and PAUSED, SETUP_REQUIRED and UNAVAILABLE belong to none.
bool in_calm(State s) {
  return s == State::READY || s == State::IDLE || s == State::VERIFYING || s == State::DEFERRED;
}
bool in_usable(State s) {
  return s == State::READY || s == State::IDLE || s == State::VERIFYING || s == State::DEGRADED;
}
bool in_fault(State s) { return s == State::DEGRADED || s == State::BLOCKED; }

const std::vector<std::string>& ENABLING_KINDS() {
  static const std::vector<std::string> kinds = {CONTROL, PAGE, RETRY};
  return kinds;
}

ordered_json Route::as_dict() const { return ordered_json{{"label", label}, {"target", target}, {"kind", kind}}; }

// The first matching test wins, so the order is the precedence. For example, a built, configured,
// switchable capability with permitted false and healthy false is PAUSED, not BLOCKED, because the
// switch is tested before health. Unknown flags match neither is_false nor is_true, so they fall
// through towards VERIFYING.
State derive_state(const Signals& s) {
  if (!s.built) return State::UNAVAILABLE;
  if (s.deferred) return State::DEFERRED;
  if (s.component_missing) return State::UNAVAILABLE;
  // Comes before the configured test: when the check itself failed, a false flag does not turn the
  // row into SETUP_REQUIRED.
  if (s.check_failed) return State::DEGRADED;
  if (is_false(s.configured)) return State::SETUP_REQUIRED;
  if (s.idle) return State::IDLE;
  if (is_false(s.permitted) || is_false(s.active)) return s.switchable ? State::PAUSED : State::BLOCKED;
  if (is_false(s.healthy)) return s.partial ? State::DEGRADED : State::BLOCKED;
  // Stands ahead of the READY test so that a healthy but partial capability is not reported as
  // fully working.
  if (s.partial) return State::DEGRADED;
  if (is_true(s.healthy)) return State::READY;
  return State::VERIFYING;
}

Signals signals_from_legacy(const ordered_json& row) {
  Signals s;
  if (!row.is_object()) return s;
  auto built = row.find("built");
  // A null `built` reads as false and so ends as UNAVAILABLE, whereas a missing key keeps the
  // default from Signals.
  if (built != row.end()) s.built = tri_of(*built).value_or(false);
  s.configured = tri_of(tri(row, "configured"));
  s.permitted = tri_of(tri(row, "permitted"));
  s.active = tri_of(tri(row, "active"));
  s.healthy = tri_of(tri(row, "healthy"));
  return s;
}

State state_of(const ordered_json& row) {
  if (row.is_object()) {
    // A recognised state word wins over the flags, even where they would derive something else.
    if (auto st = state_from_wire(util::text_of(row, "state"))) return *st;
  }
  return derive_state(signals_from_legacy(row));
}

// Wider than in_fault: UNAVAILABLE also counts, unless the capability is optional.
bool is_problem(State s, bool optional) {
  if (s == State::DEGRADED || s == State::BLOCKED) return true;
  if (s == State::UNAVAILABLE) return !optional;
  return false;
}

// The namespace qualifier is needed, as the bare name would find this member and hide the
// two-argument function.
bool CapabilityState::is_problem() const { return capabilities::is_problem(state, optional); }

// Returns a changed copy and leaves the original as it was; build does not set `trusted` itself.
CapabilityState CapabilityState::with_trust(bool t) const {
  CapabilityState copy = *this;
  copy.trusted = t;
  return copy;
}

ordered_json CapabilityState::as_dict() const {
  // ordered_json keeps insertion order, so the order of these assignments is the order of keys in
  // the output.
  ordered_json d = ordered_json::object();
  d["key"] = key;
  d["label"] = label;
  d["state"] = wire(state);
  d["meaning"] = meaning;
  d["evidence"] = evidence;
  d["owner"] = wire(owner);
  d["still_works"] = still_works;
  d["fallback"] = fallback;
  d["verified_by"] = verified_by;
  d["deferred_reason"] = deferred_reason;
  d["route"] = route ? route->as_dict() : ordered_json();
  d["optional"] = optional;
  d["trusted"] = trusted;
  d["degraded_resources"] = degraded_resources;
  d["last_attempt"] = opt(last_attempt);
  d["last_success"] = opt(last_success);
  d["freshness"] = opt(freshness);
  d["retry_at"] = opt(retry_at);
  d["state_label"] = STATE_LABEL(state);
  d["owner_label"] = OWNER_LABEL(owner);
  d["is_problem"] = is_problem();
  // Both keys are left out when nothing is missing, so `brings_it` without any `missing_here` is
  // not written.
  if (!missing_here.empty()) {
    d["missing_here"] = missing_here;
    d["brings_it"] = brings_it;
  }
  return d;
}

CapabilityState build(const std::string& key, const std::string& label, const Signals& signals,
                      const std::string& evidence, const std::string& meaning, std::optional<Owner> owner,
                      std::optional<Route> route, const Extra& extra) {
  CapabilityState c;
  c.key = key;
  c.label = label;
  c.state = derive_state(signals);
  // The texts and the owner depend on the derived state, so it must be set first. An empty meaning
  // or an absent owner takes the state's default.
  c.meaning = meaning.empty() ? GENERIC_MEANING(c.state) : meaning;
  c.evidence = evidence;
  c.owner = owner ? *owner : DEFAULT_OWNER(c.state);
  c.route = std::move(route);
  c.still_works = extra.still_works;
  c.fallback = extra.fallback;
  c.verified_by = extra.verified_by;
  c.deferred_reason = extra.deferred_reason;
  c.optional = extra.optional;
  c.degraded_resources = extra.degraded_resources;
  c.last_attempt = extra.last_attempt;
  c.last_success = extra.last_success;
  c.freshness = extra.freshness;
  c.retry_at = extra.retry_at;
  c.missing_here = extra.missing_here;
  c.brings_it = extra.brings_it;
  return c;
}

// Goes through as_dict so that live and stored rows are worded by the same code.
std::string line(const CapabilityState& row) { return line(row.as_dict()); }

std::string line(const ordered_json& row) {
  const State st = state_of(row);
  std::string meaning = util::text_of(row, "meaning");
  if (meaning.empty()) meaning = GENERIC_MEANING(st);
  // Each part is one sentence, and the full stops are settled at the end. A READY row with
  // evidence "3 events." and nothing more gives "Working — This is working now. 3 events."
  std::vector<std::string> parts = {STATE_LABEL(st) + " \xE2\x80\x94 " + meaning};
  auto add = [&](const std::string& prefix, const std::string& value) {
    // Empty values are dropped together with their prefix, so no bare "Next: " can appear.
    if (!value.empty()) parts.push_back(prefix + value);
  };
  add("", util::text_of(row, "evidence"));
  if (row.is_object()) {
    auto m = row.find("missing_here");
    if (m != row.end() && m->is_array() && !m->empty()) {
      std::string names;
      for (const auto& n : *m)
        if (n.is_string()) names += (names.empty() ? "" : ", ") + n.get<std::string>();
      add("Missing on this machine: ", names);
      add("", util::text_of(row, "brings_it"));
    }
  }
  add("Still works: ", util::text_of(row, "still_works"));
  // What would confirm the capability is only told while it is being verified; in other states the
  // stored text is passed over.
  if (st == State::VERIFYING) add("Confirmed by: ", util::text_of(row, "verified_by"));
  if (st == State::DEFERRED) add("", util::text_of(row, "deferred_reason"));
  if (row.is_object()) {
    auto r = row.find("route");
    if (r != row.end() && r->is_object()) add("Next: ", util::text_of(*r, "label"));
  }
  std::string out;
  // Stops are stripped from each part before joining, so text that already ends in one does not
  // get two.
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? ". " : "") + strip_stops(parts[i]);
  return out + ".";
}

}  // namespace kavio::capabilities
