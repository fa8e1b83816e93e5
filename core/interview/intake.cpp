/*
 * Runs the interview that fills the owner's profile: a seed of questions, made of the persona's
 * own and a fixed deck, is fed into the learning_questions ledger as its conditions are met. An
 * answer is checked, written as a confirmed belief and used to close its ledger row, after which
 * the ledger is refreshed so that follow-up questions can open. Beliefs are the shared state: they
 * decide which questions are still needed, which are eligible and which goals are derived. Two
 * readers sit on top, one giving the state of the interview and one ranking the open questions to
 * choose a single daily one.
 */
#include "interview/intake.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <set>

#include "agenda/store.hpp"
#include "graph/knowledge.hpp"
#include "graph/learning.hpp"
#include "privacy/scrub.hpp"
#include "privacy/text.hpp"
#include "privacy/vault.hpp"
#include "store/db.hpp"
#include "util/json_values.hpp"
#include "util/text.hpp"

namespace kavio::interview {

using nlohmann::ordered_json;
using store::Db;
using store::Row;

namespace {

// The id serves twice, as the question's id and as the belief it writes, so a deck answer is found
// under the same key. It is copied first and moved last; moving it earlier would leave one of the
// two empty.
IntakeQuestion deck(std::string id, std::string domain, std::string question, std::string why,
                    std::vector<std::string> options) {
  IntakeQuestion q;
  q.id = id;
  q.domain = std::move(domain);
  q.question = std::move(question);
  q.why = std::move(why);
  q.writes = std::move(id);
  q.kind = "choice";
  q.options = std::move(options);
  return q;
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// Decimal digits with an optional sign, grouped by single underscores.
bool whole_number(const std::string& s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i == s.size()) return false;
  // True when the last character was a digit. An underscore needs it and clears it, which is what
  // refuses two in a row.
  bool digit_before = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      digit_before = true;
    } else if (c == '_' && digit_before && i + 1 < s.size()) {
      digit_before = false;
    } else {
      return false;
    }
  }
  return digit_before;
}

// Beliefs may be stored as text, integer or real, and are compared as text elsewhere. A real goes
// through JSON, so 2.0 reads "2.0" and not "2.000000" as std::to_string would give. Null and other
// types become an empty string.
std::string value_text(const store::Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&v)) return ordered_json(*d).dump();
  return "";
}

// The pointer leads into the caller's seed and holds only as long as that seed lives unchanged.
// Null means the ledger knows a question that the current seed does not.
const IntakeQuestion* find(const Seed& seed, const std::string& id) {
  for (const auto& q : seed)
    if (q.id == id) return &q;
  return nullptr;
}

// Cuts off the prefix by length without looking at it, so callers must first make sure it is
// there, by has_prefix or by the SQL filter on 'intake:'. "intake:ambition.first" gives
// "ambition.first".
std::string seed_id_of(const std::string& source_ref) { return source_ref.substr(std::string(SOURCE_PREFIX).size()); }

bool has_prefix(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

std::optional<Row> ledger_row_by_ref(Db& con, const std::string& ref) {
  return con.query_one("SELECT * FROM learning_questions WHERE source_ref = ? ORDER BY id LIMIT 1", {ref});
}

// Writes the value as certain and confirmed, since it comes straight from the owner. The commit is
// left to the caller.
void write_belief(Db& con, const util::Clock& clock, const std::string& key, const std::string& value,
                  const ordered_json& evidence) {
  graph::put(con, "person_profile",
             ordered_json{{"key", key},
                          {"value", value},
                          {"confidence", 1.0},
                          {"user_confirmed", 1},
                          {"evidence", evidence},
                          {"updated_at", util::iso_utc(clock.now())}});
}

// A name answered about someone else travels as a confirmed belief.
void vault_other_name(Db& con, const IntakeQuestion& q, const std::string& value) {
  if (q.kind != "name" || q.writes == "preferred_name" || value.empty()) return;
  vault_belief_value(con, q.writes, value);
}

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string last_segment(const std::string& key) {
  const auto dot = key.rfind('.');
  return dot == std::string::npos ? key : key.substr(dot + 1);
}

}  // namespace

