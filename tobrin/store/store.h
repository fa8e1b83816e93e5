// The model of one linked device: the `Device` record with its keys,
// identifiers and account data, and the fourteen store interfaces through
// which everything kept between runs is read and written.
//
// Ownership: a `Device` lives in a shared_ptr (the container makes it, the
// client holds it as its store). It shares its stores and its container; the
// twelve session-specific stores are usually one object (`SetAllStores`),
// `LIDs` is shared by every device of a container.
//
// Every store operation takes the caller's context first (cancellation, and
// values such as an open transaction or a session cache) and answers a
// `Result`, or a bare `Error` when it has nothing else to give. A lookup that
// finds nothing answers an empty value and no error.
//
// Threads: the `Device` record has no lock of its own; its fields change at
// pairing, at login and in `Delete`. Each store implementation locks for
// itself. The Signal adapter's operations (signal.h) may run on any thread.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tobrin/types/jid.h"
#include "tobrin/types/time.h"
#include "tobrin/types/user.h"
#include "tobrin/util/errors/errors.h"
#include "tobrin/util/keys/keys.h"
#include "tobrin/util/log/log.h"
#include "tobrin/util/rt/context.hpp"

namespace WAAdv {
class ADVSignedDeviceIdentity;
}
namespace WAWebProtobufsWa6 {
class ClientPayload;
}

namespace tobrin::store {

using Bytes = std::vector<uint8_t>;
using types::JID;
using types::Time;
using Hash128 = std::array<uint8_t, 128>;
using Hash32 = std::array<uint8_t, 32>;

// Byte order by hand: the library's memcmp form of this comparison draws a
// false out-of-bounds warning from the optimiser.
struct BytesBefore {
  bool operator()(const Bytes& a, const Bytes& b) const {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i)
      if (a[i] != b[i]) return a[i] < b[i];
    return a.size() < b.size();
  }
};

// "invalid use of deleted device"
const Error& ErrDeviceDeleted();
// Saving or deleting a device that has no Container (the in-memory stores).
const Error& ErrNoDeviceContainer();

// ---- records ---------------------------------------------------------------

struct AppStateSyncKey {
  Bytes Data;
  Bytes Fingerprint;
  int64_t Timestamp = 0;
  friend bool operator==(const AppStateSyncKey&, const AppStateSyncKey&) = default;
};

struct AppStateMutationMAC {
  Bytes IndexMAC;
  Bytes ValueMAC;
  friend bool operator==(const AppStateMutationMAC&, const AppStateMutationMAC&) = default;
};

// The version and hash state of one app-state collection.
struct AppStateVersion {
  uint64_t Version = 0;
  Hash128 Hash{};
  friend bool operator==(const AppStateVersion&, const AppStateVersion&) = default;
};

struct ContactEntry {
  types::JID JID;
  std::string FirstName;
  std::string FullName;
  // (JID text, FirstName, FullName): one row of a bulk insert.
  std::vector<types::SqlValue> GetMassInsertValues() const;
};

struct RedactedPhoneEntry {
  types::JID JID;
  std::string RedactedPhone;
  // (JID text, RedactedPhone): one row of a bulk insert.
  std::vector<types::SqlValue> GetMassInsertValues() const;
};

struct LIDMapping {
  JID LID;
  JID PN;
  friend bool operator==(const LIDMapping&, const LIDMapping&) = default;
};

struct MessageSecretInsert {
  JID Chat;
  JID Sender;
  std::string ID;
  Bytes Secret;
};

struct PrivacyToken {
  JID User;
  Bytes Token;
  Time Timestamp;
  Time SenderTimestamp;
  friend bool operator==(const PrivacyToken&, const PrivacyToken&) = default;
};

struct BufferedEvent {
  std::optional<Bytes> Plaintext;  // absent once the event was handled
  Time InsertTime;
  Time ServerTime;
  friend bool operator==(const BufferedEvent&, const BufferedEvent&) = default;
};

// A pushed name change: whether it changed and the name before.
struct NameChange {
  bool Changed = false;
  std::string Previous;
  friend bool operator==(const NameChange&, const NameChange&) = default;
};

struct MessageSecret {
  Bytes Secret;
  JID Sender;  // the sender the secret was stored under
};

struct OutgoingEvent {
  std::string Format;
  Bytes Plaintext;
};

// Address strings ("user:device") of Signal peers mapped to their stored
// session bytes; a missing session maps to nullopt.
using SessionMap = std::map<std::string, std::optional<Bytes>>;

