/*
 * Reads the store and shapes it into JSON for a page about what is known of the owner.
 * build_self_model scans recent recommendations once into an Influence index, then runs seven
 * domain builders, which turn rows into capped lists through item and domain. mind_page passes
 * that model through display_tree, swaps in local relationship titles and adds beliefs and graph
 * groups. mind_names is a separate path that lists unresolved names awaiting review. The code
 * shown here only reads from the database; its one lasting piece of state is the label cache in
 * belief_labels, guarded by a mutex.
 */
#include "views/mind_view.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "graph/nodes.hpp"
#include "graph/routes.hpp"
#include "intake/sources.hpp"
#include "interview/intake.hpp"
#include "persona/registry.hpp"
#include "views/graph_display.hpp"
#include "privacy/scrub.hpp"
#include "privacy/text.hpp"
#include "privacy/vault.hpp"
#include "store/db.hpp"
#include "util/clock.hpp"
#include "util/json_text.hpp"

namespace kavio::views {

using nlohmann::ordered_json;
using store::Db;
using store::Row;
using store::Value;

namespace {

// These limits count characters as privacy::char_count sees them, not bytes, and the ellipsis
// added by bounded fits inside them.
constexpr std::size_t TITLE_CHARS = 240;
constexpr std::size_t SUMMARY_CHARS = 640;
constexpr std::size_t DETAIL_CHARS = 400;
constexpr std::size_t STATUS_CHARS = 60;

// ---- small readers ----

std::string text_of(const Value& v) {
  // NULL and every other alternative fall through to an empty string, so callers cannot tell a
  // missing value from empty text. Use json_of where that difference matters.
  if (std::holds_alternative<std::string>(v)) return std::get<std::string>(v);
  if (std::holds_alternative<std::int64_t>(v)) return std::to_string(std::get<std::int64_t>(v));
  if (std::holds_alternative<double>(v)) return util::float_repr(std::get<double>(v));
  return "";
}

// A column absent from the row reads the same as a NULL one, so a query that leaves a column out
// gives empty text here.
std::string col(const Row& r, const char* name) { return r.has(name) ? text_of(r[name]) : ""; }

// Keeps the stored type, so a number stays a number in the reply, and NULL becomes JSON null
// instead of an empty string.
ordered_json json_of(const Value& v) {
  if (std::holds_alternative<std::string>(v)) return std::get<std::string>(v);
  if (std::holds_alternative<std::int64_t>(v)) return std::get<std::int64_t>(v);
  if (std::holds_alternative<double>(v)) return std::get<double>(v);
  return nullptr;
}

// Text or NULL gives JSON null, so an unknown confidence is not shown as zero. Numbers are
// clamped: 1.7 becomes 1.0 and -0.2 becomes 0.0.
ordered_json confidence_of(const Value& v) {
  double d;
  if (std::holds_alternative<double>(v)) d = std::get<double>(v);
  else if (std::holds_alternative<std::int64_t>(v)) d = static_cast<double>(std::get<std::int64_t>(v));
  else return nullptr;
  return std::clamp(d, 0.0, 1.0);
}

// Always returns a JSON boolean, which obligations relies on when it calls get<bool>(). Only 1 or
// the text "true" counts as confirmed; NULL, "yes" or 2 read as false.
ordered_json confirmed_of(const Value& v) {
  if (std::holds_alternative<std::nullptr_t>(v)) return false;
  return text_of(v) == "1" || text_of(v) == "true";
}

// Strips first, so outer whitespace does not use up the limit. A 241-character title with n = 240
// comes back as 239 characters plus the ellipsis, 240 in all. For non-empty text n must be at
// least 1, because n - 1 is unsigned and would wrap.
std::string bounded(std::string_view text, std::size_t n) {
  std::string s = privacy::strip(text);
  if (privacy::char_count(s) <= n) return s;
  return privacy::cut_chars(s, n - 1) + "\xe2\x80\xa6";
}

// Turns a stored key into readable text: "sleep.debt_hours" becomes "sleep · debt hours". Going
// byte by byte works for UTF-8, since neither '_' nor '.' can occur inside a multibyte character.
// The result is bounded here, and item may shorten it again for a title or status.
std::string humanised(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '_') out += ' ';
    else if (c == '.') out += " \xc2\xb7 ";
    else out += c;
  }
  return bounded(out, DETAIL_CHARS);
}

// A list stored as JSON text (or already a list) as its elements.
std::vector<ordered_json> as_list(const ordered_json& value) {
  ordered_json v = value;
  // Exceptions are switched off, so malformed text parses to a discarded value. That is not an
  // array, so it ends as an empty list, just as null, a number or an object does.
  if (v.is_string()) v = ordered_json::parse(v.get<std::string>(), nullptr, false);
  if (!v.is_array()) return {};
  return std::vector<ordered_json>(v.begin(), v.end());
}

// Lets a column be passed directly; a NULL column becomes JSON null and so an empty list.
std::vector<ordered_json> as_list(const Value& v) { return as_list(json_of(v)); }

// ---- evidence sources ----

struct SourceKind {
  // Compared with the part of a reference before its colon, after source_of has normalised it.
  const char* ref;
  // Stable key for the reader of the JSON. It is also tested in code: relationships looks for
  // "identity".
  const char* kind;
  const char* label;
};

