// In-memory stores for tests: the twelve session-specific stores in one
// object and a LID map. Each object locks for itself, so one store may serve
// several threads; nothing is kept across runs. Identities are trusted on
// first use: a key is trusted when none is stored for the address or it
// equals the stored one.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include "tobrin/store/store.h"

namespace tobrin::store::memstore {

// The mutex `mu_` is not recursive, so a method that holds it must not call a public method that
// locks it again, or the thread would block on itself. The mutex also makes the object neither
// copyable nor movable, so it has to be handed round by pointer or reference.
class MemStore : public AllSessionSpecificStores {
 public:
  Error PutIdentity(const Ctx&, const std::string& address, const keys::Key32& key) override;
  Error DeleteAllIdentities(const Ctx&, const std::string& phone) override;
  Error DeleteIdentity(const Ctx&, const std::string& address) override;
  Result<bool> IsTrustedIdentity(const Ctx&, const std::string& address, const keys::Key32& key) override;

  // The optional keeps "no session stored" apart from a failed call, which `Result` reports as an
  // error.
  Result<std::optional<Bytes>> GetSession(const Ctx&, const std::string& address) override;
  Result<bool> HasSession(const Ctx&, const std::string& address) override;
  Result<SessionMap> GetManySessions(const Ctx&, const std::vector<std::string>& addresses) override;
  Error PutSession(const Ctx&, const std::string& address, const Bytes& session) override;
  // A map holds each address once, so a batch cannot carry two sessions for one address. The
  // vector taken by `PutMessageSecrets` gives no such promise.
  Error PutManySessions(const Ctx&, const std::map<std::string, Bytes>& sessions) override;
  Error DeleteAllSessions(const Ctx&, const std::string& phone) override;
  Error DeleteSession(const Ctx&, const std::string& address) override;
  Error MigratePNToLID(const Ctx&, const JID& pn, const JID& lid) override;

  Result<std::vector<keys::PreKey>> GetOrGenPreKeys(const Ctx&, uint32_t count) override;
  Result<keys::PreKey> GenOnePreKey(const Ctx&) override;
  Result<std::optional<keys::PreKey>> GetPreKey(const Ctx&, uint32_t id) override;
  Error RemovePreKey(const Ctx&, uint32_t id) override;
  Error MarkPreKeysAsUploaded(const Ctx&, uint32_t upToID) override;
  Result<int> UploadedPreKeyCount(const Ctx&) override;

  Error PutSenderKey(const Ctx&, const std::string& group, const std::string& user, const Bytes& session) override;
  Result<std::optional<Bytes>> GetSenderKey(const Ctx&, const std::string& group, const std::string& user) override;

  Error PutAppStateSyncKey(const Ctx&, const Bytes& id, const AppStateSyncKey& key) override;
  Result<std::optional<AppStateSyncKey>> GetAppStateSyncKey(const Ctx&, const Bytes& id) override;
  // Returns plain bytes, not an optional, so the type has no separate value for "no key stored".
  Result<Bytes> GetLatestAppStateSyncKeyID(const Ctx&) override;
  Result<std::vector<AppStateSyncKey>> GetAllAppStateSyncKeys(const Ctx&) override;

  Error PutAppStateVersion(const Ctx&, const std::string& name, uint64_t version, const Hash128& hash) override;
  Result<AppStateVersion> GetAppStateVersion(const Ctx&, const std::string& name) override;
  Error DeleteAppStateVersion(const Ctx&, const std::string& name) override;
  Error PutAppStateMutationMACs(const Ctx&, const std::string& name, uint64_t version,
                                const std::vector<AppStateMutationMAC>& mutations) override;
  Error DeleteAppStateMutationMACs(const Ctx&, const std::string& name, const std::vector<Bytes>& indexMACs) override;
  Result<std::optional<Bytes>> GetAppStateMutationMAC(const Ctx&, const std::string& name,
                                                      const Bytes& indexMAC) override;

  Result<NameChange> PutPushName(const Ctx&, const JID& user, const std::string& pushName) override;
  Result<NameChange> PutBusinessName(const Ctx&, const JID& user, const std::string& businessName) override;
  Error PutContactName(const Ctx&, const JID& user, const std::string& fullName, const std::string& firstName) override;
  Error PutAllContactNames(const Ctx&, const std::vector<ContactEntry>& contacts) override;
  Error PutManyRedactedPhones(const Ctx&, const std::vector<RedactedPhoneEntry>& entries) override;
  Result<types::ContactInfo> GetContact(const Ctx&, const JID& user) override;
  Result<std::unordered_map<JID, types::ContactInfo>> GetAllContacts(const Ctx&) override;

  Error PutMutedUntil(const Ctx&, const JID& chat, const Time& mutedUntil) override;
  Error PutPinned(const Ctx&, const JID& chat, bool pinned) override;
  Error PutArchived(const Ctx&, const JID& chat, bool archived) override;
  Result<types::LocalChatSettings> GetChatSettings(const Ctx&, const JID& chat) override;
  Error PutWASARootSecretID(const Ctx&, const JID& chat, const std::string& id) override;
  Result<std::string> GetWASARootSecretID(const Ctx&, const JID& chat) override;

  Error PutMessageSecrets(const Ctx&, const std::vector<MessageSecretInsert>& inserts) override;
  Error PutMessageSecret(const Ctx&, const JID& chat, const JID& sender, const std::string& id,
                         const Bytes& secret) override;
  Result<MessageSecret> GetMessageSecret(const Ctx&, const JID& chat, const JID& sender,
                                         const std::string& id) override;

