// The events the client hands to its handlers: plain records, created by the
// code that saw the happening and owned by the handlers afterwards, and the
// two numeric reason enumerations with their texts.
//
// Handlers receive one type-erased `Event`: its `Name()` is the record's
// bare name ("Connected"), its %T name the library's ("*events.Connected"),
// and `As<T>()` reads the record back. An Event shares its record (read-only)
// between copies, so it is cheap to copy and safe to read from any task.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "tobrin/binary/node.h"
#include "tobrin/types/call.h"
#include "tobrin/types/group.h"
#include "tobrin/types/jid.h"
#include "tobrin/types/message.h"
#include "tobrin/types/newsletter.h"
#include "tobrin/types/pair.h"
#include "tobrin/types/privacy.h"
#include "tobrin/types/time.h"
#include "tobrin/util/errors/errors.h"

namespace WACompanionReg {
class ClientPairingProps;
}
namespace google::protobuf {
class Message;
}
namespace WAWebProtobufsE2E {
class Message;
class HistorySyncNotification;
}
namespace WAWebProtobufsWeb {
class WebMessageInfo;
}
namespace WAWebProtobufsHistorySync {
class HistorySync;
}
namespace WAWebProtobufSyncAction {
class SyncActionValue;
class ContactAction;
class PinAction;
class MuteAction;
class ArchiveChatAction;
class MarkChatAsReadAction;
class UserStatusMuteAction;
class ClearChatAction;
class DeleteChatAction;
class StarAction;
class DeleteMessageForMeAction;
class PushNameSetting;
class UnarchiveChatsSetting;
class LabelEditAction;
class LabelAssociationAction;
}  // namespace WAWebProtobufSyncAction
namespace WAMsgTransport {
class MessageTransport;
}
namespace WAMsgApplication {
class MessageApplication;
}
namespace InstamadilloTransportPayload {
class TransportPayload;
}

