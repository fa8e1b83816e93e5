/*
 * Opens the session database, brings its schema up to date, and creates, loads, saves and deletes
 * the device records in it. New opens a pool, hands it to NewWithDB for the dialect check and then
 * runs the upgrade; a container made through NewWithDB alone has to be upgraded by its caller.
 * Rows become devices in scanDevice, and initializeDevice gives those with a JID an SQLStore bound
 * to that JID. A device from NewDevice exists only in memory until it has an ID and PutDevice
 * stores it. Containers must be owned by a shared_ptr, because devices and stores are handed one
 * obtained from the container itself.
 */
#include "tobrin/store/sqlstore/container.h"

#include <openssl/rand.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "tobrin/store/sqlstore/sqlstore.h"
#include "tobrin/store/sqlstore/upgrades.h"
#include "waAdv/WAAdv.pb.h"

namespace tobrin::sqlstore {

namespace {

// Reading and writing a device row name the same columns in this order.
constexpr const char* DEVICE_COLUMNS =
    "jid, lid, registration_id, noise_key, identity_key, signed_pre_key, signed_pre_key_id, signed_pre_key_sig, "
    "adv_key, adv_details, adv_account_sig, adv_account_sig_key, adv_device_sig, platform, business_name, "
    "push_name, facebook_uuid, lid_migration_ts, companion_meta_nonce";

void random_bytes(uint8_t* out, size_t n) {
  // No key may come from a broken generator.
  if (RAND_bytes(out, static_cast<int>(n)) != 1) std::abort();
}

// All zero bytes stand for no UUID and are stored as NULL; scanDevice leaves the field untouched
// for NULL. The dashes come before bytes 4, 6, 8 and 10, which gives groups of 8, 4, 4, 4 and 12
// digits.
std::optional<std::string> uuid_text(const std::array<uint8_t, 16>& u) {
  bool zero = true;
  for (uint8_t b : u) zero = zero && b == 0;
  if (zero) return std::nullopt;
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(hex[u[i] >> 4]);
    s.push_back(hex[u[i] & 15]);
  }
  return s;
}

// Takes 32 hex digits, or 36 characters with dashes at places 8, 13, 18 and 23. `out` is written
// only after the whole text has passed, so a bad one leaves it as it was.
Error parse_uuid(std::string_view s, std::array<uint8_t, 16>& out) {
  if (s.size() != 36 && s.size() != 32) return Errorfv("invalid UUID length: %d", s.size());
  std::string digits;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool dash_pos = s.size() == 36 && (i == 8 || i == 13 || i == 18 || i == 23);
    if (dash_pos) {
      if (s[i] != '-') return Errorfv("invalid UUID format");
      continue;
    }
    if (!std::isxdigit(static_cast<unsigned char>(s[i]))) return Errorfv("invalid UUID format");
    digits.push_back(s[i]);
  }
  if (digits.size() != 32) return Errorfv("invalid UUID format");
  for (size_t i = 0; i < 16; ++i) out[i] = static_cast<uint8_t>(std::stoi(digits.substr(2 * i, 2), nullptr, 16));
  return {};
}

// The length must match exactly; a shorter or longer blob is refused, not padded or cut, and `out`
// is left alone.
template <size_t N>
bool to_array(const sqldb::Blob& b, std::array<uint8_t, N>& out) {
  if (b.size() != N) return false;
  std::memcpy(out.data(), b.data(), N);
  return true;
}

}  // namespace

const Error& ErrInvalidLength() {
  static const Error e = Error::New("database returned byte array with illegal length");
  return e;
}

const Error& ErrDeviceIDMustBeSet() {
  static const Error e = Error::New("device JID must be known before accessing database");
  return e;
}

const sqldb::UpgradeTable& Upgrades() {
  static const sqldb::UpgradeTable table{VERSION_TABLE, LATEST_VERSION, embedded_upgrade_steps()};
  return table;
}

// The 1 and 3 are one shared value, the own JID, and three values per row. They must agree with
// the placeholders in the text and with what PutAllContactNames pushes for each row.
const sqldb::MassInsertBuilder& Container::ContactNameInsert() {
  static const sqldb::MassInsertBuilder b(
      "INSERT INTO tobrin_contacts (our_jid, their_jid, first_name, full_name) VALUES ($1, $2, $3, $4) "
      "ON CONFLICT (our_jid, their_jid) DO UPDATE SET first_name=excluded.first_name, full_name=excluded.full_name",
      1, 3);
  return b;
}

const sqldb::MassInsertBuilder& Container::RedactedPhoneInsert() {
  static const sqldb::MassInsertBuilder b(
      "INSERT INTO tobrin_contacts (our_jid, their_jid, redacted_phone) VALUES ($1, $2, $3) "
      "ON CONFLICT (our_jid, their_jid) DO UPDATE SET redacted_phone=excluded.redacted_phone",
      1, 2);
  return b;
}

