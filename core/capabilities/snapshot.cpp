/*
 * Turns the collected capability rows into one stored JSON snapshot and answers questions from
 * that stored copy. refresh_snapshot is the writer: it collects the rows, runs the checks, adds a
 * phrase to each row plus groups, counts and attention, and commits the result under two keys. The
 * direct answers and the chat block read the copy back without collecting anew, and say so when it
 * is out of date. stored_or_refreshed_text and refresh_if_stale join the two sides by refreshing
 * when the copy is missing or too old. Freshness rests on computed_at and the clock passed in, so
 * a snapshot without a readable time is not treated as current.
 */
#include "capabilities/snapshot.hpp"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <cstring>
#include <map>
#include <set>

#include "actions/policy.hpp"
#include "actions/registry.hpp"
#include "capabilities/doctor.hpp"
#include "privacy/regex.hpp"
#include "store/db.hpp"
#include "util/iso_time.hpp"
#include "util/json_text.hpp"
#include "util/text.hpp"
#include "util/json_values.hpp"

namespace kavio::capabilities {

using nlohmann::ordered_json;

namespace {

// Returns a reference either into the snapshot or to a shared empty array, so the snapshot must
// outlive the result. A snapshot of the wrong shape simply gives loops nothing to visit.
const ordered_json& rows_of(const ordered_json& snapshot) {
  static const ordered_json none = ordered_json::array();
  if (!snapshot.is_object()) return none;
  auto it = snapshot.find("capabilities");
  return it != snapshot.end() && it->is_array() ? *it : none;
}

// Joined sentences can meet as two stops: "is current." followed by ". Next: " would give "is
// current.. Next: ". Runs of stops shrink to one, which also turns an ellipsis into a single stop.
std::string collapse_stops(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '.' && !out.empty() && out.back() == '.') continue;
    out += c;
  }
  return out;
}

// Empty when computed_at is absent or unreadable, which callers must keep apart from an age of
// zero. A time ahead of the clock gives a negative number.
std::optional<double> age_seconds(const ordered_json& snapshot, const util::Clock& clock) {
  auto t = util::read_iso_instant(util::text_of(snapshot, "computed_at"));
  if (!t) return std::nullopt;
  return std::chrono::duration<double>(clock.now() - *t).count();
}

std::string age_words(const ordered_json& snapshot, const util::Clock& clock) {
  auto secs = age_seconds(snapshot, clock);
  return secs ? doctor::ago(*secs) : std::string("at an unknown time");
}

// The phrase stored at refresh time wins, so answers repeat the wording of the snapshot. A row
// without one gets it built on the spot.
std::string phrase_of(const ordered_json& row) {
  const std::string stored = util::text_of(row, "phrase");
  return stored.empty() ? _phrase(row) : stored;
}

// DEFERRED leaves the switch and shares the final return. Without a default label, the compiler
// can warn when a new state is added and has no words here.
std::string phrase_word(State s) {
  switch (s) {
    case State::READY: return "working";
    case State::IDLE: return "set up, with nothing to act on yet";
    case State::VERIFYING: return "set up, waiting for the first result that proves it works";
    case State::DEGRADED: return "partly working";
    case State::BLOCKED: return "stopped, and it needs something before it can run";
    case State::PAUSED: return "switched off, and you can switch it back on";
    case State::SETUP_REQUIRED: return "not set up";
    case State::UNAVAILABLE: return "not on this machine";
    case State::DEFERRED: break;
  }
  return "parked on purpose for this release";
}

// Opens the reply to "can you read my ...", so each text has to make sense as an answer to yes or
// no, followed by " - " and the label.
std::string topic_opener(State s) {
  switch (s) {
    case State::READY: return "Yes";
    case State::IDLE: return "Yes, though there is nothing to act on yet";
    case State::VERIFYING: return "Set up, but not proven yet";
    case State::DEGRADED: return "Partly";
    case State::BLOCKED: return "Not at the moment, and here is why";
    case State::PAUSED: return "No, because it is switched off";
    case State::SETUP_REQUIRED: return "No, it is not set up yet";
    case State::UNAVAILABLE: return "No, this machine does not have what it needs";
    case State::DEFERRED: break;
  }
  return "No, that is parked for this release";
}

