// Notifications: the router of `notification` nodes and its handlers, which
// turn the server's notices (pre-key shortage, identity and device-list
// changes, pictures, status texts, privacy tokens, account changes, groups,
// app state, channels) into store and cache updates, follow-up queries and
// events. Every notice is acknowledged whatever its handler makes of it.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "tobrin/binary/binary.h"
#include "tobrin/client.h"
#include "tobrin/errors.h"
#include "tobrin/store/store.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace tobrin {

namespace {

using types::JID;

// Prekey counts below this start an upload.
constexpr int64_t notificationMinPreKeys = 5;
// Deeper mex documents are refused before they are parsed.
constexpr int notificationMaxJSONDepth = 64;

// A node's text for the log: byte contents (keys, tokens, status texts)
// show only their length.
void notification_redact(binary::Node& node) {
  if (auto* kids = std::get_if<binary::NodeList>(&node.Content)) {
    for (auto& k : *kids) notification_redact(k);
  } else if (auto* b = std::get_if<binary::Bytes>(&node.Content)) {
    node.Content = Format("<!-- %d bytes -->", static_cast<int>(b->size()));
  }
}

std::string notification_text(const binary::Node& node) {
  binary::Node copy = node;
  notification_redact(copy);
  return copy.String();
}

std::string notification_content_type(const binary::NodeContent& c) {
  switch (c.index()) {
    case 0:
      return "<nil>";
    case 1:
      return "[]binary.Node";
    case 2:
      return "[]uint8";
    case 3:
      return "string";
    default:
      return "types.JID";
  }
}

bool notification_has_child(const binary::Node& node, std::string_view tag) {
  return node.GetOptionalChildByTag({tag}).second;
}

// True when a JSON text nests objects and arrays deeper than `limit`
// (brackets inside strings do not count).
bool notification_json_too_deep(std::string_view text, int limit) {
  int depth = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      if (++depth > limit) return true;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return false;
}

// The working list and the cached one compared by hash after a change.
void notification_apply_hash(Client& c, std::unordered_map<JID, deviceCache>& cache, const JID& who,
                             deviceCache& working, const std::string& oldHash, const std::string& wantHash,
                             const std::string& tag, bool last) {
  std::string newHash = participantListHashV2(working.devices);
  if (newHash == wantHash) {
    c.log().Debugf("%s's device list hash changed from %s to %s (%s). New hash matches", who, oldHash, wantHash, tag);
    // The last change may hand its list over; earlier ones keep working on it.
    if (last) cache.insert_or_assign(who, std::move(working));
    else cache.insert_or_assign(who, working);
  } else {
    c.log().Warnf("%s's device list hash changed from %s to %s (%s). New hash doesn't match (%s)", who, oldHash,
                  wantHash, tag, newHash);
    cache.erase(who);
  }
}

}  // namespace

void Client::handleNotification(const rt::Ctx& ctx, const binary::Node& node) {
  auto finish = maybeDeferredAck(ctx, node);
  bool cancelled = false;
  struct Done {
    std::function<void(bool)>& fn;
    bool& cancelled;
    ~Done() { fn(cancelled); }
  } done{finish, cancelled};

  // `type` is a required text: without one there is nothing more to do.
  const auto* typeValue = node.Attrs.find("type");
  const auto* typeText = typeValue ? std::get_if<std::string>(typeValue) : nullptr;
  if (!typeText) return;
  const std::string_view type = *typeText;
  auto background = [&](const char* role, void (Client::*fn)(const rt::Ctx&, const binary::Node&)) {
    go(role, [ctx, node, fn](Client& c) { (c.*fn)(ctx, node); });
  };
  if (type == "encrypt") {
    background("encnot", &Client::handleEncryptNotification);
  } else if (type == "server_sync") {
    background("appnot", &Client::handleAppStateNotification);
  } else if (type == "account_sync") {
    background("accnot", &Client::handleAccountSyncNotification);
  } else if (type == "link_code_companion_reg" || type == "crsc_continuation" || type == "companion_reg_refresh" ||
             type == "passkey_prologue_request") {
    // The pairing notices keep their own sender checks and tasks.
    handlePairingNotification(ctx, node);
  } else if (type == "devices") {
    handleDeviceNotification(ctx, node);
  } else if (type == "fbid:devices") {
    handleFBDeviceNotification(ctx, node);
  } else if (type == "w:gp2") {
    cancelled = handleGroupNotification(ctx, node);
  } else if (type == "picture") {
    handlePictureNotification(ctx, node);
  } else if (type == "status") {
    handleStatusNotification(ctx, node);
  } else if (type == "privacy_token") {
    handlePrivacyTokenNotification(ctx, node);
  } else if (type == "mediaretry") {
    handleMediaRetryNotification(ctx, node);
  } else if (type == "newsletter") {
    handleNewsletterNotification(ctx, node);
  } else if (type == "mex") {
    handleMexNotification(ctx, node);
  } else {
    log().Debugf("Unhandled notification with type %s", type);
  }
}

