#include "tobrin/types/constants.h"

#include <cstdlib>
#include <mutex>
#include <stdexcept>

namespace tobrin::types {
namespace {

constexpr std::array<std::string_view, SERVICE_ROLE_COUNT> ROLE_NAMES = {
    "PhoneServer",       "GroupChatServer",   "LinkedIdServer",   "BroadcastListServer", "ChannelServer",
    "BotAccountServer",  "HostedPhoneServer", "HostedLinkedIdServer", "LegacyPhoneServer", "MessengerUserServer",
    "InteropUserServer", "ChatEndpoint",      "Origin",           "WACertPubKey",        "MediaHost",
    "FallbackMediaHost", "OneTimeCodeLink",   "OneTimeCodeCopyLink", "ServiceAPIKey",
    "GroupInviteLink",
    "ShortLinkHost",
};

std::mutex pending_mu;
std::optional<ServiceConstants> pending;  // set by the test setter before the freeze
bool frozen = false;
std::function<void()> loader;  // run by the first reader, before the freeze
std::once_flag once;
const ServiceConstants* table = nullptr;
// Applied over the loaded table at the freeze.
std::optional<std::string> override_endpoint, override_root_key;
std::string test_media_ca;

}  // namespace

bool IsHexRootKey(std::string_view s) {
  if (s.size() != 64) return false;
  for (char ch : s)
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F'))) return false;
  return true;
}

std::string_view role_name(ServiceRole role) { return ROLE_NAMES[static_cast<size_t>(role)]; }

std::optional<ServiceRole> role_by_name(std::string_view name) {
  for (size_t k = 0; k < ROLE_NAMES.size(); ++k)
    if (ROLE_NAMES[k] == name) return static_cast<ServiceRole>(k);
  return std::nullopt;
}

ServiceConstants DefaultServiceConstants() {
  ServiceConstants c;
  using R = ServiceRole;
  c[R::PhoneServer] = "phone.invalid";
  c[R::GroupChatServer] = "group.invalid";
  c[R::LinkedIdServer] = "lid.invalid";
  c[R::BroadcastListServer] = "broadcast.invalid";
  c[R::ChannelServer] = "channel.invalid";
  c[R::BotAccountServer] = "bot.invalid";
  c[R::HostedPhoneServer] = "hosted.invalid";
  c[R::HostedLinkedIdServer] = "hosted-lid.invalid";
  c[R::LegacyPhoneServer] = "legacy-phone.invalid";
  c[R::MessengerUserServer] = "messenger.invalid";
  c[R::InteropUserServer] = "interop.invalid";
  c[R::ChatEndpoint] = "wss://chat.invalid/ws/chat";
  c[R::Origin] = "https://web.invalid";
  c[R::WACertPubKey] = std::string(64, '0');
  c[R::MediaHost] = "media.invalid";
  c[R::FallbackMediaHost] = "media-fallback.invalid";
  c[R::OneTimeCodeLink] = "https://otc.invalid/";
  c[R::OneTimeCodeCopyLink] = "https://otc-copy.invalid/";
  c[R::ServiceAPIKey] = "api-key.invalid";
  c[R::GroupInviteLink] = "https://invite.invalid/";
  c[R::ShortLinkHost] = "link.invalid";
  // The three bot rows the protocol documents; the rest of the table is the owner's.
  c.bot_rows = {{"867051314767696", "13135550002"},
                {"1061492271844689", "13135550005"},
                {"491811473512352", "13165550064"}};
  return c;
}

const ServiceConstants& service_constants() {
  std::call_once(once, [] {
    std::function<void()> load;
    {
      std::lock_guard lock(pending_mu);
      load = std::move(loader);
    }
    if (load) load();
    std::lock_guard lock(pending_mu);
    frozen = true;
    auto* t = new ServiceConstants(pending ? std::move(*pending) : DefaultServiceConstants());
    if (override_endpoint) (*t)[ServiceRole::ChatEndpoint] = *override_endpoint;
    if (override_root_key) (*t)[ServiceRole::WACertPubKey] = *override_root_key;
    table = t;
  });
  return *table;
}

const std::string& service_constant(ServiceRole role) { return service_constants()[role]; }

void SetServiceConstantsLoader(std::function<void()> load) {
  std::lock_guard lock(pending_mu);
  loader = std::move(load);
}

void SetServiceConstants(ServiceConstants constants) {
  std::lock_guard lock(pending_mu);
  if (frozen) throw std::logic_error("service constants are already in use");
  pending = std::move(constants);
}

std::optional<std::string> ApplyServiceTestOverrides(const std::function<bool(const std::string& url)>& loopback_url,
                                                     const EnvLookup& env) {
  auto get = [&](std::string_view name) -> std::optional<std::string> {
    if (env) return env(name);
    if (const char* v = std::getenv(std::string(name).c_str())) return std::string(v);
    return std::nullopt;
  };
  const auto url = get("TOBRIN_TEST_SERVER_URL");
  const auto key = get("TOBRIN_TEST_ROOT_KEY");
  const auto ca = get("TOBRIN_TEST_MEDIA_CA");
  if (url) {
    const bool ws = url->rfind("ws://", 0) == 0 || url->rfind("wss://", 0) == 0;
    if (!ws || !loopback_url || !loopback_url(*url)) return "TOBRIN_TEST_SERVER_URL";
  }
  // The key and the CA steer trust: never without a loopback server beside them.
  if (key && (!url || !IsHexRootKey(*key))) return "TOBRIN_TEST_ROOT_KEY";
  if (ca && (!url || ca->empty())) return "TOBRIN_TEST_MEDIA_CA";
  std::lock_guard lock(pending_mu);
  if (frozen) throw std::logic_error("service constants are already in use");
  if (url) override_endpoint = *url;
  if (key) override_root_key = *key;
  if (ca) test_media_ca = *ca;
  return std::nullopt;
}

bool ServiceTestServerOverridden() {
  std::lock_guard lock(pending_mu);
  return override_endpoint.has_value();
}

const std::string& ServiceTestMediaCA() {
  std::lock_guard lock(pending_mu);
  return test_media_ca;
}

}  // namespace tobrin::types