// Judges a key by its last dotted part, never by the value. "family.coparent_name" is a person,
// "home.school" a place, "family.has_kids" neither, which is returned as an empty string. The
// words must stand alone or follow an underscore, so "hometown" does not match.
std::string belief_value_kind(const std::string& key) {
  const std::string last = last_segment(key);
  // Compared with the whole key and ahead of the suffix test, because preferred_name would
  // otherwise count as another person's name.
  if (key == "preferred_name") return "";
  if (last == "name" || ends_with(last, "_name")) return "person";
  for (const char* word : {"place", "address", "city", "town", "street", "school", "home"})
    if (last == word || ends_with(last, std::string("_") + word)) return "place";
  return "";
}

// Safe to repeat: a value already in the vault, as a real value or as one of its variants, adds
// nothing. Both sides are stripped and case-folded before they are compared, so " sam LEE" finds
// "Sam Lee".
void vault_belief_value(Db& con, const std::string& key, const std::string& value) {
  const std::string kind = belief_value_kind(key);
  if (kind.empty()) return;
  const std::string wanted = privacy::casefold(privacy::strip(value));
  if (wanted.empty()) return;
  for (const auto& e : privacy::list_entities(con)) {
    if (privacy::casefold(privacy::strip(e.real_value)) == wanted) return;
    for (const auto& v : e.variants)
      if (privacy::casefold(privacy::strip(v)) == wanted) return;
  }
  std::string role = last_segment(key);
  // Five is the length of "_name": "coparent_name" becomes the role coparent. A key ending in
  // plain "name" says nothing about the person, so the next line falls back to the kind.
  if (ends_with(role, "_name")) role.resize(role.size() - 5);
  if (role.empty() || role == "name") role = kind;
  // A role word that happens to be the name itself would leak it through
  // the alias; the neutral role serves then.
  try {
    // Only RoleHoldsName is handled, by changing the role. Any other error leaves the function
    // before an entry is added.
    privacy::check_role(con, role, value);
  } catch (const privacy::RoleHoldsName&) {
    role = kind;
  }
  privacy::add_entity(con, value, kind, role);
}

// The kinds a seed may use. The first four have their own rules in coerce; name and text are
// merely trimmed there, so a new kind added here alone would be accepted without a check of its
// value.
const std::vector<std::string>& KINDS() {
  static const std::vector<std::string> k = {"bool", "int", "minutes", "choice", "name", "text"};
  return k;
}

// These words are stored as the belief values and looked up again in the domain map of
// sync_goals_from_beliefs. A word added here without an entry there can be chosen but produces no
// goal.
const std::vector<std::string>& LIFE_OPTIONS() {
  static const std::vector<std::string> o = {"family", "health", "work", "money", "home", "friends", "rest"};
  return o;
}

// The order is the order of asking, as next_question walks the seed from the front. The ids double
// as ledger references and belief keys, so renaming one cuts it off from answers already given.
// The six-month sentences are keys too: sync_goals_from_beliefs matches them word for word.
const Seed& AMBITIONS_DECK() {
  static const Seed d = {
      deck("ambition.first", "life", "Which part of life matters most this year?",
           "Everything Kavio chooses to raise or let pass is weighed against what you say here.", LIFE_OPTIONS()),
      deck("ambition.second", "life", "And which comes second?", "Two anchors beat one when days collide.",
           LIFE_OPTIONS()),
      deck("ambition.protected", "life",
           "Which of these should Kavio never trade away, no matter what else is on fire?",
           "A hard line Kavio will defend without asking.", LIFE_OPTIONS()),
      deck("ambition.tradeoff.work_family", "family",
           "When work collides with a family evening, which gives way by default?",
           "Collisions are decided in the moment unless you decide them once, here.",
           {"work gives way", "family gives way", "ask me each time"}),
      deck("ambition.tradeoff.rest_social", "social", "When rest collides with seeing people, which usually wins?",
           "So quiet weekends are a choice, not an accident.", {"rest wins", "people win", "ask me each time"}),
      deck("ambition.sixmonth", "life", "Pick the sentence that should be true in six months.",
           "One sentence gives every week a direction.",
           {"my health is on solid ground", "my money and paperwork are under control", "my work has moved forward",
            "more real time with the people I love", "my home is in order"}),
      deck("ambition.admin_push", "admin", "Money and paperwork: how hard should Kavio push you toward them?",
           "Some people want a shove, some want a whisper.",
           {"push me hard", "nudge me sometimes", "only when something is urgent"}),
      deck("ambition.drift_push", "life", "When you drift from what you chose, how hard should Kavio push back?",
           "This sets the voice when the week stops matching your answers above.", {"hard", "firm but kind", "gently"}),
  };
  return d;
}

