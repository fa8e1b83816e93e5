/*
 * Decides which modules may read a source and keeps receipts of switches and skipped reads. A
 * switch is a row per module and source, and a missing row counts as on, so a source is closed to
 * a module by an explicit row or by disabling the module. Code about to read a source asks the
 * gate, which records a skip when no enabled module reads it. Switches and skips write to the same
 * receipts table, and their order there decides where a run of skips ends.
 */
#include "modules/scope.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "intake/sources.hpp"
#include "modules/catalog.hpp"
#include "privacy/regex.hpp"
#include "store/db.hpp"
#include "util/errors.hpp"
#include "util/json_text.hpp"
#include "util/refs.hpp"

namespace kavio::modules::scope {

using nlohmann::ordered_json;
using util::ValueError;

// Built once, on the first call: sources declared after that don't appear. The reference stays
// valid for the rest of the program.
const std::vector<std::string>& GATED_SOURCES() {
  static const std::vector<std::string> g = [] {
    std::vector<std::string> v = {"calendar", "corpus", "health", "phone", "location", "browser"};
    for (const auto& s : intake::sources::declared()) v.push_back(s.id);
    return v;
  }();
  return g;
}

// Tries the fixed names, then the declared sources, then makes a name from the id: "mcp_team-wiki"
// becomes "Team wiki". Only a leading a to z is raised; other first characters stay as they are.
std::string label(const std::string& source) {
  static const std::vector<std::pair<std::string, std::string>> fixed = {
      {"calendar", "Calendar"}, {"browser", "Browser"}, {"phone", "Phone"},
      {"health", "Health"},     {"location", "Places"}, {"corpus", "Files"},
      {"device", "This Mac"},   {"mac_calendar", "Mac Calendar"}, {"mac_contacts", "Mac Contacts"}};
  for (const auto& [k, v] : fixed)
    if (k == source) return v;
  if (const auto* s = intake::sources::by_id(source)) return s->label;
  std::string name = source.rfind("mcp_", 0) == 0 ? source.substr(4) : source;
  for (char& c : name)
    if (c == '_' || c == '-') c = ' ';
  if (!name.empty() && name[0] >= 'a' && name[0] <= 'z') name[0] = static_cast<char>(name[0] - 'a' + 'A');
  return name;
}

// Brings in sources outside the gated list that have a permission or a switch; UNION drops
// duplicates.
std::vector<std::string> known_sources(store::Db& con) {
  std::vector<std::string> out;
  for (const auto& r : con.query("SELECT source FROM source_permissions UNION SELECT source FROM module_sources ORDER BY 1"))
    out.push_back(r.get_text("source"));
  return out;
}

// Looks at the switch alone, not at whether the module is enabled; callers that care must check
// that themselves.
bool is_on(store::Db& con, const std::string& module, const std::string& source) {
  auto v = con.scalar_int("SELECT enabled FROM module_sources WHERE module = ? AND source = ?", {module, source});
  return !v || *v == 1;
}

std::vector<std::string> sources_for(store::Db& con, const std::string& module) {
  // The set merges the two lists without duplicates and gives the result its sorted order.
  std::set<std::string> all(GATED_SOURCES().begin(), GATED_SOURCES().end());
  for (auto& s : known_sources(con)) all.insert(s);
  std::vector<std::string> out;
  for (const auto& s : all)
    if (is_on(con, module, s)) out.push_back(s);
  return out;
}

std::vector<std::string> modules_for_source(store::Db& con, const std::string& source) {
  std::vector<std::string> out;
  // The source is matched in the join, not in WHERE, so a module without a switch survives with a
  // NULL and counts as reading. Moved to WHERE, the match would drop those modules.
  for (const auto& r : con.query("SELECT m.id FROM advocate_modules m LEFT JOIN module_sources s"
                                 " ON s.module = m.id AND s.source = ?"
                                 " WHERE m.enabled = 1 AND (s.enabled IS NULL OR s.enabled = 1) ORDER BY m.id",
                                 {source}))
    out.push_back(r.get_text("id"));
  return out;
}

// Keep the conditions in step with modules_for_source, or the two will disagree about the same
// source.
bool reads_source(store::Db& con, const std::string& source) {
  // modules_for_source's rows, stopped at the first: whether there are any, not which.
  return con
      .scalar_int("SELECT 1 FROM advocate_modules m LEFT JOIN module_sources s ON s.module = m.id AND s.source = ?"
                  " WHERE m.enabled = 1 AND (s.enabled IS NULL OR s.enabled = 1) LIMIT 1",
                  {source})
      .has_value();
}

// Takes raw JSON values so that wrong types are refused here, before anything is written. The
// commit also ends a transaction the caller had open.
ordered_json set_source(store::Db& con, const util::Clock& clock, const ordered_json& module, const ordered_json& source,
                        const ordered_json& enabled) {
  // One letter plus up to 80 more characters, 81 in all.
  static const privacy::Regex shape("^[a-z][a-z0-9_.\\-]{0,80}$");
  if (!module.is_string() || !exists(con, module.get<std::string>())) throw ValueError("Choose a recognised module");
  if (!source.is_string() || !shape.search(source.get<std::string>())) throw ValueError("Choose a recognised source");
  if (!enabled.is_boolean()) throw ValueError("enabled must be true or false");
  const std::string m = module.get<std::string>(), s = source.get<std::string>();
  const bool on = enabled.get<bool>();
  const std::string now = util::iso_utc(clock.now());
  // One row per module and source: repeating a switch updates it, though a new receipt is still
  // added below.
  con.exec("INSERT INTO module_sources (module, source, enabled, changed_at) VALUES (?1, ?2, ?3, ?4)"
           " ON CONFLICT(module, source) DO UPDATE SET enabled = excluded.enabled, changed_at = excluded.changed_at",
           {m, s, on, now});
  record(con, clock, m, "source_switched", s, on ? "owner_switched_on" : "owner_switched_off", ordered_json::object());
  con.commit();
  ordered_json out = ordered_json::object();
  out["module"] = m;
  out["source"] = s;
  out["enabled"] = on;
  // Speaks for the source as a whole: it can be true right after this module was switched off, if
  // another still reads it.
  out["read"] = !modules_for_source(con, s).empty();
  return out;
}

// True writes nothing. False means the skip has been recorded and committed, and a failure to
// record it throws instead of returning an answer.
bool gate(store::Db& con, const util::Clock& clock, const std::string& source) {
  if (!modules_for_source(con, source).empty()) return true;
  // The read of the newest receipt and the bump or insert share one write
  // lock, so two skipping processes leave one receipt counting both.
  const bool own = !con.in_transaction();
  // A transaction that is already open is joined, since another can't be started inside it.
  if (own) con.begin_immediate();
  try {
    // Matches on the source without regard to module, so a switch in one module ends the run for
    // the source. Two skips, a switch and another skip leave one receipt with count 2 and one with
    // count 1. Disabling a module doesn't end a run, as its receipts are not among these kinds.
    auto newest = con.query_one("SELECT id, kind FROM module_receipts WHERE subject = ?"
                                " AND kind IN ('source_skipped', 'source_switched') ORDER BY id DESC LIMIT 1",
                                {source});
    if (newest && newest->get_text("kind") == "source_skipped") {
      con.exec("UPDATE module_receipts SET count = count + 1, updated_at = ? WHERE id = ?",
               {util::iso_utc(clock.now()), newest->get_int("id")});
    } else {
      // No module is named, because the skip concerns them all; receipts then shows it under each
      // one.
      record(con, clock, std::nullopt, "source_skipped", source, "no_module_reads_source", ordered_json::object());
    }
    con.commit();
  } catch (...) {
    if (con.in_transaction()) con.rollback();
    throw;
  }
  return false;
}

// For callers that must not write. A failed query also answers true, so true is not proof that a
// module reads the source.
bool readable_without_writing(store::Db& con, const std::string& source) {
  try {
    return !modules_for_source(con, source).empty();
  } catch (const std::exception&) {
    return true;
  }
}

ordered_json Receipt::detail() const {
  // Parsing without exceptions gives a discarded value for bad text, which is not an object and so
  // becomes {}.
  auto v = ordered_json::parse(detail_text, nullptr, false);
  return v.is_object() ? v : ordered_json::object();
}

// Sorting by updated_at brings an old skip back to the top when its count is raised; the id
// settles ties.
std::vector<Receipt> receipts(store::Db& con, const std::string& module, int limit) {
  std::vector<Receipt> out;
  for (const auto& r : con.query("SELECT id, created_at, updated_at, module, kind, subject, reason_code, detail,"
                                 " action_id, count FROM module_receipts WHERE module = ? OR module IS NULL"
                                 " ORDER BY updated_at DESC, id DESC LIMIT ?",
                                 {module, limit})) {
    Receipt x;
    x.id = r.get_int("id");
    x.created_at = r.opt_text("created_at").value_or("");
    x.updated_at = r.opt_text("updated_at").value_or("");
    x.module = r.opt_text("module");
    x.kind = r.get_text("kind");
    x.subject = r.get_text("subject");
    x.reason_code = r.get_text("reason_code");
    x.detail_text = r.opt_text("detail").value_or("{}");
    x.action_id = r.opt_int("action_id");
    x.count = r.opt_int("count").value_or(1);
    out.push_back(std::move(x));
  }
  return out;
}

// Doesn't commit, so a receipt can be saved or rolled back together with the change it describes.
// Both times start equal, and a detail that isn't an object is stored as an empty one.
void record(store::Db& con, const util::Clock& clock, const std::optional<std::string>& module, const std::string& kind,
            const std::string& subject, const std::string& reason_code, const ordered_json& detail,
            const std::optional<std::int64_t>& action_id) {
  const std::string now = util::iso_utc(clock.now());
  con.exec("INSERT INTO module_receipts (created_at, updated_at, module, kind, subject, reason_code, detail, action_id, count)"
           " VALUES (?1, ?1, ?2, ?3, ?4, ?5, ?6, ?7, 1)",
           {now, module, kind, subject, reason_code, util::canonical_json(detail.is_object() ? detail : ordered_json::object()),
            action_id});
}

// Lists sources in order of first mention: the node's own, then those behind its evidence, then
// those behind the references passed in.
std::vector<std::string> matter_sources(store::Db& con, const ordered_json& source_node,
                                        const std::vector<std::string>& evidence) {
  std::vector<std::string> out;
  auto add = [&](const std::string& s) {
    if (!s.empty() && std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
  };
  std::vector<std::string> refs;
  if (source_node.is_object()) {
    auto props = source_node.find("props");
    if (props != source_node.end() && props->is_object()) {
      auto s = props->find("source");
      if (s != props->end() && s->is_string()) add(s->get<std::string>());
    }
    auto ev = source_node.find("evidence");
    if (ev != source_node.end() && ev->is_array())
      for (const auto& e : *ev)
        if (e.is_string()) refs.push_back(e.get<std::string>());
  }
  refs.insert(refs.end(), evidence.begin(), evidence.end());
  for (const auto& ref : refs) {
    const auto colon = ref.find(':');
    if (colon == std::string::npos) continue;
    const std::string kind = ref.substr(0, colon);
    // Lets just messages and events through, which is why what isn't a message below can be looked
    // up as an event. parse turns "message" into "messages".
    if (kind != "message" && kind != "messages" && kind != "event" && kind != "events") continue;
    const auto r = util::refs::parse(ref);
    if (!r || !r->number) continue;
    const bool msg = r->kind == "messages";
    // A reference to a row that doesn't exist adds nothing.
    if (auto s = con.scalar_text(msg ? "SELECT source FROM messages WHERE id = ?" : "SELECT source FROM events WHERE id = ?",
                                 {*r->number}))
      add(*s);
  }
  return out;
}

// One readable source is enough for a module to be listed. An empty source list gives the enabled
// modules, not an empty result.
std::vector<std::string> modules_reading(store::Db& con, const std::vector<std::string>& sources) {
  std::vector<std::string> names;
  for (const auto& s : sources)
    if (!s.empty()) names.push_back(s);
  if (names.empty()) names.push_back("");
  std::vector<std::string> out;
  for (const auto& m : catalog(con)) {
    if (!m.enabled) continue;
    for (const auto& s : names)
      if (is_on(con, m.id, s)) {
        out.push_back(m.id);
        // Stops at the first match, so a module reading several of the sources is listed once.
        break;
      }
  }
  return out;
}

}  // namespace kavio::modules::scope
