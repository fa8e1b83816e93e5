#include "tobrin/store/sqlstore/sqlstore.h"

#include <algorithm>
#include <chrono>
#include <optional>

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

// The addresses as a JSON list of texts, when every one is printable ASCII
// (all device addresses are); other texts go as placeholders, bound as given.
std::optional<std::string> plainJSONList(const std::vector<std::string>& addresses) {
  std::string out;
  size_t total = 2;
  for (const auto& a : addresses) total += a.size() + 3;
  out.reserve(total);
  out += '[';
  for (size_t i = 0; i < addresses.size(); ++i) {
    if (i) out += ',';
    out += '"';
    for (char c : addresses[i]) {
      if (c < 0x20 || c > 0x7e) return std::nullopt;
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += ']';
  return out;
}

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
  store::SessionMap out;
  for (const auto& a : addresses) {
    // A list in key order (the usual case) appends at the end in constant time.
    if (!out.empty() && std::prev(out.end())->first < a) out.emplace_hint(out.end(), a, std::nullopt);
    else out.emplace(a, std::nullopt);
  }
  std::string sql;
  std::vector<sqldb::Arg> args;
  args.emplace_back(JID);
  if (auto list = plainJSONList(addresses)) {
    // The whole list is one text argument: the statement stays short however
    // many devices there are, where a placeholder per address costs SQLite a
    // parse that grows with the list (most of a 1,000-device read).
    sql = "SELECT their_id, session FROM tobrin_sessions WHERE our_jid=$1 AND their_id IN "
          "(SELECT value FROM json_each($2))";
    args.emplace_back(std::move(*list));
  } else {
    // Bare `?` placeholders take the next number after $1: they bind $2
    // upward in list order without a look-up per numbered placeholder.
    sql = "SELECT their_id, session FROM tobrin_sessions WHERE our_jid=$1 AND their_id IN (";
    args.reserve(addresses.size() + 1);
    sql.reserve(sql.size() + 2 * addresses.size() + 1);
    for (size_t i = 0; i < addresses.size(); ++i) {
      if (i) sql += ',';
      sql += '?';
      args.emplace_back(addresses[i]);
    }
    sql += ')';
  }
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
  auto& db = Container->DB();
  return db->Transact(ctx, [&](const Ctx& tx) -> Error {
    // One statement prepared for the whole batch, each row bound in turn.
    for (const auto& [address, session] : sessions) {
      auto r = db->ExecCached(tx, kPutSession, {JID, address, sqldb::Blob(session)});
      if (!r) return r.error();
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
  // Kept prepared: a first login makes 812 keys in one transaction.
  auto r = Container->DB()->ExecCached(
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

namespace tobrin::sqlstore {

namespace {

// The other identity of the JID text `x` through the LID map, or NULL: `ls`
// and `ps` are the placeholders of "@" and the LinkedIdServer and of "@" and
// the PhoneServer. The suffix is removed by a text replacement of every
// occurrence.
std::string secrets_counterpart(const std::string& x, const std::string& ls, const std::string& ps) {
  return "(CASE WHEN substr(" + x + ", -length(" + ls + ")) = " + ls + " THEN (SELECT pn || " + ps +
         " FROM tobrin_lid_map WHERE lid=replace(" + x + ", " + ls + ", '')) WHEN substr(" + x + ", -length(" + ps +
         ")) = " + ps + " THEN (SELECT lid || " + ls + " FROM tobrin_lid_map WHERE pn=replace(" + x + ", " + ps +
         ", '')) END)";
}

const std::string& getMessageSecretQuery() {
  static const std::string q =
      "SELECT key, sender_jid FROM tobrin_message_secrets WHERE our_jid=$1 AND (chat_jid=$2 OR chat_jid=" +
      secrets_counterpart("$2", "$5", "$6") + ") AND (sender_jid=$3 OR sender_jid=" +
      secrets_counterpart("$3", "$5", "$6") + ") AND message_id=$4";
  return q;
}

const std::string& getPrivacyTokenQuery() {
  static const std::string q =
      "SELECT token, timestamp, sender_timestamp FROM tobrin_privacy_tokens WHERE our_jid=$1 AND (their_jid=$2 OR "
      "their_jid=" +
      secrets_counterpart("$2", "$3", "$4") + ") ORDER BY timestamp DESC LIMIT 1";
  return q;
}

const std::string& lidSuffix() {
  static const std::string s = "@" + types::LinkedIdServer();
  return s;
}

const std::string& pnSuffix() {
  static const std::string s = "@" + types::PhoneServer();
  return s;
}

constexpr std::string_view kPutMessageSecret =
    "INSERT INTO tobrin_message_secrets (our_jid, chat_jid, sender_jid, message_id, key) VALUES ($1, $2, $3, $4, $5) "
    "ON CONFLICT (our_jid, chat_jid, sender_jid, message_id) DO NOTHING";

const sqldb::MassInsertBuilder& privacyTokensInsert() {
  static const sqldb::MassInsertBuilder b(
      "INSERT INTO tobrin_privacy_tokens (our_jid, their_jid, token, timestamp, sender_timestamp) "
      "VALUES ($1, $2, $3, $4, $5) "
      "ON CONFLICT (our_jid, their_jid) DO UPDATE SET token=EXCLUDED.token, timestamp=EXCLUDED.timestamp, "
      "sender_timestamp=COALESCE(EXCLUDED.sender_timestamp, tobrin_privacy_tokens.sender_timestamp) "
      "WHERE EXCLUDED.timestamp >= tobrin_privacy_tokens.timestamp",
      1, 4);
  return b;
}

constexpr int64_t kBufferedEventKeepMillis = 14LL * 24 * 3600 * 1000;
constexpr int64_t kOutgoingEventKeepMillis = 7LL * 24 * 3600 * 1000;

}  // namespace

int64_t SQLStore::nowMillis() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Container->Clock()->wall_now().time_since_epoch())
      .count();
}

// ---- message secrets ------------------------------------------------------------

Error SQLStore::PutMessageSecret(const Ctx& ctx, const types::JID& chat, const types::JID& sender,
                                 const std::string& id, const Bytes& secret) {
  auto r = Container->DB()->Exec(ctx, kPutMessageSecret,
                                 {JID, chat.ToNonAD(), sender.ToNonAD(), id, sqldb::Blob(secret)});
  return r ? Error{} : r.error();
}

Error SQLStore::PutMessageSecrets(const Ctx& ctx, const std::vector<store::MessageSecretInsert>& inserts) {
  if (inserts.empty()) return {};
  return Container->DB()->Transact(ctx, [&](const Ctx& tx) -> Error {
    for (const auto& in : inserts) {
      if (in.Chat.IsEmpty() || in.Sender.IsEmpty() || in.ID.empty() || in.Secret.empty()) continue;
      if (Error e = PutMessageSecret(tx, in.Chat, in.Sender, in.ID, in.Secret)) return e;
    }
    return {};
  });
}

Result<store::MessageSecret> SQLStore::GetMessageSecret(const Ctx& ctx, const types::JID& chat,
                                                        const types::JID& sender, const std::string& id) {
  store::MessageSecret out;
  sqldb::Blob key;
  Error e = Container->DB()
                ->QueryRow(ctx, getMessageSecretQuery(),
                           {JID, chat.ToNonAD(), sender.ToNonAD(), id, lidSuffix(), pnSuffix()})
                .scan(key, out.Sender);
  if (Is(e, sqldb::ErrNoRows())) return store::MessageSecret{};
  if (e) return e;
  out.Secret = std::move(key);
  return out;
}

// ---- privacy tokens -------------------------------------------------------------

Error SQLStore::PutPrivacyTokens(const Ctx& ctx, const std::vector<store::PrivacyToken>& tokens) {
  if (tokens.empty()) return {};
  std::vector<std::vector<sqldb::Arg>> rows;
  rows.reserve(tokens.size());
  for (const auto& t : tokens) {
    sqldb::Arg sent;
    if (!t.SenderTimestamp.IsZero()) sent = t.SenderTimestamp.UnixSeconds();
    rows.push_back({t.User.ToNonAD(), sqldb::Blob(t.Token), t.Timestamp.UnixSeconds(), sent});
  }
  auto built = privacyTokensInsert().Build({JID}, rows);
  if (!built) return built.error();
  auto r = Container->DB()->Exec(ctx, built->query, std::move(built->args));
  return r ? Error{} : r.error();
}

Result<std::optional<store::PrivacyToken>> SQLStore::GetPrivacyToken(const Ctx& ctx, const types::JID& user) {
  store::PrivacyToken t;
  t.User = user.ToNonAD();
  sqldb::Blob token;
  int64_t issued = 0;
  std::optional<int64_t> sent;
  Error e = Container->DB()
                ->QueryRow(ctx, getPrivacyTokenQuery(), {JID, t.User, lidSuffix(), pnSuffix()})
                .scan(token, issued, sent);
  if (Is(e, sqldb::ErrNoRows())) return std::optional<store::PrivacyToken>();
  if (e) return e;
  t.Token = std::move(token);
  t.Timestamp = store::Time::Unix(issued);
  if (sent) t.SenderTimestamp = store::Time::Unix(*sent);
  return std::optional<store::PrivacyToken>(std::move(t));
}

Result<int64_t> SQLStore::DeleteExpiredPrivacyTokens(const Ctx& ctx, const store::Time& cutoff) {
  auto r = Container->DB()->Exec(ctx, "DELETE FROM tobrin_privacy_tokens WHERE our_jid=$1 AND timestamp < $2",
                                 {JID, cutoff.UnixSeconds()});
  if (!r) return Result<int64_t>(0, r.error());
  return r->rows_affected;
}

// ---- NCT salt ---------------------------------------------------------------------

Error SQLStore::PutNCTSalt(const Ctx& ctx, const Bytes& salt) {
  auto r = Container->DB()->Exec(
      ctx, "INSERT INTO tobrin_nct_salt (our_jid, salt) VALUES ($1, $2) ON CONFLICT (our_jid) DO UPDATE SET salt=excluded.salt",
      {JID, sqldb::Blob(salt)});
  return r ? Error{} : r.error();
}

Result<SQLStore::Bytes> SQLStore::GetNCTSalt(const Ctx& ctx) {
  sqldb::Blob salt;
  Error e = Container->DB()->QueryRow(ctx, "SELECT salt FROM tobrin_nct_salt WHERE our_jid=$1", {JID}).scan(salt);
  if (Is(e, sqldb::ErrNoRows())) return Bytes{};
  if (e) return e;
  return salt;
}

Error SQLStore::DeleteNCTSalt(const Ctx& ctx) {
  auto r = Container->DB()->Exec(ctx, "DELETE FROM tobrin_nct_salt WHERE our_jid=$1", {JID});
  return r ? Error{} : r.error();
}

// ---- decrypted-event buffer -------------------------------------------------------

Result<std::optional<store::BufferedEvent>> SQLStore::GetBufferedEvent(const Ctx& ctx,
                                                                       const store::Hash32& ciphertextHash) {
  std::optional<sqldb::Blob> plaintext;
  int64_t server = 0, inserted = 0;
  Error e = Container->DB()
                ->QueryRow(ctx,
                           "SELECT plaintext, server_timestamp, insert_timestamp FROM tobrin_event_buffer "
                           "WHERE our_jid=$1 AND ciphertext_hash=$2",
                           {JID, ciphertextHash})
                .scan(plaintext, server, inserted);
  if (Is(e, sqldb::ErrNoRows())) return std::optional<store::BufferedEvent>();
  if (e) return e;
  store::BufferedEvent ev;
  ev.Plaintext = std::move(plaintext);
  ev.InsertTime = store::Time::UnixMilli(inserted);
  ev.ServerTime = store::Time::Unix(server);
  return std::optional<store::BufferedEvent>(std::move(ev));
}

Error SQLStore::PutBufferedEvent(const Ctx& ctx, const store::Hash32& ciphertextHash, const Bytes& plaintext,
                                 const store::Time& serverTimestamp) {
  auto r = Container->DB()->Exec(ctx,
                                 "INSERT INTO tobrin_event_buffer (our_jid, ciphertext_hash, plaintext, "
                                 "server_timestamp, insert_timestamp) VALUES ($1, $2, $3, $4, $5)",
                                 {JID, ciphertextHash, sqldb::Blob(plaintext), serverTimestamp.UnixSeconds(),
                                  nowMillis()});
  return r ? Error{} : r.error();
}

Error SQLStore::DoDecryptionTxn(const Ctx& ctx, const TxnFn& fn) { return Container->DB()->Transact(ctx, fn); }

Error SQLStore::ClearBufferedEventPlaintext(const Ctx& ctx, const store::Hash32& ciphertextHash) {
  auto r = Container->DB()->Exec(
      ctx, "UPDATE tobrin_event_buffer SET plaintext=NULL WHERE our_jid=$1 AND ciphertext_hash=$2",
      {JID, ciphertextHash});
  return r ? Error{} : r.error();
}

Error SQLStore::DeleteOldBufferedHashes(const Ctx& ctx) {
  auto r = Container->DB()->Exec(ctx, "DELETE FROM tobrin_event_buffer WHERE insert_timestamp < $1",
                                 {nowMillis() - kBufferedEventKeepMillis});
  return r ? Error{} : r.error();
}

// ---- outgoing-event buffer --------------------------------------------------------

Result<store::OutgoingEvent> SQLStore::GetOutgoingEvent(const Ctx& ctx, const types::JID& chatJID,
                                                        const types::JID& altChatJID, const std::string& id) {
  store::OutgoingEvent ev;
  sqldb::Blob plaintext;
  Error e = Container->DB()
                ->QueryRow(ctx,
                           "SELECT format, plaintext FROM tobrin_retry_buffer WHERE our_jid=$1 AND "
                           "(chat_jid=$2 OR chat_jid=$3) AND message_id=$4",
                           {JID, chatJID, altChatJID, id})
                .scan(ev.Format, plaintext);
  if (e) return Result<store::OutgoingEvent>(store::OutgoingEvent{}, e);
  ev.Plaintext = std::move(plaintext);
  return ev;
}

Error SQLStore::AddOutgoingEvent(const Ctx& ctx, const types::JID& chatJID, const std::string& id,
                                 const std::string& format, const Bytes& plaintext) {
  auto r = Container->DB()->Exec(
      ctx,
      "INSERT INTO tobrin_retry_buffer (our_jid, chat_jid, message_id, format, plaintext, timestamp) "
      "VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (our_jid, chat_jid, message_id) DO UPDATE SET "
      "format=excluded.format, plaintext=excluded.plaintext, timestamp=excluded.timestamp",
      {JID, chatJID, id, format, sqldb::Blob(plaintext), nowMillis()});
  return r ? Error{} : r.error();
}

Error SQLStore::DeleteOldOutgoingEvents(const Ctx& ctx) {
  auto r = Container->DB()->Exec(ctx, "DELETE FROM tobrin_retry_buffer WHERE our_jid=$1 AND timestamp < $2",
                                 {JID, nowMillis() - kOutgoingEventKeepMillis});
  return r ? Error{} : r.error();
}

}  // namespace tobrin::sqlstore
