/*
 * Traces one graph edge back to the data it came from and applies the owner's verdicts to both.
 * The three public functions start in resolve, which follows the edge's evidence to a profile row
 * and refuses edges that don't fit. inspect then only runs queries: it joins the profile, its
 * active roles and the cited messages into one JSON reply, turning aliases back into real names on
 * the way. decide writes the profile, the roles and the edge itself, while decide_role changes the
 * rows and lets the projection bring the graph into line. All steps share the caller's connection,
 * so the order of writes and commits matters.
 */
#include "commitments/mind_relationships.hpp"

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <map>
#include <set>

#include "commitments/projection.hpp"
#include "commitments/projectors.hpp"
#include "graph/edges.hpp"
#include "graph/nodes.hpp"
#include "graph/identity.hpp"
#include "intake/sources.hpp"
#include "privacy/scrub.hpp"
#include "privacy/vault.hpp"
#include "relationships/social.hpp"
#include "relationships/text_bounds.hpp"
#include "store/db.hpp"
#include "util/json_text.hpp"

namespace kavio::commitments::mind_relationships {

using nlohmann::ordered_json;
using store::Db;
namespace social = relationships::social;
namespace tb = relationships::text_bounds;

namespace {

// Upper bounds handed to tb::bounded for text in the reply; the ellipsis of a cut text counts
// towards the bound, so 1000 characters bounded at 800 become 799 plus the ellipsis.
constexpr std::size_t NAME_CHARS = 160, IDENTIFIER_CHARS = 240, SUMMARY_CHARS = 400, CODE_CHARS = 80,
                      LABEL_CHARS = 80, PURPOSE_CHARS = 100;

// What resolve has established about an edge, read once before any write. The decisions keep using
// these values after updating the rows, so they describe the state before the verdict.
struct Target {
  graph::Edge edge;
  // Graph node id of the edge's source. decide_role needs it to find the relationship again when
  // the projection has moved it to an edge of another type.
  std::int64_t owner = 0;
  store::Row profile;
};

// Returns the id of the first usable profile reference in the evidence. With ["messages:1",
// "relationship_profiles:12"] the result is 12; non-strings, a bare prefix and tails such as "1a"
// are passed over instead of ending the search.
std::optional<std::int64_t> profile_ref(const ordered_json& evidence) {
  static const std::string prefix = "relationship_profiles:";
  if (!evidence.is_array()) return std::nullopt;
  for (const auto& e : evidence) {
    if (!e.is_string()) continue;
    const auto s = e.get<std::string>();
    if (s.rfind(prefix, 0) != 0 || s.size() == prefix.size()) continue;
    const auto digits = s.substr(prefix.size());
    // Digits only, so a sign or a space disqualifies the entry; stoll alone would accept "-5" or
    // stop quietly at the "a" in "1a". The size check above keeps all_of from approving an empty
    // tail.
    if (!std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); })) continue;
    try {
      return std::stoll(digits);
    } catch (const std::exception&) {
      // A run of digits too long for 64 bits makes stoll throw; the entry is skipped and a later
      // one can still match.
      continue;
    }
  }
  return std::nullopt;
}

// The shared gate of inspect, decide and decide_role. It throws before anything is written, and
// what it returns is an edge of a relation type, leaving the owner node, whose profile row exists.
Target resolve(Db& con, std::int64_t edge_id) {
  const auto edge = graph::get_edge_by_id(con, edge_id);
  const auto& types = projectors::RELATION_EDGE_TYPES();
  // An unknown id and an edge of a non-relation type get the same message, and so does a wrong
  // source node below, so the caller can't tell these cases apart.
  if (!edge || std::find(types.begin(), types.end(), edge->type) == types.end())
    throw RelationshipEvidenceError("unknown relationship");
  const auto src = graph::get_node(con, edge->src_id);
  if (!src || src->type != "person" || src->node_key != "owner") throw RelationshipEvidenceError("unknown relationship");
  const auto pid = profile_ref(edge->evidence());
  if (!pid) throw RelationshipEvidenceError("relationship has no source profile");
  // Without the table the lookup yields no profile, which ends in the same refusal as a missing
  // row instead of a failing SQL statement.
  auto profile = con.has_table("relationship_profiles")
                     ? con.query_one("SELECT * FROM relationship_profiles WHERE id = ?", {*pid})
                     : std::nullopt;
  if (!profile) throw RelationshipEvidenceError("relationship source profile is missing");
  return Target{*edge, src->id, std::move(*profile)};
}