// Write ref in lower case with underscores, because source_of normalises its input that way and an
// entry spelled otherwise would never match. Rows that share kind and label, such as "message" and
// "messages", collapse into one source in evidence_sources. A prefix missing from this table is
// shown as "Recorded evidence".
const SourceKind SOURCE_KINDS[] = {
    {"user", "owner", "You told Kavio"},
    {"manual", "owner", "You told Kavio"},
    {"person_profile", "profile", "Personal profile"},
    {"memory", "memory", "Durable memory"},
    {"memory_items", "memory", "Durable memory"},
    {"promise", "promise", "Promise ledger"},
    {"promises", "promise", "Promise ledger"},
    {"event", "calendar", "Timeline event"},
    {"events", "calendar", "Timeline event"},
    {"calendar", "calendar", "Calendar"},
    {"message", "message", "Local message extraction"},
    {"messages", "message", "Local message extraction"},
    {"intake_reasoning", "reasoning", "Local message reasoning"},
    {"relationship_profiles", "relationship", "Relationship understanding"},
    {"corpus", "file", "Local file extraction"},
    {"place", "place", "Place history"},
    {"places", "place", "Place history"},
    {"entities", "identity", "Identity vault"},
    {"feature", "feature", "Computed signal"},
    {"features", "feature", "Computed signal"},
    {"goal", "goal", "Goal"},
    {"state", "state", "State estimate"},
    {"agenda", "agenda", "Accepted plan"},
    {"followup", "agenda", "Plan follow-up"},
    {"feedback", "feedback", "Your feedback"},
    {"hypothesis", "hypothesis", "Learned pattern"},
    {"action", "action", "Action ledger"},
    {"learning", "learning", "Learning question"},
};

// Maps a reference to its kind and label, and drops the record id on the way. "
// Intake-Reasoning:42" becomes "intake_reasoning" and yields "reasoning" with "Local message
// reasoning". Non-string references and unknown prefixes get the generic pair, so a caller always
// has something to show.
std::pair<std::string, std::string> source_of(const ordered_json& ref) {
  if (!ref.is_string()) return {"recorded", "Recorded evidence"};
  std::string kind = ref.get<std::string>();
  // Without a colon, find returns npos and substr keeps the whole string, so a bare "user" still
  // matches.
  kind = kind.substr(0, kind.find(':'));
  kind = privacy::to_lower(privacy::strip(kind));
  std::replace(kind.begin(), kind.end(), '-', '_');
  for (const auto& s : SOURCE_KINDS) {
    if (kind == s.ref) return {s.kind, s.label};
  }
  return {"recorded", "Recorded evidence"};
}

// Keeps the order of the references and lists each kind and label pair once: "messages:1",
// "message:2" and "goal:3" give two entries.
ordered_json evidence_sources(const std::vector<ordered_json>& refs) {
  ordered_json out = ordered_json::array();
  std::set<std::string> seen;
  for (const auto& ref : refs) {
    // The cap is tested on entries written, not on references read, so duplicates do not use up
    // slots.
    if (out.size() >= EVIDENCE_SOURCES_PER_ITEM) break;
    const auto [kind, label] = source_of(ref);
    if (!seen.insert(kind + "\n" + label).second) continue;
    out.push_back({{"kind", kind}, {"label", label}});
  }
  return out;
}

// ---- influence links ----

// Recommendations filed under each reference they name, newest first.
class Influence {
 public:
  // Without a recommendations table the index stays empty and every lookup answers "absent". Only
  // the newest RECOMMENDATIONS_SCANNED rows are read, so a record named solely by older ones is
  // also reported as absent.
  explicit Influence(Db& con) {
    if (!con.has_table("recommendations")) return;
    const auto rows = con.query(
        "SELECT id, ts, type, message, goal_refs, features_used FROM recommendations ORDER BY ts DESC, id DESC "
        "LIMIT ?",
        {static_cast<std::int64_t>(RECOMMENDATIONS_SCANNED)});
    for (const auto& r : rows) {
      ordered_json link = {{"recommendation_id", json_of(r["id"])},
                           {"type", col(r, "type")},
                           {"when", json_of(r["ts"])},
                           {"label", bounded(col(r, "message"), SUMMARY_CHARS)}};
      // A set, so a recommendation that names the same reference in both goal_refs and
      // features_used is filed under it once.
      std::set<std::string> refs;
      for (const auto& ref : as_list(r["goal_refs"]))
        if (ref.is_string()) refs.insert(ref.get<std::string>());
      for (const auto& ref : as_list(r["features_used"]))
        if (ref.is_string()) refs.insert(ref.get<std::string>());
      for (const auto& ref : refs) {
        auto& filed = links_[ref];
        // Rows arrive newest first, so stopping at the cap keeps the newest links. The ORDER BY in
        // the query above is what makes this hold.
        if (filed.size() < INFLUENCE_LINKS_PER_ITEM) filed.push_back(link);
      }
    }
  }

  // Collects links in the order the references are given, newest first within each reference,
  // without merging them by time. Callers should therefore put the most specific reference first.
  // The result has a "links" key only when something was found, so readers must check "state"
  // before using it.
  ordered_json of(const std::vector<std::string>& refs) const {
    ordered_json links = ordered_json::array();
    std::set<std::string> seen;
    for (const auto& ref : refs) {
      auto it = links_.find(ref);
      if (it == links_.end()) continue;
      for (const auto& link : it->second) {
        // Leaves only the inner loop; for later references the same test fires at once, so the
        // total stays at the cap.
        if (links.size() >= INFLUENCE_LINKS_PER_ITEM) break;
        // One recommendation may be filed under several of the references asked for. Its id is
        // dumped to text so that ids of different JSON types can share one set.
        if (!seen.insert(link["recommendation_id"].dump()).second) continue;
        links.push_back(link);
      }
    }
    if (links.empty()) {
      return {{"state", "absent"}, {"label", "No persisted decision currently links to this record."}};
    }
    return {{"state", "recorded"}, {"label", "This record appears in persisted decision context."}, {"links", links}};
  }

