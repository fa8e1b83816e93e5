/*
 * Gives background turns their reading access and their opening briefing. A read passes the
 * consent gate and the list of offered tools, runs against the proactive view, and has its
 * evidence refs checked before the result is handed out. The briefing is put together from
 * database rows and from such reads, with rows filtered by the same grants where they hold private
 * text. Each section is then cut to its own character budget, so the order in which rows are
 * collected decides what survives.
 */
#include "assistant/context.hpp"

#include <algorithm>

#include "chat/tools/read_tools.hpp"
#include "chat/verify/grants.hpp"
#include "graph/nodes.hpp"
#include "graph/utility.hpp"
#include "memory/preferences.hpp"
#include "privacy/text.hpp"
#include "store/db.hpp"
#include "util/json_text.hpp"

namespace kavio::assistant::context {

using nlohmann::ordered_json;

namespace {

// Travels with each case history, so that a reader doesn't take an automatic cancellation for a
// decision of the owner.
constexpr const char* CONTEXT_INTERPRETATION =
    "Automatic assessments and cancelled proposals are revisable model decisions, not evidence that the owner "
    "dismissed the matter; read attributed owner instructions and current sources before concluding so.";

// A denial carries neither data nor evidence_refs, so callers must test for the refs before using
// them.
ordered_json context_denied(const char* reason) { return {{"status", "permission_denied"}, {"reason", reason}}; }

// The node's newest eight cases and how to read them.
ordered_json context_decision_provenance(store::Db& con, std::int64_t node_id) {
  ordered_json history = ordered_json::array();
  for (const auto& r : con.query("SELECT id, state, source_reason, result FROM responsibilities"
                                 " WHERE source_node_id = ? ORDER BY updated_at DESC, id DESC LIMIT 8",
                                 {node_id})) {
    // Stays null when the result column is NULL, isn't valid JSON, isn't an object or has no
    // reason. Parsing runs with exceptions off, so broken text yields a discarded value that fails
    // the object test instead of ending the read.
    ordered_json reason = nullptr;
    if (const auto text = r.opt_text("result")) {
      const auto parsed = ordered_json::parse(*text, nullptr, false);
      if (parsed.is_object() && parsed.contains("reason")) reason = parsed["reason"];
    }
    const std::string state = r.get_text("state");
    // A case counts as automatically cancelled when both the state and the recorded reason say so;
    // a cancelled case with another reason, or with none, is reported as false.
    history.push_back({{"responsibility_id", r.get_int("id")},
                       {"state", state},
                       {"trigger", r.get_text("source_reason")},
                       {"outcome_reason", reason},
                       {"automatic_cancellation", state == "cancelled" && reason == "engagement_not_warranted"}});
  }
  return {{"history", history}, {"interpretation", CONTEXT_INTERPRETATION}};
}

}  // namespace

// Keeps the offered names that the tool catalogue also has, in catalogue order. A name missing
// from the catalogue drops out silently. The list is built on first use and then shared, so the
// returned reference stays valid.
const std::vector<std::string>& BACKGROUND_READ_TOOLS() {
  static const std::vector<std::string> names = [] {
    static const std::vector<std::string> offered = {"source_read",    "thread_read",     "graph_follow",
                                                     "graph_search",   "context_today",   "source_search",
                                                     "thread_search",  "work_receipts",   "preference_read",
                                                     "preference_search", "capabilities_inspect"};
    std::vector<std::string> ordered;
    for (const auto& spec : chat::read_tools::catalogue())
      if (std::find(offered.begin(), offered.end(), spec.name) != offered.end()) ordered.push_back(spec.name);
    return ordered;
  }();
  return names;
}

// Builds a fresh proactive view on each call, so a check reflects the permissions stored at that
// moment.
bool proactive_refs_allowed(store::Db& con, const std::vector<std::string>& refs, const util::Clock* clock) {
  return chat::grants::refs_allowed(chat::grants::proactive_view(con), refs, std::nullopt, clock);
}

// Returns a status object for refusals, unknown tools and storage errors during the checks made
// here, so callers look at status instead of expecting an exception for these.
ordered_json read(store::Db& con, const ordered_json& cfg, const util::Clock& clock, std::string_view name,
                  const ordered_json& args) {
  // Consent is tested before the name, so without it even an unknown tool is answered with
  // permission_denied and no tool runs.
  if (!chat::grants::remote_allowed(cfg)) return context_denied("current_private_text_consent_required");
  const auto& offered = BACKGROUND_READ_TOOLS();
  if (std::find(offered.begin(), offered.end(), name) == offered.end())
    return {{"status", "invalid_arguments"}, {"data", nullptr}, {"evidence_refs", ordered_json::array()},
            {"untrusted", true}, {"error", "unknown_tool"}};
  // The same view serves the tool run and the later check of its refs, so both are judged by one
  // set of grants.
  const auto view = chat::grants::proactive_view(con);
  ordered_json result = chat::read_tools::execute(view, cfg, clock, name, args);
  ordered_json refs = result.contains("evidence_refs") ? result["evidence_refs"] : ordered_json::array();
  // Applies when the snapshot ref is the sole one. It moves to metadata_ref and the local list is
  // emptied too, which skips the source check below; together with other refs it is left in place
  // and checked.
  if (name == "capabilities_inspect" && refs == ordered_json::array({"capabilities:snapshot"})) {
    // A capabilities snapshot grounds nothing.
    result["evidence_refs"] = ordered_json::array();
    result["metadata_ref"] = "capabilities:snapshot";
    refs = ordered_json::array();
  }
  if (refs.is_array() && !refs.empty()) {
    try {
      // The tool has already run by now, so a refusal drops the whole result, not just the refs
      // that failed. A storage error during the check withholds the result as well.
      if (!chat::grants::refs_allowed(view, refs, std::nullopt, &clock)) return context_denied("background_source_permission");
    } catch (const store::SqliteError&) {
      return {{"status", "unavailable"}, {"data", nullptr}, {"evidence_refs", ordered_json::array()},
              {"untrusted", true}, {"error", chat::read_tools::STORAGE_UNAVAILABLE}};
    }
  }
  // Case history is added after the permission check and just to results that are ok, so a denied
  // or failed read doesn't reveal it.
  if ((name == "thread_read" || name == "work_receipts") && result.value("status", std::string()) == "ok") {
    try {
      result["work_decision_provenance"] = context_decision_provenance(con, args.at("node_id").get<std::int64_t>());
    } catch (const store::SqliteError&) {
      // The thread was read, but without its history it could be misread, so the whole answer
      // becomes unavailable.
      return {{"status", "unavailable"}, {"data", nullptr}, {"evidence_refs", ordered_json::array()},
              {"untrusted", true}, {"error", chat::read_tools::STORAGE_UNAVAILABLE}};
    }
  }
  return result;
}

namespace {

constexpr const char* CONTEXT_COVERAGE =
    "This is a bounded briefing, not the complete knowledge base; read further with the retrieval tools.";

// Measures the compact JSON text in characters, so quotes, brackets and keys count towards a
// budget: the string ab takes 4. Non-ASCII characters are kept as they are and not counted as
// longer escapes.
std::size_t context_size(const ordered_json& v) {
  return privacy::char_count(util::json_text(v, util::JsonForm::Compact, util::NonAscii::Keep));
}

// Refs that can't be decoded become an empty array, so the field keeps its type for the reader.
ordered_json context_refs_or_empty(const std::optional<std::string>& text) {
  const auto refs = chat::grants::decoded_refs(text);
  return refs ? ordered_json(*refs) : ordered_json::array();
}

// Keeps a missing number apart from a real 0; a confidence of NULL must not read as no confidence.
ordered_json context_number_or_null(const store::Row& r, const char* column) {
  if (r.is_null(column)) return nullptr;
  return r.get_double(column);
}

// Lists sources with a permission row first, then sources that occur in messages without being
// listed yet. A NULL flag counts as false.
ordered_json context_sources(store::Db& con) {
  ordered_json out = ordered_json::array();
  std::vector<std::string> listed;
  for (const auto& r : con.query("SELECT source, collect, derive, proactive FROM source_permissions "
                                 "ORDER BY source LIMIT 40")) {
    const auto source = r.opt_text("source").value_or("");
    listed.push_back(source);
    out.push_back({{"source", source},
                   {"collect", r.opt_int("collect").value_or(0) != 0},
                   {"derive", r.opt_int("derive").value_or(0) != 0},
                   {"proactive", r.opt_int("proactive").value_or(0) != 0}});
  }
  // One index seek per distinct source instead of a scan of every message.
  int others = 0;
  // Holds the last source found, and each query asks for the next larger one. With a, b and c in
  // messages and b already listed, the steps find a, b and c, add a and c, and end when no larger
  // source exists.
  std::optional<std::string> after;
  while (others < 40) {
    const auto source = after ? con.scalar_text("SELECT MIN(source) FROM messages WHERE source > ?", {*after})
                              : con.scalar_text("SELECT MIN(source) FROM messages WHERE source IS NOT NULL");
    if (!source) break;
    // Must move on before the test for listed sources; otherwise the same listed source would be
    // found again and the loop would not end.
    after = source;
    if (std::find(listed.begin(), listed.end(), *source) != listed.end()) continue;
    out.push_back({{"source", *source}, {"collect", true}, {"derive", true}, {"proactive", true}});
    // Counts additions alone, so sources skipped as already listed don't use up the limit of 40.
    ++others;
  }
  return out;
}

// A node is shown when it exists, passes the policy of the chat.connected_context query and is
// allowed by the proactive grants. The policy is tested first, which spares building the view for
// nodes it rejects.
bool context_node_shown(store::Db& con, const util::Clock& clock, std::int64_t node_id) {
  const auto node = graph::get_node(con, node_id);
  if (!node) return false;
  if (!graph::utility::passes_policy(*node, graph::utility::query_spec("chat.connected_context"), clock.now()))
    return false;
  return chat::grants::graph_node_allowed(chat::grants::proactive_view(con), node_id, &clock);
}

}  // namespace

// Shrinks a value by its type: strings are cut, arrays lose items from the end, and anything else
// is replaced whole by a marker. A value within its budget comes back unchanged.
ordered_json fit(const ordered_json& value, std::size_t budget) {
  if (context_size(value) <= budget) return value;
  // Two characters are set aside for the quotes that the size count includes: a budget of 10
  // leaves 8 characters of text.
  if (value.is_string()) return privacy::cut_chars(value.get<std::string>(), budget >= 2 ? budget - 2 : 0);
  if (value.is_array()) {
    // Keeps the longest run of whole items from the front. Three strings of eight letters with a
    // budget of 30 leave two, as the third would exceed it. Smaller items further back aren't
    // tried, so callers must put the most important first; a first item that is too large leaves
    // an empty array.
    ordered_json kept = ordered_json::array();
    for (const auto& item : value) {
      kept.push_back(item);
      if (context_size(kept) > budget) {
        kept.erase(kept.size() - 1);
        break;
      }
    }
    return kept;
  }
  // An object isn't cut, since dropping keys could change its meaning; the marker names the tool
  // that fetches the content again.
  return {{"status", "context_budget_exceeded"}, {"retrieve", "context_today"}};
}

// With initial_only the open observations and recent messages are neither read nor included.
// Without consent the profile and goals stay empty, while teaching and duties are still filled in.
ordered_json build(store::Db& con, const ordered_json& cfg, const util::Clock& clock, bool initial_only) {
  const bool permitted = chat::grants::remote_allowed(cfg);
  ordered_json baseline = ordered_json::object();

  // The owner's teaching is evidence for every turn, with or without remote text.
  ordered_json teaching = ordered_json::array();
  for (const auto& t : memory::preferences::teaching(con, &clock)) {
    ordered_json item = {{"text", t.value("text", "")}, {"basis", "owner_correction"}};
    // Other kinds of teaching go out without a ref, so a reader can't cite one for them.
    if (t.value("kind", "") == "preference") item["ref"] = t.value("ref", "");
    teaching.push_back(std::move(item));
  }
  ordered_json profile = ordered_json::array();
  if (permitted) {
    // Reads up to 80 rows to fill 12 places, because rows may be refused below. Confirmed and
    // recently updated entries come first and are therefore the last to be cut by the budget.
    for (const auto& r : con.query("SELECT key, value, confidence, user_confirmed, evidence, updated_at "
                                   "FROM person_profile ORDER BY user_confirmed DESC, updated_at DESC LIMIT 80")) {
      if (profile.size() >= 12) break;
      const auto key = r.opt_text("key");
      if (!key) continue;
      const std::string ref = "person_profile:" + *key;
      // Each key is checked on its own, so one refused entry is skipped without losing the rest.
      if (!proactive_refs_allowed(con, {ref}, &clock)) continue;
      const bool confirmed = r.opt_int("user_confirmed").value_or(0) != 0;
      profile.push_back({{"key", *key},
                         {"value", privacy::cut_chars(r.opt_text("value").value_or(""), 400)},
                         {"confidence", context_number_or_null(r, "confidence")},
                         {"user_confirmed", confirmed},
                         {"evidence", context_refs_or_empty(r.opt_text("evidence"))},
                         {"updated_at", r.opt_text("updated_at") ? ordered_json(*r.opt_text("updated_at")) : ordered_json()},
                         {"ref", ref},
                         {"basis", confirmed ? "owner_confirmed" : "inference"}});
    }
  }
  ordered_json goals = ordered_json::array();
  if (permitted) {
    // Again more rows than places, since hidden nodes are passed over; confirmed goals lead and
    // survive the budget longest.
    for (const auto& r : con.query("SELECT id, label, confidence, user_confirmed FROM graph_nodes WHERE type = 'goal' "
                                   "ORDER BY user_confirmed DESC, id DESC LIMIT 80")) {
      if (goals.size() >= 12) break;
      const std::int64_t id = r.get_int("id");
      if (!context_node_shown(con, clock, id)) continue;
      const bool confirmed = r.opt_int("user_confirmed").value_or(0) != 0;
      goals.push_back({{"id", id},
                       {"label", r.opt_text("label").value_or("")},
                       {"confidence", context_number_or_null(r, "confidence")},
                       {"user_confirmed", confirmed},
                       {"ref", "graph_node:" + std::to_string(id)},
                       {"basis", confirmed ? "owner_confirmed" : "inference"}});
    }
  }
  ordered_json duties = ordered_json::array();
  for (const auto& r : con.query("SELECT id, template, title, cadence, next_due FROM duty_assignments "
                                 "WHERE enabled = 1 ORDER BY next_due, id LIMIT 12")) {
    const std::string title = r.opt_text("title").value_or("");
    // An empty or NULL title falls back to the template name, so a duty always has something to be
    // called by.
    duties.push_back({{"id", r.get_text("id")},
                      {"template", r.get_text("template")},
                      {"cadence", r.get_text("cadence")},
                      {"next_due", r.get_text("next_due")},
                      {"title", title.empty() ? r.get_text("template") : title},
                      {"ref", "duty_assignment:" + r.get_text("id")}});
  }

  ordered_json observations = ordered_json::array();
  ordered_json recent = ordered_json::array();
  if (!initial_only && permitted) {
    // Oldest unconsidered changes come first. A change that the background turn has released has
    // considered_at NULL again and so qualifies here, within the limits and if its node may be
    // shown.
    for (const auto& r : con.query("SELECT c.node_id, c.at, c.revision, n.label, n.type, n.confidence, "
                                   "n.user_confirmed FROM graph_changes c JOIN graph_nodes n ON n.id = c.node_id "
                                   "WHERE c.considered_at IS NULL ORDER BY c.at, c.node_id LIMIT 80")) {
      if (observations.size() >= 8) break;
      const std::int64_t id = r.get_int("node_id");
      if (!context_node_shown(con, clock, id)) continue;
      const std::string at = r.get_text("at");
      const std::int64_t revision = r.get_int("revision");
      // The ref pins the exact change: node 7 at revision 3 gives graph_change:7@, the time, then
      // #3. If the thread can't be read, content holds the refusal or error object and the
      // observation stays in the list.
      observations.push_back(
          {{"source_node_id", id},
           {"source_revision", revision},
           {"source_at", at},
           {"label", privacy::cut_chars(r.opt_text("label").value_or(""), 300)},
           {"type", r.get_text("type")},
           {"confidence", context_number_or_null(r, "confidence")},
           {"user_confirmed", r.opt_int("user_confirmed").value_or(0) != 0},
           {"evidence_refs", {"graph_change:" + std::to_string(id) + "@" + at + "#" + std::to_string(revision)}},
           {"content", read(con, cfg, clock, "thread_read", {{"node_id", id}})}});
    }
    // Goes through the newest 40 messages until four were read with status ok; refused or failed
    // ones don't take a place.
    for (const auto& r : con.query("SELECT id FROM messages ORDER BY ts DESC, id DESC LIMIT 40")) {
      if (recent.size() >= 4) break;
      auto m = read(con, cfg, clock, "source_read", {{"message_id", r.get_int("id")}});
      if (m.value("status", ordered_json()) == "ok") recent.push_back(std::move(m));
    }
  }

  // Called even without consent; the answer is then a denial without evidence_refs, which skips
  // the check below and goes into the briefing as it stands.
  ordered_json today = read(con, cfg, clock, "context_today", ordered_json::object());
  if (today.contains("evidence_refs") && today["evidence_refs"].is_array()) {
    std::vector<std::string> refs;
    for (const auto& ref : today["evidence_refs"])
      if (ref.is_string()) refs.push_back(ref.get<std::string>());
    // Tests the refs once more against a newly built view, so a permission withdrawn since the
    // read still replaces the content with a denial.
    if (!refs.empty() && !proactive_refs_allowed(con, refs, &clock))
      today = context_denied("background_source_permission");
  }

  // Each section has its own budget in characters, so a long one can't crowd out another. With all
  // seven sections present the budgets add up to 46000, without the keys and the knowledge_base
  // part around them.
  baseline["profile"] = fit(profile, 4000);
  baseline["goals"] = fit(goals, 2500);
  baseline["standing_duties"] = fit(duties, 1500);
  // The key is left out when there is no teaching, so readers must not count on it being there.
  if (!teaching.empty()) baseline["owner_teaching"] = fit(teaching, 4000);
  ordered_json situation = {{"now", util::iso_utc(clock.now())}};
  if (!initial_only) {
    // Both keys are absent, not empty, in an initial briefing; an empty array here means that
    // nothing qualified or fitted.
    situation["observations"] = fit(observations, 12000);
    situation["recent_messages"] = fit(recent, 10000);
  }
  situation["context_today"] = fit(today, 12000);
  return {{"untrusted", true},
          {"knowledge_base",
           {{"sources", context_sources(con)},
            {"retrieval_tools", BACKGROUND_READ_TOOLS()},
            {"coverage", CONTEXT_COVERAGE},
            {"private_text_status", permitted ? "permitted" : "permission_denied"}}},
          {"baseline", baseline},
          {"situation", situation}};
}

}  // namespace kavio::assistant::context