// Stops at the first problem and throws; on success it hands back the same seed, not a copy. It
// checks unique ids, known kinds, options for choices, a belief target, and dependencies that some
// question can satisfy.
const Seed& validate_seed(const Seed& seed) {
  std::set<std::string> writes;
  // Gathered before the checks so that a question may depend on a belief written by one that
  // stands later in the seed.
  for (const auto& q : seed) writes.insert(q.writes);
  std::set<std::string> seen;
  for (const auto& q : seed) {
    if (!seen.insert(q.id).second) throw IntakeError("duplicate intake id: " + quoted(q.id));
    if (std::find(KINDS().begin(), KINDS().end(), q.kind) == KINDS().end())
      throw IntakeError(q.id + ": unknown kind " + quoted(q.kind));
    if (q.kind == "choice" && q.options.empty()) throw IntakeError(q.id + ": a choice question needs options");
    if (q.writes.empty()) throw IntakeError(q.id + ": missing a `writes` belief target");
    // The keys of depends_on are belief keys, not question ids. A key that nothing writes is
    // refused, since such a question would have to wait for a belief the interview itself cannot
    // supply.
    for (const auto& [key, value] : q.depends_on)
      if (!writes.count(key))
        throw IntakeError(q.id + ": depends_on references " + quoted(key) + ", which no question writes");
  }
  return seed;
}

// The persona's questions come first and are therefore asked first. Checking the joined list
// catches an id used by both halves, and lets a persona question depend on a belief that the deck
// writes.
Seed seed_with_deck(const Seed& persona_seed) {
  Seed seed = persona_seed;
  seed.insert(seed.end(), AMBITIONS_DECK().begin(), AMBITIONS_DECK().end());
  validate_seed(seed);
  return seed;
}

Seed configured_seed(const ordered_json& cfg) {
  return seed_with_deck(persona::load_persona(persona::configured_name(cfg)).intake_seed);
}

// Any non-null value counts, confirmed or not, and so does an empty string. A null value is
// treated as if the row were absent, so its question can still be asked.
std::optional<std::string> belief(Db& con, const std::string& key) {
  auto r = con.query_one("SELECT value FROM person_profile WHERE key = ? AND value IS NOT NULL LIMIT 1", {key});
  if (!r) return std::nullopt;
  return value_text((*r)["value"]);
}

// Each condition must hold, and the texts must be equal. Since coerce stores a yes/no answer as
// "yes" or "no", a condition written as "true" would not match it. A question without conditions
// is eligible at once.
bool eligible(Db& con, const IntakeQuestion& q) {
  for (const auto& [key, value] : q.depends_on) {
    const auto b = belief(con, key);
    if (!b || *b != value) return false;
  }
  return true;
}

// Gives the text that is stored as the belief. " Y " becomes "yes" for a bool; a number keeps its
// typed form, so "+1_000" stays as it is; a choice must equal an option, including its case. Name
// and text answers are trimmed and may end up empty.
std::string coerce(const IntakeQuestion& q, const std::string& given) {
  const std::string v = util::trim(given);
  if (q.kind == "bool") {
    const std::string l = util::ascii_lower(v);
    if (l == "yes" || l == "y" || l == "true" || l == "1") return "yes";
    if (l == "no" || l == "n" || l == "false" || l == "0") return "no";
    throw IntakeError(q.id + ": expected yes/no, got " + quoted(given));
  }
  if (q.kind == "int" || q.kind == "minutes") {
    if (!whole_number(v)) throw IntakeError(q.id + ": expected a number, got " + quoted(given));
    return v;
  }
  if (q.kind == "choice") {
    if (std::find(q.options.begin(), q.options.end(), v) != q.options.end()) return v;
    std::string opts;
    for (std::size_t i = 0; i < q.options.size(); ++i) opts += (i ? ", " : "") + quoted(q.options[i]);
    throw IntakeError(q.id + ": expected one of (" + opts + "), got " + quoted(given));
  }
  return v;
}