 private:
  std::map<std::string, std::vector<ordered_json>> links_;
};

// Influence files links under text keys, so references that are not strings could never match and
// are dropped.
std::vector<std::string> text_refs(const std::vector<ordered_json>& refs) {
  std::vector<std::string> out;
  for (const auto& r : refs)
    if (r.is_string()) out.push_back(r.get<std::string>());
  return out;
}

// Gives every domain the same item shape. Title, summary and status are bounded here, so callers
// may pass raw text, but details go through untouched: a builder that puts long text there must
// bound it itself.
ordered_json item(const std::string& id, const std::string& kind, std::string_view title, std::string_view summary,
                  std::string_view status, ordered_json confidence, ordered_json confirmed, ordered_json sources,
                  ordered_json influence, ordered_json details) {
  return {{"id", id},
          {"kind", kind},
          {"title", bounded(title, TITLE_CHARS)},
          {"summary", bounded(summary, SUMMARY_CHARS)},
          {"status", bounded(status, STATUS_CHARS)},
          {"confidence", std::move(confidence)},
          {"confirmed", std::move(confirmed)},
          {"evidence_sources", std::move(sources)},
          {"influence", std::move(influence)},
          {"details", std::move(details)}};
}

// The total is the full count in the store while items is a capped page, so a total of 30 with 20
// items sets truncated. The caller must count with the same filter as its list query, or truncated
// would be wrong.
ordered_json domain(const char* id, const char* label, const char* description, std::int64_t total,
                    ordered_json items) {
  // Read before the return statement, which moves items into the result.
  const auto shown = static_cast<std::int64_t>(items.size());
  return {{"id", id},         {"label", label},          {"description", description},
          {"total", total},   {"truncated", total > shown}, {"items", std::move(items)}};
}

// A query that yields no value counts as 0.
std::int64_t count(Db& con, const std::string& sql, const std::vector<store::Param>& params = {}) {
  return con.scalar_int(sql, params).value_or(0);
}

// Signed copy of the cap, for binding as a query parameter and for the subtraction in
// beliefs_memory.
const auto LIMIT = static_cast<std::int64_t>(ITEMS_PER_DOMAIN);

// ---- domains ----

std::string relationship_source_label(const std::vector<ordered_json>& refs) {
  // Joins the distinct labels in reference order, for example "Local message extraction, Goal". It
  // never returns an empty string, because the caller puts the result into sentences such as
  // "Inferred locally from ...".
  std::vector<std::string> labels;
  for (const auto& ref : refs) {
    if (labels.size() >= EVIDENCE_SOURCES_PER_ITEM) break;
    const std::string label = source_of(ref).second;
    if (std::find(labels.begin(), labels.end(), label) == labels.end()) labels.push_back(label);
  }
  if (labels.empty()) return "a local record";
  std::string out;
  for (const auto& l : labels) out += (out.empty() ? "" : ", ") + l;
  return out;
}