// Compiled on first use and then shared, like the other patterns here. The anchors demand that the
// whole line is the question: "what can you do?" matches, "what can you do about the roof" does
// not.
const privacy::Regex& summary_re() {
  static const privacy::Regex re(
      "^(?:what (can|do) you (do|see|know how to do)|what are you able to do|what can('| a)?t you do( yet)?)[\\s?.!]*$",
      privacy::Regex::Caseless);
  return re;
}
const privacy::Regex& health_re() {
  static const privacy::Regex re(
      "^(?:are you (ok|okay|alive|healthy|working)|is everything (ok|okay|working|running)|status( report)?|health "
      "check|what('s| is) (broken|not working))[\\s?.!]*$",
      privacy::Regex::Caseless);
  return re;
}
// answer_direct reads the thing asked about from group 3. A new capturing group placed before it
// would shift that number.
const privacy::Regex& topic_re() {
  static const privacy::Regex re(
      "^(?:can you (read|see|check|access|watch) (my )?(e-?mails?|mail|inbox|whatsapp|messages|texts|signal|calendar|"
      "location|whereabouts))[\\s?.!]*$",
      privacy::Regex::Caseless);
  return re;
}
// Finds a number followed by a word, unless the word is a unit of time: "40 message(s)" matches,
// "3 days" does not. Ages therefore survive when counts are taken out.
const privacy::Regex& count_re() {
  static const privacy::Regex re("\\b\\d[\\d,]*\\s+(?!(?:second|minute|hour|day|week|month|year)s?\\b)[\\w()]+",
                                 privacy::Regex::Caseless);
  return re;
}
// Takes the clause about the last sign of life and stops at the next semicolon, stop or comma.
// From "40 message(s) on file; last heard from 3 days ago" it yields "last heard from 3 days ago".
const privacy::Regex& recency_re() {
  static const privacy::Regex re("\\blast (?:worked|heard from|ran|used|delivered|arrived|check-in)[^;.,]*",
                                 privacy::Regex::Caseless);
  return re;
}
// Recognises a share such as "1 of 4". count_re matches that as well, so this pattern is what lets
// such a clause be kept.
const privacy::Regex& coverage_re() {
  static const privacy::Regex re("\\b\\d[\\d,]*\\s+of\\s+\\d[\\d,]*\\b", privacy::Regex::Caseless);
  return re;
}
// Punctuation counts as a separator only with a blank after it, and a dash only between blanks, so
// "3.5" and "e-mail" stay in one piece.
const privacy::Regex& separator_re() {
  static const privacy::Regex re("[;.,]\\s+|\\s+[-\xE2\x80\x94]\\s+");
  return re;
}


// Trailing bytes of `chars` removed, NUL bytes too (strchr finds the terminator).
std::string rtrim(std::string s, const char* chars) {
  while (!s.empty() && std::strchr(chars, s.back())) s.pop_back();
  return s;
}

}  // namespace

// ---- snapshot -------------------------------------------------------------------

