// Records the device store and the user queries hand out about contacts,
// chats, users and bots.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tobrin/types/jid.h"
#include "tobrin/types/message.h"
#include "tobrin/types/time.h"

namespace tobrin::types {

struct ContactInfo {
  bool Found = false;
  std::string FirstName;
  std::string FullName;
  std::string PushName;
  std::string BusinessName;
  std::string RedactedPhone;
  friend bool operator==(const ContactInfo&, const ContactInfo&) = default;
};

struct LocalChatSettings {
  bool Found = false;
  Time MutedUntil;
  bool Pinned = false;
  bool Archived = false;
  friend bool operator==(const LocalChatSettings&, const LocalChatSettings&) = default;
};

struct UserInfo {
  std::optional<types::VerifiedName> VerifiedName;
  std::string Status;
  std::string PictureID;
  std::vector<JID> Devices;
  JID LID;
};

struct BotListInfo {
  JID BotJID;
  std::string PersonaID;
};

}  // namespace tobrin::types