// Reads a JSON list from a text column. Parsing runs with exceptions off, so malformed text gives
// a discarded value that is not an array; NULL, broken JSON and other JSON types therefore all end
// as an empty list.
ordered_json list_of(const std::optional<std::string>& text) {
  if (!text) return ordered_json::array();
  auto v = ordered_json::parse(*text, nullptr, false);
  return v.is_array() ? v : ordered_json::array();
}

// SQLite can hand back a number as integer or as real, so both are accepted and keep their kind.
// NULL, text or a blob becomes JSON null, which lets the reply tell "no value" from 0.
ordered_json number_or_null(const store::Row& r, const char* col) {
  const auto& v = r[col];
  if (std::holds_alternative<double>(v)) return std::get<double>(v);
  if (std::holds_alternative<std::int64_t>(v)) return std::get<std::int64_t>(v);
  return nullptr;
}

// Turns a null confidence into 0.0 for the percentage sentence, while the inference block still
// reports it as null.
double number_of(const ordered_json& v) { return v.is_number() ? v.get<double>() : 0.0; }

// Returns the real text behind an alias, or "" if rehydration changed nothing. That way
// "[[Contact1]]" becomes "Anna Berg" when it is mapped, and an unmapped alias lets the caller fall
// back to another name instead of showing the placeholder.
std::string put_back(const privacy::RehydrateMaps& maps, const std::optional<std::string>& alias) {
  if (!alias || alias->empty()) return "";
  const auto real = privacy::rehydrate_text(maps, *alias);
  return real == *alias ? "" : real;
}

// Rounds to a whole percent with ties going to the even number: 0.825 gives 82.5 and then 82,
// 0.835 gives 83.5 and then 84.
long long halves_to_even_percent(double confidence) {
  const int mode = std::fegetround();
  // nearbyint obeys the current rounding mode, so the mode is set for this one call and put back
  // afterwards; otherwise other floating-point code on the thread would inherit the change.
  std::fesetround(FE_TONEAREST);
  const double r = std::nearbyint(confidence * 100.0);
  std::fesetround(mode);
  return static_cast<long long>(r);
}

// Collects the distinct message ids cited in the evidence, in order of first mention. Both
// "message:" and "messages:" count, so "messages:7" and "message:007" together give one "7". Ids
// stay as text, so one too large for 64 bits still counts towards the total, although inspect
// can't load it.
std::vector<std::string> message_refs(const ordered_json& evidence) {
  std::vector<std::string> ids;
  std::set<std::string> seen;
  for (const auto& e : evidence) {
    if (!e.is_string()) continue;
    const auto s = e.get<std::string>();
    std::string digits;
    if (s.rfind("messages:", 0) == 0) digits = s.substr(9);
    else if (s.rfind("message:", 0) == 0) digits = s.substr(8);
    else continue;
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); }))
      continue;
    // Strips leading zeros so that equal ids compare equal. For "000" the search finds nothing and
    // returns npos; the minimum with size - 1 then leaves a single "0" instead of an empty string.
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
    // The set detects repeats, the vector keeps the order; iterating the set would sort the ids as
    // text.
    if (seen.insert(digits).second) ids.push_back(digits);
  }
  return ids;
}

// Keeps the strings of a list, each bounded, and drops other values: ["shared_history", 3] becomes
// ["shared_history"].
ordered_json text_entries(const ordered_json& list, std::size_t bound) {
  ordered_json out = ordered_json::array();
  for (const auto& e : list)
    if (e.is_string()) out.push_back(tb::bounded(e.get<std::string>(), bound));
  return out;
}

std::vector<store::Row> active_roles(Db& con, std::int64_t profile_id) {
  // The comparison user_confirmed = 1 yields 1 or 0, so confirmed roles come first and the id
  // settles the order within each group.
  return con.query("SELECT * FROM relationship_roles WHERE profile_id = ? AND status = 'active' "
                   "ORDER BY user_confirmed = 1 DESC, id",
                   {profile_id});
}

