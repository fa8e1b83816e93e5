// App-state sync of the client: the fetch loop of one collection, the meaning
// of its mutations in the stores and as events, key requests to the phone,
// the phone's key share and its snapshot recovery.
#include <algorithm>

#include "tobrin/client.h"
#include "tobrin/errors.h"
#include "tobrin/media.h"
#include "tobrin/store/store.h"
#include "tobrin/types/constants.h"
#include "tobrin/types/jid.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waServerSync/WAWebProtobufsServerSync.pb.h"
#include "waSyncAction/WAWebProtobufSyncAction.pb.h"
#include "waSyncdSnapshotRecovery/WAWebProtobufsSyncdSnapshotRecovery.pb.h"

namespace tobrin {

namespace {

using WAWebProtobufSyncAction::SyncActionValue;

std::string as_hex(const std::string& b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  for (unsigned char c : b) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}
std::string as_hex(const binary::Bytes& b) { return as_hex(std::string(b.begin(), b.end())); }

types::JID as_jid(const std::string& text) {
  auto r = types::ParseJID(text);
  return r.has_value() ? r.value() : types::JID{};
}

// The action's part as the event carries it: null when the action lacks it.
template <class A>
std::shared_ptr<const A> as_part(const std::shared_ptr<const SyncActionValue>& action, bool (SyncActionValue::*has)() const,
                                 const A& (SyncActionValue::*get)() const) {
  if (!action || !((*action).*has)()) return nullptr;
  return std::shared_ptr<const A>(action, &((*action).*get)());
}

bool as_zero_state(const appstate::HashState& s) {
  return s.Version == 0 && std::all_of(s.Hash.begin(), s.Hash.end(), [](std::uint8_t b) { return b == 0; });
}

constexpr int kAppStateSyncKeyRequest = 7;  // ProtocolMessage type APP_STATE_SYNC_KEY_REQUEST
constexpr rt::Duration kKeyRequestInterval = std::chrono::hours(24);

}  // namespace

// ---- fetching --------------------------------------------------------------------------

Error Client::FetchAppState(const rt::Ctx& ctx, const appstate::WAPatchName& name, bool fullSync,
                            bool onlyIfNotSynced) {
  auto evts = fetchAppState(ctx, name, fullSync, onlyIfNotSynced);
  if (!evts) return evts.error();
  for (const auto& e : *evts) dispatchEvent(e);
  return {};
}

Error FetchAppState(const std::shared_ptr<Client>& cli, const rt::Ctx& ctx, const appstate::WAPatchName& name,
                    bool fullSync, bool onlyIfNotSynced) {
  if (!cli) return ErrClientIsNil();
  return cli->FetchAppState(ctx, name, fullSync, onlyIfNotSynced);
}

Result<std::vector<events::Event>> Client::fetchAppState(const rt::Ctx& ctx, const appstate::WAPatchName& name,
                                                         bool fullSync, bool onlyIfNotSynced) {
  std::unique_lock lk(appStateSyncLock);
  if (fullSync)
    if (Error err = Store->AppState->DeleteAppStateVersion(*ctx, name))
      return Errorfv("failed to reset app state %s version: %w", name, err);
  auto stored = Store->AppState->GetAppStateVersion(*ctx, name);
  if (!stored) return Errorfv("failed to get app state %s version: %w", name, stored.error());
  std::vector<events::Event> evts;
  if (stored->Version == 0)
    fullSync = true;
  else if (onlyIfNotSynced)
    return evts;
  appstate::HashState state{stored->Version, stored->Hash};
  const std::uint64_t before = state.Version;
  std::vector<events::Event>* collect = !fullSync || EmitAppStateEventsOnFullSync ? &evts : nullptr;
  bool wantSnapshot = fullSync, hasMore = true;
  while (hasMore) {
    auto list = fetchAppStatePatches(ctx, name, state.Version, wantSnapshot);
    if (!list) {
      if (fullSync && ctx->err() == rt::CtxErr::none && BackgroundEventCtx->err() == rt::CtxErr::none)
        dispatchEvent(events::AppStateSyncError{name, list.error(), true});
      return Errorfv("failed to fetch app state %s patches: %w", name, list.error());
    }
    if (list->Snapshot && !wantSnapshot)
      return Errorfv("server unexpectedly returned snapshot for %s without asking", name);
    if (list->Snapshot && !as_zero_state(state))
      return Errorfv("unexpected non-empty input state (v%d) for %s when applying snapshot", state.Version, name);
    // An answer that promises more but moves nothing would be asked again forever.
    if (list->HasMorePatches && !list->Snapshot && list->Patches.empty())
      return Errorfv("server returned no patches for %s but says it has more", name);
    wantSnapshot = false;
    hasMore = list->HasMorePatches;
    auto next = applyAppStatePatches(ctx, name, state, *list, fullSync, collect);
    if (!next) return next.error();
    state = *next;
  }
  if (fullSync) {
    log().Debugf("Full sync of app state %s completed. Current version: %d", name, state.Version);
    evts.push_back(events::AppStateSyncComplete{name, state.Version, false});
  } else {
    log().Debugf("Synced app state %s from version %d to %d", name, before, state.Version);
  }
  return evts;
}

Result<appstate::PatchList> Client::fetchAppStatePatches(const rt::Ctx& ctx, const appstate::WAPatchName& name,
                                                         uint64_t fromVersion, bool snapshot) {
  binary::Attrs attrs{{"name", name}, {"return_snapshot", std::string(snapshot ? "true" : "false")}};
  if (!snapshot) attrs["version"] = std::to_string(fromVersion);
  infoQuery q;
  q.Namespace = "w:sync:app:state";
  q.Type = "set";
  q.To = types::ServerJID();
  q.Content = binary::NodeList{binary::Node{"sync", {}, binary::NodeList{binary::Node{"collection", attrs, {}}}}};
  auto resp = sendIQ(ctx, q);
  if (!resp) return resp.error();
  auto [collection, found] = resp->GetOptionalChildByTag({"sync", "collection"});
  if (!found) return MakeElementMissingError(ElementMissingError{"collection", "app state patch response"});
  auto list = appstate::ParsePatchList(
      ctx, collection, [this](const rt::Ctx& c, const WAWebProtobufsServerSync::ExternalBlobReference& ref) {
        return downloadExternalAppStateBlob(c, ref);
      });
  if (!list) return list.error();
  return list;
}

Result<binary::Bytes> Client::downloadExternalAppStateBlob(const rt::Ctx& ctx,
                                                           const WAWebProtobufsServerSync::ExternalBlobReference& ref) {
  return Download(ctx, AsDownloadable(ref));
}

Result<appstate::HashState> Client::applyAppStatePatches(const rt::Ctx& ctx, const appstate::WAPatchName& name,
                                                         const appstate::HashState& state,
                                                         const appstate::PatchList& list, bool fullSync,
                                                         std::vector<events::Event>* eventsToDispatch) {
  auto decoded = appStateProc->DecodePatches(ctx, list, state);
  if (decoded) {
    Error err = collectEventsToDispatch(ctx, name, decoded->Mutations, fullSync, eventsToDispatch);
    if (err) return Result<appstate::HashState>(decoded->State, err);
    return decoded->State;
  }
  const Error& err = decoded.error();
  // What was stored before the failure still reaches the stores (no events).
  if (decoded.has_value() && !decoded.value().Mutations.empty())
    if (Error e = collectEventsToDispatch(ctx, name, decoded.value().Mutations, fullSync, nullptr))
      log().Warnf("Failed to apply stored app state %s mutations: %v", name, e);
  if (Is(err, appstate::ErrKeyNotFound())) {
    auto bg = rt::Context::without_cancel(ctx);
    go("appstatekeyreq", [bg, list](Client& c) { c.requestMissingAppStateKeys(bg, list); });
  } else {
    dispatchEvent(events::AppStateSyncError{name, err, fullSync});
  }
  return Result<appstate::HashState>(state, Errorfv("failed to decode app state %s patches: %w", name, err));
}

// ---- mutations into the stores and events ---------------------------------------------------

Error Client::collectEventsToDispatch(const rt::Ctx& ctx, const appstate::WAPatchName& name,
                                      const std::vector<appstate::Mutation>& mutations, bool fullSync,
                                      std::vector<events::Event>* eventsToDispatch) {
  std::vector<const appstate::Mutation*> rest;
  if (name == appstate::WAPatchCriticalUnblockLow && fullSync && !EmitAppStateEventsOnFullSync) {
    auto [others, contacts] = filterContacts(mutations);
    log().Debugf("Mass inserting app state snapshot with %d contacts into the store", contacts.size());
    if (Store->Contacts)
      if (Error err = Store->Contacts->PutAllContactNames(*ctx, contacts))
        return Errorfv("failed to update contact store with data from snapshot: %v", err);
    rest = std::move(others);
  } else {
    rest.reserve(mutations.size());
    for (const auto& m : mutations) rest.push_back(&m);
  }
  for (const auto* m : rest) {
    if (eventsToDispatch && m->Operation == appstate::OperationSet)
      eventsToDispatch->push_back(events::AppState{m->Index, m->Action});
    events::Event e = dispatchAppState(ctx, name, *m, fullSync);
    if (eventsToDispatch && !e.empty()) eventsToDispatch->push_back(std::move(e));
  }
  return {};
}

std::pair<std::vector<const appstate::Mutation*>, std::vector<store::ContactEntry>> Client::filterContacts(
    const std::vector<appstate::Mutation>& mutations) {
  std::pair<std::vector<const appstate::Mutation*>, std::vector<store::ContactEntry>> out;
  out.second.reserve(mutations.size());
  for (const auto& m : mutations) {
    if (m.Index.size() >= 2 && m.Index[0] == "contact") {
      store::ContactEntry c;
      c.JID = as_jid(m.Index[1]);
      if (m.Action && m.Action->has_contactaction()) {
        c.FirstName = m.Action->contactaction().firstname();
        c.FullName = m.Action->contactaction().fullname();
      }
      out.second.push_back(std::move(c));
    } else {
      out.first.push_back(&m);
    }
  }
  return out;
}

events::Event Client::dispatchAppState(const rt::Ctx& ctx, const appstate::WAPatchName& name,
                                       const appstate::Mutation& m, bool fullSync) {
  // The index, the MACs and the action are the owner's data and stay out of the log.
  if (AppStateDebugLogs)
    ctx->log().debug("Received app state mutation",
                     {{"patch_name", name},
                      {"patch_version", std::to_string(m.PatchVersion)},
                      {"operation", appstate::OperationName(m.Operation)},
                      {"version", std::to_string(m.Version)},
                      {"index_kind", m.Index.empty() ? std::string() : m.Index[0]}});
  if (m.Index.size() == 1 && m.Index[0] == "nct_salt_sync") {
    Error err;
    if (m.Operation == appstate::OperationSet) {
      const std::string salt = m.Action ? m.Action->nctsaltsyncaction().salt() : std::string();
      err = storeNCTSalt(ctx, binary::Bytes(salt.begin(), salt.end()));
    } else if (m.Operation == appstate::OperationRemove) {
      err = clearNCTSalt(ctx);
    }
    if (err) log().Warnf("Failed to update NCT salt from app state mutation: %v", err);
    return {};
  }
  if (m.Operation != appstate::OperationSet) return {};
  if (m.Index.empty()) {
    log().Debugf("Ignoring app state mutation with an empty index in %s v%d", name, m.PatchVersion);
    return {};
  }
  const auto& idx = m.Index;
  const types::JID jid = idx.size() >= 2 ? as_jid(idx[1]) : types::JID{};
  const types::Time ts = types::Time::UnixMilli(m.Action ? m.Action->timestamp() : 0);
  const SyncActionValue& act = m.Action ? *m.Action : SyncActionValue::default_instance();
  const std::string& kind = idx[0];
  Error storeErr;
  events::Event out;
  if (kind == "mute") {
    auto a = as_part(m.Action, &SyncActionValue::has_muteaction, &SyncActionValue::muteaction);
    out = events::Mute{{jid, ts, a, fullSync}};
    if (Store->ChatSettings) {
      types::Time until;
      if (act.muteaction().muted())
        until = act.muteaction().muteendtimestamp() < 0 ? types::MutedForever()
                                                        : types::Time::UnixMilli(act.muteaction().muteendtimestamp());
      storeErr = Store->ChatSettings->PutMutedUntil(*ctx, jid, until);
    }
  } else if (kind == "pin_v1") {
    out = events::Pin{{jid, ts, as_part(m.Action, &SyncActionValue::has_pinaction, &SyncActionValue::pinaction), fullSync}};
    if (Store->ChatSettings) storeErr = Store->ChatSettings->PutPinned(*ctx, jid, act.pinaction().pinned());
  } else if (kind == "archive") {
    out = events::Archive{{jid, ts,
                           as_part(m.Action, &SyncActionValue::has_archivechataction, &SyncActionValue::archivechataction),
                           fullSync}};
    if (Store->ChatSettings) storeErr = Store->ChatSettings->PutArchived(*ctx, jid, act.archivechataction().archived());
  } else if (kind == "contact") {
    if (idx.size() < 2) {
      log().Debugf("Ignoring contact app state mutation without a contact in %s v%d", name, m.PatchVersion);
      return {};
    }
    out = events::Contact{{jid, ts, as_part(m.Action, &SyncActionValue::has_contactaction, &SyncActionValue::contactaction),
                           fullSync}};
    if (Store->Contacts)
      storeErr = Store->Contacts->PutContactName(*ctx, jid, act.contactaction().fullname(),
                                                 act.contactaction().firstname());
  } else if (kind == "star" || kind == "deleteMessageForMe") {
    if (idx.size() < 5) return {};
    const types::JID sender = idx[4] != "0" ? as_jid(idx[4]) : types::JID{};
    if (kind == "star") {
      events::Star e;
      e.ChatJID = jid, e.SenderJID = sender, e.IsFromMe = idx[3] == "1", e.MessageID = idx[2], e.Timestamp = ts;
      e.Action = as_part(m.Action, &SyncActionValue::has_staraction, &SyncActionValue::staraction);
      e.FromFullSync = fullSync;
      out = std::move(e);
    } else {
      events::DeleteForMe e;
      e.ChatJID = jid, e.SenderJID = sender, e.IsFromMe = idx[3] == "1", e.MessageID = idx[2], e.Timestamp = ts;
      e.Action = as_part(m.Action, &SyncActionValue::has_deletemessageformeaction,
                         &SyncActionValue::deletemessageformeaction);
      e.FromFullSync = fullSync;
      out = std::move(e);
    }
  } else if (kind == "clearChat") {
    events::ClearChat e{{jid, ts, as_part(m.Action, &SyncActionValue::has_clearchataction, &SyncActionValue::clearchataction),
                         fullSync}};
    e.DeleteMedia = idx.size() > 3 && idx[3] == "1";
    out = std::move(e);
  } else if (kind == "deleteChat") {
    events::DeleteChat e{
        {jid, ts, as_part(m.Action, &SyncActionValue::has_deletechataction, &SyncActionValue::deletechataction), fullSync}};
    e.DeleteMedia = idx.size() > 2 && idx[2] == "1";
    out = std::move(e);
  } else if (kind == "markChatAsRead") {
    out = events::MarkChatAsRead{{jid, ts,
                                  as_part(m.Action, &SyncActionValue::has_markchatasreadaction,
                                          &SyncActionValue::markchatasreadaction),
                                  fullSync}};
  } else if (kind == "userStatusMute") {
    out = events::UserStatusMute{{jid, ts,
                                  as_part(m.Action, &SyncActionValue::has_userstatusmuteaction,
                                          &SyncActionValue::userstatusmuteaction),
                                  fullSync}};
  } else if (kind == "label_edit") {
    if (idx.size() < 2) {
      log().Debugf("Ignoring label_edit app state mutation without a label in %s v%d", name, m.PatchVersion);
      return {};
    }
    events::LabelEdit e;
    e.Timestamp = ts, e.LabelID = idx[1], e.FromFullSync = fullSync;
    e.Action = as_part(m.Action, &SyncActionValue::has_labeleditaction, &SyncActionValue::labeleditaction);
    out = std::move(e);
  } else if (kind == "label_jid") {
    if (idx.size() < 3) return {};
    events::LabelAssociationChat e;
    e.JID = as_jid(idx[2]), e.Timestamp = ts, e.LabelID = idx[1], e.FromFullSync = fullSync;
    e.Action = as_part(m.Action, &SyncActionValue::has_labelassociationaction, &SyncActionValue::labelassociationaction);
    out = std::move(e);
  } else if (kind == "label_message") {
    if (idx.size() < 6) return {};
    events::LabelAssociationMessage e;
    e.JID = as_jid(idx[2]), e.Timestamp = ts, e.LabelID = idx[1], e.MessageID = idx[3], e.FromFullSync = fullSync;
    e.Action = as_part(m.Action, &SyncActionValue::has_labelassociationaction, &SyncActionValue::labelassociationaction);
    out = std::move(e);
  } else if (kind == "setting_pushName") {
    events::PushNameSetting e;
    e.Timestamp = ts, e.FromFullSync = fullSync;
    e.Action = as_part(m.Action, &SyncActionValue::has_pushnamesetting, &SyncActionValue::pushnamesetting);
    out = std::move(e);
    Store->PushName = act.pushnamesetting().name();
    if (Error err = Store->Save(*ctx)) log().Errorf("Failed to save device store after updating push name: %v", err);
  } else if (kind == "setting_unarchiveChats") {
    events::UnarchiveChatsSetting e;
    e.Timestamp = ts, e.FromFullSync = fullSync;
    e.Action = as_part(m.Action, &SyncActionValue::has_unarchivechatssetting, &SyncActionValue::unarchivechatssetting);
    out = std::move(e);
  } else if (kind == "wasa_root_secret") {
    if (idx.size() < 2) return {};
    const types::JID bot = jid;
    const types::JID own = Store ? Store->GetLID() : types::JID{};
    std::vector<store::MessageSecretInsert> inserts;
    std::vector<std::string> ids;
    for (const auto& s : act.wasarootsecretaction().secrets()) {
      inserts.push_back(store::MessageSecretInsert{bot, own, s.id(), binary::Bytes(s.rootsecret().begin(), s.rootsecret().end())});
      ids.push_back(s.id());
    }
    storeErr = Store->MsgSecrets->PutMessageSecrets(*ctx, inserts);
    if (!storeErr && Store->ChatSettings) {
      const WAWebProtobufSyncAction::WASARootSecretAction_RootSecretEntry* active = nullptr;
      for (const auto& s : act.wasarootsecretaction().secrets())
        if (s.status() == 1 && (!active || s.epoch() > active->epoch())) active = &s;
      storeErr = Store->ChatSettings->PutWASARootSecretID(*ctx, bot, active ? active->id() : std::string());
    }
    if (!storeErr) {
      std::string joined = "[";
      for (std::size_t i = 0; i < ids.size(); ++i) joined += (i ? " " : "") + ids[i];
      ctx->log().debug("Stored WASA root secrets from app state", {{"ids", joined + "]"}, {"bot_jid", bot.String()}});
    }
    out = {};
  } else {
    return {};
  }
  if (storeErr) log().Errorf("Failed to update device store after app state mutation: %v", storeErr);
  return out;
}

// ---- keys ---------------------------------------------------------------------------------

void Client::requestMissingAppStateKeys(const rt::Ctx& ctx, const appstate::PatchList& list) {
  std::vector<binary::Bytes> keep;
  {
    std::unique_lock lk(appStateKeyRequestsLock);
    auto missing = appStateProc->GetMissingKeyIDs(ctx, list);
    const rt::TimePoint now = Clock->now();
    for (auto& id : missing) {
      const std::string hex = as_hex(id);
      auto it = appStateKeyRequests.find(hex);
      if (it == appStateKeyRequests.end() || it->second + kKeyRequestInterval < now) {
        appStateKeyRequests[hex] = now;
        keep.push_back(std::move(id));
      }
    }
  }
  requestAppStateKeys(ctx, keep);
}

void Client::requestAppStateKeys(const rt::Ctx& ctx, const std::vector<binary::Bytes>& keyIDs) {
  if (keyIDs.empty()) return;
  WAWebProtobufsE2E::Message msg;
  auto* pm = msg.mutable_protocolmessage();
  pm->set_type(kAppStateSyncKeyRequest);
  std::string listed = "[";
  for (std::size_t i = 0; i < keyIDs.size(); ++i) {
    pm->mutable_appstatesynckeyrequest()->add_keyids()->set_keyid(std::string(keyIDs[i].begin(), keyIDs[i].end()));
    listed += (i ? " " : "") + as_hex(keyIDs[i]);
  }
  log().Infof("Sending key request for app state keys %s", listed + "]");
  if (auto sent = SendPeerMessage(ctx, msg); !sent) log().Warnf("Failed to send app state key request: %v", sent.error());
}

void Client::handleAppStateSyncKeyShare(const rt::Ctx& ctx, const WAWebProtobufsE2E::AppStateSyncKeyShare& keys) {
  log().Debugf("Got %d new app state keys", keys.keys_size());
  bool onlyResyncIfNotSynced = true;
  {
    std::shared_lock lk(appStateKeyRequestsLock);
    for (const auto& key : keys.keys()) {
      const std::string& rawID = key.keyid().keyid();
      const binary::Bytes id(rawID.begin(), rawID.end());
      std::string fingerprint;
      if (!key.keydata().fingerprint().SerializeToString(&fingerprint)) {
        log().Errorf("Failed to marshal fingerprint of app state sync key %X", id);
        continue;
      }
      if (appStateKeyRequests.count(as_hex(rawID))) onlyResyncIfNotSynced = false;
      const std::string& data = key.keydata().keydata();
      store::AppStateSyncKey stored{binary::Bytes(data.begin(), data.end()),
                                    binary::Bytes(fingerprint.begin(), fingerprint.end()), key.keydata().timestamp()};
      if (Error err = Store->AppStateKeys->PutAppStateSyncKey(*ctx, id, stored))
        log().Errorf("Failed to store app state sync key %X: %v", id, err);
      else
        log().Debugf("Received app state sync key %X (ts: %d)", id, key.keydata().timestamp());
    }
  }
  for (const auto& name : appstate::AllPatchNames())
    if (Error err = FetchAppState(ctx, name, false, onlyResyncIfNotSynced))
      log().Errorf("Failed to do initial fetch of app state %s: %v", name, err);
}

// ---- recovery --------------------------------------------------------------------------------

bool Client::handleAppStateRecovery(
    const rt::Ctx& ctx, const std::string& requestID,
    const std::vector<const WAWebProtobufsE2E::PeerDataOperationRequestResponseMessage_PeerDataOperationResult*>&
        results) {
  if (results.empty() || !results[0]->has_syncdsnapshotfatalrecoveryresponse()) {
    log().Warnf("No app state recovery data received for %s", requestID);
    return true;
  }
  if (results.size() > 1)
    log().Warnf("Unexpected number of app state recovery results for %s: %d", requestID, results.size());
  auto recovery = appstate::ParseRecovery(results[0]->syncdsnapshotfatalrecoveryresponse());
  if (!recovery) {
    log().Warnf("Failed to parse app state recovery blob for %s: %v", requestID, recovery.error());
    return true;
  }
  const auto& rec = **recovery;
  const std::string name = rec.collectionname();
  const std::uint64_t version = rec.version().version();
  std::vector<events::Event> evts;
  {
    // Serialised with fetches: their version and MAC writes never interleave.
    std::unique_lock lk(appStateSyncLock);
    auto current = Store->AppState->GetAppStateVersion(*ctx, name);
    if (!current) {
      log().Errorf("Failed to get current app state %s version for %s: %v", name, requestID, current.error());
      return true;
    }
    if (current->Version >= version) {
      log().Infof("Ignoring app state recovery response for %s as current version %d is newer than or equal to "
                  "recovery version %d",
                  requestID, current->Version, version);
      return true;
    }
    log().Debugf("Handling app state recovery response for %s", requestID);
    auto mutations = appStateProc->ProcessRecovery(ctx, rec);
    if (!mutations) {
      log().Warnf("Failed to parse app state recovery blob for %s: %v", requestID, mutations.error());
      return true;
    }
    if (Error err = collectEventsToDispatch(ctx, name, *mutations, true, EmitAppStateEventsOnFullSync ? &evts : nullptr)) {
      log().Warnf("Failed to collect app state events for %s: %v", requestID, err);
      return true;
    }
  }
  evts.push_back(events::AppStateSyncComplete{name, version, true});
  for (const auto& e : evts)
    if (dispatchEvent(e)) return false;
  log().Debugf("Finished handling app state recovery response for %s (%s to v%d)", requestID, name, version);
  return true;
}

}  // namespace tobrin
