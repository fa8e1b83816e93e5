// SQLStore: one device's view of the session database. Every statement it
// runs is scoped by the device's own JID text. It forwards saving and
// deleting its device to the container, whose pool it shares; it must not be
// used after the container is closed.
//
// Lock order: a writer opens (or joins) its database transaction before it
// takes `preKeyLock` or any cache lock, and no cache lock is held while
// waiting for the database.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "tobrin/store/sqlstore/device.h"
#include "tobrin/util/sqldb/sqldb.h"

namespace tobrin::sqlstore {

class Container;

class SQLStore : public store::AllSessionSpecificStores {
 public:
  using Ctx = store::Ctx;
  using Bytes = store::Bytes;

  SQLStore(std::shared_ptr<sqlstore::Container> container, std::string jid);

  Error PutDevice(const Ctx& ctx, Device& device);
  Error DeleteDevice(const Ctx& ctx, Device& device);

  // `phone` in DeleteAll*: the Signal address user; every "<user>:<device>"
  // row of exactly that user goes.
  Error PutIdentity(const Ctx& ctx, const std::string& address, const keys::Key32& key) override;
  Error DeleteAllIdentities(const Ctx& ctx, const std::string& phone) override;
  Error DeleteIdentity(const Ctx& ctx, const std::string& address) override;
  Result<bool> IsTrustedIdentity(const Ctx& ctx, const std::string& address, const keys::Key32& key) override;

  Result<std::optional<Bytes>> GetSession(const Ctx& ctx, const std::string& address) override;
  Result<bool> HasSession(const Ctx& ctx, const std::string& address) override;
  Result<store::SessionMap> GetManySessions(const Ctx& ctx, const std::vector<std::string>& addresses) override;
  Error PutSession(const Ctx& ctx, const std::string& address, const Bytes& session) override;
  Error PutManySessions(const Ctx& ctx, const std::map<std::string, Bytes>& sessions) override;
  Error DeleteAllSessions(const Ctx& ctx, const std::string& phone) override;
  Error DeleteSession(const Ctx& ctx, const std::string& address) override;
  Error MigratePNToLID(const Ctx& ctx, const types::JID& pn, const types::JID& lid) override;

  Result<std::vector<keys::PreKey>> GetOrGenPreKeys(const Ctx& ctx, uint32_t count) override;
  Result<keys::PreKey> GenOnePreKey(const Ctx& ctx) override;
  Result<std::optional<keys::PreKey>> GetPreKey(const Ctx& ctx, uint32_t id) override;
  Error RemovePreKey(const Ctx& ctx, uint32_t id) override;
  Error MarkPreKeysAsUploaded(const Ctx& ctx, uint32_t upToID) override;
  Result<int> UploadedPreKeyCount(const Ctx& ctx) override;

  Error PutSenderKey(const Ctx& ctx, const std::string& group, const std::string& user,
                     const Bytes& session) override;
  Result<std::optional<Bytes>> GetSenderKey(const Ctx& ctx, const std::string& group,
                                            const std::string& user) override;

  // Chats and senders are stored without device; a lookup also matches the
  // other identity of either through the LID map, inside its statement.
  Error PutMessageSecrets(const Ctx& ctx, const std::vector<store::MessageSecretInsert>& inserts) override;
  Error PutMessageSecret(const Ctx& ctx, const types::JID& chat, const types::JID& sender, const std::string& id,
                         const Bytes& secret) override;
  Result<store::MessageSecret> GetMessageSecret(const Ctx& ctx, const types::JID& chat, const types::JID& sender,
                                                const std::string& id) override;

  // One statement for the whole list; an empty list runs none.
  Error PutPrivacyTokens(const Ctx& ctx, const std::vector<store::PrivacyToken>& tokens) override;
  Result<std::optional<store::PrivacyToken>> GetPrivacyToken(const Ctx& ctx, const types::JID& user) override;
  Result<int64_t> DeleteExpiredPrivacyTokens(const Ctx& ctx, const store::Time& cutoff) override;

  Error PutNCTSalt(const Ctx& ctx, const Bytes& salt) override;
  Result<Bytes> GetNCTSalt(const Ctx& ctx) override;
  Error DeleteNCTSalt(const Ctx& ctx) override;

  // Times of writes and prunes come from the container's clock.
  Result<std::optional<store::BufferedEvent>> GetBufferedEvent(const Ctx& ctx,
                                                               const store::Hash32& ciphertextHash) override;
  Error PutBufferedEvent(const Ctx& ctx, const store::Hash32& ciphertextHash, const Bytes& plaintext,
                         const store::Time& serverTimestamp) override;
  // The pool's transaction, joining one the context already carries.
  Error DoDecryptionTxn(const Ctx& ctx, const TxnFn& fn) override;
  Error ClearBufferedEventPlaintext(const Ctx& ctx, const store::Hash32& ciphertextHash) override;
  // Every device's rows older than 14 days.
  Error DeleteOldBufferedHashes(const Ctx& ctx) override;
  // No row is sqldb::ErrNoRows.
  Result<store::OutgoingEvent> GetOutgoingEvent(const Ctx& ctx, const types::JID& chatJID,
                                                const types::JID& altChatJID, const std::string& id) override;
  Error AddOutgoingEvent(const Ctx& ctx, const types::JID& chatJID, const std::string& id, const std::string& format,
                         const Bytes& plaintext) override;
  // This device's rows older than 7 days.
  Error DeleteOldOutgoingEvents(const Ctx& ctx) override;

