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

#include "tobrin/store/sqlstore/device.h"

namespace tobrin::sqlstore {

class Container;

class SQLStore : public store::IdentityStore,
                 public store::SessionStore,
                 public store::PreKeyStore,
                 public store::SenderKeyStore,
                 public store::MsgSecretStore,
                 public store::PrivacyTokenStore,
                 public store::NCTSaltStore,
                 public store::EventBuffer {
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

  std::shared_ptr<sqlstore::Container> Container;
  std::string JID;

 private:
  Result<uint32_t> getNextPreKeyID(const Ctx& ctx);
  Result<keys::PreKey> genOnePreKey(const Ctx& ctx, uint32_t id, bool markUploaded);
  // True when `user` was not yet in the set (and is now).
  bool markMigrated(const std::string& user);
  // Unix milliseconds of the container's clock.
  int64_t nowMillis() const;

  std::mutex preKeyLock;
  std::shared_mutex migratedPNSessionsLock;
  std::set<std::string> migratedPNSessionsCache;
};

}  // namespace tobrin::sqlstore
