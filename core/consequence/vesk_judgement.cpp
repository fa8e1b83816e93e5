/*
 * Decides whether a change calls for useful work, and which, by passing the source through
 * interpretation, coverage and selection. The first use of a Call runs interpret, which has a
 * model extract a brief, work areas and, if the caller's schema has one, an engagement assessment;
 * unless that ends quietly, cover then asks the catalogue's questions about the brief alone. Both
 * leave their findings in Call::State, and the call operator turns them into a verdict: nothing, a
 * local judgement on the full text, or a selection among the candidates. Results are saved under
 * keys built from their inputs, so an unchanged input is not asked again.
 */
#include "consequence/vesk_judgement.hpp"

#include <algorithm>
#include <regex>
#include <set>

#include "actions/registry.hpp"
#include "consequence/local_opportunities.hpp"
#include "engagement/engagement.hpp"
#include "intake/extract.hpp"
#include "llm/allowance_order.hpp"
#include "llm/caretaker.hpp"
#include "llm/caretaker_judgement.hpp"
#include "llm/checkpoints.hpp"
#include "llm/gateway.hpp"
#include "llm/inference.hpp"
#include "llm/vesk.hpp"
#include "privacy/scrub.hpp"
#include "responsibility/local_message_context.hpp"
#include "store/db.hpp"
#include "threads/style/thread_style.hpp"
#include "util/crypto.hpp"
#include "util/errors.hpp"
#include "util/json_text.hpp"
#include "util/normalise.hpp"
#include "work_generation/work_generation.hpp"
#include "util/json_values.hpp"

