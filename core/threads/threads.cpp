/*
 * Turns a model's forecast into a stored comparison row and prepares stored text, days and
 * preferences for the thread views. record_comparison tests every alternative and module within
 * its limits against the evidence strings the caller supplies, keeps what passes and records
 * refused alternatives as a count with codes. Text for the owner has its names restored and goes
 * through the style helpers, and a refusal there gives an empty string, not an exception.
 * owner_surfaces supplies the name forms that voiced_text rewrites, and keeps its result in a slot
 * of the display batch when there is one.
 */
#include "threads/threads.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <set>
#include <variant>

#include "modules/catalog.hpp"
#include "privacy/scrub.hpp"
#include "privacy/text.hpp"
#include "privacy/vault.hpp"
#include "store/db.hpp"
#include "threads/style/thread_style.hpp"
#include "util/json_text.hpp"
#include "util/text.hpp"

namespace kavio::threads {

using nlohmann::ordered_json;

namespace {

std::string threads_cut(std::string_view text, std::size_t n) { return privacy::cut_chars(text, n); }

// Anything that is not a string counts as blank, as does text of white space only. Callers test
// this before get<std::string>(), which would throw on another JSON type.
bool threads_blank(const ordered_json& v) { return !v.is_string() || privacy::strip(v.get<std::string>()).empty(); }

// The evidence list of one alternative or module: ok, and the distinct
// references in first-seen order.
struct ThreadsRefs {
  // shape_ok speaks for the list itself, all_allowed for its entries. Both start false, so a list
  // refused for its shape can never pass as fully allowed.
  bool shape_ok = false;
  bool all_allowed = false;
  std::vector<std::string> kept;
};

// Takes one to eight entries. With "a" and "b" allowed, ["a","b","a"] gives kept = a, b and both
// flags true; ["a","x"] keeps a but clears all_allowed; nine entries fail on shape and keep
// nothing.
ThreadsRefs threads_refs(const ordered_json& ev, const std::set<std::string>& allowed) {
  ThreadsRefs r;
  if (!ev.is_array() || ev.empty() || ev.size() > 8) return r;
  r.shape_ok = true;
  r.all_allowed = true;
  for (const auto& e : ev) {
    if (!e.is_string() || !allowed.count(e.get<std::string>())) {
      r.all_allowed = false;
      continue;
    }
    const std::string s = e.get<std::string>();
    if (std::find(r.kept.begin(), r.kept.end(), s) == r.kept.end()) r.kept.push_back(s);
  }
  return r;
}

// Codes form a distinct list in first-seen order, so three options without a label yield one
// label_missing while the rejected count still rises by three.
void threads_add_code(std::vector<std::string>& codes, const std::string& c) {
  if (std::find(codes.begin(), codes.end(), c) == codes.end()) codes.push_back(c);
}

}  // namespace

bool is_container_type(std::string_view type) {
  for (const char* t : CONTAINER_TYPES)
    if (type == t) return true;
  return false;
}

std::string thread_id(std::int64_t node) { return "thread:" + std::to_string(node); }
std::string source_ref(std::int64_t node) { return "graph_node:" + std::to_string(node); }

std::optional<std::int64_t> record_comparison(store::Db& con, const util::Clock& clock, std::int64_t node,
                                              std::optional<std::int64_t> case_id, std::optional<std::int64_t> revision,
                                              const ordered_json& assessment, const ordered_json& evidence) {
  if (!assessment.is_object() || !evidence.is_array()) return std::nullopt;
  // The whitelist for the whole forecast: an alternative or module may cite only these exact
  // strings. Evidence that is empty or over 240 characters is left out, so a citation of it is
  // refused as unsupported.
  std::set<std::string> allowed;
  for (const auto& e : evidence) {
    if (!e.is_string()) continue;
    const std::size_t n = privacy::char_count(e.get<std::string>());
    if (n >= 1 && n <= 240) allowed.insert(e.get<std::string>());
  }

  std::string choice;
  if (assessment.contains("choice")) {
    const auto& c = assessment["choice"];
    if (c.is_string()) choice = threads_cut(c.get<std::string>(), 240);
    else if (!c.is_null()) choice = threads_cut(util::compact_json(c), 240);
  }
  ordered_json effects = ordered_json::array();
  if (assessment.contains("effects") && assessment["effects"].is_array()) {
    const auto& list = assessment["effects"];
    // The limit applies to positions, not to kept entries: if the third of seven effects is blank,
    // five are stored and the seventh is never looked at.
    for (std::size_t i = 0; i < list.size() && i < 6; ++i)
      if (!threads_blank(list[i])) effects.push_back(threads_cut(list[i].get<std::string>(), 500));
  }
  std::optional<std::string> reason;
  if (assessment.contains("alternatives_reason") && !threads_blank(assessment["alternatives_reason"])) {
    const std::string r = privacy::strip(assessment["alternatives_reason"].get<std::string>());
    // A reason that the style check refuses counts as not given, which below turns an empty
    // alternatives list from no_alternatives into rejected.
    if (!style::user_text_problem(r)) reason = threads_cut(r, 400);
  }

  ordered_json kept = ordered_json::array();
  std::vector<std::string> codes;
  int rejected = 0;
  std::string status;
  const bool has_alternatives = assessment.contains("alternatives");
  // A missing key and a null value differ here: without the key the status is not_supplied, while
  // "alternatives": null is present but no array and so is rejected.
  if (!has_alternatives) {
    status = "not_supplied";
  } else if (!assessment["alternatives"].is_array()) {
    status = "rejected";
    threads_add_code(codes, "alternatives_not_array");
  } else {
    const auto& list = assessment["alternatives"];
    for (std::size_t i = 0; i < list.size(); ++i) {
      // Also a limit on positions. Of seven entries with the second malformed, four are kept and
      // three rejected: the malformed one and the last two.
      if (i >= MAX_COMPARISON_ALTERNATIVES) {
        ++rejected;
        threads_add_code(codes, "alternative_limit_exceeded");
        continue;
      }
      const auto& alt = list[i];
      if (!alt.is_object()) {
        ++rejected;
        threads_add_code(codes, "option_not_object");
        continue;
      }
      std::vector<std::string> issues;
      // Missing fields are read as JSON null, which fails the array and string tests, so absent
      // and wrongly typed values share one path.
      const auto refs = threads_refs(alt.contains("evidence") ? alt["evidence"] : ordered_json(), allowed);
      if (!refs.shape_ok) issues.push_back("evidence_missing_or_invalid");
      else if (!refs.all_allowed) issues.push_back("unsupported_evidence_ref");
      const ordered_json label = alt.contains("label") ? alt["label"] : ordered_json();
      const ordered_json effect = alt.contains("effect") ? alt["effect"] : ordered_json();
      if (threads_blank(label)) issues.push_back("label_missing");
      if (threads_blank(effect)) issues.push_back("effect_missing");
      // All problems of an option are gathered before it is dropped, so the diagnostics name each
      // of them and not just the first.
      if (!issues.empty()) {
        ++rejected;
        for (const auto& c : issues) threads_add_code(codes, c);
        continue;
      }
      ordered_json o = ordered_json::object();
      o["label"] = threads_cut(privacy::strip(label.get<std::string>()), 180);
      o["effect"] = threads_cut(privacy::strip(effect.get<std::string>()), 600);
      o["evidence"] = refs.kept;
      const ordered_json u = alt.contains("uncertainty") ? alt["uncertainty"] : ordered_json();
      o["uncertainty"] = threads_blank(u) ? std::string("Expected effect, not observed.")
                                          : threads_cut(privacy::strip(u.get<std::string>()), 300);
      // Only a JSON true excludes an option; the string "true" or the number 1 leaves it
      // selectable.
      o["excluded"] = alt.contains("excluded") && alt["excluded"].is_boolean() && alt["excluded"].get<bool>();
      o["reason"] = alt.contains("reason") && alt["reason"].is_string()
                        ? threads_cut(alt["reason"].get<std::string>(), 400)
                        : std::string();
      kept.push_back(std::move(o));
    }
    // One usable option is enough for recorded, whatever was rejected beside it. An empty list is
    // accepted only with a reason for it.
    if (!kept.empty()) {
      status = "recorded";
    } else if (list.empty() && reason) {
      status = "no_alternatives";
    } else if (list.empty()) {
      status = "rejected";
      threads_add_code(codes, "no_alternatives_reason_missing");
    } else {
      status = "rejected";
    }
  }

  ordered_json modules = ordered_json::array();
  if (assessment.contains("modules") && assessment["modules"].is_array()) {
    const auto ids = modules::allowed_ids(con);
    const auto& list = assessment["modules"];
    // Modules follow the same evidence rule as alternatives, but a refused one is dropped without
    // a count or a code.
    for (std::size_t i = 0; i < list.size() && i < 8; ++i) {
      const auto& m = list[i];
      if (!m.is_object() || !m.contains("id") || !m["id"].is_string()) continue;
      const std::string id = m["id"].get<std::string>();
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) continue;
      const auto refs = threads_refs(m.contains("evidence") ? m["evidence"] : ordered_json(), allowed);
      if (!refs.shape_ok || !refs.all_allowed) continue;
      modules.push_back(ordered_json{{"id", id}, {"evidence", refs.kept}});
    }
  }