// The owner's relationship edges: the projection writes `knows` for a known
// kind and `related_to` otherwise, so both count.
ordered_json relationships(Db& con, const Influence& influence) {
  // Without an owner node no edge can be selected, and the domain comes back empty with a total of
  // 0.
  auto owner = graph::get_node_by_key(con, "person", "owner");
  std::int64_t total = 0;
  ordered_json items = ordered_json::array();
  const bool has_profiles = con.has_table("relationship_profiles");
  if (owner) {
    // Shared by the count and the page query, so total and items follow the same rule. Both the
    // edge and the node it leads to must be active.
    const std::string from =
        " FROM graph_edges e JOIN graph_nodes n ON n.id = e.dst_id WHERE e.src_id = ? AND e.type IN ('knows', "
        "'related_to') AND e.status = 'active' AND n.status = 'active'";
    total = count(con, "SELECT COUNT(*)" + from, {owner->id});
    const auto rows = con.query(
        "SELECT e.id, e.props, e.status, e.confidence, e.user_confirmed, e.evidence, e.created_at, e.updated_at, "
        "n.id AS node_id, n.type AS node_type, n.label AS node_label, n.evidence AS node_evidence" +
            from + " ORDER BY e.updated_at DESC, e.id DESC LIMIT ?",
        {owner->id, LIMIT});
    for (const auto& r : rows) {
      // Malformed props do not throw; they leave the relationship empty, and the summary then says
      // "unknown relationship".
      const ordered_json props = ordered_json::parse(col(r, "props"), nullptr, false);
      std::string relationship;
      if (props.is_object() && props.contains("relationship") && props["relationship"].is_string())
        relationship = props["relationship"].get<std::string>();
      const auto refs = as_list(r["evidence"]);
      const std::string id = "relationship:" + col(r, "id");
      // The profiles the edge names (at most five) say where the reading came from.
      std::vector<store::Row> profiles;
      if (has_profiles)
        for (const auto& ref : refs) {
          if (profiles.size() >= EVIDENCE_SOURCES_PER_ITEM) break;
          if (!ref.is_string()) continue;
          const auto text = ref.get<std::string>();
          static const std::string prefix = "relationship_profiles:";
          if (text.rfind(prefix, 0) != 0) continue;
          const auto digits = text.substr(prefix.size());
          // std::stoll throws on empty text and on values out of range. Eighteen digits always fit
          // in 64 bits, so this test comes before the conversion. "relationship_profiles:12" is
          // looked up as 12, while "relationship_profiles:12a" is skipped.
          if (digits.empty() || digits.size() > 18 ||
              !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); }))
            continue;
          if (auto p = con.query_one("SELECT source, evidence, created_at, updated_at FROM relationship_profiles "
                                     "WHERE id = ?",
                                     {std::stoll(digits)}))
            profiles.push_back(std::move(*p));
        }
      std::string source_label = relationship_source_label(refs);
      std::set<std::string> distinct, profile_refs;   // message ids; every reference of the profiles
      // Starts from the edge's own dates. Profiles fill in created only when the edge has none,
      // but push updated forward whenever theirs is later.
      std::string created = col(r, "created_at"), updated = col(r, "updated_at");
      if (!profiles.empty()) {
        std::vector<std::string> labels;
        for (const auto& p : profiles) {
          const std::string src = p.opt_text("source").value_or("");
          // A source id that intake::sources does not know still gets a general label, so each
          // profile contributes readable text.
          const std::string label = src == "manual"           ? std::string("a record you added")
                                    : intake::sources::by_id(src) ? intake::sources::label(src) + " messages"
                                                                  : std::string("locally imported messages");
          if (std::find(labels.begin(), labels.end(), label) == labels.end()) labels.push_back(label);
          const auto ev = ordered_json::parse(p.opt_text("evidence").value_or("[]"), nullptr, false);
          if (ev.is_array())
            for (const auto& e : ev) {
              if (!e.is_string()) continue;
              const std::string& ref = e.get_ref<const std::string&>();
              profile_refs.insert(ref);
              // Only the part after the colon is kept, so "messages:5" and "message:5" count as
              // one message, also when several profiles cite it.
              if (ref.rfind("messages:", 0) == 0 || ref.rfind("message:", 0) == 0)
                distinct.insert(ref.substr(ref.find(':') + 1));
            }
          if (created.empty()) created = p.opt_text("created_at").value_or("");
          // This compares text, so the later time wins only while the stored timestamps share one
          // format that sorts by time.
          updated = std::max(updated, p.opt_text("updated_at").value_or(""));
        }
        // Once a profile was found, its labels replace those derived from the edge's references,
        // since they name the actual origin of the reading.
        source_label.clear();
        for (const auto& l : labels) source_label += (source_label.empty() ? "" : ", ") + l;
      }
      // Profiles whose evidence names no message count their references.
      if (!profiles.empty() && distinct.empty()) distinct = profile_refs;
      // With no profile to consult, the evidence count falls back to the edge's own references.
      // They are dumped so that non-string entries can be counted too, and duplicates collapse in
      // the set.
      if (profiles.empty())
        for (const auto& ref : refs) distinct.insert(ref.dump());
      const std::string node_type = col(r, "node_type");
      const auto node_refs = as_list(r["node_evidence"]);
      // True when at least one reference of the node has the "entities" prefix, the one entry in
      // SOURCE_KINDS with kind "identity".
      bool names_entities = false;
      for (const auto& ref : node_refs)
        names_entities = names_entities || source_of(ref).first == "identity";
      // The order of these tests decides the wording: a contact stays a contact record even when
      // its evidence also names entities. Only other node types without an identity reference are
      // described by their first piece of evidence, and the last branch covers a node with no
      // evidence.
      std::string name_basis;
      if (node_type == "contact") {
        name_basis = "Local contact record associated with " + source_label;
      } else if (node_type == "person" || names_entities) {
        name_basis = "Linked local identity record associated with " + source_label;
      } else if (!node_refs.empty()) {
        name_basis = source_of(node_refs.front()).second;
      } else {
        name_basis = "Linked local identity or contact record";
      }
      // The title is the stored node label for now. mind_page replaces it later and finds the node
      // through graph_node_id in the details, so that key must stay an integer.
      ordered_json it = item(
          id, "relationship", col(r, "node_label"),
          "Recorded relationship: " + (relationship.empty() ? std::string("unknown relationship") : humanised(relationship)) + ".",
          col(r, "status"), confidence_of(r["confidence"]), confirmed_of(r["user_confirmed"]), evidence_sources(refs),
          influence.of({id}),
          {{"relationship", relationship}, {"graph_node_id", r.get_int("node_id")}, {"graph_node_type", node_type}});
      // Added after item, because only relationships carry provenance. When neither the edge nor a
      // profile gave a date, the edge's raw column is passed on, so a NULL stays null instead of
      // becoming empty text.
      it["provenance"] = {{"source_label", source_label},
                          {"evidence_count", static_cast<std::int64_t>(distinct.size())},
                          {"name_basis", name_basis},
                          {"relationship_basis", "Inferred locally from " + source_label},
                          {"created_at", created.empty() ? json_of(r["created_at"]) : ordered_json(created)},
                          {"updated_at", updated.empty() ? json_of(r["updated_at"]) : ordered_json(updated)},
                          {"confirmed", confirmed_of(r["user_confirmed"])}};
      items.push_back(std::move(it));
    }
  }
  return domain("relationships", "Relationships",
                "People and the bounded relationship kinds held in the graph. Private relationship summaries stay "
                "outside this view.",
                total, std::move(items));
}

