// Message events: unwrapping received content, the content-bearing records'
// names, and stored message records turned into events.
#include <gtest/gtest.h>

#include <google/protobuf/text_format.h>

#include "tobrin/client.h"
#include "tobrin/errors.h"
#include "tobrin/proto/proto.h"
#include "tobrin/store/memstore/memstore.h"
#include "tobrin/types/events/events.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waWeb/WAWebProtobufsWeb.pb.h"

namespace tobrin::events {
namespace {

using E2EMessage = WAWebProtobufsE2E::Message;
using WebMessageInfo = WAWebProtobufsWeb::WebMessageInfo;

template <class M>
std::shared_ptr<M> msgevents_parse(const std::string& text) {
  auto m = std::make_shared<M>();
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, m.get())) << text;
  return m;
}

// The set flags in the record's order, joined by commas.
std::string msgevents_flags(const Message& e) {
  const std::pair<bool, const char*> flags[] = {
      {e.IsEphemeral, "IsEphemeral"},   {e.IsViewOnce, "IsViewOnce"},
      {e.IsViewOnceV2, "IsViewOnceV2"}, {e.IsViewOnceV2Extension, "IsViewOnceV2Extension"},
      {e.IsDocumentWithCaption, "IsDocumentWithCaption"},
      {e.IsLottieSticker, "IsLottieSticker"}, {e.IsBotInvoke, "IsBotInvoke"}, {e.IsEdit, "IsEdit"},
  };
  std::string out;
  for (const auto& [on, name] : flags)
    if (on) out += (out.empty() ? "" : ",") + std::string(name);
  return out;
}

std::string msgevents_text(const google::protobuf::Message& m) {
  std::string out;
  google::protobuf::TextFormat::Printer p;
  p.SetSingleLineMode(true);
  p.PrintToString(m, &out);
  return out;
}