  Error PutPrivacyTokens(const Ctx&, const std::vector<PrivacyToken>& tokens) override;
  Result<std::optional<PrivacyToken>> GetPrivacyToken(const Ctx&, const JID& user) override;
  Result<int64_t> DeleteExpiredPrivacyTokens(const Ctx&, const Time& cutoff) override;

  Error PutNCTSalt(const Ctx&, const Bytes& salt) override;
  Result<Bytes> GetNCTSalt(const Ctx&) override;
  Error DeleteNCTSalt(const Ctx&) override;

  Result<std::optional<BufferedEvent>> GetBufferedEvent(const Ctx&, const Hash32& ciphertextHash) override;
  Error PutBufferedEvent(const Ctx&, const Hash32& ciphertextHash, const Bytes& plaintext,
                         const Time& serverTimestamp) override;
  // Runs the function as given: memory has no transaction to open.
  Error DoDecryptionTxn(const Ctx& ctx, const TxnFn& fn) override;
  Error ClearBufferedEventPlaintext(const Ctx&, const Hash32& ciphertextHash) override;
  Error DeleteOldBufferedHashes(const Ctx&) override;
  // Takes two chat JIDs, while a key of `outgoing_` has room for one chat, so looking under both
  // needs two searches.
  Result<OutgoingEvent> GetOutgoingEvent(const Ctx&, const JID& chatJID, const JID& altChatJID,
                                         const std::string& id) override;
  Error AddOutgoingEvent(const Ctx&, const JID& chatJID, const std::string& id, const std::string& format,
                         const Bytes& plaintext) override;
  Error DeleteOldOutgoingEvents(const Ctx&) override;

 private:
  // A key and its upload mark. The mark starts false, so a new entry counts as not uploaded until
  // it is set.
  struct Prekey {
    keys::PreKey key;
    bool uploaded = false;
  };
  keys::PreKey gen_locked();

  // Not declared mutable, so a method that locks it cannot be const.
  std::mutex mu_;
  // Sorted by address text, which puts addresses with a common prefix side by side. With addresses
  // of the form phone:device, the bare prefix 15 matches 15:1 and 15:2 but also 150:1, so a search
  // by phone has to take in the separator.
  std::map<std::string, keys::Key32> identities_;
  std::map<std::string, Bytes> sessions_;
  // Ascending ids, so the keys up to a given id form one run from the start of the map: with ids
  // 1, 2, 3, 5 and a limit of 3, the first three entries.
  std::map<uint32_t, Prekey> prekeys_;
  // A new object starts at 1. As an unsigned 32-bit number it would wrap to 0 after 4294967295.
  uint32_t next_prekey_id_ = 1;
  // Both parts of the key are strings, so a pair built in the wrong order still compiles and
  // simply finds nothing. Writer and reader must use the same order.
  std::map<std::pair<std::string, std::string>, Bytes> sender_keys_;
  // Ordered by `BytesBefore` on the id, not by insertion, so the last element need not be the
  // newest key.
  std::map<Bytes, AppStateSyncKey, BytesBefore> sync_keys_;
  std::map<std::string, AppStateVersion> app_state_versions_;
  // Holds at most one value per pair. Neither key nor value has a field for the version passed to
  // `PutAppStateMutationMACs`, so entries cannot be told apart, or removed, by version from this
  // map alone.
  std::map<std::pair<std::string, Bytes>, Bytes> mutation_macs_;
  std::map<std::string, types::ContactInfo> contacts_;  // by JID text
  std::map<std::string, types::LocalChatSettings> chat_settings_;
  std::map<std::string, std::string> root_secret_ids_;
  // Three strings identify a secret, and the compiler cannot catch two of them swapped. The JIDs
  // must be turned into text the same way on writing and reading, or the lookup misses.
  std::map<std::tuple<std::string, std::string, std::string>, Bytes> secrets_;
  std::map<std::string, PrivacyToken> privacy_tokens_;
  // Empty in a new object. No flag stands beside it, so an empty salt and no salt look the same
  // here.
  Bytes nct_salt_;
  std::map<Hash32, BufferedEvent> buffered_;
  std::map<std::pair<std::string, std::string>, OutgoingEvent> outgoing_;
};

// Keeps the mapping in both directions, so each lookup is a direct search. It has a mutex of its
// own, apart from any `MemStore`, which lets several devices share one map through the `lids`
// argument of `NewDevice`.
class MemLIDStore : public LIDStore {
 public:
  Error PutManyLIDMappings(const Ctx&, const std::vector<LIDMapping>& mappings) override;
  Error PutLIDMapping(const Ctx&, const JID& lid, const JID& jid) override;
  Result<JID> GetPNForLID(const Ctx&, const JID& lid) override;
  Result<JID> GetLIDForPN(const Ctx&, const JID& pn) override;
  Result<types::JIDMap> GetManyLIDsForPNs(const Ctx&, const std::vector<JID>& pns) override;

 private:
  std::mutex mu_;
  // Must change together with `lid_by_pn_` under one hold of the lock. If LID 7 moved from phone
  // 15 to phone 16 here alone, the other map would still lead from 15 to 7.
  std::map<std::string, JID> pn_by_lid_;  // by LID user
  std::map<std::string, JID> lid_by_pn_;  // by phone user
};

}  // namespace tobrin::store::memstore

namespace tobrin::store::memstore {

// A fresh unpaired device (new keys, signed pre-key 1) over a new MemStore
// and `lids` (a new MemLIDStore when null), for tests.
std::shared_ptr<Device> NewDevice(uint32_t registrationID, std::shared_ptr<LIDStore> lids = nullptr);

}  // namespace tobrin::store::memstore