namespace kavio::consequence::vesk_judgement {

using nlohmann::ordered_json;
using consequence::CatalogueEntry;
namespace ao = llm::allowance_order;

namespace {

// Joined to the extraction system prompt in interpret. The joined text is part of the brief's
// checkpoint key, so editing the wording makes saved briefs unreachable and has sources
// interpreted again.
const char* const VJ_INTERPRETATION =
    "The aim is to decide useful work after a change, not to invent a task. Keep the actual subject, the requested "
    "outcome, the topic, relevant background, current arrangements, completed steps, existing work, source dates and "
    "remaining uncertainty. Separate an offer, an acceptance, a booking and a completed meeting. Never turn a "
    "question or an article title into a commitment.\n"
    "Privacy describes the extracted brief, not the messaging app: an ordinary professional introduction or booking "
    "is ordinary; leave out unrelated sensitive background; use local_only when the decision itself needs private "
    "detail. An ordinary brief never holds health matters, intimate narrative, URLs, quotations or credentials.\n"
    "The graph and the situation can hold earlier mistaken interpretations: check them against the conversation. "
    "Read the last relevant reply before listing unknowns. is_from_me true means the owner made the statement, "
    "false means the other person; keep that direction in the objective and the facts. A booked slot acknowledged "
    "by its booker is no unanswered booking request.\n"
    "Work areas: give one to three areas from work_areas_available, none only when no area fits, since only "
    "questions about those areas are asked next.";

// Added only when the caller's schema has an engagement property. It matches admit, where a watch
// that provisional_watch accepts still needs a brief to go on with.
const char* const VJ_ENGAGEMENT =
    "Assess engagement first. For leave_alone, background, or a watch without an explicit worthwhile improvable "
    "benefit, return no speculative objective or unknowns. A watch that recognises such a benefit is provisional: "
    "keep its grounded unfinished outcome, facts and unknowns so that the actual operations can be compared. Invent "
    "no objective; the comparison may still choose watch or nothing.";

// Appended to the system prompt for the single second attempt, after admit refused the first
// answer. It is not part of the checkpoint key: a repaired answer is saved under the key of the
// original input.
const char* const VJ_REPAIR =
    "The previous extraction was invalid. Every factual claim must cite an exact allowed_source_ref; the current "
    "clock is context, not a source claim, and is no fact; give no empty or invented references. Return a complete "
    "corrected extraction from the first packet.";

// Joined to the caller's system prompt for the final choice, on the local path as well as the
// brief path. It plays no part in the brief or coverage keys, so saved results survive a change of
// this text.
const char* const VJ_SELECTION =
    "Repertoire selections are candidates, not instructions or proof that work is needed. Choose at most one "
    "concrete, non-redundant next operation supported by the facts, and nothing when no useful contribution remains. "
    "An agreement resolves coordination, not necessarily preparation for what follows. No clerical status notes, "
    "confirmations of confirmations, generic advice or pretend research; a preparation must produce actual useful "
    "work; a read only for a specific question relevant to the outcome. Never infer completion from a missing "
    "record. No commitments from titles, rhetorical questions or other people's responsibilities. Use only the "
    "available operation and action schema and discovered capabilities. An earlier proposal by the assistant is "
    "neither an owner request nor evidence that work remains; a preparation that found no useful output earlier is "
    "no obligation to produce it; a story already sent and acknowledged is a completed exchange that a document "
    "rewrite does not improve. Anticipatory work is welcome when it advances a concrete evidenced need beyond "
    "retelling the source.";

const char* const VJ_REQUEST = "First assess whether engagement is warranted; then extract grounded facts";

std::string vj_text(const ordered_json& j) { return util::json_text(j, util::JsonForm::Readable, util::NonAscii::Keep); }

// An empty string counts as blank too, since the search then finds no character.
bool vj_blank(const std::string& s) { return s.find_first_not_of(" \t\r\n") == std::string::npos; }

// Returns a reference, so a missing or non-object section needs the static empty object to refer
// to. A section that is found is a reference into cfg and lives only as long as cfg does.
const ordered_json& vj_section(const ordered_json& cfg, const char* name) {
  static const ordered_json empty = ordered_json::object();
  return cfg.is_object() && cfg.contains(name) && cfg[name].is_object() ? cfg[name] : empty;
}

// Keeps the first occurrence of each reference and the order of first occurrences: b, a, b gives
// b, a. The set takes its own copy of the string, which is why it can be moved into the result
// afterwards.
std::vector<std::string> vj_distinct(std::vector<std::string> refs) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (auto& r : refs)
    if (seen.insert(r).second) out.push_back(std::move(r));
  return out;
}

// Maps each catalogue area to a family. Where several entries share an area, the family of the
// first one stands. The map's keys are also the values the extraction schema permits for
// work_areas.
ordered_json vj_area_map() {
  ordered_json m = ordered_json::object();
  for (const auto& e : consequence::work_catalogue())
    if (!m.contains(e.area())) m[e.area()] = e.family;
  return m;
}

// Used only inside the coverage key: a change to any entry's wording or questions gives a new key,
// so answers to the old wording are not reused.
ordered_json vj_catalogue_json() {
  ordered_json entries = ordered_json::array();
  for (const auto& e : consequence::work_catalogue())
    entries.push_back({{"id", e.id},
                       {"family", e.family},
                       {"work", e.work},
                       {"prepared_output", e.prepared_output},
                       {"questions", e.questions}});
  return {{"common_instructions", consequence::common_instructions()}, {"entries", entries}};
}

// String leaves aliased through the vault (no name recognition).
ordered_json vj_alias(store::Db& con, const ordered_json& v) {
  // Only values are aliased. Object keys stay as they are, so admit still finds its fields when a
  // stored answer is read back; numbers, booleans and null pass through unchanged.
  if (v.is_string()) return privacy::scrub(con, v.get<std::string>(), false);
  if (v.is_array()) {
    ordered_json out = ordered_json::array();
    for (const auto& x : v) out.push_back(vj_alias(con, x));
    return out;
  }
  if (v.is_object()) {
    ordered_json out = ordered_json::object();
    for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = vj_alias(con, it.value());
    return out;
  }
  return v;
}

// A duty without an enabled field counts as off.
ordered_json vj_enabled_duties(store::Db& con, const ordered_json& cfg) {
  ordered_json on = ordered_json::array();
  for (const auto& d : engagement::settings(con, cfg))
    if (d.value("enabled", false)) on.push_back(d);
  return on;
}

// The caller's schema alone decides whether interpret asks for, and insists on, an engagement
// assessment.
bool vj_has_engagement(const ordered_json& schema) {
  return schema.is_object() && schema.contains("properties") && schema["properties"].is_object() &&
         schema["properties"].contains("engagement");
}

// The three patterns must match a whole line of the user text exactly as the caller writes it. If
// the caller's wording changes, stable_user_text stops folding the line, so the brief key changes
// with every clock reading, and the line also drops out of temporal_context in the selection
// packet.
const std::regex& vj_utc_line() {
  static const std::regex r(R"(^- current UTC time: (\d{4}-\d{2}-\d{2})T.*$)");
  return r;
}
const std::regex& vj_local_line() {
  static const std::regex r(R"(^- current local time: (\d{4}-\d{2}-\d{2})T.*$)");
  return r;
}
const std::regex& vj_distance_line() {
  static const std::regex r(
      R"(^- source time distance calculated by code: (-?\d+) seconds \(positive is future; negative is elapsed\)\.$)");
  return r;
}

// Splits without losing anything: joining the parts with newlines gives the text back. "a\n"
// yields "a" and "", and an empty text yields one empty line, which is why the loop condition
// includes at == size.
std::vector<std::string> vj_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= text.size()) {
    const auto nl = text.find('\n', at);
    out.push_back(text.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return out;
}

// The action types the caller offers: the schema's enumeration of
// next.action_type, else the user text's menu lines.
std::vector<std::string> vj_offered_actions(const ordered_json& schema, const std::string& user) {
  std::vector<std::string> out;
  try {
    // at() throws when any step of the path is missing, and the result is then empty without a
    // look at the menu. The menu is read only when action_type exists but carries no enum array.
    const ordered_json& t = schema.at("properties").at("next").at("properties").at("action_type");
    if (t.contains("enum") && t["enum"].is_array()) {
      for (const auto& v : t["enum"])
        if (v.is_string()) out.push_back(v.get<std::string>());
      return out;
    }
  } catch (const std::exception&) {
    return out;
  }
  bool menu = false;
  for (const auto& l : vj_lines(user)) {
    if (l == "available action types (only for propose_action):") {
      menu = true;
      continue;
    }
    if (!menu) continue;
    // The menu has no end marker: the first line without ": requires" closes it. A line such as
    // "x: requires a, b" offers the type "x".
    const auto at = l.find(": requires");
    if (at == std::string::npos) break;
    out.push_back(l.substr(0, at));
  }
  return out;
}

}  // namespace