TEST(MessageEvents, UnwrapRawPeelsEachWrapperOnceInOrder) {
  struct Row {
    const char* name;
    const char* raw;
    const char* want;  // the unwrapped content
    const char* flags;
    std::optional<types::DeviceSentMeta> dsm;
  };
  const Row rows[] = {
      {"ephemeral around view-once v2 around an image",
       R"(ephemeralMessage { message { viewOnceMessageV2 { message { imageMessage { caption: "a" } } } } })",
       R"(imageMessage { caption: "a" })", "IsEphemeral,IsViewOnce,IsViewOnceV2", std::nullopt},
      {"view-once inside ephemeral is peeled",
       R"(ephemeralMessage { message { viewOnceMessage { message { conversation: "t" } } } })",
       R"(conversation: "t")", "IsEphemeral,IsViewOnce", std::nullopt},
      {"ephemeral inside view-once is not",
       R"(viewOnceMessage { message { ephemeralMessage { message { conversation: "t" } } } })",
       R"(ephemeralMessage { message { conversation: "t" } })", "IsViewOnce", std::nullopt},
      {"device-sent without an inner message stays",
       R"(deviceSentMessage { destinationJID: "9@phone.invalid" phash: "2:x" })",
       R"(deviceSentMessage { destinationJID: "9@phone.invalid" phash: "2:x" })", "", std::nullopt},
      {"device-sent with an inner message",
       R"(deviceSentMessage { destinationJID: "9@phone.invalid" phash: "2:x" message { conversation: "t" } })",
       R"(conversation: "t")", "", types::DeviceSentMeta{"9@phone.invalid", "2:x"}},
      {"device-sent without its texts", R"(deviceSentMessage { message { conversation: "t" } })",
       R"(conversation: "t")", "", types::DeviceSentMeta{"", ""}},
      {"every wrapper, in order",
       R"(deviceSentMessage { destinationJID: "d" message { botInvokeMessage { message { ephemeralMessage { message {
          viewOnceMessage { message { viewOnceMessageV2 { message { viewOnceMessageV2Extension { message {
          lottieStickerMessage { message { documentWithCaptionMessage { message { editedMessage { message {
          conversation: "t" } } } } } } } } } } } } } } } } } })",
       R"(conversation: "t")",
       "IsEphemeral,IsViewOnce,IsViewOnceV2,IsViewOnceV2Extension,IsDocumentWithCaption,IsLottieSticker,"
       "IsBotInvoke,IsEdit",
       types::DeviceSentMeta{"d", ""}},
      {"a second wrapper of the same kind stays",
       R"(ephemeralMessage { message { ephemeralMessage { message { conversation: "t" } } } })",
       R"(ephemeralMessage { message { conversation: "t" } })", "IsEphemeral", std::nullopt},
      {"an out-of-order wrapper stays",
       R"(editedMessage { message { ephemeralMessage { message { conversation: "t" } } } })",
       R"(ephemeralMessage { message { conversation: "t" } })", "IsEdit", std::nullopt},
      {"view-once v2 extension", R"(viewOnceMessageV2Extension { message { conversation: "t" } })",
       R"(conversation: "t")", "IsViewOnce,IsViewOnceV2,IsViewOnceV2Extension", std::nullopt},
      {"bot invoke", R"(botInvokeMessage { message { conversation: "t" } })", R"(conversation: "t")",
       "IsBotInvoke", std::nullopt},
      {"lottie sticker", R"(lottieStickerMessage { message { stickerMessage { URL: "u" } } })",
       R"(stickerMessage { URL: "u" })", "IsLottieSticker", std::nullopt},
      {"document with caption", R"(documentWithCaptionMessage { message { documentMessage { caption: "c" } } })",
       R"(documentMessage { caption: "c" })", "IsDocumentWithCaption", std::nullopt},
      {"a wrapper without an inner message stays", R"(ephemeralMessage { })", R"(ephemeralMessage { })", "",
       std::nullopt},
      {"an empty message", "", "", "", std::nullopt},
      {"an inner message keeps its own context info",
       R"(messageContextInfo { deviceListMetadataVersion: 2 }
          ephemeralMessage { message { conversation: "t" messageContextInfo { deviceListMetadataVersion: 3 } } })",
       R"(conversation: "t" messageContextInfo { deviceListMetadataVersion: 3 })", "IsEphemeral", std::nullopt},
      {"an inner message without context info gets the outer one",
       R"(messageContextInfo { deviceListMetadataVersion: 2 } ephemeralMessage { message { conversation: "t" } })",
       R"(conversation: "t" messageContextInfo { deviceListMetadataVersion: 2 })", "IsEphemeral", std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Message evt;
    evt.RawMessage = msgevents_parse<E2EMessage>(r.raw);
    Message& back = evt.UnwrapRaw();
    EXPECT_EQ(&back, &evt);
    ASSERT_TRUE(evt.Message);
    EXPECT_EQ(msgevents_text(*evt.Message), msgevents_text(*msgevents_parse<E2EMessage>(r.want)));
    EXPECT_EQ(msgevents_flags(evt), r.flags);
    ASSERT_EQ(evt.Info.DeviceSentMeta_.has_value(), r.dsm.has_value());
    if (r.dsm) {
      EXPECT_EQ(evt.Info.DeviceSentMeta_->DestinationJID, r.dsm->DestinationJID);
      EXPECT_EQ(evt.Info.DeviceSentMeta_->Phash, r.dsm->Phash);
    }
  }
}

TEST(MessageEvents, CarriedContextInfoLeavesRawMessageAsReceived) {
  auto raw = msgevents_parse<E2EMessage>(
      R"(messageContextInfo { deviceListMetadataVersion: 2 } ephemeralMessage { message { conversation: "t" } })");
  const std::string before = raw->SerializeAsString();
  const E2EMessage* inner = &raw->ephemeralmessage().message();
  Message evt;
  evt.RawMessage = raw;
  evt.UnwrapRaw();
  EXPECT_EQ(raw->SerializeAsString(), before);
  EXPECT_FALSE(inner->has_messagecontextinfo());
  ASSERT_TRUE(evt.Message);
  EXPECT_NE(evt.Message.get(), inner);
  EXPECT_EQ(evt.Message->messagecontextinfo().devicelistmetadataversion(), 2);
  // The event's copy outlives the received content.
  raw.reset();
  evt.RawMessage.reset();
  EXPECT_EQ(evt.Message->conversation(), "t");
}

TEST(MessageEvents, UnwrappedContentPointsIntoRawMessage) {
  auto raw = msgevents_parse<E2EMessage>(R"(viewOnceMessage { message { conversation: "t" } })");
  const E2EMessage* inner = &raw->viewoncemessage().message();
  Message evt;
  evt.RawMessage = raw;
  raw.reset();
  evt.UnwrapRaw();
  EXPECT_EQ(evt.Message.get(), inner);
  // Message shares ownership of the received content.
  evt.RawMessage.reset();
  EXPECT_EQ(evt.Message->conversation(), "t");
}