  // Supplied alternatives force a row even if all of them were refused, so that the rejection and
  // its codes are kept.
  if (choice.empty() && effects.empty() && kept.empty() && modules.empty() && !has_alternatives && !reason)
    return std::nullopt;

  ordered_json stored = ordered_json::object();
  stored["choice"] = choice;
  stored["effects"] = effects;
  // Refused options leave no gap, so a later option number counts positions in this filtered list,
  // not in the model's own.
  stored["alternatives"] = kept;
  stored["modules"] = modules;
  stored["alternatives_reason"] = reason.value_or("");
  stored["comparison_status"] = status;
  stored["rejected_alternatives"] = rejected;
  stored["alternative_diagnostics"] = codes;
  // The revision saved here is what instruct_alternative compares with the node's current one; a
  // comparison stored without a revision cannot be chosen there.
  con.exec(
      "INSERT INTO thread_comparisons (source_node_id, responsibility_id, created_at, source_revision, assessment) "
      "VALUES (?, ?, ?, ?, ?)",
      {node, case_id, util::iso_utc(clock.now()), revision, util::readable_json(stored)});
  const std::int64_t id = con.last_insert_rowid();
  con.commit();
  return id;
}

ordered_json instruction_context(store::Db& con, std::int64_t node) {
  ordered_json out = ordered_json::array();
  // The first sort key is 0 for a waiting instruction and 1 for a consumed one, so consumed rows
  // only fill places left over. instruct refuses a new instruction once twelve are waiting, which
  // matches this limit.
  for (const auto& r : con.query(
           "SELECT id, body, target_draft_id, target_draft_version FROM thread_instructions "
           "WHERE source_node_id = ? ORDER BY (consumed_at IS NOT NULL), id DESC LIMIT 12",
           {node})) {
    ordered_json o = ordered_json::object();
    o["id"] = r.get_int("id");
    o["body"] = r.get_text("body");
    const auto d = r.opt_int("target_draft_id");
    const auto v = r.opt_int("target_draft_version");
    o["target_draft_id"] = d ? ordered_json(*d) : ordered_json();
    o["target_draft_version"] = v ? ordered_json(*v) : ordered_json();
    out.push_back(std::move(o));
  }
  return out;
}

