// The account's privacy settings: fetched into a cache that is replaced
// whole, and kept current by the account-sync change notices.
#include "tobrin/client.h"
#include "tobrin/errors.h"

namespace tobrin {

namespace {

struct privacyCategory {
  std::string_view name;
  types::PrivacySetting types::PrivacySettings::*field;
  bool events::PrivacySettings::*changed;
};

constexpr privacyCategory privacyCategories[] = {
    {"groupadd", &types::PrivacySettings::GroupAdd, &events::PrivacySettings::GroupAddChanged},
    {"last", &types::PrivacySettings::LastSeen, &events::PrivacySettings::LastSeenChanged},
    {"status", &types::PrivacySettings::Status, &events::PrivacySettings::StatusChanged},
    {"profile", &types::PrivacySettings::Profile, &events::PrivacySettings::ProfileChanged},
    {"readreceipts", &types::PrivacySettings::ReadReceipts, &events::PrivacySettings::ReadReceiptsChanged},
    {"online", &types::PrivacySettings::Online, &events::PrivacySettings::OnlineChanged},
    {"calladd", &types::PrivacySettings::CallAdd, &events::PrivacySettings::CallAddChanged},
    {"messages", &types::PrivacySettings::Messages, &events::PrivacySettings::MessagesChanged},
    {"defense", &types::PrivacySettings::Defense, &events::PrivacySettings::DefenseChanged},
    {"stickers", &types::PrivacySettings::Stickers, &events::PrivacySettings::StickersChanged},
};

}  // namespace

events::PrivacySettings Client::parsePrivacySettings(const binary::Node& privacyNode,
                                                     types::PrivacySettings& settings) {
  events::PrivacySettings evt;
  for (const auto& child : privacyNode.GetChildrenByTag("category")) {
    auto ag = child.AttrGetter();
    const std::string name = ag.OptionalString("name");
    for (const auto& c : privacyCategories)
      if (c.name == name) {
        settings.*c.field = ag.OptionalString("value");
        evt.*c.changed = true;
        break;
      }
  }
  return evt;
}

Result<std::shared_ptr<const types::PrivacySettings>> Client::TryFetchPrivacySettings(const rt::Ctx& ctx,
                                                                                     bool ignoreCache) {
  if (!ignoreCache)
    if (auto cached = privacySettingsCache.load()) return cached;
  infoQuery q;
  q.Namespace = "privacy";
  q.Type = "get";
  q.To = types::ServerJID();
  q.Content = binary::NodeList{binary::Node{"privacy", {}, {}}};
  auto resp = sendIQ(ctx, q);
  if (!resp) return resp.error();
  auto [privacyNode, found] = resp->GetOptionalChildByTag({"privacy"});
  if (!found) return MakeElementMissingError({"privacy", "response to privacy settings query"});
  auto settings = std::make_shared<types::PrivacySettings>();
  parsePrivacySettings(privacyNode, *settings);
  std::shared_ptr<const types::PrivacySettings> stored = std::move(settings);
  privacySettingsCache.store(stored);
  return stored;
}

void Client::handlePrivacySettingsNotification(const rt::Ctx& ctx, const binary::Node& privacyNode) {
  log().Debugf("Parsing privacy settings change notification");
  events::PrivacySettings evt;
  {
    std::lock_guard lk(privacySettingsChangeLock);
    auto current = TryFetchPrivacySettings(ctx, false);
    if (!current) {
      log().Errorf("Failed to fetch privacy settings when handling change: %v", current.error());
      return;
    }
    auto updated = std::make_shared<types::PrivacySettings>(**current);
    evt = parsePrivacySettings(privacyNode, *updated);
    privacySettingsCache.store(std::shared_ptr<const types::PrivacySettings>(std::move(updated)));
  }
  dispatchEvent(evt);
}

Result<std::shared_ptr<const types::PrivacySettings>> TryFetchPrivacySettings(const std::shared_ptr<Client>& cli,
                                                                             const rt::Ctx& ctx, bool ignoreCache) {
  if (!cli) return ErrClientIsNil();
  return cli->TryFetchPrivacySettings(ctx, ignoreCache);
}

}  // namespace tobrin