TEST(MessageEvents, FlagsAreOnlySetAndAbsentContentReadsThrough) {
  Message evt;
  evt.IsEdit = true;
  evt.Info.DeviceSentMeta_ = types::DeviceSentMeta{"kept", "p"};
  evt.RawMessage = msgevents_parse<E2EMessage>(R"(ephemeralMessage { message { conversation: "t" } })");
  evt.UnwrapRaw();
  evt.UnwrapRaw();
  EXPECT_EQ(msgevents_flags(evt), "IsEphemeral,IsEdit");
  ASSERT_TRUE(evt.Info.DeviceSentMeta_);
  EXPECT_EQ(evt.Info.DeviceSentMeta_->DestinationJID, "kept");

  Message none;
  none.Message = std::make_shared<E2EMessage>();
  EXPECT_EQ(&none.UnwrapRaw(), &none);
  EXPECT_FALSE(none.Message);
  EXPECT_EQ(msgevents_flags(none), "");
}

// `wrappers` ephemeral wrappers around a text, each two levels of nesting,
// with the outer context info set.
std::string msgevents_nested(int wrappers) {
  auto varint = [](std::size_t v) {
    std::string out;
    for (; v >= 0x80; v >>= 7) out += static_cast<char>(0x80 | (v & 0x7f));
    return out + static_cast<char>(v);
  };
  std::string inner = "\x0a\x01t";
  for (int k = 0; k < wrappers; ++k) {
    std::string fp = "\x0a" + varint(inner.size()) + inner;
    inner = "\xc2\x02" + varint(fp.size()) + fp;
  }
  return inner + "\x9a\x02\x02\x10\x02";  // messageContextInfo { deviceListMetadataVersion: 2 }
}

TEST(MessageEvents, DeepWrappersAreBoundedByTheDecoder) {
  auto raw = std::make_shared<E2EMessage>();
  proto::decode(msgevents_nested(4000), *raw);
  Message evt;
  evt.RawMessage = raw;
  evt.UnwrapRaw();
  EXPECT_TRUE(evt.IsEphemeral);
  ASSERT_TRUE(evt.Message);
  EXPECT_TRUE(evt.Message->has_ephemeralmessage());
  EXPECT_EQ(evt.Message->messagecontextinfo().devicelistmetadataversion(), 2);
  EXPECT_FALSE(raw->ephemeralmessage().message().has_messagecontextinfo());
  // Past the decoder's depth limit nothing reaches an event.
  E2EMessage deep;
  try {
    proto::decode(msgevents_nested(proto::MAX_NESTING / 2 + 1), deep);
    ADD_FAILURE() << "decoded past the depth limit";
  } catch (const proto::DecodeError& e) {
    EXPECT_EQ(e.code(), "proto_too_deep");
  }
}

TEST(MessageEvents, ContentRecordsNamedByType) {
  const std::pair<Event, std::string> rows[] = {
      {Message{}, "*events.Message"},
      {FBMessage{}, "*events.FBMessage"},
      {HistorySync{}, "*events.HistorySync"},
      {AppState{}, "*events.AppState"},
      {AppStateSyncComplete{}, "*events.AppStateSyncComplete"},
      {AppStateSyncError{}, "*events.AppStateSyncError"},
      {Contact{}, "*events.Contact"},
      {Pin{}, "*events.Pin"},
      {Mute{}, "*events.Mute"},
      {Archive{}, "*events.Archive"},
      {MarkChatAsRead{}, "*events.MarkChatAsRead"},
      {UserStatusMute{}, "*events.UserStatusMute"},
      {ClearChat{}, "*events.ClearChat"},
      {DeleteChat{}, "*events.DeleteChat"},
      {Star{}, "*events.Star"},
      {DeleteForMe{}, "*events.DeleteForMe"},
      {PushNameSetting{}, "*events.PushNameSetting"},
      {UnarchiveChatsSetting{}, "*events.UnarchiveChatsSetting"},
      {LabelEdit{}, "*events.LabelEdit"},
      {LabelAssociationChat{}, "*events.LabelAssociationChat"},
      {LabelAssociationMessage{}, "*events.LabelAssociationMessage"},
  };
  for (const auto& [e, name] : rows) {
    EXPECT_EQ(e.TypeName(), name);
    EXPECT_EQ(Format("%T", e), name);
  }
}

