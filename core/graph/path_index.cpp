/*
 * Keeps a graph index file beside the SQLite store and answers path queries from it while it
 * matches the store. refresh exports nodes and edges to CSV, has the engine build a new index
 * stamped with the store's revision, and renames it into place. find_paths compares that stamp
 * with the current revision before and after the query and returns nothing when the index cannot
 * be relied on, leaving the caller to find the paths another way. The engine is a process-wide,
 * replaceable object guarded by a mutex.
 */
#include "graph/path_index.hpp"

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cxxabi.h>
#include <fstream>
#include <iostream>
#include <mutex>
#include <random>
#include <set>
#include <typeinfo>

#include "graph/feed.hpp"
#include "graph/rows.hpp"
#include "graph/utility.hpp"
#include "store/db.hpp"
#include "util/environment.hpp"
#include "util/errors.hpp"

namespace kavio::graph::path_index {

using nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

class UnavailableEngine final : public GraphEngine {
 public:
  bool available() const override { return false; }
  void build(const fs::path&, const fs::path&, const fs::path&, const std::string&) override {
    throw std::runtime_error("graph engine unavailable");
  }
  std::vector<std::string> snapshot_ids(const fs::path&) override {
    throw std::runtime_error("graph engine unavailable");
  }
  utility::EdgePaths run_paths(const fs::path&, const std::string&, const std::vector<std::int64_t>&,
                               const std::vector<std::string>&, int) override {
    throw std::runtime_error("graph engine unavailable");
  }
};

std::mutex g_engine_mutex;
std::shared_ptr<GraphEngine> g_engine;

std::mutex g_warned_mutex;
std::set<std::pair<std::string, std::string>> g_warned;

// Returns a shared pointer copied under the lock, so a call in progress keeps its engine alive
// even if set_engine swaps it meanwhile. A null g_engine selects the shipped one.
std::shared_ptr<GraphEngine> index_engine() {
  std::lock_guard lock(g_engine_mutex);
  return g_engine ? g_engine : shipped_engine();
}

// Gives the bare name of the exception's dynamic type: kavio::util::ValueError becomes
// "ValueError". The demangled buffer is allocated with malloc, hence the free, which also accepts
// null.
std::string index_kind(const std::exception& e) {
  int status = 0;
  char* raw = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
  std::string name = status == 0 && raw ? raw : typeid(e).name();
  std::free(raw);
  const auto colon = name.rfind("::");
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

// Prints once per process for each pair of operation and exception type, so a lasting failure does
// not flood stderr. The exception's message is left out.
void index_warn(const std::string& operation, const std::exception& e) {
  const auto kind = index_kind(e);
  {
    std::lock_guard lock(g_warned_mutex);
    if (!g_warned.emplace(operation, kind).second) return;
  }
  std::cerr << "Graph index " << operation << " failed (" << kind << "); using SQLite\n";
}

// On by default: only a boolean false under "enabled" turns the index off, while a missing or
// non-boolean value leaves it on.
bool index_enabled(const ordered_json& cfg) {
  if (!cfg.is_object() || !cfg.contains("graph_engine") || !cfg["graph_engine"].is_object()) return true;
  const auto& s = cfg["graph_engine"];
  auto it = s.find("enabled");
  return it == s.end() || !it->is_boolean() || it->get<bool>();
}

ordered_json index_status(const std::string& engine, const std::string& status) {
  return ordered_json{{"engine", engine}, {"status", status}};
}

// Null becomes an empty unquoted field and an empty string becomes "", which keeps the two apart
// in the file. Inner quotes are doubled, so a"b is written as "a""b".
std::string index_csv_field(const std::optional<std::string>& v) {
  if (!v) return "";
  std::string out = "\"";
  for (const char c : *v) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Removes the work directory on every way out of refresh, early returns and exceptions included.
// The error_code overload keeps the destructor from throwing.
struct WorkDir {
  fs::path path;
  ~WorkDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

}  // namespace

std::shared_ptr<GraphEngine> shipped_engine() {
  static const auto e = std::make_shared<UnavailableEngine>();
  return e;
}

// Passing null brings back the shipped engine.
void set_engine(std::shared_ptr<GraphEngine> engine) {
  std::lock_guard lock(g_engine_mutex);
  g_engine = std::move(engine);
}

bool available() {
  try {
    return index_engine()->available();
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<fs::path> path_for(store::Db& con, const ordered_json& cfg) {
  if (cfg.is_object() && cfg.contains("graph_engine") && cfg["graph_engine"].is_object()) {
    const auto& s = cfg["graph_engine"];
    if (s.contains("path") && s["path"].is_string() && !s["path"].get<std::string>().empty()) {
      std::string p = s["path"].get<std::string>();
      // With HOME set to /home/u, "~/g.idx" becomes "/home/u/g.idx"; without HOME the path stays
      // as written.
      if (p[0] == '~') {
        if (auto home = util::env_get("HOME")) p = *home + p.substr(1);
      }
      return fs::path(p);
    }
  }
  const std::string db = con.filename();
  // A database without a file name has no place for an index beside it.
  if (db.empty()) return std::nullopt;
  fs::path p(db);
  // Swaps the database's extension: data/app.db gives data/app.graph.lbug.
  p.replace_extension(".graph.lbug");
  return p;
}

std::string revision(store::Db& con) { return graph::revision(con); }

std::string cypher_for(int hops, const std::string& direction) {
  hops = std::clamp(hops, 1, 4);
  std::string l, r;
  if (direction == "out") {
    l = "-";
    r = "->";
  } else if (direction == "in") {
    l = "<-";
    r = "-";
  } else if (direction == "both") {
    l = "-";
    r = "-";
  } else {
    throw util::ValueError("invalid graph direction");
  }
  return "MATCH (a:Node)" + l + "[e:Edge*1.." + std::to_string(hops) +
         " (r, _ | WHERE r.type IN $edge_types)]" + r +
         "(b:Node) WHERE a.id IN $anchor_ids RETURN list_transform(rels(e), edge -> edge.id) LIMIT $path_limit";
}

ordered_json refresh(store::Db& con, const ordered_json& cfg) {
  auto engine = index_engine();
  const auto file = path_for(con, cfg);
  if (!index_enabled(cfg) || !file || !available()) return index_status("sqlite", "unavailable");
  // The export opens its own transaction below, and inside the caller's it would also pick up
  // uncommitted rows.
  if (con.in_transaction()) return index_status("sqlite", "uncommitted");
  WorkDir work;
  try {
    // A bare file name has an empty parent, which stands for the current directory.
    const fs::path folder = file->parent_path().empty() ? fs::path(".") : file->parent_path();
    if (!fs::exists(folder)) {
      fs::create_directories(folder);
      ::chmod(folder.c_str(), 0700);
    }
    std::random_device rd;
    // Placed in the index's own folder so that the final rename stays a plain replacement within
    // one directory tree.
    work.path = folder / (".graph-index-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directory(work.path);
    ::chmod(work.path.c_str(), 0700);

    const fs::path nodes_csv = work.path / "graph_nodes.csv";
    const fs::path edges_csv = work.path / "graph_edges.csv";
    std::int64_t nodes = 0, edges = 0;
    std::string stamp;
    // One transaction covers the revision and both queries, so the stamp describes exactly the
    // rows exported.
    con.begin();
    try {
      stamp = revision(con);
      // Both streams are local to this block, so they are flushed and closed before the engine
      // reads the files.
      std::ofstream n(nodes_csv);
      n << "id,type,status,valid_from,valid_until\n";
      for (const auto& r : con.query(
               "SELECT id, type, status, valid_from, valid_until FROM graph_nodes ORDER BY id")) {
        n << r.get_int("id") << ',' << index_csv_field(r.opt_text("type")) << ','
          << index_csv_field(r.opt_text("status")) << ',' << index_csv_field(r.opt_text("valid_from")) << ','
          << index_csv_field(r.opt_text("valid_until")) << '\n';
        ++nodes;
      }
      std::ofstream e(edges_csv);
      e << "src_id,dst_id,id,type,status,valid_from,valid_until\n";
      for (const auto& r : con.query(
               "SELECT src_id, dst_id, id, type, status, valid_from, valid_until FROM graph_edges ORDER BY id")) {
        e << r.get_int("src_id") << ',' << r.get_int("dst_id") << ',' << r.get_int("id") << ','
          << index_csv_field(r.opt_text("type")) << ',' << index_csv_field(r.opt_text("status")) << ','
          << index_csv_field(r.opt_text("valid_from")) << ',' << index_csv_field(r.opt_text("valid_until")) << '\n';
        ++edges;
      }
      if (!n || !e) throw std::runtime_error("index export failed");
    } catch (...) {
      // Ends the transaction before the outer handler reports the failure, so the connection is
      // not left inside it.
      con.rollback();
      throw;
    }
    con.rollback();   // a read transaction: nothing to keep

    const fs::path fresh = work.path / file->filename();
    engine->build(fresh, nodes_csv, edges_csv, stamp);
    // A write arrived during the build, so the new index is already stale. It goes away with the
    // work directory and the previous file stays.
    if (revision(con) != stamp) return index_status("sqlite", "changed_during_refresh");
    ::chmod(fresh.c_str(), 0600);
    // The finished file replaces the old one in a single step and leaves the work directory, so
    // the cleanup does not touch it.
    fs::rename(fresh, *file);
    return ordered_json{{"engine", "ladybug"}, {"status", "ready"}, {"nodes", nodes}, {"edges", edges}};
  } catch (const std::exception& e) {
    index_warn("refresh", e);
    return index_status("sqlite", "failed");
  }
}

// An empty result is a real answer, no paths found, whereas nullopt means the index gave no
// answer.
std::optional<utility::EdgePaths> find_paths(store::Db& con, const ordered_json& cfg,
                                             const std::vector<std::int64_t>& start_ids,
                                             const std::vector<std::string>& edge_types, int hops,
                                             const std::string& direction, int limit) {
  try {
    if (!index_enabled(cfg)) return std::nullopt;
    const auto file = path_for(con, cfg);
    // An open transaction may hold changes that the index has not seen.
    if (!file || !fs::exists(*file) || con.in_transaction()) return std::nullopt;
    auto engine = index_engine();
    if (!engine->available()) return std::nullopt;
    const std::string stamp = revision(con);
    const auto snaps = engine->snapshot_ids(*file);
    // The file must carry exactly one stamp, equal to the store's current revision.
    if (snaps.size() != 1 || snaps[0] != stamp) return std::nullopt;
    const int path_limit = std::clamp(limit, 1, MAX_PATH_LIMIT);
    auto paths = engine->run_paths(*file, cypher_for(hops, direction), start_ids, edge_types, path_limit);
    // The store may have changed while the query ran, so the result is dropped if the revision
    // moved.
    if (revision(con) != stamp) return std::nullopt;
    // A full result may have been cut short. With a path limit of 50, 49 paths are returned but 50
    // are rejected.
    if (static_cast<int>(paths.size()) >= path_limit) return std::nullopt;
    return paths;
  } catch (const std::exception& e) {
    index_warn("query", e);
    return std::nullopt;
  }
}

}  // namespace kavio::graph::path_index