// Can be run at any time: it adds only what is missing and returns how many rows were added. The
// seed is checked before the database is touched, and an error while adding rolls back.
int refresh(Db& con, const util::Clock& clock, const Seed& seed) {
  validate_seed(seed);
  int added = 0;
  try {
    for (const auto& q : seed) {
      const std::string ref = SOURCE_PREFIX + q.id;
      // A row in any status blocks a new one, so a question that was answered or dismissed is not
      // asked again.
      if (con.scalar_int("SELECT 1 FROM learning_questions WHERE source_ref = ? LIMIT 1", {ref})) continue;
      if (belief(con, q.writes)) continue;
      // An ineligible question leaves no trace in the ledger. It is looked at again on the next
      // refresh, which is how a follow-up opens once its belief is there.
      if (!eligible(con, q)) continue;
      std::vector<std::string> codes = {"intake_seed", q.kind};
      if (q.onboarding) codes.push_back("onboarding");
      if (graph::learning::add_question(con, clock, ref, q.domain, q.question, q.why, codes, 1.0, {}, false)) ++added;
    }
    con.commit();
  } catch (...) {
    con.rollback();
    throw;
  }
  return added;
}

// Closes open questions whose belief has arrived by another route. It also picks up a row left
// open when answer stored the belief but did not get as far as closing it.
int auto_resolve(Db& con, const util::Clock&, const Seed& seed) {
  int closed = 0;
  try {
    for (const auto& r : con.query("SELECT id, source_ref FROM learning_questions WHERE status = 'open' "
                                   "AND substr(source_ref, 1, 7) = 'intake:' ORDER BY id")) {
      const IntakeQuestion* q = find(seed, seed_id_of(r.get_text("source_ref")));
      // A question that has left the seed has no known belief to look up, so its row stays open.
      if (!q) continue;
      const auto b = belief(con, q->writes);
      if (!b) continue;
      // The answer notes where it came from: a belief of "yes" is recorded as "yes (learned
      // elsewhere)", which sets it apart from one given in the interview.
      if (graph::learning::answer_question(con, r.get_int("id"), *b + " (learned elsewhere)", false)) ++closed;
    }
    con.commit();
  } catch (...) {
    con.rollback();
    throw;
  }
  return closed;
}

// The order matters: look up, check the value, put the name in the vault, store the belief, close
// the row, refresh. A value that coerce refuses throws before anything is written. The returned
// text is the stored form, so "Y" comes back as "yes".
std::string answer(Db& con, const util::Clock& clock, const Seed& seed, std::int64_t question_id,
                   const std::string& value) {
  // The status is not part of this lookup, so answering a row that is already closed goes on to
  // write the belief again.
  auto row = con.query_one("SELECT source_ref FROM learning_questions WHERE id = ?", {question_id});
  if (!row || !has_prefix(row->get_text("source_ref"), SOURCE_PREFIX))
    throw IntakeError("no intake question #" + std::to_string(question_id));
  const std::string seed_id = seed_id_of(row->get_text("source_ref"));
  const IntakeQuestion* q = find(seed, seed_id);
  if (!q)
    throw IntakeError("intake question #" + std::to_string(question_id) + " (" + seed_id + ") is not in the seed");
  const std::string coerced = coerce(*q, value);
  vault_other_name(con, *q, coerced);
  try {
    // The evidence points back to the seed question, for instance "intake:ambition.first".
    // sync_goals_from_beliefs marks its goals with the same form of reference.
    write_belief(con, clock, q->writes, coerced, ordered_json::array({SOURCE_PREFIX + seed_id}));
    con.commit();
  } catch (...) {
    con.rollback();
    throw;
  }
  graph::learning::answer_question(con, question_id, coerced, true);
  // Runs after the belief is stored because eligibility is read from beliefs. Called earlier, it
  // would miss the follow-ups that this answer unlocks.
  refresh(con, clock, seed);
  return coerced;
}

// The total counts each onboarding question, but the remaining list leaves out those whose
// conditions are not met. With five questions, one answered and one still waiting on a condition,
// three remain. The list can therefore grow after an answer, and done can turn false again. A seed
// without onboarding questions is done at once.
OnboardingStatus onboarding_status(Db& con, const Seed& seed) {
  OnboardingStatus s;
  for (const auto& q : seed) {
    if (!q.onboarding) continue;
    ++s.total;
    if (belief(con, q.writes)) continue;
    auto r = ledger_row_by_ref(con, SOURCE_PREFIX + q.id);
    if (r) {
      const std::string st = r->get_text("status");
      // A dismissed question counts as settled, so skipping one does not hold up the end of
      // onboarding.
      if (st == "answered" || st == "dismissed") continue;
    }
    if (!eligible(con, q)) continue;
    s.remaining.push_back(q.id);
  }
  s.done = s.remaining.empty();
  return s;
}

