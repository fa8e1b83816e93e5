/*
 * Brings a database up to a table's latest version, one step at a time. Upgrade checks the
 * connection, then creates the version table or adds its compat column, then reads the row through
 * ReadSchemaVersion, and runs steps only if the stored compat allows it. A step's script, the
 * probe call and the new version row share one transaction. The probe belongs to the whole process
 * and sits behind its own mutex.
 */
#include "tobrin/util/sqldb/upgrade.h"

#include <cctype>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace tobrin::sqldb {

namespace {

std::mutex probe_mu;
std::shared_ptr<std::function<void(int, int)>> probe_fn;

// Copies the pointer under the lock but calls the probe after releasing it, so a probe may call
// SetUpgradeProbe itself without deadlock, and a probe replaced meanwhile stays alive until its
// call returns.
void run_probe(int from, int to) {
  std::shared_ptr<std::function<void(int, int)>> p;
  {
    std::lock_guard lk(probe_mu);
    p = probe_fn;
  }
  if (p) (*p)(from, to);
}

// The version table's name goes into statement text, so it must be a plain
// identifier (it is a constant of the caller, never outside text).
std::string quoted_table(const std::string& name) {
  // The empty check comes first because name[0] is read next; the cast keeps a negative char from
  // being undefined input to isalpha.
  if (name.empty() || !(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_'))
    throw std::logic_error("version table name is not an identifier");
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_'))
      throw std::logic_error("version table name is not an identifier");
  return "\"" + name + "\"";
}

}  // namespace

const Error& ErrUnsupportedDatabaseVersion() {
  static const Error e = Error::New("unsupported database schema version");
  return e;
}

void SetUpgradeProbe(std::function<void(int from, int to)> probe) {
  std::lock_guard lk(probe_mu);
  // An empty function is stored as a null pointer, so run_probe needs a single check for "not set"
  // and "cleared".
  probe_fn = probe ? std::make_shared<std::function<void(int, int)>>(std::move(probe)) : nullptr;
}

Result<SchemaVersion> ReadSchemaVersion(const rt::Context& ctx, Pool& pool, const std::string& version_table) {
  auto rows = pool.Query(ctx, "SELECT version, compat FROM " + quoted_table(version_table) + " LIMIT 1");
  if (!rows) return rows.error();
  SchemaVersion v;
  if (rows->next()) {
    // Both columns may be NULL: a row written before the compat column was added has no value
    // there.
    std::optional<int64_t> version, compat;
    if (Error e = rows->scan(version, compat)) return e;
    v.version = static_cast<int>(version.value_or(0));
    v.compat = static_cast<int>(compat.value_or(0));
  }
  // A false next() means either no more rows or a failed read; without this check a failure would
  // pass as version 0.
  if (rows->err()) return rows->err();
  if (v.compat == 0) v.compat = v.version;
  return v;
}

Error Upgrade(const rt::Context& ctx, Pool& pool, const UpgradeTable& table) {
  const std::string name = quoted_table(table.version_table);
  // rfind from position 0 is a prefix test, so "sqlite3" matches as well.
  if (pool.driver().rfind("sqlite", 0) == 0) {
    int64_t on = 0;
    if (Error e = pool.QueryRow(ctx, "PRAGMA foreign_keys").scan(on))
      return Errorfv("failed to check if foreign keys are enabled: %w", e);
    if (on == 0) return Error::New("foreign keys are not enabled");
  }

  // A missing table has no columns either, so false covers both an old table and none; the
  // sqlite_master query below tells them apart.
  bool has_compat = false;
  if (Error e = pool.QueryRow(ctx, "SELECT EXISTS(SELECT 1 FROM pragma_table_info($1) WHERE name = 'compat')",
                              {table.version_table})
                    .scan(has_compat))
    return Errorfv("failed to check if version table is up to date: %w", e);
  if (!has_compat) {
    bool exists = false;
    if (Error e = pool.QueryRow(ctx, "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = $1)",
                                {table.version_table})
                      .scan(exists))
      return Errorfv("failed to check if version table exists: %w", e);
    if (exists) {
      if (auto r = pool.Exec(ctx, "ALTER TABLE " + name + " ADD COLUMN compat INTEGER"); !r)
        return Errorfv("failed to add compat column to version table: %w", r.error());
    } else {
      if (auto r = pool.Exec(ctx, "CREATE TABLE " + name + " (version INTEGER, compat INTEGER)"); !r)
        return Errorfv("failed to create version table: %w", r.error());
    }
  }

  auto current = ReadSchemaVersion(ctx, pool, table.version_table);
  if (!current) return Errorfv("failed to read database schema version: %w", current.error());
  // A newer database is accepted while its compat allows: v4 with compat 2 passes for latest 3,
  // and the loop then runs nothing.
  if (current->compat > table.latest)
    return Errorfv("%w: currently on v%d (compatible down to v%d), latest known: v%d",
                   ErrUnsupportedDatabaseVersion(), current->version, current->compat, table.latest);

  std::map<int, const UpgradeStep*> by_source;
  // Holds pointers into table.steps; of two steps with the same source the later one wins.
  for (const auto& s : table.steps) by_source[s.from] = &s;
  for (int v = current->version; v < table.latest;) {
    auto it = by_source.find(v);
    // A version without a step is passed over in memory, with the row left unchanged: at v1 with
    // just a 2->3 step, v becomes 2 and that step runs.
    if (it == by_source.end()) {
      ++v;
      continue;
    }
    const UpgradeStep& step = *it->second;
    Error err = pool.Transact(ctx, [&](const rt::Context& tx) -> Error {
      if (Error e = pool.ExecScript(tx, step.script)) return e;
      run_probe(step.from, step.to);
      // Delete and insert leave exactly one row, whether the table was empty or already had one.
      if (auto r = pool.Exec(tx, "DELETE FROM " + name); !r) return r.error();
      if (auto r = pool.Exec(tx, "INSERT INTO " + name + " (version, compat) VALUES ($1, $2)", {step.to, step.compat});
          !r)
        return r.error();
      return {};
    });
    if (err) return Errorfv("failed to run upgrade v%d->v%d: %w", step.from, step.to, err);
    v = step.to;
  }
  return {};
}

}  // namespace tobrin::sqldb