namespace tobrin::events {

using types::JID;
using types::Time;
using Duration = std::chrono::nanoseconds;

// A duration in hours, minutes and seconds with unit letters ("1h0m0s",
// "2m30s", "1.5s"); below a second in ms, µs or ns; "0s" for zero.
std::string FormatDuration(Duration d);

// ---- reasons -----------------------------------------------------------------------

struct ConnectFailureReason {
  int value = 0;
  // "%d: %s" with the reason's text, "unknown error" without one.
  std::string String() const;
  // 401, 403 and 406.
  bool IsLoggedOut() const;
  std::string NumberString() const { return std::to_string(value); }
  friend bool operator==(const ConnectFailureReason&, const ConnectFailureReason&) = default;
};
inline constexpr ConnectFailureReason ConnectFailureGeneric{400};
inline constexpr ConnectFailureReason ConnectFailureLoggedOut{401};
inline constexpr ConnectFailureReason ConnectFailureTempBanned{402};
inline constexpr ConnectFailureReason ConnectFailureMainDeviceGone{403};
inline constexpr ConnectFailureReason ConnectFailureClientOutdated{405};
inline constexpr ConnectFailureReason ConnectFailureUnknownLogout{406};
inline constexpr ConnectFailureReason ConnectFailureBadUserAgent{409};
inline constexpr ConnectFailureReason ConnectFailureCATExpired{413};
inline constexpr ConnectFailureReason ConnectFailureCATInvalid{414};
inline constexpr ConnectFailureReason ConnectFailureNotFound{415};
inline constexpr ConnectFailureReason ConnectFailureClientUnknown{418};
inline constexpr ConnectFailureReason ConnectFailureInternalServerError{500};
inline constexpr ConnectFailureReason ConnectFailureExperimental{501};
inline constexpr ConnectFailureReason ConnectFailureServiceUnavailable{503};
// The reason's own text, or empty.
std::string_view ConnectFailureReasonText(int reason);

struct TempBanReason {
  int value = 0;
  // "%d: %s"; "you may have violated the terms of service (unknown error)" without a text.
  std::string String() const;
  friend bool operator==(const TempBanReason&, const TempBanReason&) = default;
};
inline constexpr TempBanReason TempBanSentToTooManyPeople{101};
inline constexpr TempBanReason TempBanBlockedByUsers{102};
inline constexpr TempBanReason TempBanCreatedTooManyGroups{103};
inline constexpr TempBanReason TempBanSentTooManySameMessage{104};
inline constexpr TempBanReason TempBanBroadcastList{106};

// Text enumerations holding attribute values of server nodes.
using BlocklistAction = std::string;
using BlocklistChangeAction = std::string;
using UnavailableType = std::string;
using DecryptFailMode = std::string;
using ChatPresence = std::string;
using ChatPresenceMedia = std::string;

#define TOBRIN_EVENT(Name_) static constexpr std::string_view EventName = #Name_

// ---- connection ----------------------------------------------------------------------

struct Connected { TOBRIN_EVENT(Connected); };
struct Disconnected { TOBRIN_EVENT(Disconnected); };
struct KeepAliveTimeout {
  TOBRIN_EVENT(KeepAliveTimeout);
  int ErrorCount = 0;
  Time LastSuccess;
};
struct KeepAliveRestored { TOBRIN_EVENT(KeepAliveRestored); };
struct LoggedOut {
  TOBRIN_EVENT(LoggedOut);
  bool OnConnect = false;
  ConnectFailureReason Reason;
};
struct StreamReplaced { TOBRIN_EVENT(StreamReplaced); };
struct ManualLoginReconnect { TOBRIN_EVENT(ManualLoginReconnect); };
struct StreamError {
  TOBRIN_EVENT(StreamError);
  std::string Code;
  binary::Node Raw;
};
struct ConnectFailure {
  TOBRIN_EVENT(ConnectFailure);
  ConnectFailureReason Reason;
  std::string Message;
  binary::Node Raw;
};
struct TemporaryBan {
  TOBRIN_EVENT(TemporaryBan);
  TempBanReason Code;
  Duration Expire{0};
  // "You've been temporarily banned: %v. The ban expires in %v", the second
  // sentence only with an expiry.
  std::string String() const;
};
struct ClientOutdated { TOBRIN_EVENT(ClientOutdated); };
struct CATRefreshError {
  TOBRIN_EVENT(CATRefreshError);
  tobrin::Error Error;
};
struct OfflineSyncPreview {
  TOBRIN_EVENT(OfflineSyncPreview);
  int Total = 0;
  int AppDataChanges = 0;
  int Messages = 0;
  int Notifications = 0;
  int Receipts = 0;
};
struct OfflineSyncCompleted {
  TOBRIN_EVENT(OfflineSyncCompleted);
  int Count = 0;
};
struct QRScannedWithoutMultidevice { TOBRIN_EVENT(QRScannedWithoutMultidevice); };

// ---- pairing -------------------------------------------------------------------------

struct QR {
  TOBRIN_EVENT(QR);
  std::vector<std::string> Codes;
};
struct PairSuccess {
  TOBRIN_EVENT(PairSuccess);
  JID ID;
  JID LID;
  std::string BusinessName;
  std::string Platform;
  std::shared_ptr<const WACompanionReg::ClientPairingProps> Props;
};
struct PairError {
  TOBRIN_EVENT(PairError);
  JID ID;
  JID LID;
  std::string BusinessName;
  std::string Platform;
  std::shared_ptr<const WACompanionReg::ClientPairingProps> Props;
  tobrin::Error Error;
};
struct PairPasskeyRequest {
  TOBRIN_EVENT(PairPasskeyRequest);
  std::optional<types::WebAuthnPublicKey> PublicKey;
};
struct PairPasskeyError {
  TOBRIN_EVENT(PairPasskeyError);
  tobrin::Error Error;
  bool Continuation = false;
};
struct PairPasskeyConfirmation {
  TOBRIN_EVENT(PairPasskeyConfirmation);
  std::string Code;
  bool SkipHandoffUX = false;
};
struct RotateADVSecret {
  TOBRIN_EVENT(RotateADVSecret);
  std::string OldSecret;
  std::string NewSecret;
};

// ---- receipts, presence and other message-side events ---------------------------------

struct UndecryptableMessage {
  TOBRIN_EVENT(UndecryptableMessage);
  types::MessageInfo Info;
  bool IsUnavailable = false;
  events::UnavailableType UnavailableType;
  events::DecryptFailMode DecryptFailMode;
};
struct Receipt : types::MessageSource {
  TOBRIN_EVENT(Receipt);
  std::vector<std::string> MessageIDs;
  Time Timestamp;
  types::ReceiptType Type;
  JID MessageSender;
};
struct ChatPresenceEvent : types::MessageSource {
  static constexpr std::string_view EventName = "ChatPresence";
  ChatPresence State;
  ChatPresenceMedia Media;
};
struct Presence {
  TOBRIN_EVENT(Presence);
  JID From;
  bool Unavailable = false;
  Time LastSeen;
};
struct MediaRetryError {
  int Code = 0;
};
struct MediaRetry {
  TOBRIN_EVENT(MediaRetry);
  std::vector<uint8_t> Ciphertext;
  std::vector<uint8_t> IV;
  std::optional<MediaRetryError> Error;
  Time Timestamp;
  std::string MessageID;
  JID ChatID;
  JID SenderID;
  bool FromMe = false;
};
struct IdentityChange {
  TOBRIN_EVENT(IdentityChange);
  types::JID JID;
  Time Timestamp;
  bool Implicit = false;
};

// ---- contacts, profiles, groups and channels --------------------------------------

struct PushName {
  TOBRIN_EVENT(PushName);
  types::JID JID;
  types::JID JIDAlt;
  std::optional<types::MessageInfo> Message;
  std::string OldPushName;
  std::string NewPushName;
};
struct BusinessName {
  TOBRIN_EVENT(BusinessName);
  types::JID JID;
  std::optional<types::MessageInfo> Message;
  std::string OldBusinessName;
  std::string NewBusinessName;
};
struct Picture {
  TOBRIN_EVENT(Picture);
  types::JID JID;
  types::JID Author;
  Time Timestamp;
  bool Remove = false;
  std::string PictureID;
};
struct UserAbout {
  TOBRIN_EVENT(UserAbout);
  types::JID JID;
  std::string Status;
  Time Timestamp;
};
struct PrivacySettings {
  TOBRIN_EVENT(PrivacySettings);
  types::PrivacySettings NewSettings;
  bool GroupAddChanged = false;
  bool LastSeenChanged = false;
  bool StatusChanged = false;
  bool ProfileChanged = false;
  bool ReadReceiptsChanged = false;
  bool OnlineChanged = false;
  bool CallAddChanged = false;
  bool MessagesChanged = false;
  bool DefenseChanged = false;
  bool StickersChanged = false;
};
struct BlocklistChange {
  types::JID JID;
  BlocklistChangeAction Action;
};
struct Blocklist {
  TOBRIN_EVENT(Blocklist);
  BlocklistAction Action;
  std::string DHash;
  std::string PrevDHash;
  std::vector<BlocklistChange> Changes;
};
struct GroupInfo {
  TOBRIN_EVENT(GroupInfo);
  types::JID JID;
  std::string Notify;
  std::optional<types::JID> Sender;
  std::optional<types::JID> SenderPN;
  Time Timestamp;
  std::optional<types::GroupName> Name;
  std::optional<types::GroupTopic> Topic;
  std::optional<types::GroupLocked> Locked;
  std::optional<types::GroupAnnounce> Announce;
  std::optional<types::GroupEphemeral> Ephemeral;
  std::optional<types::GroupMembershipApprovalMode> MembershipApprovalMode;
  std::optional<types::GroupDelete> Delete;
  std::optional<types::GroupLinkChange> Link;
  std::optional<types::GroupLinkChange> Unlink;
  std::optional<std::string> NewInviteLink;
  std::string PrevParticipantVersionID;
  std::string ParticipantVersionID;
  std::string JoinReason;
  std::vector<types::JID> Join;
  std::vector<types::JID> Leave;
  std::vector<types::JID> Promote;
  std::vector<types::JID> Demote;
  bool Suspended = false;
  bool Unsuspended = false;
  std::vector<binary::Node> UnknownChanges;
};
struct JoinedGroup : types::GroupInfo {
  TOBRIN_EVENT(JoinedGroup);
  std::string Reason;
  std::string Type;
  std::string CreateKey;
  std::optional<types::JID> Sender;
  std::optional<types::JID> SenderPN;
  std::string Notify;
};
struct MexNotificationData {
  Time Timestamp;
  std::string OpName;
};
struct NewsletterJoin : types::NewsletterMetadata {
  TOBRIN_EVENT(NewsletterJoin);
  MexNotificationData Mex;
};
struct NewsletterLeave {
  TOBRIN_EVENT(NewsletterLeave);
  MexNotificationData Mex;
  types::JID ID;
  types::NewsletterRole Role;
};
struct NewsletterMuteChange {
  TOBRIN_EVENT(NewsletterMuteChange);
  MexNotificationData Mex;
  types::JID ID;
  types::NewsletterMuteState Mute;
};
struct NotifyAccountReachoutTimelock {
  TOBRIN_EVENT(NotifyAccountReachoutTimelock);
  MexNotificationData Mex;
  std::string EnforcementType;
  bool IsActive = false;
  Time TimeEnforcementEnds;
};
struct NewsletterLiveUpdate {
  TOBRIN_EVENT(NewsletterLiveUpdate);
  types::JID JID;
  types::Time Time;
  std::vector<types::NewsletterMessage> Messages;
};

// The JSON payloads of the channel notifications (Mex is never read from JSON).
Error UnmarshalJSON(std::string_view json, NewsletterJoin& out);
Error UnmarshalJSON(std::string_view json, NewsletterLeave& out);
Error UnmarshalJSON(std::string_view json, NewsletterMuteChange& out);
Error UnmarshalJSON(std::string_view json, NotifyAccountReachoutTimelock& out);
// Keys left out when empty, false or unset.
std::string MarshalJSON(const NotifyAccountReachoutTimelock& v);

// ---- calls ---------------------------------------------------------------------------

struct CallOffer : types::BasicCallMeta, types::CallRemoteMeta {
  TOBRIN_EVENT(CallOffer);
  binary::Node Data;
};
struct CallAccept : types::BasicCallMeta, types::CallRemoteMeta {
  TOBRIN_EVENT(CallAccept);
  binary::Node Data;
};
struct CallPreAccept : types::BasicCallMeta, types::CallRemoteMeta {
  TOBRIN_EVENT(CallPreAccept);
  binary::Node Data;
};
struct CallTransport : types::BasicCallMeta, types::CallRemoteMeta {
  TOBRIN_EVENT(CallTransport);
  binary::Node Data;
};
struct CallOfferNotice : types::BasicCallMeta {
  TOBRIN_EVENT(CallOfferNotice);
  std::string Media;
  std::string Type;
  binary::Node Data;
};
struct CallRelayLatency : types::BasicCallMeta {
  TOBRIN_EVENT(CallRelayLatency);
  binary::Node Data;
};
struct CallReject : types::BasicCallMeta {
  TOBRIN_EVENT(CallReject);
  binary::Node Data;
};
struct CallTerminate : types::BasicCallMeta {
  TOBRIN_EVENT(CallTerminate);
  std::string Reason;
  binary::Node Data;
};
struct UnknownCallEvent {
  TOBRIN_EVENT(UnknownCallEvent);
  binary::Node Node;
};

// ---- messages and history -----------------------------------------------------------
//
// Schema records travel as shared read-only pointers: an event is copied into
// every handler's Event, and a message taken from a history blob aliases the
// decoded blob instead of copying it.

struct NewsletterMessageMeta {
  Time EditTS;
  Time OriginalTS;
};

struct Message {
  TOBRIN_EVENT(Message);
  types::MessageInfo Info;
  // The content with its wrappers peeled (UnwrapRaw); it points into
  // RawMessage, or is the event's own copy when the outer context info had
  // to be carried inward.
  std::shared_ptr<const WAWebProtobufsE2E::Message> Message;
  bool IsEphemeral = false;
  bool IsViewOnce = false;
  bool IsViewOnceV2 = false;
  bool IsViewOnceV2Extension = false;
  bool IsDocumentWithCaption = false;
  bool IsLottieSticker = false;
  bool IsBotInvoke = false;
  bool IsEdit = false;
  // The stored record a history message came from; null for live messages.
  std::shared_ptr<const WAWebProtobufsWeb::WebMessageInfo> SourceWebMsg;
  std::string UnavailableRequestID;
  int RetryCount = 0;
  std::optional<NewsletterMessageMeta> NewsletterMeta;
  // The content as received; never changed by UnwrapRaw.
  std::shared_ptr<const WAWebProtobufsE2E::Message> RawMessage;