bool Client::handleGroupNotification(const rt::Ctx& ctx, const binary::Node& node) {
  auto parsed = parseGroupNotification(node);
  if (!parsed) {
    log().Errorf("Failed to parse group notification: %v", parsed.error());
    return false;
  }
  if (!parsed->LIDPairs.empty() && Store && Store->LIDs)
    if (Error err = Store->LIDs->PutManyLIDMappings(*ctx, parsed->LIDPairs))
      log().Errorf("Failed to store LID mappings from group notification: %v", err);
  if (!parsed->RedactedPhones.empty() && Store && Store->Contacts)
    if (Error err = Store->Contacts->PutManyRedactedPhones(*ctx, parsed->RedactedPhones))
      log().Warnf("Failed to store redacted phones from group notification: %v", err);
  if (parsed->Event.empty()) return false;
  return dispatchEvent(parsed->Event);
}

// ---- pre-keys and identities ------------------------------------------------------------

void Client::handleEncryptNotification(const rt::Ctx& ctx, const binary::Node& node) {
  auto ag = node.AttrGetter();
  const JID from = ag.JID("from");
  if (from == types::ServerJID()) {
    const binary::Node countNode = node.GetChildByTag({"count"});
    auto countAG = countNode.AttrGetter();
    const int64_t otksLeft = countAG.Int("value");
    if (!countAG.OK()) {
      log().Warnf("Didn't get number of OTKs left in encryption notification %s", notification_text(node));
      return;
    }
    log().Infof("Got prekey count from server: %s", notification_text(node));
    if (otksLeft < notificationMinPreKeys) uploadPreKeys(ctx, false);
    return;
  }
  if (!notification_has_child(node, "identity")) {
    log().Debugf("Got unknown encryption notification from server: %s", notification_text(node));
    return;
  }
  log().Debugf("Got identity change for %s: %s, deleting all identities/sessions for that number", from,
               notification_text(node));
  // Signal records sit under the address user ("<user>_<agent>" for a LID),
  // so a LID contact's stale session goes with it.
  const std::string addressUser = from.SignalAddressUser();
  if (Store && Store->Identities)
    if (Error err = Store->Identities->DeleteAllIdentities(*ctx, addressUser))
      log().Warnf("Failed to delete all identities of %s from store after identity change: %v", from, err);
  if (Store && Store->Sessions)
    if (Error err = Store->Sessions->DeleteAllSessions(*ctx, addressUser))
      log().Warnf("Failed to delete all sessions of %s from store after identity change: %v", from, err);
  const types::Time ts = ag.UnixTime("t");
  const JID key = resolveTCTokenStorageLID(ctx, from);
  types::Time storedSenderTS;
  if (Store && Store->PrivacyTokens) {
    auto rec = Store->PrivacyTokens->GetPrivacyToken(*ctx, key);
    if (!rec) log().Debugf("Failed to load tctoken for identity change re-issue %s: %v", key, rec.error());
    else if (*rec) storedSenderTS = (*rec)->SenderTimestamp;
  }
  if (validateAndSetTCTokenSenderTS(key, storedSenderTS)) {
    const types::Time senderTS = getTCTokenSenderTS(key);
    if (!senderTS.IsZero()) {
      log().Debugf("Identity changed for %s, re-issuing tctoken", from);
      issuePrivacyTokenAndSave(key, senderTS);
    }
  }
  dispatchEvent(events::IdentityChange{from, ts, false});
}