// LIDMap copies `db` and db_ then moves it away. C++ initialises members in the order the class
// declares them, so LIDMap has to stay declared before db_ or it would get an empty pointer. A
// null logger is replaced, so log_ can be used without a check.
Container::Container(Private, std::shared_ptr<sqldb::Pool> db, Dialect dialect, log::LoggerPtr log)
    : LIDMap(std::make_shared<CachedLIDMap>(db)),
      db_(std::move(db)),
      dialect_(dialect),
      log_(log ? std::move(log) : log::Noop()) {
  // Built here so a malformed statement fails at start, not at the first sync.
  ContactNameInsert();
  RedactedPhoneInsert();
}

Result<std::shared_ptr<Container>> Container::NewWithDB(std::shared_ptr<sqldb::Pool> db, std::string_view dialect,
                                                        log::LoggerPtr log) {
  std::string lower(dialect);
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // Upper and lower case are treated alike, and any name that begins with "sqlite" is accepted,
  // such as "sqlite3". PostgreSQL names give an error the caller can handle, while an unknown name
  // throws.
  if (lower.rfind("postgres", 0) == 0 || lower == "pgx") return Error::New("the PostgreSQL dialect is not supported");
  if (lower.rfind("sqlite", 0) != 0) throw std::logic_error("unknown database dialect " + std::string(dialect));
  return std::make_shared<Container>(Private{}, std::move(db), Dialect::SQLite, std::move(log));
}

Result<std::shared_ptr<Container>> Container::New(const rt::Context& ctx, std::string_view dialect,
                                                  std::string_view address, log::LoggerPtr log) {
  auto pool = sqldb::Pool::Open(dialect, address);
  if (!pool) return Errorfv("failed to open database: %w", pool.error());
  auto c = NewWithDB(*pool, dialect, std::move(log));
  if (!c) {
    (*pool)->Close();
    return Errorfv("failed to open database: %w", c.error());
  }
  // The pool was opened here and nobody else knows of it yet, so each failure from here back
  // closes it before the error is returned.
  if (Error e = (*c)->Upgrade(ctx)) {
    (*pool)->Close();
    return Errorfv("failed to upgrade database: %w", e);
  }
  return c;
}

Error Container::Upgrade(const rt::Context& ctx) { return sqldb::Upgrade(ctx, *db_, Upgrades()); }

Error Container::Close() {
  if (!db_) return {};
  return db_->Close();
}

Result<std::shared_ptr<Device>> Container::scanDevice(sqldb::Rows& row) {
  auto dev = std::make_shared<Device>();
  dev->Log = log_;
  dev->LIDs = LIDMap;
  types::JID id;
  sqldb::Blob noise, identity, pre_key, pre_key_sig, adv_key, details, account_sig, account_sig_key, device_sig;
  std::optional<std::string> uuid;
  // The targets follow DEVICE_COLUMNS one by one. A column added or moved there has to be added or
  // moved here and in the values of PutDevice.
  Error e = row.scan(id, dev->LID, dev->RegistrationID, noise, identity, pre_key, dev->SignedPreKey.KeyID,
                     pre_key_sig, adv_key, details, account_sig, account_sig_key, device_sig, dev->Platform,
                     dev->BusinessName, dev->PushName, uuid, dev->LIDMigrationTimestamp, dev->CompanionMetaNonce);
  if (!e && uuid) e = parse_uuid(*uuid, dev->FacebookUUID);
  if (e) return Errorfv("failed to scan session: %w", e);
  // ID stays unset for an empty JID, and initializeDevice at the end relies on that to leave the
  // device without stores.
  if (!id.IsEmpty()) dev->ID = id;

  keys::Key32 noise_priv, identity_priv, pre_key_priv;
  keys::Signature sig;
  // Checked before any key is built, so a damaged row gives ErrInvalidLength and not a device with
  // wrong keys.
  if (!to_array(noise, noise_priv) || !to_array(identity, identity_priv) || !to_array(pre_key, pre_key_priv) ||
      !to_array(pre_key_sig, sig))
    return ErrInvalidLength();
  // Only the private halves are stored; the public ones are computed from them at each load.
  dev->NoiseKey = keys::NewKeyPairFromPrivateKey(noise_priv);
  dev->IdentityKey = keys::NewKeyPairFromPrivateKey(identity_priv);
  static_cast<keys::KeyPair&>(dev->SignedPreKey) = keys::NewKeyPairFromPrivateKey(pre_key_priv);
  dev->SignedPreKey.Signature_ = sig;
  dev->AdvSecretKey = std::move(adv_key);
  auto account = std::make_shared<WAAdv::ADVSignedDeviceIdentity>();
  account->set_details(std::string(details.begin(), details.end()));
  account->set_accountsignature(std::string(account_sig.begin(), account_sig.end()));
  account->set_accountsignaturekey(std::string(account_sig_key.begin(), account_sig_key.end()));
  account->set_devicesignature(std::string(device_sig.begin(), device_sig.end()));
  dev->Account = std::move(account);
  initializeDevice(*dev);
  return dev;
}

