/*
 * Reads and saves the work areas in advocate_modules and turns them into JSON. The readers query
 * the table afresh on each call, so nothing is cached between them. save() runs the payload
 * through the checked_* helpers and label_taken before its single INSERT or UPDATE, commits, and
 * then reads the record back through catalog(). The "all" module is built in code and is not read
 * from the table.
 */
#include "modules/catalog.hpp"

#include <nlohmann/json.hpp>

#include "privacy/text.hpp"
#include "store/db.hpp"
#include "util/crypto.hpp"
#include "util/errors.hpp"
#include "util/json_values.hpp"

namespace kavio::modules {

using nlohmann::ordered_json;
using util::ValueError;

ordered_json to_json(const Module& m) {
  ordered_json j = ordered_json::object();
  j["id"] = m.id;
  j["label"] = m.label;
  j["description"] = m.description;
  j["color"] = m.color;
  j["enabled"] = m.enabled;
  j["custom"] = m.custom;
  return j;
}

ordered_json to_json(const std::vector<Module>& ms) {
  ordered_json a = ordered_json::array();
  for (const auto& m : ms) a.push_back(to_json(m));
  return a;
}

std::vector<Module> catalog(store::Db& con) {
  std::vector<Module> out;
  for (const auto& r : con.query("SELECT id, label, description, color, enabled, custom FROM advocate_modules"
                                 " ORDER BY custom, id"))
    out.push_back(Module{r.get_text("id"), r.get_text("label"), r.get_text("description"), r.get_text("color"),
                         r.get_int("enabled") != 0, r.get_int("custom") != 0});
  return out;
}

std::vector<std::string> allowed_ids(store::Db& con) {
  std::vector<std::string> out;
  for (const auto& r : con.query("SELECT id FROM advocate_modules ORDER BY id")) out.push_back(r.get_text("id"));
  return out;
}

std::vector<std::string> enabled_ids(store::Db& con) {
  std::vector<std::string> out;
  for (const auto& r : con.query("SELECT id FROM advocate_modules WHERE enabled = 1 ORDER BY id"))
    out.push_back(r.get_text("id"));
  return out;
}

bool exists(store::Db& con, const std::string& module_id) {
  return con.scalar_int("SELECT 1 FROM advocate_modules WHERE id = ?", {module_id}).has_value();
}

// Takes raw JSON, so a value that is not a string gives false instead of a type error. With
// enabled set, a switched-off module is rejected as well; without it, any existing row will do.
bool validate_id(store::Db& con, const ordered_json& module_id, bool enabled) {
  if (!module_id.is_string()) return false;
  return con.scalar_int(enabled ? "SELECT 1 FROM advocate_modules WHERE id = ? AND enabled = 1"
                                : "SELECT 1 FROM advocate_modules WHERE id = ?",
                        {module_id.get<std::string>()})
      .has_value();
}

Module all_module() { return Module{"all", "All threads", "Work across all modules.", DEFAULT_COLOR, true, false}; }

namespace {

// The text stripped and checked; a missing or bad one is refused.
std::string checked_text(const ordered_json& payload, const char* name, std::size_t max) {
  const std::string v =
      privacy::strip(util::required_text(payload, name, [&] { throw ValueError(std::string(name) + " must be text"); }));
  // Looked at as unsigned bytes, because bytes of multi-byte UTF-8 characters would be negative as
  // signed char and wrongly count as below 32. A tab or line break inside the text is refused.
  bool control = false;
  for (unsigned char c : v) control = control || c < 32;
  if (v.empty() || privacy::char_count(v) > max || control)
    throw ValueError(std::string(name) + " must be non-empty and at most " + std::to_string(max) + " characters");
  return v;
}

// Gives the colour in lower case, so "#829DAA" is stored as "#829daa". Only a missing key yields
// the fallback; an explicit null is refused like any other non-string.
std::string checked_color(const ordered_json& payload, const std::string& fallback) {
  auto it = payload.find("color");
  if (it == payload.end()) return fallback;
  const char* msg = "color must be a six-digit hex colour";
  if (!it->is_string()) throw ValueError(msg);
  std::string c = it->get<std::string>();
  // The size check guarantees that the loop below can index positions 1 to 6.
  if (c.size() != 7 || c[0] != '#') throw ValueError(msg);
  for (std::size_t i = 1; i < 7; ++i) {
    char& ch = c[i];
    // Lowered before the digit test, which therefore needs to accept only a to f.
    if (ch >= 'A' && ch <= 'F') ch = static_cast<char>(ch - 'A' + 'a');
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) throw ValueError(msg);
  }
  return c;
}

// Strictly boolean: 0, 1 and null are refused, and only a missing key takes the fallback.
bool checked_enabled(const ordered_json& payload, bool fallback) {
  auto it = payload.find("enabled");
  if (it == payload.end()) return fallback;
  if (!it->is_boolean()) throw ValueError("enabled must be true or false");
  return it->get<bool>();
}

// Compared in code with case folded, so "Garden" and "garden" clash. Switched-off modules count
// too. except_id leaves out the row being updated, which may thus keep its own label or change
// just its case.
bool label_taken(store::Db& con, const std::string& label, const std::string& except_id) {
  const std::string folded = privacy::casefold(label);
  for (const auto& r : con.query("SELECT id, label FROM advocate_modules"))
    if (r.get_text("id") != except_id && privacy::casefold(r.get_text("label")) == folded) return true;
  return false;
}

// Reads the row back so that the caller gets what is stored. It runs after the commit, so the
// exception here does not undo the save.
Module fresh(store::Db& con, const std::string& id) {
  for (auto& m : catalog(con))
    if (m.id == id) return m;
  throw std::runtime_error("saved module vanished");
}

}  // namespace

