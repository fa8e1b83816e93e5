// App-state sync keys, collection versions and mutation MACs of one device.
#include <algorithm>
#include <cstring>

#include "tobrin/store/sqlstore/container.h"
#include "tobrin/store/sqlstore/sqlstore.h"

namespace tobrin::sqlstore {

namespace {

constexpr std::string_view kPutAppStateSyncKey =
    "INSERT INTO tobrin_app_state_sync_keys (jid, key_id, key_data, timestamp, fingerprint) "
    "VALUES ($1, $2, $3, $4, $5) "
    "ON CONFLICT (jid, key_id) DO UPDATE "
    "SET key_data=excluded.key_data, timestamp=excluded.timestamp, fingerprint=excluded.fingerprint "
    "WHERE excluded.timestamp > tobrin_app_state_sync_keys.timestamp";
constexpr std::string_view kGetAppStateSyncKey =
    "SELECT key_data, timestamp, fingerprint FROM tobrin_app_state_sync_keys WHERE jid=$1 AND key_id=$2";
constexpr std::string_view kGetAllAppStateSyncKeys =
    "SELECT key_data, timestamp, fingerprint FROM tobrin_app_state_sync_keys WHERE jid=$1 ORDER BY timestamp, key_id";
constexpr std::string_view kGetLatestAppStateSyncKeyID =
    "SELECT key_id FROM tobrin_app_state_sync_keys WHERE jid=$1 ORDER BY timestamp DESC, key_id DESC LIMIT 1";
constexpr std::string_view kPutAppStateVersion =
    "INSERT INTO tobrin_app_state_version (jid, name, version, hash) VALUES ($1, $2, $3, $4) "
    "ON CONFLICT (jid, name) DO UPDATE SET version=excluded.version, hash=excluded.hash";
constexpr std::string_view kGetAppStateVersion =
    "SELECT version, hash FROM tobrin_app_state_version WHERE jid=$1 AND name=$2";
constexpr std::string_view kDeleteAppStateVersion = "DELETE FROM tobrin_app_state_version WHERE jid=$1 AND name=$2";
constexpr std::string_view kDeleteAppStateMutationMACs =
    "DELETE FROM tobrin_app_state_mutation_macs WHERE jid=$1 AND name=$2 AND index_mac IN (";
constexpr std::string_view kGetAppStateMutationMAC =
    "SELECT value_mac FROM tobrin_app_state_mutation_macs WHERE jid=$1 AND name=$2 AND index_mac=$3 "
    "ORDER BY version DESC LIMIT 1";

constexpr size_t kMutationMACBatch = 400;

// The own JID, collection name and version shared; (index MAC, value MAC)
// per row, groups joined by a bare comma.
const sqldb::MassInsertBuilder& appstate_mac_insert() {
  static const sqldb::MassInsertBuilder b(
      "INSERT INTO tobrin_app_state_mutation_macs (jid, name, version, index_mac, value_mac) "
      "VALUES ($1, $2, $3, $4, $5)",
      3, 2, ",");
  return b;
}

// Versions are unsigned on the wire and signed in the column: the bits go
// through unchanged both ways.
int64_t appstate_version_bits(uint64_t v) {
  int64_t out;
  std::memcpy(&out, &v, sizeof out);
  return out;
}

uint64_t appstate_version_value(int64_t v) {
  uint64_t out;
  std::memcpy(&out, &v, sizeof out);
  return out;
}

Result<store::AppStateSyncKey> convertAppStateSyncKeyRow(sqldb::Rows& rows) {
  store::AppStateSyncKey key;
  sqldb::Blob data, fingerprint;
  if (Error e = rows.scan(data, key.Timestamp, fingerprint)) return e;
  key.Data = std::move(data);
  key.Fingerprint = std::move(fingerprint);
  return key;
}

}  // namespace

// ---- sync keys --------------------------------------------------------------------

Error SQLStore::PutAppStateSyncKey(const Ctx& ctx, const Bytes& id, const store::AppStateSyncKey& key) {
  auto r = Container->DB()->Exec(ctx, kPutAppStateSyncKey,
                                 {JID, sqldb::Blob(id), sqldb::Blob(key.Data), key.Timestamp,
                                  sqldb::Blob(key.Fingerprint)});
  return r ? Error{} : r.error();
}

Result<std::optional<store::AppStateSyncKey>> SQLStore::GetAppStateSyncKey(const Ctx& ctx, const Bytes& id) {
  auto rows = Container->DB()->Query(ctx, kGetAppStateSyncKey, {JID, sqldb::Blob(id)});
  if (!rows) return rows.error();
  if (!rows->next()) {
    if (rows->err()) return rows->err();
    return std::optional<store::AppStateSyncKey>();
  }
  auto key = convertAppStateSyncKeyRow(*rows);
  if (!key) return key.error();
  return std::optional<store::AppStateSyncKey>(std::move(*key));
}

Result<SQLStore::Bytes> SQLStore::GetLatestAppStateSyncKeyID(const Ctx& ctx) {
  sqldb::Blob id;
  Error e = Container->DB()->QueryRow(ctx, kGetLatestAppStateSyncKeyID, {JID}).scan(id);
  if (Is(e, sqldb::ErrNoRows())) return Bytes{};
  if (e) return e;
  return id;
}

Result<std::vector<store::AppStateSyncKey>> SQLStore::GetAllAppStateSyncKeys(const Ctx& ctx) {
  std::vector<store::AppStateSyncKey> out;
  auto rows = Container->DB()->Query(ctx, kGetAllAppStateSyncKeys, {JID});
  if (!rows) return rows.error();
  while (rows->next()) {
    auto key = convertAppStateSyncKeyRow(*rows);
    if (!key) return Result<std::vector<store::AppStateSyncKey>>(std::move(out), key.error());
    out.push_back(std::move(*key));
  }
  if (rows->err()) return Result<std::vector<store::AppStateSyncKey>>(std::move(out), rows->err());
  return out;
}

// ---- versions ---------------------------------------------------------------------

Error SQLStore::PutAppStateVersion(const Ctx& ctx, const std::string& name, uint64_t version,
                                   const store::Hash128& hash) {
  auto r = Container->DB()->Exec(ctx, kPutAppStateVersion, {JID, name, appstate_version_bits(version), hash});
  return r ? Error{} : r.error();
}

Result<store::AppStateVersion> SQLStore::GetAppStateVersion(const Ctx& ctx, const std::string& name) {
  int64_t stored = 0;
  sqldb::Blob hash;
  Error e = Container->DB()->QueryRow(ctx, kGetAppStateVersion, {JID, name}).scan(stored, hash);
  store::AppStateVersion out;
  if (Is(e, sqldb::ErrNoRows())) return out;
  if (e) return Result<store::AppStateVersion>(out, e);
  if (hash.size() != out.Hash.size()) {
    out.Version = appstate_version_value(stored);
    return Result<store::AppStateVersion>(out, ErrInvalidLength());
  }
  if (stored == 0)
    return Result<store::AppStateVersion>(out,
                                          Errorfv("invalid saved app state version 0 for name %s (hash %x)", name, hash));
  out.Version = appstate_version_value(stored);
  std::memcpy(out.Hash.data(), hash.data(), out.Hash.size());
  return out;
}

Error SQLStore::DeleteAppStateVersion(const Ctx& ctx, const std::string& name) {
  auto r = Container->DB()->Exec(ctx, kDeleteAppStateVersion, {JID, name});
  return r ? Error{} : r.error();
}

// ---- mutation MACs ----------------------------------------------------------------

Error SQLStore::PutAppStateMutationMACs(const Ctx& ctx, const std::string& name, uint64_t version,
                                        const std::vector<store::AppStateMutationMAC>& mutations) {
  if (mutations.empty()) return {};
  auto& db = Container->DB();
  const int64_t bits = appstate_version_bits(version);
  // In key order the primary key's index grows at its end instead of at
  // random places; every row still goes in, or none.
  std::vector<const store::AppStateMutationMAC*> ordered;
  ordered.reserve(mutations.size());
  for (const auto& m : mutations) ordered.push_back(&m);
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const store::AppStateMutationMAC* a, const store::AppStateMutationMAC* b) {
                     return store::BytesBefore{}(a->IndexMAC, b->IndexMAC);
                   });
  return db->Transact(ctx, [&](const Ctx& tx) -> Error {
    std::vector<std::vector<sqldb::Arg>> rows;
    for (size_t from = 0; from < ordered.size(); from += kMutationMACBatch) {
      const size_t to = std::min(ordered.size(), from + kMutationMACBatch);
      rows.clear();
      rows.reserve(to - from);
      for (size_t i = from; i < to; ++i)
        rows.push_back({sqldb::Blob(ordered[i]->IndexMAC), sqldb::Blob(ordered[i]->ValueMAC)});
      auto built = appstate_mac_insert().Build({JID, name, bits}, rows);
      if (!built) return built.error();
      if (auto r = db->ExecCached(tx, built->query, std::move(built->args)); !r) return r.error();
    }
    return {};
  });
}