// Copies the string entries of the evidence and appends ref unless it is there already, so
// repeating the same decision doesn't pile up markers.
std::vector<std::string> with_ref(const ordered_json& evidence, const std::string& ref) {
  std::vector<std::string> out;
  for (const auto& e : evidence)
    if (e.is_string()) out.push_back(e.get<std::string>());
  if (std::find(out.begin(), out.end(), ref) == out.end()) out.push_back(ref);
  return out;
}

// Writes an owner role, or takes over the row of the same label and direction.
void write_owner_role(Db& con, std::int64_t profile_id, const std::optional<std::string>& code, const std::string& label,
                      const std::string& direction, const std::vector<std::string>& purposes,
                      const std::vector<std::string>& evidence, bool keep_evidence, const std::string& now) {
  // Both lists are serialised up front because the columns hold JSON text, the form list_of reads
  // back.
  const std::string ev = util::compact_json(ordered_json(evidence));
  const std::string pur = util::compact_json(ordered_json(purposes));
  // The upsert needs a unique constraint on profile_id, label and direction. On a conflict the row
  // keeps its id and created_at, becomes the owner's and turns active again even if it had been
  // rejected. keep_evidence matters only in that case: a new row takes the given evidence either
  // way. ?7 is bound once and fills both timestamps.
  con.exec(std::string("INSERT INTO relationship_roles(profile_id, role_code, label, direction, purposes, confidence, "
                       "evidence, origin, user_confirmed, status, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, "
                       "1.0, ?6, 'owner', 1, 'active', ?7, ?7) ON CONFLICT(profile_id, label, direction) DO UPDATE SET "
                       "role_code = excluded.role_code, purposes = excluded.purposes, confidence = 1.0, ") +
               (keep_evidence ? "" : "evidence = excluded.evidence, ") +
               "origin = 'owner', user_confirmed = 1, status = 'active', updated_at = excluded.updated_at",
           {profile_id, code, label, direction, pur, ev, now});
}

}  // namespace