// ---- app state ------------------------------------------------------------------------

void Client::handleAppStateNotification(const rt::Ctx& ctx, const binary::Node& node) {
  for (const auto& collection : node.GetChildrenByTag("collection")) {
    auto ag = collection.AttrGetter();
    const std::string name = ag.String("name");
    const uint64_t version = ag.Uint64("version");
    log().Debugf("Got server sync notification that app state %s has updated to version %d", name, version);
    Error err = FetchAppState(ctx, appstate::WAPatchName(name), false, false);
    if (!err) continue;
    if (Is(err, ErrIQDisconnected()) || Is(err, ErrNotConnected())) {
      log().Debugf("Failed to sync app state after notification: %v, not trying to sync other states", err);
      return;
    }
    log().Errorf("Failed to sync app state after notification: %v", err);
  }
}

// ---- pictures, status texts, blocklist ---------------------------------------------------

void Client::handlePictureNotification(const rt::Ctx&, const binary::Node& node) {
  const auto* children = std::get_if<binary::NodeList>(&node.Content);
  if (!children) return;
  const types::Time ts = node.AttrGetter().UnixTime("t");
  for (const auto& child : *children) {
    auto ag = child.AttrGetter();
    events::Picture evt;
    evt.Timestamp = ts;
    evt.JID = ag.JID("jid");
    evt.Author = ag.OptionalJIDOrEmpty("author");
    if (child.Tag == "delete") {
      evt.Remove = true;
    } else if (child.Tag == "add" || child.Tag == "set") {
      evt.PictureID = ag.String("id");
    } else {
      continue;
    }
    if (!ag.OK()) {
      log().Debugf("Ignoring picture change notification with unexpected attributes: %v", ag.Error());
      continue;
    }
    dispatchEvent(evt);
  }
}

void Client::handleStatusNotification(const rt::Ctx&, const binary::Node& node) {
  auto [child, found] = node.GetOptionalChildByTag({"set"});
  if (!found) {
    log().Debugf("Status notifcation did not contain child with tag 'set'");
    return;
  }
  const auto* status = std::get_if<binary::Bytes>(&child.Content);
  if (!status) {
    log().Warnf("Set status notification has unexpected content (%T)",
                FmtArg::other(notification_content_type(child.Content), ""));
    return;
  }
  auto ag = node.AttrGetter();
  events::UserAbout evt;
  evt.JID = ag.JID("from");
  evt.Status.assign(status->begin(), status->end());
  evt.Timestamp = ag.UnixTime("t");
  dispatchEvent(evt);
}

void Client::handleBlocklist(const rt::Ctx&, const binary::Node& node) {
  auto ag = node.AttrGetter();
  events::Blocklist evt;
  evt.Action = ag.OptionalString("action");
  evt.DHash = ag.String("dhash");
  evt.PrevDHash = ag.OptionalString("prev_dhash");
  for (const auto& child : node.GetChildren()) {
    auto cag = child.AttrGetter();
    events::BlocklistChange change;
    change.JID = cag.JID("jid");
    change.Action = cag.String("action");
    if (!cag.OK()) {
      log().Warnf("Unexpected data in blocklist event child %s: %v", notification_text(child), cag.Error());
      continue;
    }
    evt.Changes.push_back(std::move(change));
  }
  dispatchEvent(evt);
}

// ---- device lists -----------------------------------------------------------------------