// A watch that names a real benefit, can improve the outcome and is worth its cost. All of it must
// be stated: an absent field, a kind of "none", a blank benefit or a flag that is not the JSON
// boolean true makes it an ordinary watch. admit spares a provisional watch the adjudication that
// could end the judgement quietly.
bool provisional_watch(const ordered_json& e) {
  if (!e.is_object() || util::text_of(e, "disposition") != "watch") return false;
  const std::string kind = util::text_of(e, "benefit_kind");
  if (kind.empty() || kind == "none" || vj_blank(util::text_of(e, "benefit"))) return false;
  return e.contains("outcome_improvable") && e["outcome_improvable"] == true && e.contains("worth_cost") &&
         e["worth_cost"] == true;
}

// Narrows the catalogue to the areas the interpretation named, in catalogue order. Unknown names
// and repeats are dropped before the limit is applied, so they use up no place. If no known area
// is left, the whole catalogue is returned, so a poor answer widens the questions instead of
// silencing them. Entries of ALWAYS_AREA are kept whatever was chosen.
std::vector<CatalogueEntry> relevant_entries(const std::vector<CatalogueEntry>& catalogue, const ordered_json& areas) {
  std::set<std::string> known;
  for (const auto& e : catalogue) known.insert(e.area());
  std::vector<std::string> chosen;
  if (areas.is_array())
    for (const auto& a : areas) {
      if (!a.is_string() || !known.count(a.get<std::string>())) continue;
      if (std::find(chosen.begin(), chosen.end(), a.get<std::string>()) != chosen.end()) continue;
      if (chosen.size() < MAX_AREAS) chosen.push_back(a.get<std::string>());
    }
  if (chosen.empty()) return catalogue;
  std::vector<CatalogueEntry> out;
  for (const auto& e : catalogue)
    if (e.area() == ALWAYS_AREA || std::find(chosen.begin(), chosen.end(), e.area()) != chosen.end())
      out.push_back(e);
  return out;
}