TEST(MessageEvents, RecordsCarryTheirSchemaContent) {
  auto action = std::make_shared<WAWebProtobufsE2E::Message>();
  action->set_conversation("sub");
  FBMessage fb;
  fb.Info.ID = "F1";
  fb.Message = action;
  fb.RetryCount = 2;
  Event e = fb;
  ASSERT_TRUE(e.As<FBMessage>());
  EXPECT_EQ(e.As<FBMessage>()->Message.get(), action.get());
  EXPECT_EQ(e.As<FBMessage>()->RetryCount, 2);
  EXPECT_FALSE(e.As<Message>());

  ClearChat clear{{types::NewJID("1", "phone.invalid"), types::Time::Unix(5), nullptr, true}, true};
  Event c = clear;
  EXPECT_EQ(c.As<ClearChat>()->JID.User, "1");
  EXPECT_TRUE(c.As<ClearChat>()->FromFullSync);
  EXPECT_TRUE(c.As<ClearChat>()->DeleteMedia);

  AppStateSyncError failed{"regular", Error::New("broken"), true};
  EXPECT_EQ(Event(failed).As<AppStateSyncError>()->Error.message(), "broken");
}

// ---- ParseWebMessage ------------------------------------------------------------------

struct WebMessageFixture {
  std::shared_ptr<Client> client;
  explicit WebMessageFixture(bool with_jid = true, bool with_lid = true) {
    auto device = store::memstore::NewDevice(1);
    if (with_jid) device->ID = *types::ParseJID("100:7@phone.invalid");
    if (with_lid) device->LID = *types::ParseJID("555:2@lid.invalid");
    client = NewClient(device);
  }
  Result<Message> parse(const std::string& chat, const std::string& record) {
    types::JID jid = chat.empty() ? types::JID{} : *types::ParseJID(chat);
    return client->ParseWebMessage(jid, msgevents_parse<WebMessageInfo>(record));
  }
};

TEST(WebMessage, SenderRules) {
  struct Row {
    const char* name;
    const char* chat;
    const char* record;
    const char* sender;  // or the error
    bool ok;
  };
  const Row rows[] = {
      {"a direct chat takes the chat", "111@phone.invalid",
       R"(key { remoteJID: "111@phone.invalid" ID: "D1" participant: "222@phone.invalid" } participant: "333@phone.invalid")",
       "111@phone.invalid", true},
      {"a LID chat takes the chat", "777@lid.invalid", R"(key { ID: "L1" participant: "222@phone.invalid" })",
       "777@lid.invalid", true},
      {"a channel takes the chat", "42@channel.invalid", R"(key { ID: "C1" })", "42@channel.invalid", true},
      {"a group takes the record's participant first", "1-2@group.invalid",
       R"(key { ID: "G1" participant: "222@phone.invalid" } participant: "333.1:4@phone.invalid")",
       "333.1:4@phone.invalid", true},
      {"then the key's", "1-2@group.invalid", R"(key { ID: "G2" participant: "222:3@phone.invalid" })",
       "222:3@phone.invalid", true},
      {"a group message without participants", "1-2@group.invalid", R"(key { ID: "G3" })",
       "couldn't find sender of message G3", false},
      {"a participant with two dots", "1-2@group.invalid", R"(key { ID: "G4" } participant: "1.2.3@phone.invalid")",
       "failed to parse sender of message G4: unexpected number of dots in JID", false},
      {"an own message in a LID chat", "777@lid.invalid", R"(key { ID: "O1" fromMe: true })", "555@lid.invalid",
       true},
      {"an own message elsewhere", "1-2@group.invalid", R"(key { ID: "O2" fromMe: true participant: "9@phone.invalid" })",
       "100@phone.invalid", true},
      {"an own message with its original author", "777@lid.invalid",
       R"(key { ID: "O3" fromMe: true } originalSelfAuthorUserJIDString: "888:1@lid.invalid")", "888:1@lid.invalid",
       true},
      {"an original author that does not parse", "777@lid.invalid",
       R"(key { ID: "O4" fromMe: true } originalSelfAuthorUserJIDString: "8.8.8@lid.invalid")",
       "failed to parse sender of message O4: unexpected number of dots in JID", false},
      {"no chat takes the key's", "", R"(key { remoteJID: "111@phone.invalid" ID: "K1" })", "111@phone.invalid", true},
      {"no chat and a key chat that does not parse", "", R"(key { remoteJID: "1.2.3@phone.invalid" ID: "K2" })",
       "no chat JID provided and failed to parse remote JID: unexpected number of dots in JID", false},
  };
  WebMessageFixture f;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto evt = f.parse(r.chat, r.record);
    ASSERT_EQ(evt.ok(), r.ok) << (evt.ok() ? evt->Info.Sender.String() : evt.error().message());
    if (r.ok)
      EXPECT_EQ(evt->Info.Sender.String(), r.sender);
    else
      EXPECT_EQ(evt.error().message(), r.sender);
  }
}