// ---- store interfaces ------------------------------------------------------

using Ctx = rt::Context;

class IdentityStore {
 public:
  virtual ~IdentityStore() = default;
  virtual Error PutIdentity(const Ctx& ctx, const std::string& address, const keys::Key32& key) = 0;
  virtual Error DeleteAllIdentities(const Ctx& ctx, const std::string& phone) = 0;
  virtual Error DeleteIdentity(const Ctx& ctx, const std::string& address) = 0;
  virtual Result<bool> IsTrustedIdentity(const Ctx& ctx, const std::string& address, const keys::Key32& key) = 0;
};

class SessionStore {
 public:
  virtual ~SessionStore() = default;
  virtual Result<std::optional<Bytes>> GetSession(const Ctx& ctx, const std::string& address) = 0;
  virtual Result<bool> HasSession(const Ctx& ctx, const std::string& address) = 0;
  virtual Result<SessionMap> GetManySessions(const Ctx& ctx, const std::vector<std::string>& addresses) = 0;
  virtual Error PutSession(const Ctx& ctx, const std::string& address, const Bytes& session) = 0;
  virtual Error PutManySessions(const Ctx& ctx, const std::map<std::string, Bytes>& sessions) = 0;
  virtual Error DeleteAllSessions(const Ctx& ctx, const std::string& phone) = 0;
  virtual Error DeleteSession(const Ctx& ctx, const std::string& address) = 0;
  virtual Error MigratePNToLID(const Ctx& ctx, const JID& pn, const JID& lid) = 0;
};

class PreKeyStore {
 public:
  virtual ~PreKeyStore() = default;
  virtual Result<std::vector<keys::PreKey>> GetOrGenPreKeys(const Ctx& ctx, uint32_t count) = 0;
  virtual Result<keys::PreKey> GenOnePreKey(const Ctx& ctx) = 0;
  virtual Result<std::optional<keys::PreKey>> GetPreKey(const Ctx& ctx, uint32_t id) = 0;
  virtual Error RemovePreKey(const Ctx& ctx, uint32_t id) = 0;
  virtual Error MarkPreKeysAsUploaded(const Ctx& ctx, uint32_t upToID) = 0;
  virtual Result<int> UploadedPreKeyCount(const Ctx& ctx) = 0;
};

class SenderKeyStore {
 public:
  virtual ~SenderKeyStore() = default;
  virtual Error PutSenderKey(const Ctx& ctx, const std::string& group, const std::string& user, const Bytes& session) = 0;
  virtual Result<std::optional<Bytes>> GetSenderKey(const Ctx& ctx, const std::string& group, const std::string& user) = 0;
};

class AppStateSyncKeyStore {
 public:
  virtual ~AppStateSyncKeyStore() = default;
  virtual Error PutAppStateSyncKey(const Ctx& ctx, const Bytes& id, const AppStateSyncKey& key) = 0;
  virtual Result<std::optional<AppStateSyncKey>> GetAppStateSyncKey(const Ctx& ctx, const Bytes& id) = 0;
  virtual Result<Bytes> GetLatestAppStateSyncKeyID(const Ctx& ctx) = 0;
  virtual Result<std::vector<AppStateSyncKey>> GetAllAppStateSyncKeys(const Ctx& ctx) = 0;
};

class AppStateStore {
 public:
  virtual ~AppStateStore() = default;
  virtual Error PutAppStateVersion(const Ctx& ctx, const std::string& name, uint64_t version, const Hash128& hash) = 0;
  virtual Result<AppStateVersion> GetAppStateVersion(const Ctx& ctx, const std::string& name) = 0;
  virtual Error DeleteAppStateVersion(const Ctx& ctx, const std::string& name) = 0;
  virtual Error PutAppStateMutationMACs(const Ctx& ctx, const std::string& name, uint64_t version,
                                        const std::vector<AppStateMutationMAC>& mutations) = 0;
  virtual Error DeleteAppStateMutationMACs(const Ctx& ctx, const std::string& name,
                                           const std::vector<Bytes>& indexMACs) = 0;
  virtual Result<std::optional<Bytes>> GetAppStateMutationMAC(const Ctx& ctx, const std::string& name,
                                                              const Bytes& indexMAC) = 0;
};

