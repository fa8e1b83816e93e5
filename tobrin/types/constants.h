// The service constants: every value the remote service fixes that names a
// server part, host, link or key, told by role in one table.
//
// The built-in values are placeholders under ".invalid"; the real values come
// only from the owner of a deployment. A test may replace the table with
// `SetServiceConstants` before its first use; the table is frozen the first
// time anything reads it (std::call_once) and is read-only afterwards, from
// any thread. Tables derived from it (token indexes, well-known JIDs,
// BotJIDMap) are built from the frozen table.
#pragma once

#include <array>
#include <functional>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tobrin::types {

enum class ServiceRole : size_t {
  PhoneServer,
  GroupChatServer,
  LinkedIdServer,
  BroadcastListServer,
  ChannelServer,
  BotAccountServer,
  HostedPhoneServer,
  HostedLinkedIdServer,
  LegacyPhoneServer,
  MessengerUserServer,
  InteropUserServer,
  ChatEndpoint,        // the secure websocket URL of the chat endpoint
  Origin,              // the web client's https origin
  WACertPubKey,        // the service's root public key, 64 hex digits
  MediaHost,           // dictionary entries that are service values
  FallbackMediaHost,
  OneTimeCodeLink,
  OneTimeCodeCopyLink,
  ServiceAPIKey,
  GroupInviteLink,     // the secure web prefix of group invite links, ending in a slash
  ShortLinkHost,       // the host of the short links shown to the owner (linked devices)
};
inline constexpr size_t SERVICE_ROLE_COUNT = static_cast<size_t>(ServiceRole::ShortLinkHost) + 1;

struct ServiceConstants {
  std::array<std::string, SERVICE_ROLE_COUNT> values;
  // Bot address user → phone-number user of the same bot.
  std::vector<std::pair<std::string, std::string>> bot_rows;

  const std::string& operator[](ServiceRole r) const { return values[static_cast<size_t>(r)]; }
  std::string& operator[](ServiceRole r) { return values[static_cast<size_t>(r)]; }
};

std::string_view role_name(ServiceRole role);
std::optional<ServiceRole> role_by_name(std::string_view name);

// 64 hexadecimal digits: the table's form of the root key.
bool IsHexRootKey(std::string_view text);

// The placeholder table.
ServiceConstants DefaultServiceConstants();

// The frozen table (freezes it on first call).
const ServiceConstants& service_constants();
const std::string& service_constant(ServiceRole role);

// Test-only: replaces the table. Throws std::logic_error once the table is in use.
void SetServiceConstants(ServiceConstants constants);

// Called once, by the table's first reader, just before the freeze: a
// deployment's hook that may call SetServiceConstants with the real values,
// so that a process which never reads the table never loads them.
void SetServiceConstantsLoader(std::function<void()> loader);

// The test overrides of a program built on the library, read from the
// environment first thing in its main: TOBRIN_TEST_SERVER_URL (the chat
// endpoint; ws or wss to a loopback host, as `loopback_url` decides), and,
// only beside a server URL that passes, TOBRIN_TEST_ROOT_KEY (the root key,
// 64 hexadecimal digits) and TOBRIN_TEST_MEDIA_CA (a CA file for the media
// hosts). Other TOBRIN_TEST_* names are ignored. The values win over the
// deployment's loader. Returns the name of the first refused variable (the
// caller aborts start-up; its value is never shown), or none.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
std::optional<std::string> ApplyServiceTestOverrides(const std::function<bool(const std::string& url)>& loopback_url,
                                                     const EnvLookup& env = {});

// Whether a loopback test server override was applied.
bool ServiceTestServerOverridden();

// The CA file named by TOBRIN_TEST_MEDIA_CA; empty without one.
const std::string& ServiceTestMediaCA();

}  // namespace tobrin::types
