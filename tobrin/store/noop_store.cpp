/*
 * Implements the store interfaces without keeping any data. Most operations ignore their arguments
 * and return the member `Error_`, with an empty or default value beside it where a result is
 * expected. The buffer and outgoing-event operations differ: they report success and find nothing,
 * and the transaction wrapper runs its function directly. `Error_` must therefore hold a real
 * error before use, since with a default `Error` the writes would look successful while dropping
 * their data.
 */
#include "tobrin/store/store.h"

namespace tobrin::store {

Error NoopStore::PutIdentity(const Ctx&, const std::string&, const keys::Key32&) { return Error_; }
Error NoopStore::DeleteAllIdentities(const Ctx&, const std::string&) { return Error_; }
Error NoopStore::DeleteIdentity(const Ctx&, const std::string&) { return Error_; }
// The false comes with an error, so a caller must check the error first; read alone, it would look
// like a changed identity.
Result<bool> NoopStore::IsTrustedIdentity(const Ctx&, const std::string&, const keys::Key32&) {
  return {false, Error_};
}

// Here nullopt does not mean "no session": the error beside it says that the question was not
// answered.
Result<std::optional<Bytes>> NoopStore::GetSession(const Ctx&, const std::string&) {
  return {std::nullopt, Error_};
}
Result<bool> NoopStore::HasSession(const Ctx&, const std::string&) { return {false, Error_}; }
// The map has no entry for any requested address, so code that indexes it without checking the
// error would find nothing to use.
Result<SessionMap> NoopStore::GetManySessions(const Ctx&, const std::vector<std::string>&) {
  return {SessionMap{}, Error_};
}
Error NoopStore::PutSession(const Ctx&, const std::string&, const Bytes&) { return Error_; }
// An empty batch gets the error too, because the map is never looked at.
Error NoopStore::PutManySessions(const Ctx&, const std::map<std::string, Bytes>&) { return Error_; }
Error NoopStore::DeleteAllSessions(const Ctx&, const std::string&) { return Error_; }
Error NoopStore::DeleteSession(const Ctx&, const std::string&) { return Error_; }
Error NoopStore::MigratePNToLID(const Ctx&, const JID&, const JID&) { return Error_; }

// The count is ignored: a request for 30 keys gives an empty vector and the error, not 30 blank
// keys.
Result<std::vector<keys::PreKey>> NoopStore::GetOrGenPreKeys(const Ctx&, uint32_t) {
  return {std::vector<keys::PreKey>{}, Error_};
}
// The key is only a default value to fill the result. `BuildSession` shows the expected use: it
// tests the result and returns its error before reading `Pub` or `KeyID`.
Result<keys::PreKey> NoopStore::GenOnePreKey(const Ctx&) { return {keys::PreKey{}, Error_}; }
Result<std::optional<keys::PreKey>> NoopStore::GetPreKey(const Ctx&, uint32_t) { return {std::nullopt, Error_}; }
Error NoopStore::RemovePreKey(const Ctx&, uint32_t) { return Error_; }
Error NoopStore::MarkPreKeysAsUploaded(const Ctx&, uint32_t) { return Error_; }
// This 0 is not a count of uploaded keys. Taken without its error, it could set off a needless
// upload.
Result<int> NoopStore::UploadedPreKeyCount(const Ctx&) { return {0, Error_}; }

Error NoopStore::PutSenderKey(const Ctx&, const std::string&, const std::string&, const Bytes&) { return Error_; }
Result<std::optional<Bytes>> NoopStore::GetSenderKey(const Ctx&, const std::string&, const std::string&) {
  return {std::nullopt, Error_};
}

Error NoopStore::PutAppStateSyncKey(const Ctx&, const Bytes&, const AppStateSyncKey&) { return Error_; }
Result<std::optional<AppStateSyncKey>> NoopStore::GetAppStateSyncKey(const Ctx&, const Bytes&) {
  return {std::nullopt, Error_};
}
// The four operations nothing calls on a deleted device answer the same error.
Result<Bytes> NoopStore::GetLatestAppStateSyncKeyID(const Ctx&) { return {Bytes{}, Error_}; }
Result<std::vector<AppStateSyncKey>> NoopStore::GetAllAppStateSyncKeys(const Ctx&) {
  return {std::vector<AppStateSyncKey>{}, Error_};
}

Error NoopStore::PutAppStateVersion(const Ctx&, const std::string&, uint64_t, const Hash128&) { return Error_; }
// A default version beside the error is not a starting state to sync from.
Result<AppStateVersion> NoopStore::GetAppStateVersion(const Ctx&, const std::string&) {
  return {AppStateVersion{}, Error_};
}
Error NoopStore::DeleteAppStateVersion(const Ctx&, const std::string&) { return Error_; }
Error NoopStore::PutAppStateMutationMACs(const Ctx&, const std::string&, uint64_t,
                                         const std::vector<AppStateMutationMAC>&) {
  return Error_;
}
Error NoopStore::DeleteAppStateMutationMACs(const Ctx&, const std::string&, const std::vector<Bytes>&) {
  return Error_;
}
Result<std::optional<Bytes>> NoopStore::GetAppStateMutationMAC(const Ctx&, const std::string&, const Bytes&) {
  return {std::nullopt, Error_};
}

// The default `NameChange` says nothing about whether the name differed, as no earlier name was
// compared.
Result<NameChange> NoopStore::PutPushName(const Ctx&, const JID&, const std::string&) {
  return {NameChange{}, Error_};
}
Result<NameChange> NoopStore::PutBusinessName(const Ctx&, const JID&, const std::string&) {
  return {NameChange{}, Error_};
}
Error NoopStore::PutContactName(const Ctx&, const JID&, const std::string&, const std::string&) { return Error_; }
Error NoopStore::PutAllContactNames(const Ctx&, const std::vector<ContactEntry>&) { return Error_; }
Error NoopStore::PutManyRedactedPhones(const Ctx&, const std::vector<RedactedPhoneEntry>&) { return Error_; }
Result<types::ContactInfo> NoopStore::GetContact(const Ctx&, const JID&) { return {types::ContactInfo{}, Error_}; }
// The empty map stands for a failed read, not for an account without contacts.
Result<std::unordered_map<JID, types::ContactInfo>> NoopStore::GetAllContacts(const Ctx&) {
  return {std::unordered_map<JID, types::ContactInfo>{}, Error_};
}

Error NoopStore::PutMutedUntil(const Ctx&, const JID&, const Time&) { return Error_; }
Error NoopStore::PutPinned(const Ctx&, const JID&, bool) { return Error_; }
Error NoopStore::PutArchived(const Ctx&, const JID&, bool) { return Error_; }
// Default settings accompany the error and must not be taken for the chat's real mute, pin or
// archive state.
Result<types::LocalChatSettings> NoopStore::GetChatSettings(const Ctx&, const JID&) {
  return {types::LocalChatSettings{}, Error_};
}
Error NoopStore::PutWASARootSecretID(const Ctx&, const JID&, const std::string&) { return Error_; }
Result<std::string> NoopStore::GetWASARootSecretID(const Ctx&, const JID&) { return {std::string{}, Error_}; }

Error NoopStore::PutMessageSecrets(const Ctx&, const std::vector<MessageSecretInsert>&) { return Error_; }
Error NoopStore::PutMessageSecret(const Ctx&, const JID&, const JID&, const std::string&, const Bytes&) {
  return Error_;
}
// As with the other reads, the default secret is unusable and the error decides.
// `GetOutgoingEvent` below differs: there the default value comes back as a success.
Result<MessageSecret> NoopStore::GetMessageSecret(const Ctx&, const JID&, const JID&, const std::string&) {
  return {MessageSecret{}, Error_};
}

Error NoopStore::PutPrivacyTokens(const Ctx&, const std::vector<PrivacyToken>&) { return Error_; }
Result<std::optional<PrivacyToken>> NoopStore::GetPrivacyToken(const Ctx&, const JID&) {
  return {std::nullopt, Error_};
}
// The type is spelled out so that the value matches the result's `int64_t`; a bare 0 would be an
// int.
Result<int64_t> NoopStore::DeleteExpiredPrivacyTokens(const Ctx&, const Time&) { return {int64_t{0}, Error_}; }

Error NoopStore::PutNCTSalt(const Ctx&, const Bytes&) { return Error_; }
Result<Bytes> NoopStore::GetNCTSalt(const Ctx&) { return {Bytes{}, Error_}; }
Error NoopStore::DeleteNCTSalt(const Ctx&) { return Error_; }

// The event buffer of a deleted device keeps decryption going: nothing is
// buffered, nothing fails.
Result<std::optional<BufferedEvent>> NoopStore::GetBufferedEvent(const Ctx&, const Hash32&) {
  // A success holding an empty optional, which reads as "not seen before". Returning nullopt with
  // `Error_`, as `GetSession` does, would make the lookup itself fail.
  return std::optional<BufferedEvent>{};
}
// The default `Error` means success, yet the plaintext is dropped: a later `GetBufferedEvent` with
// the same hash still finds nothing, so repeats are not recognised here.
Error NoopStore::PutBufferedEvent(const Ctx&, const Hash32&, const Bytes&, const Time&) { return {}; }
// Calls `fn` once with the caller's own context and passes its result on unchanged. There is no
// rollback, and calls that `fn` makes to this store's session or key methods still return
// `Error_`.
Error NoopStore::DoDecryptionTxn(const Ctx& ctx, const TxnFn& fn) { return fn(ctx); }
Error NoopStore::ClearBufferedEventPlaintext(const Ctx&, const Hash32&) { return {}; }
Error NoopStore::DeleteOldBufferedHashes(const Ctx&) { return {}; }
// Reports a miss as a default event without an error, so the caller has to inspect the event
// itself to see that nothing was found.
Result<OutgoingEvent> NoopStore::GetOutgoingEvent(const Ctx&, const JID&, const JID&, const std::string&) {
  return OutgoingEvent{};
}
// Accepts the event and forgets it, in step with `GetOutgoingEvent`, which never finds one.
Error NoopStore::AddOutgoingEvent(const Ctx&, const JID&, const std::string&, const std::string&, const Bytes&) {
  return {};
}
Error NoopStore::DeleteOldOutgoingEvents(const Ctx&) { return {}; }

// From here on the error answers apply again, even for an empty list of mappings.
Error NoopStore::PutManyLIDMappings(const Ctx&, const std::vector<LIDMapping>&) { return Error_; }
Error NoopStore::PutLIDMapping(const Ctx&, const JID&, const JID&) { return Error_; }
Result<JID> NoopStore::GetPNForLID(const Ctx&, const JID&) { return {JID{}, Error_}; }
Result<JID> NoopStore::GetLIDForPN(const Ctx&, const JID&) { return {JID{}, Error_}; }
// The empty map does not show that the phones have no LID; the error beside it takes precedence.
Result<types::JIDMap> NoopStore::GetManyLIDsForPNs(const Ctx&, const std::vector<JID>&) {
  return {types::JIDMap{}, Error_};
}

// The device is passed by mutable reference but is left unchanged, both here and in
// `DeleteDevice`.
Error NoopStore::PutDevice(const Ctx&, Device&) { return Error_; }
Error NoopStore::DeleteDevice(const Ctx&, Device&) { return Error_; }

}  // namespace tobrin::store