// Gathers the reply in the order contact, profile, roles, suggestions, message excerpts, and
// closes with sentences built from the same values, so the counts in the text agree with those in
// the fields.
ordered_json inspect(Db& con, std::int64_t edge_id) {
  const auto t = resolve(con, edge_id);
  const auto& p = t.profile;
  const std::string source = p.opt_text("source").value_or("");
  const std::string handle = p.opt_text("sender_raw").value_or("");
  const std::string source_label = intake::sources::label(source);
  // Built once and reused for the names, the summary and each message body.
  const auto maps = privacy::build_rehydrate_maps(privacy::rehydrate_map(con));

  // Names come from the latest message of this sender in this source, with the higher id winning
  // when timestamps are equal. If no message is left, the names are empty and the handle stands
  // in.
  const auto newest = con.query_one(
      "SELECT sender_name, sender_alias, chat_id FROM messages WHERE source = ? AND sender_raw = ? "
      "ORDER BY ts DESC, id DESC LIMIT 1",
      {source, handle});
  const std::string captured = newest ? tb::bounded(newest->opt_text("sender_name").value_or(""), NAME_CHARS) : "";
  const std::string local = newest ? tb::bounded(put_back(maps, newest->opt_text("sender_alias")), NAME_CHARS) : "";
  // Preference order: the name behind the alias, then the name the source supplied, then the raw
  // handle.
  const std::string display = tb::bounded(!local.empty() ? local : !captured.empty() ? captured : handle, NAME_CHARS);
  ordered_json contact = {{"display_name", display},
                          {"captured_display_name", captured},
                          {"local_identity_name", local},
                          {"identifier", tb::bounded(handle, IDENTIFIER_CHARS)},
                          {"source", source_label},
                          {"conversation_identifier",
                           newest ? tb::bounded(newest->opt_text("chat_id").value_or(""), IDENTIFIER_CHARS) : ""}};

  // user_confirmed has three states: 1 is confirmed, a negative value is rejected, and 0 or NULL
  // is undecided, in which case both flags in the reply are false.
  const int confirmed = static_cast<int>(p.opt_int("user_confirmed").value_or(0));
  const std::string scope = p.opt_text("conversation_scope").value_or("unknown");
  const ordered_json confidence = number_or_null(p, "confidence");
  // A NULL or empty scope is reported as "unknown", and only "group" and "mixed" raise
  // needs_review. The summary is rehydrated before it is bounded, so the limit applies to the text
  // with real names and can't cut an alias in half.
  ordered_json inference = {
      {"relationship_kind", p.opt_text("relationship_kind").value_or("unknown")},
      {"summary", tb::bounded(privacy::rehydrate_text(maps, p.opt_text("summary").value_or("")), SUMMARY_CHARS)},
      {"confidence", confidence},
      {"reason_codes", text_entries(list_of(p.opt_text("reason_codes")), CODE_CHARS)},
      {"confirmed", confirmed == 1},
      {"rejected", confirmed < 0},
      {"created_at", p.opt_text("created_at").value_or("")},
      {"updated_at", p.opt_text("updated_at").value_or("")},
      {"profiled_through_message_id", p.opt_int("profiled_through_message_id").value_or(0)},
      {"conversation_scope", scope.empty() ? "unknown" : scope},
      {"needs_review", scope == "group" || scope == "mixed"}};

  ordered_json roles = ordered_json::array();
  const auto pid = p.get_int("id");
  const auto role_rows = active_roles(con, pid);
  for (const auto& r : role_rows) {
    const auto purposes = text_entries(list_of(r.opt_text("purposes")), PURPOSE_CHARS);
    ordered_json effects = ordered_json::object();
    // Only codes with a known effect get an entry here; others remain in purposes without an
    // explanation.
    for (const auto& code : purposes)
      if (const auto e = social::purpose_effect(code.get<std::string>())) effects[code.get<std::string>()] = *e;
    // A role without a library code is reported with a JSON null, not an empty string.
    const auto code = r.opt_text("role_code");
    roles.push_back({{"id", r.get_int("id")},
                     {"role_code", code ? ordered_json(*code) : ordered_json()},
                     {"label", tb::bounded(r.opt_text("label").value_or(""), LABEL_CHARS)},
                     {"direction", r.opt_text("direction").value_or("mutual")},
                     {"purposes", purposes},
                     {"purpose_effects", effects},
                     {"confidence", number_or_null(r, "confidence")},
                     {"confirmed", r.opt_int("user_confirmed").value_or(0) == 1},
                     {"origin", r.opt_text("origin").value_or("model")},
                     {"status", r.opt_text("status").value_or("active")},
                     {"created_at", r.opt_text("created_at").value_or("")},
                     {"updated_at", r.opt_text("updated_at").value_or("")}});
  }

  ordered_json suggestions = ordered_json::array();
  for (const auto& lib : social::ROLE_LIBRARY())
    suggestions.push_back(
        {{"role_code", lib.code}, {"label", lib.label}, {"direction", "mutual"}, {"purposes", lib.purposes}});
  ordered_json effects = ordered_json::object();
  for (const auto& [code, effect] : social::PURPOSE_LABELS()) effects[code] = effect;

  const auto refs = message_refs(list_of(p.opt_text("evidence")));
  ordered_json excerpts = ordered_json::array();
  // Remembers the looked-up name for each source and handle, including the result "none", so a
  // sender with many excerpts costs one identity lookup.
  std::map<std::string, std::optional<std::string>> local_names;
  auto st = con.prepare("SELECT id, source, ts, sender_raw, sender_alias, sender_name, body, is_from_me, "
                        "conversation_kind FROM messages WHERE id = ?");
  // The limit applies to references tried, not to messages found. With 45 references the first 30
  // are looked up, and a missing message among them uses up its place.
  for (std::size_t i = 0; i < refs.size() && i < static_cast<std::size_t>(MAX_EVIDENCE_MESSAGES); ++i) {
    std::int64_t id = 0;
    try {
      id = std::stoll(refs[i]);
    } catch (const std::exception&) {
      continue;
    }
    // The statement is reused for each id, and SQLite refuses new bindings on a statement that has
    // been stepped and not reset.
    st.reset();
    st.bind(1, id);
    // A cited message that no longer exists is left out; it still counts in total but not in
    // shown.
    if (!st.step()) continue;
    const auto r = st.row();
    const bool mine = r.opt_int("is_from_me").value_or(0) != 0;
    std::string speaker;
    if (mine) speaker = "You";
    else if (auto a = put_back(maps, r.opt_text("sender_alias")); !a.empty()) speaker = a;
    else {
      // The handle's local display name: its captured name, or one reached
      // over an identity link the owner confirmed.
      const auto raw = r.opt_text("sender_raw").value_or("");
      // The source is part of the key because the lookup depends on both values; the same handle
      // in two sources may have different names.
      const auto key = r.opt_text("source").value_or("") + "\n" + raw;
      auto known = local_names.find(key);
      if (known == local_names.end())
        known = local_names
                    .emplace(key, raw.empty() ? std::nullopt
                                              : graph::identity::display_name(con, raw, r.opt_text("source").value_or("")))
                    .first;
      // A name made only of whitespace counts as no name, so the raw handle is shown instead.
      if (known->second && !tb::strip(*known->second).empty()) speaker = *known->second;
      else if (!raw.empty()) speaker = raw;
      else speaker = "Unknown sender";
    }
    const auto kind = r.opt_text("conversation_kind").value_or("");
    excerpts.push_back({{"id", r.get_int("id")},
                        {"source", intake::sources::label(r.opt_text("source").value_or(""))},
                        {"when", r.opt_text("ts").value_or("")},
                        {"speaker", tb::bounded(speaker, NAME_CHARS)},
                        {"body", tb::bounded(privacy::rehydrate_text(maps, r.opt_text("body").value_or("")),
                                             MAX_EVIDENCE_BODY_CHARS)},
                        {"is_from_me", mine},
                        {"conversation_kind", kind.empty() ? "unknown" : kind}});
  }
  // total counts distinct cited ids, while shown counts the excerpts actually loaded, so shown can
  // be lower through the limit, an oversized id or a deleted message.
  const auto total = static_cast<long long>(refs.size());
  const auto shown = static_cast<long long>(excerpts.size());
  const auto n_roles = static_cast<long long>(role_rows.size());

  ordered_json lines = ordered_json::array();
  lines.push_back(!captured.empty() ? source_label + " supplied the display name \u201c" + captured + "\u201d."
                                    : source_label + " supplied the sender identifier shown above.");
  lines.push_back("Kavio\u2019s local relationship classifier reviewed " + std::to_string(total) + " message record" +
                  (total == 1 ? "" : "s") + ".");
  // The number covers all active roles, including those the owner added.
  lines.push_back("It inferred " + std::to_string(n_roles) + " specific role" + (n_roles == 1 ? "" : "s") + " at " +
                  std::to_string(halves_to_even_percent(number_of(confidence))) + "% confidence.");
  lines.push_back("Only bounded role, direction and purpose codes are projected into the graph for retrieval.");

  return ordered_json{{"edge_id", edge_id},
                      {"contact", contact},
                      {"inference", inference},
                      {"roles", roles},
                      {"role_suggestions", suggestions},
                      {"purpose_suggestions", social::PURPOSE_CODES()},
                      {"purpose_effects", effects},
                      {"evidence", {{"messages", excerpts}, {"total", total}, {"shown", shown}}},
                      {"transformation", lines}};
}