ordered_json snapshot_view(const ordered_json& snapshot) {
  // Everything returned here is worked out from the rows alone, so the caller must have put
  // "capabilities" into the snapshot first.
  const ordered_json& rows = rows_of(snapshot);
  std::vector<std::string> keys;
  for (const auto& r : rows) keys.push_back(util::text_of(r, "key"));
  const std::set<std::string> present(keys.begin(), keys.end());
  ordered_json groups = ordered_json::array();
  std::set<std::string> placed;
  for (const auto& g : GROUPS()) {
    ordered_json members = ordered_json::array();
    for (const auto& m : g.members) {
      if (present.count(m)) {
        members.push_back(m);
        placed.insert(m);
      }
    }
    // A group is listed even if none of its members are present, with an empty list. Keys that no
    // group claims are gathered after the loop into "other", which is left out when there are
    // none.
    groups.push_back(ordered_json{{"id", g.id}, {"label", g.label}, {"capabilities", members}});
  }
  ordered_json other = ordered_json::array();
  for (const auto& k : keys)
    if (!placed.count(k)) other.push_back(k);
  if (!other.empty()) groups.push_back(ordered_json{{"id", "other"}, {"label", "Everything else"}, {"capabilities", other}});

  ordered_json counts = ordered_json::object();
  // Starting each state at zero gives readers a full set of counts in a fixed order, including
  // states that no row is in.
  for (State s : ALL_STATES()) counts[wire(s)] = 0;
  long long problems = 0;
  for (const auto& r : rows) {
    const std::string w = wire(state_of(r));
    counts[w] = counts[w].get<long long>() + 1;
    if (util::bool_of(r, "is_problem")) ++problems;
  }
  ordered_json states = ordered_json::array();
  for (State s : ALL_STATES()) states.push_back(wire(s));
  return ordered_json{{"groups", groups}, {"state_counts", counts}, {"problem_count", problems}, {"states", states}};
}

// Merges two sources into one list and tags each entry with its origin, because a capability row
// and a check may carry the same label.
ordered_json attention_of(const ordered_json& rows, const ordered_json& checks) {
  ordered_json out = ordered_json::array();
  if (rows.is_array())
    for (const auto& r : rows)
      if (util::bool_of(r, "is_problem")) out.push_back(ordered_json{{"label", util::text_of(r, "label")}, {"from", "capability"}});
  // A check counts as failing only if its "ok" is literally false. A missing "ok" becomes null,
  // which does not equal false, and the entry is passed over.
  if (checks.is_array())
    for (const auto& c : checks)
      if (c.is_object() && c.value("ok", ordered_json()) == ordered_json(false))
        out.push_back(ordered_json{{"label", util::text_of(c, "name")}, {"from", "check"}});
  return out;
}

// Parsing runs with exceptions turned off: broken text gives a discarded value, which is not an
// array. Absent, broken and wrongly shaped checks thus all come back as an empty list.
ordered_json load_checks(store::Db& con) {
  const auto text = store::kv_get(con, CHECKS_KEY);
  if (!text) return ordered_json::array();
  ordered_json v = ordered_json::parse(*text, nullptr, false);
  return v.is_array() ? v : ordered_json::array();
}

// Recasts problem rows in the shape of checks and appends them to a copy, so a reader of checks
// sees both kinds in one list and the stored checks stay as they were.
ordered_json checks_with_rows(const ordered_json& snapshot, const ordered_json& checks) {
  ordered_json out = checks.is_array() ? checks : ordered_json::array();
  for (const auto& r : rows_of(snapshot))
    if (util::bool_of(r, "is_problem"))
      out.push_back(ordered_json{{"name", util::text_of(r, "label")}, {"ok", false}, {"detail", phrase_of(r)}});
  return out;
}

ordered_json refresh_snapshot(store::Db& con, const ordered_json& cfg, const util::Clock& clock, const Probes& probes) {
  const auto rows = collect(con, cfg, clock, probes);
  ordered_json checks;
  if (probes.checks) {
    // A supplied checks probe replaces the whole doctor run, in which case the other probes serve
    // the row collection alone.
    checks = probes.checks();
  } else {
    doctor::DoctorOptions o;
    o.runner = probes.runner;
    o.http_get = probes.http_get;
    o.voice_avail = probes.voice_avail;
    o.serving_port = probes.serving_port;
    checks = doctor::as_json(doctor::run_doctor(con, cfg, clock, o))["checks"];
  }
  ordered_json list = ordered_json::array();
  for (const auto& r : rows) {
    ordered_json d = r.as_dict();
    // The phrase is derived from the finished row and stored with it, so phrase_of can later
    // repeat it without building it again.
    d["phrase"] = _phrase(d);
    list.push_back(std::move(d));
  }
  ordered_json snap = ordered_json::object();
  // This must stay the first key written. stored_or_refreshed_text recognises the text by its
  // opening characters and would otherwise refresh on every call.
  snap["computed_at"] = util::iso_utc(clock.now());
  snap["capabilities"] = std::move(list);
  const ordered_json view = snapshot_view(snap);
  // The derived parts become top-level keys beside the rows and are not nested under a key of
  // their own.
  for (auto it = view.begin(); it != view.end(); ++it) snap[it.key()] = *it;
  // attention_count may exceed problem_count, since the latter counts rows alone. Two problem rows
  // and one failing check give problem_count 2 and attention_count 3.
  snap["attention"] = attention_of(snap["capabilities"], checks);
  snap["attention_count"] = snap["attention"].size();
  store::kv_set(con, CHECKS_KEY, util::readable_json(checks));
  store::kv_set(con, SNAPSHOT_KEY, util::readable_json(snap));
  // One commit closes both writes, so the stored checks and the snapshot come from the same run.
  con.commit();
  return snap;
}

