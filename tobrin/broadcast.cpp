// Broadcast lists: the owner's status privacy setting and the recipients of
// a status post drawn from it and the contact store. Other broadcast lists
// are refused.
#include <unordered_set>

#include "tobrin/client.h"
#include "tobrin/errors.h"
#include "tobrin/store/store.h"

namespace tobrin {

std::vector<types::StatusPrivacy> DefaultStatusPrivacy() {
  return {types::StatusPrivacy{"contacts", {}, true}};
}

Result<std::vector<types::StatusPrivacy>> Client::GetStatusPrivacy(const rt::Ctx& ctx) {
  infoQuery q;
  q.Namespace = "status";
  q.Type = "get";
  q.To = types::ServerJID();
  q.Content = binary::NodeList{binary::Node{"privacy", {}, {}}};
  auto resp = sendIQ(ctx, q);
  if (!resp) {
    if (Is(resp.error(), ErrIQNotFound())) return DefaultStatusPrivacy();
    return resp.error();
  }
  binary::Node privacy = resp->GetChildByTag({"privacy"});
  std::vector<types::StatusPrivacy> out;
  for (const auto& list : privacy.GetChildren()) {
    if (list.Tag != "list") continue;
    auto ag = list.AttrGetter();
    types::StatusPrivacy sp;
    sp.IsDefault = ag.OptionalBool("default");
    sp.Type = ag.String("type");
    for (const auto& user : list.GetChildren()) {
      if (user.Tag != "user") continue;
      const auto* v = user.Attrs.find("jid");
      if (const auto* jid = v ? std::get_if<types::JID>(v) : nullptr) sp.List.push_back(*jid);
    }
    out.push_back(std::move(sp));
    if (out.back().IsDefault) std::swap(out.front(), out.back());
    if (!ag.OK()) return ag.Error();
  }
  if (out.empty()) return DefaultStatusPrivacy();
  return out;
}

Result<std::vector<types::JID>> Client::getStatusBroadcastRecipients(const rt::Ctx& ctx) {
  auto settings = GetStatusPrivacy(ctx);
  if (!settings) return Errorfv("failed to get status privacy: %w", settings.error());
  const types::StatusPrivacy& sp = settings->front();
  if (sp.Type == "whitelist") return sp.List;
  if (!Store->Contacts) return Errorfv("failed to get contact list from db: %w", Error::New("no contact store"));
  auto contacts = Store->Contacts->GetAllContacts(*ctx);
  if (!contacts) return Errorfv("failed to get contact list from db: %w", contacts.error());
  std::unordered_set<types::JID> excluded;
  if (sp.Type == "blacklist") excluded.insert(sp.List.begin(), sp.List.end());
  std::vector<types::JID> out;
  for (const auto& [jid, info] : *contacts)
    if (!info.FullName.empty() && !excluded.contains(jid)) out.push_back(jid);
  return out;
}

Result<std::vector<types::JID>> Client::getBroadcastListParticipants(const rt::Ctx& ctx, const types::JID& jid) {
  if (jid != types::StatusBroadcastJID()) return ErrBroadcastListUnsupported();
  auto recipients = getStatusBroadcastRecipients(ctx);
  if (!recipients) return recipients.error();
  types::JID own = Store->GetJID();
  if (own.Server.empty()) return ErrNotLoggedIn();
  bool selfIncluded = false;
  for (const auto& r : *recipients) selfIncluded |= r.User == own.User;
  if (!selfIncluded) recipients->push_back(own.ToNonAD());
  return recipients;
}

}  // namespace tobrin
