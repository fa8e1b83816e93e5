// Where a message came from and what is known about it besides its content.
// Plain values owned by whoever holds them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tobrin/types/jid.h"
#include "tobrin/types/time.h"

namespace tobrin::types {

using AddressingMode = std::string;  // "lid" for LID addressing, "pn" for phone numbers
using EditAttribute = std::string;
using BotEditType = std::string;

struct BroadcastRecipient {
  JID LID;
  JID PN;
  friend bool operator==(const BroadcastRecipient&, const BroadcastRecipient&) = default;
};

struct MessageSource {
  JID Chat;
  JID Sender;
  bool IsFromMe = false;
  bool IsGroup = false;
  AddressingMode AddressingMode_;
  JID SenderAlt;
  JID RecipientAlt;
  JID BroadcastListOwner;
  std::vector<BroadcastRecipient> BroadcastRecipients;

  // For logs: the chat alone when the sender is the chat, else "<sender> in <chat>".
  std::string SourceString() const;
};

struct MsgBotInfo {
  BotEditType EditType;
  std::string EditTargetID;
  Time EditSenderTimestampMS;
  std::string ClientThreadID;
};

struct MsgMetaInfo {
  std::string TargetID;
  JID TargetSender;
  JID TargetChat;
  std::optional<bool> DeprecatedLIDSession;
  std::string ThreadMessageID;
  JID ThreadMessageSenderJID;
};

// The certificate records are schema messages; held as their encoded bytes
// until a layer that needs them decodes them.
struct VerifiedName {
  std::string Certificate;
  std::string Details;
  std::string VerifiedLevel;
  uint64_t Version = 0;
  int64_t HostStorage = 0;
  int64_t ActualActors = 0;
  Time PrivacyModeTS;
};

struct DeviceSentMeta {
  std::string DestinationJID;
  std::string Phash;
};

struct MessageInfo : MessageSource {
  std::string ID;
  int64_t ServerID = 0;
  std::string Type;
  std::string PushName;
  Time Timestamp;
  std::string Category;
  bool Multicast = false;
  std::string MediaType;
  EditAttribute Edit;
  MsgBotInfo MsgBotInfo_;
  MsgMetaInfo MsgMetaInfo_;
  bool IsNewsletterStatus = false;
  std::optional<VerifiedName> VerifiedName_;
  std::optional<DeviceSentMeta> DeviceSentMeta_;
};

struct ReceiptType {
  std::string value;
  // The debugging text (%#v).
  std::string GoString() const;
  friend bool operator==(const ReceiptType&, const ReceiptType&) = default;
};
inline const ReceiptType ReceiptTypeDelivered{""};
inline const ReceiptType ReceiptTypeRead{"read"};
inline const ReceiptType ReceiptTypeReadSelf{"read-self"};
inline const ReceiptType ReceiptTypePlayed{"played"};

// Channel enumerations: the service's texts, read case-insensitively.
struct NewsletterEnumText {
  std::string value;
  // Stores the lowercased text; never fails.
  Error UnmarshalText(std::string_view text);
  friend bool operator==(const NewsletterEnumText&, const NewsletterEnumText&) = default;
};
struct NewsletterVerificationState : NewsletterEnumText {};
struct NewsletterState : NewsletterEnumText {};
struct NewsletterMuteState : NewsletterEnumText {};
struct NewsletterRole : NewsletterEnumText {};
// The reaction setting of a channel: a service text, compared as given.
using NewsletterReactionsMode = std::string;

}  // namespace tobrin::types