// The checks run on the whole text after the names are restored, so a problem beyond the cut still
// refuses it. A limit of 0 means no cut.
std::string display_text(store::Db& con, std::string_view text, std::size_t limit) {
  std::string t = privacy::collapse_ws(privacy::rehydrate(con, text));
  if (t.empty() || style::user_text_problem(t) || style::system_phrase_problem(t, true)) return "";
  if (limit > 0 && privacy::char_count(t) > limit) {
    // One character is reserved for the ellipsis: at limit 160, a text of 200 characters is cut to
    // 159, loses trailing blanks and then gains the mark, so it never exceeds the limit.
    t = privacy::cut_chars(t, limit - 1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.pop_back();
    t += "…";
  }
  return t;
}

std::string display_text(store::Db& con, const ordered_json& text, std::size_t limit) {
  if (!text.is_string()) return "";
  return display_text(con, std::string_view(text.get_ref<const std::string&>()), limit);
}

std::vector<std::string> owner_surfaces(store::Db& con) {
  std::shared_ptr<const void>* slot = privacy::display_batch_slot(con, "threads.owner_surfaces");
  // The slot is shared for the length of the batch, so a name confirmed meanwhile shows up only in
  // a later one. The caller gets a copy and cannot alter the shared list.
  if (slot && *slot) return *std::static_pointer_cast<const std::vector<std::string>>(*slot);

  std::set<std::string> found;
  const auto row = con.query_one(
      "SELECT value FROM person_profile WHERE key = 'preferred_name' AND user_confirmed = 1 LIMIT 1");
  std::string name;
  if (row && std::holds_alternative<std::string>((*row)[0])) name = privacy::strip(std::get<std::string>((*row)[0]));
  // Forms under two characters are ignored, since a single letter would match far too much text as
  // the owner.
  if (privacy::char_count(name) >= 2) {
    auto keep = [&found](const std::string& s) {
      const std::string v = privacy::strip(s);
      if (privacy::char_count(v) >= 2) found.insert(v);
    };
    keep(name);
    const std::string folded = util::ascii_lower(name);
    for (const auto& e : privacy::list_entities(con)) {
      // An entity belongs to the owner if its real value or any variant equals the preferred name,
      // with ASCII letters compared without case. Then all its forms are taken, including variants
      // that do not match themselves.
      bool same = util::ascii_lower(e.real_value) == folded;
      for (const auto& v : e.variants) same = same || util::ascii_lower(v) == folded;
      if (!same) continue;
      keep(e.alias);
      std::string bare = e.alias;
      // The alias is kept both with and without its brackets, so "[[X1]]" also adds "X1". The size
      // test keeps the two bracket pairs from overlapping.
      if (bare.size() >= 4 && bare.rfind("[[", 0) == 0 && bare.compare(bare.size() - 2, 2, "]]") == 0)
        bare = bare.substr(2, bare.size() - 4);
      keep(bare);
      keep(e.real_value);
      for (const auto& v : e.variants) keep(v);
    }
  }
  auto result = std::make_shared<const std::vector<std::string>>(found.begin(), found.end());
  if (slot) *slot = result;
  return *result;
}

std::string voiced_text(store::Db& con, const ordered_json& text, const util::Clock* clock, const std::string& timezone,
                    const std::optional<std::string>& produced_at) {
  if (!text.is_string() || text.get_ref<const std::string&>().empty()) return "";
  // The rewrite comes before rehydrate because the stored text still carries aliases, which
  // owner_surfaces includes beside the real names.
  auto [t, clean] = style::second_person(text.get_ref<const std::string&>(), owner_surfaces(con));
  if (!clean) return "";
  if (produced_at) {
    // Days are first fixed against the moment the text was produced and only later rendered
    // against now; without this step an old text would have its days read from today. An
    // unreadable time skips it.
    if (auto at = parse_time(ordered_json(*produced_at))) t = style::absolute_days(t, at, timezone);
  }
  t = privacy::rehydrate(con, t);
  if (clock) t = style::render_days(t, clock->now(), timezone);
  return privacy::strip(t);
}

std::string local_day(util::Instant instant, const std::string& timezone) {
  namespace chr = std::chrono;
  // The UTC day is the starting value and stays if the zone lookup throws. For 23:30 UTC on 20
  // October in a zone two hours ahead, the local wall time is 01:30 and the result is the 21st.
  chr::sys_days day = chr::floor<chr::days>(instant);
  if (!timezone.empty()) {
    try {
      day = chr::sys_days(chr::floor<chr::days>(util::to_local(instant, timezone).wall).time_since_epoch());
    } catch (const std::exception&) {
      // The instant's own fields stand.
    }
  }
  const chr::year_month_day ymd(day);
  return std::to_string(static_cast<unsigned>(ymd.day())) + " " +
         style::_MONTHS[static_cast<unsigned>(ymd.month()) - 1];
}

std::optional<util::Instant> parse_time(const ordered_json& value) {
  if (!value.is_string()) return std::nullopt;
  return util::parse_iso_instant(value.get_ref<const std::string&>(), false);
}

ordered_json parsed_or(const std::optional<std::string>& raw, const ordered_json& fallback) {
  // Parsing is set not to throw. An absent value is parsed as empty text, which is no valid JSON,
  // and so ends in the fallback like any damaged value.
  const ordered_json v = ordered_json::parse(raw.value_or(""), nullptr, false);
  if (v.is_discarded()) return fallback;
  if (fallback.is_object() && v.is_object()) return v;
  if (fallback.is_array() && v.is_array()) return v;
  return fallback;
}

void write_preferences(store::Db& con, const util::Clock& clock, std::int64_t node, const ordered_json& changes) {
  static const char* const COLUMNS[] = {"modules", "closed_at", "trashed_at", "paused_until",
                                        "ice_level", "seen_revision", "seen_at"};
  std::string names, marks, sets;
  // The bound values must follow the statement's order: the node, one value per change in the
  // order of its column, then updated_at.
  std::vector<store::Param> values{node};
  for (const auto& [key, v] : changes.items()) {
    const char* column = nullptr;
    for (const char* c : COLUMNS)
      if (key == c) column = c;
    // An unknown key throws before any SQL runs, so a mixed set of changes is never partly
    // written.
    if (!column) throw std::invalid_argument("not a thread preference column");
    names += std::string(", ") + column;
    marks += ", ?";
    sets += std::string(column) + " = excluded." + column + ", ";
    // A JSON null becomes SQL NULL and so clears the column, as instruct does with closed_at to
    // reopen a thread. Lists, objects and booleans are stored as compact JSON text.
    if (v.is_null()) values.emplace_back(nullptr);
    else if (v.is_number_integer()) values.emplace_back(v.get<std::int64_t>());
    else if (v.is_string()) values.emplace_back(v.get<std::string>());
    else values.emplace_back(util::compact_json(v));
  }
  values.emplace_back(util::iso_utc(clock.now()));
  // Column names come from the fixed list above, never from the caller's text.
  con.exec("INSERT INTO thread_preferences (source_node_id" + names + ", updated_at) VALUES (?" + marks +
               ", ?) ON CONFLICT(source_node_id) DO UPDATE SET " + sets + "updated_at = excluded.updated_at",
           values);
}



}  // namespace kavio::threads