class ContactStore {
 public:
  virtual ~ContactStore() = default;
  virtual Result<NameChange> PutPushName(const Ctx& ctx, const JID& user, const std::string& pushName) = 0;
  virtual Result<NameChange> PutBusinessName(const Ctx& ctx, const JID& user, const std::string& businessName) = 0;
  virtual Error PutContactName(const Ctx& ctx, const JID& user, const std::string& fullName,
                               const std::string& firstName) = 0;
  virtual Error PutAllContactNames(const Ctx& ctx, const std::vector<ContactEntry>& contacts) = 0;
  virtual Error PutManyRedactedPhones(const Ctx& ctx, const std::vector<RedactedPhoneEntry>& entries) = 0;
  virtual Result<types::ContactInfo> GetContact(const Ctx& ctx, const JID& user) = 0;
  virtual Result<std::unordered_map<JID, types::ContactInfo>> GetAllContacts(const Ctx& ctx) = 0;
};

class ChatSettingsStore {
 public:
  virtual ~ChatSettingsStore() = default;
  virtual Error PutMutedUntil(const Ctx& ctx, const JID& chat, const Time& mutedUntil) = 0;
  virtual Error PutPinned(const Ctx& ctx, const JID& chat, bool pinned) = 0;
  virtual Error PutArchived(const Ctx& ctx, const JID& chat, bool archived) = 0;
  virtual Result<types::LocalChatSettings> GetChatSettings(const Ctx& ctx, const JID& chat) = 0;
  virtual Error PutWASARootSecretID(const Ctx& ctx, const JID& chat, const std::string& id) = 0;
  virtual Result<std::string> GetWASARootSecretID(const Ctx& ctx, const JID& chat) = 0;
};

class MsgSecretStore {
 public:
  virtual ~MsgSecretStore() = default;
  virtual Error PutMessageSecrets(const Ctx& ctx, const std::vector<MessageSecretInsert>& inserts) = 0;
  virtual Error PutMessageSecret(const Ctx& ctx, const JID& chat, const JID& sender, const std::string& id,
                                 const Bytes& secret) = 0;
  virtual Result<MessageSecret> GetMessageSecret(const Ctx& ctx, const JID& chat, const JID& sender,
                                                 const std::string& id) = 0;
};

class PrivacyTokenStore {
 public:
  virtual ~PrivacyTokenStore() = default;
  virtual Error PutPrivacyTokens(const Ctx& ctx, const std::vector<PrivacyToken>& tokens) = 0;
  virtual Result<std::optional<PrivacyToken>> GetPrivacyToken(const Ctx& ctx, const JID& user) = 0;
  virtual Result<int64_t> DeleteExpiredPrivacyTokens(const Ctx& ctx, const Time& cutoff) = 0;
};

class NCTSaltStore {
 public:
  virtual ~NCTSaltStore() = default;
  virtual Error PutNCTSalt(const Ctx& ctx, const Bytes& salt) = 0;
  virtual Result<Bytes> GetNCTSalt(const Ctx& ctx) = 0;
  virtual Error DeleteNCTSalt(const Ctx& ctx) = 0;
};

class EventBuffer {
 public:
  // Runs inside one database transaction; gets a context bound to it.
  using TxnFn = std::function<Error(const Ctx& ctx)>;

  virtual ~EventBuffer() = default;
  virtual Result<std::optional<BufferedEvent>> GetBufferedEvent(const Ctx& ctx, const Hash32& ciphertextHash) = 0;
  virtual Error PutBufferedEvent(const Ctx& ctx, const Hash32& ciphertextHash, const Bytes& plaintext,
                                 const Time& serverTimestamp) = 0;
  virtual Error DoDecryptionTxn(const Ctx& ctx, const TxnFn& fn) = 0;
  virtual Error ClearBufferedEventPlaintext(const Ctx& ctx, const Hash32& ciphertextHash) = 0;
  virtual Error DeleteOldBufferedHashes(const Ctx& ctx) = 0;
  virtual Result<OutgoingEvent> GetOutgoingEvent(const Ctx& ctx, const JID& chatJID, const JID& altChatJID,
                                                 const std::string& id) = 0;
  virtual Error AddOutgoingEvent(const Ctx& ctx, const JID& chatJID, const std::string& id,
                                 const std::string& format, const Bytes& plaintext) = 0;
  virtual Error DeleteOldOutgoingEvents(const Ctx& ctx) = 0;
};

class LIDStore {
 public:
  virtual ~LIDStore() = default;
  virtual Error PutManyLIDMappings(const Ctx& ctx, const std::vector<LIDMapping>& mappings) = 0;
  virtual Error PutLIDMapping(const Ctx& ctx, const JID& lid, const JID& jid) = 0;
  virtual Result<JID> GetPNForLID(const Ctx& ctx, const JID& lid) = 0;
  virtual Result<JID> GetLIDForPN(const Ctx& ctx, const JID& pn) = 0;
  virtual Result<types::JIDMap> GetManyLIDsForPNs(const Ctx& ctx, const std::vector<JID>& pns) = 0;
};