  // Sets Message from RawMessage: each wrapper kind is peeled at most once,
  // in a fixed order (device-sent, bot invoke, ephemeral, view-once, view-once
  // v2, its extension, Lottie sticker, document with caption, edit); flags
  // and DeviceSentMeta are only ever set. Returns this event.
  events::Message& UnwrapRaw();
};

// The decoded application sub-message of an FB or IG family message: one of
// the sub-protocol records (consumer application, multi-device, armadillo),
// an undecoded sub-protocol record, or a member of the IG transport payload.
using MessageApplicationSub = google::protobuf::Message;

struct FBMessage {
  TOBRIN_EVENT(FBMessage);
  types::MessageInfo Info;
  std::shared_ptr<const MessageApplicationSub> Message;
  int RetryCount = 0;
  std::shared_ptr<const WAMsgTransport::MessageTransport> Transport;
  std::shared_ptr<const WAMsgApplication::MessageApplication> FBApplication;
  std::shared_ptr<const InstamadilloTransportPayload::TransportPayload> IGTransport;
};

struct HistorySync {
  TOBRIN_EVENT(HistorySync);
  std::shared_ptr<const WAWebProtobufsHistorySync::HistorySync> Data;
  std::shared_ptr<const WAWebProtobufsE2E::HistorySyncNotification> Notification;
};

// ---- app state -----------------------------------------------------------------------

struct AppState {
  TOBRIN_EVENT(AppState);
  std::vector<std::string> Index;
  std::shared_ptr<const WAWebProtobufSyncAction::SyncActionValue> SyncActionValue;
};
struct AppStateSyncComplete {
  TOBRIN_EVENT(AppStateSyncComplete);
  std::string Name;
  uint64_t Version = 0;
  bool Recovery = false;
};
struct AppStateSyncError {
  TOBRIN_EVENT(AppStateSyncError);
  std::string Name;
  tobrin::Error Error;
  bool FullSync = false;
};

// The fields of the per-action events; FromFullSync: the action came from a
// full snapshot rather than a patch.
template <class A>
struct ChatActionFields {
  types::JID JID;
  Time Timestamp;
  std::shared_ptr<const A> Action;
  bool FromFullSync = false;
};
template <class A>
struct MessageActionFields {
  types::JID ChatJID;
  types::JID SenderJID;
  bool IsFromMe = false;
  std::string MessageID;
  Time Timestamp;
  std::shared_ptr<const A> Action;
  bool FromFullSync = false;
};
template <class A>
struct SettingActionFields {
  Time Timestamp;
  std::shared_ptr<const A> Action;
  bool FromFullSync = false;
};

struct Contact : ChatActionFields<WAWebProtobufSyncAction::ContactAction> { TOBRIN_EVENT(Contact); };
struct Pin : ChatActionFields<WAWebProtobufSyncAction::PinAction> { TOBRIN_EVENT(Pin); };
struct Mute : ChatActionFields<WAWebProtobufSyncAction::MuteAction> { TOBRIN_EVENT(Mute); };
struct Archive : ChatActionFields<WAWebProtobufSyncAction::ArchiveChatAction> { TOBRIN_EVENT(Archive); };
struct MarkChatAsRead : ChatActionFields<WAWebProtobufSyncAction::MarkChatAsReadAction> {
  TOBRIN_EVENT(MarkChatAsRead);
};
struct UserStatusMute : ChatActionFields<WAWebProtobufSyncAction::UserStatusMuteAction> {
  TOBRIN_EVENT(UserStatusMute);
};
struct ClearChat : ChatActionFields<WAWebProtobufSyncAction::ClearChatAction> {
  TOBRIN_EVENT(ClearChat);
  bool DeleteMedia = false;
};
struct DeleteChat : ChatActionFields<WAWebProtobufSyncAction::DeleteChatAction> {
  TOBRIN_EVENT(DeleteChat);
  bool DeleteMedia = false;
};
struct Star : MessageActionFields<WAWebProtobufSyncAction::StarAction> { TOBRIN_EVENT(Star); };
struct DeleteForMe : MessageActionFields<WAWebProtobufSyncAction::DeleteMessageForMeAction> {
  TOBRIN_EVENT(DeleteForMe);
};
struct PushNameSetting : SettingActionFields<WAWebProtobufSyncAction::PushNameSetting> {
  TOBRIN_EVENT(PushNameSetting);
};
struct UnarchiveChatsSetting : SettingActionFields<WAWebProtobufSyncAction::UnarchiveChatsSetting> {
  TOBRIN_EVENT(UnarchiveChatsSetting);
};
struct LabelEdit {
  TOBRIN_EVENT(LabelEdit);
  Time Timestamp;
  std::string LabelID;
  std::shared_ptr<const WAWebProtobufSyncAction::LabelEditAction> Action;
  bool FromFullSync = false;
};
struct LabelAssociationChat {
  TOBRIN_EVENT(LabelAssociationChat);
  types::JID JID;
  Time Timestamp;
  std::string LabelID;
  std::shared_ptr<const WAWebProtobufSyncAction::LabelAssociationAction> Action;
  bool FromFullSync = false;
};
struct LabelAssociationMessage {
  TOBRIN_EVENT(LabelAssociationMessage);
  types::JID JID;
  Time Timestamp;
  std::string LabelID;
  std::string MessageID;
  std::shared_ptr<const WAWebProtobufSyncAction::LabelAssociationAction> Action;
  bool FromFullSync = false;
};

#undef TOBRIN_EVENT

// ---- the type-erased value ----------------------------------------------------------

class Event {
 public:
  Event() = default;
  template <class T, class = decltype(T::EventName)>
  Event(T record) : record_(std::make_shared<const T>(std::move(record))), type_(&typeid(T)), name_(T::EventName) {}

  bool empty() const { return record_ == nullptr; }
  // The record's bare name, "Connected".
  std::string_view Name() const { return name_; }
  // The %T name, "*events.Connected"; "<nil>" for an empty value.
  std::string TypeName() const;
  template <class T>
  const T* As() const {
    return type_ && *type_ == typeid(T) ? static_cast<const T*>(record_.get()) : nullptr;
  }
  template <class T>
  bool Is() const {
    return As<T>() != nullptr;
  }

 private:
  std::shared_ptr<const void> record_;
  const std::type_info* type_ = nullptr;
  std::string_view name_;
};

FmtArg fmt_arg(const Event& e);

}  // namespace tobrin::events
