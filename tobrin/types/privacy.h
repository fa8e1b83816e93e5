// Privacy settings as the client hands them out.
#pragma once

#include <string>
#include <vector>

#include "tobrin/types/jid.h"

namespace tobrin::types {

using PrivacySetting = std::string;
using StatusPrivacyType = std::string;

struct PrivacySettings {
  PrivacySetting GroupAdd;
  PrivacySetting LastSeen;
  PrivacySetting Status;
  PrivacySetting Profile;
  PrivacySetting ReadReceipts;
  PrivacySetting CallAdd;
  PrivacySetting Online;
  PrivacySetting Messages;
  PrivacySetting Defense;
  PrivacySetting Stickers;
  friend bool operator==(const PrivacySettings&, const PrivacySettings&) = default;
};

struct StatusPrivacy {
  StatusPrivacyType Type;
  std::vector<JID> List;
  bool IsDefault = false;
};

}  // namespace tobrin::types