void Client::handleDeviceNotification(const rt::Ctx& ctx, const binary::Node& node) {
  std::lock_guard lk(userDevicesCacheLock);
  auto ag = node.AttrGetter();
  const JID from = ag.JID("from");
  const std::optional<JID> lid = ag.OptionalJID("lid");
  if (lid) StoreLIDPNMapping(ctx, *lid, from);
  auto cachedIt = userDevicesCache.find(from);
  if (cachedIt == userDevicesCache.end()) {
    log().Debugf("No device list cached for %s, ignoring device list notification", from);
    return;
  }
  const std::string oldHash = participantListHashV2(cachedIt->second.devices);
  deviceCache working = cachedIt->second;
  deviceCache workingLID;
  std::string oldLIDHash;
  if (lid) {
    if (auto it = userDevicesCache.find(*lid); it != userDevicesCache.end()) workingLID = it->second;
    oldLIDHash = participantListHashV2(workingLID.devices);
  }
  const binary::NodeList children = node.GetChildren();
  for (std::size_t k = 0; k < children.size(); ++k) {
    const binary::Node& child = children[k];
    const bool last = k + 1 == children.size();
    auto cag = child.AttrGetter();
    const std::string deviceHash = cag.String("device_hash");
    const std::string deviceLIDHash = cag.OptionalString("device_lid_hash");
    const binary::Node deviceNode = child.GetChildByTag({"device"});
    auto dag = deviceNode.AttrGetter();
    const JID changed = dag.JID("jid");
    const std::optional<JID> changedLID = dag.OptionalJID("lid");
    if (child.Tag == "add") {
      working.devices.push_back(changed);
      if (changedLID) workingLID.devices.push_back(*changedLID);
    } else if (child.Tag == "remove") {
      std::erase(working.devices, changed);
      if (changedLID) std::erase(workingLID.devices, *changedLID);
    } else if (child.Tag == "update") {
      log().Debugf("%s's device list updated, dropping cached devices", from);
      userDevicesCache.erase(from);
      continue;
    } else {
      log().Debugf("Unknown device list change tag %s", child.Tag);
      continue;
    }
    notification_apply_hash(*this, userDevicesCache, from, working, oldHash, deviceHash, child.Tag, last);
    if (lid && changedLID && !deviceLIDHash.empty())
      notification_apply_hash(*this, userDevicesCache, *lid, workingLID, oldLIDHash, deviceLIDHash, child.Tag, last);
  }
}

void Client::handleFBDeviceNotification(const rt::Ctx&, const binary::Node& node) {
  std::lock_guard lk(userDevicesCacheLock);
  const JID from = node.AttrGetter().JID("from");
  userDevicesCache.insert_or_assign(from, parseFBDeviceList(from, node.GetChildByTag({"devices"})));
}

void Client::handleOwnDevicesNotification(const rt::Ctx&, const JID& from, const binary::Node& devices) {
  std::lock_guard lk(userDevicesCacheLock);
  const JID ownID = Store ? Store->GetJID().ToNonAD() : JID{};
  const JID ownLID = Store ? Store->GetLID().ToNonAD() : JID{};
  if (ownID.IsEmpty()) {
    log().Debugf("Ignoring own device change notification, session was deleted");
    return;
  }
  const JID sender = from.ToNonAD();
  JID other;
  if (sender == ownID) {
    other = ownLID;
  } else if (!ownLID.IsEmpty() && sender == ownLID) {
    other = ownID;
  } else {
    log().Warnf("Unexpected own device notification sender %s", from);
    return;
  }
  std::string oldHash;
  if (auto it = userDevicesCache.find(sender); it != userDevicesCache.end())
    oldHash = participantListHashV2(it->second.devices);
  const std::string expected = devices.AttrGetter().String("dhash");
  std::vector<JID> newList, otherList;
  for (const auto& child : devices.GetChildrenByTag("device")) {
    const JID jid = child.AttrGetter().JID("jid");
    if (jid.Server.empty()) continue;
    newList.push_back(jid);
    JID o = other;
    o.Device = jid.Device;
    otherList.push_back(o);
  }
  const std::string newHash = participantListHashV2(newList);
  if (newHash == expected) {
    log().Debugf("Received own device list change notification %s -> %s from %s", oldHash, newHash, from);
    userDevicesCache.insert_or_assign(sender, deviceCache{std::move(newList), expected});
    if (!other.IsEmpty()) {
      std::string otherHash = participantListHashV2(otherList);
      userDevicesCache.insert_or_assign(other, deviceCache{std::move(otherList), std::move(otherHash)});
    }
  } else {
    log().Debugf("Received own device list change notification %s -> %s from %s, but expected hash was %s", oldHash,
                 newHash, from, expected);
    userDevicesCache.erase(ownID);
    if (!ownLID.IsEmpty()) userDevicesCache.erase(ownLID);
  }
}

