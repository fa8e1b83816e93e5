/*
 * Sends a read through a connection's database row, which both gates the call and records how it
 * went. invoke first applies the back-off and the enabled check, then, for outside servers, swaps
 * the caller's manifest for the stored one and tests the web consent rules, and only then reads. A
 * success clears the failure count and stores the new inventory; a failed read goes through
 * record_failure, which sets the next retry time. Refusals made before the read leave the row
 * untouched, except for a stored manifest that cannot be used.
 */
#include "mcp/invoke.hpp"

#include <chrono>
#include <optional>

#include "mcp/connections.hpp"
#include "store/db.hpp"
#include "store/deferred_sync.hpp"
#include "store/one_transaction.hpp"
#include "util/json_text.hpp"
#include "util/strict_json.hpp"

namespace kavio::mcp {

namespace {

struct RowState {
  bool enabled = false;
  long long failures = 0;
  std::optional<std::string> retry_at;
  std::string manifest;
  std::string inventory;
};

// Null columns turn into defaults that lean to the closed side: a row with no enabled value counts
// as disabled. No row at all is nullopt, which invoke treats differently for native and outside
// connections.
std::optional<RowState> read_row(store::Db& con, const std::string& id) {
  auto row = con.query_one("SELECT enabled, failures, retry_at, manifest, inventory FROM mcp_connections WHERE id = ?", {id});
  if (!row) return std::nullopt;
  RowState s;
  s.enabled = row->opt_int("enabled").value_or(0) != 0;
  s.failures = row->opt_int("failures").value_or(0);
  s.retry_at = row->opt_text("retry_at");
  s.manifest = row->opt_text("manifest").value_or("{}");
  s.inventory = row->opt_text("inventory").value_or("");
  return s;
}

// Both flags must be exactly 1; a missing row or a null counts as no consent.
bool web_consent(store::Db& con, const std::string& connection_id) {
  auto row = con.query_one("SELECT collect, derive FROM source_permissions WHERE source = ?", {"mcp_" + connection_id});
  return row && row->opt_int("collect").value_or(0) == 1 && row->opt_int("derive").value_or(0) == 1;
}

// The failures argument is the count from before this call. Commits on its own, so callers can
// throw straight afterwards without losing the record.
void record_failure(store::Db& con, const util::Clock& clock, const std::string& id, long long failures,
                    const std::string& reason) {
  const auto now = clock.now();
  const long long n = failures + 1;
  // Capped before the narrowing to int, so a huge stored count cannot wrap to a negative one.
  const int delay = retry_delay_seconds(static_cast<int>(std::min<long long>(n, 1000)));
  const std::string now_text = util::iso_utc(now);
  const std::string retry_at = util::iso_utc(now + std::chrono::seconds(delay));
  // Drops whatever the connection had open, so the commit below saves the failure alone and no
  // half-finished work.
  con.rollback();
  con.exec(
      "UPDATE mcp_connections SET state = 'degraded', failures = ?, retry_at = ?, last_error = ?, updated_at = ? "
      "WHERE id = ?",
      {n, retry_at, reason, now_text, id});
  // The empty last_ok applies only to a first heartbeat; on conflict just last_error changes, and
  // the time of the last success survives.
  con.exec(
      "INSERT INTO heartbeats (connector, last_ok, last_error) VALUES (?, '', ?) "
      "ON CONFLICT(connector) DO UPDATE SET last_error = excluded.last_error",
      {"mcp:" + id, reason});
  con.commit();
}

}  // namespace

ReadCall default_read_call() {
  return [](const Json& manifest, const std::string& name, const Json& arguments, bool native) {
    return call_read(manifest, name, arguments, platform::keychain::default_keychain_runner(), native);
  };
}

Json native_row_manifest() { return Json{{"transport", "stdio"}, {"location", "local"}, {"adapter", "native"}}; }

Json invoke(store::Db& con, const util::Clock& clock, const std::string& connection_id, const Json& manifest,
            const std::string& name, const Json& arguments, bool native,
            const std::optional<std::string>& owner_web_binding, const ReadCall& read) {
  auto row = read_row(con, connection_id);
  if (row && row->retry_at && !row->retry_at->empty()) {
    auto at = util::parse_iso_utc(*row->retry_at);
    // Nothing is recorded here, so calling during the wait does not lengthen it. A call exactly at
    // retry_at goes through, and a time that cannot be parsed does not block.
    if (at && *at > clock.now()) throw ConnectionFailure("retry_pending");
  }
  // Past this check an outside connection certainly has a row, which the unguarded row-> uses
  // below rely on.
  if ((row && !row->enabled) || (!row && !native)) throw AuthorityError("connection_disabled");

  Json used = manifest;
  if (!native) {
    auto stored = util::try_parse_strict_json(row->manifest);
    try {
      if (!stored) throw connections::InvalidRequest("unreadable manifest");
      used = connections::validate(*stored);
    } catch (const connections::InvalidRequest&) {
      // A bad stored manifest counts as a failure and backs off like a failed read.
      record_failure(con, clock, connection_id, row->failures, "connection_failed");
      throw ConnectionFailure("connection_failed");
    }
    auto inventory = util::try_parse_strict_json(row->inventory);
    const Json stored_inventory = inventory && inventory->is_object() ? *inventory : Json::object();
    if (owner_web_binding || connections::owner_scoped_web(connection_id, used, name, stored_inventory)) {
      // All conditions must hold together, and the binding is computed from the validated stored
      // manifest, so one made for an earlier manifest no longer matches.
      const bool bound = connection_id == connections::WEB_SEARCH_ID && name == connections::WEB_SEARCH_TOOL &&
                         owner_web_binding && *owner_web_binding == connections::web_binding(connection_id, name, used) &&
                         web_consent(con, connection_id);
      if (!bound) throw AuthorityError("owner_scoped_web_required");
    }
  } else if (!row) {
    // Creates the row on a native connection's first use, since the updates after the read change
    // nothing without one. OR IGNORE covers another process having inserted it meanwhile.
    con.exec(
        "INSERT OR IGNORE INTO mcp_connections (id, manifest, enabled, state, updated_at) VALUES (?, ?, 1, 'connected', ?)",
        {connection_id, util::json_text(native_row_manifest(), util::JsonForm::Compact), util::iso_utc(clock.now())});
    con.commit();
  }

  // An outside server gets the arguments only once what led to them is on disk;
  // no read, native ones too (a mail server's), waits with a write held.
  if (!native) store::sync_deferred_commits();
  else store::commit_held_transaction();
  ReadResult result;
  try {
    // The handlers run from specific to general: an AuthorityError keeps its own code, a
    // NativeRefusal survives only for native calls, and anything else is reduced to
    // connection_failed.
    result = read(used, name, arguments, native);
  } catch (const AuthorityError& e) {
    record_failure(con, clock, connection_id, row ? row->failures : 0, e.code());
    throw;
  } catch (const NativeRefusal&) {
    // Recorded as any failed call; the caller may read the server's fixed text.
    record_failure(con, clock, connection_id, row ? row->failures : 0, "connection_failed");
    if (!native) throw ConnectionFailure("connection_failed");
    throw;
  } catch (const std::exception&) {
    record_failure(con, clock, connection_id, row ? row->failures : 0, "connection_failed");
    throw ConnectionFailure("connection_failed");
  }

  const std::string now_text = util::iso_utc(clock.now());
  con.exec(
      "UPDATE mcp_connections SET state = 'connected', failures = 0, retry_at = NULL, last_ok = ?, last_error = NULL, "
      "inventory = ?, updated_at = ? WHERE id = ?",
      {now_text, util::json_text(result.inventory, util::JsonForm::Compact, util::NonAscii::Keep), now_text,
       connection_id});
  con.exec(
      "INSERT INTO heartbeats (connector, last_ok, last_error) VALUES (?, ?, NULL) "
      "ON CONFLICT(connector) DO UPDATE SET last_ok = excluded.last_ok, last_error = NULL",
      {"mcp:" + connection_id, now_text});
  con.commit();
  return std::move(result.value);
}

}  // namespace kavio::mcp