// Applies a verdict on the whole relationship. An unknown decision or kind throws before the first
// write, and the single commit at the end covers the rows and the edge together.
ordered_json decide(Db& con, const util::Clock& clock, std::int64_t edge_id, const std::string& decision,
                    const ordered_json& relationship_kind) {
  const auto t = resolve(con, edge_id);
  const auto pid = t.profile.get_int("id");
  const std::string now = util::iso_utc(clock.now());
  graph::Fields f;
  // Leaves the commit to the end of this function; the validity window is carried over from the
  // existing edge.
  f.commit = false;
  f.valid_from = t.edge.valid_from;
  f.valid_until = t.edge.valid_until;
  if (decision == "confirm") {
    con.exec("UPDATE relationship_profiles SET user_confirmed = 1, updated_at = ? WHERE id = ?", {now, pid});
    // Only active roles are touched, so a role the owner rejected earlier is not revived by
    // confirming the relationship.
    con.exec("UPDATE relationship_roles SET user_confirmed = 1, updated_at = ? WHERE profile_id = ? AND status = 'active'",
             {now, pid});
    // Confirming hands the edge its own confidence, evidence and properties again; the owner's
    // confirmation is the only new value.
    f.confidence = t.edge.confidence;
    for (const auto& e : t.edge.evidence())
      if (e.is_string()) f.evidence.push_back(e.get<std::string>());
    f.user_confirmed = 1;
    graph::add_edge(con, clock, t.edge.src_id, t.edge.dst_id, t.edge.type, t.edge.props(), f);
  } else if (decision == "correct") {
    const auto& kinds = social::RELATIONSHIP_KINDS();
    // The type is tested first because get<std::string>() throws a JSON error on a non-string,
    // which would bypass the refusal promised to callers.
    if (!relationship_kind.is_string() ||
        std::find(kinds.begin(), kinds.end(), relationship_kind.get<std::string>()) == kinds.end())
      throw RelationshipEvidenceError("invalid relationship kind");
    const std::string kind = relationship_kind.get<std::string>();
    const auto evidence = with_ref(t.edge.evidence(), "mind:correction");
    con.exec("UPDATE relationship_profiles SET relationship_kind = ?, confidence = 1.0, user_confirmed = 1, "
             "updated_at = ? WHERE id = ?",
             {kind, now, pid});
    // Some kinds map to no role, and then only the profile and the edge change. Where there is
    // one, its code must exist in the role library, because lib is dereferenced directly. Roles
    // already active stay as they are.
    if (const auto code = social::kind_to_role(kind)) {
      const auto* lib = social::library_role(*code);
      // keep_evidence is true: if a role with this label and the direction "mutual" exists, it
      // becomes the owner's but keeps the evidence it was inferred from.
      write_owner_role(con, pid, lib->code, lib->label, "mutual", lib->purposes, evidence, true, now);
    }
    f.confidence = 1.0;
    f.evidence = evidence;
    f.user_confirmed = 1;
    // The properties are replaced by the new kind alone, not merged with the old ones.
    graph::add_edge(con, clock, t.edge.src_id, t.edge.dst_id, t.edge.type, ordered_json{{"relationship", kind}}, f);
  } else if (decision == "reject") {
    // The profile row stays and is marked -1, which inspect reports as rejected.
    con.exec("UPDATE relationship_profiles SET user_confirmed = -1, updated_at = ? WHERE id = ?", {now, pid});
    con.exec("UPDATE relationship_roles SET user_confirmed = -1, status = 'rejected', updated_at = ? "
             "WHERE profile_id = ? AND status = 'active'",
             {now, pid});
    graph::set_edge_status(con, clock, t.edge.id, "rejected", false);
  } else {
    throw RelationshipEvidenceError("invalid relationship decision");
  }
  con.commit();
  return {{"ok", true}, {"decision", decision}, {"edge_id", edge_id}};
}