void Container::initializeDevice(Device& device) {
  // A row without a JID was never written by PutDevice; it stays unwired.
  if (!device.ID) return;
  // shared_from_this works only once a shared_ptr owns the container, so this must not be called
  // from the constructor.
  auto store = std::make_shared<SQLStore>(shared_from_this(), device.ID->String());
  device.SetAllStores(store);
  device.LIDs = LIDMap;
  device.Container = shared_from_this();
  device.Initialized = true;
}

// One row that cannot be read fails the whole call, and the devices already loaded are dropped.
Result<std::vector<std::shared_ptr<Device>>> Container::GetAllDevices(const rt::Context& ctx) {
  auto rows = db_->Query(ctx, std::string("SELECT ") + DEVICE_COLUMNS + " FROM tobrin_device");
  if (!rows) return rows.error();
  std::vector<std::shared_ptr<Device>> out;
  while (rows->next()) {
    auto dev = scanDevice(*rows);
    if (!dev) return dev.error();
    out.push_back(std::move(*dev));
  }
  if (rows->err()) return rows->err();
  return out;
}

// The query has no ORDER BY, so with several devices "first" is whichever row the database returns
// first. With none, the caller gets a fresh device that is not stored yet.
Result<std::shared_ptr<Device>> Container::GetFirstDevice(const rt::Context& ctx) {
  auto all = GetAllDevices(ctx);
  if (!all) return all.error();
  if (all->empty()) return NewDevice();
  return all->front();
}

std::shared_ptr<Device> Container::NewDevice() {
  auto dev = std::make_shared<Device>();
  dev->Log = log_;
  dev->NoiseKey = keys::NewKeyPair();
  dev->IdentityKey = keys::NewKeyPair();
  uint8_t r[8];
  random_bytes(r, sizeof r);
  uint64_t n = 0;
  // The eight bytes are joined with the first one highest, and the shift keeps the upper half.
  // Bytes 01 02 03 04 followed by any four others give 0x01020304.
  for (uint8_t b : r) n = n << 8 | b;
  dev->RegistrationID = static_cast<uint32_t>(n >> 32);
  dev->AdvSecretKey.resize(32);
  random_bytes(dev->AdvSecretKey.data(), dev->AdvSecretKey.size());
  // Signed with the identity key, which therefore has to be generated first.
  dev->SignedPreKey = dev->IdentityKey.CreateSignedPreKey(1);
  dev->LIDs = LIDMap;
  dev->Container = shared_from_this();
  return dev;
}

Error Container::PutDevice(const rt::Context& ctx, Device& device) {
  if (!device.ID) return ErrDeviceIDMustBeSet();
  // Without an account the four identity columns bind NULL and the engine
  // refuses the row.
  sqldb::Arg details, account_sig, account_sig_key, device_sig;
  if (const auto* a = device.Account.get()) {
    auto bytes = [](const std::string& s) { return sqldb::Blob(s.begin(), s.end()); };
    details = bytes(a->details());
    account_sig = bytes(a->accountsignature());
    account_sig_key = bytes(a->accountsignaturekey());
    device_sig = bytes(a->devicesignature());
  }
  sqldb::Arg pre_key_sig;
  // A missing signature stays an empty Arg and does not dereference the optional.
  if (device.SignedPreKey.Signature_) pre_key_sig = *device.SignedPreKey.Signature_;
  // For a JID already stored only the six columns after DO UPDATE change. The keys, the
  // registration id, the account columns and the UUID keep their first values, whatever `device`
  // holds now.
  auto r = db_->Exec(
      ctx,
      std::string("INSERT INTO tobrin_device (") + DEVICE_COLUMNS +
          ") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18, $19) "
          "ON CONFLICT (jid) DO UPDATE SET lid=excluded.lid, platform=excluded.platform, "
          "business_name=excluded.business_name, push_name=excluded.push_name, "
          "lid_migration_ts=excluded.lid_migration_ts, companion_meta_nonce=excluded.companion_meta_nonce",
      {*device.ID, device.LID, device.RegistrationID, device.NoiseKey.Priv, device.IdentityKey.Priv,
       device.SignedPreKey.Priv, device.SignedPreKey.KeyID, pre_key_sig, device.AdvSecretKey, details, account_sig,
       account_sig_key, device_sig, device.Platform, device.BusinessName, device.PushName,
       uuid_text(device.FacebookUUID), device.LIDMigrationTimestamp, device.CompanionMetaNonce});
  // A device from NewDevice gets its stores here. One that is already wired keeps its SQLStore,
  // and with it the contacts cached there.
  if (!device.Initialized) initializeDevice(device);
  return r ? Error{} : r.error();
}

// Deleting a device that has no row is not an error. The object itself is not changed and keeps
// its ID and stores.
Error Container::DeleteDevice(const rt::Context& ctx, Device& device) {
  if (!device.ID) return ErrDeviceIDMustBeSet();
  auto r = db_->Exec(ctx, "DELETE FROM tobrin_device WHERE jid=$1", {*device.ID});
  return r ? Error{} : r.error();
}

}  // namespace tobrin::sqlstore