Error SQLStore::DeleteAppStateMutationMACs(const Ctx& ctx, const std::string& name,
                                           const std::vector<Bytes>& indexMACs) {
  if (indexMACs.empty()) return {};
  std::string sql(kDeleteAppStateMutationMACs);
  std::vector<sqldb::Arg> args;
  args.reserve(indexMACs.size() + 2);
  args.emplace_back(JID);
  args.emplace_back(name);
  for (size_t i = 0; i < indexMACs.size(); ++i) {
    if (i) sql += ',';
    sql += '$';
    sql += std::to_string(i + 3);
    args.emplace_back(sqldb::Blob(indexMACs[i]));
  }
  sql += ')';
  auto r = Container->DB()->Exec(ctx, sql, std::move(args));
  return r ? Error{} : r.error();
}

Result<std::optional<SQLStore::Bytes>> SQLStore::GetAppStateMutationMAC(const Ctx& ctx, const std::string& name,
                                                                        const Bytes& indexMAC) {
  sqldb::Blob value;
  Error e = Container->DB()->QueryRow(ctx, kGetAppStateMutationMAC, {JID, name, sqldb::Blob(indexMAC)}).scan(value);
  if (Is(e, sqldb::ErrNoRows())) return std::optional<Bytes>();
  if (e) return e;
  return std::optional<Bytes>(std::move(value));
}

}  // namespace tobrin::sqlstore