Module save(store::Db& con, const ordered_json& payload, const util::Clock& clock) {
  if (!payload.is_object()) throw ValueError("module details must be an object");
  const std::string now = util::iso_utc(clock.now());
  // Label and description are required on updates as well as on creation; colour and enabled may
  // be left out.
  const std::string label = checked_text(payload, "label", 64);
  const std::string description = checked_text(payload, "description", 240);
  auto idv = payload.find("id");
  std::string id;
  // A null id means the same as none: create a module.
  if (idv == payload.end() || idv->is_null()) {
    // Only owner-made rows count towards the limit: with 23 a further one is accepted, with 24 it
    // is refused.
    if (con.scalar_int("SELECT COUNT(*) FROM advocate_modules WHERE custom = 1").value_or(0) >= MAX_CUSTOM)
      throw ValueError("The module list is full");
    const std::string color = checked_color(payload, DEFAULT_COLOR);
    const bool enabled = checked_enabled(payload, true);
    if (label_taken(con, label, "")) throw ValueError("A module with that name already exists");
    // Six random bytes become twelve hex digits after the prefix; the draw is repeated should the
    // id be in use already.
    do {
      id = "custom_" + util::hex_encode(util::random_bytes(6));
    } while (exists(con, id));
    // ?6 is used twice, so created_at and updated_at start out equal.
    con.exec("INSERT INTO advocate_modules (id, label, description, color, enabled, custom, created_at, updated_at)"
             " VALUES (?1, ?2, ?3, ?4, ?5, 1, ?6, ?6)",
             {id, label, description, color, enabled, now});
  } else {
    if (!idv->is_string() || !exists(con, idv->get<std::string>())) throw ValueError("Choose a recognised module");
    id = idv->get<std::string>();
    if (label_taken(con, label, id)) throw ValueError("A module with that name already exists");
    // Supplies the stored colour and switch as fallbacks, so a payload without them leaves both as
    // they are. The row can be dereferenced because exists() has just found it.
    auto row = con.query_one("SELECT color, enabled FROM advocate_modules WHERE id = ?", {id});
    const std::string color = checked_color(payload, row->get_text("color"));
    const bool enabled = checked_enabled(payload, row->get_int("enabled") != 0);
    // The custom flag is not touched, so an edited built-in stays a built-in.
    con.exec("UPDATE advocate_modules SET label = ?2, description = ?3, color = ?4, enabled = ?5, updated_at = ?6"
             " WHERE id = ?1",
             {id, label, description, color, enabled, now});
  }
  con.commit();
  return fresh(con, id);
}

}  // namespace kavio::modules
