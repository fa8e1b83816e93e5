// Addresses of the chat protocol: `JID` and its text, SQL and device forms,
// the well-known addresses and the bot address table.
//
// A JID is a plain value. The package values (server parts, well-known
// addresses, BotJIDMap, the bot number pattern) are built once from the
// service constant table on first use and read-only afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "tobrin/util/errors/errors.h"

namespace tobrin::types {

inline constexpr uint8_t WhatsAppDomain = 0;
inline constexpr uint8_t LIDDomain = 1;
inline constexpr uint8_t HostedDomain = 128;
inline constexpr uint8_t HostedLIDDomain = 129;

// Server parts, by role (values from the service constant table).
const std::string& PhoneServer();
const std::string& GroupChatServer();
const std::string& LinkedIdServer();
const std::string& BroadcastListServer();
const std::string& ChannelServer();
const std::string& BotAccountServer();
const std::string& HostedPhoneServer();
const std::string& HostedLinkedIdServer();
const std::string& LegacyPhoneServer();
const std::string& MessengerUserServer();
const std::string& InteropUserServer();

// The SQL values the session database binds and reads.
struct SqlNull {
  friend bool operator==(SqlNull, SqlNull) { return true; }
};
using SqlBlob = std::vector<uint8_t>;
using SqlValue = std::variant<SqlNull, int64_t, double, bool, std::string, SqlBlob>;
std::string_view sql_value_type_name(const SqlValue& v);

struct SignalProtocolAddress {
  std::string Name;
  uint32_t DeviceID = 0;
  friend bool operator==(const SignalProtocolAddress&, const SignalProtocolAddress&) = default;
};

struct JID {
  std::string User;
  uint8_t RawAgent = 0;
  uint16_t Device = 0;
  uint16_t Integrator = 0;
  std::string Server;

  std::string String() const;
  std::string ADString() const;
  uint8_t ActualAgent() const;
  std::string SignalAddressUser() const;
  SignalProtocolAddress SignalAddress() const;
  JID ToNonAD() const;
  uint64_t UserInt() const;
  bool IsEmpty() const { return Server.empty(); }
  bool IsZero() const { return Server.empty(); }
  bool IsBot() const;

  std::string MarshalText() const { return String(); }
  // On failure the address is left unchanged.
  Error UnmarshalText(std::string_view text);
  SqlValue Value() const;
  Error Scan(const SqlValue& v);

  friend bool operator==(const JID&, const JID&) = default;
};

JID NewJID(std::string user, std::string server);
JID NewADJID(std::string user, uint8_t agent, uint8_t device);
// On failure the result also holds the address as far as it was parsed.
Result<JID> ParseJID(std::string_view text);

// Well-known addresses.
const JID& EmptyJID();
const JID& ServerJID();
const JID& StatusBroadcastJID();
const JID& PSAJID();
const JID& MuseJID();

struct JIDHash {
  size_t operator()(const JID& j) const noexcept;
};
using JIDMap = std::unordered_map<JID, JID, JIDHash>;
// Bot address → phone-number address of the same bot.
const JIDMap& BotJIDMap();

FmtArg fmt_arg(const JID& j);

}  // namespace tobrin::types

template <>
struct std::hash<tobrin::types::JID> : tobrin::types::JIDHash {};