// Chooses by seed order, not by ledger order. Open rows that the seed does not know are never
// returned, so the result can be empty although such rows exist.
std::optional<Row> next_question(Db& con, const Seed& seed, bool onboarding_first) {
  std::map<std::string, Row> open;
  for (auto& r : con.query("SELECT * FROM learning_questions WHERE status = 'open' "
                           "AND substr(source_ref, 1, 7) = 'intake:' ORDER BY id"))
    open.emplace(seed_id_of(r.get_text("source_ref")), r);
  if (open.empty()) return std::nullopt;
  // With onboarding first there are two walks, one over the onboarding questions and one over the
  // rest. Otherwise the loop starts at pass 1 and the filter below is off, giving one walk over
  // the whole seed.
  for (int pass = onboarding_first ? 0 : 1; pass < 2; ++pass)
    for (const auto& q : seed) {
      if (onboarding_first && (pass == 0) != q.onboarding) continue;
      if (auto it = open.find(q.id); it != open.end()) return it->second;
    }
  return std::nullopt;
}

// Keeps one goal for each of three ambition beliefs and returns how many goals were added or
// changed, so a second run with the same beliefs returns 0. "money" as the first ambition gives
// the domain finance, the title "Put money first this year" and high priority. A missing or
// unknown value is skipped and leaves an earlier goal as it was.
int sync_goals_from_beliefs(Db& con) {
  static const std::map<std::string, std::string> DOMAIN_MAP = {
      {"family", "family"}, {"health", "health"}, {"work", "work"},     {"money", "finance"},
      {"home", "home"},     {"friends", "social"}, {"rest", "recovery"}};
  static const std::map<std::string, std::pair<std::string, std::string>> SIXMONTH_MAP = {
      {"my health is on solid ground", {"health", "Health on solid ground"}},
      {"my money and paperwork are under control", {"finance", "Money and paperwork under control"}},
      {"my work has moved forward", {"work", "Work moved forward"}},
      {"more real time with the people I love", {"family", "More real time with the people I love"}},
      {"my home is in order", {"home", "Home in order"}}};
  // Must hold each name the loop below goes through, because at() throws for a missing one.
  static const std::map<std::string, std::string> AMBITION_PRIORITY = {
      {"first", "high"}, {"second", "medium"}, {"sixmonth", "medium"}};
  int count = 0;
  try {
    for (const std::string x : {"first", "second", "sixmonth"}) {
      const auto value = belief(con, "ambition." + x);
      if (!value) continue;
      std::string domain, title;
      if (x == "sixmonth") {
        auto it = SIXMONTH_MAP.find(*value);
        if (it == SIXMONTH_MAP.end()) continue;
        domain = it->second.first;
        title = it->second.second;
      } else {
        auto it = DOMAIN_MAP.find(*value);
        if (it == DOMAIN_MAP.end()) continue;
        domain = it->second;
        title = "Put " + *value + " " + x + " this year";
      }
      // The marker inside the evidence ties a goal to its question. Titles change with the answer,
      // so searching by title would add a second goal instead of updating the first.
      const std::string marker = "intake:ambition." + x;
      auto found = con.query_one("SELECT id, title, domain FROM goals WHERE instr(evidence, ?) > 0 ORDER BY id LIMIT 1",
                                 {marker});
      if (!found) {
        graph::insert(con, "goals",
                      ordered_json{{"title", title},
                                   {"domain", domain},
                                   {"priority", AMBITION_PRIORITY.at(x)},
                                   {"status", "active"},
                                   {"confidence", 1.0},
                                   {"evidence", ordered_json::array({marker})},
                                   {"user_confirmed", 1}});
        ++count;
      } else if (found->opt_text("title").value_or("") != title || found->opt_text("domain").value_or("") != domain) {
        graph::update(con, "goals", graph::RecordKey(found->get_int("id")),
                      ordered_json{{"title", title}, {"domain", domain}});
        ++count;
      }
    }
    con.commit();
  } catch (...) {
    con.rollback();
    throw;
  }
  return count;
}

ordered_json interview_state(Db& con, const ordered_json& cfg, const util::Clock& clock,
                             std::optional<std::int64_t> preferred) {
  return interview_state(con, configured_seed(cfg), clock, preferred);
}

