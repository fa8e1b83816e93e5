/*
 * Assembles the evening message from tomorrow's events, promises and persona items, then reads the
 * recommendations row back to learn what became of it. run_triage drives everything: it splits the
 * candidate items into a digest, folded into the triage text, and singles, each sent as its own
 * nudge. The text comes either from _build_context, passed to the model, or from _fallback, and
 * both work on the same gathered rows. The triage passes the gate first, then the nudges, then at
 * most one interview question, all with the same button factory. One database connection is shared
 * throughout, so each handler that swallows an exception first rolls back any open transaction.
 */
#include "briefs/triage.hpp"

#include <algorithm>
#include <iostream>
#include <stdexcept>

#include "briefs/morning.hpp"
#include "intervene/feedback_actions.hpp"
#include "interview/intake.hpp"
#include "persona/registry.hpp"
#include "privacy/scrub.hpp"
#include "privacy/text.hpp"
#include "privacy/vault.hpp"
#include "promises/promises.hpp"
#include "store/db.hpp"
#include "util/json_values.hpp"

namespace kavio::briefs::triage {

namespace {

// Reads an optional list of strings leniently: a missing key, a non-array value or a non-object
// parent gives an empty list, and elements that are not strings are dropped. For example, ["a", 3,
// "b"] gives "a" and "b".
std::vector<std::string> tr_list_of(const Json& obj, const char* key) {
  std::vector<std::string> out;
  if (!obj.is_object() || !obj.contains(key) || !obj[key].is_array()) return out;
  for (const auto& v : obj[key])
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

// The separator goes before each line except the first, so the result has no trailing newline and
// an empty list gives an empty string.
std::string tr_join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

// Only the exact value "individual" takes an item out of the digest; an item with any other value
// stays in the triage text.
bool tr_individual(const Json& item) { return util::text_of(item, "deliver") == "individual"; }

// Returns an empty factory when no non-blank feedback.control_topic is configured, so callers hand
// it on without checking the setting themselves.
intervene::ActionsFactory tr_button_factory(const Json& cfg) {
  const bool topic = cfg.is_object() && cfg.contains("feedback") && cfg["feedback"].is_object() &&
                     cfg["feedback"].contains("control_topic") && cfg["feedback"]["control_topic"].is_string() &&
                     !privacy::strip(cfg["feedback"]["control_topic"].get<std::string>()).empty();
  if (!topic) return {};
  const bool mute = cfg.contains("voice") && cfg["voice"].is_object() && cfg["voice"].contains("enabled") &&
                    util::truthy(cfg["voice"]["enabled"]);
  // cfg is captured by value, so the factory stays valid even if it outlives the caller's
  // configuration object. The id is supplied only when the factory is called, which lets one
  // factory serve several recommendations.
  return [cfg, mute](std::int64_t id) { return intervene::feedback_actions(cfg, id, mute); };
}

std::string tr_event_line(const Json& e, const std::string& zone) {
  // The two branches differ in value category, so the conditional yields a temporary copy whose
  // lifetime the const reference extends. An event without a payload object is thus handled as an
  // empty one.
  const Json& p = e.contains("payload") && e["payload"].is_object() ? e["payload"] : Json::object();
  const std::string summary = util::text_of(p, "summary");
  if (p.contains("all_day") && util::truthy(p["all_day"])) return "- all day: " + summary;
  // All-day events have already returned, so only timed ones need ts parsed. A timestamp that does
  // not parse shows as "?" and the event stays in the list.
  const auto s = util::parse_iso_utc(util::text_of(e, "ts"));
  return "- " + (s ? morning::hh_mm(*s, zone) : std::string("?")) + " " + summary;
}

}  // namespace

// The persona is loaded outside the try block, so a failure there reaches the caller, while a
// failure inside one generator costs only that generator's items.
std::vector<Json> _candidate_items(store::Db& con, const Json& cfg, const util::Clock& clock) {
  std::vector<Json> out;
  const auto pack = persona::load_persona(persona::configured_name(cfg));
  for (const auto& gen : pack.candidates) {
    try {
      for (const auto& c : gen->generate(con, clock, Json::object(), Json::object())) out.push_back(c.as_json());
    } catch (const std::exception& e) {
      // A generator that throws may leave a transaction open on the shared connection; rolling
      // back lets the next one start clean.
      if (con.in_transaction()) con.rollback();
      std::cerr << "quendo: candidate " << gen->name() << " failed: " << e.what() << std::endl;
    }
  }
  return out;
}

// Sends each item through the gate separately, highest level first; items of equal level keep the
// order their generators gave them.
void _deliver_state_nudges(store::Db& con, const Json& cfg, const util::Clock& clock, const deliver::Push& push,
                           const std::vector<Json>& items, const intervene::ActionsFactory& factory) {
  std::vector<Json> ordered = items;
  // A missing or non-integer level counts as 1, for sorting as well as for the candidate.
  auto level = [](const Json& i) { return i.contains("level") && i["level"].is_number_integer() ? i["level"].get<int>() : 1; };
  // Sorting uses the raw level and clamping comes later. Levels 2, missing and 7 are sent in the
  // order 7, 2, missing, and reach the gate as 5, 2 and 1.
  std::stable_sort(ordered.begin(), ordered.end(), [&](const Json& a, const Json& b) { return level(a) > level(b); });
  for (const auto& item : ordered) {
    intervene::Candidate c;
    c.domain = util::text_of(item, "domain").empty() ? "family" : util::text_of(item, "domain");
    c.type = util::text_of(item, "type");
    c.level = std::clamp(level(item), 0, 5);
    c.title = "Decision Nudge";
    c.body = morning::_owner_text(con, util::text_of(item, "message"));
    c.reason_codes = tr_list_of(item, "reason_codes");
    c.features_used = tr_list_of(item, "features_used");
    c.goal_refs = tr_list_of(item, "goal_refs");
    c.actions = factory;
    try {
      intervene::gate_and_deliver(con, cfg, clock, push, c);
    } catch (const std::exception& e) {
      // Its row could not be written; the others still go.
      if (con.in_transaction()) con.rollback();
      std::cerr << "quendo: decision nudge not recorded: " << e.what() << std::endl;
    }
  }
}

// Returns 1 whenever a question was picked and put to the gate, whether or not it was delivered,
// and 0 when there was none to ask.
int _maybe_surface_proactive_question(store::Db& con, const Json& cfg, const util::Clock& clock, const deliver::Push& push,
                                      const intervene::ActionsFactory& factory) {
  // The persona's own seed alone: questions of the ambitions deck are never pushed.
  const auto pick = interview::pick_daily_question(con, cfg, clock,
                                                   persona::load_persona(persona::configured_name(cfg)).intake_seed);
  if (!pick) return 0;
  intervene::Candidate c;
  c.domain = pick->domain;
  c.type = "proactive_question";
  c.level = pick->level;
  c.title = "Kavio has a question";
  c.body = pick->message;
  c.reason_codes = pick->reason_codes;
  c.features_used = pick->features_used;
  c.goal_refs = pick->goal_refs;
  c.actions = factory;
  const std::int64_t rec = intervene::gate_and_deliver(con, cfg, clock, push, c);
  // The gate returns only the row id, so the delivery result is read back from the row. A missing
  // row or a null value counts as not delivered.
  const bool delivered = con.scalar_int("SELECT delivered FROM recommendations WHERE id = ?", {rec}).value_or(0) == 1;
  // The question is linked to the recommendation only if it was delivered; otherwise the link is
  // set to null. last_surfaced is stamped in both cases, so it records the attempt and not the
  // delivery.
  con.exec("UPDATE learning_questions SET recommendation_id = ?, last_surfaced = ? WHERE id = ?",
           {delivered ? store::Param(rec) : store::Param(nullptr), util::iso_utc(clock.now()), pick->question_id});
  con.commit();
  return 1;
}

// Works on a copy and leaves the caller's rows in their order. limit must not be negative, because
// it is cast to an unsigned size for the resize. With 15 rows and a limit of 12, the result is 12
// rows and a remainder of 3.
std::pair<std::vector<Json>, int> _newest(const std::vector<Json>& rows, int limit) {
  std::vector<Json> sorted = rows;
  auto id_of = [](const Json& r) { return r.contains("id") && r["id"].is_number_integer() ? r["id"].get<std::int64_t>() : 0; };
  std::stable_sort(sorted.begin(), sorted.end(), [&](const Json& a, const Json& b) {
    // made_on is compared as text, which gives date order for ISO-style dates; a row with an empty
    // made_on sorts last. The id breaks ties, with the higher one first and a missing one counted
    // as 0.
    const std::string ma = util::text_of(a, "made_on"), mb = util::text_of(b, "made_on");
    if (ma != mb) return ma > mb;
    return id_of(a) > id_of(b);
  });
  const int left = std::max(0, static_cast<int>(sorted.size()) - limit);
  if (static_cast<int>(sorted.size()) > limit) sorted.resize(static_cast<std::size_t>(limit));
  return {sorted, left};
}

// Builds the user prompt for the model. The timeline is always present, with an explicit empty
// marker, while every other section appears only when it has content, so the model is not given
// bare headings to narrate.
std::string _build_context(const std::vector<Json>& tomorrow, const std::string& zone, const std::vector<Json>& due,
                           const std::vector<Json>& pending, const std::vector<Json>& digest, std::int64_t quarantine,
                           const std::optional<std::string>& state_line) {
  std::vector<std::string> lines = {"Tomorrow's timeline:"};
  if (tomorrow.empty()) lines.push_back("- (empty)");
  for (const auto& e : tomorrow) lines.push_back(tr_event_line(e, zone));
  const auto [due_mine, due_theirs] = promises::split_by_direction(due);
  if (!due_mine.empty()) {
    lines.push_back("");
    lines.push_back("Loose ends due soon:");
    for (const auto& p : due_mine) lines.push_back("- you told " + util::text_of(p, "made_to") + ": " + util::text_of(p, "what"));
  }
  if (!due_theirs.empty()) {
    lines.push_back("");
    lines.push_back("Owed to you, due soon:");
    for (const auto& p : due_theirs) lines.push_back("- " + util::text_of(p, "made_to") + " said they'd " + util::text_of(p, "what"));
  }
  const auto [pend_mine, pend_theirs] = promises::split_by_direction(pending);
  // run_triage stores source_line on each pending promise before calling this; an empty one is
  // shown as "source unknown".
  auto source = [](const Json& p) {
    const std::string s = util::text_of(p, "source_line");
    return s.empty() ? std::string("source unknown") : s;
  };
  auto id_text = [](const Json& p) {
    return p.contains("id") && p["id"].is_number_integer() ? std::to_string(p["id"].get<std::int64_t>()) : std::string("?");
  };
  if (!pend_mine.empty()) {
    // The cap applies to each direction separately, so a long list of the owner's own promises
    // cannot crowd out those made by others. The remainder is stated below the rows so that the
    // cut stays visible.
    const auto [rows, left] = _newest(pend_mine);
    lines.push_back("");
    lines.push_back(
        "Things you may have said you'd do (I noticed these in your messages \xe2\x80\x94 not binding until you "
        "confirm):");
    for (const auto& p : rows)
      lines.push_back("- #" + id_text(p) + promises::made_to_phrase(privacy::strip(util::text_of(p, "made_to"))) +
                      ": " + util::text_of(p, "what") + " (" + source(p) + "; confirm with: quendo promise confirm " +
                      id_text(p) + ")");
    if (left > 0) lines.push_back("- and " + std::to_string(left) + " older one(s) not listed tonight");
  }
  if (!pend_theirs.empty()) {
    const auto [rows, left] = _newest(pend_theirs);
    lines.push_back("");
    lines.push_back(
        "Things other people said they'd do (I noticed these in your messages \xe2\x80\x94 not binding until you "
        "confirm):");
    for (const auto& p : rows)
      lines.push_back("- #" + id_text(p) + " " + util::text_of(p, "made_to") + " said they'd " + util::text_of(p, "what") + " (" +
                      source(p) + "; confirm with: quendo promise confirm " + id_text(p) + ")");
    if (left > 0) lines.push_back("- and " + std::to_string(left) + " older one(s) not listed tonight");
  }
  if (!digest.empty()) {
    lines.push_back("");
    lines.push_back("Attention items (decided by code, restate faithfully):");
    for (const auto& i : digest) lines.push_back("- " + util::text_of(i, "message"));
  }
  if (quarantine > 0) {
    lines.push_back("");
    lines.push_back(std::to_string(quarantine) + " unknown name(s) waiting in quarantine (`quendo quarantine review`).");
  }
  if (state_line && !state_line->empty()) {
    lines.push_back("");
    lines.push_back(*state_line);
  }
  return tr_join_lines(lines);
}

// Needs only rows already gathered: it reads neither source_line nor the quarantine count, so it
// also works when those were skipped. Pending promises are reduced to one count per direction,
// without ids or confirm commands.
std::string _fallback(const std::vector<Json>& tomorrow, const std::vector<Json>& due,
                      const std::vector<Json>& pending, const std::vector<Json>& digest) {
  std::vector<std::string> lines = {"Tonight: " + std::to_string(tomorrow.size()) + " things tomorrow."};
  for (const auto& i : digest) lines.push_back(util::text_of(i, "message"));
  for (const auto& p : due) {
    // Any direction other than OTHER_TO_OWNER is worded as the owner's own promise.
    if (util::text_of(p, "direction") == promises::OTHER_TO_OWNER)
      lines.push_back("due \xe2\x80\x94 " + util::text_of(p, "made_to") + " said they'd " + util::text_of(p, "what"));
    else
      lines.push_back("due \xe2\x80\x94 you told " + util::text_of(p, "made_to") + ": " + util::text_of(p, "what"));
  }
  const auto [mine, theirs] = promises::split_by_direction(pending);
  if (!mine.empty())
    lines.push_back(std::to_string(mine.size()) + " thing(s) you may have said you'd do await your confirmation.");
  if (!theirs.empty())
    lines.push_back(std::to_string(theirs.size()) +
                    " thing(s) other people said they'd do await your confirmation.");
  return tr_join_lines(lines);
}

TriageResult run_triage(store::Db& con, const Json& cfg, const util::Clock& clock, const deliver::Push& push,
                        const llm::gateway::AskCall& ask) {
  const std::string zone = util::configured_zone(cfg);
  // Tomorrow is counted from the local date, not the UTC one. In a zone two hours ahead, 22:30 UTC
  // on the 3rd is already 00:30 on the 4th, so the triage previews the 5th.
  const std::string tomorrow_date = morning::add_days(morning::local_date_of(clock.now(), zone), 1);
  const auto [start, end] = util::local_day_bounds(*morning::parse_local_date(tomorrow_date), zone);
  const auto tomorrow = morning::_events_between(con, start, end);
  const auto due = promises::due_promises(con, util::iso_utc(end), 5);
  // With spontaneous notices off the gate holds the triage back whatever it
  // says, so its text is the plain one: no model call, and none of the reads
  // only the narration uses.
  const bool held_back = !intervene::spontaneous_enabled(cfg);
  auto pending = promises::pending_promises(con);
  if (!held_back)
    for (auto& p : pending) {
      // The key is set even when no source is found, as null, so every pending row has the same
      // shape in the narrated path.
      const auto line = promises::source_context(con, p, zone);
      p["source_line"] = line ? Json(*line) : Json(nullptr);
    }
  // Runs even when the triage is held back, since the plain text uses the digest and the singles
  // are still put to the gate.
  const auto items = _candidate_items(con, cfg, clock);
  std::vector<Json> digest, singles;
  for (const auto& i : items) (tr_individual(i) ? singles : digest).push_back(i);
  const std::int64_t quarantine =
      held_back ? 0 : con.scalar_int("SELECT COUNT(*) FROM quarantine WHERE resolved = 0").value_or(0);
  // A lambda, so the plain text is built only on the two paths that need it. It captures by
  // reference and must be called within this function.
  const auto plain = [&] { return morning::_owner_text(con, _fallback(tomorrow, due, pending, digest)); };

  std::string text;
  if (held_back) {
    text = plain();
  } else {
    // Covers the persona load, the prompt reads and the model call together, so a failure in any
    // of them leads to the plain text and not to a lost triage.
    try {
      const auto pack = persona::load_persona(persona::configured_name(cfg));
      const std::string system =
          pack.compose_system("triage_system") + "\n\nKnown entities:\n" + privacy::profile_block(con);
      std::optional<std::string> state;
      // narrate_state is optional for a persona; without it state stays empty and the context
      // leaves out that section.
      if (pack.narrate_state) state = pack.narrate_state(con);
      const std::string user = _build_context(tomorrow, zone, due, pending, digest, quarantine, state);
      text = privacy::rehydrate(con, llm::gateway::ask_user_facing(ask, con, system, user, cfg, "evening_triage"));
    } catch (const std::exception&) {
      // The rollback comes before plain(), which uses the same connection.
      if (con.in_transaction()) con.rollback();
      text = plain();
    }
  }

  const auto factory = tr_button_factory(cfg);
  intervene::Candidate c;
  c.domain = "family";
  c.type = "triage";
  c.level = 2;
  c.title = "Evening Triage";
  c.body = text;
  // The triage's own code comes first, then those of the digest items. The length of this list is
  // used below to find where the gate's codes begin, so nothing may be added to it after the gate
  // call.
  c.reason_codes = {"evening_triage"};
  for (const auto& i : digest)
    for (const auto& r : tr_list_of(i, "reason_codes")) c.reason_codes.push_back(r);
  c.actions = factory;
  TriageResult result;
  result.text = text;
  result.recommendation_id = intervene::gate_and_deliver(con, cfg, clock, push, c);
  // The nudges and the question go out before the triage row is checked, so a failed triage
  // delivery, which throws at the end, does not hold them back.
  _deliver_state_nudges(con, cfg, clock, push, singles, factory);
  _maybe_surface_proactive_question(con, cfg, clock, push, factory);
  const auto row = con.query_one("SELECT intervention_level, delivered, outcome, reason_codes FROM recommendations "
                                 "WHERE id = ?",
                                 {result.recommendation_id});
  if (row && row->opt_text("outcome").value_or("") == "suppressed") {
    // Parsing with exceptions turned off gives a discarded value for malformed text, which is not
    // an array, so gate_codes then stays empty. With one triage code and two digest codes, reading
    // starts at index 3 of the stored list.
    result.suppressed = true;
    // The gate's codes follow the triage's own in the stored list.
    const Json stored = Json::parse(row->opt_text("reason_codes").value_or("[]"), nullptr, false);
    if (stored.is_array())
      for (std::size_t k = c.reason_codes.size(); k < stored.size(); ++k)
        if (stored[k].is_string()) result.gate_codes.push_back(stored[k].get<std::string>());
    return result;
  }
  // Reached only when the row is not marked suppressed; a missing row is treated like a failed
  // delivery.
  if (!row || row->opt_int("delivered").value_or(0) != 1) throw std::runtime_error(DELIVERY_FAILED);
  return result;
}

}  // namespace kavio::briefs::triage