class Device;

// Saves and deletes devices; saving may attach the stores of a device that
// has none yet, so both take the device to change.
class DeviceContainer {
 public:
  virtual ~DeviceContainer() = default;
  virtual Error PutDevice(const Ctx& ctx, Device& device) = 0;
  virtual Error DeleteDevice(const Ctx& ctx, Device& device) = 0;
};

// The twelve session-specific stores in one.
class AllSessionSpecificStores : public IdentityStore,
                                 public SessionStore,
                                 public PreKeyStore,
                                 public SenderKeyStore,
                                 public AppStateSyncKeyStore,
                                 public AppStateStore,
                                 public ContactStore,
                                 public ChatSettingsStore,
                                 public MsgSecretStore,
                                 public PrivacyTokenStore,
                                 public NCTSaltStore,
                                 public EventBuffer {};

// Answers every operation with `Error` and empty results, but for the event
// buffer's writes and prunes, which succeed doing nothing, `GetBufferedEvent`
// and `GetOutgoingEvent`, which find nothing, and `DoDecryptionTxn`, which
// runs the function as given. A deleted device's stores are one of these.
class NoopStore final : public AllSessionSpecificStores, public LIDStore, public DeviceContainer {
 public:
  explicit NoopStore(Error error) : Error_(std::move(error)) {}
  const Error& GetError() const { return Error_; }

  Error PutIdentity(const Ctx&, const std::string&, const keys::Key32&) override;
  Error DeleteAllIdentities(const Ctx&, const std::string&) override;
  Error DeleteIdentity(const Ctx&, const std::string&) override;
  Result<bool> IsTrustedIdentity(const Ctx&, const std::string&, const keys::Key32&) override;

  Result<std::optional<Bytes>> GetSession(const Ctx&, const std::string&) override;
  Result<bool> HasSession(const Ctx&, const std::string&) override;
  Result<SessionMap> GetManySessions(const Ctx&, const std::vector<std::string>&) override;
  Error PutSession(const Ctx&, const std::string&, const Bytes&) override;
  Error PutManySessions(const Ctx&, const std::map<std::string, Bytes>&) override;
  Error DeleteAllSessions(const Ctx&, const std::string&) override;
  Error DeleteSession(const Ctx&, const std::string&) override;
  Error MigratePNToLID(const Ctx&, const JID&, const JID&) override;

  Result<std::vector<keys::PreKey>> GetOrGenPreKeys(const Ctx&, uint32_t) override;
  Result<keys::PreKey> GenOnePreKey(const Ctx&) override;
  Result<std::optional<keys::PreKey>> GetPreKey(const Ctx&, uint32_t) override;
  Error RemovePreKey(const Ctx&, uint32_t) override;
  Error MarkPreKeysAsUploaded(const Ctx&, uint32_t) override;
  Result<int> UploadedPreKeyCount(const Ctx&) override;

  Error PutSenderKey(const Ctx&, const std::string&, const std::string&, const Bytes&) override;
  Result<std::optional<Bytes>> GetSenderKey(const Ctx&, const std::string&, const std::string&) override;

  Error PutAppStateSyncKey(const Ctx&, const Bytes&, const AppStateSyncKey&) override;
  Result<std::optional<AppStateSyncKey>> GetAppStateSyncKey(const Ctx&, const Bytes&) override;
  Result<Bytes> GetLatestAppStateSyncKeyID(const Ctx&) override;
  Result<std::vector<AppStateSyncKey>> GetAllAppStateSyncKeys(const Ctx&) override;

  Error PutAppStateVersion(const Ctx&, const std::string&, uint64_t, const Hash128&) override;
  Result<AppStateVersion> GetAppStateVersion(const Ctx&, const std::string&) override;
  Error DeleteAppStateVersion(const Ctx&, const std::string&) override;
  Error PutAppStateMutationMACs(const Ctx&, const std::string&, uint64_t,
                                const std::vector<AppStateMutationMAC>&) override;
  Error DeleteAppStateMutationMACs(const Ctx&, const std::string&, const std::vector<Bytes>&) override;
  Result<std::optional<Bytes>> GetAppStateMutationMAC(const Ctx&, const std::string&, const Bytes&) override;