// Brings the ledger up to date before it reads, so asking for the state also writes: new questions
// may open and known ones close. The question is null when nothing is open.
ordered_json interview_state(Db& con, const Seed& seed, const util::Clock& clock,
                             std::optional<std::int64_t> preferred) {
  refresh(con, clock, seed);
  auto_resolve(con, clock, seed);

  std::optional<Row> row;
  // A preferred question is honoured only while it is an open intake question. Otherwise, for
  // instance after it has just been resolved above, the choice falls to next_question.
  if (preferred)
    row = con.query_one("SELECT * FROM learning_questions WHERE id = ? AND status = 'open' "
                        "AND substr(source_ref, 1, 7) = 'intake:'",
                        {*preferred});
  if (!row) row = next_question(con, seed);

  ordered_json question = nullptr;
  if (row) {
    const std::string seed_id = seed_id_of(row->get_text("source_ref"));
    // Null is possible for a preferred row whose question has left the seed. It is then shown as a
    // text question without options instead of being dropped.
    const IntakeQuestion* q = find(seed, seed_id);
    question = ordered_json{{"id", row->get_int("id")},
                            {"node_id", seed_id},
                            {"question", privacy::rehydrate(con, row->get_text("question"))},
                            {"why", privacy::rehydrate(con, row->get_text("why"))},
                            {"domain", row->get_text("domain")},
                            {"kind", q ? q->kind : std::string("text")},
                            {"options", q ? ordered_json(q->options) : ordered_json::array()}};
  } else {
    // Reached only when no intake question is open. Questions about a goal's next action come
    // before graph gaps, and within each group the oldest is taken.
    for (const char* prefix : {"goal_next_action:", "graph:gap:"}) {
      auto r = con.query_one("SELECT * FROM learning_questions WHERE status = 'open' AND substr(source_ref, 1, ?) = ? "
                             "ORDER BY created_at, id LIMIT 1",
                             {static_cast<long long>(std::string(prefix).size()), std::string(prefix)});
      if (!r) continue;
      // These questions have no seed entry, so kind and options are fixed. The node id is what
      // follows the prefix in the reference.
      question = ordered_json{{"id", r->get_int("id")},
                              {"node_id", r->get_text("source_ref").substr(std::string(prefix).size())},
                              {"question", privacy::rehydrate(con, r->get_text("question"))},
                              {"why", privacy::rehydrate(con, r->get_text("why"))},
                              {"domain", r->get_text("domain")},
                              {"kind", "text"},
                              {"options", ordered_json::array()}};
      break;
    }
  }
  // Counts answered intake and graph-gap questions; those on a goal's next action are offered
  // above but not counted. The numbers 7 and 10 are the lengths of the two prefixes and must
  // change with them.
  const auto answered = con.scalar_int(
                               "SELECT COUNT(*) FROM learning_questions WHERE status = 'answered' AND "
                               "(substr(source_ref, 1, 7) = 'intake:' OR substr(source_ref, 1, 10) = 'graph:gap:')")
                            .value_or(0);
  const OnboardingStatus gate = onboarding_status(con, seed);
  // What does not remain counts as done. Questions whose conditions are not met are thus included,
  // and gate_done can fall when one of them becomes eligible.
  return ordered_json{{"question", question},
                      {"progress",
                       {{"answered", answered},
                        {"gate_done", gate.total - static_cast<int>(gate.remaining.size())},
                        {"gate_total", gate.total},
                        {"gate_complete", gate.done}}}};
}

// ---------------------------------------------------------------- the daily question

const std::vector<std::string>& QUESTION_REC_TYPES() {
  static const std::vector<std::string> t = {"proactive_question", "learning_question"};
  return t;
}

// Compared for equality with a profile's relationship kind, unlike the role words below, which may
// match part of a role. A domain without an entry earns no points from relationships.
const std::vector<std::pair<std::string, std::vector<std::string>>>& DOMAIN_RELATIONSHIP_KINDS() {
  static const std::vector<std::pair<std::string, std::vector<std::string>>> m = {
      {"family", {"family", "partner", "co_parent"}},
      {"social", {"friend", "community", "acquaintance", "close_friend"}},
      {"work", {"client", "colleague", "professional"}}};
  return m;
}

// Searched for inside a lower-cased role, so "friend" also matches "close friend". The words must
// be lower case to match.
const std::vector<std::pair<std::string, std::vector<std::string>>>& DOMAIN_ROLE_KEYWORDS() {
  static const std::vector<std::pair<std::string, std::vector<std::string>>> m = {
      {"family",
       {"ex-partner", "kid", "son", "child", "spouse", "partner", "coparent", "daughter", "co_parent", "ex_partner"}},
      {"work", {"co-worker", "boss", "client", "manager", "coworker", "colleague"}},
      {"social", {"friend"}},
      {"health", {"nurse", "doctor", "dentist", "therapist"}}};
  return m;
}