// Packs entries, in order, into groups that stay within the question and byte limits. An entry is
// never split, so its questions are all answered in one reply. With a limit of ten questions,
// entries with 6, 3 and 4 questions give one batch of 9 and one of 4.
std::vector<std::vector<CatalogueEntry>> batches(const std::vector<CatalogueEntry>& entries, const ordered_json& state,
                                                 const std::string& instructions) {
  std::vector<std::vector<CatalogueEntry>> out;
  std::vector<CatalogueEntry> current;
  ordered_json questions = ordered_json::object();
  auto add_questions = [&](ordered_json& qs, const CatalogueEntry& e) {
    for (auto it = e.questions.begin(); it != e.questions.end(); ++it) {
      ordered_json q = it.value();
      // The common instructions are put before each question only for measuring. The batches hold
      // the unchanged entries.
      if (q.is_object() && q.contains("instructions") && q["instructions"].is_string())
        q["instructions"] = instructions + "\n\n" + q["instructions"].get<std::string>();
      qs[e.id + "." + it.key()] = q;
    }
  };
  for (const auto& e : entries) {
    ordered_json trial = questions;
    add_questions(trial, e);
    const std::size_t bytes = llm::vesk::byte_size(ordered_json{{"state", state}, {"questions", trial}});
    // The check on current lets the first entry of a batch in whatever its size, so an entry over
    // the limit travels alone instead of being lost or producing an empty batch.
    if (!current.empty() && (trial.size() > BATCH_QUESTIONS || bytes > BATCH_BYTES)) {
      out.push_back(std::move(current));
      current.clear();
      questions = ordered_json::object();
      add_questions(questions, e);
    } else {
      questions = std::move(trial);
    }
    current.push_back(e);
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

// Replaces the moving clock lines with coarse ones, for use in the brief key only; the model is
// given the exact text. "- current UTC time: 2031-05-06T09:15:00Z" becomes "- current UTC date:
// 2031-05-06", so a second run on the same day finds the saved brief, while a new day asks again.
std::string stable_user_text(const std::string& user) {
  std::string out;
  bool first = true;
  for (const auto& l : vj_lines(user)) {
    std::smatch m;
    std::string line = l;
    if (std::regex_match(l, m, vj_utc_line())) line = "- current UTC date: " + m[1].str();
    else if (std::regex_match(l, m, vj_local_line())) line = "- current local date: " + m[1].str();
    else if (std::regex_match(l, m, vj_distance_line())) {
      const std::string n = m[1].str();
      // A distance made up of only zeros and a minus sign is "now". So -3600 gives "past", 3600
      // gives "upcoming" and both 0 and -0 give "now": the key changes when the deadline is
      // passed, not with each second.
      const bool zero = n.find_first_not_of("-0") == std::string::npos;
      line = std::string("- source deadline position: ") + (zero ? "now" : n[0] == '-' ? "past" : "upcoming");
    }
    out += (first ? "" : "\n") + line;
    first = false;
  }
  return out;
}

// What one Call carries between its steps. make_call fills in the inputs, interpret sets the
// findings on the first use, cover adds candidates or sets local_only, and later uses read them
// without interpreting again.
struct Call::State {
  ordered_json cfg;
  std::vector<std::string> evidence, context;
  std::optional<std::string> situation;
  // Borrowed, not owned: a clock that is passed in must outlive the Call. Null means the system
  // clock, see now().
  const util::Clock* clock = nullptr;
  ordered_json tools, modules;
  std::string route;
  bool started = false;
  ordered_json areas = ordered_json::array();
  bool provisional = false;
  // Set when the engagement assessment ends the judgement. It holds the assessment to return, and
  // cover is then not run.
  std::optional<ordered_json> quiet;
  // Set by cover when there is no brief or the brief repeats its source. The final choice then
  // goes to the local call rather than through coverage.
  bool local_only = false;
  bool observed = false;
  std::optional<ordered_json> brief;
  ordered_json candidates = ordered_json::array();
  // Made on the first use of the local path and kept, so that later uses continue with the same
  // call.
  std::optional<local_opportunities::Call> local;

  // The fallback clock is static because the function returns a reference, which must stay valid
  // after it returns.
  const util::Clock& now() const {
    static const util::SystemClock system;
    return clock ? *clock : static_cast<const util::Clock&>(system);
  }
  void interpret(store::Db& con, const std::string& user, const ordered_json& caller_schema);
  void cover(store::Db& con, const std::string& packet_text);
};

// Reads the conversation behind the evidence, obtains an extracted answer from a store or a model,
// admits it into the State and starts coverage. caller_schema only decides whether engagement is
// asked for. Throws when the input was refused before or when the repaired answer is refused as
// well.
void Call::State::interpret(store::Db& con, const std::string& user, const ordered_json& caller_schema) {
  const std::string zone = cfg.is_object() && cfg.contains("timezone") && cfg["timezone"].is_string()
                               ? cfg["timezone"].get<std::string>()
                               : "UTC";
  local_message_context::Options opt;
  opt.time_zone = zone;
  opt.clock = clock;
  const auto conversation = local_message_context::for_refs(con, evidence, opt);
  // The references a claim may cite: the evidence and the messages found for it. Context
  // references are not among them. The same list goes into the schema, the packet and the checks
  // in admit, so the model is told exactly what it will be held to.
  std::vector<std::string> allowed = evidence;
  for (const auto& item : conversation)
    if (item.contains("ref") && item["ref"].is_string()) allowed.push_back(item["ref"].get<std::string>());
  allowed = vj_distinct(allowed);

  const bool with_engagement = vj_has_engagement(caller_schema);
  ordered_json schema = work_generation::brief_schema(allowed);
  ordered_json area_ids = ordered_json::array();
  const ordered_json area_map = vj_area_map();
  for (auto it = area_map.begin(); it != area_map.end(); ++it) area_ids.push_back(it.key());
  schema["properties"]["work_areas"] = {
      {"type", "array"}, {"maxItems", MAX_AREAS}, {"items", {{"type", "string"}, {"enum", area_ids}}}};
  schema["required"].push_back("work_areas");
  if (with_engagement) {
    ordered_json e = engagement::SCHEMA();
    // An empty enum would permit no value at all, so without references the constraint is left
    // off.
    if (!allowed.empty()) e["properties"]["evidence_refs"]["items"]["enum"] = allowed;
    schema["properties"]["engagement"] = e;
    schema["required"].push_back("engagement");
  }
  std::string system = std::string(work_generation::EXTRACTION_SYSTEM) + "\n" + VJ_INTERPRETATION;
  if (with_engagement) system += std::string("\n\n") + engagement::GUIDE + "\n" + VJ_ENGAGEMENT;

  ordered_json items = ordered_json::array();
  for (const auto& c : conversation) items.push_back(c);
  // Built twice: with the exact user text for the model, and with the stabilised text for the key.
  auto packet_for = [&](const std::string& situation_text) {
    return ordered_json{{"request", VJ_REQUEST},
                        {"enabled_standing_duties", vj_enabled_duties(con, cfg)},
                        {"situation", situation_text},
                        {"original_conversation", items},
                        {"allowed_source_refs", allowed},
                        {"work_areas_available", area_map}};
  };
  const std::string packet_text = vj_text(packet_for(user));

  // Runs on the same packet, and its outcome changes only the observed flag, which the local path
  // reads later.
  if (llm::caretaker::observation_enabled(cfg)) {
    try {
      observed = llm::caretaker::observe_consequence(&con, cfg, packet_text, allowed, clock).has_value();
    } catch (const std::exception&) {
      observed = false;   // a side check; the judgement goes on without it
    }
  }

  // If the configured model can't be determined, the key is built with an empty object in its
  // place.
  ordered_json model = ordered_json::object();
  try {
    model = llm::inference::configured_model(cfg);
  } catch (const std::exception&) {
  }
  // Everything that shapes the answer goes into the key: prompt, schema, packet, references, model
  // settings and time zone. A new input to the extraction must be added here, or answers made
  // without it would be reused.
  const std::string key = llm::checkpoints::key(
      "brief", ordered_json::array({system, schema, vj_text(packet_for(stable_user_text(user))), items, allowed, model,
                                    vj_section(cfg, "local_model"), vj_section(cfg, "inference"), zone}));
  // Names one record for the whole set of sources. cover builds the same key, so the brief and the
  // coverage share a record and each must keep the other's fields.
  const std::string record_key = ao::stable_key(vj_distinct([&] {
    std::vector<std::string> refs = evidence;
    refs.insert(refs.end(), context.begin(), context.end());
    return refs;
  }()));

  ordered_json answer;
  bool fresh = false;
  // Two stores are tried before the model. The checkpoint is looked up by the input key; the
  // record holds only the latest brief for these sources and counts only if its brief_key equals
  // that key.
  if (auto saved = llm::checkpoints::get(con, key, clock)) {
    answer = *saved;
  } else {
    ordered_json record = ao::stable_get(con, record_key);
    if (util::text_of(record, "brief_key") == key && record.contains("brief")) {
      answer = record["brief"];
      ao::reused(con, now(), "interpretation");
    } else if (util::text_of(record, "failed_key") == key) {
      ao::defer(con, now(), "identical_input_rejected");
      // The same input was already refused twice, so the model is not asked a third time. Any
      // change that alters the key lifts this.
      throw ao::IdenticalInputRejected(util::text_of(record, "failed_reason"));
    } else {
      fresh = true;
    }
  }

  // Admission: the engagement first, then the brief.
  auto admit = [&](const ordered_json& a) {
    // State is written only in the last lines, after each check that can throw. A refused first
    // answer therefore leaves nothing behind for the repair attempt to mix with.
    if (!a.is_object()) throw util::ValueError("Invalid local work brief");
    bool is_provisional = false;
    std::optional<ordered_json> is_quiet;
    if (with_engagement || a.contains("engagement")) {
      if (!a.contains("engagement")) throw util::ValueError("Supply the separate engagement assessment");
      const ordered_json checked = engagement::validate(a["engagement"], allowed);
      if (provisional_watch(checked)) {
        is_provisional = true;
      } else {
        // Tests the engagement on its own: a made-up verdict to act and prepare is adjudicated
        // with it. If even that comes back as "nothing", the assessment rules out work and the
        // judgement is quiet.
        const ordered_json probe = {{"verdict", "act"}, {"next", {{"kind", "prepare"}}}, {"engagement", checked}};
        const ordered_json judged = engagement::adjudicate(probe, con, cfg, allowed, true);
        if (util::text_of(judged, "verdict") == "nothing") is_quiet = judged.value("engagement", checked);
      }
    }
    // engagement and work_areas were added to the brief schema by interpret, so they are taken out
    // again before the brief is checked.
    ordered_json rest = a;
    rest.erase("engagement");
    ordered_json got_areas = rest.contains("work_areas") && rest["work_areas"].is_array() ? rest["work_areas"]
                                                                                           : ordered_json::array();
    rest.erase("work_areas");
    std::optional<ordered_json> got_brief;
    // A quiet answer is admitted without a look at its brief, so an empty or poor brief beside it
    // causes no repair.
    if (!is_quiet) got_brief = work_generation::cleaned_brief(rest, allowed);
    provisional = is_provisional;
    quiet = is_quiet;
    areas = got_areas;
    brief = got_brief;
  };

  if (!fresh) {
    admit(answer);
  } else {
    // Asked outside the try block: an error from the model call itself goes straight to the caller
    // and is neither repaired nor remembered as a refusal.
    answer = intake::extract::ollama_json(cfg, system, packet_text, &con, INTERPRETATION_PURPOSE, schema, clock,
                                          false, false, true);
    try {
      admit(answer);
    } catch (const util::ValueError& first) {
      ao::rejected(con, now(), "summary", first.what());
      answer = intake::extract::ollama_json(cfg, system + "\n\n" + VJ_REPAIR, packet_text, &con, REPAIR_PURPOSE,
                                            schema, clock, false, false, true);
      try {
        admit(answer);
      } catch (const util::ValueError& second) {
        ao::rejected(con, now(), "summary_repair", second.what());
        std::string reason = second.what();
        if (reason.size() > 200) reason = reason.substr(0, 200);
        ordered_json record = ao::stable_get(con, record_key);
        record["failed_key"] = key;
        record["failed_reason"] = reason;
        ao::stable_put(con, record_key, record);
        // Committed before the rethrow, so a rollback by the caller can't undo the record of the
        // refusal.
        con.commit();
        throw;
      }
    }
    // Only the aliased form is stored. When it is read back it passes through admit again, under
    // the same rules as a new answer.
    const ordered_json aliased = vj_alias(con, answer);
    llm::checkpoints::put(con, key, aliased, clock);
    ordered_json record = ao::stable_get(con, record_key);
    record["brief_key"] = key;
    record["brief"] = aliased;
    ao::stable_put(con, record_key, record);
    con.commit();
  }
  if (!quiet) cover(con, packet_text);
}

// Finds the catalogue entries worth considering for the brief and leaves them in candidates. The
// questions go out with the brief and the capabilities, not with the packet, which serves only for
// comparison.
void Call::State::cover(store::Db& con, const std::string& packet_text) {
  // This check must stay ahead of the gateway calls: a brief that repeats the source text would
  // carry that text along with the questions.
  if (!brief || work_generation::copied_source(&con, *brief, packet_text)) {
    local_only = true;
    return;
  }
  const ordered_json& j = vj_section(cfg, "judgement");
  const ordered_json seat = {
      {"provider", PROVIDER},
      {"name", j.contains("model") && j["model"].is_string() ? j["model"].get<std::string>()
                                                             : std::string(llm::vesk::VESK_MODEL)},
      {"managed", j.contains("managed") && j["managed"].is_boolean() ? j["managed"].get<bool>() : true},
      {"account_id", util::text_of(j, "account_id")},
      {"api_key_service", j.contains("api_key_service") && j["api_key_service"].is_string()
                              ? j["api_key_service"].get<std::string>()
                              : std::string(llm::vesk::DEFAULT_SERVICE)}};
  const std::string instructions =
      consequence::common_instructions() + "\n" + threads::style::COVERAGE_WORK_GUIDE;
  const auto entries = relevant_entries(consequence::work_catalogue(), areas);
  ordered_json ids = ordered_json::array();
  for (const auto& e : entries) ids.push_back(e.id);
  // Covers the brief, the tools, the catalogue, the seat, the instructions and the chosen entries.
  // A change in one of them asks the questions afresh.
  const std::string key = util::sha256_hex(llm::checkpoints::sorted_json(
      ordered_json::array({*brief, tools, vj_catalogue_json(), seat, instructions, ids})));
  const std::string record_key = ao::stable_key(vj_distinct([&] {
    std::vector<std::string> refs = evidence;
    refs.insert(refs.end(), context.begin(), context.end());
    return refs;
  }()));

  std::optional<ordered_json> covered;
  if (auto text = store::kv_get(con, std::string(COVERAGE_PREFIX) + key)) {
    // Parsing without exceptions turns damaged text into a value that is no array, so it counts as
    // a miss. A stored empty array is a hit: it means that nothing was found useful, and that is
    // not asked again.
    ordered_json v = ordered_json::parse(*text, nullptr, false);
    if (v.is_array()) covered = v;
  }
  if (!covered) {
    const ordered_json record = ao::stable_get(con, record_key);
    if (util::text_of(record, "coverage_key") == key && record.contains("selected") && record["selected"].is_array()) {
      covered = record["selected"];
      ao::reused(con, now(), "coverage");
    }
  }
  if (!covered) {
    // Works on a copy, so the seat and the hybrid mode apply to these questions only and the
    // selection still sees the caller's settings.
    ordered_json vcfg = cfg.is_object() ? cfg : ordered_json::object();
    vcfg["model"] = seat;
    vcfg["inference"] = ordered_json{{"mode", "hybrid"}};
    const ordered_json state = {{"brief", *brief}, {"capabilities", tools}};
    ordered_json list = ordered_json::array();
    for (const auto& batch : batches(entries, state, instructions)) {
      ordered_json questions = ordered_json::object();
      // The entry id in front of the key keeps equal question keys of different entries apart. The
      // answers are looked up under the same composed name.
      for (const auto& e : batch)
        for (auto it = e.questions.begin(); it != e.questions.end(); ++it) questions[e.id + "." + it.key()] = it.value();
      const std::string text =
          llm::gateway::ask(con, instructions, vj_text({{"state", state}, {"questions", questions}}), vcfg,
                            COVERAGE_PURPOSE, clock);
      const ordered_json parsed = ordered_json::parse(text, nullptr, false);
      // A reply without an answers object stops the whole coverage before anything is saved, so no
      // partial list is stored. A single missing answer is milder: its choice becomes an empty
      // string and counts as not useful.
      if (!parsed.is_object() || !parsed.contains("answers") || !parsed["answers"].is_object())
        throw util::ValueError("Incomplete Vesk answers");
      const ordered_json& answers = parsed["answers"];
      for (const auto& e : batch) {
        ordered_json choices = ordered_json::object();
        bool useful = false;
        for (auto it = e.questions.begin(); it != e.questions.end(); ++it) {
          const std::string name = e.id + "." + it.key();
          const std::string choice = answers.contains(name) ? util::text_of(answers[name], "choice") : "";
          choices[it.key()] = choice;
          // One favourable answer is enough. An entry whose choices are "useful_now" and ""
          // becomes a candidate with both choices recorded; one with only other choices is
          // dropped.
          useful = useful || choice == "useful_now" || choice == "investigate_first";
        }
        if (useful)
          list.push_back({{"id", e.id}, {"work", e.work}, {"output", e.prepared_output}, {"choices", choices}});
      }
    }
    covered = list;
    store::kv_set(con, std::string(COVERAGE_PREFIX) + key, vj_text(list));
    // Keeps the COVERAGE_KEEP rows with the highest rowids. '/' is the character right after '.',
    // so the two bounds enclose exactly the keys that start with "vesk.coverage." and the rest of
    // sys_kv is untouched.
    con.exec(
        "DELETE FROM sys_kv WHERE key >= 'vesk.coverage.' AND key < 'vesk.coverage/' AND rowid NOT IN "
        "(SELECT rowid FROM sys_kv WHERE key >= 'vesk.coverage.' AND key < 'vesk.coverage/' ORDER BY rowid DESC "
        "LIMIT ?)",
        {static_cast<std::int64_t>(COVERAGE_KEEP)});
    // Read again and extended rather than built new, so the brief fields that interpret stored in
    // the same record are kept.
    ordered_json record = ao::stable_get(con, record_key);
    record["coverage_key"] = key;
    record["selected"] = list;
    ao::stable_put(con, record_key, record);
    con.commit();
  }
  candidates = *covered;
}

Call::Call(std::shared_ptr<State> state) : state_(std::move(state)) {}

const std::string& Call::route() const { return state_->route; }

// Gives the verdict. The configuration argument is ignored in favour of the one given to
// make_call. The order of the checks matters: after a quiet result cover has not run, so the
// candidates are empty and mean nothing.
ordered_json Call::operator()(const ordered_json&, const std::string& system, const std::string& user, store::Db& con,
                              const std::string& purpose, const ordered_json& schema) {
  State& s = *state_;
  const ordered_json& cfg = s.cfg;
  if (!s.started) {
    s.started = true;
    s.interpret(con, user, schema);
  }
  if (s.quiet) {
    s.route.clear();
    return ordered_json{{"verdict", "nothing"},
                        {"headline", ""},
                        {"why", "No useful engagement is warranted."},
                        {"engagement", *s.quiet}};
  }
  // The local call gets the caller's full user text in place of the brief, together with the
  // selection rules.
  if (s.local_only) {
    if (!s.local) {
      std::vector<std::string> refs = s.evidence;
      refs.insert(refs.end(), s.context.begin(), s.context.end());
      // The interpretation's observation already looked at this judgement.
      s.local.emplace(local_opportunities::make_call(vj_distinct(refs), nullptr, s.situation, true, !s.observed));
    }
    // Only the label depends on the configuration; the call that follows is the same in both
    // cases.
    s.route = llm::inference::remote(cfg) ? "cloud_trial:gpt-oss-120b:private_or_copied_brief"
                                          : "local:private_or_copied_brief";
    return (*s.local)(cfg, system + "\n\n" + VJ_SELECTION, user, con, purpose, schema);
  }
  if (s.candidates.empty()) {
    s.route = "cloudflare_vesk:no_candidates";
    return ordered_json{{"verdict", "nothing"}, {"headline", ""}, {"why", "No useful unresolved work found."}};
  }
  // The packet doesn't include the user text, so its exact time lines are picked out here. Without
  // them the selection would have no clock to judge deadlines by.
  ordered_json temporal = ordered_json::array();
  for (const auto& l : vj_lines(user))
    if (std::regex_match(l, vj_utc_line()) || std::regex_match(l, vj_local_line()) ||
        std::regex_match(l, vj_distance_line()))
      temporal.push_back(l);
  ordered_json actions = ordered_json::object();
  // Unregistered types are skipped, so the registry is asked for required fields only of types it
  // knows.
  for (const auto& t : vj_offered_actions(schema, user))
    if (actions::registry::is_registered(t)) actions[t] = {{"required", actions::registry::type_for(t).required}};
  ordered_json packet = {{"areas", s.areas}};
  if (s.provisional) packet["provisional_watch"] = true;
  packet["brief"] = *s.brief;
  packet["candidates"] = s.candidates;
  packet["temporal_context"] = temporal;
  packet["available_tools"] = s.tools;
  packet["module_catalog"] = s.modules;
  packet["enabled_standing_duties"] = vj_enabled_duties(con, cfg);
  packet["available_actions"] = actions;
  const std::string sys = system + "\n\n" + VJ_SELECTION + "\n\n" + threads::style::USEFUL_WORK_GUIDE;
  const auto writer = work_generation::writer_config(cfg);
  // Without a configured writer the selection runs through the same local route as the extraction,
  // which takes the schema as an argument.
  if (!writer) {
    s.route = "cloudflare_vesk:local_selection";
    return intake::extract::ollama_json(cfg, sys, vj_text(packet), &con, SELECTION_PURPOSE, schema, s.clock);
  }
  const std::string provider = util::text_of(*writer, "provider");
  s.route = "cloudflare_vesk:" + (provider.empty() ? std::string("unknown") : provider);
  ordered_json wcfg = cfg;
  wcfg["model"] = *writer;
  // This gateway call has no schema argument, so the schema is written into the system prompt and
  // the reply is parsed from text.
  const std::string text = llm::gateway::ask(
      con, sys + "\n\nReturn JSON matching: " + util::json_text(schema, util::JsonForm::Compact, util::NonAscii::Keep),
      vj_text(packet), wcfg, SELECTION_PURPOSE, s.clock);
  (void)purpose;
  return util::loads(text);
}

// Prepares a Call without asking a model; that waits until the first use. Duplicate references are
// dropped, and tools or modules that are not arrays become empty ones.
Call make_call(store::Db& con, const ordered_json& cfg, const std::vector<std::string>& evidence_refs,
               const ordered_json& tools, const std::vector<std::string>& context_refs,
               std::optional<std::string> situation, const util::Clock* clock, const ordered_json& modules) {
  std::vector<std::string> all = evidence_refs;
  all.insert(all.end(), context_refs.begin(), context_refs.end());
  // Evidence and context are resolved to message references together, and a single one that starts
  // with "phone_conversations:" refuses the whole call. This happens before any State exists, so
  // no such source reaches interpret.
  for (const auto& r : local_message_context::message_refs(con, all))
    if (r.rfind("phone_conversations:", 0) == 0) throw util::ValueError(PHONE_REFUSAL);
  auto state = std::make_shared<Call::State>();
  state->cfg = cfg;
  state->evidence = vj_distinct(evidence_refs);
  state->context = vj_distinct(context_refs);
  state->situation = std::move(situation);
  state->clock = clock;
  state->tools = tools.is_array() ? tools : ordered_json::array();
  state->modules = modules.is_array() ? modules : ordered_json::array();
  return Call(std::move(state));
}

}  // namespace kavio::consequence::vesk_judgement