TEST(WebMessage, OwnMessagesNeedTheDevicesAddress) {
  WebMessageFixture no_jid(false, true), no_lid(true, false);
  auto a = no_jid.parse("1-2@group.invalid", R"(key { ID: "O1" fromMe: true })");
  ASSERT_FALSE(a.ok());
  EXPECT_TRUE(Is(a.error(), ErrNotLoggedIn()));
  EXPECT_EQ(a.error().message(), "the store doesn't contain a device JID");
  auto b = no_lid.parse("777@lid.invalid", R"(key { ID: "O2" fromMe: true })");
  ASSERT_FALSE(b.ok());
  EXPECT_TRUE(Is(b.error(), ErrNotLoggedIn()));
  // Not from me needs no own address.
  EXPECT_TRUE(no_jid.parse("1-2@group.invalid", R"(key { ID: "O3" participant: "2@phone.invalid" })").ok());
}

TEST(WebMessage, InfoCommentAndSource) {
  WebMessageFixture f;
  auto record = msgevents_parse<WebMessageInfo>(R"(
      key { remoteJID: "1-2@group.invalid" ID: "M1" participant: "222@phone.invalid" }
      messageTimestamp: 1700000123 pushName: "Ann"
      message { ephemeralMessage { message { conversation: "hi" } } }
      commentMetadata { commentParentKey { ID: "P1" participant: "7.8.9@phone.invalid" } })");
  auto evt = f.client->ParseWebMessage(types::JID{}, record);
  ASSERT_TRUE(evt.ok()) << evt.error().message();
  const auto& info = evt->Info;
  EXPECT_EQ(info.Chat.String(), "1-2@group.invalid");
  EXPECT_TRUE(info.IsGroup);
  EXPECT_FALSE(info.IsFromMe);
  EXPECT_EQ(info.ID, "M1");
  EXPECT_EQ(info.PushName, "Ann");
  EXPECT_EQ(info.Timestamp, types::Time::Unix(1700000123));
  EXPECT_EQ(info.MsgMetaInfo_.ThreadMessageID, "P1");
  // A parent participant that does not parse keeps what was read of it.
  EXPECT_EQ(info.MsgMetaInfo_.ThreadMessageSenderJID.User, "7.8.9");
  EXPECT_EQ(info.MsgMetaInfo_.ThreadMessageSenderJID.Server, "phone.invalid");
  EXPECT_EQ(evt->SourceWebMsg.get(), record.get());
  EXPECT_EQ(evt->RawMessage.get(), &record->message());
  EXPECT_TRUE(evt->IsEphemeral);
  EXPECT_EQ(evt->Message->conversation(), "hi");

  auto bare = f.parse("111@phone.invalid", R"(key { ID: "M2" })");
  ASSERT_TRUE(bare.ok());
  EXPECT_FALSE(bare->RawMessage);
  EXPECT_FALSE(bare->Message);
  EXPECT_EQ(bare->Info.Timestamp, types::Time::Unix(0));
  EXPECT_TRUE(bare->Info.MsgMetaInfo_.ThreadMessageID.empty());
}

TEST(WebMessage, EditTakesTheEditedContentAndID) {
  WebMessageFixture f;
  auto evt = f.parse("111@phone.invalid", R"(key { ID: "E1" }
      message { protocolMessage { type: 14 key { ID: "ORIG" } editedMessage { conversation: "new" } } })");
  ASSERT_TRUE(evt.ok());
  EXPECT_EQ(evt->Info.ID, "ORIG");
  ASSERT_TRUE(evt->Message);
  EXPECT_EQ(evt->Message->conversation(), "new");
  EXPECT_TRUE(evt->RawMessage->has_protocolmessage());

  auto revoke = f.parse("111@phone.invalid", R"(key { ID: "E2" }
      message { protocolMessage { type: 0 key { ID: "ORIG" } editedMessage { conversation: "new" } } })");
  ASSERT_TRUE(revoke.ok());
  EXPECT_EQ(revoke->Info.ID, "E2");
  EXPECT_TRUE(revoke->Message->has_protocolmessage());

  auto empty = f.parse("111@phone.invalid", R"(key { ID: "E3" } message { protocolMessage { type: 14 } })");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->Info.ID, "");
  EXPECT_FALSE(empty->Message);
}

}  // namespace
}  // namespace tobrin::events