void Client::handleAccountSyncNotification(const rt::Ctx& ctx, const binary::Node& node) {
  for (const auto& child : node.GetChildren()) {
    if (child.Tag == "devices") {
      handleOwnDevicesNotification(ctx, node.AttrGetter().JID("from"), child);
    } else if (child.Tag == "picture") {
      events::Picture evt;
      evt.JID = Store ? Store->GetJID().ToNonAD() : JID{};
      evt.Timestamp = node.AttrGetter().UnixTime("t");
      dispatchEvent(evt);
    } else if (child.Tag == "privacy") {
      handlePrivacySettingsNotification(ctx, child);
    } else if (child.Tag == "blocklist") {
      handleBlocklist(ctx, child);
    } else {
      log().Debugf("Unhandled account sync item %s", child.Tag);
    }
  }
}

// ---- privacy tokens ---------------------------------------------------------------------

void Client::handlePrivacyTokenNotification(const rt::Ctx& ctx, const binary::Node& node) {
  if (!Store || Store->GetJID().IsEmpty()) {
    log().Debugf("Ignoring privacy token notification, session was deleted");
    return;
  }
  auto [tokens, found] = node.GetOptionalChildByTag({"tokens"});
  if (!found) {
    log().Warnf("privacy_token notification didn't contain <tokens> tag");
    return;
  }
  auto ag = node.AttrGetter();
  const JID from = ag.JID("from");
  const std::optional<JID> senderLID = ag.OptionalJID("sender_lid");
  if (!ag.OK()) {
    log().Warnf("privacy_token notification didn't have a sender (%v)", ag.Error());
    return;
  }
  const JID key = senderLID ? senderLID->ToNonAD() : resolveTCTokenStorageLID(ctx, from.ToNonAD()).ToNonAD();
  for (const auto& child : tokens.GetChildren()) {
    if (child.Tag != "token") {
      log().Warnf("privacy_token notification contained unexpected <%s> tag", child.Tag);
      continue;
    }
    auto cag = child.AttrGetter();
    const std::string type = cag.String("type");
    if (type != "trusted_contact") {
      log().Warnf("privacy_token notification contained unexpected token type %s", type);
      continue;
    }
    const auto* token = std::get_if<binary::Bytes>(&child.Content);
    if (!token) {
      log().Warnf("privacy_token notification contained non-binary token");
      continue;
    }
    const types::Time ts = cag.UnixTime("t");
    if (!cag.OK()) log().Warnf("privacy_token notification is missing some fields: %v", cag.Error());
    if (!Store->PrivacyTokens) continue;
    if (Error err = Store->PrivacyTokens->PutPrivacyTokens(*ctx, {store::PrivacyToken{key, *token, ts, {}}})) {
      log().Errorf("Failed to save privacy token from %s: %v", from, err);
    } else {
      log().Debugf("Received privacy token from %s (ts: %v)", from, ts.String());
    }
  }
}

// ---- channels ---------------------------------------------------------------------------

