#include "tobrin/store/sqlstore/sqlstore.h"

#include <algorithm>

#include "tobrin/store/sqlstore/container.h"

namespace tobrin::sqlstore {

namespace {

// Rows of one Signal address user: "<user>:<device>". An exact prefix test,
// so `_` and `%` in a user part match only themselves.
constexpr std::string_view kUserPrefix = "substr(their_id, 1, length($2) + 1) = $2 || ':'";

const std::string& deleteAllIdentitiesQuery() {
  static const std::string q = "DELETE FROM tobrin_identity_keys WHERE our_jid=$1 AND " + std::string(kUserPrefix);
  return q;
}

const std::string& deleteAllSessionsQuery() {
  static const std::string q = "DELETE FROM tobrin_sessions WHERE our_jid=$1 AND " + std::string(kUserPrefix);
  return q;
}

constexpr std::string_view kPutIdentity =
    "INSERT INTO tobrin_identity_keys (our_jid, their_id, identity) VALUES ($1, $2, $3) "
    "ON CONFLICT (our_jid, their_id) DO UPDATE SET identity=excluded.identity";
constexpr std::string_view kPutSession =
    "INSERT INTO tobrin_sessions (our_jid, their_id, session) VALUES ($1, $2, $3) "
    "ON CONFLICT (our_jid, their_id) DO UPDATE SET session=excluded.session";
constexpr std::string_view kPutSenderKey =
    "INSERT INTO tobrin_sender_keys (our_jid, chat_id, sender_id, sender_key) VALUES ($1, $2, $3, $4) "
    "ON CONFLICT (our_jid, chat_id, sender_id) DO UPDATE SET sender_key=excluded.sender_key";

// The user part is swapped only at the front: a text replacement of every
// occurrence would also rewrite a device number equal to the user.
constexpr std::string_view kMigrateSessions =
    "INSERT INTO tobrin_sessions (our_jid, their_id, session) "
    "SELECT our_jid, $3 || substr(their_id, length($2) + 1), session FROM tobrin_sessions "
    "WHERE our_jid=$1 AND substr(their_id, 1, length($2) + 1) = $2 || ':' "
    "ON CONFLICT (our_jid, their_id) DO UPDATE SET session=excluded.session";
constexpr std::string_view kMigrateIdentities =
    "INSERT INTO tobrin_identity_keys (our_jid, their_id, identity) "
    "SELECT our_jid, $3 || substr(their_id, length($2) + 1), identity FROM tobrin_identity_keys "
    "WHERE our_jid=$1 AND substr(their_id, 1, length($2) + 1) = $2 || ':' "
    "ON CONFLICT (our_jid, their_id) DO UPDATE SET identity=excluded.identity";
constexpr std::string_view kMigrateSenderKeys =
    "INSERT INTO tobrin_sender_keys (our_jid, chat_id, sender_id, sender_key) "
    "SELECT our_jid, chat_id, $3 || substr(sender_id, length($2) + 1), sender_key FROM tobrin_sender_keys "
    "WHERE our_jid=$1 AND substr(sender_id, 1, length($2) + 1) = $2 || ':' "
    "ON CONFLICT (our_jid, chat_id, sender_id) DO UPDATE SET sender_key=excluded.sender_key";
constexpr std::string_view kDeletePNSenderKeys =
    "DELETE FROM tobrin_sender_keys WHERE our_jid=$1 AND substr(sender_id, 1, length($2) + 1) = $2 || ':'";

Result<std::optional<keys::PreKey>> scanPreKey(sqldb::Rows& rows) {
  uint32_t id = 0;
  sqldb::Blob key;
  if (Error e = rows.scan(id, key)) return e;
  if (key.size() != 32) return ErrInvalidLength();
  keys::Key32 priv{};
  std::copy(key.begin(), key.end(), priv.begin());
  keys::PreKey pk;
  static_cast<keys::KeyPair&>(pk) = keys::NewKeyPairFromPrivateKey(priv);
  pk.KeyID = id;
  return std::optional<keys::PreKey>(std::move(pk));
}

}  // namespace

SQLStore::SQLStore(std::shared_ptr<sqlstore::Container> container, std::string jid)
    : Container(std::move(container)), JID(std::move(jid)) {}

Error SQLStore::PutDevice(const Ctx& ctx, Device& device) { return Container->PutDevice(ctx, device); }

Error SQLStore::DeleteDevice(const Ctx& ctx, Device& device) { return Container->DeleteDevice(ctx, device); }

// ---- identities -------------------------------------------------------------

Error SQLStore::PutIdentity(const Ctx& ctx, const std::string& address, const keys::Key32& key) {
  auto r = Container->DB()->Exec(ctx, kPutIdentity, {JID, address, key});
  return r ? Error{} : r.error();
}

Error SQLStore::DeleteAllIdentities(const Ctx& ctx, const std::string& phone) {
  auto r = Container->DB()->Exec(ctx, deleteAllIdentitiesQuery(), {JID, phone});
  return r ? Error{} : r.error();
}

Error SQLStore::DeleteIdentity(const Ctx& ctx, const std::string& address) {
  auto r = Container->DB()->Exec(ctx, "DELETE FROM tobrin_identity_keys WHERE our_jid=$1 AND their_id=$2",
                                 {JID, address});
  return r ? Error{} : r.error();
}

Result<bool> SQLStore::IsTrustedIdentity(const Ctx& ctx, const std::string& address, const keys::Key32& key) {
  sqldb::Blob existing;
  Error e = Container->DB()
                ->QueryRow(ctx, "SELECT identity FROM tobrin_identity_keys WHERE our_jid=$1 AND their_id=$2",
                           {JID, address})
                .scan(existing);
  if (Is(e, sqldb::ErrNoRows())) return true;  // first sight of a device is trusted
  if (e) return Result<bool>(false, e);
  if (existing.size() != 32) return Result<bool>(false, ErrInvalidLength());
  return std::equal(existing.begin(), existing.end(), key.begin());
}

// ---- sessions ---------------------------------------------------------------

Result<std::optional<SQLStore::Bytes>> SQLStore::GetSession(const Ctx& ctx, const std::string& address) {
  std::optional<sqldb::Blob> session;
  Error e = Container->DB()
                ->QueryRow(ctx, "SELECT session FROM tobrin_sessions WHERE our_jid=$1 AND their_id=$2",
                           {JID, address})
                .scan(session);
  if (Is(e, sqldb::ErrNoRows())) return std::optional<Bytes>();
  if (e) return e;
  return session;
}

Result<bool> SQLStore::HasSession(const Ctx& ctx, const std::string& address) {
  bool has = false;
  Error e = Container->DB()
                ->QueryRow(ctx, "SELECT true FROM tobrin_sessions WHERE our_jid=$1 AND their_id=$2",
                           {JID, address})
                .scan(has);
  if (Is(e, sqldb::ErrNoRows())) return false;
  if (e) return Result<bool>(false, e);
  return has;
}

Result<store::SessionMap> SQLStore::GetManySessions(const Ctx& ctx, const std::vector<std::string>& addresses) {
  if (addresses.empty()) return store::SessionMap{};
  // The list's placeholders are SQLite's bare `?`: each takes the next number
  // after $1, so they bind $2 upward in list order, while numbered ones cost
  // SQLite a look-up per placeholder that grows with the list (a fan-out to
  // 1,000 devices spent most of its time there).
  std::string sql = "SELECT their_id, session FROM tobrin_sessions WHERE our_jid=$1 AND their_id IN (";
  std::vector<sqldb::Arg> args;
  args.reserve(addresses.size() + 1);
  args.emplace_back(JID);
  sql.reserve(sql.size() + 2 * addresses.size() + 1);
  store::SessionMap out;
  for (size_t i = 0; i < addresses.size(); ++i) {
    if (i) sql += ',';
    sql += '?';
    args.emplace_back(addresses[i]);
    // A list in key order (the usual case) appends at the end in constant time.
    if (!out.empty() && std::prev(out.end())->first < addresses[i])
      out.emplace_hint(out.end(), addresses[i], std::nullopt);
    else
      out.emplace(addresses[i], std::nullopt);
  }
  sql += ')';
  auto rows = Container->DB()->Query(ctx, sql, std::move(args));
  if (!rows) return rows.error();
  // SQLite walks the list in key order, which is the map's: the next row's
  // entry is nearly always the one after the last.
  auto at = out.begin();
  std::string address;
  while (rows->next()) {
    std::optional<sqldb::Blob> session;
    if (Error e = rows->scan(address, session)) return e;
    if (at == out.end() || at->first != address) at = out.find(address);
    if (at == out.end()) at = out.emplace(address, std::nullopt).first;  // not reached with an exact IN
    at->second = std::move(session);
    ++at;
  }
  if (rows->err()) return rows->err();
  return out;
}

Error SQLStore::PutSession(const Ctx& ctx, const std::string& address, const Bytes& session) {
  auto r = Container->DB()->Exec(ctx, kPutSession, {JID, address, sqldb::Blob(session)});
  return r ? Error{} : r.error();
}

Error SQLStore::PutManySessions(const Ctx& ctx, const std::map<std::string, Bytes>& sessions) {
  return Container->DB()->Transact(ctx, [&](const Ctx& tx) -> Error {
    for (const auto& [address, session] : sessions) {
      if (Error e = PutSession(tx, address, session)) return e;
    }
    return {};
  });
}

Error SQLStore::DeleteAllSessions(const Ctx& ctx, const std::string& phone) {
  auto r = Container->DB()->Exec(ctx, deleteAllSessionsQuery(), {JID, phone});
  return r ? Error{} : r.error();
}

Error SQLStore::DeleteSession(const Ctx& ctx, const std::string& address) {
  auto r = Container->DB()->Exec(ctx, "DELETE FROM tobrin_sessions WHERE our_jid=$1 AND their_id=$2",
                                 {JID, address});
  return r ? Error{} : r.error();
}

bool SQLStore::markMigrated(const std::string& user) {
  std::unique_lock lock(migratedPNSessionsLock);
  return migratedPNSessionsCache.insert(user).second;
}

Error SQLStore::MigratePNToLID(const Ctx& ctx, const types::JID& pn, const types::JID& lid) {
  const std::string pnSignal = pn.SignalAddressUser();
  if (!markMigrated(pnSignal)) return {};
  const std::string lidSignal = lid.SignalAddressUser();
  int64_t sessions = 0, identities = 0, senderKeys = 0;
  auto& db = Container->DB();
  Error err = db->Transact(ctx, [&](const Ctx& tx) -> Error {
    auto r = db->Exec(tx, kMigrateSessions, {JID, pnSignal, lidSignal});
    if (!r) return Errorfv("failed to migrate sessions: %w", r.error());
    sessions = r->rows_affected;
    if (auto d = db->Exec(tx, deleteAllSessionsQuery(), {JID, pnSignal}); !d)
      return Errorfv("failed to delete extra sessions: %w", d.error());
    r = db->Exec(tx, kMigrateIdentities, {JID, pnSignal, lidSignal});
    if (!r) return Errorfv("failed to migrate identity keys: %w", r.error());
    identities = r->rows_affected;
    if (auto d = db->Exec(tx, deleteAllIdentitiesQuery(), {JID, pnSignal}); !d)
      return Errorfv("failed to delete extra identity keys: %w", d.error());
    r = db->Exec(tx, kMigrateSenderKeys, {JID, pnSignal, lidSignal});
    if (!r) return Errorfv("failed to migrate sender keys: %w", r.error());
    senderKeys = r->rows_affected;
    if (auto d = db->Exec(tx, kDeletePNSenderKeys, {JID, pnSignal}); !d)
      return Errorfv("failed to delete extra sender keys: %w", d.error());
    return {};
  });
  if (err) return err;
  if (const auto& log = Container->Log()) {
    if (sessions > 0 || identities > 0 || senderKeys > 0) {
      log->Infof("Migrated %d sessions, %d identity keys and %d sender keys from %s to %s", sessions, identities,
                 senderKeys, pnSignal, lidSignal);
    } else {
      log->Debugf("No sessions or sender keys found to migrate from %s to %s", pnSignal, lidSignal);
    }
  }
  return {};
}

// ---- pre-keys -----------------------------------------------------------------

Result<uint32_t> SQLStore::getNextPreKeyID(const Ctx& ctx) {
  std::optional<uint32_t> last;
  Error e = Container->DB()->QueryRow(ctx, "SELECT MAX(key_id) FROM tobrin_pre_keys WHERE jid=$1", {JID}).scan(last);
  if (e) return Errorfv("failed to query next prekey ID: %w", e);
  return last ? *last + 1 : 1u;
}

Result<keys::PreKey> SQLStore::genOnePreKey(const Ctx& ctx, uint32_t id, bool markUploaded) {
  keys::PreKey pk = keys::NewPreKey(id);
  auto r = Container->DB()->Exec(
      ctx, "INSERT INTO tobrin_pre_keys (jid, key_id, key, uploaded) VALUES ($1, $2, $3, $4)",
      {JID, id, pk.Priv, markUploaded});
  if (!r) return r.error();
  return pk;
}

Result<keys::PreKey> SQLStore::GenOnePreKey(const Ctx& ctx) {
  std::optional<keys::PreKey> out;
  Error err = Container->DB()->Transact(ctx, [&](const Ctx& tx) -> Error {
    std::lock_guard lock(preKeyLock);
    auto id = getNextPreKeyID(tx);
    if (!id) return id.error();
    auto pk = genOnePreKey(tx, *id, true);
    if (!pk) return pk.error();
    out = std::move(*pk);
    return {};
  });
  if (err) return err;
  return std::move(*out);
}

Result<std::vector<keys::PreKey>> SQLStore::GetOrGenPreKeys(const Ctx& ctx, uint32_t count) {
  std::vector<keys::PreKey> out;
  Error genErr;
  // The keys inserted before a failing one are committed with it.
  Error err = Container->DB()->Transact(ctx, [&](const Ctx& tx) -> Error {
    std::lock_guard lock(preKeyLock);
    auto rows = Container->DB()->Query(
        tx, "SELECT key_id, key FROM tobrin_pre_keys WHERE jid=$1 AND uploaded=false ORDER BY key_id LIMIT $2",
        {JID, count});
    if (!rows) return Errorfv("failed to query existing prekeys: %w", rows.error());
    while (rows->next()) {
      auto pk = scanPreKey(*rows);
      if (!pk) return Errorfv("failed to query existing prekeys: %w", pk.error());
      out.push_back(std::move(**pk));
    }
    if (rows->err()) return Errorfv("failed to query existing prekeys: %w", rows->err());
    rows->close();
    if (out.size() >= count) return {};
    auto next = getNextPreKeyID(tx);
    if (!next) return next.error();
    uint32_t id = *next;
    out.reserve(count);
    while (out.size() < count) {
      auto pk = genOnePreKey(tx, id, false);
      if (!pk) {
        genErr = Errorfv("failed to generate prekey: %w", pk.error());
        return {};
      }
      out.push_back(std::move(*pk));
      ++id;
    }
    return {};
  });
  if (err) return err;
  if (genErr) return genErr;
  return out;
}

Result<std::optional<keys::PreKey>> SQLStore::GetPreKey(const Ctx& ctx, uint32_t id) {
  auto rows = Container->DB()->Query(ctx, "SELECT key_id, key FROM tobrin_pre_keys WHERE jid=$1 AND key_id=$2",
                                     {JID, id});
  if (!rows) return rows.error();
  if (!rows->next()) {
    if (rows->err()) return rows->err();
    return std::optional<keys::PreKey>();
  }
  return scanPreKey(*rows);
}

Error SQLStore::RemovePreKey(const Ctx& ctx, uint32_t id) {
  auto r = Container->DB()->Exec(ctx, "DELETE FROM tobrin_pre_keys WHERE jid=$1 AND key_id=$2", {JID, id});
  return r ? Error{} : r.error();
}

Error SQLStore::MarkPreKeysAsUploaded(const Ctx& ctx, uint32_t upToID) {
  auto r = Container->DB()->Exec(ctx, "UPDATE tobrin_pre_keys SET uploaded=true WHERE jid=$1 AND key_id<=$2",
                                 {JID, upToID});
  return r ? Error{} : r.error();
}

Result<int> SQLStore::UploadedPreKeyCount(const Ctx& ctx) {
  int count = 0;
  Error e = Container->DB()
                ->QueryRow(ctx, "SELECT COUNT(*) FROM tobrin_pre_keys WHERE jid=$1 AND uploaded=true", {JID})
                .scan(count);
  if (e) return e;
  return count;
}

// ---- sender keys ----------------------------------------------------------------

Error SQLStore::PutSenderKey(const Ctx& ctx, const std::string& group, const std::string& user,
                             const Bytes& session) {
  auto r = Container->DB()->Exec(ctx, kPutSenderKey, {JID, group, user, sqldb::Blob(session)});
  return r ? Error{} : r.error();
}

Result<std::optional<SQLStore::Bytes>> SQLStore::GetSenderKey(const Ctx& ctx, const std::string& group,
                                                              const std::string& user) {
  std::optional<sqldb::Blob> key;
  Error e = Container->DB()
                ->QueryRow(ctx,
                           "SELECT sender_key FROM tobrin_sender_keys WHERE our_jid=$1 AND chat_id=$2 AND sender_id=$3",
                           {JID, group, user})
                .scan(key);
  if (Is(e, sqldb::ErrNoRows())) return std::optional<Bytes>();
  if (e) return e;
  return key;
}

}  // namespace tobrin::sqlstore
