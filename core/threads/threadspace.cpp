/*
 * Builds the JSON spec that says what can be added to a thread and which figure its lens draws.
 * for_thread runs the full path: pack_dir finds the persona pack's folder, spec takes the built-in
 * or generic base for the module id and lays the pack's entry over it, and a label from the module
 * catalogue goes on last. An override is applied whole or not at all, so one bad field leaves the
 * base in force. The remembered pack folders are the only state that changes between calls, and a
 * mutex guards them.
 */
#include "threads/threadspace.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>

#include "modules/catalog.hpp"
#include "persona/registry.hpp"
#include "privacy/text.hpp"
#include "util/files.hpp"
#include "util/json_text.hpp"
#include "util/yaml.hpp"

namespace kavio::threads::threadspace {

using nlohmann::ordered_json;

namespace {

// kind must be one of KINDS. space_add copies it into the spec unchecked, since only pack entries
// go through is_kind.
struct SpaceAdd {
  const char* kind;
  const char* label;
  const char* prompt;
};

// figure must be in FIGURES, as nothing validates this table. label names the module and
// lens_label its drawing: health is labelled Health, its lens Care timeline.
struct SpaceChassis {
  const char* id;
  const char* label;
  const char* lens_label;
  const char* figure;
  std::vector<SpaceAdd> adds;
};

const std::vector<SpaceChassis>& CHASSIS() {
  static const std::vector<SpaceChassis> table = {
      {"finance", "Money", "Money", "ledger",
       {{"amount", "An amount", "What it is for"},
        {"date", "A due date", "What is due"},
        {"file", "An invoice or receipt", "What it is"},
        {"reference", "A reference", "Account, invoice or customer number"},
        {"person", "Who to pay or chase", "Their role"},
        {"note", "A note", ""},
        {"link", "A link", ""}}},
      {"health", "Health", "Care timeline", "timeline",
       {{"date", "An appointment", "With whom or for what"},
        {"file", "A report, letter or prescription", "What it is"},
        {"note", "A symptom or measurement", "What you noticed"},
        {"person", "A doctor or practice", "Their role"},
        {"place", "A place", "Address"},
        {"reference", "A patient or case number", "The number"}}},
      {"family", "Family", "People and dates", "timeline",
       {{"person", "Who is involved", "Their role"},
        {"date", "A date", "What happens"},
        {"file", "A letter, form or schedule", "What it is"},
        {"note", "What was agreed", "The agreement"},
        {"place", "A place", "Address"},
        {"link", "A link", ""}}},
      {"work", "Work", "Deliverables and deadlines", "timeline",
       {{"file", "A document", "What it is"},
        {"date", "A deadline", "What is due"},
        {"link", "A link", "What it points to"},
        {"person", "A contact", "Their role"},
        {"note", "A note", ""},
        {"reference", "A ticket or case", "The number"}}},
      {"admin", "Life admin", "Deadlines and references", "timeline",
       {{"file", "A letter or form", "What it is"},
        {"date", "A deadline or appointment", "What it is for"},
        {"reference", "A reference or case number", "The number"},
        {"person", "An office or caseworker", "Their role"},
        {"place", "An office", "Address"},
        {"note", "A note", ""},
        {"link", "A link", ""}}},
      {"social", "Relationships", "People", "people",
       {{"person", "Who", "How you know them"},
        {"date", "An occasion", "What it is"},
        {"note", "What you said or want to say", "The words"},
        {"file", "A photo or message", "What it is"},
        {"link", "A link", ""}}},
      {"home", "Household", "Jobs and quotes", "ledger",
       {{"file", "A photo or quote", "What it shows"},
        {"person", "A tradesperson or landlord", "Their role"},
        {"amount", "A quote or cost", "What it is for"},
        {"date", "A visit or delivery", "What arrives or who comes"},
        {"note", "What needs doing", "The job"},
        {"place", "Where in the home", "The spot"},
        {"reference", "An order number", "The number"}}},
      {"recovery", "Rest", "Protected time", "timeline",
       {{"date", "Protected time", "What it is for"},
        {"note", "How you are", "What helps"},
        {"place", "A place", "Where"},
        {"link", "A link", ""}}},
  };
  return table;
}

ordered_json space_add(const char* kind, const char* label, const char* prompt) {
  return ordered_json{{"kind", kind}, {"label", label}, {"prompt", prompt}};
}

// Serves unknown ids and module ids that are not text. The null lens means no figure, and the
// empty label is left for a pack entry or the catalogue to fill.
ordered_json space_generic() {
  ordered_json adds = ordered_json::array({space_add("file", "A file", "What it is"), space_add("note", "A note", ""),
                                           space_add("link", "A link", ""), space_add("date", "A date", "What happens"),
                                           space_add("person", "A person", "Their role")});
  return ordered_json{{"label", ""}, {"lens", nullptr}, {"adds", adds}};
}

ordered_json space_base(const ordered_json& module_id) {
  if (module_id.is_string()) {
    for (const auto& c : CHASSIS()) {
      // The match is exact: finance finds its row, while Finance falls through to the generic
      // spec.
      if (module_id.get_ref<const std::string&>() != c.id) continue;
      ordered_json adds = ordered_json::array();
      for (const auto& a : c.adds) adds.push_back(space_add(a.kind, a.label, a.prompt));
      return ordered_json{{"label", c.label},
                          {"lens", ordered_json{{"label", c.lens_label}, {"figure", c.figure}}},
                          {"adds", adds}};
    }
  }
  return space_generic();
}

bool space_figure(const std::string& f) {
  for (const char* x : FIGURES)
    if (f == x) return true;
  return false;
}

// A text field: whitespace collapsed, at most max characters.
std::optional<std::string> space_text(const ordered_json& v, std::size_t max, bool required) {
  if (!v.is_string()) return std::nullopt;
  std::string t = privacy::collapse_ws(v.get<std::string>());
  if (required && t.empty()) return std::nullopt;
  // Too long means refused, never cut. The limit is in characters after collapsing, so with
  // MAX_LABEL a text of 80 passes and one of 81 does not.
  if (privacy::char_count(t) > max) return std::nullopt;
  return t;
}

// The entry applied to the base, or none when any field is invalid.
std::optional<ordered_json> space_apply(ordered_json base, const ordered_json& entry) {
  // base is a by-value copy, so returning none after some fields were replaced leaves the caller's
  // spec untouched. A key missing from the entry keeps the base value.
  if (!entry.is_object()) return std::nullopt;
  if (entry.contains("label")) {
    const auto& v = entry["label"];
    if (v.is_null()) {
      base["label"] = "";
    } else if (auto t = space_text(v, MAX_LABEL, false)) {
      base["label"] = *t;
    } else {
      return std::nullopt;
    }
  }
  if (entry.contains("lens")) {
    const auto& v = entry["lens"];
    // Null removes the lens. Otherwise figure and label must both be given, because nothing is
    // merged from the base lens: an entry with only a new lens label is refused.
    if (v.is_null()) {
      base["lens"] = nullptr;
    } else {
      if (!v.is_object() || !v.contains("figure") || !v["figure"].is_string() ||
          !space_figure(v["figure"].get<std::string>()) || !v.contains("label"))
        return std::nullopt;
      auto label = space_text(v["label"], MAX_LABEL, true);
      if (!label) return std::nullopt;
      base["lens"] = ordered_json{{"label", *label}, {"figure", v["figure"].get<std::string>()}};
    }
  }
  if (entry.contains("adds")) {
    const auto& v = entry["adds"];
    // The list replaces the base adds, so a pack must repeat the ones it wants to keep. An empty
    // list or one of 17 items makes the whole entry invalid.
    if (!v.is_array() || v.empty() || v.size() > MAX_ADDS) return std::nullopt;
    ordered_json adds = ordered_json::array();
    for (const auto& a : v) {
      if (!a.is_object() || !a.contains("kind") || !a["kind"].is_string() || !is_kind(a["kind"].get<std::string>()) ||
          !a.contains("label"))
        return std::nullopt;
      auto label = space_text(a["label"], MAX_LABEL, true);
      if (!label) return std::nullopt;
      std::string prompt;
      // A missing or null prompt becomes empty text, but a number or a text of 121 characters
      // still refuses the entry.
      if (a.contains("prompt") && !a["prompt"].is_null()) {
        auto p = space_text(a["prompt"], MAX_PROMPT, false);
        if (!p) return std::nullopt;
        prompt = *p;
      }
      adds.push_back(ordered_json{{"kind", a["kind"].get<std::string>()}, {"label", *label}, {"prompt", prompt}});
    }
    base["adds"] = adds;
  }
  return base;
}

// No folder, a failed read, invalid UTF-8, broken YAML and a document that is not a mapping all
// end as an empty object, so spec keeps its base.
ordered_json space_pack_entries(const std::optional<std::filesystem::path>& folder) {
  if (!folder) return ordered_json::object();
  try {
    const auto text = util::read_file(*folder / "threadspace.yaml");
    if (!text || !util::is_valid_utf8(*text)) return ordered_json::object();
    ordered_json doc = util::yaml_load(*text);
    if (!doc.is_object()) return ordered_json::object();
    // Entries may sit under a modules key or directly at the top level. In the second form every
    // top-level key counts as a module id, and a value that is no mapping is turned down later by
    // space_apply.
    if (doc.contains("modules") && doc["modules"].is_object()) doc = doc["modules"];
    return doc;
  } catch (const std::exception&) {
    return ordered_json::object();
  }
}

}  // namespace

bool is_kind(const std::string& kind) {
  for (const char* k : KINDS)
    if (kind == k) return true;
  return false;
}

// A pack may also describe ids outside the table. If its entry garden holds only a label, the
// result is that label with the generic adds and a null lens.
ordered_json spec(const ordered_json& module_id, const std::optional<std::filesystem::path>& pack_folder) {
  ordered_json base = space_base(module_id);
  if (!module_id.is_string()) return base;
  const ordered_json entries = space_pack_entries(pack_folder);
  const std::string& id = module_id.get_ref<const std::string&>();
  // operator[] on a const object requires the key to exist, so this check must stay ahead of the
  // lookup.
  if (!entries.contains(id)) return base;
  if (auto applied = space_apply(base, entries[id])) return *applied;
  return base;
}

std::optional<std::filesystem::path> pack_dir(const ordered_json& cfg) {
  static std::mutex mu;
  static std::map<std::string, std::filesystem::path> known;
  const std::string name = persona::configured_name(cfg);
  {
    // The lock is released before the load, so a slow load does not hold up other callers. Two
    // threads may then load the same pack, and the second store overwrites the first.
    std::lock_guard<std::mutex> lock(mu);
    if (auto it = known.find(name); it != known.end()) return it->second;
  }
  try {
    const auto pack = persona::load_persona(name);
    // If the prompts are in packs/a/prompts this gives packs/a, where space_pack_entries looks for
    // threadspace.yaml.
    const auto folder = pack.prompts_dir.parent_path();
    std::lock_guard<std::mutex> lock(mu);
    known[name] = folder;
    return folder;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

ordered_json for_thread(store::Db& con, const ordered_json& cfg, const ordered_json& module_id) {
  ordered_json s = spec(module_id, pack_dir(cfg));
  if (module_id.is_string()) {
    try {
      for (const auto& m : modules::catalog(con)) {
        // The catalogue label beats both the built-in and the pack label, but an empty one does
        // not erase them.
        if (m.id == module_id.get_ref<const std::string&>() && !m.label.empty()) s["label"] = m.label;
      }
    } catch (const std::exception&) {
      // Without the catalogue the threadspace's own label stands.
    }
  }
  ordered_json out = ordered_json::object();
  out["module"] = module_id.is_string() ? module_id : ordered_json();
  out["label"] = s["label"];
  out["lens"] = s["lens"];
  out["adds"] = s["adds"];
  return out;
}

}  // namespace kavio::threads::threadspace