std::vector<types::NewsletterMessage> Client::parseNewsletterMessages(const binary::Node& node) {
  std::vector<types::NewsletterMessage> out;
  for (const auto& child : node.GetChildren()) {
    if (child.Tag != "message") continue;
    auto ag = child.AttrGetter();
    types::NewsletterMessage msg;
    msg.MessageServerID = ag.Int("server_id");
    msg.MessageID = ag.String("id");
    msg.Type = ag.String("type");
    msg.Timestamp = ag.UnixTime("t");
    for (const auto& sub : child.GetChildren()) {
      if (sub.Tag == "plaintext") {
        const auto* bytes = std::get_if<binary::Bytes>(&sub.Content);
        if (!bytes) continue;
        auto decoded = std::make_shared<WAWebProtobufsE2E::Message>();
        if (!decoded->ParseFromArray(bytes->data(), static_cast<int>(bytes->size())))
          log().Warnf("Failed to unmarshal newsletter message: %v",
                      Error::New("proto: cannot parse invalid wire-format data"));
        else
          msg.Message = std::move(decoded);
      } else if (sub.Tag == "reactions") {
        auto& counts = msg.ReactionCounts.emplace();
        for (const auto& reaction : sub.GetChildren()) {
          auto rag = reaction.AttrGetter();
          const std::string code = rag.String("code");
          counts.insert_or_assign(code, rag.Int("count"));
        }
      } else if (sub.Tag == "views_count") {
        msg.ViewsCount = sub.AttrGetter().Int("count");
      }
    }
    out.push_back(std::move(msg));
  }
  return out;
}

void Client::handleNewsletterNotification(const rt::Ctx&, const binary::Node& node) {
  auto ag = node.AttrGetter();
  events::NewsletterLiveUpdate evt;
  evt.JID = ag.JID("from");
  evt.Time = ag.UnixTime("t");
  evt.Messages = parseNewsletterMessages(node.GetChildByTag({"live_updates"}));
  dispatchEvent(evt);
}

void Client::handleMexNotification(const rt::Ctx&, const binary::Node& node) {
  for (const auto& child : node.GetChildrenByTag("update")) {
    const auto* bytes = std::get_if<binary::Bytes>(&child.Content);
    if (!bytes) continue;
    events::MexNotificationData mex{node.AttrGetter().OptionalUnixTime("t"), child.AttrGetter().OptionalString("op_name")};
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (notification_json_too_deep(text, notificationMaxJSONDepth)) {
      log().Errorf("Failed to unmarshal JSON in mex event: %v", Error::New("json: the document nests too deeply"));
      continue;
    }
    auto doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
      log().Errorf("Failed to unmarshal JSON in mex event: %v",
                   Error::New(doc.is_discarded() ? "json: the text is not valid JSON" : "json: expected an object"));
      continue;
    }
    auto dataIt = doc.find("data");
    if (dataIt == doc.end() || dataIt->is_null()) continue;
    if (!dataIt->is_object()) {
      log().Errorf("Failed to unmarshal JSON in mex event: %v", Error::New("json: cannot read \"data\": expected an object"));
      continue;
    }
    const nlohmann::json& data = *dataIt;
    auto pick = [&](const char* name) -> const nlohmann::json* {
      auto it = data.find(name);
      return it == data.end() || it->is_null() ? nullptr : &*it;
    };
    // One event per update: the first object present, in this order.
    events::Event evt;
    Error err;
    if (const auto* v = pick("xwa2_notify_newsletter_on_join")) {
      events::NewsletterJoin e;
      err = events::UnmarshalJSON(v->dump(), e);
      e.Mex = mex;
      evt = std::move(e);
    } else if (const auto* v = pick("xwa2_notify_newsletter_on_leave")) {
      events::NewsletterLeave e;
      err = events::UnmarshalJSON(v->dump(), e);
      e.Mex = mex;
      evt = std::move(e);
    } else if (const auto* v = pick("xwa2_notify_newsletter_on_mute_change")) {
      events::NewsletterMuteChange e;
      err = events::UnmarshalJSON(v->dump(), e);
      e.Mex = mex;
      evt = std::move(e);
    } else if (const auto* v = pick("xwa2_notify_account_reachout_timelock")) {
      events::NotifyAccountReachoutTimelock e;
      err = events::UnmarshalJSON(v->dump(), e);
      e.Mex = mex;
      evt = std::move(e);
    } else {
      continue;
    }
    if (err) {
      log().Errorf("Failed to unmarshal JSON in mex event: %v", err);
      continue;
    }
    dispatchEvent(evt);
  }
}

}  // namespace tobrin
