// Records the device store hands out about contacts and chats.
#pragma once

#include <string>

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

}  // namespace tobrin::types
