/*
 * Finds the module a thread belongs to by reading its thread_homes row first and its cases second.
 * With reads given, the whole table is loaded once into the shared memo and later calls look nodes
 * up there; without it, one row is queried per call.
 */
#include "threads/care_gates.hpp"

#include <nlohmann/json.hpp>

#include "store/db.hpp"
#include "threads/index_reads.hpp"
#include "threads/thread_cases.hpp"

namespace kavio::threads::thread_care {

namespace {

constexpr const char* HOMES_MEMO = "thread_care.homes";

// A missing column, a value that is not text and an empty string all count as no module.
std::optional<std::string> named_module(const store::Row& r) {
  const store::Value* v = r.find("module");
  const auto* m = v ? std::get_if<std::string>(v) : nullptr;
  if (!m || m->empty()) return std::nullopt;
  return *m;
}

bool watch_only(const store::Row& r) {
  const store::Value* v = r.find("watch_only");
  const auto* i = v ? std::get_if<std::int64_t>(v) : nullptr;
  return i && *i != 0;
}

std::optional<std::string> home_module(const store::Row& home) {
  if (watch_only(home)) return std::nullopt;
  return named_module(home);
}

}  // namespace

std::optional<std::string> born_module(store::Db& con, std::int64_t node, index_reads::IndexReads* reads) {
  std::optional<std::string> home;
  if (reads) {
    auto& homes = reads->memo[HOMES_MEMO];
    if (!homes.is_object()) {
      homes = nlohmann::ordered_json::object();
      if (con.has_table("thread_homes"))
        for (const auto& r : con.query("SELECT * FROM thread_homes ORDER BY rowid")) {
          const store::Value& id = r["node_id"];
          if (!std::holds_alternative<std::int64_t>(id)) continue;
          const auto key = std::to_string(std::get<std::int64_t>(id));
          // Rows come in rowid order, so the first home of a node wins.
          if (homes.contains(key)) continue;
          auto m = home_module(r);
          // A home without a usable module is stored as null, which keeps later rows out and sends
          // the lookup on to the cases.
          homes[key] = m ? nlohmann::ordered_json(*m) : nlohmann::ordered_json();
        }
    }
    if (auto it = homes.find(std::to_string(node)); it != homes.end() && it->is_string()) home = it->get<std::string>();
  } else if (con.has_table("thread_homes")) {
    if (auto r = con.query_one("SELECT * FROM thread_homes WHERE node_id = ?", {node})) home = home_module(*r);
  }
  if (home) return home;
  const auto cases = reads ? reads->thread_cases(node) : thread_cases(con, node);
  // Walks from the back, so the last case that names a module wins.
  for (auto it = cases.rbegin(); it != cases.rend(); ++it)
    if (auto m = named_module(*it)) return m;
  return std::nullopt;
}

}  // namespace kavio::threads::thread_care
