/*
 * Keeps short step lists, called playbooks, under a key made of scope and applicability. An
 * owner's rule is saved directly by owner_save(), while a suggestion is drawn from a finished
 * draft, proposed as a tainted memory.note and stored by from_action() when that action executes.
 * pb_suggestion() rebuilds a suggestion from its work item at proposal, at storage and at each
 * read, and a stored one counts only while the rebuilt form matches it. read() puts an owner's
 * rule before any suggestion. Refusals are thrown as util::ValueError.
 */
#include "memory/playbooks.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <sstream>

#include "actions/grace.hpp"
#include "actions/ledger.hpp"
#include "actions/policy.hpp"
#include "actions/registry.hpp"
#include "config/config.hpp"
#include "graph/knowledge.hpp"
#include "memory/memory.hpp"
#include "memory/memory_formation.hpp"
#include "privacy/scrub.hpp"
#include "privacy/text.hpp"
#include "responsibility/responsibility_work.hpp"
#include "util/crypto.hpp"
#include "util/errors.hpp"
#include "util/json_text.hpp"
#include "util/json_values.hpp"
#include "util/seams.hpp"
#include "util/text.hpp"

namespace kavio::memory::playbooks {

using nlohmann::ordered_json;

namespace {

[[noreturn]] void refuse(const char* message) { throw util::ValueError(message); }

// Gives one text form for comparisons: integers become decimal text, and a missing column, a null
// or another storage type becomes the empty string. Callers can then compare without testing for
// null first.
std::string pb_text(const store::Row& r, std::string_view col) {
  if (!r.has(col) || r.is_null(col)) return "";
  const auto& v = r[col];
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  return "";
}

std::string pb_field(const ordered_json& row, const char* key) { return util::text_or_json(row, key); }

// Does not throw on bad JSON. The result is then a discarded value, which is neither object nor
// array, so the type checks of the callers turn it away.
ordered_json pb_parse(const std::string& text) { return ordered_json::parse(text, nullptr, false); }

void check_tags(const std::string& scope, const std::string& applicability) {
  if (!is_tag(scope) || !is_tag(applicability)) refuse(BAD_TAG);
}

// Accepts whole numbers from 1 upwards. Text such as "7", fractions, booleans, zero and negative
// numbers are refused.
bool pb_json_id(const ordered_json& v) {
  return !v.is_boolean() && (v.is_number_integer() || v.is_number_unsigned()) && v.get<std::int64_t>() >= 1;
}

// Text that is not a JSON array gives an empty list, and elements that are not strings are
// skipped.
std::vector<std::string> pb_list(const std::string& text) {
  std::vector<std::string> out;
  const auto v = pb_parse(text);
  if (v.is_array())
    for (const auto& e : v)
      if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

// Drops repeats but keeps the order of first appearance. The order matters, since the lists are
// later compared element by element with stored ones.
void pb_add(std::vector<std::string>& out, std::set<std::string>& seen, const std::string& ref) {
  if (seen.insert(ref).second) out.push_back(ref);
}

// The owner rule in force for a key.
std::optional<MemoryRow> pb_owner(store::Db& con, const util::Clock& clock, const std::string& k) {
  // 15 is the length of "owner:playbook:", the prefix that owner_save() writes. Rows come newest
  // first and the window is tested afterwards, so a newer rule that is not current gives way to an
  // older one that is.
  for (const auto& r : con.query("SELECT * FROM memory_items WHERE key = ? AND kind = 'playbook_owner'"
                                 " AND status = 'active' AND user_confirmed = 1"
                                 " AND substr(source_ref, 1, 15) = 'owner:playbook:' ORDER BY id DESC",
                                 {k})) {
    MemoryRow m = row_from(r);
    if (current(m, &clock)) return m;
  }
  return std::nullopt;
}

// Accepts just the shape that body() writes: one member, "steps", with 1 to MAX_STEPS strings. One
// wrong element rejects the whole list, so a partial procedure is never returned.
std::optional<std::vector<std::string>> pb_steps_of(const std::string& stored) {
  const auto v = pb_parse(stored);
  if (!v.is_object() || v.size() != 1 || !v.contains("steps") || !v["steps"].is_array()) return std::nullopt;
  std::vector<std::string> steps;
  for (const auto& s : v["steps"]) {
    if (!s.is_string()) return std::nullopt;
    steps.push_back(s.get<std::string>());
  }
  if (steps.empty() || steps.size() > MAX_STEPS) return std::nullopt;
  return steps;
}

// What pb_proof() found: the draft row, the case's module ("general" if it has none) and the
// ordered references behind them.
struct Proof {
  store::Row draft;
  std::string module;
  std::vector<std::string> refs;
};

// Follows the chain from work item to finished attempt, draft, responsibility case, useful verdict
// and permissions, and refuses at the first broken link. It only reads, so it can be repeated;
// read() does so for each candidate it shows.
Proof pb_proof(store::Db& con, const util::Clock& clock, const ordered_json& work_id) {
  if (!pb_json_id(work_id)) refuse(NO_RECEIPT);
  const std::int64_t wid = work_id.get<std::int64_t>();
  const auto item = con.query_one("SELECT * FROM work_items WHERE id = ?", {wid});
  const auto& kinds = VERIFIED_WORK_KINDS();
  if (!item || std::find(kinds.begin(), kinds.end(), pb_text(*item, "kind")) == kinds.end() ||
      pb_text(*item, "state") != "done")
    refuse(NO_RECEIPT);
  const std::string result_text = pb_text(*item, "result");
  // The attempt must hold exactly the same result text as the work item, so a result changed later
  // on one side no longer counts as a receipt.
  if (!con.query_one("SELECT 1 FROM work_attempts WHERE work_id = ? AND outcome = 'done' AND finished_at IS NOT NULL"
                     " AND result = ? LIMIT 1",
                     {wid, result_text}))
    refuse(NO_RECEIPT);
  const auto result = pb_parse(result_text);
  if (!result.is_object() || result.value("status", ordered_json()) != "artifact_verified" ||
      !result.contains("artifact_id") || !pb_json_id(result["artifact_id"]))
    refuse(NO_RECEIPT);
  const std::int64_t draft_id = result["artifact_id"].get<std::int64_t>();

  const auto draft = con.query_one("SELECT * FROM prepared_drafts WHERE id = ?", {draft_id});
  if (!draft) refuse(NOT_CURRENT);
  const std::int64_t case_id = draft->opt_int("responsibility_id").value_or(0);
  const std::string disposition = pb_text(*draft, "disposition");
  // The receipt is for one version of the draft. If version 2 was verified and the draft now
  // stands at 3, the proof is refused. A draft without a version compares as -1.
  const bool version_ok = result.contains("artifact_version") && result["artifact_version"].is_number_integer() &&
                          result["artifact_version"].get<std::int64_t>() == draft->opt_int("version").value_or(-1);
  if (!version_ok || result.value("artifact_ref", ordered_json()) != "prepared_draft:" + std::to_string(draft_id) ||
      pb_text(*item, "source_ref") != "responsibility:" + std::to_string(case_id) ||
      (disposition != "used" && disposition != "draft" && disposition != "approved"))
    refuse(NOT_CURRENT);
  // A check that is not installed refuses as well, so a program without these seams produces no
  // suggestions. Note the opposite senses: a true document_problem refuses, a true basis_current
  // passes.
  if (!seams().document_problem || !seams().basis_current ||
      seams().document_problem(pb_text(*draft, "kind"), pb_text(*draft, "title"), pb_text(*draft, "body")) ||
      !seams().basis_current(con, *draft, clock))
    refuse(NOT_CURRENT);
  const auto rc = con.query_one("SELECT state, result, evidence, module FROM responsibilities WHERE id = ?", {case_id});
  if (!rc) refuse(NOT_CURRENT);
  const std::string state = pb_text(*rc, "state");
  const auto case_result = pb_parse(pb_text(*rc, "result"));
  // The case must still name this draft as its result; a case that moved on to another draft no
  // longer vouches for it.
  if (state == "blocked" || state == "cancelled" || !case_result.is_object() || !case_result.contains("draft_id") ||
      case_result["draft_id"] != draft_id)
    refuse(NOT_CURRENT);

  // The newest review before the newest preparation step of this draft and version.
  const std::int64_t version = draft->opt_int("version").value_or(0);
  // Steps are read in ascending seq and each match overwrites the last, so the newest preparation
  // of this draft and version remains.
  std::optional<std::int64_t> prepared_seq;
  std::vector<std::pair<std::int64_t, std::string>> reviews;
  for (const auto& s : con.query("SELECT seq, tool, result FROM agent_steps WHERE responsibility_id = ? ORDER BY seq",
                                 {case_id})) {
    const std::string tool = pb_text(s, "tool");
    const auto r = pb_parse(pb_text(s, "result"));
    if (tool == "prepare_artifact" && r.is_object() && r.value("draft_id", ordered_json()) == draft_id &&
        r.value("version", ordered_json()) == version)
      prepared_seq = s.get_int("seq");
    // A verdict that is missing or not text is kept as an empty string. It still counts as the
    // newest one and leads to refusal, rather than letting an older "useful" show through.
    if (tool == "prepared_work_review")
      reviews.emplace_back(s.get_int("seq"), r.is_object() && r.contains("verdict") && r["verdict"].is_string()
                                                 ? r["verdict"].get<std::string>()
                                                 : std::string());
  }
  std::optional<std::string> verdict;
  // Only verdicts given before the preparation count, and the last of them wins. With "weak" at 4,
  // preparation at 5 and "useful" at 6, the verdict is "weak" and the proof is refused.
  if (prepared_seq)
    for (const auto& [seq, v] : reviews)
      if (seq < *prepared_seq) verdict = v;
  if (!verdict || *verdict != "useful") refuse(NO_REVIEW);

  // The order of these additions is part of the result: work item, draft, case evidence, draft
  // sources, basis. Changing it would make stored suggestions differ from rebuilt ones.
  Proof proof{*draft, pb_text(*rc, "module"), {}};
  std::set<std::string> seen;
  pb_add(proof.refs, seen, "work_item:" + std::to_string(wid));
  pb_add(proof.refs, seen, "prepared_draft:" + std::to_string(draft_id));
  for (const auto& r : pb_list(pb_text(*rc, "evidence"))) pb_add(proof.refs, seen, r);
  for (const auto& r : pb_list(pb_text(*draft, "source_refs"))) pb_add(proof.refs, seen, r);
  const auto basis = pb_parse(pb_text(*draft, "basis"));
  // The basis may name other things too; only graph nodes, graph edges and messages are taken as
  // references. It comes either as an array of names or as an object whose keys are the names.
  auto basis_ref = [&](const std::string& r) {
    if (r.rfind("graph_nodes:", 0) == 0 || r.rfind("graph_edges:", 0) == 0 || r.rfind("messages:", 0) == 0)
      pb_add(proof.refs, seen, r);
  };
  if (basis.is_array()) {
    for (const auto& e : basis)
      if (e.is_string()) basis_ref(e.get<std::string>());
  } else if (basis.is_object()) {
    for (auto it = basis.begin(); it != basis.end(); ++it) basis_ref(it.key());
  }
  // Taken before the "general" default is filled in below. A case without a module therefore skips
  // the citation check, while one with a module is refused if that check is missing or fails.
  const std::optional<std::string> module =
      proof.module.empty() ? std::nullopt : std::optional<std::string>(proof.module);
  const auto& cite = memory_formation::seams().refs_allowed;
  if (!seams().proactive_allowed || !seams().proactive_allowed(con, proof.refs, clock) ||
      (module && (!cite || !cite(con, clock, proof.refs, module))))
    refuse(NO_GRANTS);
  if (proof.module.empty()) proof.module = "general";
  return proof;
}

// A suggestion in comparable form: outbox parameters, references and the exact text the memory row
// will hold.
struct Suggestion {
  ordered_json params;
  std::vector<std::string> refs;
  std::string body;
};

// Shared by proposing, storing and reading, so the three apply the same rules. Cheap checks of
// tags and steps come before the proof, which needs many queries.
Suggestion pb_suggestion(store::Db& con, const util::Clock& clock, const ordered_json& work_id, const std::string& scope,
                         const std::string& applicability, const ordered_json& steps) {
  check_tags(scope, applicability);
  const auto checked = checked_steps(con, steps);
  const Proof proof = pb_proof(con, clock, work_id);
  // The scope cannot be chosen freely: it must be the module of the case that produced the draft.
  if (proof.module != scope) refuse(OTHER_SCOPE);
  const std::string document = util::collapse(pb_text(proof.draft, "body"));
  // Each step must occur in the draft's text once both have been through util::collapse(), so a
  // suggestion can quote the document but not add to it.
  for (const auto& s : checked)
    if (document.find(util::collapse(s)) == std::string::npos) refuse(NOT_EXCERPTS);
  Suggestion out;
  out.body = body(checked);
  out.params = ordered_json{{"key", key(scope, applicability)}, {"kind", SUGGESTION_KIND},  {"body", out.body},
                            {"domain", scope},                   {"applicability", applicability},
                            {"work_id", work_id.get<std::int64_t>()}};
  out.refs = proof.refs;
  return out;
}

// The parameters as the outbox stores them.
std::string pb_stored_params(const ordered_json& params) {
  ordered_json p = actions::registry::validate_params("memory.note", params);
  p["user_confirmed"] = false;
  return util::readable_json(p);
}

}  // namespace

// One instance for the whole process, created at first use. pb_proof() refuses until the seams are
// set.
Seams& seams() {
  static Seams s;
  return s;
}
void set_seams(Seams s) { seams() = std::move(s); }
KAVIO_SEAM("memory.playbooks.document_problem", seams().document_problem);
KAVIO_SEAM("memory.playbooks.basis_current", seams().basis_current);
KAVIO_SEAM("memory.playbooks.proactive_allowed", seams().proactive_allowed);

const std::vector<std::string>& MEMORY_KINDS() {
  static const std::vector<std::string> kinds = {OWNER_KIND, SUGGESTION_KIND};
  return kinds;
}
// The SQL in suggest_verified() and playbook_offer() spells out the same two kinds, so a new kind
// has to be added there too.
const std::vector<std::string>& VERIFIED_WORK_KINDS() {
  static const std::vector<std::string> kinds = {"responsibility_prepare", "owner_parked_prepare"};
  return kinds;
}

// One to 64 characters, beginning with a lowercase letter, then lowercase letters, digits, "_" or
// "-". No colon can occur, which keeps the parts of key() apart.
bool is_tag(const std::string& t) {
  if (t.empty() || t.size() > 64 || t[0] < 'a' || t[0] > 'z') return false;
  return std::all_of(t.begin() + 1, t.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// Scope "school" with applicability "pickup" gives "playbook:school:pickup". Both are expected to
// have passed is_tag().
std::string key(const std::string& scope, const std::string& applicability) {
  return "playbook:" + scope + ":" + applicability;
}

// Returns the steps trimmed and with vaulted names replaced. It throws on the first bad step
// rather than dropping it, since a procedure with a step missing would be misleading.
std::vector<std::string> checked_steps(store::Db& con, const ordered_json& steps) {
  if (!steps.is_array() || steps.empty() || steps.size() > MAX_STEPS) refuse(BAD_STEPS);
  std::vector<std::string> out;
  for (const auto& s : steps) {
    if (!s.is_string()) refuse(BAD_STEP);
    const std::string raw = privacy::valid_utf8(s.get<std::string>());
    const std::string t = privacy::strip(raw);
    // The limit counts characters, not bytes, and applies before scrubbing, so the length of an
    // alias cannot push a step over it.
    if (t.empty() || privacy::char_count(t) > MAX_STEP_CHARS) refuse(BAD_STEP);
    // Looks at the raw text instead of the trimmed one, so a line break or tab at either end is
    // refused too.
    if (std::any_of(raw.begin(), raw.end(), [](char c) {
          const auto u = static_cast<unsigned char>(c);
          return u < 32 || u == 127;
        }))
      refuse(BAD_STEP);
    out.push_back(privacy::scrub(con, t, false));
  }
  return out;
}

// The one canonical form of a step list, for example {"steps":["Call","Confirm"]}. read() compares
// it byte for byte with the stored value.
std::string body(const std::vector<std::string>& steps) {
  ordered_json list = ordered_json::array();
  for (const auto& s : steps) list.push_back(s);
  return util::json_text(ordered_json{{"steps", list}}, util::JsonForm::Compact, util::NonAscii::Keep);
}

// Takes the first "## Procedure:" heading with a valid tag and ignores later ones. A heading with
// a bad tag is passed over, but a malformed line under a good heading voids the result, so steps
// are not silently lost.
std::optional<Procedure> procedure_section(const std::string& text) {
  if (text.find("## Procedure:") == std::string::npos) return std::nullopt;
  std::vector<std::string> lines;
  {
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line)) {
      // getline leaves the carriage return of a CRLF line in place, and it would otherwise become
      // part of the tag.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(line);
    }
  }
  // One to six "#" followed by a blank, at any level, ends the section. "#note" without a blank is
  // no heading and so counts as a malformed item.
  auto heading = [](const std::string& l) {
    std::size_t n = 0;
    while (n < l.size() && l[n] == '#') ++n;
    return n >= 1 && n <= 6 && n < l.size() && (l[n] == ' ' || l[n] == '\t');
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    if (l.rfind("## Procedure: ", 0) != 0) continue;
    // 14 is the length of "## Procedure: " with its trailing space.
    std::string tag = l.substr(14);
    while (!tag.empty() && (tag.back() == ' ' || tag.back() == '\t')) tag.pop_back();
    if (!is_tag(tag)) continue;
    Procedure p{tag, {}};
    for (std::size_t j = i + 1; j < lines.size() && !heading(lines[j]); ++j) {
      const std::string item = privacy::strip(lines[j]);
      if (item.empty()) continue;
      std::size_t skip = 0;
      // Markers are "-", "*" or one digit from 1 to 6 with a dot. "3. Call" skips two characters
      // and yields "Call", while "7. Call" and "10. Call" leave skip at 0 and void the section.
      if (item[0] == '-' || item[0] == '*') skip = 1;
      else if (item.size() > 1 && item[0] >= '1' && item[0] <= '6' && item[1] == '.') skip = 2;
      if (skip == 0 || skip >= item.size() || (item[skip] != ' ' && item[skip] != '\t')) return std::nullopt;
      p.steps.push_back(privacy::strip(item.substr(skip)));
    }
    if (p.steps.empty() || p.steps.size() > MAX_STEPS) return std::nullopt;
    return p;
  }
  return std::nullopt;
}

// Answers with a status and does not throw for absent or outdated entries; only bad tags are
// refused. An owner's rule ends the search even when it needs correction, so a suggestion cannot
// stand in for it.
ordered_json read(store::Db& con, const util::Clock& clock, const std::string& scope, const std::string& applicability) {
  check_tags(scope, applicability);
  const std::string k = key(scope, applicability);
  ordered_json out = {{"status", "missing"}, {"scope", scope}, {"applicability", applicability}};
  if (const auto rule = pb_owner(con, clock, k)) {
    const auto steps = pb_steps_of(rule->value);
    out["memory_id"] = rule->id;
    // A value can parse and still differ from the canonical text, for instance through extra
    // blanks. It is then reported for correction and its steps are left out.
    if (!steps || body(*steps) != rule->value) {
      out["status"] = "owner_rule_needs_correction";
    } else {
      out["status"] = "owner_rule";
      out["steps"] = *steps;
    }
    out["evidence_refs"] = ordered_json::array({rule->source_ref});
    out["action_authority"] = false;
    return out;
  }
  // Looks at no more than the 12 newest candidates, because each may cost a full proof.
  for (const auto& r : con.query("SELECT * FROM memory_items WHERE key = ? AND kind = 'playbook_suggestion'"
                                 " AND status = 'active' AND user_confirmed = 0 ORDER BY id DESC LIMIT 12",
                                 {k})) {
    const MemoryRow m = row_from(r);
    // from_action() writes "action:<id>" as the source; 7 is the length of that prefix. A tail
    // that is not a number skips the row.
    if (m.source_ref.rfind("action:", 0) != 0) continue;
    std::int64_t action_id = 0;
    try {
      action_id = std::stoll(m.source_ref.substr(7));
    } catch (const std::exception&) {
      continue;
    }
    const auto action = actions::ledger::get_action(con, action_id);
    // The link must hold both ways: the memory names the action, and the action's result names
    // this memory. "Kicked row 5" style mismatches, such as an action whose result is memory:4 for
    // row 5, are skipped.
    if (!action || pb_field(*action, "action_type") != "memory.note" || pb_field(*action, "status") != "executed" ||
        pb_field(*action, "tainted") != "1" || pb_field(*action, "result") != "memory:" + std::to_string(m.id))
      continue;
    const auto params = pb_parse(pb_field(*action, "params"));
    const auto steps = pb_steps_of(m.value);
    if (!params.is_object() || !params.contains("work_id") || !steps) continue;
    try {
      const Suggestion s = pb_suggestion(con, clock, params["work_id"], scope, applicability, ordered_json(*steps));
      std::vector<std::string> evidence = pb_list(pb_field(*action, "source_refs"));
      // Compares parameters, step text, evidence and references with the rebuilt suggestion. If
      // the draft gained a source since, the lists differ and the suggestion is no longer offered.
      if (pb_stored_params(s.params) != pb_field(*action, "params") || m.value != s.body ||
          pb_list(m.evidence) != evidence || evidence != s.refs)
        continue;
      out["status"] = "suggestion";
      out["memory_id"] = m.id;
      out["steps"] = *steps;
      out["evidence_refs"] = s.refs;
      out["action_authority"] = false;
      out["local_only"] = true;
      return out;
    } catch (const util::ValueError&) {
      continue;   // a suggestion whose proof no longer holds is passed over
    }
  }
  out["evidence_refs"] = ordered_json::array();
  out["action_authority"] = false;
  return out;
}

// Saves the owner's steps only if the selection repeats the same arguments and the owner's request
// contains each step. Repeating a request_key returns the row it made before, so a retried call
// adds nothing.
std::int64_t owner_save(store::Db& con, const util::Clock& clock, const std::string& scope,
                        const std::string& applicability, const ordered_json& steps, const std::string& owner_request,
                        const std::string& request_key, const ordered_json& selection,
                        std::optional<std::int64_t> expected_memory_id) {
  check_tags(scope, applicability);
  const auto checked = checked_steps(con, steps);
  // An absent rule is expressed as null. A selection that leaves the field out also reads as null,
  // so both forms mean that no rule is expected.
  const ordered_json expected = expected_memory_id ? ordered_json(*expected_memory_id) : ordered_json(nullptr);
  bool selected = selection.is_object() && selection.contains("playbook") && selection["playbook"].is_object();
  if (selected) {
    const auto& p = selection["playbook"];
    selected = p.value("scope", ordered_json()) == scope && p.value("applicability", ordered_json()) == applicability &&
               p.value("expected_memory_id", ordered_json()) == expected && p.value("steps", ordered_json()) == steps &&
               selection.value("authority_source", ordered_json()) == "source_free_owner_plan" &&
               selection.contains("authorized_tools") && selection["authorized_tools"].is_array() &&
               std::find(selection["authorized_tools"].begin(), selection["authorized_tools"].end(), "playbook_save") !=
                   selection["authorized_tools"].end();
  }
  // Request and steps go through the same aliasing, collapsing and case folding, so they can
  // differ in letter case or in how a vaulted name is written.
  auto folded = [&](const std::string& t) { return privacy::casefold(util::collapse(privacy::scrub(con, t, false))); };
  const std::string request = folded(owner_request);
  if (selected) selected = !request.empty();
  if (selected)
    for (const auto& s : checked)
      if (request.find(folded(s)) == std::string::npos) selected = false;
  // The key must have 8 to 100 characters; the reference that recognises a repeated request is
  // derived from it.
  const std::size_t key_chars = privacy::char_count(request_key);
  if (!selected || key_chars < 8 || key_chars > 100) refuse(OWNER_REQUIRED);

  const std::string ref = "owner:playbook:" + util::sha256_hex(request_key).substr(0, 24);
  const std::string k = key(scope, applicability);
  const std::string value = body(checked);
  // Takes the write lock before the first read, so no other connection can save a rule between the
  // check of the one in force and the insert.
  con.begin_immediate();
  try {
    // Status is not part of this lookup, so a repeated request gets its old id even after a later
    // rule replaced that row. The same request key with another playbook or other steps is
    // refused.
    if (const auto prior = con.query_one(
            "SELECT id, key, value FROM memory_items WHERE source_ref = ? AND kind = 'playbook_owner' ORDER BY id LIMIT 1",
            {ref})) {
      if (pb_text(*prior, "key") != k || pb_text(*prior, "value") != value) refuse(OTHER_RULE);
      con.commit();
      return prior->get_int("id");
    }
    const auto in_force = pb_owner(con, clock, k);
    // The caller states which rule it saw. If it expected 12 and 15 is now in force, or none was
    // expected and one exists, the save is refused instead of overwriting unseen work.
    if ((in_force ? std::optional<std::int64_t>(in_force->id) : std::nullopt) != expected_memory_id)
      refuse(SELECT_CURRENT);
    RememberArgs a;
    a.key = k;
    a.value = value;
    a.kind = OWNER_KIND;
    a.confidence = 1.0;
    a.user_confirmed = true;
    a.evidence = {ref};
    a.source_ref = ref;
    a.commit = false;
    // The old rule is superseded in the same transaction that adds the new one, so a failure
    // cannot leave the key without a rule. The new row keeps the old id in its evidence.
    if (in_force) {
      graph::update(con, "memory_items", graph::RecordKey(in_force->id),
                    ordered_json{{"status", "superseded"}, {"updated_at", util::iso_utc(clock.now())}});
      a.evidence.push_back("memory:" + std::to_string(in_force->id));
    }
    const auto id = remember(con, clock, a);
    con.commit();
    return id;
  } catch (...) {
    // Undoes the superseding as well, then passes the error on unchanged.
    con.rollback();
    throw;
  }
}

// Proves and proposes inside one write transaction, so what was proven still holds when the action
// is written. It stores no memory itself; that is left to from_action().
std::int64_t propose_suggestion(store::Db& con, const ordered_json& cfg, const util::Clock& clock,
                                const ordered_json& work_id, const std::string& scope, const std::string& applicability,
                                const ordered_json& steps) {
  con.begin_immediate();
  try {
    const Suggestion s = pb_suggestion(con, clock, work_id, scope, applicability, steps);
    if (pb_owner(con, clock, key(scope, applicability))) refuse(OWNER_SET);
    const std::string stored = pb_stored_params(s.params);
    // An identical proposal that is waiting, running or executed is returned instead of a second
    // one. Actions in other states do not count, so the same steps can be proposed again after
    // those.
    if (const auto same = con.scalar_int(
            "SELECT id FROM action_outbox WHERE action_type = 'memory.note' AND params = ?"
            " AND status IN ('proposed', 'approved', 'executing', 'executed') ORDER BY id DESC LIMIT 1",
            {stored})) {
      con.commit();
      return *same;
    }
    actions::ledger::Proposal p;
    p.action_type = "memory.note";
    p.params = s.params;
    p.reason_codes = {"playbook_from_reviewed_work"};
    p.source_refs = s.refs;
    // The steps come from a document rather than the owner, so the action is marked tainted;
    // read() and from_action() both insist on that mark.
    p.tainted = true;
    if (scope != "general") p.module = scope;
    p.taint_auto_scopes = actions::grace::taint_auto_scopes(cfg);
    p.commit = false;
    const auto id = actions::ledger::propose_action(con, clock, p);
    con.commit();
    return id;
  } catch (...) {
    con.rollback();
    throw;
  }
}

// An empty result means there is nothing to suggest: a bad id, no finished work or no procedure
// section. Once a procedure is found, a failed proof throws instead.
std::optional<std::int64_t> suggest_verified(store::Db& con, const ordered_json& cfg, const util::Clock& clock,
                                             const ordered_json& work_id) {
  if (!pb_json_id(work_id)) return std::nullopt;
  const auto row = con.query_one(
      "SELECT d.body FROM work_items w JOIN prepared_drafts d"
      " ON d.id = CAST(json_extract(w.result, '$.artifact_id') AS INTEGER)"
      " WHERE w.id = ? AND w.state = 'done' AND w.kind IN ('responsibility_prepare', 'owner_parked_prepare')"
      " AND json_valid(w.result)",
      {work_id.get<std::int64_t>()});
  if (!row) return std::nullopt;
  const auto procedure = procedure_section(pb_text(*row, "body"));
  if (!procedure) return std::nullopt;
  // Needed here only to learn the module that serves as scope. propose_suggestion() proves again
  // within its transaction, because the data may change between the two.
  const Proof proof = pb_proof(con, clock, work_id);
  return propose_suggestion(con, cfg, clock, work_id, proof.module, procedure->tag, ordered_json(procedure->steps));
}

// Runs while the memory.note executes and turns it into a suggestion row. It trusts neither the
// stored steps nor the references but rebuilds both, and it refuses if anything has changed since
// the proposal.
std::int64_t from_action(store::Db& con, const util::Clock& clock, const ordered_json& row, const ordered_json& params) {
  const std::string action_id = pb_field(row, "id");
  const bool authority = pb_field(row, "status") == "executing" && pb_field(row, "action_type") == "memory.note" &&
                         pb_field(row, "tainted") == "1" && pb_field(row, "proposed_by") == "kavio" &&
                         actions::policy::agency_enabled(con) &&
                         actions::policy::configured_mode(con, "memory.note") != "forbidden";
  if (!authority) refuse(NO_AUTHORITY);
  const std::string scope = params.value("domain", std::string());
  const std::string applicability = params.value("applicability", std::string());
  const auto steps = params.contains("body") && params["body"].is_string()
                         ? pb_steps_of(params["body"].get<std::string>())
                         : std::nullopt;
  if (!steps || !params.contains("work_id")) refuse(CHANGED);
  const Suggestion s = pb_suggestion(con, clock, params["work_id"], scope, applicability, ordered_json(*steps));
  const auto module_mode = actions::policy::module_mode(con, scope, "memory.note");
  // An owner's rule saved in the meantime, or a module mode that now forbids notes, stops the
  // suggestion just as altered parameters do.
  if (pb_stored_params(s.params) != pb_field(row, "params") || pb_list(pb_field(row, "source_refs")) != s.refs ||
      (module_mode && *module_mode == "forbidden") || pb_owner(con, clock, key(scope, applicability)))
    refuse(CHANGED);
  // If the same action is carried out again, the row it already made is returned and no duplicate
  // appears.
  if (const auto existing = con.scalar_int(
          "SELECT id FROM memory_items WHERE kind = 'playbook_suggestion' AND source_ref = ? ORDER BY id LIMIT 1",
          {"action:" + action_id}))
    return *existing;
  RememberArgs a;
  a.key = key(scope, applicability);
  a.value = s.body;
  a.kind = SUGGESTION_KIND;
  a.confidence = 0.75;
  a.user_confirmed = false;
  a.evidence = s.refs;
  a.source_ref = "action:" + action_id;
  // The caller commits, so the memory row and the outcome of the action can be written together.
  a.commit = false;
  return remember(con, clock, a);
}

// Builds the callback that follows a finished preparation. It looks up the newest finished work
// item for the receipt's case and artifact, and does nothing when there is none.
std::function<void(store::Db&, const util::Clock&, const ordered_json& receipt)> playbook_offer() {
  return [](store::Db& con, const util::Clock& clock, const ordered_json& receipt) {
    // The offer needs a write of its own; inside another it is not made.
    if (con.in_transaction() || !receipt.is_object() || !receipt.contains("artifact_id") ||
        !receipt.contains("responsibility_id"))
      return;
    const auto work = con.scalar_int(
        "SELECT id FROM work_items WHERE state = 'done' AND kind IN ('responsibility_prepare', 'owner_parked_prepare')"
        " AND source_ref = ? AND json_valid(result) AND json_extract(result, '$.artifact_id') = ?"
        " ORDER BY id DESC LIMIT 1",
        {"responsibility:" + pb_field(receipt, "responsibility_id"), receipt["artifact_id"].is_number_integer()
                                                                         ? receipt["artifact_id"].get<std::int64_t>()
                                                                         : std::int64_t{0}});
    if (!work) return;
    ordered_json cfg = ordered_json::object();
    try {
      cfg = config::load_config();
    } catch (const std::exception&) {
      // Without the owner's settings no taint-auto scope applies.
    }
    // Errors from the proof are not caught here, so whoever invokes the callback has to expect a
    // util::ValueError.
    suggest_verified(con, cfg, clock, ordered_json(*work));
  };
}

}  // namespace kavio::memory::playbooks