std::optional<std::string> load_snapshot_text(store::Db& con) { return store::kv_get(con, SNAPSHOT_KEY); }

// Absent, empty, unparsable and non-object texts all come back as nullopt, which leaves callers a
// single "no snapshot" case to handle.
std::optional<ordered_json> load_snapshot(store::Db& con) {
  const auto text = load_snapshot_text(con);
  if (!text || text->empty()) return std::nullopt;
  ordered_json v = ordered_json::parse(*text, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  return v;
}

// Serves the stored text without parsing the whole JSON. It reads the timestamp at a fixed place
// and refreshes whenever that place does not hold what is expected.
std::string stored_or_refreshed_text(store::Db& con, const ordered_json& cfg, const util::Clock& clock,
                                     int max_age_seconds, const Probes& probes) {
  if (auto text = load_snapshot_text(con)) {
    // refresh_snapshot writes computed_at first: {"computed_at": "YYYY-MM-DDTHH:MM:SSZ", ...
    static constexpr std::string_view HEAD = "{\"computed_at\": \"";
    // HEAD is 17 characters and the timestamp 20, so the text must be longer than 37 for the slice
    // to be complete. Text that opens differently falls through to the refresh.
    if (text->size() > HEAD.size() + 20 && std::string_view(*text).substr(0, HEAD.size()) == HEAD) {
      const auto at = util::parse_iso_utc(std::string_view(*text).substr(HEAD.size(), 20));
      const auto now = clock.now();
      // The limit is inclusive: with 60 allowed, an age of exactly 60 seconds is still served. A
      // time ahead of the clock is not accepted and leads to a refresh.
      if (at && *at <= now && now - *at <= std::chrono::seconds(max_age_seconds)) return std::move(*text);
    }
  }
  refresh_snapshot(con, cfg, clock, probes);
  // Reads the text back instead of writing out the returned JSON, so the first caller gets the
  // same characters as those served from the store later.
  return load_snapshot_text(con).value_or("{}");
}

// Having no snapshot or no readable time counts as not fresh. The limit is inclusive, so with 15
// minutes allowed an age of 900 seconds still passes.
bool _is_fresh(const std::optional<ordered_json>& snapshot, const util::Clock& clock, int max_age_minutes) {
  if (!snapshot) return false;
  auto secs = age_seconds(*snapshot, clock);
  return secs && *secs <= max_age_minutes * 60.0;
}

ordered_json refresh_if_stale(store::Db& con, const ordered_json& cfg, const util::Clock& clock, int max_age_minutes,
                              const Probes& probes) {
  auto stored = load_snapshot(con);
  // _is_fresh returns false for an empty optional, so stored holds a value whenever it is
  // dereferenced here.
  if (_is_fresh(stored, clock, max_age_minutes)) return *stored;
  return refresh_snapshot(con, cfg, clock, probes);
}

// An unknown age counts as stale, so no answer can claim to be current without a time to back it.
// The limit is a fixed constant, separate from the one callers pass to refresh_if_stale.
bool snapshot_is_stale(const ordered_json& snapshot, const util::Clock& clock) {
  auto secs = age_seconds(snapshot, clock);
  return !secs || *secs > SNAPSHOT_STALE_AFTER_MINUTES * 60.0;
}

// Builds state, evidence, what still works and the next step into one line. A DEGRADED row with
// evidence "3 of 4 synced", still_works "The rest is current." and the route "Finish connecting"
// gives "partly working - 3 of 4 synced. The rest is current. Next: Finish connecting".
std::string _phrase(const ordered_json& row) {
  const State st = state_of(row);
  std::string out = phrase_word(st);
  if (st == State::READY) out += util::bool_of(row, "trusted") ? ", proven in daily use" : " (not yet marked proven)";
  out += " - " + util::text_of(row, "evidence");
  const std::string still = util::text_of(row, "still_works");
  if (!still.empty()) out += ". " + still;
  std::string next;
  if (row.is_object() && row.contains("route") && row["route"].is_object()) next = util::text_of(row["route"], "label");
  // The route's label is preferred because it is the short name of the action; the longer
  // next_step serves when there is no route or its label is empty.
  if (next.empty()) next = util::text_of(row, "next_step");
  // A working row has nothing to be done and a deferred one nothing the owner could do, so neither
  // gets a next step.
  if (!next.empty() && st != State::READY && st != State::DEFERRED) out += ". Next: " + next;
  return collapse_stops(out);
}

// An empty result means the question is not answered here, be it an ordinary chat line, a missing
// snapshot or a topic without a row. The caller then has to deal with it.
std::optional<std::string> answer_direct(store::Db& con, const util::Clock& clock, const std::string& question) {
  const std::string q = util::trim(question, util::kLineBlanks);
  // Most chat lines are no capability question: the patterns decide before the snapshot is read.
  if (!summary_re().search(q) && !health_re().search(q) && !topic_re().search(q)) return std::nullopt;
  const auto snap = load_snapshot(con);
  if (!snap) return std::nullopt;
  const std::string age = age_words(*snap, clock);
  const bool stale = snapshot_is_stale(*snap, clock);
  const ordered_json& rows = rows_of(*snap);
  auto join = [](const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
    return out;
  };
  if (summary_re().search(q)) {
    std::vector<std::string> lines = {stale ? "My self-check is out of date (last ran " + age +
                                                  "); this is the last-known state, not a live check:"
                                            : "Here is exactly where I stand (checked " + age + "):"};
    for (const auto& r : rows) lines.push_back("- " + util::text_of(r, "label") + ": " + phrase_of(r));
    lines.push_back("The Window's Self panel shows the same report with detail.");
    return join(lines);
  }
  // Rows that are DEGRADED or BLOCKED get a line of their own and stay out of the buckets; the
  // remaining states are summed up in one sentence.
  if (health_re().search(q)) {
    // bucket -> labels, in the order the summary line names them
    const std::vector<std::pair<std::string, std::vector<State>>> buckets = {
        {"working", {State::READY}},
        {"switched off", {State::PAUSED}},
        {"waiting for something to do", {State::IDLE}},
        {"not proven yet", {State::VERIFYING}},
        {"not set up", {State::SETUP_REQUIRED}},
        {"not on this machine", {State::UNAVAILABLE}},
        {"parked for this release", {State::DEFERRED}},
    };
    std::vector<std::string> problem_lines;
    // The map sorts its names alphabetically, so the summary has to walk the buckets vector to
    // keep the intended order.
    std::map<std::string, std::vector<std::string>> members;
    for (const auto& r : rows) {
      const State st = state_of(r);
      if (st == State::DEGRADED || st == State::BLOCKED) {
        problem_lines.push_back("- " + util::text_of(r, "label") + ": " + phrase_of(r));
        continue;
      }
      for (const auto& [name, states] : buckets)
        if (std::find(states.begin(), states.end(), st) != states.end()) members[name].push_back(util::ascii_lower(util::text_of(r, "label")));
    }
    std::string summary;
    for (std::size_t i = 0; i < buckets.size(); ++i) {
      // Looking up a bucket that no row fell into creates an empty list, which then prints as a
      // bare count, as in "2 working (email, calendar); 0 switched off".
      const auto& labels = members[buckets[i].first];
      if (i) summary += "; ";
      summary += std::to_string(labels.size()) + " " + buckets[i].first;
      if (!labels.empty()) {
        summary += " (";
        for (std::size_t j = 0; j < labels.size(); ++j) summary += (j ? ", " : "") + labels[j];
        summary += ")";
      }
    }
    summary += ".";
    std::vector<std::string> lines;
    // Staleness is tested first, so an old snapshot does not pass for a current verdict. The
    // problem lines still follow, now as last-known state.
    if (stale) lines.push_back("I cannot verify the current state - my last self-check was " + age + ". Last-known state:");
    else if (!problem_lines.empty())
      lines.push_back("Not everything - " + std::to_string(problem_lines.size()) + " thing(s) need attention (checked " + age + "):");
    else lines.push_back("Nothing is failing (checked " + age + "), but not everything is on or verified:");
    for (auto& l : problem_lines) lines.push_back(l);
    lines.push_back(summary);
    return join(lines);
  }
  privacy::Match m;
  if (topic_re().search(q, m)) {
    // The pattern ignores case but the comparisons below do not, so the word is lowered first.
    const std::string word = util::ascii_lower(std::string(m.str(3)));
    std::string key;
    if (word == "email" || word == "emails" || word == "e-mail" || word == "e-mails" || word == "mail" || word == "inbox")
      key = "mail";
    else if (word == "whatsapp" || word == "messages" || word == "texts") key = "whatsapp";
    else if (word == "signal") key = "signal";
    else if (word == "calendar") key = "calendar";
    else if (word == "location" || word == "whereabouts") key = "location";
    for (const auto& r : rows) {
      if (util::text_of(r, "key") != key) continue;
      const std::string label = util::ascii_lower(util::text_of(r, "label"));
      // A stale answer leaves out the yes or no of topic_opener, because the old state does not
      // support one.
      if (stale) return "I cannot currently verify (my last self-check was " + age + "). Last known - " + label + ": " + phrase_of(r);
      return topic_opener(state_of(r)) + " - " + label + ": " + phrase_of(r);
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// ---- chat block -------------------------------------------------------------------

std::string _coverage_only(const std::string& phrase) {
  struct Clause {
    std::string text, sep;
  };
  // Splits the phrase into clauses, keeping with each one the separator that followed it, so the
  // remaining clauses can be joined again with fitting punctuation.
  std::vector<Clause> clauses;
  std::size_t pos = 0;
  privacy::Match m;
  while (pos <= phrase.size() && separator_re().search(phrase, m, pos)) {
    clauses.push_back({phrase.substr(pos, m.start() - pos), std::string(m.str())});
    pos = m.end();
  }
  // Whatever follows the last separator is a clause too. Without this line, a phrase with no
  // separator would be lost entirely.
  clauses.push_back({phrase.substr(pos), ""});

  struct Kept {
    // The original position is kept so that a gap between two neighbouring clauses shows that
    // something was dropped there.
    std::size_t index;
    std::string text;
  };
  std::vector<Kept> kept;
  for (std::size_t i = 0; i < clauses.size(); ++i) {
    const std::string t = util::trim(clauses[i].text, util::kLineBlanks);
    if (t.empty()) continue;
    // Bare totals go, shares stay: "40 message(s) on file" is dropped, while "1 of 4 calendar(s)"
    // is kept because it tells how large the gap is.
    if (count_re().search(t) && !coverage_re().search(t)) continue;
    kept.push_back({i, t});
  }
  // If every clause held a bare total, the full phrase is better than an empty line.
  if (kept.empty()) return phrase;

  auto strip_lead = [](std::string t) {
    for (const char* w : {"and ", "but ", "so "}) {
      const std::size_t n = std::strlen(w);
      if (t.size() >= n && util::ascii_lower(t.substr(0, n)) == w) return t.substr(n);
    }
    return t;
  };
  std::string out;
  for (std::size_t k = 0; k < kept.size(); ++k) {
    std::string t = kept[k].text;
    if (k == 0) {
      out = strip_lead(t);
      continue;
    }
    const std::size_t prev = kept[k - 1].index;
    std::set<std::string> seps;
    // Gathers all separators from the previous kept clause up to this one; the strongest of them
    // joins the two, a stop before a semicolon, comma and dash. "partly working - 40 messages on
    // file. The rest is current" loses its middle and becomes "partly working. The rest is
    // current."
    for (std::size_t i = prev; i < kept[k].index; ++i) seps.insert(util::trim(clauses[i].sep, util::kLineBlanks));
    std::string joiner = " ";
    for (const char* j : {". ", "; ", ", ", " - "}) {
      if (seps.count(util::trim(j, util::kLineBlanks))) {
        joiner = j;
        break;
      }
    }
    // A leading "and", "but" or "so" is cut only if the clause it referred to was dropped; between
    // neighbours it still makes sense.
    if (kept[k].index != prev + 1) t = strip_lead(t);
    if (joiner == ". " && !t.empty() && t[0] >= 'a' && t[0] <= 'z') t[0] = static_cast<char>(t[0] - 'a' + 'A');
    out = rtrim(out, " ,;-") + joiner + t;
  }
  out = rtrim(util::trim(out, util::kLineBlanks), " ,;");
  // A text that already ends in a stop gets a second one here, which collapse_stops then takes
  // away.
  if (out.empty() || (out.back() != '?' && out.back() != '!')) out += ".";
  return collapse_stops(out);
}

// Gives the chat block a short line without totals. Partly working rows go through _coverage_only
// instead, since for them the size of the gap is the point.
std::string _counts_free(const ordered_json& row) {
  const State st = state_of(row);
  if (st == State::DEGRADED) return _coverage_only(phrase_of(row));
  std::string out;
  switch (st) {
    case State::READY: out = "working"; break;
    case State::IDLE: out = "working, nothing to do yet"; break;
    case State::VERIFYING: out = "set up, nothing received yet"; break;
    case State::BLOCKED: out = "stopped"; break;
    case State::PAUSED: out = "switched off"; break;
    case State::SETUP_REQUIRED: out = "not set up"; break;
    case State::UNAVAILABLE: out = "not on this machine"; break;
    case State::DEFERRED: out = "parked for this release"; break;
    case State::DEGRADED: break;
  }
  privacy::Match m;
  const std::string evidence = util::text_of(row, "evidence");
  if (recency_re().search(evidence, m)) {
    // Removes any count caught inside the recency clause; the loop after it closes up the double
    // blank this leaves. A blocked row with "40 message(s) on file; last heard from 3 days ago"
    // ends as "stopped, last heard from 3 days ago".
    std::string words = count_re().replace(m.str(), "");
    std::string single;
    for (char c : words) {
      if (c == ' ' && !single.empty() && single.back() == ' ') continue;
      single += c;
    }
    out += ", " + util::trim(single, util::kLineBlanks);
  }
  const std::string next = util::text_of(row, "next_step");
  // Uses the full next_step and not the route's label, and adds it for problem rows alone, so
  // optional rows do not press for action.
  if (util::bool_of(row, "is_problem") && !next.empty()) out += ". Next: " + next;
  return out;
}

// Sorts the action types by how much consent they need. The modes are read from the policy at the
// moment of the call, so this line is current even if the snapshot is old or missing.
std::string _write_actions_line(store::Db& con) {
  std::vector<std::string> types;
  for (const auto& t : actions::registry::ACTION_TYPES())
    if (t.name != "code.change") types.push_back(t.name);
  std::sort(types.begin(), types.end());
  std::vector<std::string> autos, grace, wait;
  for (const auto& t : types) {
    std::string mode;
    try {
      mode = actions::policy::configured_mode(con, t);
    } catch (const std::exception&) {
      // If a mode cannot be read, the type joins those that wait for the owner's word. The group
      // choice below does the same with an unfamiliar mode, so doubt does not lead to a promise of
      // acting alone.
      mode = "notify_confirm";
    }
    (mode == "auto" ? autos : mode == "notify_grace" ? grace : wait).push_back(t);
  }
  auto joined = [](const std::vector<std::string>& v) {
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + v[i];
    return out;
  };
  std::vector<std::string> parts;
  if (!autos.empty()) parts.push_back("I do these on my own when they're warranted: " + joined(autos) + ".");
  if (!grace.empty()) parts.push_back("These run after a short window you can stop: " + joined(grace) + ".");
  if (!wait.empty())
    parts.push_back("These always wait for your word: " + joined(wait) +
                    ". A proposal in that group needs your tap before it runs, every time.");
  std::string s = "Writes I can make to the outside world: ";
  for (std::size_t i = 0; i < parts.size(); ++i) s += (i ? " " : "") + parts[i];
  return s + " A connector whose sync is failing makes my READING stale; it removes none of these writes.";
}

std::string chat_block(store::Db& con, const util::Clock& clock) {
  const auto snap = load_snapshot(con);
  if (!snap)
    return "My live capability report is unavailable (no snapshot yet) - I should say so rather than guess what I can "
           "do.\n" + _write_actions_line(con);
  const std::string age = age_words(*snap, clock);
  std::vector<std::string> lines;
  lines.push_back(snapshot_is_stale(*snap, clock)
                      ? "My self-check is out of date (last ran " + age +
                            ") - treat this as last-known state, not current; still authoritative over any other "
                            "description of my abilities:"
                      : "What I can and cannot do right now (code-generated " + age +
                            "; authoritative - trust this over any other description of my abilities). This is "
                            "background, not an answer: it tells you what you may claim, and is never itself the thing "
                            "to say:");
  // Connectors heard from since the snapshot, among rows it did not call healthy.
  const ordered_json& rows = rows_of(*snap);
  // Only rows not marked healthy can receive a live note; for a healthy one, newer contact would
  // add nothing.
  std::set<std::string> unhealthy;
  for (const auto& r : rows)
    if (!util::bool_of(r, "healthy")) unhealthy.insert(util::text_of(r, "key"));
  const std::string computed_at = util::text_of(*snap, "computed_at");
  std::map<std::string, std::string> live;
  // An empty text sorts before any other, so without this test every heartbeat would count as
  // newer than the snapshot.
  if (!computed_at.empty()) {
    for (const auto& hb : context::heartbeats::all(con)) {
      // Comparing as text works because UTC timestamps of one fixed width sort by time: on the
      // same day "T09:00:00Z" comes after "T08:59:59Z". The comparison is strict, so a beat from
      // the very second of the snapshot is not news.
      if (!unhealthy.count(hb.connector) || hb.last_ok.empty() || !(hb.last_ok > computed_at)) continue;
      auto t = util::read_iso_instant(hb.last_ok);
      live[hb.connector] = t ? doctor::ago(std::chrono::duration<double>(clock.now() - *t).count())
                             : std::string("at an unknown time");
    }
  }
  bool degraded = false;
  for (const auto& r : rows) {
    if (state_of(r) == State::DEGRADED) degraded = true;
    std::string l = "- " + util::text_of(r, "label") + ": " + _counts_free(r);
    // The join works by name: a heartbeat shows up when its connector is spelled like the row's
    // key.
    auto it = live.find(util::text_of(r, "key"));
    if (it != live.end())
      l += " [live: heard from it " + it->second + " \xE2\x80\x94 fresher than this self-check, trust the live part]";
    lines.push_back(l);
  }
  // Added once, however many rows are partly working, and left out when there are none, since it
  // explains how to treat those lines.
  if (degraded)
    lines.push_back(
        "How to use a \"partly working\" line above: it is a footnote, never the answer. Answer what was actually "
        "asked, from what did arrive \xE2\x80\x94 the coverage above says how much that is. Mention the gap once, at "
        "the end, and only when it changes the answer you just gave. A question about something else is not an "
        "invitation to report it.");
  lines.push_back(_write_actions_line(con));
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

}  // namespace kavio::capabilities