ordered_json obligations(Db& con, const Influence& influence) {
  // COALESCE keeps rows whose state is NULL; a bare comparison with NULL would silently drop them.
  // The list query repeats the same condition.
  const std::int64_t total = count(con, "SELECT COUNT(*) FROM obligations WHERE COALESCE(state, '') != 'dead'");
  ordered_json items = ordered_json::array();
  // "tau IS NULL" is 0 for dated rows and 1 for the rest, so the earliest due dates come first and
  // undated obligations last. Equal dates are ordered by newest id.
  const auto rows = con.query(
      "SELECT id, what, debtor, creditor, state, source, tau, created_at, user_confirmed, evidence FROM obligations "
      "WHERE COALESCE(state, '') != 'dead' ORDER BY tau IS NULL, tau, id DESC LIMIT ?",
      {LIMIT});
  for (const auto& r : rows) {
    const std::string oid = col(r, "id");
    const std::string debtor = col(r, "debtor");
    // Three spellings of the owner are accepted. With debtor "me" and creditor "the bank", the
    // counterparty is "the bank"; with any other debtor, the debtor itself is taken.
    const bool owner_owes = debtor == "owner" || debtor == "me" || debtor == "user";
    const std::string counterparty = owner_owes ? col(r, "creditor") : debtor;
    const bool confirmed = confirmed_of(r["user_confirmed"]).get<bool>();
    const std::string state = col(r, "state");
    auto refs = as_list(r["evidence"]);
    // The record's own reference goes first, so the cap cannot push it out. "obligations" has no
    // entry in SOURCE_KINDS, so it appears as "Recorded evidence".
    std::vector<ordered_json> all_refs = {ordered_json("obligations:" + oid)};
    all_refs.insert(all_refs.end(), refs.begin(), refs.end());
    // Unlike the other domains, this one also looks up the evidence references, so a
    // recommendation that named only the underlying message is linked here too. Note the singular
    // prefix, which differs from the evidence reference above.
    std::vector<std::string> influence_refs = {"obligation:" + oid};
    for (const auto& t : text_refs(refs)) influence_refs.push_back(t);
    auto node = graph::get_node_by_key(con, "obligation", "obligation:" + oid);
    // Confidence is not read from a column here: it is 1.0 for a confirmed obligation and 0.6
    // otherwise. A missing graph node gives a null graph_node_id.
    items.push_back(item("obligation:" + oid, "obligation", col(r, "what"),
                         counterparty.empty() ? "Recipient was not recorded." : "Made to " + counterparty + ".",
                         state == "promised" || state == "requested" ? "open" : "kept", confirmed ? 1.0 : 0.6,
                         confirmed, evidence_sources(all_refs), influence.of(influence_refs),
                         {{"made_to", bounded(counterparty, DETAIL_CHARS)},
                          {"made_on", json_of(r["created_at"])},
                          {"due_by", json_of(r["tau"])},
                          {"source", humanised(col(r, "source"))},
                          {"graph_node_id", node ? ordered_json(node->id) : ordered_json()}}));
  }
  return domain("obligations", "Obligations",
                "Promises Kavio is maintaining, including due dates and whether you confirmed them.", total,
                std::move(items));
}

// Every goal is listed with its record's status, as `goal list` shows it; a
// goal the owner rejected in the graph stays listed and its node's status
// says so. A goal counts as confirmed when its record or its graph node says
// so: the window confirms through the node.
ordered_json goals(Db& con, const Influence& influence) {
  // The inner join means a goal appears only when a node keyed "goal:<id>" exists. The same clause
  // feeds the count, so such a goal is absent from both total and items.
  const std::string from = " FROM goals g JOIN graph_nodes n ON n.type = 'goal' AND n.node_key = 'goal:' || g.id";
  const std::int64_t total = count(con, "SELECT COUNT(*)" + from);
  ordered_json items = ordered_json::array();
  // With two arguments MAX picks the larger value within a row, so either confirmation is enough.
  // It returns NULL if one argument is NULL, hence the COALESCE around both. Active goals come
  // first, then the highest ids.
  const auto rows = con.query(
      "SELECT g.id, g.title, g.domain, g.priority, g.status, g.purpose, g.desired_outcome, g.next_action, "
      "g.obstacle, g.confidence, MAX(COALESCE(g.user_confirmed, 0), COALESCE(n.user_confirmed, 0)) AS user_confirmed, "
      "g.evidence, n.id AS node_id, n.status AS node_status" +
          from + " ORDER BY CASE WHEN g.status = 'active' THEN 0 ELSE 1 END, g.id DESC LIMIT ?",
      {LIMIT});
  for (const auto& r : rows) {
    const std::string gid = col(r, "id");
    std::string summary = col(r, "purpose");
    // strip makes a purpose of nothing but spaces count as empty, so the summary falls back to the
    // desired outcome and then to the domain.
    if (privacy::strip(summary).empty()) summary = col(r, "desired_outcome");
    if (privacy::strip(summary).empty()) summary = col(r, "domain");
    auto refs = as_list(r["evidence"]);
    // "goal" is in SOURCE_KINDS, so the first source of each goal reads "Goal", followed by what
    // its evidence adds.
    std::vector<ordered_json> all_refs = {ordered_json("goal:" + gid)};
    all_refs.insert(all_refs.end(), refs.begin(), refs.end());
    items.push_back(item("goal:" + gid, "goal", col(r, "title"), summary, col(r, "status"),
                         confidence_of(r["confidence"]), confirmed_of(r["user_confirmed"]),
                         evidence_sources(all_refs), influence.of({"goal:" + gid}),
                         {{"domain", bounded(col(r, "domain"), DETAIL_CHARS)},
                          {"priority", humanised(col(r, "priority"))},
                          {"desired_outcome", bounded(col(r, "desired_outcome"), DETAIL_CHARS)},
                          {"next_action", bounded(col(r, "next_action"), DETAIL_CHARS)},
                          {"obstacle", bounded(col(r, "obstacle"), DETAIL_CHARS)},
                          {"graph_node_id", r.get_int("node_id")},
                          {"graph_node_status", col(r, "node_status")}}));
  }
  return domain("goals", "Goals and direction", "Active and historical goals stored in the knowledge graph.", total,
                std::move(items));
}

