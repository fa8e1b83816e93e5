// Users and device lists: the user query, user info with the LID pairs it
// learns, device lists behind the per-user cache, Messenger device lists,
// verified business names and push and business name updates.
#include <algorithm>

#include "tobrin/client.h"
#include "tobrin/errors.h"
#include "tobrin/store/store.h"
#include "waHistorySync/WAWebProtobufsHistorySync.pb.h"
#include "waVnameCert/WAWebProtobufsVnameCert.pb.h"

namespace tobrin {

namespace {

constexpr std::size_t userFBIDChunk = 15;

const types::JID* user_jid_attr(const binary::Node& node) {
  const auto* v = node.Attrs.find("jid");
  return v ? std::get_if<types::JID>(v) : nullptr;
}

std::string user_content_text(const binary::Node& node) {
  if (const auto* b = std::get_if<binary::Bytes>(&node.Content)) return std::string(b->begin(), b->end());
  if (const auto* s = std::get_if<std::string>(&node.Content)) return *s;
  return {};
}

}  // namespace

// ---- parsers -------------------------------------------------------------------

std::vector<types::JID> parseDeviceList(const types::JID& user, const binary::Node& deviceNode) {
  std::vector<types::JID> devices;
  if (deviceNode.Tag != "devices") return devices;
  auto [list, found] = deviceNode.GetOptionalChildByTag({"device-list"});
  if (!found) return devices;
  for (const auto& child : list.GetChildren()) {
    auto ag = child.AttrGetter();
    auto [id, hasID] = ag.GetInt64("id", false);
    bool hosted = ag.GetBool("is_hosted", false).first;
    if (child.Tag != "device" || !hasID) continue;
    types::JID d = user;
    d.Device = static_cast<uint16_t>(id);
    if (hosted)
      d.Server = user.Server == types::LinkedIdServer() ? types::HostedLinkedIdServer() : types::HostedPhoneServer();
    devices.push_back(std::move(d));
  }
  return devices;
}

deviceCache parseFBDeviceList(const types::JID& user, const binary::Node& deviceList) {
  deviceCache out;
  for (const auto& child : deviceList.GetChildren()) {
    if (child.Tag != "device") continue;
    auto ag = child.AttrGetter();
    auto [id, ok] = ag.GetInt64("id", false);
    if (!ok) continue;
    types::JID d = user;
    d.Device = static_cast<uint16_t>(id);
    out.devices.push_back(std::move(d));
  }
  out.dhash = deviceList.AttrGetter().OptionalString("dhash");
  return out;
}

Result<std::optional<types::VerifiedName>> parseVerifiedName(const binary::Node& businessNode) {
  if (businessNode.Tag != "business") return std::optional<types::VerifiedName>();
  auto [vn, found] = businessNode.GetOptionalChildByTag({"verified_name"});
  if (!found) return std::optional<types::VerifiedName>();
  return parseVerifiedNameContent(vn);
}

Result<std::optional<types::VerifiedName>> parseVerifiedNameContent(const binary::Node& verifiedNameNode) {
  const auto* raw = std::get_if<binary::Bytes>(&verifiedNameNode.Content);
  if (!raw) return std::optional<types::VerifiedName>();
  WAWebProtobufsVnameCert::VerifiedNameCertificate cert;
  if (!cert.ParseFromArray(raw->data(), static_cast<int>(raw->size())))
    return Error::New("proto: cannot parse invalid wire-format data");
  WAWebProtobufsVnameCert::VerifiedNameCertificate::Details details;
  if (!details.ParseFromString(cert.details())) return Error::New("proto: cannot parse invalid wire-format data");
  types::VerifiedName out;
  out.Certificate.assign(raw->begin(), raw->end());
  out.Details = cert.details();
  auto ag = verifiedNameNode.AttrGetter();
  out.VerifiedLevel = ag.OptionalString("verified_level");
  out.Version = static_cast<uint64_t>(ag.OptionalInt("v"));
  out.HostStorage = ag.OptionalInt("host_storage");
  out.ActualActors = ag.OptionalInt("actual_actors");
  out.PrivacyModeTS = ag.OptionalUnixTime("privacy_mode_ts");
  return std::optional<types::VerifiedName>(std::move(out));
}

std::string verifiedNameText(const types::VerifiedName& vn) {
  WAWebProtobufsVnameCert::VerifiedNameCertificate::Details details;
  if (!details.ParseFromString(vn.Details)) return {};
  return details.verifiedname();
}

// ---- the user query ----------------------------------------------------------------

Result<binary::Node> Client::usync(const rt::Ctx& ctx, const std::vector<types::JID>& jids, const std::string& mode,
                                   const std::string& context, binary::NodeList query,
                                   const std::vector<UsyncQueryExtras>& extra) {
  if (extra.size() > 1) return Error::New("only one extra parameter may be provided to usync()");
  std::vector<types::BotListInfo> bots;
  bool includeToken = false;
  if (!extra.empty()) {
    bots = extra[0].BotListInfo;
    includeToken = extra[0].IncludePrivacyToken;
  }
  binary::NodeList users;
  users.reserve(jids.size());
  for (const auto& full : jids) {
    types::JID jid = full.ToNonAD();
    if (jid.Server == types::LegacyPhoneServer()) {
      users.push_back(binary::Node{"user", {}, binary::NodeList{binary::Node{"contact", {}, jid.String()}}});
      continue;
    }
    if (jid.Server != types::PhoneServer() && jid.Server != types::LinkedIdServer())
      return Errorfv("unknown user server '%s'", jid.Server);
    binary::Node user{"user", {{"jid", jid}}, {}};
    if (jid.IsBot()) {
      std::string persona;
      for (const auto& b : bots)
        if (b.BotJID.User == jid.User) persona = b.PersonaID;
      user.Content = binary::NodeList{
          binary::Node{"bot", {}, binary::NodeList{binary::Node{"profile", {{"persona_id", persona}}, {}}}}};
    } else if (includeToken) {
      auto token = ensureTCToken(ctx, jid);
      if (!token)
        log().Warnf("Failed to get privacy token for usync status query to %s: %v", jid, token.error());
      else if (!token->empty())
        user.Content = binary::NodeList{binary::Node{"tctoken", {}, *token}};
    }
    users.push_back(std::move(user));
  }
  infoQuery q;
  q.Namespace = "usync";
  q.Type = "get";
  q.To = types::ServerJID();
  binary::Node usyncNode{"usync",
                         {{"sid", generateRequestID()},
                          {"mode", mode},
                          {"last", "true"},
                          {"index", "0"},
                          {"context", context}},
                         binary::NodeList{binary::Node{"query", {}, std::move(query)},
                                          binary::Node{"list", {}, std::move(users)}}};
  q.Content = binary::NodeList{std::move(usyncNode)};
  auto resp = sendIQ(ctx, q);
  if (!resp) return Errorfv("failed to send usync query: %w", resp.error());
  auto [list, found] = resp->GetOptionalChildByTag({"usync", "list"});
  if (!found) return MakeElementMissingError(ElementMissingError{"list", "response to usync query"});
  return list;
}

Result<std::unordered_map<types::JID, types::UserInfo>> Client::GetUserInfo(const rt::Ctx& ctx,
                                                                            const std::vector<types::JID>& jids) {
  binary::NodeList query{
      binary::Node{"business", {}, binary::NodeList{binary::Node{"verified_name", {}, {}}}},
      binary::Node{"status", {}, {}},
      binary::Node{"picture", {}, {}},
      binary::Node{"devices", {{"version", "2"}}, {}},
      binary::Node{"lid", {}, {}},
  };
  UsyncQueryExtras extras;
  extras.IncludePrivacyToken = true;
  auto list = usync(ctx, jids, "full", "background", std::move(query), {extras});
  if (!list) return list.error();
  std::unordered_map<types::JID, types::UserInfo> out;
  std::vector<store::LIDMapping> mappings;
  for (const auto& child : list->GetChildren()) {
    const types::JID* jidp = user_jid_attr(child);
    if (child.Tag != "user" || !jidp) continue;
    const types::JID jid = *jidp;
    types::UserInfo info;
    auto verified = parseVerifiedName(child.GetChildByTag({"business"}));
    if (!verified) log().Warnf("Failed to parse %s's verified name details: %v", jid, verified.error());
    info.Status = user_content_text(child.GetChildByTag({"status"}));
    info.PictureID = child.GetChildByTag({"picture"}).AttrGetter().OptionalString("id");
    info.Devices = parseDeviceList(jid, child.GetChildByTag({"devices"}));
    auto [lidNode, hasLID] = child.GetOptionalChildByTag({"lid"});
    if (hasLID) info.LID = lidNode.AttrGetter().OptionalJIDOrEmpty("val");
    if (!info.LID.Server.empty()) mappings.push_back(store::LIDMapping{info.LID, jid});
    if (verified && *verified) updateBusinessName(ctx, jid, std::nullopt, verifiedNameText(**verified), info.LID);
    out.insert_or_assign(jid, std::move(info));
  }
  if (Error err = Store->LIDs->PutManyLIDMappings(*ctx, mappings))
    log().Errorf("Failed to place LID mappings from USync call");
  return out;
}

// ---- device lists ----------------------------------------------------------------------

Result<std::vector<types::JID>> Client::GetUserDevices(const rt::Ctx& ctx, const std::vector<types::JID>& jids) {
  std::lock_guard lk(userDevicesCacheLock);
  std::vector<types::JID> devices, query, fbQuery;
  for (const auto& jid : jids) {
    auto it = userDevicesCache.find(jid);
    if (it != userDevicesCache.end() && !it->second.devices.empty()) {
      devices.insert(devices.end(), it->second.devices.begin(), it->second.devices.end());
    } else if (jid.Server == types::MessengerUserServer()) {
      fbQuery.push_back(jid);
    } else if (jid.IsBot()) {
      devices.push_back(jid);
    } else {
      query.push_back(jid);
    }
  }
  if (!query.empty()) {
    auto list = usync(ctx, query, "query", "message", binary::NodeList{binary::Node{"devices", {{"version", "2"}}, {}}});
    if (!list) return list.error();
    for (const auto& user : list->GetChildren()) {
      const types::JID* jid = user_jid_attr(user);
      if (!jid) continue;
      auto userDevices = parseDeviceList(*jid, user.GetChildByTag({"devices"}));
      userDevicesCache.insert_or_assign(*jid, deviceCache{userDevices, participantListHashV2(userDevices)});
      devices.insert(devices.end(), userDevices.begin(), userDevices.end());
    }
  }
  if (!fbQuery.empty()) {
    auto fb = getFBIDDevices(ctx, fbQuery);
    if (!fb) return fb.error();
    devices.insert(devices.end(), fb->begin(), fb->end());
  }
  return devices;
}

Result<binary::Node> Client::getFBIDDevicesInternal(const rt::Ctx& ctx, const std::vector<types::JID>& jids) {
  binary::NodeList users;
  users.reserve(jids.size());
  for (const auto& jid : jids) users.push_back(binary::Node{"user", {{"jid", jid}}, {}});
  infoQuery q;
  q.Namespace = "fbid:devices";
  q.Type = "get";
  q.To = types::ServerJID();
  q.Content = binary::NodeList{binary::Node{"users", {}, std::move(users)}};
  auto resp = sendIQ(ctx, q);
  if (!resp) return Errorfv("failed to send usync query: %w", resp.error());
  auto [list, found] = resp->GetOptionalChildByTag({"users"});
  if (!found) return MakeElementMissingError(ElementMissingError{"users", "response to fbid devices query"});
  return list;
}

Result<std::vector<types::JID>> Client::getFBIDDevices(const rt::Ctx& ctx, const std::vector<types::JID>& jids) {
  std::vector<types::JID> devices;
  for (std::size_t from = 0; from < jids.size(); from += userFBIDChunk) {
    std::vector<types::JID> chunk(jids.begin() + static_cast<std::ptrdiff_t>(from),
                                  jids.begin() + static_cast<std::ptrdiff_t>(std::min(jids.size(), from + userFBIDChunk)));
    auto list = getFBIDDevicesInternal(ctx, chunk);
    if (!list) return list.error();
    for (const auto& user : list->GetChildren()) {
      const types::JID* jid = user_jid_attr(user);
      if (!jid) continue;
      deviceCache entry = parseFBDeviceList(*jid, user.GetChildByTag({"devices"}));
      devices.insert(devices.end(), entry.devices.begin(), entry.devices.end());
      userDevicesCache.insert_or_assign(*jid, std::move(entry));
    }
  }
  return devices;
}

// ---- names -----------------------------------------------------------------------------

void Client::updatePushName(const rt::Ctx& ctx, const types::JID& user, const std::optional<types::MessageInfo>& info,
                            const std::string& name, const types::JID& alt) {
  if (!Store->Contacts) return;
  types::JID u = user.ToNonAD();
  auto changed = Store->Contacts->PutPushName(*ctx, u, name);
  if (!changed) {
    log().Errorf("Failed to save push name of %s in device store: %v", u, changed.error());
    return;
  }
  if (!changed->Changed) return;
  types::JID a = alt.ToNonAD();
  if (a.IsEmpty()) {
    auto found = Store->GetAltJID(*ctx, u);
    if (found) a = *found;
  }
  if (!a.IsEmpty()) {
    auto second = Store->Contacts->PutPushName(*ctx, a, name);
    if (!second) log().Errorf("Failed to save push name of %s in device store: %v", a, second.error());
  }
  log().Debugf("Push name of %s changed from %s to %s, dispatching event", u, changed->Previous, name);
  events::PushName evt;
  evt.JID = u;
  evt.JIDAlt = a;
  evt.Message = info;
  evt.OldPushName = changed->Previous;
  evt.NewPushName = name;
  dispatchEvent(evt);
}

void Client::updateBusinessName(const rt::Ctx& ctx, const types::JID& user,
                                const std::optional<types::MessageInfo>& info, const std::string& name,
                                const types::JID& alt) {
  if (!Store->Contacts) return;
  auto changed = Store->Contacts->PutBusinessName(*ctx, user, name);
  if (!changed) {
    log().Errorf("Failed to save business name of %s in device store: %v", user, changed.error());
    return;
  }
  if (!changed->Changed) return;
  types::JID a = alt.ToNonAD();
  if (a.IsEmpty()) {
    auto found = Store->GetAltJID(*ctx, user);
    if (found) a = *found;
  }
  if (!a.IsEmpty()) {
    auto second = Store->Contacts->PutBusinessName(*ctx, a, name);
    if (!second) log().Errorf("Failed to save business name of %s in device store: %v", a, second.error());
  }
  log().Debugf("Business name of %s changed from %s to %s, dispatching event", user, changed->Previous, name);
  events::BusinessName evt;
  evt.JID = user;
  evt.Message = info;
  evt.OldBusinessName = changed->Previous;
  evt.NewBusinessName = name;
  dispatchEvent(evt);
}

void Client::handleHistoricalPushNames(const rt::Ctx& ctx,
                                       const std::vector<WAWebProtobufsHistorySync::Pushname>& names) {
  if (!Store->Contacts) return;
  log().Infof("Updating contact store with %d push names from history sync", names.size());
  for (const auto& rec : names) {
    if (rec.pushname() == "-") continue;
    auto jid = types::ParseJID(rec.id());
    if (!jid) {
      log().Warnf("Failed to parse user ID '%s' in push name history sync: %v", rec.id(), jid.error());
      continue;
    }
    auto changed = Store->Contacts->PutPushName(*ctx, *jid, rec.pushname());
    if (!changed)
      log().Warnf("Failed to store push name of %s from history sync: %v", *jid, changed.error());
    else if (changed->Changed)
      log().Debugf("Got push name %s for %s in history sync", rec.pushname(), *jid);
  }
}

}  // namespace tobrin
