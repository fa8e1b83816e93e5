// The server parts of WhatsApp addresses the core needs, by role. The
// client library keeps the one table of service constants; until the core
// reads it from there, these eleven entries are the core's copy, kept in
// this one place.
#pragma once

namespace kavio::intake::whatsapp_servers {

inline constexpr const char* PhoneServer = "s.whatsapp.net";
inline constexpr const char* GroupChatServer = "g.us";
inline constexpr const char* LinkedIdServer = "lid";
inline constexpr const char* BroadcastListServer = "broadcast";
inline constexpr const char* ChannelServer = "newsletter";
inline constexpr const char* BotAccountServer = "bot";
inline constexpr const char* HostedPhoneServer = "hosted";
inline constexpr const char* HostedLinkedIdServer = "hosted.lid";
inline constexpr const char* LegacyPhoneServer = "c.us";
inline constexpr const char* MessengerUserServer = "msgr";
inline constexpr const char* InteropUserServer = "interop";

}  // namespace kavio::intake::whatsapp_servers