ordered_json beliefs_memory(Db& con, const Influence& influence) {
  // Two tables share one page, and the total is the sum of both counts, so truncated covers
  // beliefs and memories together.
  const std::int64_t beliefs = count(con, "SELECT COUNT(*) FROM person_profile");
  const std::int64_t memories = count(con, "SELECT COUNT(*) FROM memory_items WHERE status = 'active'");
  ordered_json items = ordered_json::array();
  for (const auto& r : con.query("SELECT key, value, confidence, user_confirmed, evidence, updated_at FROM "
                                 "person_profile ORDER BY CASE WHEN user_confirmed = 1 THEN 0 ELSE 1 END, "
                                 "updated_at DESC LIMIT ?",
                                 {LIMIT})) {
    const std::string key = col(r, "key");
    items.push_back(item("person_profile:" + key, "belief", humanised(key), col(r, "value"), "active",
                         confidence_of(r["confidence"]), confirmed_of(r["user_confirmed"]),
                         evidence_sources(as_list(r["evidence"])), influence.of({"person_profile:" + key}),
                         {{"updated_at", json_of(r["updated_at"])}}));
  }
  // Beliefs come first and memories get what is left: with a cap of 50 and 12 beliefs, at most 38
  // memories follow. When beliefs fill the page, memories show up only in the total.
  const auto room = LIMIT - static_cast<std::int64_t>(items.size());
  if (room > 0) {
    for (const auto& r : con.query("SELECT id, key, kind, value, confidence, user_confirmed, evidence, source_ref, "
                                   "valid_from, valid_until, updated_at FROM memory_items WHERE status = 'active' "
                                   "ORDER BY CASE WHEN user_confirmed = 1 THEN 0 ELSE 1 END, updated_at DESC, id "
                                   "DESC LIMIT ?",
                                   {room})) {
      const std::string mid = col(r, "id");
      std::vector<ordered_json> refs = {ordered_json("memory_items:" + mid)};
      for (const auto& e : as_list(r["evidence"])) refs.push_back(e);
      // source_ref holds a single reference, not a list, so it is appended as it stands. It comes
      // last and is the first to fall to the cap on sources.
      if (!r.is_null("source_ref")) refs.push_back(col(r, "source_ref"));
      // Recommendations may name a memory with either prefix, so both are looked up; Influence::of
      // removes a recommendation found under both.
      items.push_back(item("memory:" + mid, "memory", col(r, "key"), col(r, "value"), "active",
                           confidence_of(r["confidence"]), confirmed_of(r["user_confirmed"]), evidence_sources(refs),
                           influence.of({"memory:" + mid, "memory_items:" + mid}),
                           {{"memory_kind", humanised(col(r, "kind"))},
                            {"valid_from", json_of(r["valid_from"])},
                            {"valid_until", json_of(r["valid_until"])},
                            {"updated_at", json_of(r["updated_at"])}}));
    }
  }
  return domain("beliefs_memory", "Beliefs and memory",
                "Confidence-tagged profile beliefs and durable memory carried into future reasoning.",
                beliefs + memories, std::move(items));
}

ordered_json current_state(Db& con, const Influence& influence) {
  const std::int64_t total = count(con, "SELECT COUNT(*) FROM state_estimates");
  ordered_json items = ordered_json::array();
  for (const auto& r : con.query("SELECT state_key, value, confidence, user_confirmed, evidence_refs, updated_at "
                                 "FROM state_estimates ORDER BY updated_at DESC LIMIT ?",
                                 {LIMIT})) {
    const std::string key = col(r, "state_key");
    std::string value = "unknown";
    // Only numbers may pass this test: the std::get for an integer below would throw on text or
    // NULL. Those keep the summary "unknown", while the details still carry the raw value.
    if (!std::holds_alternative<std::nullptr_t>(r["value"]) && !std::holds_alternative<std::string>(r["value"])) {
      char buf[32];
      const Value& v = r["value"];
      const double d = std::holds_alternative<double>(v) ? std::get<double>(v)
                                                          : static_cast<double>(std::get<std::int64_t>(v));
      // Two decimals, so 0.4567 reads "0.46". snprintf stops at the buffer size, so a very large
      // number is cut off instead of overrunning it.
      std::snprintf(buf, sizeof buf, "%.2f", d);
      value = buf;
    }
    items.push_back(item("state:" + key, "state_estimate", humanised(key), "Current estimate: " + value, "current",
                         confidence_of(r["confidence"]), confirmed_of(r["user_confirmed"]),
                         evidence_sources(as_list(r["evidence_refs"])), influence.of({"state:" + key}),
                         {{"value", json_of(r["value"])}, {"updated_at", json_of(r["updated_at"])}}));
  }
  return domain("current_state", "Current state",
                "Computed estimates such as strain, overload or drift. This view does not infer decision links from "
                "similar-looking evidence.",
                total, std::move(items));
}

