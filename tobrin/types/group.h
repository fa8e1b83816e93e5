// Records of groups as the client hands them out: filled by the code that
// parses group replies and notifications; plain values, no behaviour.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tobrin/types/jid.h"
#include "tobrin/types/message.h"
#include "tobrin/types/time.h"

namespace tobrin::types {

using GroupMemberAddMode = std::string;
using GroupLinkChangeType = std::string;
using GroupUnlinkReason = std::string;

struct GroupName {
  std::string Name;
  Time NameSetAt;
  JID NameSetBy;
  JID NameSetByPN;
};
struct GroupTopic {
  std::string Topic;
  std::string TopicID;
  Time TopicSetAt;
  JID TopicSetBy;
  JID TopicSetByPN;
  bool TopicDeleted = false;
};
struct GroupLocked {
  bool IsLocked = false;
};
struct GroupAnnounce {
  bool IsAnnounce = false;
  std::string AnnounceVersionID;
};
struct GroupEphemeral {
  bool IsEphemeral = false;
  uint32_t DisappearingTimer = 0;
};
struct GroupIncognito {
  bool IsIncognito = false;
};
struct GroupParent {
  bool IsParent = false;
  std::string DefaultMembershipApprovalMode;
};
struct GroupLinkedParent {
  JID LinkedParentJID;
};
struct GroupIsDefaultSub {
  bool IsDefaultSubGroup = false;
};
struct GroupMembershipApprovalMode {
  bool IsJoinApprovalRequired = false;
};
struct GroupDelete {
  bool Deleted = false;
  std::string DeleteReason;
};

struct GroupParticipantAddRequest {
  std::string Code;
  Time Expiration;
};
struct GroupParticipant {
  types::JID JID;
  types::JID PhoneNumber;
  types::JID LID;
  bool IsAdmin = false;
  bool IsSuperAdmin = false;
  std::string DisplayName;
  int Error = 0;  // the per-participant error code of a change request
  std::optional<GroupParticipantAddRequest> AddRequest;
};

struct GroupLinkTarget : GroupName, GroupIsDefaultSub {
  types::JID JID;
};
struct GroupLinkChange {
  GroupLinkChangeType Type;
  GroupUnlinkReason UnlinkReason;
  GroupLinkTarget Group;
};

struct GroupInfo : GroupName,
                   GroupTopic,
                   GroupLocked,
                   GroupAnnounce,
                   GroupEphemeral,
                   GroupIncognito,
                   GroupParent,
                   GroupLinkedParent,
                   GroupIsDefaultSub,
                   GroupMembershipApprovalMode {
  types::JID JID;
  types::JID OwnerJID;
  types::JID OwnerPN;
  types::AddressingMode AddressingMode;
  Time GroupCreated;
  std::string CreatorCountryCode;
  std::string ParticipantVersionID;
  std::vector<GroupParticipant> Participants;
  int ParticipantCount = 0;
  GroupMemberAddMode MemberAddMode;
  bool Suspended = false;
};

}  // namespace tobrin::types
