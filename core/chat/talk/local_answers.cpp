/*
 * Answers a chat line from local data and fixed replies, without calling a model here.
 * answer_locally trims the line and offers it to a chain of handlers in a set order; the first to
 * return text ends the turn, and nullopt passes the line on, finally back to the caller. The
 * handlers share a Turn holding the database, config, clock and a flag for ambient lines, which
 * many of them refuse or pass on. The interview also keeps its open question in the key-value
 * store, so one turn decides how the next is read. The explain and list functions turn stored rows
 * into text, and services() holds the replaceable hooks.
 */
#include "agenda/tomorrow/tomorrow_work.hpp"
#include "features/states.hpp"
#include "chat/talk/local_answers.hpp"
#include "connectors/location/location.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

#include "actions/ledger.hpp"
#include "capabilities/snapshot.hpp"
#include "chat/talk/calendar_commands.hpp"
#include "chat/talk/messages_lookup.hpp"
#include "commitments/commands.hpp"
#include "commitments/projectors.hpp"
#include "deliver/voice.hpp"
#include "gaps/gaps.hpp"
#include "graph/nodes.hpp"
#include "graph/knowledge.hpp"
#include "intake/sources.hpp"
#include "intervene/gate.hpp"
#include "llm/inference.hpp"
#include "memory/preferences.hpp"
#include "privacy/regex.hpp"
#include "privacy/scrub.hpp"
#include "privacy/text.hpp"
#include "promises/promises.hpp"
#include "responsibility/responsibility.hpp"
#include "store/db.hpp"
#include "util/crypto.hpp"
#include "util/errors.hpp"
#include "util/json_text.hpp"
#include "util/json_values.hpp"
#include "util/seams.hpp"

