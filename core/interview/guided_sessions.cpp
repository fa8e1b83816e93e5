/*
 * Turns the written question bank into a checked library of sessions, serves it as JSON together
 * with the current answers, and records new ones. The library is built on first use in
 * function-local statics: the questions first, then the lookup by id and the sessions that list
 * them. Serving or answering starts with a consistency check of that library. Answers are appended
 * as rows and the newest row per question counts, so a question answered during onboarding is also
 * answered in its own session. Recording an answer updates the person profile too and, for two
 * questions, goals or state estimates, all in one transaction.
 */
#include "interview/guided_sessions.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <unordered_map>

#include "graph/knowledge.hpp"
#include "interview/guided_bank.hpp"
#include "privacy/scrub.hpp"
#include "privacy/vault.hpp"
#include "privacy/text.hpp"
#include "store/db.hpp"
#include "util/json_text.hpp"

namespace kavio::interview::guided_sessions {

using nlohmann::ordered_json;
using store::Db;

namespace {

constexpr const char* ONBOARDING_TITLE = "Help Kavio understand enough to begin";
// Marks the goals made from the priorities answer. project_goals writes it into their evidence and
// later searches for it to find the goals to replace, so after a change of this text, goals stored
// under the old one would no longer be superseded.
constexpr const char* GOAL_REF = "guided-question:priorities.protect";

// A session without its questions; SESSIONS() attaches those by comparing id with each question's
// session_id.
struct SessionRow {
  const char* id;
  const char* shelf;
  const char* title;
  const char* summary;
  int minutes;
};

// Row order is the order in which library() lists the sessions. Each id has to match the
// session_id of a bank block: questions of a block with no row here would be listed in no session.
// The onboarding playlist has no row, because it borrows questions from these sessions.
constexpr SessionRow SESSION_ROWS[] = {
    {"life-map", "foundation", "Map my life", "What exists and needs attention.", 6},
    {"people-responsibilities", "foundation", "My people and responsibilities", "Who depends on me and how supported I am.", 6},
    {"capacity-rhythms", "foundation", "Capacity and rhythms", "What I can realistically carry and when.", 7},
    {"priorities-values", "foundation", "What matters", "What deserves protection when good things conflict.", 6},
    {"work-patterns", "foundation", "How I tend to work", "What helps me start, continue and finish.", 8},
    {"help-contract", "foundation", "How Kavio should help", "Tone, timing and permission to intervene.", 8},
    {"self-context", "foundation", "How I see myself", "Self-description, expectation and desired change.", 6},
    {"empty-head", "practical", "Empty my head", "Put everything down without sorting it first.", 6},
    {"sort-priorities", "practical", "Sort my priorities", "Make a real trade-off for a real horizon.", 6},
    {"plan-period", "practical", "Plan a period", "Choose density, buffer and what survives disruption.", 8},
    {"set-direction", "practical", "Set a direction", "Turn a desired change into an evidenced direction.", 8},
    {"make-decision", "practical", "Make a decision", "Clarify reversibility, criteria and the actual block.", 8},
    {"get-unstuck", "practical", "Get unstuck", "Match the next move to the shape of the block.", 8},
    {"recover-plan", "practical", "Recover the plan", "Adapt without treating changed reality as failure.", 7},
    {"review-reality", "practical", "Review what actually happened", "Use outcomes to correct Kavio's model.", 7},
    {"want-versus-should", "reflective", "The gap between want and should", "Separate desire, responsibility and expectation.", 8},
    {"two-things", "reflective", "Two things are true", "Represent ambivalence without forcing it away.", 8},
    {"repeating-pattern", "reflective", "Why does this keep happening?", "Explore a pattern as a hypothesis, not a verdict.", 10},
    {"whose-expectation", "reflective", "Whose expectation is this?", "Distinguish origin from present endorsement.", 9},
    {"life-serving", "reflective", "What kind of life is this serving?", "Connect a pursuit to meaning, cost and becoming.", 10},
    {"life-review", "reflective", "How is my life going?", "Review needs and wellbeing beyond productivity.", 7},
};

// Maps one choice of "priorities.protect" to the goal it creates. The option must equal the
// choice's id in the bank, since project_goals passes over ids it can't find here.
struct GoalOption {
  const char* option;
  const char* title;
  const char* domain;
};
constexpr GoalOption GOAL_OPTIONS[] = {
    {"health", "Protect health and energy", "health"},
    {"care", "Protect relationships and care", "family"},
    {"commitments", "Keep important promises and commitments", "admin"},
    {"stability", "Build security and stability", "finance"},
    {"progress", "Make meaningful progress", "work"},
    {"freedom", "Protect freedom and self-direction", "recovery"},
    {"creativity", "Make room for creativity and learning", "growth"},
    {"joy", "Protect joy, rest and play", "recovery"},
    {"contribution", "Contribute beyond myself", "community"},
};

// The two estimates that one "capacity.current" choice sets; a higher number means less room to
// take things on.
struct CapacityStates {
  const char* option;
  double overload_risk, strain;
};
// "not_sure" has a row of its own with middling values, so that answer still overwrites earlier
// estimates. A choice without a row leaves them as they were.
constexpr CapacityStates CAPACITY_TO_STATES[] = {
    {"very_low", 0.92, 0.9}, {"essentials", 0.72, 0.7}, {"steady", 0.35, 0.35},
    {"push", 0.15, 0.15},    {"variable", 0.55, 0.5},   {"not_sure", 0.5, 0.45},
};

// Expands the compact option string of a bank entry. Tokens are separated by '|' and are either a
// shorthand or "id=label": "a=First|b=Second" gives the options a and b in that order. An empty
// string gives no options from this loop, and a label can't contain '|'.
std::vector<Option> options_of(const bank::Spec& s) {
  std::vector<Option> out;
  const std::string text = s.options;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t bar = text.find('|', pos);
    if (bar == std::string::npos) bar = text.size();
    const std::string token = text.substr(pos, bar - pos);
    pos = bar + 1;
    if (token == "@domains") {
      out.insert(out.end(), LIFE_DOMAINS().begin(), LIFE_DOMAINS().end());
    } else if (token == "@d14") {
      // Drops the last domain, "other", leaving 14 of the 15. This relies on "other" staying at
      // the end of LIFE_DOMAINS().
      out.insert(out.end(), LIFE_DOMAINS().begin(), LIFE_DOMAINS().end() - 1);
    } else if (token == "not_sure") {
      out.push_back(NOT_SURE());
    } else if (token == "other") {
      out.push_back(OTHER());
    } else {
      const auto eq = token.find('=');
      // Splits at the first '=', so later ones stay in the label. Without any '=', eq is npos and
      // eq + 1 wraps to 0, which makes the whole token both id and label.
      out.push_back({token.substr(0, eq), token.substr(eq + 1)});
    }
  }
  const std::string flags = s.flags;
  if (s.kind != 't') {
    if (flags.find('x') == std::string::npos) out.push_back(NOT_SURE());
    if (flags.find('o') != std::string::npos) out.push_back(OTHER());
  }
  return out;
}

// Builds the runtime question from a bank entry; the session and tier come from where the entry
// sits in its block, not from the entry itself.
Question question_of(const bank::Spec& s, const char* session, const char* tier) {
  Question q;
  q.id = s.id;
  q.session_id = session;
  q.prompt = s.prompt;
  q.why = s.why;
  // Any kind other than 's' or 'm' becomes "text", so validated() only meets these three values in
  // bank questions.
  q.kind = s.kind == 's' ? "single" : s.kind == 'm' ? "multi" : "text";
  q.options = options_of(s);
  // Zero leaves the limit unset, which validated() reads as no limit and payload() sends as null.
  if (s.max_selections > 0) q.max_selections = s.max_selections;
  if (q.id == "empty.capture") q.placeholder = "Put it down in absolutely any order\u2026";
  q.tier = tier;
  return q;
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + v[i];
  return out;
}

// The current answer of every question: the newest row of each.
struct Current {
  ordered_json answer;
  std::string answered_at;
};
// Reads the answers once for a whole response, so that progress and question payloads come from
// the same snapshot. A question without an entry in the map is unanswered.
std::unordered_map<std::string, Current> current_answers(Db& con) {
  std::unordered_map<std::string, Current> out;
  auto st = con.prepare(
      "SELECT question_id, MAX(id) AS id, answer_json, answered_at FROM guided_session_answers GROUP BY question_id");
  // In SQLite, plain columns beside a single MAX() come from the row that holds the maximum. That
  // is why answer_json and answered_at belong to the newest answer, although only question_id is
  // grouped.
  while (st.step()) {
    std::string qid = st.get_text(0);
    // Rows for questions that are no longer in the bank stay stored but are left out.
    if (!QUESTIONS().count(qid)) continue;
    ordered_json a = ordered_json::parse(st.get_text(2), nullptr, false);
    // Text that doesn't parse becomes null instead of failing the whole response. The entry is
    // kept, so the question still counts as answered.
    if (a.is_discarded()) a = nullptr;
    out.emplace(std::move(qid), Current{std::move(a), st.get_text(3)});
  }
  return out;
}

// Counts by question id, whichever session the answer was given in. An empty list is complete at
// 100 percent, in line with percent().
ordered_json progress(const std::vector<std::string>& ids, const std::unordered_map<std::string, Current>& current) {
  int answered = 0;
  for (const auto& id : ids) answered += current.count(id) ? 1 : 0;
  const int total = static_cast<int>(ids.size());
  return ordered_json{{"answered", answered}, {"total", total}, {"complete", answered == total},
                      {"percent", percent(answered, total)}};
}

// The JSON form of a question, the same for reading a session and for the reply to an answer. A
// null current means unanswered and yields null for both answer and answered_at; the values are
// copied, so the caller may pass a local.
ordered_json payload(const Question& q, const Current* current) {
  ordered_json opts = ordered_json::array();
  for (const auto& o : q.options) opts.push_back({{"id", o.id}, {"label", o.label}});
  return ordered_json{{"id", q.id},
                      {"session_id", q.session_id},
                      {"prompt", q.prompt},
                      {"why", q.why},
                      {"kind", q.kind},
                      {"options", std::move(opts)},
                      {"max_selections", q.max_selections ? ordered_json(*q.max_selections) : ordered_json(nullptr)},
                      {"placeholder", q.placeholder},
                      {"tier", q.tier},
                      {"answer", current ? current->answer : ordered_json(nullptr)},
                      {"answered_at", current ? ordered_json(current->answered_at) : ordered_json(nullptr)}};
}

bool offered(const Question& q, const std::string& id) {
  return std::any_of(q.options.begin(), q.options.end(), [&](const Option& o) { return o.id == id; });
}

// Counts UTF-8 characters by skipping continuation bytes, which have the form 10xxxxxx. "é" is the
// bytes C3 A9: C3 counts, A9 doesn't, giving 1.
std::size_t code_points(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// Returns the answer in the form to be stored or throws Invalid. It runs before anything is
// written, and the projections rely on it: a single choice is a string, a multiple choice an array
// of strings.
ordered_json validated(const Question& q, const ordered_json& answer) {
  if (q.kind == "single") {
    if (!answer.is_string() || !offered(q, answer.get<std::string>()))
      throw Invalid("answer must be one of the offered choices");
    return answer;
  }
  if (q.kind == "multi") {
    if (!answer.is_array() || answer.empty()) throw Invalid("answer must contain at least one offered choice");
    ordered_json kept = ordered_json::array();
    std::set<std::string> seen;
    for (const auto& v : answer) {
      if (!v.is_string() || !offered(q, v.get<std::string>()))
        throw Invalid("answer contains a choice that was not offered");
      // Repeats are dropped and the first occurrence keeps its place: ["a","b","a"] becomes
      // ["a","b"]. The limit below is applied to this shortened list, so with a maximum of 2 that
      // answer passes.
      if (seen.insert(v.get<std::string>()).second) kept.push_back(v);
    }
    if (q.max_selections && static_cast<int>(kept.size()) > *q.max_selections)
      throw Invalid("choose no more than " + std::to_string(*q.max_selections));
    return kept;
  }
  if (q.kind == "text") {
    if (!answer.is_string()) throw Invalid("answer must be non-empty text");
    const std::string raw = answer.get<std::string>();
    const std::string text = privacy::strip(raw);
    if (text.empty()) throw Invalid("answer must be non-empty text");
    // The length is measured on the text as sent, so surrounding whitespace that strip() removes
    // still counts towards the limit.
    if (code_points(raw) > MAX_TEXT_ANSWER) throw Invalid("answer is too long");
    return text;
  }
  throw Invalid("unsupported question type");
}

// Replaces the goals from the previous priorities answer with those of the new one. It has to run
// inside the caller's transaction, otherwise a failure halfway could leave the old goals
// superseded without successors.
void project_goals(Db& con, const ordered_json& chosen, std::int64_t answer_id, const std::string& now) {
  // The reference is searched for with its JSON quotes, so a longer reference that merely starts
  // with the same text doesn't match. Goals whose evidence lacks it are left alone.
  for (const auto& r : con.query("SELECT id FROM goals WHERE status = 'active' AND instr(evidence, ?) > 0 ORDER BY id",
                                 {std::string("\"") + GOAL_REF + "\""}))
    graph::update(con, "goals", graph::RecordKey(r.get_int("id")), ordered_json{{"status", "superseded"}});
  for (const auto& v : chosen) {
    const std::string option = v.get<std::string>();
    const auto* g = std::find_if(std::begin(GOAL_OPTIONS), std::end(GOAL_OPTIONS),
                                 [&](const GoalOption& o) { return option == o.option; });
    // Choices such as "not_sure" have no goal. An answer of ["health","not_sure"] creates one
    // goal, and ["not_sure"] alone creates none but still retires the earlier ones.
    if (g == std::end(GOAL_OPTIONS)) continue;
    graph::insert(con, "goals",
                  ordered_json{{"title", g->title},
                               {"domain", g->domain},
                               {"priority", "high"},
                               {"status", "active"},
                               {"created_at", now},
                               {"purpose", "Selected as something to protect in this phase"},
                               {"desired_outcome", ""},
                               {"next_action", ""},
                               {"obstacle", ""},
                               {"confidence", 1.0},
                               {"evidence", ordered_json::array({GOAL_REF, "guided-answer:" + std::to_string(answer_id)})},
                               {"user_confirmed", 1}});
  }
}

// Writes both estimates for the chosen capacity, citing the answer row as evidence: "essentials"
// sets overload_risk to 0.72 and strain to 0.7.
void project_capacity(Db& con, const std::string& option, std::int64_t answer_id, const std::string& now) {
  const auto* c = std::find_if(std::begin(CAPACITY_TO_STATES), std::end(CAPACITY_TO_STATES),
                               [&](const CapacityStates& s) { return option == s.option; });
  if (c == std::end(CAPACITY_TO_STATES)) return;
  for (const auto& [key, value] : {std::pair<const char*, double>{"overload_risk", c->overload_risk},
                                   std::pair<const char*, double>{"strain", c->strain}})
    graph::put(con, "state_estimates",
               ordered_json{{"state_key", key},
                            {"value", value},
                            {"confidence", 1.0},
                            {"evidence_refs", ordered_json::array({"guided-answer:" + std::to_string(answer_id)})},
                            {"user_confirmed", 1},
                            {"updated_at", now}});
}

// A broken library never serves: the checks run once, when the library is
// first used, and a failure is raised to every use after it.
void ensure_checked() {
  // If check_library throws, the static stays uninitialised, so the next call runs the checks
  // again and throws again. Once they pass, later calls cost next to nothing.
  static const bool checked = (check_library(BANK(), SESSIONS(), ONBOARDING_QUESTION_IDS()), true);
  (void)checked;
}

}  // namespace

const Option& NOT_SURE() {
  static const Option o{"not_sure", "I'm not sure"};
  return o;
}

const Option& OTHER() {
  static const Option o{"other", "Something else"};
  return o;
}

// Shared by the "@domains" and "@d14" shorthands. New domains belong before "other", because
// "@d14" cuts off the last entry.
const std::vector<Option>& LIFE_DOMAINS() {
  static const std::vector<Option> d = {
      {"work", "Work"},       {"study", "Study"},         {"health", "Health and energy"},
      {"home", "Home"},       {"money", "Money and administration"}, {"partner", "Partner"},
      {"family", "Family"},   {"caring", "Caring responsibilities"}, {"friends", "Friends"},
      {"community", "Community"}, {"creativity", "Creativity"}, {"leisure", "Leisure"},
      {"growth", "Personal growth"}, {"inner", "Faith or inner life"}, {"other", "Something else"}};
  return d;
}

// Core questions of all blocks come before any deep ones, so each session also lists its core
// questions first. The vector is never changed after it is built, which keeps the pointers held by
// QUESTIONS() valid.
const std::vector<Question>& BANK() {
  static const std::vector<Question> b = [] {
    std::vector<Question> out;
    for (const auto& block : bank::BLOCKS())
      for (const auto& s : block.core) out.push_back(question_of(s, block.session_id, "core"));
    for (const auto& block : bank::BLOCKS())
      for (const auto& s : block.deep) out.push_back(question_of(s, block.session_id, "deep"));
    return out;
  }();
  return b;
}

// For a repeated id, emplace keeps the first question; check_library is what rejects such a bank.
const std::map<std::string, const Question*>& QUESTIONS() {
  static const std::map<std::string, const Question*> m = [] {
    std::map<std::string, const Question*> out;
    for (const auto& q : BANK()) out.emplace(q.id, &q);
    return out;
  }();
  return m;
}

// Collects question ids by scanning the bank for each row, so they keep bank order.
const std::vector<Session>& SESSIONS() {
  static const std::vector<Session> s = [] {
    std::vector<Session> out;
    for (const auto& r : SESSION_ROWS) {
      Session session{r.id, r.shelf, r.title, r.summary, r.minutes, {}};
      for (const auto& q : BANK())
        if (q.session_id == session.id) session.question_ids.push_back(q.id);
      out.push_back(std::move(session));
    }
    return out;
  }();
  return s;
}

const std::map<std::string, const Session*>& SESSION_BY_ID() {
  static const std::map<std::string, const Session*> m = [] {
    std::map<std::string, const Session*> out;
    for (const auto& s : SESSIONS()) out.emplace(s.id, &s);
    return out;
  }();
  return m;
}

// The playlist in the order it is asked. These questions remain part of their own sessions, and
// check_library requires each to exist and be core.
const std::vector<std::string>& ONBOARDING_QUESTION_IDS() {
  static const std::vector<std::string> ids = {
      "life.active_domains", "life.attention_domains", "responsibility.kinds", "capacity.current",
      "capacity.constraints", "priorities.protect",    "work.start",           "work.overload",
      "help.overload",       "help.drift",             "help.change",          "help.uncertainty"};
  return ids;
}

// Takes its inputs as parameters and reads no database. Each of the three checks gathers all its
// offenders before throwing, so one message names every id that breaks that rule; a later check
// runs only if the earlier ones pass.
void check_library(const std::vector<Question>& bank, const std::vector<Session>& sessions,
                   const std::vector<std::string>& onboarding) {
  std::set<std::string> seen;
  std::vector<std::string> repeated;
  for (const auto& q : bank)
    if (!seen.insert(q.id).second) repeated.push_back(q.id);
  if (!repeated.empty()) throw std::runtime_error("duplicate Guided Session question id: " + joined(repeated));
  std::vector<std::string> not_core;
  for (const auto& id : onboarding) {
    auto it = std::find_if(bank.begin(), bank.end(), [&](const Question& q) { return q.id == id; });
    // An id missing from the bank is reported here as well, which is what lets session_detail look
    // up onboarding ids with at().
    if (it == bank.end() || it->tier != "core") not_core.push_back(id);
  }
  if (!not_core.empty()) throw std::runtime_error("onboarding may only draw core questions: " + joined(not_core));
  std::vector<std::string> thin;
  for (const auto& s : sessions) {
    // Counts what remains for someone who has finished onboarding: a session of 6 questions with 2
    // in the playlist has 4 left.
    int left = 0;
    for (const auto& id : s.question_ids)
      left += std::find(onboarding.begin(), onboarding.end(), id) == onboarding.end() ? 1 : 0;
    if (left < MIN_UNSKIMMED_QUESTIONS) thin.push_back(s.id);
  }
  if (!thin.empty())
    throw std::runtime_error(
        "these sessions have too little left after onboarding skims them, so they are a form rather than a session: " +
        joined(thin));
}

// Rounds to the nearest whole percent in integer arithmetic, with exact halves going to the even
// number. For 1 of 8, 100 / 8 is 12 with rest 4, an exact half, and 12 is even, so it stays 12.
// For 3 of 8, 37.5 goes to 38, and 2 of 3 gives 67.
int percent(int answered, int total) {
  if (total <= 0) return 100;
  const long long n = static_cast<long long>(answered) * 100;
  long long q = n / total;
  const long long twice_rest = 2 * (n % total);
  if (twice_rest > total || (twice_rest == total && q % 2 == 1)) ++q;
  return static_cast<int>(q);
}

// The overview of all sessions with progress but without the questions themselves, which
// session_detail supplies.
ordered_json library(Db& con) {
  ensure_checked();
  const auto current = current_answers(con);
  ordered_json sessions = ordered_json::array();
  for (const auto& s : SESSIONS())
    sessions.push_back(ordered_json{{"id", s.id},
                                    {"shelf", s.shelf},
                                    {"title", s.title},
                                    {"summary", s.summary},
                                    {"minutes", s.minutes},
                                    {"progress", progress(s.question_ids, current)}});
  return ordered_json{{"version", 1},
                      {"sessions", std::move(sessions)},
                      {"onboarding",
                       {{"id", ONBOARDING_ID},
                        {"title", ONBOARDING_TITLE},
                        {"summary", "A short mix of the load-bearing questions from the full library."},
                        {"question_ids", ONBOARDING_QUESTION_IDS()},
                        {"progress", progress(ONBOARDING_QUESTION_IDS(), current)}}}};
}

ordered_json session_detail(Db& con, const std::string& session_id) {
  ensure_checked();
  // Points into one of the static lists, so it stays valid without a copy.
  const std::vector<std::string>* ids = nullptr;
  ordered_json out;
  if (session_id == ONBOARDING_ID) {
    ids = &ONBOARDING_QUESTION_IDS();
    out = ordered_json{{"id", ONBOARDING_ID},
                       {"title", ONBOARDING_TITLE},
                       {"summary", "A baseline drawn from the full session library."},
                       {"shelf", "meta"},
                       {"minutes", 8}};
  } else {
    auto it = SESSION_BY_ID().find(session_id);
    // Thrown before the answers are read, so an unknown id costs no query.
    if (it == SESSION_BY_ID().end()) throw NotFound("session not found");
    const Session& s = *it->second;
    ids = &s.question_ids;
    out = ordered_json{{"id", s.id}, {"title", s.title}, {"summary", s.summary}, {"shelf", s.shelf},
                       {"minutes", s.minutes}};
  }
  const auto current = current_answers(con);
  out["progress"] = progress(*ids, current);
  ordered_json questions = ordered_json::array();
  for (const auto& id : *ids) {
    auto c = current.find(id);
    questions.push_back(payload(*QUESTIONS().at(id), c == current.end() ? nullptr : &c->second));
  }
  out["questions"] = std::move(questions);
  return out;
}

// Records an answer given in a session or in onboarding and returns the question as it now stands.
// All checks come before the transaction, so a rejected answer adds no answer row.
ordered_json answer_question(Db& con, const std::string& question_id, const ordered_json& answer,
                             const std::string& source_session_id, const util::Clock& clock) {
  ensure_checked();
  auto qit = QUESTIONS().find(question_id);
  if (qit == QUESTIONS().end()) throw NotFound("question or session not found");
  const Question& q = *qit->second;
  // An onboarding answer is stored with the playlist as its source and the question's own session
  // as canonical. Outside onboarding the two must be the same.
  const bool playlist = source_session_id == ONBOARDING_ID;
  if (!playlist && !SESSION_BY_ID().count(source_session_id)) throw NotFound("question or session not found");
  if (playlist) {
    const auto& ids = ONBOARDING_QUESTION_IDS();
    if (std::find(ids.begin(), ids.end(), q.id) == ids.end()) throw Invalid("question is not part of onboarding");
  } else if (q.session_id != source_session_id) {
    throw Invalid("question does not belong to that session");
  }
  ordered_json value = validated(q, answer);
  // Free text becomes a confirmed belief that prompts may quote: a person it
  // introduces ("my sister Jo Marsh") is vaulted, vaulted names become their
  // aliases and names the recogniser finds are proposed to the owner
  // (quarantine), before anything is stored.
  if (q.kind == "text") value = privacy::vault_owner_text(con, value.get<std::string>());
  // Serialised after the text has been through the vault, and used for both the answer row and the
  // profile, so the two hold identical text.
  const std::string answer_json = util::json_text(value, util::JsonForm::Readable, util::NonAscii::Keep);
  // The row this answer replaces. Earlier rows are kept, which makes the answers a chain of
  // history; for a first answer MAX(id) is NULL.
  const auto supersedes =
      con.scalar_int("SELECT MAX(id) FROM guided_session_answers WHERE question_id = ?", {q.id});
  const std::string now = util::iso_utc(clock.now());

  // From here the answer row, the profile entry and the projections are stored together or not at
  // all.
  con.begin_immediate();
  try {
    con.exec("INSERT INTO guided_session_answers(question_id, canonical_session_id, source_session_id, answer_json, "
             "confidence, user_confirmed, evidence, answered_at, supersedes_id) VALUES (?, ?, ?, ?, 1.0, 1, '[]', ?, ?)",
             {q.id, q.session_id, source_session_id, answer_json, now, supersedes});
    // Read before the graph calls, since another insert on this connection would change it. The
    // evidence names the row's own id, known only after the insert, hence the '[]' placeholder and
    // the update: row 42 gets ["guided-answer:42"].
    const std::int64_t id = con.last_insert_rowid();
    const ordered_json evidence = ordered_json::array({"guided-answer:" + std::to_string(id)});
    con.exec("UPDATE guided_session_answers SET evidence = ? WHERE id = ?", {util::readable_json(evidence), id});
    graph::put(con, "person_profile",
               ordered_json{{"key", "guided." + q.id},
                            {"value", answer_json},
                            {"confidence", 1.0},
                            {"user_confirmed", 1},
                            {"evidence", evidence},
                            {"updated_at", now}});
    // The projections depend on the question's kind. If "capacity.current" became a multiple
    // choice, get<std::string>() would throw on the array and the whole answer would be rolled
    // back.
    if (q.id == "priorities.protect") project_goals(con, value, id, now);
    if (q.id == "capacity.current") project_capacity(con, value.get<std::string>(), id, now);
    con.commit();
    // The reply is built from the values just stored, without reading them back, so for free text
    // the caller sees the vaulted version.
    Current c{value, now};
    return payload(q, &c);
  } catch (...) {
    // Undoes the partial writes and passes the original exception on to the caller.
    con.rollback();
    throw;
  }
}

}  // namespace kavio::interview::guided_sessions