namespace {

// Accepts JSON integers that fit in 64 signed bits. true, 3.0 and "3" are refused, and so is
// 9223372036854775808, which would otherwise wrap to a negative id on conversion.
std::optional<std::int64_t> whole(const ordered_json& v) {
  if (!v.is_number_integer()) return std::nullopt;
  if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return v.get<std::int64_t>();
}

}  // namespace

// Changes one role, then makes the graph follow. Unlike decide it may return a different edge id
// from the one passed in, so callers should continue with the returned one.
ordered_json decide_role(Db& con, const ordered_json& cfg, const util::Clock& clock, std::int64_t edge_id,
                         const RoleRequest& req) {
  const auto t = resolve(con, edge_id);
  const auto pid = t.profile.get_int("id");
  const std::string now = util::iso_utc(clock.now());
  // Echoed back unchanged; after an add it is still what the request held and not the id of the
  // new row.
  ordered_json role_id = req.role_id;
  if (req.action == "confirm" || req.action == "remove") {
    const auto id = whole(req.role_id);
    if (!id) throw RelationshipEvidenceError("role_id required");
    // The role must belong to this edge's profile, so an id from another relationship is refused.
    // Its status isn't checked, which means confirm can bring a rejected role back.
    if (!con.scalar_int("SELECT 1 FROM relationship_roles WHERE id = ? AND profile_id = ?", {*id, pid}))
      throw RelationshipEvidenceError("unknown relationship role");
    if (req.action == "confirm") {
      con.exec("UPDATE relationship_roles SET user_confirmed = 1, status = 'active', updated_at = ? WHERE id = ?",
               {now, *id});
      // Confirming one role also confirms the profile; removing one leaves the profile's own
      // verdict alone.
      con.exec("UPDATE relationship_profiles SET user_confirmed = 1, updated_at = ? WHERE id = ?", {now, pid});
    } else {
      con.exec("UPDATE relationship_roles SET user_confirmed = -1, status = 'rejected', updated_at = ? WHERE id = ?",
               {now, *id});
    }
  } else if (req.action == "add") {
    // Emptiness is tested after bounding, so a label of spaces is refused just like a missing one.
    const std::string label = req.label.is_string() ? tb::bounded(req.label.get<std::string>(), LABEL_CHARS) : "";
    if (label.empty()) throw RelationshipEvidenceError("role label required");
    std::optional<std::string> code;
    // null is allowed and marks a role in the owner's own words; anything else must be a code from
    // the library.
    if (!req.role_code.is_null()) {
      if (!req.role_code.is_string() || !social::library_role(req.role_code.get<std::string>()))
        throw RelationshipEvidenceError("invalid relationship role code");
      code = req.role_code.get<std::string>();
    }
    const auto& dirs = social::ROLE_DIRECTIONS();
    if (!req.direction.is_string() || std::find(dirs.begin(), dirs.end(), req.direction.get<std::string>()) == dirs.end())
      throw RelationshipEvidenceError("invalid relationship direction");
    if (!req.purposes.is_array() || req.purposes.empty())
      throw RelationshipEvidenceError("at least one relationship purpose required");
    std::vector<std::string> purposes;
    for (const auto& p : req.purposes) {
      // Refuses the whole request on a non-string, a ninth entry, an unknown code or a repeat. The
      // type test has to stay first, since the later ones call get<std::string>().
      if (!p.is_string() || purposes.size() >= 8 || !social::purpose_effect(p.get<std::string>()) ||
          std::find(purposes.begin(), purposes.end(), p.get<std::string>()) != purposes.end())
        throw RelationshipEvidenceError("invalid relationship purpose");
      purposes.push_back(p.get<std::string>());
    }
    // keep_evidence is false here, so a role taken over by label and direction gets the edge's
    // evidence plus the owner marker in place of its own.
    write_owner_role(con, pid, code, label, req.direction.get<std::string>(), purposes,
                     with_ref(t.edge.evidence(), "mind:owner_role"), false, now);
    // Read after the role was written, so the new role takes part in choosing the kind; roles
    // without a code come through as empty values.
    std::vector<std::optional<std::string>> codes;
    for (const auto& r : con.query("SELECT role_code FROM relationship_roles WHERE profile_id = ? AND status = 'active' "
                                   "ORDER BY id",
                                   {pid}))
      codes.push_back(r.opt_text("role_code"));
    // "group" and "mixed" survive, so needs_review remains set for them; any other scope, NULL
    // included, becomes "direct".
    con.exec("UPDATE relationship_profiles SET relationship_kind = ?, confidence = 1.0, user_confirmed = 1, "
             "conversation_scope = CASE WHEN conversation_scope IN ('group', 'mixed') THEN conversation_scope "
             "ELSE 'direct' END, updated_at = ? WHERE id = ?",
             {social::kind_from_roles(codes), now, pid});
  } else {
    throw RelationshipEvidenceError("invalid relationship role action");
  }

  // Counted after the change, because the result decides whether the relationship lives on.
  const auto active = con.scalar_int("SELECT COUNT(*) FROM relationship_roles WHERE profile_id = ? AND status = 'active'",
                                      {pid})
                          .value_or(0);
  std::int64_t current = edge_id;
  if (active > 0) {
    // The decision is committed before the projection runs, so it stays stored even if the
    // projection throws.
    con.commit();
    projection::project_owner_relationships(con, cfg, clock);
    con.commit();
    // Takes the first relation type, in list order, that has an edge between the owner and this
    // person, and reactivates that edge if needed. If none is found, the id passed in is returned.
    for (const auto& type : projectors::RELATION_EDGE_TYPES())
      if (const auto e = graph::get_edge(con, t.owner, t.edge.dst_id, type)) {
        current = e->id;
        if (e->status != "active") graph::set_edge_status(con, clock, e->id, "active", false);
        break;
      }
  } else {
    // With no active role left nothing is projected; the edge named by the caller is retired and
    // its id returned.
    graph::set_edge_status(con, clock, edge_id, "superseded", false);
  }
  con.commit();
  return {{"ok", true}, {"action", req.action}, {"edge_id", current}, {"role_id", role_id}, {"active_roles", active}};
}

}  // namespace kavio::commitments::mind_relationships