namespace {

const std::vector<std::string>* entry_of(const std::vector<std::pair<std::string, std::vector<std::string>>>& m,
                                         const std::string& key) {
  for (const auto& [k, v] : m)
    if (k == key) return &v;
  return nullptr;
}

}  // namespace

// Adds up fixed weights for each reason to ask now, and records a reference for each goal, agenda
// block, relationship and promise that counted. Nothing is capped: three matching goals add the
// goal weight three times. The onboarding and fan-out points leave no reference.
Scored score_question(Db& con, const ordered_json& cfg, const util::Clock& clock, const Seed& seed,
                      const IntakeQuestion& q) {
  Scored s;
  if (q.onboarding) s.score += ONBOARDING_WEIGHT;
  // Favours questions that unlock others: each condition in the seed that rests on this question's
  // belief adds the weight once.
  for (const auto& other : seed)
    for (const auto& dep : other.depends_on)
      if (dep.first == q.writes) s.score += FANOUT_WEIGHT;

  std::set<std::int64_t> goal_ids;
  // Unconfirmed goals that carry a priority link in theme_links are left out. COALESCE treats a
  // missing confirmation as unconfirmed and missing links as none, so nulls do not drop a goal
  // from the result by accident.
  for (const auto& r : con.query("SELECT id FROM goals WHERE status = 'active' AND domain = ? AND NOT "
                                 "(COALESCE(user_confirmed, 0) = 0 AND instr(COALESCE(theme_links, ''), '\"priority:') > 0) "
                                 "ORDER BY id",
                                 {q.domain})) {
    if (r.is_null("id")) continue;
    const std::int64_t id = r.get_int("id");
    goal_ids.insert(id);
    s.score += GOAL_WEIGHT;
    s.refs.push_back("goal:" + std::to_string(id));
  }
  // Agenda blocks count only through goals found above, so without any there is no need to load
  // the agenda.
  if (!goal_ids.empty() && con.has_table("agendas")) {
    if (auto a = agenda::current_agenda(con, cfg, clock); a && a->contains("blocks")) {
      for (const auto& b : (*a)["blocks"]) {
        const std::string status = b.value("status", "");
        if (status != "planned" && status != "active") continue;
        const auto ref = util::optional_text(b, "goal_ref");
        if (!ref || !has_prefix(*ref, "goal:")) continue;
        const std::string digits = ref->substr(5);
        // Has to come before std::stoll, which would read "12a" as 12 and throw on text without a
        // leading number. "goal:12" passes as 12, "goal:12a" is skipped.
        if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
          continue;
        if (!goal_ids.count(std::stoll(digits))) continue;
        s.score += AGENDA_WEIGHT;
        s.refs.push_back("agenda_block:" + std::to_string(b["id"].get<std::int64_t>()));
      }
    }
  }
  // Needs both a table entry for the domain and the database table itself; without either, this
  // part adds nothing.
  if (const auto* kinds = entry_of(DOMAIN_RELATIONSHIP_KINDS(), q.domain); kinds && con.has_table("relationship_profiles")) {
    for (const auto& r : con.query("SELECT id, relationship_kind FROM relationship_profiles ORDER BY id")) {
      const auto kind = r.opt_text("relationship_kind");
      if (!kind || std::find(kinds->begin(), kinds->end(), *kind) == kinds->end()) continue;
      s.score += RELATIONSHIP_WEIGHT;
      s.refs.push_back("relationship:" + std::to_string(r.get_int("id")));
    }
  }
  if (const auto* words = entry_of(DOMAIN_ROLE_KEYWORDS(), q.domain)) {
    // Promises name their recipient by alias, while the keywords describe roles, so the vault is
    // used to get from one to the other. A recipient who is not a vault alias, or is missing, is
    // skipped.
    std::map<std::string, std::string> role_by_alias;
    for (const auto& e : privacy::list_entities(con)) role_by_alias[e.alias] = util::ascii_lower(e.role);
    for (const auto& r : con.query("SELECT id, made_to FROM promises WHERE status = 'open' ORDER BY id")) {
      auto it = role_by_alias.find(r.opt_text("made_to").value_or(""));
      if (it == role_by_alias.end()) continue;
      if (std::none_of(words->begin(), words->end(),
                       [&](const std::string& w) { return it->second.find(w) != std::string::npos; }))
        continue;
      s.score += PROMISE_WEIGHT;
      s.refs.push_back("promise:" + std::to_string(r.get_int("id")));
    }
  }
  return s;
}