ordered_json learned_behaviour(Db& con, const Influence& influence) {
  // As with obligations, a NULL status counts as not retired, and the list query must keep the
  // same condition.
  const std::int64_t total =
      count(con, "SELECT COUNT(*) FROM behavior_changes WHERE COALESCE(status, '') != 'retired'");
  ordered_json items = ordered_json::array();
  for (const auto& r : con.query("SELECT id, cue, current_behavior, desired_behavior, why, status, confidence, "
                                 "evidence, next_review_at, updated_at FROM behavior_changes WHERE COALESCE(status, "
                                 "'') != 'retired' ORDER BY updated_at DESC, id DESC LIMIT ?",
                                 {LIMIT})) {
    const std::string bid = col(r, "id");
    std::vector<ordered_json> refs = {ordered_json("behavior_changes:" + bid)};
    for (const auto& e : as_list(r["evidence"])) refs.push_back(e);
    // Confirmed is null and not false, because the query reads no confirmation for these rows.
    // Influence is looked up under "behavior:", whereas the evidence reference uses the table
    // name.
    items.push_back(item("behavior:" + bid, "behavior_change", col(r, "cue"), col(r, "desired_behavior"),
                         col(r, "status"), confidence_of(r["confidence"]), nullptr, evidence_sources(refs),
                         influence.of({"behavior:" + bid}),
                         {{"current_behavior", bounded(col(r, "current_behavior"), DETAIL_CHARS)},
                          {"desired_behavior", bounded(col(r, "desired_behavior"), DETAIL_CHARS)},
                          {"why", bounded(col(r, "why"), DETAIL_CHARS)},
                          {"next_review_at", json_of(r["next_review_at"])},
                          {"updated_at", json_of(r["updated_at"])}}));
  }
  return domain("learned_behaviour", "Learned behaviour",
                "Explicit lessons about cues, current behaviour and the replacement Kavio should practise.", total,
                std::move(items));
}

// Takes no Influence index, because these items are the recommendations that the index links to;
// each gets a fixed "recorded" note instead.
ordered_json decisions(Db& con) {
  const char* id = "decisions_influence";
  const char* label = "Decisions and influence";
  const char* description =
      "Persisted recommendations and interventions. Input links appear only when the decision record stored them.";
  // A store without the table still yields the full domain shape, so the list of domains keeps its
  // length and order.
  if (!con.has_table("recommendations")) return domain(id, label, description, 0, ordered_json::array());
  const std::int64_t total = count(con, "SELECT COUNT(*) FROM recommendations");
  ordered_json items = ordered_json::array();
  for (const auto& r : con.query("SELECT id, ts, domain, type, intervention_level, message, reason_codes, "
                                 "features_used, goal_refs, delivered, outcome FROM recommendations ORDER BY ts DESC, "
                                 "id DESC LIMIT ?",
                                 {LIMIT})) {
    // The first match wins: a recorded outcome, then delivery, then intervention level 0. A
    // delivered row with level 0 therefore reads "delivered", not "suppressed".
    std::string status = "recorded";
    if (!privacy::strip(col(r, "outcome")).empty()) status = col(r, "outcome");
    else if (col(r, "delivered") == "1") status = "delivered";
    else if (col(r, "intervention_level") == "0") status = "suppressed";
    const auto features = as_list(r["features_used"]);
    ordered_json sources = evidence_sources(features);
    // Guarantees at least one source, which also means recorded_input_sources below is never
    // empty.
    if (sources.empty()) sources.push_back({{"kind", "decision"}, {"label", "Recorded rationale"}});
    ordered_json reasons = ordered_json::array();
    for (const auto& code : as_list(r["reason_codes"])) {
      // Counts the reasons kept, so codes that are not text do not use up one of the five places.
      if (reasons.size() >= 5) break;
      if (code.is_string()) reasons.push_back(humanised(code.get<std::string>()));
    }
    // The labels must be copied before the push_back below, which moves sources away.
    ordered_json inputs = ordered_json::array();
    for (const auto& s : sources) inputs.push_back(s["label"]);
    items.push_back(item("recommendation:" + col(r, "id"), "recommendation", humanised(col(r, "type")),
                         col(r, "message"), status, nullptr, nullptr, std::move(sources),
                         {{"state", "recorded"}, {"label", "This is the persisted decision record."}},
                         {{"when", json_of(r["ts"])},
                          {"domain", humanised(col(r, "domain"))},
                          {"intervention_level", json_of(r["intervention_level"])},
                          {"reasons", reasons},
                          {"recorded_input_sources", inputs},
                          {"linked_record_count", static_cast<std::int64_t>(as_list(r["goal_refs"]).size())}}));
  }
  return domain(id, label, description, total, std::move(items));
}

// ---- owner's names ----

std::vector<std::string> words(const std::string& text) {
  // Splits on the space character only, so the caller has to turn tabs and line breaks into spaces
  // first. Repeated, leading or trailing spaces produce no empty words.
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == ' ') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

}  // namespace

ordered_json build_self_model(Db& con) {
  // Built once and passed by const reference to the six builders that use it, so recommendations
  // are not scanned again for each domain.
  const Influence influence(con);
  std::int64_t nodes = count(con, "SELECT COUNT(*) FROM graph_nodes WHERE status = 'active'");
  std::int64_t edges = count(con, "SELECT COUNT(*) FROM graph_edges WHERE status = 'active'");
  ordered_json model = ordered_json::object();
  model["kind"] = "knowledge_graph";
  // nlohmann reads a braced list as an object only if every element is a pair that starts with a
  // string. The nested pairs thus become objects, while the plain list of projected sources
  // becomes an array. Keep that in mind when adding entries.
  model["coverage"] = {
      {"summary",
       "Kavio's personal knowledge is stored in the graph. Goals, beliefs, memory, current state, learned behaviour "
       "and obligations are graph records. Source material and execution receipts remain auditable evidence."},
      {"graph",
       {{"nodes", nodes},
        {"edges", edges},
        {"projected_sources",
         {"entities", "confirmed profile", "message contacts and threads", "relationship kinds", "events", "promises",
          "remembered message claims", "durable memory", "places",
          "goals, beliefs, state, learned behaviour and obligations"}}}},
      {"separate_ledgers", ordered_json::array()}};
  model["limits"] = {{"items_per_domain", ITEMS_PER_DOMAIN},
                     {"evidence_sources_per_item", EVIDENCE_SOURCES_PER_ITEM},
                     {"influence_links_per_item", INFLUENCE_LINKS_PER_ITEM},
                     {"recommendations_scanned_for_influence", RECOMMENDATIONS_SCANNED}};
  // The elements are complete objects, so this list becomes an array, and its order is the order
  // of the domains in the reply.
  model["domains"] = {relationships(con, influence), obligations(con, influence), goals(con, influence),
                      beliefs_memory(con, influence), current_state(con, influence),
                      learned_behaviour(con, influence), decisions(con)};
  return model;
}