  Result<NameChange> PutPushName(const Ctx&, const JID&, const std::string&) override;
  Result<NameChange> PutBusinessName(const Ctx&, const JID&, const std::string&) override;
  Error PutContactName(const Ctx&, const JID&, const std::string&, const std::string&) override;
  Error PutAllContactNames(const Ctx&, const std::vector<ContactEntry>&) override;
  Error PutManyRedactedPhones(const Ctx&, const std::vector<RedactedPhoneEntry>&) override;
  Result<types::ContactInfo> GetContact(const Ctx&, const JID&) override;
  Result<std::unordered_map<JID, types::ContactInfo>> GetAllContacts(const Ctx&) override;

  Error PutMutedUntil(const Ctx&, const JID&, const Time&) override;
  Error PutPinned(const Ctx&, const JID&, bool) override;
  Error PutArchived(const Ctx&, const JID&, bool) override;
  Result<types::LocalChatSettings> GetChatSettings(const Ctx&, const JID&) override;
  Error PutWASARootSecretID(const Ctx&, const JID&, const std::string&) override;
  Result<std::string> GetWASARootSecretID(const Ctx&, const JID&) override;

  Error PutMessageSecrets(const Ctx&, const std::vector<MessageSecretInsert>&) override;
  Error PutMessageSecret(const Ctx&, const JID&, const JID&, const std::string&, const Bytes&) override;
  Result<MessageSecret> GetMessageSecret(const Ctx&, const JID&, const JID&, const std::string&) override;

  Error PutPrivacyTokens(const Ctx&, const std::vector<PrivacyToken>&) override;
  Result<std::optional<PrivacyToken>> GetPrivacyToken(const Ctx&, const JID&) override;
  Result<int64_t> DeleteExpiredPrivacyTokens(const Ctx&, const Time&) override;

  Error PutNCTSalt(const Ctx&, const Bytes&) override;
  Result<Bytes> GetNCTSalt(const Ctx&) override;
  Error DeleteNCTSalt(const Ctx&) override;

  Result<std::optional<BufferedEvent>> GetBufferedEvent(const Ctx&, const Hash32&) override;
  Error PutBufferedEvent(const Ctx&, const Hash32&, const Bytes&, const Time&) override;
  Error DoDecryptionTxn(const Ctx& ctx, const TxnFn& fn) override;
  Error ClearBufferedEventPlaintext(const Ctx&, const Hash32&) override;
  Error DeleteOldBufferedHashes(const Ctx&) override;
  Result<OutgoingEvent> GetOutgoingEvent(const Ctx&, const JID&, const JID&, const std::string&) override;
  Error AddOutgoingEvent(const Ctx&, const JID&, const std::string&, const std::string&, const Bytes&) override;
  Error DeleteOldOutgoingEvents(const Ctx&) override;

  Error PutManyLIDMappings(const Ctx&, const std::vector<LIDMapping>&) override;
  Error PutLIDMapping(const Ctx&, const JID&, const JID&) override;
  Result<JID> GetPNForLID(const Ctx&, const JID&) override;
  Result<JID> GetLIDForPN(const Ctx&, const JID&) override;
  Result<types::JIDMap> GetManyLIDsForPNs(const Ctx&, const std::vector<JID>&) override;

  Error PutDevice(const Ctx&, Device&) override;
  Error DeleteDevice(const Ctx&, Device&) override;

 private:
  Error Error_;
};

// ---- Signal records as they cross the adapter --------------------------------

// A session or sender-key record in the Signal library's own serialised form.
// Empty data is the library's fresh record (no state yet).
struct SignalRecord {
  Bytes Data;
  bool IsFresh() const { return Data.empty(); }
  friend bool operator==(const SignalRecord&, const SignalRecord&) = default;
};

// The key pair the Signal library reads: the public key with its type byte
// (33 bytes), the private key bare (32 bytes).
struct SignalIdentityKeyPair {
  Bytes Public;
  keys::Key32 Private{};
};

// The name of a sender key: group and the sender's Signal address.
struct SenderKeyName {
  std::string GroupID;
  types::SignalProtocolAddress Sender;
};

// The address string of a Signal peer: "name:device".
std::string SignalAddressString(const types::SignalProtocolAddress& address);

// ---- the device ---------------------------------------------------------------

class Device {
 public:
  log::LoggerPtr Log;

  keys::KeyPair NoiseKey;
  keys::KeyPair IdentityKey;
  keys::PreKey SignedPreKey;
  uint32_t RegistrationID = 0;
  Bytes AdvSecretKey;