namespace kavio::chat::local_answers {

using nlohmann::ordered_json;
using privacy::Regex;

namespace {

// The five keys named here are the distinct values in la_profile_fields, so a key added there
// needs adding to this text too.
constexpr const char* LA_CANT_CHANGE =
    "I can't change that profile field through chat yet. Use the profile correction screen, or /correct with "
    "preferred_name, work.role, work.organisation, home.city or personal.interests.";
constexpr const char* LA_SAY_CORRECT =
    "I have not changed that. Say correct my home city to Berlin, or use the profile correction screen.";
constexpr const char* LA_NEW_VALUE = "I have not changed that. Tell me the new value, or use the profile correction screen.";
constexpr const char* LA_UNCLEAR_VALUE =
    "I haven't changed that. Give the new value clearly, or use the profile correction screen.";
constexpr const char* LA_SAVE_FAILED = "I couldn't save that correction. Use the profile correction screen.";
constexpr const char* LA_PREF_NOT_FOUND = "That active preference was not found. Use /preferences to inspect them.";
constexpr const char* LA_PREF_HOWTO = "I have not changed a preference. Use /preferences for its ID and edit commands.";

// ---------------------------------------------------------------- text helpers

// The Unicode strip over repaired UTF-8, as owner lines arrive from any keyboard.
std::string la_trim(const std::string& s) { return privacy::strip(privacy::valid_utf8(s)); }

// compare clamps the length, so a line shorter than the prefix gives false and does not throw.
bool la_starts(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// Expects a trimmed line: with a leading blank the first word would come out empty.
std::string la_first_word(const std::string& line) {
  const auto sp = line.find_first_of(" \t\r\n");
  return sp == std::string::npos ? line : line.substr(0, sp);
}

// Everything after the first word, trimmed again because several blanks may separate the two. A
// line of one word gives empty text.
std::string la_rest(const std::string& line) {
  const auto sp = line.find_first_of(" \t\r\n");
  return sp == std::string::npos ? std::string() : la_trim(line.substr(sp));
}

// The cap of 18 digits keeps the later std::stoll calls from overflowing, since 999999999999999999
// still fits in 64 bits. Empty text, signs and blanks fail.
bool la_all_digits(const std::string& s) {
  return !s.empty() && s.size() <= 18 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The separator goes in only once there is some output, so empty leading items leave no trace: "",
// "a" joins to "a".
std::string la_join(const std::vector<std::string>& items, const char* sep) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

// Reads a stored JSON list of strings. The parse runs without exceptions, and a discarded result
// is no array, so a missing column, broken JSON and any other JSON type all give an empty list.
// Elements that are not strings are skipped.
std::vector<std::string> la_list(const std::optional<std::string>& text) {
  std::vector<std::string> out;
  if (!text) return out;
  const auto v = ordered_json::parse(*text, nullptr, false);
  if (!v.is_array()) return out;
  for (const auto& e : v)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

// Text for display from a column of any type; a value that is neither text nor a number becomes
// empty text.
std::string la_value_text(const store::Value& v) {
  if (std::holds_alternative<std::string>(v)) return std::get<std::string>(v);
  if (std::holds_alternative<std::int64_t>(v)) return std::to_string(std::get<std::int64_t>(v));
  if (std::holds_alternative<double>(v)) return util::float_repr(std::get<double>(v));
  return "";
}

// Integers are accepted beside doubles because a numeric column may hold a whole number as an
// integer. Other values give nullopt, and the caller picks the default.
std::optional<double> la_number(const store::Value& v) {
  if (std::holds_alternative<double>(v)) return std::get<double>(v);
  if (std::holds_alternative<std::int64_t>(v)) return static_cast<double>(std::get<std::int64_t>(v));
  return std::nullopt;
}

std::string la_fixed2(double d) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", d);
  return buf;
}

// Trailing characters of `chars` (and the ellipsis character when asked) removed.
std::string la_drop_trailing(std::string s, const std::string& chars, bool ellipsis) {
  // One pass removes one listed character or one three-byte ellipsis, so mixed tails go as well:
  // with ".!" and the ellipsis, "Berlin!….” ends as "Berlin". The first other character, a blank
  // included, stops it.
  for (;;) {
    if (!s.empty() && chars.find(s.back()) != std::string::npos) {
      s.pop_back();
    } else if (ellipsis && s.size() >= 3 && s.compare(s.size() - 3, 3, "\xe2\x80\xa6") == 0) {
      s.resize(s.size() - 3);
    } else {
      return s;
    }
  }
}

// Compiled once per (pattern, flags, anchored); the patterns are literals of
// this file, so their addresses are stable keys and a lookup builds no text.
const Regex& la_compiled(const char* pattern, std::uint32_t flags, bool anchored) {
  // The order compares the pointer and not the text behind it. A pattern built in a buffer at run
  // time must not come here, as a reused address would find another pattern's regex.
  struct Key {
    const char* p;
    std::uint32_t f;
    bool a;
    bool operator<(const Key& o) const { return std::tie(p, f, a) < std::tie(o.p, o.f, o.a); }
  };
  static std::map<Key, std::unique_ptr<Regex>> cache;
  static std::mutex mu;
  // The lock covers both lookup and compilation. The returned reference outlives it because
  // entries are never erased and each Regex sits in its own heap object.
  std::lock_guard lock(mu);
  auto& slot = cache[Key{pattern, flags, anchored}];
  // The group keeps alternatives together under both anchors. Without it "a|b" would mean "starts
  // with a, or ends with b".
  if (!slot) slot = std::make_unique<Regex>(anchored ? "^(?:" + std::string(pattern) + ")$" : std::string(pattern), flags);
  return *slot;
}

// Finds the pattern anywhere in the text; a pattern that must begin the line carries its own ^.
const Regex& la_re(const char* pattern, std::uint32_t flags = Regex::Caseless) {
  return la_compiled(pattern, flags, false);
}

// The pattern matches the whole text.
bool la_whole(const char* pattern, const std::string& text, privacy::Match* m = nullptr,
              std::uint32_t flags = Regex::Caseless) {
  // Stands in for the captures when the caller passed no Match.
  privacy::Match local;
  return la_compiled(pattern, flags, true).search(text, m ? *m : local);
}

std::string la_local_hm(const util::Clock& clock, const std::string& zone) {
  using namespace std::chrono;
  // Taking the start of the local day away from the wall time leaves the time since midnight.
  // Flooring to seconds drops fractions, and the minutes are cut, not rounded: 09:05:59 reads
  // "09:05".
  const auto wall = util::to_local(clock.now(), zone).wall;
  const hh_mm_ss hms{floor<seconds>(wall - floor<days>(wall))};
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d:%02d", static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()));
  return buf;
}

// ---------------------------------------------------------------- dispatch state

struct Turn {
  // The database, config and clock are borrowed from the caller of answer_locally, so a Turn must
  // not outlive that call.
  store::Db& con;
  const ordered_json& cfg;
  const util::Clock& clock;
  std::string line;
  // May be null when the caller does not want to know which route answered; la_answer checks
  // before it writes.
  std::vector<std::string>* routes;
  // True when the channel is "ambient", that is, speech that was heard and not a line addressed
  // directly.
  bool ambient;
};

// Passes the text through unchanged and notes the route on the way. A name missing from
// REPLAYABLE_LOCAL_ROUTES is silently not recorded, so a new route needs an entry there as well.
std::optional<std::string> la_answer(Turn& t, const std::string& route, std::string text) {
  if (t.routes && REPLAYABLE_LOCAL_ROUTES().count(route)) t.routes->push_back(route);
  return text;
}

// ---------------------------------------------------------------- preferences

std::optional<std::string> la_preferences(Turn& t) {
  // Has to run before la_profile, which would read "/correct preference 4 tea" as a correction of
  // a profile key called "preference".
  const std::string& line = t.line;
  if (line == "/preferences") {
    // Passed on and not refused; la_slash declines it for ambient lines too.
    if (t.ambient) return std::nullopt;
    const auto prefs = memory::preferences::snapshot(t.con, t.clock, 50);
    if (prefs.empty()) return std::string("No preferences taught yet. Say: Remember that I prefer ...");
    std::vector<std::string> lines;
    for (const auto& p : prefs) lines.push_back("#" + std::to_string(p.id) + ": " + p.value);
    lines.push_back("Change one: /correct preference ID TEXT. Remove one: /forget preference ID.");
    lines.push_back("The eight most recently taught or corrected preferences are included in future context.");
    return la_join(lines, "\n");
  }
  privacy::Match m;
  try {
    // DotAll lets the new text run over several lines.
    if (la_whole(R"(/correct preference (\d+) (.+))", line, &m, Regex::Caseless | Regex::DotAll)) {
      if (t.ambient) return std::string(AMBIENT_REFUSAL);
      const std::string id = std::string(m.str(1));
      // The pattern takes digits of any length, so a 19-digit ID gets the "not found" reply here
      // and never reaches std::stoll.
      if (!la_all_digits(id)) return std::string(LA_PREF_NOT_FOUND);
      return std::string(memory::preferences::correct(t.con, t.clock, std::stoll(id), std::string(m.str(2)))
                             ? "Updated that preference."
                             : LA_PREF_NOT_FOUND);
    }
    if (la_whole(R"(/forget preference (\d+))", line, &m)) {
      if (t.ambient) return std::string(AMBIENT_REFUSAL);
      const std::string id = std::string(m.str(1));
      if (!la_all_digits(id)) return std::string(LA_PREF_NOT_FOUND);
      return std::string(memory::preferences::forget(t.con, t.clock, std::stoll(id)) ? "Removed that preference."
                                                                                       : LA_PREF_NOT_FOUND);
    }
    if (la_whole(R"((?:remember that )?i prefer (.*))", line, &m, Regex::Caseless | Regex::DotAll)) {
      if (t.ambient) return std::string(AMBIENT_REFUSAL);
      const auto id = memory::preferences::teach(t.con, t.clock, std::string(m.str(1)));
      return "Saved preference #" + std::to_string(id) + ". You can inspect or change it in Preferences.";
    }
  } catch (const util::ValueError& e) {
    // Shows the owner the reason a value was turned down. Other exception types pass through to
    // the caller.
    return std::string("I have not changed a preference. ") + e.what();
  }
  // Catches the slash forms that missed the patterns above, such as "/forget preference tea" or a
  // correction with no text, before la_profile can take them for a key.
  if (la_re(R"(^/(?:correct|forget) preference)").search(line)) return std::string(LA_PREF_HOWTO);
  return std::nullopt;
}

// ---------------------------------------------------------------- profile correction

const std::map<std::string, std::string>& la_profile_fields() {
  // Spoken field names on the left, stored keys on the right. The names must be in casefolded form
  // because la_field_key casefolds what it looks up; several names may share one key.
  static const std::map<std::string, std::string> m = {
      {"name", "preferred_name"},         {"preferred name", "preferred_name"}, {"work role", "work.role"},
      {"job title", "work.role"},         {"organisation", "work.organisation"},
      {"organization", "work.organisation"}, {"home city", "home.city"},     {"interests", "personal.interests"}};
  return m;
}

// Checks a stored key as typed after /correct, so it compares the map's values and is
// case-sensitive: "home.city" passes, "Home.City" does not.
bool la_profile_key(const std::string& key) {
  for (const auto& [_, k] : la_profile_fields())
    if (k == key) return true;
  return false;
}

// Goes the other way, from a spoken name to its key: " Home City" becomes "home city" and then
// "home.city".
std::optional<std::string> la_field_key(const std::string& field) {
  const std::string f = privacy::casefold(la_trim(field));
  const auto& m = la_profile_fields();
  auto it = m.find(f);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

// Empty text counts as only dots too; la_unclear_value has already dealt with that case before
// calling.
bool la_only_dots(const std::string& t) {
  std::size_t i = 0;
  while (i < t.size()) {
    if (t[i] == '.') ++i;
    else if (t.compare(i, 3, "\xe2\x80\xa6") == 0) i += 3;
    else return false;
  }
  return true;
}

// Step 5: a value that is no clear new value.
bool la_unclear_value(const std::string& raw) {
  // The emptiness test must come first, as v.back() needs a character. Length is counted in
  // characters, so accented or non-Latin text is not cut short by its bytes. Line breaks are
  // sought in the raw value, because trimming would hide one at the end.
  const std::string v = la_trim(raw);
  if (v.empty() || privacy::char_count(v) > 200 || raw.find('\n') != std::string::npos ||
      raw.find('\r') != std::string::npos || v.back() == '?' || la_only_dots(v))
    return true;
  // Doubt counts only as a whole word at the start: "maybe Berlin" is unclear, while "Notting
  // Hill" passes because no word ends after its "Not".
  return la_re(R"(^(?:not|maybe|probably|perhaps|possibly|i think|i believe|for example)\b)").search(v);
}

// Step 4 (natural form only): words that say the value is wrong, not what it is.
bool la_no_new_value(const std::string& value) {
  // Stripping the tail first lets "wrong." and "wrong!" match the bare word.
  const std::string v = la_drop_trailing(la_trim(value), ".!", true);
  return la_whole(R"((?:wrong|incorrect|unclear|unknown|changing|mistaken|not right))", v) ||
         la_re(R"(^going to\b)").search(v);
}

// Expects a key from la_profile_fields and a value already judged clear. The correction and what
// follows from it are made ahead of a single commit, and the reply tells the owner whether it was
// kept.
std::optional<std::string> la_write_profile(Turn& t, const std::string& key, const std::string& value) {
  store::Db& con = t.con;
  // Both the new row and the correction below use this scrubbed text, so the raw value is not what
  // they store.
  const std::string scrubbed = privacy::scrub(con, la_trim(value), false);
  const std::string now = util::iso_utc(t.clock.now());
  try {
    // Joins a transaction that is already open. The commit or rollback below then ends that one,
    // with whatever the caller had put in it.
    if (!con.in_transaction()) con.begin_immediate();
    const auto existing =
        graph::select(con, "person_profile", "SELECT key FROM person_profile WHERE key = ?", {key}).fetchone();
    // A key with no row yet gets one first, marked as confirmed by the owner, so the claim lookup
    // that follows comes after the profile row exists.
    if (!existing) {
      graph::put(con, "person_profile",
                 ordered_json{{"key", key},
                              {"value", scrubbed},
                              {"confidence", 1.0},
                              {"user_confirmed", 1},
                              {"evidence", util::compact_json(ordered_json::array({"owner:chat"}))},
                              {"updated_at", now}});
    }
    // Claims for profile fields are keyed by prefix and key, for example "profile:home.city".
    const auto node = graph::get_node_by_key(con, "claim", "profile:" + key);
    bool applied = false;
    if (node) {
      // A ValueError counts the same as a plain false from correct, so both end in the "couldn't
      // save" reply. Anything else goes to the outer handler.
      try {
        applied = graph::correct(con, t.clock, *node, scrubbed);
      } catch (const util::ValueError&) {
        applied = false;
      }
    }
    if (!applied) {
      // Also takes back a row inserted above, so a failed correction leaves no half-made profile
      // entry.
      con.rollback();
      return std::string(LA_SAVE_FAILED);
    }
    // The change record names the actions and gaps that rested on the old value. The actions are
    // rejected and the gaps closed below, before the commit, so the new value and its consequences
    // are kept together.
    const ordered_json change =
        responsibility::record_premise_change(con, t.clock, {node->id}, "corrected", "owner corrected profile in chat");
    if (change.contains("action_ids") && change["action_ids"].is_array())
      for (const auto& a : change["action_ids"])
        if (a.is_number_integer()) actions::ledger::reject_action(con, t.clock, a.get<std::int64_t>());
    // Gathered into one list first because resolve_ids takes them together; an empty list skips
    // the call.
    std::vector<std::int64_t> gap_ids;
    if (change.contains("gap_ids") && change["gap_ids"].is_array())
      for (const auto& g : change["gap_ids"])
        if (g.is_number_integer()) gap_ids.push_back(g.get<std::int64_t>());
    if (!gap_ids.empty()) gaps::resolve_ids(con, t.clock, gap_ids, "superseded");
    con.commit();
  } catch (...) {
    // Undoes the work and passes the same exception on, so the caller learns of the failure and no
    // "Saved" reply is given.
    con.rollback();
    throw;
  }
  return std::string("Saved that profile correction.");
}

// Handles three forms: /correct KEY VALUE, "correct my X to Y" and "my X is Y". answer_locally
// sets defer_unknown from operator_enabled, and then a "correct my" line that cannot be placed
// here is passed on instead of answered.
std::optional<std::string> la_profile(Turn& t, bool defer_unknown) {
  const std::string& line = t.line;
  // The blank in the prefix keeps a longer word such as "/corrected" out.
  if (line == "/correct" || la_starts(line, "/correct ")) {
    // 8 is the length of "/correct".
    const std::string rest = line.size() > 8 ? la_trim(line.substr(8)) : std::string();
    const std::string key = la_first_word(rest);
    const std::string value = la_rest(rest);
    if (key.empty() || !la_profile_key(key)) return std::string(LA_CANT_CHANGE);
    if (la_unclear_value(value)) return std::string(LA_UNCLEAR_VALUE);
    // Ambient lines are refused only here, just ahead of the write, so an unknown key or unclear
    // value gets its own reply first.
    if (t.ambient) return std::string(AMBIENT_REFUSAL);
    return la_write_profile(t, key, value);
  }
  privacy::Match m;
  bool explicit_form = false;
  std::string field, value;
  // The field match is lazy and ends at the first " to ": "correct my job title to Assistant to
  // the Dean" gives "job title" and "Assistant to the Dean". DotAll lets a value with line breaks
  // match, so that la_unclear_value can turn it down.
  if (la_whole(R"(correct my (.+?) to (.+))", line, &m, Regex::Caseless | Regex::DotAll)) {
    explicit_form = true;
    field = std::string(m.str(1));
    value = std::string(m.str(2));
  } else if (la_re(R"(^correct my )").search(line)) {
    if (defer_unknown) return std::nullopt;
    return std::string(LA_SAY_CORRECT);
  } else if (la_whole(R"(my (.+?) (?:is|are) (.+))", line, &m, Regex::Caseless | Regex::DotAll)) {
    field = std::string(m.str(1));
    value = std::string(m.str(2));
  } else {
    return std::nullopt;
  }
  const auto key = la_field_key(field);
  if (!key) {
    // "My car is red" is ordinary talk and goes on to the other handlers; "correct my car to red"
    // is an instruction and gets an answer unless it is deferred.
    if (!explicit_form || defer_unknown) return std::nullopt;
    return std::string(LA_CANT_CHANGE);
  }
  // Must precede the echo below, or "my home city is wrong" would suggest correcting it to
  // "wrong".
  if (la_no_new_value(value)) return std::string(LA_NEW_VALUE);
  if (la_unclear_value(value)) return std::string(LA_UNCLEAR_VALUE);
  // Sentence endings are not part of the value: "Berlin." is saved or suggested as "Berlin".
  const std::string clean = la_drop_trailing(la_trim(value), ".!", true);
  // A statement is no instruction: only the explicit form and /correct write.
  if (!explicit_form)
    return "I have not changed that. To change it, say correct my " + la_trim(field) + " to " + clean + ".";
  if (t.ambient) return std::string(AMBIENT_REFUSAL);
  return la_write_profile(t, *key, clean);
}

// ---------------------------------------------------------------- /promise

std::string la_promise(Turn& t, const std::string& rest) {
  // Splits the text as a shell would, so quotes hold a name together: Pay rent --to "the bank"
  // gives the promise "Pay rent" made to "the bank".
  std::vector<std::string> words;
  try {
    words = shell_split(rest);
  } catch (const util::ValueError& e) {
    return std::string("quendo: ") + e.what();
  }
  std::optional<std::string> to, due;
  std::vector<std::string> text;
  for (std::size_t i = 0; i < words.size(); ++i) {
    // Options may stand anywhere among the words, and a repeated one overwrites the earlier value.
    // The word after an option is its value whatever it looks like.
    if (words[i] == "--to" || words[i] == "--due") {
      if (i + 1 >= words.size()) return "quendo: " + words[i] + " requires a value";
      auto& slot = words[i] == "--to" ? to : due;
      slot = words[i + 1];
      ++i;
    } else {
      text.push_back(words[i]);
    }
  }
  // --to is required and --due is not; without a due date the promise simply has none.
  if (text.empty() || !to) return PROMISE_USAGE;
  std::optional<std::string> due_by;
  try {
    due_by = commitments::commands::due_local_to_utc(due, util::configured_zone(t.cfg));
  } catch (const util::ValueError&) {
    return "quendo: invalid --due '" + *due + "' (expected YYYY-MM-DD)";
  }
  promises::NewPromise p;
  p.made_to = *to;
  p.what = la_join(text, " ");
  p.made_on_utc = util::iso_utc(t.clock.now());
  p.due_by_utc = due_by;
  p.source = "manual";
  p.user_confirmed = true;
  const auto id = promises::add_promise(t.con, p);
  // The projector is given the new id, so the promise has to be added first.
  commitments::projectors::project_promise(t.con, t.cfg, t.clock, id);
  return "promise #" + std::to_string(id) + " recorded";
}

// ---------------------------------------------------------------- listings

std::string la_places(store::Db& con) {
  std::vector<ordered_json> places;
  // With no hook set the list stays empty and the reply is the same as for no places.
  if (services().pending_places) places = services().pending_places(con);
  if (places.empty()) return "no places awaiting a name (need 3+ visits, unlabeled).";
  std::vector<std::string> lines;
  for (const auto& p : places) {
    char buf[160];
    // The casts match %lld whatever type int64_t is on the platform. A missing field prints as 0,
    // and three decimals place a visit to within about a hundred metres.
    std::snprintf(buf, sizeof buf, "#%lld  visits=%lld  (%.3f, %.3f)  unnamed",
                  static_cast<long long>(p.value("id", 0LL)), static_cast<long long>(p.value("visits", 0LL)),
                  p.value("latitude", 0.0), p.value("longitude", 0.0));
    lines.push_back(buf);
  }
  lines.push_back("name one from the CLI (v1): quendo place name <id> \"label\"");
  return la_join(lines, "\n");
}

std::string la_behaviors(store::Db& con) {
  // Shows at most ten lessons, the latest updated first; the id settles ties so the order is
  // stable.
  const auto rows = graph::select(con, "behavior_changes",
                                  "SELECT id, status, cue, desired_behavior, why FROM behavior_changes"
                                  " WHERE status IN ('active', 'needs_context') ORDER BY updated_at DESC, id DESC LIMIT 10")
                        .fetchall();
  if (rows.empty()) return "no active behavior lessons.";
  std::vector<std::string> lines;
  for (const auto& r : rows) {
    std::string line = "#";
    line.append(la_value_text(r["id"])).append(" [").append(la_value_text(r["status"])).append("] when ");
    line.append(privacy::rehydrate(con, la_value_text(r["cue"])));
    lines.push_back(std::move(line));
    lines.push_back("  do: " + privacy::rehydrate(con, la_value_text(r["desired_behavior"])));
    // Trimmed so that a reason made only of blanks also shows as an open question.
    const std::string why = la_trim(la_value_text(r["why"]));
    lines.push_back(why.empty() ? std::string("  why: (open question)") : "  why: " + privacy::rehydrate(con, why));
  }
  return la_join(lines, "\n");
}

// ---------------------------------------------------------------- interview

std::string la_ask_next(Turn& t, const std::string& prefix) {
  // Calls the hook without testing it; la_interview has already made sure that it is set.
  const auto q = services().next_question(t.con, t.cfg, t.clock);
  if (!q) {
    // Clearing the key ends the interview. If it stayed, the owner's next ordinary line would be
    // taken as an answer.
    store::kv_delete(t.con, INTERVIEW_PENDING_KEY);
    t.con.commit();
    return prefix + "That's everything I wanted to ask \xe2\x80\x94 I'm caught up.";
  }
  // Storing the id is what makes the next line count as the answer to this question. It is
  // committed before the question is returned.
  store::kv_set(t.con, INTERVIEW_PENDING_KEY, std::to_string(q->id));
  t.con.commit();
  std::string out = prefix + privacy::rehydrate(t.con, q->question);
  if (!la_trim(q->why).empty()) out += "\n(I'm asking because: " + privacy::rehydrate(t.con, q->why) + ")";
  return out;
}

std::optional<std::string> la_interview(Turn& t) {
  const auto& s = services();
  if (!s.next_question) return std::nullopt;   // no walker in this build: the phrases fall through
  const std::string n = normalised(t.line);
  // The key-value store holds the id as text. A value that is not plain digits counts as no open
  // question, so the interview can start again.
  const auto pending = store::kv_get(t.con, INTERVIEW_PENDING_KEY);
  std::optional<std::int64_t> pending_id;
  if (pending && la_all_digits(*pending)) pending_id = std::stoll(*pending);
  if (!pending_id) {
    // With nothing pending, only a request that fills the whole line starts the interview; any
    // other line is passed on.
    if (!la_whole(R"((?:please )?(?:ask me (?:your|the|some|those) questions?|ask me a question|ask me something|ask me the \w+ questions?|ask your questions?|ask me your questions?|what do you (?:want|need) to know(?: about me)?))",
                  n))
      return std::nullopt;
    if (t.ambient) return std::string(AMBIENT_REFUSAL);
    return la_ask_next(t, "");
  }
  // A command is never taken as the answer to the open question.
  if (la_starts(la_trim(t.line), "/")) return std::nullopt;
  if (t.ambient) return std::string(AMBIENT_REFUSAL);
  // Compared with the normalised line, so "Stop!" and "stop" are the same.
  static const std::set<std::string> stops = {"im done", "no more", "i'm done", "thats all", "that's all",
                                              "done",    "stop",    "later",    "enough"};
  static const std::set<std::string> skips = {"skip that", "next question", "skip that one", "next", "pass", "skip"};
  if (stops.count(n)) {
    // Only the pending mark goes; the question is not dismissed, so it can be asked another time.
    store::kv_delete(t.con, INTERVIEW_PENDING_KEY);
    t.con.commit();
    return std::string("Stopping there. The rest keep \xe2\x80\x94 I'll ask when you want them.");
  }
  if (skips.count(n)) {
    // Dismissing comes before the next question is fetched, so that the walker knows of the skip
    // when it chooses.
    if (s.dismiss_question) s.dismiss_question(t.con, t.clock, *pending_id);
    return la_ask_next(t, "Skipped. ");
  }
  if (!s.answer_question) return std::nullopt;
  // The trimmed line is passed, not the normalised one, so capitals and punctuation in the answer
  // are kept.
  const auto [recorded, reason] = s.answer_question(t.con, t.clock, *pending_id, la_trim(t.line));
  // The question stays pending here, so another try goes to the same one.
  if (!recorded) return "I couldn't take that as the answer (" + reason + "). Try again, or say skip.";
  return la_ask_next(t, "Noted: " + *recorded + ". Next one. ");
}

// ---------------------------------------------------------------- company and clock

enum class Company { None, On, Off };

// Expects normalised text. Each pattern must match the whole line: "the guests have left" is Off,
// while "the guests have left a coat" is None.
Company la_company(const std::string& n) {
  if (la_whole(R"((?:(?:they|the guests|everyone)(?:'ve| have)? (?:gone|left)|guests gone|guests are gone|we're alone|we are alone|i'm alone|i am alone|no more guests|company off))",
               n))
    return Company::Off;
  if (la_whole(R"((?:i(?:'ve| have) (?:got )?(?:guests|company|people over|people round|people here)|(?:we've got |we have got |there's |there is |there are )?(?:guests|company|people|visitors)(?: are| is)? (?:here|over|round)|guests|company mode|not now,? guests))",
               n))
    return Company::On;
  return Company::None;
}

bool la_clock(const std::string& n) {
  // A whole-line match again, so "what time is it in Rome" is not answered with the local time.
  return la_whole(R"((?:please[\s,]+)?(?:what(?:'s| is) (?:the )?(?:current )?time|what time is it|tell me (?:the )?(?:current )?time)(?:[\s,]+please)?)",
                  n);
}

// The word includes its slash, and the ids come from the declared sources, so a new source gains
// its shortcut without a change here.
bool la_is_source_shortcut(const std::string& word) {
  for (const auto& s : intake::sources::declared())
    if (word == "/" + s.id) return true;
  return false;
}

std::string la_help_text() {
  std::vector<std::string> shortcuts;
  // Uses the same list as la_is_source_shortcut, which keeps the help in step with the shortcuts
  // that work.
  for (const auto& s : intake::sources::declared()) shortcuts.push_back("/" + s.id);
  const std::vector<std::string> lines = {
      "commands:",
      "  /why [ID|STATE]  explain a recommendation, or a state estimate by its",
      "                key (latest recommendation if omitted; e.g. /why strain)",
      "  /notification ID  show exactly what Kavio sent and why",
      "  /promise TEXT --to WHO [--due YYYY-MM-DD]   record a confirmed promise",
      "  /preferences  inspect what you have taught Kavio",
      "  /correct preference ID TEXT  replace a taught preference",
      "  /forget preference ID  remove a taught preference",
      "  /correct KEY VALUE  correct a basic profile fact (e.g. /correct home.city Berlin)",
      "  /event TITLE --at HH:MM [--date YYYY-MM-DD|today|tomorrow] [--duration MIN]",
      "                create a calendar event from your direct instruction",
      "  /messages [SOURCE] [QUERY]  show local active message threads /",
      "                thread context (SOURCE is optional)",
      "                " + la_join(shortcuts, ", ") + " do the same for one source",
      "  /log TEXT     quick private note (stays on this computer)",
      "  /agenda [build|show|accept|add ...|recover|replan|undo]",
      "                create and run today's supervised plan",
      "  /now ACTIVITY record what you are doing and let Kavio assess the plan",
      "  /places       list unnamed places worth naming (name via `quendo place name`)",
      "  /hypotheses   list lab-mined hypotheses awaiting a verdict",
      "  /behaviors    list behavior lessons Kavio is carrying",
      "  /help         this message",
      "  /quit         exit (EOF also exits)",
      "  anything else is asked to Kavio",
  };
  return la_join(lines, "\n");
}

// ---------------------------------------------------------------- slash commands

std::optional<std::string> la_slash(Turn& t) {
  // Commands compared with word take arguments; those compared with line must stand alone, so
  // "/places now" does not list places.
  const std::string& line = t.line;
  const std::string word = la_first_word(line);
  const std::string rest = la_rest(line);
  if (line == "/help") return la_answer(t, "help", HELP_TEXT());
  if (word == "/why") {
    // Three uses: no argument explains the latest recommendation, a number explains that one, and
    // anything else is a state key. Only the first argument counts.
    if (rest.empty()) return explain_rec(t.con, std::nullopt);
    const std::string arg = la_first_word(rest);
    if (la_all_digits(arg)) return explain_rec(t.con, std::stoll(arg));
    return explain_state(t.con, arg);
  }
  if (word == "/notification") {
    const std::string arg = la_first_word(rest);
    if (!la_all_digits(arg)) return std::string("quendo: usage: /notification ID");
    return explain_notification(t.con, std::stoll(arg));
  }
  if (word == "/promise") {
    if (t.ambient) return std::string(AMBIENT_REFUSAL);
    return la_answer(t, "promise", la_promise(t, rest));
  }
  if (word == "/event") {
    if (t.ambient) return std::string(AMBIENT_REFUSAL);
    return la_answer(t, "event", calendar_commands::event_command(t.con, t.cfg, t.clock, rest));
  }
  if (word == "/messages") {
    // Message content is not read out to ambient lines; they are passed on without a refusal.
    if (t.ambient) return std::nullopt;
    return messages_lookup::messages_command(t.con, t.cfg, t.clock, rest);
  }
  if (word == "/log") {
    if (t.ambient) return std::string(AMBIENT_REFUSAL);
    if (rest.empty()) return std::string("quendo: usage: /log TEXT");
    capture_log(t.con, t.clock, rest);
    return std::string("logged.");
  }
  if (word == "/agenda") {
    if (t.ambient) return std::string(AMBIENT_REFUSAL);
    return la_answer(t, "agenda", calendar_commands::agenda_command(t.con, t.cfg, t.clock, rest));
  }
  if (word == "/now") {
    if (t.ambient) return std::string(AMBIENT_REFUSAL);
    if (rest.empty()) return std::string("quendo: usage: /now ACTIVITY");
    return calendar_commands::now_command(t.con, t.cfg, t.clock, rest);
  }
  if (line == "/places") return la_answer(t, "places", la_places(t.con));
  if (line == "/hypotheses") return la_answer(t, "hypotheses", list_hypotheses(t.con));
  if (line == "/behaviors") return la_answer(t, "behaviors", la_behaviors(t.con));
  // Tested after the named commands, so a source whose id equals one of those words cannot take it
  // over. Dropping the slash from the word gives the source id.
  if (la_is_source_shortcut(word)) {
    if (t.ambient) return std::nullopt;
    return messages_lookup::messages_context(t.con, t.cfg, t.clock, rest, word.substr(1));
  }
  // Stops a mistyped command such as "/halp" here, so it is not read as an interview answer or a
  // phrase further on.
  if (la_starts(line, "/")) {
    if (t.ambient) return std::nullopt;
    return la_answer(t, "unknown_command", "unknown command: '" + word + "' \xe2\x80\x94 try /help");
  }
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------- public

const std::set<std::string>& REPLAYABLE_LOCAL_ROUTES() {
  static const std::set<std::string> s = {"help",       "time",       "event",          "agenda",
                                          "places",     "company",    "promise",        "behaviors",
                                          "capability", "hypotheses", "calendar_draft", "unknown_command"};
  return s;
}

const std::string& HELP_TEXT() {
  // Built at the first call and then kept, so the shortcut list is the one declared at that
  // moment.
  static const std::string text = la_help_text();
  return text;
}

// On by default once inference is remote: only a literal false in chat.operator_enabled turns it
// off. A missing key, or text such as "false", leaves it on.
bool operator_enabled(const ordered_json& cfg) {
  if (!llm::inference::remote(cfg)) return false;
  if (cfg.is_object() && cfg.contains("chat") && cfg["chat"].is_object()) {
    const auto& chat = cfg["chat"];
    if (chat.contains("operator_enabled") && chat["operator_enabled"] == false) return false;
  }
  return true;
}

// The form the phrase matchers and word sets expect: "What time is it?" becomes "what time is it".
// Punctuation inside the line stays.
std::string normalised(const std::string& line) {
  return privacy::casefold(la_drop_trailing(la_trim(line), ".?!", false));
}

// Finds the number anywhere in the line, and both the noun and the # are optional: "What was
// notification 42?" and "explain #42" each give 42.
std::optional<std::int64_t> notification_id(const std::string& line) {
  privacy::Match m;
  const std::string text = privacy::valid_utf8(line);
  if (!la_re(R"(\b(?:what was|what is|explain|why)\s+(?:did you mean by\s+)?(?:notification|kavio)?\s*#?(\d+)\b)")
           .search(text, m))
    return std::nullopt;
  const std::string digits(m.str(1));
  // A number too long for std::stoll makes the line no notification question, and it goes on to
  // the other handlers.
  if (!la_all_digits(digits)) return std::nullopt;
  return std::stoll(digits);
}

// Splits on blanks with shell-like quoting; touching pieces join, so ab"c d" is the one word "abc
// d". An unclosed quote or a final lone backslash throws ValueError, which la_promise turns into a
// reply.
std::vector<std::string> shell_split(const std::string& text) {
  std::vector<std::string> words;
  std::string cur;
  // Kept apart from cur being empty so that '' still yields a word, an empty one.
  bool in_word = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (in_word) words.push_back(cur);
      cur.clear();
      in_word = false;
      ++i;
    } else if (c == '\'') {
      // Inside single quotes everything is literal, backslashes included.
      const auto close = text.find('\'', i + 1);
      if (close == std::string::npos) throw util::ValueError("No closing quotation");
      cur += text.substr(i + 1, close - i - 1);
      in_word = true;
      i = close + 1;
    } else if (c == '"') {
      ++i;
      bool closed = false;
      while (i < text.size()) {
        if (text[i] == '"') {
          closed = true;
          ++i;
          break;
        }
        // Inside double quotes a backslash escapes only a quote or another backslash; before any
        // other character it stays in the word.
        if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == '"' || text[i + 1] == '\\')) {
          cur += text[i + 1];
          i += 2;
          continue;
        }
        cur += text[i++];
      }
      if (!closed) throw util::ValueError("No closing quotation");
      in_word = true;
    } else if (c == '\\') {
      if (i + 1 >= text.size()) throw util::ValueError("No escaped character");
      cur += text[i + 1];
      in_word = true;
      i += 2;
    } else {
      cur += c;
      in_word = true;
      ++i;
    }
  }
  if (in_word) words.push_back(cur);
  return words;
}

namespace {

// A request to send, book, delete, unsubscribe or buy: an imperative (or a
// polite question) whose verb acts outside the system.
bool la_write_request(const std::string& line) {
  // The verb must open the line, after optional fillers and a polite lead-in: "ok, could you
  // please send it" matches, "did they send it" does not. The lookahead lets "tell me" and "tell
  // us" through, as these ask for an answer and not for a message to others.
  static const Regex write(
      R"(^\W*(?:(?:please|ok|okay|hey|so|and|now)\W+)*(?:(?:can|could|would|will)\s+you\s+(?:please\s+)?|please\s+|)"
      R"(i\s+(?:want|need|would\s+like)\s+you\s+to\s+|go\s+ahead\s+and\s+|just\s+)?)"
      R"((?:send|e-?mail|mail|message|text|whatsapp|reply|respond|forward|book|reserve|schedule|delete|remove|erase|)"
      R"(cancel|unsubscribe|buy|order|purchase|pay|post|share|tell\s+(?!me\b|us\b))\b)",
      Regex::Caseless);
  return write.search(line);
}

}  // namespace

// nullopt means that nothing here answers the line and the caller must deal with it, while empty
// text means a blank line that needs no reply.
std::optional<std::string> answer_locally(store::Db& con, const ordered_json& cfg, const util::Clock& clock,
                                          const std::string& raw, std::vector<std::string>* routes,
                                          const std::string& channel) {
  Turn t{con, cfg, clock, la_trim(raw), routes, channel == "ambient"};
  if (t.line.empty()) return std::string();
  // The order of these calls matters. Preferences come before profile because both use /correct,
  // and commands come before the interview so that they still work while a question is open.
  if (auto r = la_preferences(t)) return r;
  if (auto r = la_profile(t, operator_enabled(cfg))) return r;
  if (auto r = la_slash(t)) return r;
  // Runs ahead of the phrase matchers below, so while a question is open even "what time is it" is
  // offered as its answer.
  if (auto r = la_interview(t)) return r;
  if (const auto id = notification_id(t.line)) return explain_notification(con, *id);
  const std::string n = normalised(t.line);
  switch (la_company(n)) {
    case Company::Off:
      if (t.ambient) return std::string(AMBIENT_REFUSAL);
      deliver::voice::set_company(con, clock, "off");
      return la_answer(t, "company", "Alright \xe2\x80\x94 back to normal.");
    // Has no ambient check, unlike the Off case: hearing that guests are here is enough to go
    // quiet, but only a direct line brings the voice back.
    case Company::On:
      deliver::voice::set_company(con, clock, "3h");
      return la_answer(t, "company", "Got it. I'll stay out of it \xe2\x80\x94 say my name if you want me.");
    case Company::None:
      break;
  }
  if (la_clock(n)) return la_answer(t, "time", "It's " + la_local_hm(clock, util::configured_zone(cfg)) + ".");
  if (auto r = capabilities::answer_direct(con, clock, t.line)) return la_answer(t, "capability", *r);
  if (const auto verb = calendar_commands::agenda_phrase(t.line)) {
    // Showing the agenda is the one verb open to ambient lines, as the others may change the plan
    // or record an activity.
    if (t.ambient && *verb != "show") return std::string(AMBIENT_REFUSAL);
    // The activity follows the four characters of "now:", so "now:reading" passes on "reading".
    if (verb->rfind("now:", 0) == 0) return calendar_commands::now_command(con, cfg, clock, verb->substr(4));
    return la_answer(t, "agenda", calendar_commands::agenda_command(con, cfg, clock, *verb));
  }
  // With the operator enabled, a question about messages is left to the caller instead of being
  // looked up here.
  if (!t.ambient && !operator_enabled(cfg))
    if (auto r = messages_lookup::message_question(con, cfg, clock, t.line)) return r;
  if (t.ambient) {
    // Heard speech never writes: any request to act outside goes to the window.
    if (calendar_commands::is_calendar_phrase(t.line) || la_write_request(t.line)) return std::string(AMBIENT_REFUSAL);
    return std::nullopt;
  }
  // Reached only by direct lines, since the ambient branch above returns in both cases.
  if (auto r = calendar_commands::calendar_phrase(con, cfg, clock, t.line)) return la_answer(t, "calendar_draft", *r);
  return std::nullopt;
}

PlanningAnswer answer_planning(store::Db& con, const ordered_json& cfg, const util::Clock& clock,
                               const std::string& line, const ordered_json& plan_context,
                               const std::optional<std::string>& turn_id) {
  // Without a plan there is nothing to answer from, so the default result goes back and the line
  // is not looked at.
  if (plan_context.is_null()) return {};
  const auto r = agenda::tomorrow_work::answer(con, cfg, clock, line, plan_context, turn_id);
  PlanningAnswer out;
  out.handled = r.value("handled", false) == true;
  // r is const, so indexing it needs the key to exist: a handled result must carry "reply". A
  // reply that is not text becomes empty.
  if (out.handled) out.reply = r["reply"].is_string() ? r["reply"].get<std::string>() : "";
  return out;
}

// Without an id the row with the highest id is taken as the latest. This is the detailed view with
// raw reason codes; explain_notification words the same row for reading.
std::string explain_rec(store::Db& con, std::optional<std::int64_t> id) {
  const auto row = id ? con.query_one("SELECT * FROM recommendations WHERE id = ?", {*id})
                      : con.query_one("SELECT * FROM recommendations ORDER BY id DESC LIMIT 1");
  if (!row) return NO_RECOMMENDATION;
  const std::int64_t rid = row->get_int("id");
  std::string head = "#" + std::to_string(rid) + " [" + row->get_text("domain") + "/" + row->get_text("type") +
                     "] level " + std::to_string(row->opt_int("intervention_level").value_or(0)) +
                     (row->opt_int("delivered").value_or(0) ? " \xe2\x80\x94 delivered" : " \xe2\x80\x94 NOT delivered");
  const std::string outcome = row->opt_text("outcome").value_or("");
  if (!outcome.empty()) head += ", outcome: " + outcome;
  std::vector<std::string> lines = {head, "  said: " + privacy::rehydrate(con, row->get_text("message"))};
  const auto codes = la_list(row->opt_text("reason_codes"));
  lines.push_back("  because: " + (codes.empty() ? std::string("(none)") : la_join(codes, ", ")));
  // The stored list as written; an unreadable or empty one is left out.
  const std::string features = row->opt_text("features_used").value_or("[]");
  const auto parsed = ordered_json::parse(features, nullptr, false);
  if (parsed.is_array() && !parsed.empty()) lines.push_back("  features: " + features);
  // Feedback is listed in the order of its ids, one line for each entry.
  for (const auto& f : con.query("SELECT signal, ts FROM feedback WHERE rec_id = ? ORDER BY id", {rid}))
    lines.push_back("  you said: " + f.get_text("signal") + " at " + f.get_text("ts"));
  return la_join(lines, "\n");
}

// Builds the reply from the parts that exist: the message and the closing number are always there,
// while reasons, sources and outcome each drop out when empty.
std::string explain_notification(store::Db& con, std::int64_t id) {
  const auto row = con.query_one("SELECT * FROM recommendations WHERE id = ?", {id});
  if (!row) return "I don't have a #" + std::to_string(id) + ".";
  std::vector<std::string> lines = {privacy::rehydrate(con, row->get_text("message"))};
  const auto codes = la_list(row->opt_text("reason_codes"));
  if (!codes.empty()) lines.push_back("I said it because " + intervene::human_reasons(codes) + ".");
  // Features and goal references are put in one list so that a single sentence covers both.
  auto refs = la_list(row->opt_text("features_used"));
  for (const auto& g : la_list(row->opt_text("goal_refs"))) refs.push_back(g);
  if (const std::string words = intervene::human_refs(refs); !words.empty())
    lines.push_back("That drew on " + words + ".");
  const std::string outcome = row->opt_text("outcome").value_or("");
  if (!outcome.empty()) lines.push_back("It's currently marked " + outcome + ".");
  lines.push_back("(#" + std::to_string(id) + ")");
  return la_join(lines, "\n");
}

std::string explain_state(store::Db& con, const std::string& key) {
  const auto row = graph::select(con, "state_estimates",
                                 "SELECT state_key, value, confidence, evidence_refs FROM state_estimates WHERE state_key = ?",
                                 {key})
                       .fetchone();
  if (!row) return "no state estimate for '" + key + "'.";
  std::vector<std::string> lines = {key + ": value=" + la_fixed2(la_number((*row)["value"]).value_or(0)) +
                                    " confidence=" + la_fixed2(la_number((*row)["confidence"]).value_or(0))};
  // A replacement reader in services() wins over the built-in one.
  const auto read = services().feature_value ? services().feature_value : features::read_feature;
  // References come in two shapes, "goal:ID:FEATURE" and "FEATURE:WINDOW". One that cannot be read
  // still gets its line, marked as having no current value.
  for (const auto& ref : la_list(std::optional<std::string>(la_value_text((*row)["evidence_refs"])))) {
    std::optional<double> value;
    if (la_starts(ref, "goal:")) {
      // goal:<id>:<feature>: the window comes from the goal's first metric on that feature.
      const auto second = ref.find(':', 5);
      if (second != std::string::npos && read) {
        const std::string gid = ref.substr(5, second - 5), feature = ref.substr(second + 1);
        if (la_all_digits(gid)) {
          const auto goal = graph::select(con, "goals", "SELECT success_metrics FROM goals WHERE id = ?",
                                          {std::stoll(gid)})
                                .fetchone();
          if (goal) {
            const auto metrics = ordered_json::parse(la_value_text((*goal)["success_metrics"]), nullptr, false);
            if (metrics.is_array())
              for (const auto& m : metrics)
                if (m.is_object() && m.value("feature", std::string()) == feature) {
                  // A metric without a window passes empty text to the reader.
                  value = read(con, feature, m.value("window", std::string()));
                  // Stops at the first metric for this feature, even when its reading came back
                  // empty.
                  break;
                }
          }
        }
      }
    } else if (const auto colon = ref.find(':'); colon != std::string::npos && read) {
      // Splits at the first colon, so "steps:7d" reads the feature "steps" over the window "7d".
      value = read(con, ref.substr(0, colon), ref.substr(colon + 1));
    }
    lines.push_back("  " + ref + " = " + (value ? la_fixed2(*value) : std::string("(no current value)")));
  }
  return la_join(lines, "\n");
}

std::string list_hypotheses(store::Db& con) {
  // Only hypotheses still open to a verdict are listed, oldest id first. Each line ends with the
  // command and id needed to settle it.
  const auto rows = graph::select(con, "hypotheses",
                                  "SELECT id, status, statement FROM hypotheses WHERE status IN ('proposed', 'surfaced')"
                                  " ORDER BY id")
                        .fetchall();
  if (rows.empty()) return "no hypotheses awaiting a verdict.";
  std::vector<std::string> lines;
  for (const auto& r : rows) {
    const std::string id = la_value_text(r["id"]);
    lines.push_back("#" + id + " [" + la_value_text(r["status"]) + "] " +
                    privacy::rehydrate(con, la_value_text(r["statement"])) + "  (quendo hypothesis confirm/reject " +
                    id + ")");
  }
  return la_join(lines, "\n");
}

// Stores the note as a message from the owner and commits by itself, which also commits anything
// already open on this connection.
void capture_log(store::Db& con, const util::Clock& clock, const std::string& text) {
  std::string h = util::random_hex(32);
  // Shapes the random digits into a version 4 UUID, whose thirteenth digit is always 4.
  h[12] = '4';
  // The variant digit must be 8, 9, a or b, so only the low two bits of the random digit are kept:
  // e is 14, 14 & 3 is 2, which picks "a".
  h[16] = "89ab"[std::stoi(h.substr(16, 1), nullptr, 16) & 3];
  const std::string uuid =
      h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
  con.exec("INSERT INTO messages(source, source_record_id, sender_raw, ts, body, is_from_me)"
           " VALUES ('manual', ?, 'me', ?, ?, 1)",
           {uuid, util::iso_utc(clock.now()), text});
  con.commit();
}

// One shared, changeable set of hooks, built on first use. Only pending_places gets its default
// here, and callers test a hook before relying on it.
Services& services() {
  static Services s = [] {
    Services d;
    d.pending_places = [](store::Db& con) {
      std::vector<ordered_json> out;
      // The names given here are the ones la_places reads; a renamed field would print as 0 there
      // without an error.
      for (const auto& p : connectors::location::pending_places(con))
        out.push_back({{"id", p.id}, {"visits", p.visit_count}, {"latitude", p.lat}, {"longitude", p.lon}});
      return out;
    };
    return d;
  }();
  return s;
}
// These three hooks drive la_interview. Without next_question the interview is off altogether;
// without answer_question replies to an open question are passed on.
KAVIO_SEAM("chat.local_answers.interview.next_question", services().next_question);
KAVIO_SEAM("chat.local_answers.interview.answer_question", services().answer_question);
KAVIO_SEAM("chat.local_answers.interview.dismiss_question", services().dismiss_question);

}  // namespace kavio::chat::local_answers
