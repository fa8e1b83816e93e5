// The shipped pack: its interview seed, ontology, co-parent projection,
// evening candidates and state line.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>

#include "calendar/custody_signal.hpp"
#include "config/config.hpp"
#include "graph/edges.hpp"
#include "graph/nodes.hpp"
#include "graph/knowledge.hpp"
#include "persona/packs.hpp"
#include "privacy/text.hpp"
#include "privacy/vault.hpp"
#include "util/text.hpp"

namespace kavio::persona {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

using namespace std::chrono;

// ---------------------------------------------------------------- shared readings

struct Estimate {
  double value = 0;
  double confidence = 0;
  bool has_value = false, has_confidence = false;
  std::vector<std::string> evidence;
};

std::optional<double> number_of(const store::Value& v) {
  if (const auto* d = std::get_if<double>(&v)) return *d;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
  return std::nullopt;
}

std::vector<std::string> string_list(const store::Value& v) {
  std::vector<std::string> out;
  const auto* s = std::get_if<std::string>(&v);
  if (!s) return out;
  ordered_json j = ordered_json::parse(*s, nullptr, false);
  if (!j.is_array()) return out;
  for (const auto& e : j)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

std::optional<Estimate> estimate(store::Db& con, const std::string& key) {
  auto row = graph::select(con, "state_estimates",
                           "SELECT value, confidence, evidence_refs FROM state_estimates WHERE state_key = ?", {key})
                 .fetchone();
  if (!row) return std::nullopt;
  Estimate e;
  if (auto v = number_of((*row)["value"])) e.value = *v, e.has_value = true;
  if (auto c = number_of((*row)["confidence"])) e.confidence = *c, e.has_confidence = true;
  e.evidence = string_list((*row)["evidence_refs"]);
  return e;
}

std::string zone_of(const std::optional<std::string>& own) {
  if (own && !own->empty()) return *own;
  return config::owner_timezone();
}

std::optional<util::Instant> instant(const store::Value& v) {
  const auto* s = std::get_if<std::string>(&v);
  if (!s) return std::nullopt;
  return util::parse_iso_instant(*s, true);
}

year_month_day local_date(util::Instant t, const std::string& zone) {
  return year_month_day(floor<days>(util::to_local(t, zone).wall));
}

bool in_evening(util::Instant t, const std::string& zone) {
  const auto wall = util::to_local(t, zone).wall;
  const auto since_midnight = wall - floor<days>(wall);
  return since_midnight >= hours(18) && since_midnight < hours(23);
}

struct CalendarEvent {
  util::Instant ts;
  std::optional<util::Instant> ts_end;
  std::optional<util::Instant> ingested_at;
  ordered_json payload;
};

// Every calendar event, or those `keep` accepts by their times: a payload is
// parsed only for an event kept.
std::vector<CalendarEvent> calendar_events(store::Db& con,
                                           const std::function<bool(const CalendarEvent&)>& keep = {}) {
  std::vector<CalendarEvent> out;
  for (const auto& r : con.query("SELECT ts, ts_end, payload, ingested_at FROM events WHERE source = 'calendar'")) {
    auto ts = instant(r["ts"]);
    if (!ts) continue;
    CalendarEvent e{*ts, instant(r["ts_end"]), instant(r["ingested_at"]), ordered_json::object()};
    if (keep && !keep(e)) continue;
    if (const auto* p = std::get_if<std::string>(&r["payload"])) {
      ordered_json j = ordered_json::parse(*p, nullptr, false);
      if (j.is_object()) e.payload = std::move(j);
    }
    out.push_back(std::move(e));
  }
  return out;
}

// Events of a local day that start in its evening window.
int evening_count(const std::vector<CalendarEvent>& events, year_month_day day, const std::string& zone) {
  const auto [start, end] = util::local_day_bounds(day, zone);
  int n = 0;
  for (const auto& e : events)
    if (e.ts >= start && e.ts < end && in_evening(e.ts, zone)) ++n;
  return n;
}

// A decision nudge: delivered on its own through the intervention gate.
Candidate nudge(std::string type, int level, std::string message, std::vector<std::string> reason_codes,
                std::vector<std::string> features_used, std::vector<std::string> goal_refs, std::string domain) {
  Candidate c;
  c.type = std::move(type);
  c.level = level;
  c.message = std::move(message);
  c.reason_codes = std::move(reason_codes);
  c.features_used = std::move(features_used);
  c.goal_refs = std::move(goal_refs);
  c.domain = std::move(domain);
  c.deliver = "individual";
  return c;
}

// ---------------------------------------------------------------- generators

class HandoverCandidate final : public CandidateGenerator {
 public:
  std::optional<std::string> timezone_name;
  std::string custody_calendar = "Custody";

  std::string name() const override { return "HandoverCandidate"; }
  std::string domain() const override { return "family"; }
  std::vector<Candidate> generate(store::Db& con, const util::Clock& clock, const ordered_json&,
                                  const ordered_json&) const override {
    const std::string zone = zone_of(timezone_name);
    const auto today = local_date(clock.now(), zone);
    const auto tomorrow = year_month_day(sys_days(today) + days(1));
    const auto today_bounds = util::local_day_bounds(today, zone);
    const auto tomorrow_bounds = util::local_day_bounds(tomorrow, zone);
    auto meets = [](const CalendarEvent& e, const auto& bounds) {
      const auto& [start, end] = bounds;
      return e.ts < end && ((!e.ts_end && e.ts >= start) || (e.ts_end && *e.ts_end > start));
    };
    // Only the two days are read.
    const auto events = calendar_events(
        con, [&](const CalendarEvent& e) { return meets(e, today_bounds) || meets(e, tomorrow_bounds); });
    const auto names = calendar::custody_signal::aliases(con);
    auto reading = [&](year_month_day day) -> std::optional<bool> {
      const auto bounds = util::local_day_bounds(day, zone);
      std::vector<ordered_json> payloads;
      for (const auto& e : events)
        if (meets(e, bounds)) payloads.push_back(e.payload);
      return calendar::custody_signal::kid_day(
          calendar::custody_signal::read_day(payloads, custody_calendar, names.owner, names.coparent));
    };
    const auto a = reading(today), b = reading(tomorrow);
    if (!a || !b || *a == *b) return {};
    Candidate c;
    c.type = "handover";
    c.level = 2;
    c.reason_codes = {"custody_transition"};
    c.message = *b ? "Handover tomorrow: kids arrive \u2014 prep their room and bags tonight."
                   : "Handover tomorrow: kids go back \u2014 pack their bags tonight; check homework and kit.";
    return {c};
  }
};

class StrainProtectEvening final : public CandidateGenerator {
 public:
  std::optional<std::string> timezone_name;

  std::string name() const override { return "StrainProtectEvening"; }
  std::string domain() const override { return "health"; }
  std::vector<Candidate> generate(store::Db& con, const util::Clock& clock, const ordered_json&,
                                  const ordered_json&) const override {
    auto e = estimate(con, "strain");
    if (!e || !e->has_value || !e->has_confidence || e->value < 0.7 || e->confidence < 0.5) return {};
    const std::string zone = zone_of(timezone_name);
    const auto now = clock.now();
    auto day = local_date(now, zone);
    const auto wall = util::to_local(now, zone).wall;
    if (wall - floor<days>(wall) >= hours(23)) day = year_month_day(sys_days(day) + days(1));
    if (evening_count(calendar_events(con), day, zone) < 2) return {};
    return {nudge("strain_protect_evening", 2, "Rough stretch \u2014 tonight's looking dense. Worth trimming?",
                  {"strain_high", "protect_evening"}, e->evidence, {}, "health")};
  }
};

class DriftGymStreak final : public CandidateGenerator {
 public:
  std::string name() const override { return "DriftGymStreak"; }
  std::string domain() const override { return "health"; }
  std::vector<Candidate> generate(store::Db& con, const util::Clock&, const ordered_json&,
                                  const ordered_json&) const override {
    auto e = estimate(con, "drift");
    if (!e || !e->has_value || e->value < 0.5) return {};
    std::optional<std::string> goal_id;
    for (const auto& ref : e->evidence) {
      constexpr std::string_view head = "goal:", tail = ":gym_sessions";
      if (ref.size() <= head.size() + tail.size() || ref.compare(0, head.size(), head) != 0 ||
          ref.compare(ref.size() - tail.size(), tail.size(), tail) != 0)
        continue;
      const std::string digits = ref.substr(head.size(), ref.size() - head.size() - tail.size());
      if (std::all_of(digits.begin(), digits.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
        goal_id = digits;
        break;
      }
    }
    if (!goal_id) return {};
    std::string title = "your gym goal";
    if (goal_id->size() <= 18) {
      auto row = graph::select(con, "goals", "SELECT title FROM goals WHERE id = ?", {std::stoll(*goal_id)}).fetchone();
      if (row)
        if (const auto* t = std::get_if<std::string>(&(*row)["title"])) title = *t;
    }
    return {nudge("drift_gym_streak", 1, "Drift creeping in on \"" + title + "\" \u2014 worth a session today?",
                  {"drift_gym"}, {"gym_sessions:7d"}, {"goal:" + *goal_id}, "health")};
  }
};

class PromisePressureKid final : public CandidateGenerator {
 public:
  std::string name() const override { return "PromisePressureKid"; }
  std::string domain() const override { return "family"; }
  std::vector<Candidate> generate(store::Db& con, const util::Clock& clock, const ordered_json&,
                                  const ordered_json&) const override {
    std::vector<Candidate> out;
    if (!con.scalar_int("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'promises'")) return out;
    std::set<std::string> kids;
    for (const auto& r : con.query("SELECT alias, role FROM entities"))
      if (const auto* role = std::get_if<std::string>(&r["role"])) {
        std::string lower = privacy::to_lower(*role);
        if (lower == "son" || lower == "child" || lower == "daughter") kids.insert(r.get_text("alias"));
      }
    const auto now = clock.now();
    // The open, owner-confirmed promises in ledger order.
    for (const auto& r : con.query(
             "SELECT made_to, what, due_by, direction FROM promises WHERE status = 'open' AND user_confirmed = 1 "
             "ORDER BY due_by IS NULL, due_by, made_on")) {
      auto due = instant(r["due_by"]);
      if (!due || *due - now > hours(48)) continue;
      const std::string made_to = r.opt_text("made_to").value_or("");
      if (!kids.count(made_to)) continue;
      const std::string what = r.opt_text("what").value_or("");
      const std::string qualifier = *due <= now ? "overdue" : "due soon";
      out.push_back(nudge("promise_pressure_kid", 3,
                          r.opt_text("direction").value_or("") == "other_to_owner"
                              ? made_to + " said they'd \"" + what + "\" \u2014 " + qualifier + ". Still happening?"
                              : "Promise to " + made_to + " \u2014 \"" + what + "\" \u2014 " + qualifier + ". Still on?",
                          {"promise_due_kid"}, {}, {}, "family"));
    }
    return out;
  }
};

class OverloadDeclineCandidate final : public CandidateGenerator {
 public:
  std::optional<std::string> timezone_name;

  std::string name() const override { return "OverloadDeclineCandidate"; }
  std::string domain() const override { return "social"; }
  std::vector<Candidate> generate(store::Db& con, const util::Clock& clock, const ordered_json&,
                                  const ordered_json&) const override {
    auto e = estimate(con, "overload_risk");
    if (!e || !e->has_value || e->value < 0.75) return {};
    const std::string zone = zone_of(timezone_name);
    const auto now = clock.now();
    const auto events = calendar_events(con);
    std::vector<Candidate> out;
    std::set<int> days_seen;
    for (const auto& ev : events) {
      if (ev.ts < now) continue;
      if (ev.payload.contains("all_day") && ev.payload["all_day"].is_boolean() && ev.payload["all_day"].get<bool>())
        continue;
      if (ev.ingested_at && *ev.ingested_at < now - hours(24)) continue;
      if (!in_evening(ev.ts, zone)) continue;
      const auto day = local_date(ev.ts, zone);
      if (!days_seen.insert(sys_days(day).time_since_epoch().count()).second) continue;
      if (evening_count(events, day, zone) < 2) continue;
      out.push_back(nudge("overload_decline_candidate", 2, "Third evening this week \u2014 decline this one?",
                          {"overload", "decline_candidate"}, e->evidence, {}, "social"));
    }
    return out;
  }
};

// ---------------------------------------------------------------- state line

std::optional<std::string> narration_state_line(store::Db& con) {
  static const std::vector<std::tuple<std::string, double, std::string>> known = {
      {"strain", 0.7, "strain"}, {"drift", 0.5, "drift"}, {"overload_risk", 0.75, "overload risk"}};
  std::vector<std::string> parts;
  for (const auto& r : graph::select(con, "state_estimates",
                                     "SELECT state_key, value, confidence FROM state_estimates ORDER BY state_key")
                           .fetchall()) {
    const std::string key = r.opt_text("state_key").value_or("");
    auto it = std::find_if(known.begin(), known.end(), [&](const auto& k) { return std::get<0>(k) == key; });
    if (it == known.end()) continue;
    auto v = number_of(r["value"]);
    if (!v || *v < std::get<1>(*it)) continue;
    const double conf = number_of(r["confidence"]).value_or(0.0);
    parts.push_back(std::get<2>(*it) + " elevated (" + util::two_decimals(*v) + ", confidence " + util::two_decimals(conf) + ")");
  }
  if (parts.empty()) return std::nullopt;
  std::string line = "State: ";
  for (std::size_t i = 0; i < parts.size(); ++i) line += (i ? "; " : "") + parts[i];
  return line + ".";
}

// ---------------------------------------------------------------- co-parent projection

int project_graph(store::Db& con, const util::Clock& clock) {
  auto belief = graph::select(con, "person_profile",
                              "SELECT value FROM person_profile WHERE key = 'family.coparent_name' AND user_confirmed = 1")
                    .fetchone();
  if (!belief) return 0;
  const auto* raw = std::get_if<std::string>(&(*belief)["value"]);
  if (!raw) return 0;
  const std::string wanted = privacy::casefold(privacy::strip(*raw));
  if (wanted.empty()) return 0;
  auto owner = graph::get_node_by_key(con, "person", "owner");
  if (!owner) return 0;
  std::optional<std::int64_t> entity;
  for (const auto& e : privacy::list_entities(con)) {
    std::vector<std::string> names{e.real_value};
    for (const auto& v : e.variants) names.push_back(v);
    if (std::any_of(names.begin(), names.end(),
                    [&](const std::string& n) { return privacy::casefold(privacy::strip(n)) == wanted; })) {
      entity = e.id;
      break;
    }
  }
  if (!entity) return 0;
  auto coparent = graph::get_node_by_key(con, "person", "entity:" + std::to_string(*entity));
  if (!coparent) return 0;
  if (graph::get_edge(con, owner->id, coparent->id, "coparent_with")) return 0;
  graph::Fields f;
  f.confidence = 1.0;
  f.user_confirmed = 1;
  f.evidence = {"person_profile:family.coparent_name"};
  graph::add_edge(con, clock, owner->id, coparent->id, "coparent_with", f);
  return 1;
}

// ---------------------------------------------------------------- seed

IntakeQuestion q(std::string id, std::string domain, std::string question, std::string why, std::string writes,
                 std::string kind, std::vector<std::string> options = {}, bool onboarding = false,
                 std::vector<std::pair<std::string, std::string>> depends_on = {}) {
  return IntakeQuestion{std::move(id),     std::move(domain), std::move(question), std::move(why),
                        std::move(writes), std::move(kind),   std::move(options),  onboarding,
                        std::move(depends_on)};
}

std::vector<IntakeQuestion> intake_seed() {
  const std::vector<std::pair<std::string, std::string>> kids = {{"family.has_kids", "yes"}};
  return {
      q("basics.preferred_name", "identity", "What should I call you?", "so I speak to you, not at a user",
        "preferred_name", "name", {}, true),
      q("basics.wake_time", "mornings", "What time do you usually wake up?",
        "mornings are where days are won or lost for you", "routine.wake_time", "text", {}, true),
      q("basics.sleep_target", "health", "What time do you want to be asleep by, on a good night?",
        "so I can tell when a third evening out will wreck you", "routine.sleep_target", "text"),
      q("family.has_kids", "family", "Do you have kids?",
        "if you do, what you tell them outranks everything else I track", "family.has_kids", "bool", {}, true),
      q("family.kids_count", "family", "How many kids?", "so I can hold each of them, not a blur",
        "family.kids_count", "int", {}, true, kids),
      q("family.kids_ages", "family", "Roughly how old are they? (e.g. 8 and 5)",
        "a toddler's day and a teenager's day need different care", "family.kids_ages", "text", {}, false, kids),
      q("family.school_run", "family", "Do you do a school or nursery run?", "it anchors your mornings",
        "family.school_run", "bool", {}, false, kids),
      q("family.school_minutes", "family", "How many minutes from home to school/nursery?",
        "so leave-by nudges are computed from real travel time, never guessed", "travel.home_to_school_minutes",
        "minutes", {}, false, {{"family.school_run", "yes"}}),
      q("family.custody", "family", "Are the kids with you all the time, or on a shared schedule?",
        "I read your days completely differently on kid days vs not", "family.custody_kind", "choice",
        {"full-time", "shared", "other"}, true, kids),
      q("family.custody_rhythm", "family", "What's the rhythm? (e.g. week on / week off, every other weekend)",
        "so I know whose day tomorrow is without you telling me each time", "family.custody_rhythm", "text", {},
        false, {{"family.custody_kind", "shared"}}),
      q("family.coparent", "family", "Is there a co-parent I should know about by name?",
        "handovers and plans revolve around them", "family.coparent_name", "name", {}, false,
        {{"family.custody_kind", "shared"}}),
      q("work.shape", "work", "Are you employed, self-employed, or a mix?",
        "your work rhythm sets the shape of every weekday", "work.shape", "choice",
        {"employed", "self-employed", "mixed"}, true),
      q("work.hours", "work", "Roughly what hours do you work?", "so I protect your evenings and spot overload",
        "work.hours", "text"),
      q("work.commute", "work", "Do you commute to a workplace?", "a commute is another fixed anchor in the day",
        "work.has_commute", "bool"),
      q("work.commute_minutes", "work", "How many minutes is the commute, door to door?",
        "so leave-by times are real, not guessed", "travel.home_to_work_minutes", "minutes", {}, false,
        {{"work.has_commute", "yes"}}),
      q("work.deep_time", "work", "When in the day do you think clearest?",
        "so I guard that window instead of filling it", "work.deep_time", "text"),
      q("mornings.must_not_slip", "mornings", "What's the one thing in the morning that must never be late?",
        "that's the thing I'll make sure you protect", "mornings.hard_anchor", "text", {}, true),
      q("mornings.hardest", "mornings", "What's the hardest part of your mornings?",
        "so my help lands where it actually hurts", "mornings.friction", "text"),
      q("health.exercise", "health", "Is there exercise or movement you're trying to keep up?",
        "so a drifting streak is something I can flag", "health.exercise_goal", "text"),
      q("health.meds", "health", "Is there a daily thing you sometimes forget? (meds, vitamins\u2026)",
        "a quiet, shame-free nudge beats a missed dose", "health.daily_thing", "text"),
      q("social.recharge", "social", "Do people give you energy, or does socialising cost you?",
        "so I know whether a packed social week is a treat or a warning", "social.energy", "choice",
        {"gives", "costs", "depends"}),
      q("social.close", "social", "Anyone I should always take seriously if they message you?",
        "so a message from them is never triaged like the flea-market group", "social.priority_people", "text"),
      q("money.payday", "money", "Is there a payday or bill day that anchors your month?",
        "so month-shape and money stress aren't invisible to me", "money.anchor_day", "text"),
      q("goals.primary", "goals", "What's one thing you're trying to move forward right now?",
        "so between the noise I keep one real goal in view", "goals.primary", "text", {}, true),
      q("goals.dropping", "goals", "What's one thing you keep meaning to do but never get to?",
        "that's exactly the kind of thing I exist to carry for you", "goals.stalled", "text"),
  };
}

}  // namespace

namespace kavio_pack {

PersonaPack make(const fs::path& folder) {
  PersonaPack p;
  p.name = "kavio";
  p.prompts_dir = folder / "prompts";
  p.rules_path = folder / "rules.yaml";
  p.candidates = {std::make_shared<HandoverCandidate>(), std::make_shared<StrainProtectEvening>(),
                  std::make_shared<DriftGymStreak>(), std::make_shared<PromisePressureKid>(),
                  std::make_shared<OverloadDeclineCandidate>()};
  p.narrate_state = narration_state_line;
  p.intake_seed = intake_seed();
  p.ontology = {{"coparent_with", "co-parents with", true, std::nullopt},
                {"custody_of", "has custody of", false, std::string("in_custody_of")},
                {"in_custody_of", "in custody of", false, std::string("custody_of")}};
  p.graph_projection = project_graph;
  return p;
}

}  // namespace kavio_pack

}  // namespace kavio::persona