  std::optional<JID> ID;
  JID LID;
  std::shared_ptr<WAAdv::ADVSignedDeviceIdentity> Account;
  std::string Platform;
  std::string BusinessName;
  std::string PushName;
  int64_t LIDMigrationTimestamp = 0;
  std::string CompanionMetaNonce;
  std::array<uint8_t, 16> FacebookUUID{};

  bool Initialized = false;
  bool Deleted = false;

  std::shared_ptr<IdentityStore> Identities;
  std::shared_ptr<SessionStore> Sessions;
  std::shared_ptr<PreKeyStore> PreKeys;
  std::shared_ptr<SenderKeyStore> SenderKeys;
  std::shared_ptr<AppStateSyncKeyStore> AppStateKeys;
  std::shared_ptr<AppStateStore> AppState;
  std::shared_ptr<ContactStore> Contacts;
  std::shared_ptr<ChatSettingsStore> ChatSettings;
  std::shared_ptr<MsgSecretStore> MsgSecrets;
  std::shared_ptr<PrivacyTokenStore> PrivacyTokens;
  std::shared_ptr<NCTSaltStore> NCTSalt;
  std::shared_ptr<store::EventBuffer> EventBuffer;
  std::shared_ptr<LIDStore> LIDs;
  std::shared_ptr<DeviceContainer> Container;

  // `ErrDeviceDeleted` once deleted, `ErrNoDeviceContainer` without a
  // container, else the container's PutDevice.
  Error Save(const Ctx& ctx);
  // Deletes the device through its container once; the session-specific
  // stores then answer `ErrDeviceDeleted`, LIDs and Container stay. Without a
  // container: `ErrNoDeviceContainer`, the device unchanged.
  Error Delete(const Ctx& ctx);
  JID GetJID() const;
  JID GetLID() const;
  // The LID of a phone-number JID or the phone number of a LID; any other
  // server gives the empty JID and no error.
  Result<JID> GetAltJID(const Ctx& ctx, const JID& jid);
  void SetAllStores(const std::shared_ptr<AllSessionSpecificStores>& stores);

  // The login payload when the device has an ID, else the registration
  // payload (clientpayload.h). A present but empty ID throws std::logic_error.
  std::unique_ptr<WAWebProtobufsWa6::ClientPayload> GetClientPayload() const;

  // ---- Signal store operations (signal.cpp) --------------------------------
  SignalIdentityKeyPair GetIdentityKeyPair() const;
  uint32_t GetLocalRegistrationID() const { return RegistrationID; }
  // Identity keys arrive with their type byte (33 bytes) and are stored bare.
  Error SaveIdentity(const Ctx& ctx, const types::SignalProtocolAddress& address, const Bytes& identityKey);
  Result<bool> IsTrustedIdentity(const Ctx& ctx, const types::SignalProtocolAddress& address,
                                 const Bytes& identityKey);
  // The library's pre-key record (serialised), nullopt when none is stored.
  Result<std::optional<Bytes>> LoadPreKey(const Ctx& ctx, uint32_t id);
  Error RemovePreKey(const Ctx& ctx, uint32_t id);
  Result<SignalRecord> LoadSession(const Ctx& ctx, const types::SignalProtocolAddress& address);
  Error StoreSession(const Ctx& ctx, const types::SignalProtocolAddress& address, const SignalRecord& record);
  Result<bool> ContainsSession(const Ctx& ctx, const types::SignalProtocolAddress& address);
  // The library's signed pre-key record of the device's own signed pre-key
  // (timestamp 0); nullopt for any other ID.
  Result<std::optional<Bytes>> LoadSignedPreKey(const Ctx& ctx, uint32_t id);
  Error StoreSenderKey(const Ctx& ctx, const SenderKeyName& name, const SignalRecord& record);
  Result<SignalRecord> LoadSenderKey(const Ctx& ctx, const SenderKeyName& name);

  // Loads the sessions of `addresses` in one call into a cache carried by
  // the returned context; LoadSession and StoreSession then work on the cache
  // until PutCachedSessions writes the changed ones back in one call. The map
  // tells which addresses had a stored session (unreadable ones are left out).
  struct CachedSessions {
    std::map<std::string, bool> Found;
    rt::Ctx Context;
  };
  Result<CachedSessions> WithCachedSessions(const Ctx& ctx, const std::vector<std::string>& addresses);
  Error PutCachedSessions(const Ctx& ctx);
};

}  // namespace tobrin::store
