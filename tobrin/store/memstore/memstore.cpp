#include "tobrin/store/memstore/memstore.h"

#include <algorithm>

namespace tobrin::store::memstore {
namespace {

using Lock = std::lock_guard<std::mutex>;

bool starts_with_phone(const std::string& address, const std::string& phone) {
  return address.size() > phone.size() && address.compare(0, phone.size(), phone) == 0 &&
         address[phone.size()] == ':';
}

template <class M>
void erase_phone(M& map, const std::string& phone) {
  for (auto it = map.begin(); it != map.end();) it = starts_with_phone(it->first, phone) ? map.erase(it) : std::next(it);
}

// Moves the entries under `from:` to `to:`, keeping the device part.
template <class M>
void move_prefix(M& map, const std::string& from, const std::string& to) {
  std::vector<typename M::key_type> old;
  for (const auto& [k, v] : map)
    if (starts_with_phone(k, from)) old.push_back(k);
  for (const auto& k : old) {
    map[to + k.substr(from.size())] = map[k];
    map.erase(k);
  }
}

}  // namespace

Error MemStore::PutIdentity(const Ctx&, const std::string& address, const keys::Key32& key) {
  Lock l(mu_);
  identities_[address] = key;
  return {};
}
Error MemStore::DeleteAllIdentities(const Ctx&, const std::string& phone) {
  Lock l(mu_);
  erase_phone(identities_, phone);
  return {};
}
Error MemStore::DeleteIdentity(const Ctx&, const std::string& address) {
  Lock l(mu_);
  identities_.erase(address);
  return {};
}
Result<bool> MemStore::IsTrustedIdentity(const Ctx&, const std::string& address, const keys::Key32& key) {
  Lock l(mu_);
  auto it = identities_.find(address);
  return it == identities_.end() || it->second == key;
}

Result<std::optional<Bytes>> MemStore::GetSession(const Ctx&, const std::string& address) {
  Lock l(mu_);
  auto it = sessions_.find(address);
  if (it == sessions_.end()) return std::optional<Bytes>{};
  return std::optional<Bytes>(it->second);
}
Result<bool> MemStore::HasSession(const Ctx&, const std::string& address) {
  Lock l(mu_);
  return sessions_.count(address) > 0;
}
Result<SessionMap> MemStore::GetManySessions(const Ctx&, const std::vector<std::string>& addresses) {
  Lock l(mu_);
  SessionMap out;
  for (const auto& a : addresses) {
    auto it = sessions_.find(a);
    out[a] = it == sessions_.end() ? std::nullopt : std::optional<Bytes>(it->second);
  }
  return out;
}
Error MemStore::PutSession(const Ctx&, const std::string& address, const Bytes& session) {
  Lock l(mu_);
  sessions_[address] = session;
  return {};
}
Error MemStore::PutManySessions(const Ctx&, const std::map<std::string, Bytes>& sessions) {
  Lock l(mu_);
  for (const auto& [a, s] : sessions) sessions_[a] = s;
  return {};
}
Error MemStore::DeleteAllSessions(const Ctx&, const std::string& phone) {
  Lock l(mu_);
  erase_phone(sessions_, phone);
  return {};
}
Error MemStore::DeleteSession(const Ctx&, const std::string& address) {
  Lock l(mu_);
  sessions_.erase(address);
  return {};
}
Error MemStore::MigratePNToLID(const Ctx&, const JID& pn, const JID& lid) {
  Lock l(mu_);
  std::string from = pn.SignalAddressUser(), to = lid.SignalAddressUser();
  move_prefix(sessions_, from, to);
  move_prefix(identities_, from, to);
  std::vector<std::pair<std::string, std::string>> old;
  for (const auto& [k, v] : sender_keys_)
    if (starts_with_phone(k.second, from)) old.push_back(k);
  for (const auto& k : old) {
    sender_keys_[{k.first, to + k.second.substr(from.size())}] = sender_keys_[k];
    sender_keys_.erase(k);
  }
  return {};
}

keys::PreKey MemStore::gen_locked() {
  keys::PreKey key = keys::NewPreKey(next_prekey_id_++);
  prekeys_[key.KeyID] = Prekey{key, false};
  return key;
}
Result<std::vector<keys::PreKey>> MemStore::GetOrGenPreKeys(const Ctx&, uint32_t count) {
  Lock l(mu_);
  std::vector<keys::PreKey> out;
  for (const auto& [id, p] : prekeys_)
    if (!p.uploaded && out.size() < count) out.push_back(p.key);
  while (out.size() < count) out.push_back(gen_locked());
  return out;
}
Result<keys::PreKey> MemStore::GenOnePreKey(const Ctx&) {
  Lock l(mu_);
  return gen_locked();
}
Result<std::optional<keys::PreKey>> MemStore::GetPreKey(const Ctx&, uint32_t id) {
  Lock l(mu_);
  auto it = prekeys_.find(id);
  if (it == prekeys_.end()) return std::optional<keys::PreKey>{};
  return std::optional<keys::PreKey>(it->second.key);
}
Error MemStore::RemovePreKey(const Ctx&, uint32_t id) {
  Lock l(mu_);
  prekeys_.erase(id);
  return {};
}
Error MemStore::MarkPreKeysAsUploaded(const Ctx&, uint32_t upToID) {
  Lock l(mu_);
  for (auto& [id, p] : prekeys_)
    if (id <= upToID) p.uploaded = true;
  return {};
}
Result<int> MemStore::UploadedPreKeyCount(const Ctx&) {
  Lock l(mu_);
  return static_cast<int>(std::count_if(prekeys_.begin(), prekeys_.end(), [](const auto& e) { return e.second.uploaded; }));
}

Error MemStore::PutSenderKey(const Ctx&, const std::string& group, const std::string& user, const Bytes& session) {
  Lock l(mu_);
  sender_keys_[{group, user}] = session;
  return {};
}
Result<std::optional<Bytes>> MemStore::GetSenderKey(const Ctx&, const std::string& group, const std::string& user) {
  Lock l(mu_);
  auto it = sender_keys_.find({group, user});
  if (it == sender_keys_.end()) return std::optional<Bytes>{};
  return std::optional<Bytes>(it->second);
}

Error MemStore::PutAppStateSyncKey(const Ctx&, const Bytes& id, const AppStateSyncKey& key) {
  Lock l(mu_);
  sync_keys_[id] = key;
  return {};
}
Result<std::optional<AppStateSyncKey>> MemStore::GetAppStateSyncKey(const Ctx&, const Bytes& id) {
  Lock l(mu_);
  auto it = sync_keys_.find(id);
  if (it == sync_keys_.end()) return std::optional<AppStateSyncKey>{};
  return std::optional<AppStateSyncKey>(it->second);
}
Result<Bytes> MemStore::GetLatestAppStateSyncKeyID(const Ctx&) {
  Lock l(mu_);
  const std::pair<const Bytes, AppStateSyncKey>* latest = nullptr;
  for (const auto& e : sync_keys_)
    if (!latest || e.second.Timestamp > latest->second.Timestamp) latest = &e;
  return latest ? latest->first : Bytes{};
}
Result<std::vector<AppStateSyncKey>> MemStore::GetAllAppStateSyncKeys(const Ctx&) {
  Lock l(mu_);
  std::vector<AppStateSyncKey> out;
  for (const auto& [id, k] : sync_keys_) out.push_back(k);
  return out;
}

Error MemStore::PutAppStateVersion(const Ctx&, const std::string& name, uint64_t version, const Hash128& hash) {
  Lock l(mu_);
  app_state_versions_[name] = AppStateVersion{version, hash};
  return {};
}
Result<AppStateVersion> MemStore::GetAppStateVersion(const Ctx&, const std::string& name) {
  Lock l(mu_);
  auto it = app_state_versions_.find(name);
  return it == app_state_versions_.end() ? AppStateVersion{} : it->second;
}
Error MemStore::DeleteAppStateVersion(const Ctx&, const std::string& name) {
  Lock l(mu_);
  app_state_versions_.erase(name);
  return {};
}
Error MemStore::PutAppStateMutationMACs(const Ctx&, const std::string& name, uint64_t,
                                        const std::vector<AppStateMutationMAC>& mutations) {
  Lock l(mu_);
  for (const auto& m : mutations) mutation_macs_[{name, m.IndexMAC}] = m.ValueMAC;
  return {};
}
Error MemStore::DeleteAppStateMutationMACs(const Ctx&, const std::string& name, const std::vector<Bytes>& indexMACs) {
  Lock l(mu_);
  for (const auto& i : indexMACs) mutation_macs_.erase({name, i});
  return {};
}
Result<std::optional<Bytes>> MemStore::GetAppStateMutationMAC(const Ctx&, const std::string& name,
                                                              const Bytes& indexMAC) {
  Lock l(mu_);
  auto it = mutation_macs_.find({name, indexMAC});
  if (it == mutation_macs_.end()) return std::optional<Bytes>{};
  return std::optional<Bytes>(it->second);
}

Result<NameChange> MemStore::PutPushName(const Ctx&, const JID& user, const std::string& pushName) {
  Lock l(mu_);
  auto& c = contacts_[user.String()];
  c.Found = true;
  if (c.PushName == pushName) return NameChange{false, ""};
  NameChange change{true, c.PushName};
  c.PushName = pushName;
  return change;
}
Result<NameChange> MemStore::PutBusinessName(const Ctx&, const JID& user, const std::string& businessName) {
  Lock l(mu_);
  auto& c = contacts_[user.String()];
  c.Found = true;
  if (c.BusinessName == businessName) return NameChange{false, ""};
  NameChange change{true, c.BusinessName};
  c.BusinessName = businessName;
  return change;
}
Error MemStore::PutContactName(const Ctx&, const JID& user, const std::string& fullName,
                               const std::string& firstName) {
  Lock l(mu_);
  auto& c = contacts_[user.String()];
  c.Found = true;
  c.FullName = fullName;
  c.FirstName = firstName;
  return {};
}
Error MemStore::PutAllContactNames(const Ctx& ctx, const std::vector<ContactEntry>& contacts) {
  for (const auto& e : contacts) PutContactName(ctx, e.JID, e.FullName, e.FirstName);
  return {};
}
Error MemStore::PutManyRedactedPhones(const Ctx&, const std::vector<RedactedPhoneEntry>& entries) {
  Lock l(mu_);
  for (const auto& e : entries) {
    auto& c = contacts_[e.JID.String()];
    c.Found = true;
    c.RedactedPhone = e.RedactedPhone;
  }
  return {};
}
Result<types::ContactInfo> MemStore::GetContact(const Ctx&, const JID& user) {
  Lock l(mu_);
  auto it = contacts_.find(user.String());
  return it == contacts_.end() ? types::ContactInfo{} : it->second;
}
Result<std::unordered_map<JID, types::ContactInfo>> MemStore::GetAllContacts(const Ctx&) {
  Lock l(mu_);
  std::unordered_map<JID, types::ContactInfo> out;
  for (const auto& [text, info] : contacts_) {
    auto jid = types::ParseJID(text);
    if (jid) out[*jid] = info;
  }
  return out;
}

Error MemStore::PutMutedUntil(const Ctx&, const JID& chat, const Time& mutedUntil) {
  Lock l(mu_);
  auto& s = chat_settings_[chat.String()];
  s.Found = true;
  s.MutedUntil = mutedUntil;
  return {};
}
Error MemStore::PutPinned(const Ctx&, const JID& chat, bool pinned) {
  Lock l(mu_);
  auto& s = chat_settings_[chat.String()];
  s.Found = true;
  s.Pinned = pinned;
  return {};
}
Error MemStore::PutArchived(const Ctx&, const JID& chat, bool archived) {
  Lock l(mu_);
  auto& s = chat_settings_[chat.String()];
  s.Found = true;
  s.Archived = archived;
  return {};
}
Result<types::LocalChatSettings> MemStore::GetChatSettings(const Ctx&, const JID& chat) {
  Lock l(mu_);
  auto it = chat_settings_.find(chat.String());
  return it == chat_settings_.end() ? types::LocalChatSettings{} : it->second;
}
Error MemStore::PutWASARootSecretID(const Ctx&, const JID& chat, const std::string& id) {
  Lock l(mu_);
  root_secret_ids_[chat.String()] = id;
  return {};
}
Result<std::string> MemStore::GetWASARootSecretID(const Ctx&, const JID& chat) {
  Lock l(mu_);
  auto it = root_secret_ids_.find(chat.String());
  return it == root_secret_ids_.end() ? std::string{} : it->second;
}

Error MemStore::PutMessageSecrets(const Ctx& ctx, const std::vector<MessageSecretInsert>& inserts) {
  for (const auto& i : inserts) PutMessageSecret(ctx, i.Chat, i.Sender, i.ID, i.Secret);
  return {};
}
Error MemStore::PutMessageSecret(const Ctx&, const JID& chat, const JID& sender, const std::string& id,
                                 const Bytes& secret) {
  Lock l(mu_);
  secrets_.try_emplace({chat.ToNonAD().String(), sender.ToNonAD().String(), id}, secret);
  return {};
}
Result<MessageSecret> MemStore::GetMessageSecret(const Ctx&, const JID& chat, const JID& sender,
                                                 const std::string& id) {
  Lock l(mu_);
  auto it = secrets_.find({chat.ToNonAD().String(), sender.ToNonAD().String(), id});
  if (it == secrets_.end()) return MessageSecret{};
  return MessageSecret{it->second, sender.ToNonAD()};
}

Error MemStore::PutPrivacyTokens(const Ctx&, const std::vector<PrivacyToken>& tokens) {
  Lock l(mu_);
  for (const auto& t : tokens) privacy_tokens_[t.User.ToNonAD().String()] = t;
  return {};
}
Result<std::optional<PrivacyToken>> MemStore::GetPrivacyToken(const Ctx&, const JID& user) {
  Lock l(mu_);
  auto it = privacy_tokens_.find(user.ToNonAD().String());
  if (it == privacy_tokens_.end()) return std::optional<PrivacyToken>{};
  return std::optional<PrivacyToken>(it->second);
}
Result<int64_t> MemStore::DeleteExpiredPrivacyTokens(const Ctx&, const Time& cutoff) {
  Lock l(mu_);
  int64_t n = 0;
  for (auto it = privacy_tokens_.begin(); it != privacy_tokens_.end();) {
    if (it->second.Timestamp < cutoff) {
      it = privacy_tokens_.erase(it);
      ++n;
    } else {
      ++it;
    }
  }
  return n;
}

Error MemStore::PutNCTSalt(const Ctx&, const Bytes& salt) {
  Lock l(mu_);
  nct_salt_ = salt;
  return {};
}
Result<Bytes> MemStore::GetNCTSalt(const Ctx&) {
  Lock l(mu_);
  return nct_salt_;
}
Error MemStore::DeleteNCTSalt(const Ctx&) {
  Lock l(mu_);
  nct_salt_.clear();
  return {};
}

Result<std::optional<BufferedEvent>> MemStore::GetBufferedEvent(const Ctx&, const Hash32& ciphertextHash) {
  Lock l(mu_);
  auto it = buffered_.find(ciphertextHash);
  if (it == buffered_.end()) return std::optional<BufferedEvent>{};
  return std::optional<BufferedEvent>(it->second);
}
Error MemStore::PutBufferedEvent(const Ctx&, const Hash32& ciphertextHash, const Bytes& plaintext,
                                 const Time& serverTimestamp) {
  Lock l(mu_);
  buffered_[ciphertextHash] = BufferedEvent{plaintext, Time{}, serverTimestamp};
  return {};
}
Error MemStore::DoDecryptionTxn(const Ctx& ctx, const TxnFn& fn) { return fn(ctx); }
Error MemStore::ClearBufferedEventPlaintext(const Ctx&, const Hash32& ciphertextHash) {
  Lock l(mu_);
  auto it = buffered_.find(ciphertextHash);
  if (it != buffered_.end()) it->second.Plaintext.reset();
  return {};
}
Error MemStore::DeleteOldBufferedHashes(const Ctx&) { return {}; }
Result<OutgoingEvent> MemStore::GetOutgoingEvent(const Ctx&, const JID& chatJID, const JID& altChatJID,
                                                 const std::string& id) {
  Lock l(mu_);
  for (const JID* chat : {&chatJID, &altChatJID}) {
    auto it = outgoing_.find({chat->String(), id});
    if (it != outgoing_.end()) return it->second;
  }
  return OutgoingEvent{};
}
Error MemStore::AddOutgoingEvent(const Ctx&, const JID& chatJID, const std::string& id, const std::string& format,
                                 const Bytes& plaintext) {
  Lock l(mu_);
  outgoing_[{chatJID.String(), id}] = OutgoingEvent{format, plaintext};
  return {};
}
Error MemStore::DeleteOldOutgoingEvents(const Ctx&) { return {}; }

// ---- LIDs ------------------------------------------------------------------

Error MemLIDStore::PutManyLIDMappings(const Ctx& ctx, const std::vector<LIDMapping>& mappings) {
  for (const auto& m : mappings) PutLIDMapping(ctx, m.LID, m.PN);
  return {};
}
Error MemLIDStore::PutLIDMapping(const Ctx&, const JID& lid, const JID& jid) {
  Lock l(mu_);
  pn_by_lid_[lid.User] = jid.ToNonAD();
  lid_by_pn_[jid.User] = lid.ToNonAD();
  return {};
}
Result<JID> MemLIDStore::GetPNForLID(const Ctx&, const JID& lid) {
  Lock l(mu_);
  auto it = pn_by_lid_.find(lid.User);
  if (it == pn_by_lid_.end()) return JID{};
  JID out = it->second;
  out.Device = lid.Device;
  return out;
}
Result<JID> MemLIDStore::GetLIDForPN(const Ctx&, const JID& pn) {
  Lock l(mu_);
  auto it = lid_by_pn_.find(pn.User);
  if (it == lid_by_pn_.end()) return JID{};
  JID out = it->second;
  out.Device = pn.Device;
  return out;
}
Result<types::JIDMap> MemLIDStore::GetManyLIDsForPNs(const Ctx& ctx, const std::vector<JID>& pns) {
  types::JIDMap out;
  for (const auto& pn : pns) {
    auto lid = GetLIDForPN(ctx, pn);
    if (!lid->IsEmpty()) out[pn] = *lid;
  }
  return out;
}

}  // namespace tobrin::store::memstore

namespace tobrin::store::memstore {

std::shared_ptr<Device> NewDevice(uint32_t registrationID, std::shared_ptr<LIDStore> lids) {
  auto d = std::make_shared<Device>();
  d->Log = log::Noop();
  d->NoiseKey = keys::NewKeyPair();
  d->IdentityKey = keys::NewKeyPair();
  d->SignedPreKey = d->IdentityKey.CreateSignedPreKey(1);
  d->RegistrationID = registrationID;
  keys::KeyPair secret = keys::NewKeyPair();
  d->AdvSecretKey.assign(secret.Priv.begin(), secret.Priv.end());
  d->SetAllStores(std::make_shared<MemStore>());
  d->LIDs = lids ? std::move(lids) : std::make_shared<MemLIDStore>();
  d->Initialized = true;
  return d;
}

}  // namespace tobrin::store::memstore