// Lists the open intake questions that have no recommendation attached yet, best first. Rows whose
// question is no longer in the seed are left out, as there is nothing to score them by.
std::vector<Ranked> rank_pending(Db& con, const ordered_json& cfg, const util::Clock& clock, const Seed& seed) {
  std::vector<Ranked> out;
  for (const auto& r : con.query("SELECT id, created_at, source_ref FROM learning_questions WHERE status = 'open' "
                                 "AND substr(source_ref, 1, 7) = 'intake:' AND recommendation_id IS NULL "
                                 "ORDER BY created_at, id")) {
    const IntakeQuestion* q = find(seed, seed_id_of(r.get_text("source_ref")));
    if (!q) continue;
    Scored s = score_question(con, cfg, clock, seed, *q);
    out.push_back({r.get_int("id"), r.get_text("created_at"), r.get_text("source_ref"), *q, s.score, std::move(s.refs)});
  }
  // The higher score wins, then the older question, then the lower id. As ids differ, two rows
  // never tie and the order is the same on each run.
  std::stable_sort(out.begin(), out.end(), [](const Ranked& a, const Ranked& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.created_at != b.created_at) return a.created_at < b.created_at;
    return a.id < b.id;
  });
  return out;
}

// Today is the owner's local day, turned into UTC bounds for the query. The range includes its
// start and excludes its end, so a question on the stroke of midnight belongs to one day only.
// Undelivered recommendations do not count.
bool question_asked_today(Db& con, const ordered_json& cfg, const util::Clock& clock) {
  const std::string zone = util::configured_zone(cfg);
  const auto local = util::to_local(clock.now(), zone);
  const auto day = std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(local.wall));
  const auto [start, end] = util::local_day_bounds(day, zone);
  return con
      .scalar_int("SELECT 1 FROM recommendations WHERE type IN (?, ?) AND delivered = 1 AND ts >= ? AND ts < ? LIMIT 1",
                  {QUESTION_REC_TYPES()[0], QUESTION_REC_TYPES()[1], util::iso_utc(start), util::iso_utc(end)})
      .has_value();
}

// Returns the day's question ready to be shown, or nothing. The choice is not recorded here, so
// until the caller stores a delivered recommendation the next call can pick again.
std::optional<DailyPick> pick_daily_question(Db& con, const ordered_json& cfg, const util::Clock& clock,
                                             const Seed& seed) {
  // A configuration that is no object is treated like one without the section. Only a real boolean
  // true switches the feature on; a missing value or the string "true" returns before the ledger
  // is touched.
  const auto presence = cfg.is_object() ? cfg.find("presence") : cfg.end();
  if (presence == cfg.end() || !presence->is_object()) return std::nullopt;
  const auto on = presence->find("surface_learning_questions");
  if (on == presence->end() || !on->is_boolean() || !on->get<bool>()) return std::nullopt;
  // Comes before the check for today's question, so the ledger is kept current even on days when
  // no further question is due.
  refresh(con, clock, seed);
  auto_resolve(con, clock, seed);
  if (question_asked_today(con, cfg, clock)) return std::nullopt;
  const auto ranked = rank_pending(con, cfg, clock, seed);
  if (ranked.empty()) return std::nullopt;
  const Ranked& top = ranked.front();
  auto row = con.query_one("SELECT question, why FROM learning_questions WHERE id = ?", {top.id});
  // Trailing full stops are removed because the message continues with its own. Otherwise "So
  // quiet weekends are a choice, not an accident." would end in two.
  std::string why = privacy::rehydrate(con, row->get_text("why"));
  while (!why.empty() && why.back() == '.') why.pop_back();
  DailyPick p;
  p.question_id = top.id;
  p.domain = top.question.domain;
  p.message = privacy::rehydrate(con, row->get_text("question")) + " I'm asking because " + why +
              ". Answer in the Window, or tell me to skip it.";
  p.reason_codes = {"proactive_question", "intake_ranked"};
  if (top.question.onboarding) p.reason_codes.push_back("onboarding");
  p.features_used = {top.source_ref};
  // The ledger row comes first among the references, followed by the goals, agenda blocks,
  // relationships and promises that raised the score, so the pick can be traced to its reasons.
  p.goal_refs = {"learning:" + std::to_string(top.id)};
  p.goal_refs.insert(p.goal_refs.end(), top.refs.begin(), top.refs.end());
  p.score = top.score;
  return p;
}

}  // namespace kavio::interview
