// Contact names with their cache, and per-chat settings, of one device.
//
// Lock order: a write runs its statements inside its transaction (its own
// or the caller's) and only then takes contactCacheLock; the lock is never
// held while waiting for the database.
#include <unordered_set>

#include "tobrin/store/sqlstore/container.h"
#include "tobrin/store/sqlstore/sqlstore.h"

namespace tobrin::sqlstore {

namespace {

constexpr std::string_view kGetContact =
    "SELECT first_name, full_name, push_name, business_name, redacted_phone FROM tobrin_contacts "
    "WHERE our_jid=$1 AND their_jid=$2";
constexpr std::string_view kGetAllContacts =
    "SELECT their_jid, first_name, full_name, push_name, business_name, redacted_phone FROM tobrin_contacts "
    "WHERE our_jid=$1";
// Each upsert sets only the columns it names, so a row made here holds NULL in the other names,
// and a later write of another name leaves push_name as it was.
constexpr std::string_view kPutPushName =
    "INSERT INTO tobrin_contacts (our_jid, their_jid, push_name) VALUES ($1, $2, $3) "
    "ON CONFLICT (our_jid, their_jid) DO UPDATE SET push_name=excluded.push_name";
constexpr std::string_view kPutBusinessName =
    "INSERT INTO tobrin_contacts (our_jid, their_jid, business_name) VALUES ($1, $2, $3) "
    "ON CONFLICT (our_jid, their_jid) DO UPDATE SET business_name=excluded.business_name";
constexpr std::string_view kPutContactName =
    "INSERT INTO tobrin_contacts (our_jid, their_jid, first_name, full_name) VALUES ($1, $2, $3, $4) "
    "ON CONFLICT (our_jid, their_jid) DO UPDATE SET first_name=excluded.first_name, full_name=excluded.full_name";
constexpr std::string_view kGetWASARootSecretID =
    "SELECT wasa_root_secret_id FROM tobrin_chat_settings WHERE our_jid=$1 AND chat_jid=$2";
constexpr std::string_view kGetChatSettings =
    "SELECT muted_until, pinned, archived FROM tobrin_chat_settings WHERE our_jid=$1 AND chat_jid=$2";

// Rows per multi-row INSERT. A full batch of contact names binds 1 + 300 * 3 = 901 values and one
// of redacted phones 1 + 300 * 2 = 601, since our_jid is bound once for the whole statement.
constexpr size_t kContactBatch = 300;

// The chat-setting columns; a setter picks its statement by place, so no
// column name ever comes from a caller.
enum ChatSettingColumn { kMutedUntil, kPinned, kArchived, kWASARootSecretID };
// The array must keep the order of ChatSettingColumn: kPinned is 1 and has to land on the "pinned"
// statement. The index is not checked, so a new enum value needs its entry here at the same place.
// The texts are built once, on the first call.
const std::string& contacts_chat_setting_query(int column) {
  static const std::string queries[] = {
#define TOBRIN_CHAT_SETTING(col)                                                \
  "INSERT INTO tobrin_chat_settings (our_jid, chat_jid, " col ") VALUES ($1, $2, $3) " \
  "ON CONFLICT (our_jid, chat_jid) DO UPDATE SET " col "=excluded." col
      TOBRIN_CHAT_SETTING("muted_until"), TOBRIN_CHAT_SETTING("pinned"), TOBRIN_CHAT_SETTING("archived"),
      TOBRIN_CHAT_SETTING("wasa_root_secret_id")
#undef TOBRIN_CHAT_SETTING
  };
  return queries[column];
}

// NULL and an empty text become the same empty string. Writing an empty push name for a user
// without a row therefore counts as no change in putName, and no row is made.
std::string contacts_text(const std::optional<std::string>& s) { return s ? *s : std::string(); }

// The stored row of `user` as a new record; no row is a record with Found
// false.
Result<std::shared_ptr<types::ContactInfo>> contacts_read(sqldb::Pool& db, const rt::Context& ctx,
                                                          const std::string& own, const types::JID& user) {
  std::optional<std::string> first, full, push, business, redacted;
  Error e = db.QueryRow(ctx, kGetContact, {own, user}).scan(first, full, push, business, redacted);
  // A missing row is an ordinary answer here: the optionals stay empty and the record comes back
  // with empty names. Any other error goes to the caller, so a failed read is not mistaken for an
  // unknown contact.
  if (e && !Is(e, sqldb::ErrNoRows())) return e;
  auto info = std::make_shared<types::ContactInfo>();
  info->Found = !e;
  info->FirstName = contacts_text(first);
  info->FullName = contacts_text(full);
  info->PushName = contacts_text(push);
  info->BusinessName = contacts_text(business);
  info->RedactedPhone = contacts_text(redacted);
  return info;
}

struct ContactTuple {
  types::JID JID;
  types::ContactInfo Info;
};

Result<ContactTuple> convertContactRow(sqldb::Rows& rows) {
  ContactTuple t;
  std::optional<std::string> jid, first, full, push, business, redacted;
  // The targets must follow the column order of kGetAllContacts, which has their_jid in front of
  // the five columns that kGetContact reads.
  if (Error e = rows.scan(jid, first, full, push, business, redacted)) return Errorfv("error scanning row: %w", e);
  if (jid) {
    auto parsed = types::ParseJID(*jid);
    if (!parsed) return Errorfv("error scanning row: %w", parsed.error());
    t.JID = *parsed;
  }
  t.Info.Found = true;
  t.Info.FirstName = contacts_text(first);
  t.Info.FullName = contacts_text(full);
  t.Info.PushName = contacts_text(push);
  t.Info.BusinessName = contacts_text(business);
  t.Info.RedactedPhone = contacts_text(redacted);
  return t;
}

// Keeps the first entry of each JID, in order; answers how many went.
template <class Entry>
size_t contacts_dedupe(const std::vector<Entry>& in, std::vector<Entry>& out) {
  // `out` has to be empty on entry, or the count returned is wrong. With 700 entries of which two
  // share a JID, 699 are kept and 1 is returned. Without this step the later entry would overwrite
  // the earlier one through the upsert.
  std::unordered_set<types::JID> seen;
  seen.reserve(in.size());
  out.reserve(in.size());
  for (const Entry& e : in)
    if (seen.insert(e.JID).second) out.push_back(e);
  return in.size() - out.size();
}

}  // namespace

// ---- the cache ----------------------------------------------------------------------

bool SQLStore::contactFillable(const types::JID& user, uint64_t since) const {
  // The caller holds contactCacheLock. `since` is the value of contactGen when the read began, so
  // a larger stamp belongs to a write that ended after that. For since = 7 a user stamped 7 passes
  // and one stamped 8 does not; a pin, meaning a write whose transaction is still open, refuses
  // the user whatever the stamp. Bulk writes are judged for all users at once, as they leave no
  // stamp per user.
  if (contactBulkOpen > 0 || contactBulkGen > since) return false;
  auto it = contactTouch.find(user);
  return it == contactTouch.end() || (it->second.pins == 0 && it->second.gen <= since);
}

void SQLStore::contactEndMiss() {
  // With no miss left to compare against, stamps of finished writes mean
  // nothing any more.
  if (--contactMisses != 0) return;
  std::erase_if(contactTouch, [](const auto& kv) { return kv.second.pins == 0; });
}

// Runs once for each pin putName took, when the transaction that wrote the name ends. After a
// commit the cached record stands; after a rollback it holds a name the table does not, so it is
// erased and the next lookup reads the row.
void SQLStore::contactEndWrite(const std::vector<types::JID>& users, bool committed) {
  std::lock_guard lock(contactCacheLock);
  const uint64_t gen = ++contactGen;
  for (const types::JID& u : users) {
    if (!committed) contactCache.erase(u);
    auto it = contactTouch.find(u);
    if (it == contactTouch.end()) continue;
    // Pins are counted, not flagged: two names written for one user in the same transaction pin
    // twice, and the user stays pinned until both calls have come through here.
    --it->second.pins;
    it->second.gen = gen;
    // With no read in flight nobody holds an older `since`. A read that starts later takes a
    // contactGen at least as high as this stamp, so the entry can go at once.
    if (it->second.pins == 0 && contactMisses == 0) contactTouch.erase(it);
  }
}

// Returns the cached record itself on a hit, not a copy. putName changes such records in place
// under contactCacheLock, which is why GetContact takes the lock again before it copies one.
Result<SQLStore::ContactPtr> SQLStore::getContact(const Ctx& ctx, const types::JID& user) {
  uint64_t since = 0;
  {
    std::lock_guard lock(contactCacheLock);
    if (auto it = contactCache.find(user); it != contactCache.end()) return it->second;
    // Taken before the query starts, so that writes ending while it runs get a higher number. The
    // lock is then released for the read itself.
    since = contactGen;
    ++contactMisses;
  }
  auto read = contacts_read(*Container->DB(), ctx, JID, user);
  std::lock_guard lock(contactCacheLock);
  contactEndMiss();
  if (!read) return read.error();
  // A record with Found false is cached too, so repeated lookups of an unknown user need no
  // further statement.
  if (contactFillable(user, since)) contactCache[user] = *read;
  return *read;
}

// Stores one kind of name if it differs from what is stored. The name is compared once before the
// transaction, so that an unchanged name costs no write lock, and again inside it, because another
// writer may have stored something in between. `second` is the full name and matters only for
// NameField::Contact.
Result<store::NameChange> SQLStore::putName(const Ctx& ctx, const types::JID& user, NameField field,
                                            const std::string& name, const std::string& second) {
  // First and full name count as one value: if either differs, both are written.
  auto equal = [&](const types::ContactInfo& c) {
    switch (field) {
      case NameField::Push: return c.PushName == name;
      case NameField::Business: return c.BusinessName == name;
      case NameField::Contact: return c.FirstName == name && c.FullName == second;
    }
    return false;
  };
  bool pinned = false;
  {
    std::lock_guard lock(contactCacheLock);
    auto it = contactCache.find(user);
    auto t = contactTouch.find(user);
    // A name an open transaction wrote is not known yet: it may roll back.
    pinned = t != contactTouch.end() && t->second.pins > 0;
    if (it != contactCache.end() && !pinned && equal(*it->second)) return store::NameChange{};
  }
  // For a pinned user the early comparison is left out altogether, and the decision falls to the
  // row read inside the transaction.
  if (!pinned) {
    auto loaded = getContact(ctx, user);
    if (!loaded) return loaded.error();
    if (equal(**loaded)) return store::NameChange{};
  }

  store::NameChange change;
  auto& db = Container->DB();
  Error err = db->Transact(ctx, [&](const Ctx& tx) -> Error {
    // The write lock is ours now: what the cache says cannot change under us
    // but through this transaction.
    ContactPtr base;
    {
      std::lock_guard lock(contactCacheLock);
      auto it = contactCache.find(user);
      auto t = contactTouch.find(user);
      // A pinned entry may belong to a transaction that is ending now; only
      // the row says what is stored (this transaction's writes included).
      if (it != contactCache.end() && (t == contactTouch.end() || t->second.pins == 0)) base = it->second;
    }
    // Read through `tx`, not `ctx`, so that the query runs in this transaction and sees the names
    // it has already written.
    if (!base) {
      auto reread = contacts_read(*db, tx, JID, user);
      if (!reread) return reread.error();
      base = *reread;
    }
    {
      std::lock_guard lock(contactCacheLock);
      // Another writer may have stored the same name before this transaction got its turn. Leaving
      // here keeps `change` at its default, so the caller is told that nothing changed.
      if (equal(*base)) return {};
    }
    Result<sqldb::ExecResult> r = field == NameField::Push       ? db->Exec(tx, kPutPushName, {JID, user, name})
                                  : field == NameField::Business ? db->Exec(tx, kPutBusinessName, {JID, user, name})
                                                                 : db->Exec(tx, kPutContactName, {JID, user, name, second});
    if (!r) return r.error();
    {
      std::lock_guard lock(contactCacheLock);
      // `base` is what the row held before this write; the cache gets it
      // with the new name, whatever it held meanwhile.
      const ContactPtr& rec = base;
      // The old push or business name has to be saved before it is overwritten, as it is what the
      // caller gets in Previous. For a contact name Previous stays empty.
      switch (field) {
        case NameField::Push:
          change.Previous = rec->PushName;
          rec->PushName = name;
          break;
        case NameField::Business:
          change.Previous = rec->BusinessName;
          rec->BusinessName = name;
          break;
        case NameField::Contact:
          rec->FirstName = name;
          rec->FullName = second;
          break;
      }
      rec->Found = true;
      change.Changed = true;
      contactCache[user] = rec;
      // The cache now shows a name that is not committed yet. The pin makes other putName calls
      // distrust the entry until contactEndWrite, registered just below, takes it off again.
      ++contactTouch[user].pins;
    }
    if (!db->AfterTransaction(tx, [this, user](bool committed) { contactEndWrite({user}, committed); }))
      contactEndWrite({user}, true);  // not reached: Transact always carries one
    return {};
  });
  if (err) return err;
  return change;
}

Result<store::NameChange> SQLStore::PutPushName(const Ctx& ctx, const types::JID& user, const std::string& pushName) {
  return putName(ctx, user, NameField::Push, pushName);
}

Result<store::NameChange> SQLStore::PutBusinessName(const Ctx& ctx, const types::JID& user,
                                                    const std::string& businessName) {
  return putName(ctx, user, NameField::Business, businessName);
}

// The NameChange is dropped: callers learn only whether the call failed, not whether anything was
// written.
Error SQLStore::PutContactName(const Ctx& ctx, const types::JID& user, const std::string& firstName,
                               const std::string& fullName) {
  auto r = putName(ctx, user, NameField::Contact, firstName, fullName);
  return r ? Error{} : r.error();
}

// All batches share one transaction, so a failing batch undoes the ones before it. Duplicates are
// removed over the whole list first, since two entries of one JID could otherwise sit in different
// batches. An empty list returns before any transaction is opened.
Error SQLStore::PutAllContactNames(const Ctx& ctx, const std::vector<store::ContactEntry>& contacts) {
  if (contacts.empty()) return {};
  std::vector<store::ContactEntry> unique;
  if (size_t dropped = contacts_dedupe(contacts, unique))
    Container->Log()->Warnf("%d duplicate contacts found in PutAllContactNames", dropped);
  auto& db = Container->DB();
  return db->Transact(ctx, [&](const Ctx& tx) -> Error {
    std::vector<std::vector<sqldb::Arg>> rows;
    // 699 unique contacts give the ranges 0 to 300, 300 to 600 and 600 to 699; the last statement
    // is simply shorter.
    for (size_t from = 0; from < unique.size(); from += kContactBatch) {
      const size_t to = std::min(unique.size(), from + kContactBatch);
      rows.clear();
      rows.reserve(to - from);
      for (size_t i = from; i < to; ++i) {
        auto v = unique[i].GetMassInsertValues();
        rows.push_back({sqldb::Arg(std::move(v[0])), sqldb::Arg(std::move(v[1])), sqldb::Arg(std::move(v[2]))});
      }
      // {JID} is the one value shared by every row, bound as $1. The three values pushed for each
      // row must match the counts given to ContactNameInsert.
      auto built = Container::ContactNameInsert().Build({JID}, rows);
      if (!built) return built.error();
      if (auto r = db->ExecCached(tx, built->query, std::move(built->args)); !r) return r.error();
    }
    {
      std::lock_guard lock(contactCacheLock);
      // From here until `end` runs, contactFillable refuses every user, so a read that still sees
      // the old rows cannot put them in the cache.
      ++contactBulkOpen;
    }
    auto end = [this](bool committed) {
      std::lock_guard lock(contactCacheLock);
      --contactBulkOpen;
      // Stamped after a rollback as well, which merely keeps some reads out of the cache. The
      // cache itself is cleared only on commit, because after a rollback the rows are what they
      // were.
      contactBulkGen = ++contactGen;
      if (committed) contactCache.clear();
    };
    if (!db->AfterTransaction(tx, end)) end(true);
    return {};
  });
}

Error SQLStore::PutManyRedactedPhones(const Ctx& ctx, const std::vector<store::RedactedPhoneEntry>& entries) {
  if (entries.empty()) return {};
  // Shared with the callback below, which may run long after this function has returned if the
  // transaction belongs to the caller.
  auto unique = std::make_shared<std::vector<store::RedactedPhoneEntry>>();
  if (size_t dropped = contacts_dedupe(entries, *unique))
    Container->Log()->Warnf("%d duplicate contacts found in PutManyRedactedPhones", dropped);
  auto& db = Container->DB();
  return db->Transact(ctx, [&](const Ctx& tx) -> Error {
    std::vector<std::vector<sqldb::Arg>> rows;
    for (size_t from = 0; from < unique->size(); from += kContactBatch) {
      const size_t to = std::min(unique->size(), from + kContactBatch);
      rows.clear();
      rows.reserve(to - from);
      for (size_t i = from; i < to; ++i) {
        auto v = (*unique)[i].GetMassInsertValues();
        rows.push_back({sqldb::Arg(std::move(v[0])), sqldb::Arg(std::move(v[1]))});
      }
      auto built = Container::RedactedPhoneInsert().Build({JID}, rows);
      if (!built) return built.error();
      if (auto r = db->ExecCached(tx, built->query, std::move(built->args)); !r) return r.error();
    }
    {
      std::lock_guard lock(contactCacheLock);
      ++contactBulkOpen;
    }
    auto end = [this, unique](bool committed) {
      std::lock_guard lock(contactCacheLock);
      --contactBulkOpen;
      contactBulkGen = ++contactGen;
      if (!committed) return;
      for (const auto& e : *unique) {
        auto it = contactCache.find(e.JID);
        // Only entries that disagree with the new phone are dropped. They are not corrected in
        // place; the next lookup reads the whole row again.
        if (it != contactCache.end() && it->second->RedactedPhone != e.RedactedPhone) contactCache.erase(it);
      }
    };
    if (!db->AfterTransaction(tx, end)) end(true);
    return {};
  });
}

Result<types::ContactInfo> SQLStore::GetContact(const Ctx& ctx, const types::JID& user) {
  auto rec = getContact(ctx, user);
  if (!rec) return rec.error();
  std::lock_guard lock(contactCacheLock);
  return types::ContactInfo(**rec);
}

// Counts as one read in flight for all users, however many rows it returns. The rows are collected
// without the lock, and the cache is filled in one go afterwards.
Result<std::unordered_map<types::JID, types::ContactInfo>> SQLStore::GetAllContacts(const Ctx& ctx) {
  using Map = std::unordered_map<types::JID, types::ContactInfo>;
  Map out;
  uint64_t since = 0;
  {
    std::lock_guard lock(contactCacheLock);
    since = contactGen;
    ++contactMisses;
  }
  std::vector<ContactTuple> read;
  Error err;
  if (auto rows = Container->DB()->Query(ctx, kGetAllContacts, {JID}); !rows) {
    err = rows.error();
  } else {
    while (rows->next()) {
      auto t = convertContactRow(*rows);
      if (!t) {
        err = t.error();
        // Rows converted before the bad one are kept and still reach the map and the cache.
        break;
      }
      read.push_back(std::move(*t));
    }
    if (!err) err = rows->err();
  }
  std::lock_guard lock(contactCacheLock);
  contactEndMiss();
  out.reserve(read.size());
  for (auto& t : read) {
    // The map gets its copy first, because the next line may move the record's strings out of `t`.
    out[t.JID] = t.Info;
    if (contactFillable(t.JID, since)) contactCache[t.JID] = std::make_shared<types::ContactInfo>(std::move(t.Info));
  }
  // The result carries both the rows read so far and the error, so a caller has to look at the
  // error before taking the map as complete.
  if (err) return Result<Map>(std::move(out), err);
  return out;
}

std::unordered_map<types::JID, types::ContactInfo> SQLStore::ContactCacheSnapshot() const {
  // Copies the records, so changes to the result do not reach the cache. Names of transactions
  // still open and records with Found false are included.
  std::lock_guard lock(contactCacheLock);
  std::unordered_map<types::JID, types::ContactInfo> out;
  for (const auto& [k, v] : contactCache) out.emplace(k, *v);
  return out;
}

// ---- chat settings ------------------------------------------------------------------

Error SQLStore::putChatSetting(const Ctx& ctx, int column, const types::JID& chat, sqldb::Arg value) {
  auto r = Container->DB()->Exec(ctx, contacts_chat_setting_query(column), {JID, chat, std::move(value)});
  return r ? Error{} : r.error();
}

Error SQLStore::PutMutedUntil(const Ctx& ctx, const types::JID& chat, const store::Time& mutedUntil) {
  // The column holds 0 for not muted, -1 for muted forever and otherwise whole Unix seconds: a
  // time of 1700000000.9 s is stored as 1700000000. GetChatSettings reads the same three cases
  // back, so both must change together.
  int64_t v = 0;
  if (mutedUntil == types::MutedForever()) v = -1;
  else if (!mutedUntil.IsZero()) v = mutedUntil.UnixSeconds();
  return putChatSetting(ctx, kMutedUntil, chat, v);
}

Error SQLStore::PutPinned(const Ctx& ctx, const types::JID& chat, bool pinned) {
  return putChatSetting(ctx, kPinned, chat, pinned);
}

Error SQLStore::PutArchived(const Ctx& ctx, const types::JID& chat, bool archived) {
  return putChatSetting(ctx, kArchived, chat, archived);
}

Error SQLStore::PutWASARootSecretID(const Ctx& ctx, const types::JID& chat, const std::string& id) {
  return putChatSetting(ctx, kWASARootSecretID, chat, id);
}

Result<types::LocalChatSettings> SQLStore::GetChatSettings(const Ctx& ctx, const types::JID& chat) {
  types::LocalChatSettings out;
  int64_t muted = 0;
  bool pinned = false, archived = false;
  Error e = Container->DB()->QueryRow(ctx, kGetChatSettings, {JID, chat}).scan(muted, pinned, archived);
  // A chat without a row is no error: it gets default settings with Found false.
  if (Is(e, sqldb::ErrNoRows())) return out;
  if (e) return e;
  out.Found = true;
  if (muted == -1) out.MutedUntil = types::MutedForever();
  else if (muted != 0) out.MutedUntil = store::Time::Unix(muted);
  out.Pinned = pinned;
  out.Archived = archived;
  return out;
}

Result<std::string> SQLStore::GetWASARootSecretID(const Ctx& ctx, const types::JID& chat) {
  std::string id;
  Error e = Container->DB()->QueryRow(ctx, kGetWASARootSecretID, {JID, chat}).scan(id);
  // An unknown chat and a chat whose stored id is empty both give an empty string; callers cannot
  // tell them apart.
  if (Is(e, sqldb::ErrNoRows())) return std::string();
  if (e) return e;
  return id;
}

}  // namespace tobrin::sqlstore