// Returns a lookup from a belief key to the interview question that writes it, or nullopt for an
// unknown key. Labels are loaded once per persona name and kept for the life of the process, so a
// pack edited later is not read again.
BeliefLabels belief_labels(const ordered_json& cfg) {
  static std::mutex mu;
  // Stored maps are const and never removed, so they can be read without the lock once they are in
  // here.
  static std::map<std::string, std::shared_ptr<const std::map<std::string, std::string>>> packs;
  const std::string name = persona::configured_name(cfg);
  std::shared_ptr<const std::map<std::string, std::string>> labels;
  {
    // Held during loading as well, so two threads cannot load the same pack twice. Calls for other
    // personas wait meanwhile.
    std::lock_guard<std::mutex> lock(mu);
    auto it = packs.find(name);
    if (it == packs.end()) {
      auto loaded = std::make_shared<std::map<std::string, std::string>>();
      try {
        for (const auto& q : interview::seed_with_deck(persona::load_persona(name).intake_seed))
          if (!q.writes.empty()) (*loaded)[q.writes] = q.question;   // the last one wins
      } catch (const std::exception&) {
        // A pack that does not load leaves the formatted keys.
      }
      // Reached after a failed load too. The empty map is then cached and the load is not tried
      // again.
      it = packs.emplace(name, std::move(loaded)).first;
    }
    labels = it->second;
  }
  // The lambda owns a share of the map through its captured pointer, so it stays valid after this
  // function returns and needs no lock.
  return [labels](const std::string& key) -> std::optional<std::string> {
    auto it = labels->find(key);
    if (it == labels->end()) return std::nullopt;
    return it->second;
  };
}

ordered_json mind_page(Db& con, const util::Clock& clock, const BeliefLabels& labels) {
  // Declared first so that it lives until the return and spans all the calls below.
  privacy::DisplayBatch display;
  // display_tree must run before the title loop: in the other order, the local labels set below
  // would themselves go through it.
  ordered_json model = privacy::display_tree(con, build_self_model(con));
  for (auto& d : model["domains"]) {
    if (d["id"] != "relationships") continue;
    for (auto& it : d["items"]) {
      const auto& details = it["details"];
      // details is a const reference, and reading a missing key through one is undefined in
      // nlohmann, so contains has to be checked first.
      if (!details.contains("graph_node_id") || !details["graph_node_id"].is_number_integer()) continue;
      // If the node can no longer be found, the title from display_tree stays.
      if (auto node = graph::get_node(con, details["graph_node_id"].get<std::int64_t>()))
        it["title"] = _graph_local_label(con, &*node);
    }
  }
  model["as_of"] = util::iso_utc(clock.now());
  ordered_json reply = ordered_json::object();
  graph::CorrectionHooks hooks;
  hooks.interview_label = labels;
  reply["beliefs"] = graph::mind_beliefs(con, hooks);
  reply["graph"] = _graph_groups(con);
  reply["model"] = std::move(model);
  return reply;
}

// Returns at most NAME_REVIEW_BATCH unresolved names, most often seen first, together with the
// number still open. Names that match a word of the owner's preferred name are left out of both.
ordered_json mind_names(Db& con) {
  std::set<std::string> owner_words;
  if (auto name = con.scalar_text("SELECT value FROM person_profile WHERE key = 'preferred_name'")) {
    // The name is stored word by word, so a two-word name adds two entries, and a surface form is
    // skipped when it equals one of them. Both sides are casefolded, so case makes no difference.
    for (const auto& w : words(privacy::collapse_ws(privacy::casefold(*name)))) owner_words.insert(w);
  }
  ordered_json names = ordered_json::array();
  std::int64_t remaining = 0;
  // There is no LIMIT, because the owner's words are filtered out here and not in SQL, and
  // remaining has to count every row that survives.
  for (const auto& r : con.query("SELECT id, surface_form, guessed_kind, context_snippet, seen_count FROM quarantine "
                                 "WHERE resolved = 0 ORDER BY seen_count DESC, id ASC")) {
    const std::string surface = col(r, "surface_form");
    if (owner_words.count(privacy::strip(privacy::casefold(surface)))) continue;
    ++remaining;
    // Continues instead of breaking so the count runs on. With 60 open names and a batch of 20,
    // names holds 20 and remaining is 60, including those returned.
    if (names.size() >= NAME_REVIEW_BATCH) continue;
    // A NULL seen_count is reported as 1, since the row's existence means the name turned up at
    // least once.
    names.push_back({{"id", r.get_int("id")},
                     {"name", surface},
                     {"kind", privacy::vault_kind(col(r, "guessed_kind"))},
                     {"context", col(r, "context_snippet")},
                     {"seen", r.is_null("seen_count") ? 1 : r.get_int("seen_count")}});
  }
  return {{"names", names}, {"remaining", remaining}};
}

}  // namespace kavio::views