  // Sync keys: a key stored again keeps its row unless its timestamp is
  // greater. All keys come by ascending timestamp; the latest ID is empty
  // when the device has none.
  Error PutAppStateSyncKey(const Ctx& ctx, const Bytes& id, const store::AppStateSyncKey& key) override;
  Result<std::optional<store::AppStateSyncKey>> GetAppStateSyncKey(const Ctx& ctx, const Bytes& id) override;
  Result<Bytes> GetLatestAppStateSyncKeyID(const Ctx& ctx) override;
  Result<std::vector<store::AppStateSyncKey>> GetAllAppStateSyncKeys(const Ctx& ctx) override;

  // Versions are unsigned 64-bit, stored bit for bit in a signed column.
  // A collection never stored is version 0 with a zero hash and no error.
  Error PutAppStateVersion(const Ctx& ctx, const std::string& name, uint64_t version,
                           const store::Hash128& hash) override;
  Result<store::AppStateVersion> GetAppStateVersion(const Ctx& ctx, const std::string& name) override;
  Error DeleteAppStateVersion(const Ctx& ctx, const std::string& name) override;
  // Inserts of 400 rows in one transaction (or the caller's): all or none.
  Error PutAppStateMutationMACs(const Ctx& ctx, const std::string& name, uint64_t version,
                                const std::vector<store::AppStateMutationMAC>& mutations) override;
  Error DeleteAppStateMutationMACs(const Ctx& ctx, const std::string& name,
                                   const std::vector<Bytes>& indexMACs) override;
  Result<std::optional<Bytes>> GetAppStateMutationMAC(const Ctx& ctx, const std::string& name,
                                                      const Bytes& indexMAC) override;

  // Name setters answer (changed, previous). An unchanged cached name runs
  // no statement; a due write runs in its own transaction or the caller's,
  // and the cache entries it changed are dropped if that rolls back.
  Result<store::NameChange> PutPushName(const Ctx& ctx, const types::JID& user, const std::string& pushName) override;
  Result<store::NameChange> PutBusinessName(const Ctx& ctx, const types::JID& user,
                                            const std::string& businessName) override;
  Error PutContactName(const Ctx& ctx, const types::JID& user, const std::string& firstName,
                       const std::string& fullName) override;
  // Bulk writes of 300 rows in one transaction; duplicates by JID are
  // dropped (the first kept) with a warning on the container's logger.
  Error PutAllContactNames(const Ctx& ctx, const std::vector<store::ContactEntry>& contacts) override;
  Error PutManyRedactedPhones(const Ctx& ctx, const std::vector<store::RedactedPhoneEntry>& entries) override;
  // A copy of the cached record, loaded on a miss.
  Result<types::ContactInfo> GetContact(const Ctx& ctx, const types::JID& user) override;
  Result<std::unordered_map<types::JID, types::ContactInfo>> GetAllContacts(const Ctx& ctx) override;

  // `MutedForever` is stored as -1 and the zero time as 0, and read back so.
  Error PutMutedUntil(const Ctx& ctx, const types::JID& chat, const store::Time& mutedUntil) override;
  Error PutPinned(const Ctx& ctx, const types::JID& chat, bool pinned) override;
  Error PutArchived(const Ctx& ctx, const types::JID& chat, bool archived) override;
  Result<types::LocalChatSettings> GetChatSettings(const Ctx& ctx, const types::JID& chat) override;
  Error PutWASARootSecretID(const Ctx& ctx, const types::JID& chat, const std::string& id) override;
  Result<std::string> GetWASARootSecretID(const Ctx& ctx, const types::JID& chat) override;

  // The contact cache as it is now, for checks against the table.
  std::unordered_map<types::JID, types::ContactInfo> ContactCacheSnapshot() const;

  std::shared_ptr<sqlstore::Container> Container;
  std::string JID;

 private:
  Result<uint32_t> getNextPreKeyID(const Ctx& ctx);
  Result<keys::PreKey> genOnePreKey(const Ctx& ctx, uint32_t id, bool markUploaded);
  // True when `user` was not yet in the set (and is now).
  bool markMigrated(const std::string& user);
  // Unix milliseconds of the container's clock.
  int64_t nowMillis() const;

  // The contact cache. A miss reads without the lock and fills the cache
  // only when no write touched the JID (or all of it) since the miss began;
  // a write's entries stay pinned until its transaction ends.
  struct ContactTouch {
    uint64_t gen = 0;
    int pins = 0;
  };
  using ContactPtr = std::shared_ptr<types::ContactInfo>;
  enum class NameField { Push, Business, Contact };
  // The record of `user`, loaded (and cached when allowed) on a miss.
  Result<ContactPtr> getContact(const Ctx& ctx, const types::JID& user);
  // Lock held.
  bool contactFillable(const types::JID& user, uint64_t since) const;
  void contactEndMiss();
  // Ends a write on the given JIDs: unpins them, and drops them on rollback.
  void contactEndWrite(const std::vector<types::JID>& users, bool committed);
  // The one-column setters' shared path.
  // `second` is the full name of a contact name, unused otherwise.
  Result<store::NameChange> putName(const Ctx& ctx, const types::JID& user, NameField field, const std::string& name,
                                    const std::string& second = {});
  Error putChatSetting(const Ctx& ctx, int column, const types::JID& chat, sqldb::Arg value);

  mutable std::mutex contactCacheLock;
  std::unordered_map<types::JID, ContactPtr> contactCache;
  // Under contactCacheLock.
  std::unordered_map<types::JID, ContactTouch> contactTouch;
  uint64_t contactGen = 0;
  // Generation at which a bulk write last ended; misses older than it never fill.
  uint64_t contactBulkGen = 0;
  // Bulk writes whose transaction is still open: no miss fills meanwhile.
  int contactBulkOpen = 0;
  int contactMisses = 0;

  std::mutex preKeyLock;
  std::shared_mutex migratedPNSessionsLock;
  std::set<std::string> migratedPNSessionsCache;
};

}  // namespace tobrin::sqlstore
