// Answering retry receipts in process: a client for the owner's device 7
// whose every outgoing node is recorded answers receipts from devices that
// hold their own Signal stores and open the resend with the Signal library.
// The versioned sub-protocol reader, the interop-family decoding and
// attribute table, and the per-device transport encryption beside it.
#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include <filesystem>
#include <thread>

#include "instamadilloTransportPayload/InstamadilloTransportPayload.pb.h"
#include "tobrin/armadillo.h"
#include "tobrin/binary/binary.h"
#include "tobrin/client.h"
#include "tobrin/errors.h"
#include "tobrin/message.h"
#include "tobrin/proto/armadilloutil/armadilloutil.h"
#include "tobrin/proto/proto.h"
#include "tobrin/store/memstore/memstore.h"
#include "tobrin/store/memstore/signal_peer.h"
#include "tobrin/store/sqlstore/container.h"
#include "tobrin/testing/event_log.h"
#include "tobrin/testing/eventually.h"
#include "tobrin/util/rt/task.hpp"
#include "waAdv/WAAdv.pb.h"
#include "waArmadilloApplication/WAArmadilloApplication.pb.h"
#include "waCommon/WACommon.pb.h"
#include "waConsumerApplication/WAConsumerApplication.pb.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waMsgApplication/WAMsgApplication.pb.h"
#include "waMsgTransport/WAMsgTransport.pb.h"

using namespace tobrin;
using namespace std::chrono_literals;
using tobrin::test_wait::eventually;
using types::JID;
namespace peer = tobrin::store::memstore;
using Consumer = WAConsumerApplication::ConsumerApplication;

namespace {

JID ra_jid(const std::string& user, const std::string& server, uint16_t device = 0) {
  JID j = types::NewJID(user, server);
  j.Device = device;
  return j;
}
const std::string& ra_PN() { return types::PhoneServer(); }
const std::string& ra_LID() { return types::LinkedIdServer(); }

// Returns a marker for a missing attribute, so that a test can tell an attribute that is absent
// from one that is present but empty.
std::string ra_attr(const binary::Node& n, const std::string& k) {
  const auto* v = n.Attrs.find(k);
  if (!v) return "<absent>";
  return binary::plain_text(*v);
}

// The answering client (the owner's device 7) and the devices that ask.
struct Ans {
  rt::Ctx ctx = rt::Context::background();
  std::shared_ptr<log::RecordingLogger> log = log::RecordingLogger::Create();
  std::filesystem::path dir;
  std::shared_ptr<sqlstore::Container> container;
  std::shared_ptr<store::Device> dev;
  std::shared_ptr<Client> cli;
  std::mutex mu;
  std::vector<binary::Node> sent;

  // The default device lives in memory. With sql set, a SQLite file in a fresh temporary directory
  // backs it, which the retry store test uses to save outgoing events and read them back.
  explicit Ans(bool sql = false) {
    if (sql) {
      // mkdtemp replaces the six X characters in place, so it needs the string's own writable
      // buffer, and tmpl holds the real directory name afterwards.
      std::string tmpl = (std::filesystem::temp_directory_path() / "tobrin-retry-XXXXXX").string();
      if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
      dir = tmpl;
      container = *sqlstore::Container::New(*ctx, "sqlite3", sqldb::FileAddress((dir / "s.db").string()));
      dev = container->NewDevice();
    } else {
      dev = peer::NewDevice(7);
    }
    dev->ID = ra_jid("15550001", ra_PN(), 7);
    dev->LID = ra_jid("99990001", ra_LID(), 7);
    auto account = std::make_shared<WAAdv::ADVSignedDeviceIdentity>();
    account->set_details("test");
    account->set_accountsignaturekey(std::string(32, '\0'));
    account->set_accountsignature(std::string(64, '\0'));
    account->set_devicesignature(std::string(64, '\0'));
    dev->Account = std::move(account);
    // PutDevice returns an Error that is true when set, so EXPECT_FALSE means success. The device
    // has to carry its ID and account by this point, because this call is what stores them.
    if (container) { EXPECT_FALSE(container->PutDevice(*ctx, *dev)); }
    cli = NewClient(dev, log);
    // Receipts are then answered before handleReceipt returns, which lets most tests look at the
    // sent nodes on the next line without waiting. The test for two answers at once switches this
    // off.
    cli->SynchronousAck = true;
    // Stands in for the network: each outgoing frame is unpacked and parsed back into a node, and
    // a frame that does not parse is reported to the caller as a send error. The lock is needed
    // because answers may be sent from several tasks.
    cli->FrameSender = [this](const rt::Ctx&, const binary::Bytes& b) -> Error {
      auto body = binary::Unpack(b);
      if (!body) return body.error();
      auto n = binary::Unmarshal(*body);
      if (!n) return n.error();
      std::lock_guard lk(mu);
      sent.push_back(std::move(*n));
      return {};
    };
  }
  // The order matters here. Running tasks may still use the client and this fixture, so they are
  // waited for first; then the database is closed, and its directory is removed last. The
  // error_code form keeps a failed removal from throwing out of the destructor.
  ~Ans() {
    if (::testing::Test::HasFailure())
      for (const auto& l : log->Lines()) std::fprintf(stderr, "log: %s\n", l.text.c_str());
    eventually([] { return rt::running_tasks() == 0; });
    if (container) container->Close();
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }

  // Returns copies made under the lock, so a test can walk the result while other tasks are still
  // sending.
  std::vector<binary::Node> nodes(const std::string& tag) {
    std::lock_guard lk(mu);
    std::vector<binary::Node> out;
    for (const auto& n : sent)
      if (n.Tag == tag) out.push_back(n);
    return out;
  }
  void clear() {
    std::lock_guard lk(mu);
    sent.clear();
  }

  // An asking device (always device 1 of its user) with a session of ours with it.
  std::shared_ptr<store::Device> asker(const std::string& user, bool session = true) {
    // The returned device holds the private side of the session, so a test that wants to open a
    // resend must keep it. BuildSession works on both stores, which is why it takes the client's
    // device as well.
    auto d = peer::NewDevice(2);
    if (session) { EXPECT_FALSE(peer::BuildSession(dev, *ctx, d, user)); }
    return d;
  }

  // Puts a plain text message into the client's cache of recent messages, from which a retry is
  // answered. The last argument would hold the FB form and is null here.
  void remember(const JID& chat, const std::string& id, const std::string& text) {
    auto m = std::make_shared<WAWebProtobufsE2E::Message>();
    m->set_conversation(text);
    EXPECT_FALSE(cli->addRecentMessage(ctx, chat, id, m, nullptr));
  }

  // Builds a retry receipt as an asking device sends it. The two times differ on purpose: the
  // outer one ends in 100 and the one inside the retry child in 000, so a test can see which of
  // them the resend repeats.
  static binary::Node receipt(const JID& from, const std::string& id, int count,
                              const std::optional<JID>& participant = std::nullopt,
                              const std::optional<JID>& recipient = std::nullopt) {
    binary::Node n{"receipt",
                   {{"from", from}, {"id", id}, {"t", std::string("1700000100")}, {"type", std::string("retry")}},
                   binary::NodeList{binary::Node{"retry",
                                                 {{"count", std::to_string(count)},
                                                  {"id", id},
                                                  {"t", std::string("1700000000")},
                                                  {"v", std::string("1")}},
                                                 {}},
                                    binary::Node{"registration", {}, binary::Bytes{0, 0, 0, 1}}}};
    // These attributes are added just when given: participant names the asking device in a group,
    // and recipient names the chat when one of the owner's own devices asks.
    if (participant) n.Attrs["participant"] = *participant;
    if (recipient) n.Attrs["recipient"] = *recipient;
    return n;
  }

  // The resend's pairwise element opened by the asking device; the Message it holds.
  std::optional<WAWebProtobufsE2E::Message> open(const std::shared_ptr<store::Device>& asker, const binary::Node& msg) {
    auto [enc, found] = msg.GetOptionalChildByTag({"enc"});
    if (!found) return std::nullopt;
    auto plain = open_raw(asker, enc);
    if (!plain) return std::nullopt;
    // Version 2 ciphertexts hold a padded Message, so the padding must come off before parsing.
    // Version 3 keeps its padding inside the transport, and those tests call open_raw and parse
    // the result directly.
    auto unpadded = unpadMessage(binary::Bytes(plain->begin(), plain->end()), 2);
    if (!unpadded) return std::nullopt;
    WAWebProtobufsE2E::Message m;
    if (!m.ParseFromArray(unpadded->data(), static_cast<int>(unpadded->size()))) return std::nullopt;
    return m;
  }
  std::optional<std::string> open_raw(const std::shared_ptr<store::Device>& asker, const binary::Node& enc) {
    const auto* data = std::get_if<binary::Bytes>(&enc.Content);
    if (!data) return std::nullopt;
    // The type attribute picks the Signal message kind, and anything other than pkmsg is opened as
    // an ordinary session message. The session is looked up under the answering client's user,
    // 15550001.
    peer::SignalMessage sm{ra_attr(enc, "type") == "pkmsg" ? CIPHERTEXT_PREKEY_TYPE : CIPHERTEXT_SIGNAL_TYPE, *data};
    auto plain = peer::Decrypt(asker, *ctx, "15550001", sm);
    if (!plain) {
      // Records the library's error text as a test failure here, because the caller sees nothing
      // but an empty optional.
      ADD_FAILURE() << plain.error().message();
      return std::nullopt;
    }
    return *plain;
  }

  // Matches the start of a line, for log messages whose tail is an error text that the test does
  // not want to fix word for word.
  bool logged_prefix(const std::string& prefix) {
    for (auto& l : log->Lines())
      if (l.text.rfind(prefix, 0) == 0) return true;
    return false;
  }
};

// Wraps a consumer message the way the cache holds it for a retry: encoded into a version 1
// sub-protocol slot, with the franking key beside it in the metadata.
WAMsgApplication::MessageApplication ra_fb(const Consumer& c, const std::string& frankingKey) {
  WAMsgApplication::MessageApplication fb;
  auto* slot = fb.mutable_payload()->mutable_subprotocol()->mutable_consumermessage();
  slot->set_payload(proto::encode(c));
  slot->set_version(1);
  fb.mutable_metadata()->set_frankingkey(frankingKey);
  return fb;
}

std::string ra_transport(const std::function<void(WAMsgTransport::MessageTransport&)>& fill) {
  WAMsgTransport::MessageTransport t;
  fill(t);
  return proto::encode(t);
}

// A transport whose application payload is the FB form around one sub-protocol slot.
std::string ra_fb_transport(const std::function<void(WAMsgApplication::MessageApplication_SubProtocolPayload&)>& slot) {
  // The slot callback fills one member of the sub-protocol; the result is encoded and put into the
  // transport as version 2, the version that the FB reader expects.
  WAMsgApplication::MessageApplication fb;
  slot(*fb.mutable_payload()->mutable_subprotocol());
  return ra_transport([&](WAMsgTransport::MessageTransport& t) {
    t.mutable_payload()->mutable_applicationpayload()->set_payload(proto::encode(fb));
    t.mutable_payload()->mutable_applicationpayload()->set_version(2);
  });
}

// The view borrows the string's bytes, which stay alive for the whole call even when the argument
// is a temporary.
Result<events::FBMessage> ra_decode(const std::string& bytes) {
  return decodeArmadillo(ByteView(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace

// ---- the versioned reader and the decoding -----------------------------------------

TEST(ArmadilloUtil, VersionIsComparedBeforeAnyByteIsRead) {
  // The wrapper is copied into the payload, so the later changes to its version and bytes affect
  // just the direct Unmarshal calls further down and not the two decodes before them.
  WACommon::SubProtocol wrapper;
  wrapper.set_version(2);
  WAMsgTransport::MessageTransport_Payload payload;
  *payload.mutable_applicationpayload() = wrapper;
  // Version 2 without bytes: an empty application, no error.
  auto fb = armadilloutil::DecodeFB(&payload);
  ASSERT_TRUE(fb) << fb.error().message();
  EXPECT_EQ((*fb)->ByteSizeLong(), 0u);
  // The same wrapper as the IG form: refused, whatever its bytes are.
  auto ig = armadilloutil::DecodeIG(&payload);
  ASSERT_FALSE(ig);
  EXPECT_TRUE(Is(ig.error(), armadilloutil::ErrUnsupportedVersion()));
  EXPECT_EQ(ig.error().message(),
            "unsupported subprotocol version 2 in InstamadilloTransportPayload.TransportPayload (expected 3)");
  // Absent wrapper or payload: version 0; a negative version keeps its sign.
  EXPECT_EQ(armadilloutil::DecodeFB(nullptr).error().message(),
            "unsupported subprotocol version 0 in WAMsgApplication.MessageApplication (expected 2)");
  wrapper.set_version(-1);
  Consumer target;
  EXPECT_EQ(armadilloutil::Unmarshal(target, &wrapper, 1).message(),
            "unsupported subprotocol version -1 in WAConsumerApplication.ConsumerApplication (expected 1)");
  // Bytes that do not decode: the decoder's own error, not a version mismatch.
  wrapper.set_version(1);
  // The version matches this time, so the bytes do reach the decoder. The error that comes back
  // must therefore not count as a version mismatch, which callers can test for with Is.
  wrapper.set_payload("\x0a\x05");
  Error err = armadilloutil::Unmarshal(target, &wrapper, 1);
  ASSERT_TRUE(err);
  EXPECT_FALSE(Is(err, armadilloutil::ErrUnsupportedVersion()));
}

TEST(ArmadilloDecode, TheTransportLayersAndTheirFailures) {
  // One row of the decoding table. An empty error means that decoding must succeed; message, fb
  // and ig are checked in that case alone.
  struct Case {
    std::string name, bytes, error;
    std::string message;  // short type name of Message; "-" for none
    bool fb = false, ig = false;
  };
  WACommon::SubProtocol v2consumer;
  v2consumer.set_version(2);
  Consumer text;
  text.mutable_payload()->mutable_content()->mutable_messagetext()->set_text("hi");
  WACommon::SubProtocol consumer;
  consumer.set_version(1);
  consumer.set_payload(proto::encode(text));
  // A version and bytes that the consumer slot would refuse. The payment row still expects
  // success, which shows that this slot is not version-checked or parsed.
  WACommon::SubProtocol payment;
  payment.set_version(7);
  payment.set_payload("\xff\xff");
  // The rows go from the outside in: a transport without a payload, then a wrong version of the
  // payload, then the content of the FB form slot by slot, and last the IG form with nothing in
  // it.
  const std::vector<Case> cases = {
      {"no payload", ra_transport([](auto& t) { t.mutable_protocol()->mutable_integral()->set_padding("\x01"); }), "", "-"},
      {"version 4",
       ra_transport([](auto& t) { t.mutable_payload()->mutable_applicationpayload()->set_version(4); }),
       "unsupported subprotocol version 4 in MessageTransport", "-"},
      {"core content", ra_transport([](auto& t) {
         WAMsgApplication::MessageApplication fb;
         fb.mutable_payload()->mutable_corecontent();
         t.mutable_payload()->mutable_applicationpayload()->set_payload(proto::encode(fb));
         t.mutable_payload()->mutable_applicationpayload()->set_version(2);
       }),
       "unsupported core content payload", "-"},
      {"consumer of version 2", ra_fb_transport([&](auto& s) { *s.mutable_consumermessage() = v2consumer; }),
       "unsupported subprotocol version 2 in WAConsumerApplication.ConsumerApplication (expected 1)", "-"},
      {"consumer", ra_fb_transport([&](auto& s) { *s.mutable_consumermessage() = consumer; }), "",
       "ConsumerApplication", true},
      {"payment", ra_fb_transport([&](auto& s) { *s.mutable_paymentmessage() = payment; }), "",
       "Unsupported_PaymentApplication", true},
      {"no slot", ra_fb_transport([](auto& s) { s.set_futureproof(1); }), "unsupported subprotocol type: <nil>", "-"},
      {"IG without a member", ra_transport([](auto& t) {
         t.mutable_payload()->mutable_applicationpayload()->set_payload("");
         t.mutable_payload()->mutable_applicationpayload()->set_version(3);
       }),
       "", "-", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ra_decode(c.bytes);
    if (c.error.empty()) ASSERT_TRUE(r) << r.error().message();
    else EXPECT_EQ(r.error().message(), c.error);
    // A result can carry an error and a value together, so has_value is asked separately from the
    // check above. Whenever there is a value, the transport must be set, even if a deeper layer
    // failed; the other fields are compared just for rows without an error.
    if (!r.has_value()) continue;
    const auto& evt = r.value();
    EXPECT_TRUE(evt.Transport);
    if (!c.error.empty()) continue;
    EXPECT_EQ(evt.Message ? evt.Message->GetDescriptor()->name() : "-", c.message);
    EXPECT_EQ(bool(evt.FBApplication), c.fb);
    EXPECT_EQ(bool(evt.IGTransport), c.ig);
  }
  // The payment slot's wrapper is kept whole, unread.
  auto r = ra_decode(ra_fb_transport([&](auto& s) { *s.mutable_paymentmessage() = payment; }));
  ASSERT_TRUE(r);
  // Reads back the wrapper that was stored in place of the unknown message. Version 7 and both
  // bytes must survive, so that a caller can still handle the payload on its own.
  auto kept = armadilloutil::UnsupportedSubProtocol(*r->Message);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->version(), 7);
  EXPECT_EQ(kept->payload(), "\xff\xff");
  EXPECT_EQ(armadilloutil::UnsupportedKindOf(*r->Message), armadilloutil::UnsupportedKind::PaymentApplication);
  // A message type that is supported has no unsupported kind, so the lookup gives an empty result.
  EXPECT_FALSE(armadilloutil::UnsupportedKindOf(text));
  // Bytes that are no transport.
  auto bad = ra_decode("\x0a\xff\x01");
  ASSERT_FALSE(bad);
  // rfind with position 0 can match at the very start alone, so this checks the prefix and leaves
  // the rest of the error open.
  EXPECT_EQ(bad.error().message().rfind("failed to unmarshal transport: ", 0), 0u) << bad.error().message();
}

TEST(ArmadilloAttrs, TheConsumerTable) {
  // One row of the attribute table. The five fields are joined with commas, so an edit gives
  // "text,,1,hide,": type text, no media type, edit 1, decrypt-fail hide and no poll type.
  struct Row {
    std::string name;
    std::function<void(Consumer&)> fill;
    std::string want;  // type,media,edit,decrypt-fail,poll
  };
  // Calling a mutable_ accessor already creates the member and marks it as set, which is why most
  // rows need no field values at all.
  auto content = [](Consumer& c) { return c.mutable_payload()->mutable_content(); };
  // The rows that look alike hold the edge cases: a voice note differs from other audio by its ptt
  // flag, an empty view-once message falls back to text, and a revoke gives edit 7 when its key is
  // marked as from me and 8 otherwise, also without a key.
  const std::vector<Row> rows = {
      {"text", [&](Consumer& c) { content(c)->mutable_messagetext()->set_text("x"); }, "text,,,,"},
      {"image", [&](Consumer& c) { content(c)->mutable_imagemessage(); }, "media,image,,,"},
      {"audio ptt", [&](Consumer& c) { content(c)->mutable_audiomessage()->set_ptt(true); }, "media,ptt,,,"},
      {"audio", [&](Consumer& c) { content(c)->mutable_audiomessage()->set_ptt(false); }, "media,audio,,,"},
      {"contacts", [&](Consumer& c) { content(c)->mutable_contactsarraymessage(); }, "media,contact_array,,,"},
      {"view once video", [&](Consumer& c) { content(c)->mutable_viewoncemessage()->mutable_videomessage(); },
       "media,video,,,"},
      {"view once empty", [&](Consumer& c) { content(c)->mutable_viewoncemessage(); }, "text,,,,"},
      {"reaction", [&](Consumer& c) { content(c)->mutable_reactionmessage(); }, "reaction,,,hide,"},
      {"edit", [&](Consumer& c) { content(c)->mutable_editmessage(); }, "text,,1,hide,"},
      {"poll creation", [&](Consumer& c) { content(c)->mutable_pollcreationmessage(); }, "poll,,,,creation"},
      {"poll update", [&](Consumer& c) { content(c)->mutable_pollupdatemessage(); }, "poll,,,hide,vote"},
      {"revoke from me",
       [](Consumer& c) { c.mutable_payload()->mutable_applicationdata()->mutable_revoke()->mutable_key()->set_fromme(true); },
       "text,,7,hide,"},
      {"revoke", [](Consumer& c) { c.mutable_payload()->mutable_applicationdata()->mutable_revoke()->mutable_key(); },
       "text,,8,hide,"},
      {"revoke without key", [](Consumer& c) { c.mutable_payload()->mutable_applicationdata()->mutable_revoke(); },
       "text,,8,hide,"},
      {"no payload", [](Consumer&) {}, "text,,,,"},
  };
  for (const auto& r : rows) {
    // A fresh message for each row, since a member set by an earlier row would otherwise still be
    // there.
    Consumer c;
    r.fill(c);
    const messageAttrs a = getAttrsFromFBMessage(&c);
    EXPECT_EQ(a.Type + "," + a.MediaType + "," + a.Edit + "," + a.DecryptFail + "," + a.PollType, r.want) << r.name;
  }
  // The argument may be of another message type or null: an empty Armadillo message counts as a
  // document, and null falls back to plain text.
  WAArmadilloApplication::Armadillo arm;
  EXPECT_EQ(getAttrsFromFBMessage(&arm).MediaType, "document");
  EXPECT_EQ(getAttrsFromFBMessage(nullptr).Type, "text");
}

TEST(ArmadilloEncrypt, NoSessionIsRefusedAndTheTransportIsPadded) {
  Ans a;
  WAMsgTransport::MessageTransport_Payload payload;
  payload.mutable_applicationpayload()->set_payload("app");
  payload.mutable_applicationpayload()->set_version(2);
  // This has to run before the asking device is created below, because that step builds the
  // session whose absence is tested here.
  auto none = a.cli->encryptMessageForDeviceV3(a.ctx, payload, nullptr, nullptr, ra_jid("15550002", ra_PN(), 1), nullptr, {});
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), ErrNoSession()));
  EXPECT_TRUE(a.nodes("message").empty());

  auto asker = a.asker("15550002");
  WAMsgTransport::MessageTransport_Protocol_Integral_DeviceSentMessage dsm;
  dsm.set_destinationjid("15550003@s.whatsapp.net");
  // Each round builds and encrypts a new transport, so the bounds on the padding are checked on
  // eight separate results instead of one.
  for (int k = 0; k < 8; ++k) {
    auto enc = a.cli->encryptMessageForDeviceV3(a.ctx, payload, nullptr, &dsm, ra_jid("15550002", ra_PN(), 1), nullptr,
                                                {{"mediatype", std::string("image")}, {"type", std::string("x")}});
    ASSERT_TRUE(enc) << enc.error().message();
    EXPECT_EQ(ra_attr(*enc, "v"), "3");
    EXPECT_EQ(ra_attr(*enc, "type"), "x");  // an extra attribute replaces
    EXPECT_EQ(ra_attr(*enc, "mediatype"), "image");
    // The extra attribute has overwritten the type with "x", which open_raw would take for an
    // ordinary session message. The type is put back on a copy so that the right kind is opened.
    binary::Node opened = *enc;
    opened.Attrs["type"] = std::string("pkmsg");  // no reply came back
    auto plain = a.open_raw(asker, opened);
    ASSERT_TRUE(plain);
    WAMsgTransport::MessageTransport t;
    ASSERT_TRUE(t.ParseFromString(*plain));
    EXPECT_EQ(t.payload().applicationpayload().payload(), "app");
    EXPECT_EQ(t.protocol().integral().dsm().destinationjid(), "15550003@s.whatsapp.net");
    const std::string& pad = t.protocol().integral().padding();
    ASSERT_GE(pad.size(), 1u);
    ASSERT_LE(pad.size(), 15u);
    // The last padding byte gives the padding's length: three bytes of padding end in the value 3.
    // With at most 15 bytes the length fits in one byte.
    EXPECT_EQ(static_cast<std::size_t>(pad.back()), pad.size());
    // The distribution argument was null, so the transport must not carry one.
    EXPECT_FALSE(t.protocol().ancillary().has_skdm());
  }
}

TEST(ArmadilloHandle, ADistributionAloneInstallsTheKeyAndDispatchesNothing) {
  Ans a;
  test_events::EventLog events;
  // Attached before the first message, so that the zero count below means that nothing was
  // dispatched and not that nobody was listening.
  events.attach(*a.cli);
  const JID group = ra_jid("120363000000000001", types::GroupChatServer());
  auto sender = peer::NewDevice(2);
  // Creates the sender's key for this group and returns the distribution that a receiver needs.
  // The sender's store keeps its own state, which GroupEncrypt uses further down.
  auto dist = peer::CreateGroupSession(sender, *a.ctx, group.String(), "15550002");
  ASSERT_TRUE(dist);
  const std::string bytes = ra_transport([&](WAMsgTransport::MessageTransport& t) {
    t.mutable_protocol()->mutable_ancillary()->mutable_skdm()->set_groupid(group.String());
    t.mutable_protocol()->mutable_ancillary()->mutable_skdm()->set_axolotlsenderkeydistributionmessage(
        std::string(dist->begin(), dist->end()));
  });
  types::MessageInfo info;
  info.ID = "G1";
  info.Chat = group;
  info.IsGroup = true;
  info.Sender = ra_jid("15550002", ra_PN(), 1);
  // The two results are separate: the first reports a failure in handling, the second that the
  // bytes could not be decoded. The last argument is the retry count, which is copied into the
  // dispatched event.
  auto [failed, undecodable] = a.cli->handleDecryptedArmadillo(
      a.ctx, info, ByteView(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0);
  EXPECT_FALSE(failed);
  EXPECT_FALSE(undecodable);
  EXPECT_EQ(events.count("FBMessage"), 0u);
  // The key is there: the sender's next group message opens.
  auto sealed = peer::GroupEncrypt(sender, *a.ctx, group.String(), "15550002", "under the key");
  ASSERT_TRUE(sealed);
  auto opened = peer::GroupDecrypt(a.dev, *a.ctx, group.String(), "15550002", *sealed);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(*opened, "under the key");

  // Outside a group the distribution is ignored with a warning; a consumer message is dispatched.
  Consumer text;
  text.mutable_payload()->mutable_content()->mutable_messagetext()->set_text("hi");
  WACommon::SubProtocol consumer;
  consumer.set_version(1);
  consumer.set_payload(proto::encode(text));
  std::string both = ra_fb_transport([&](auto& s) { *s.mutable_consumermessage() = consumer; });
  // The encoded transport is parsed again so that a distribution can be added next to the consumer
  // message, and is then encoded once more. The distribution has no key bytes, which does not
  // matter outside a group.
  WAMsgTransport::MessageTransport t;
  t.ParseFromString(both);
  t.mutable_protocol()->mutable_ancillary()->mutable_skdm()->set_groupid("x");
  both = proto::encode(t);
  info.IsGroup = false;
  info.Chat = ra_jid("15550002", ra_PN());
  a.cli->handleDecryptedArmadillo(a.ctx, info, ByteView(reinterpret_cast<const uint8_t*>(both.data()), both.size()), 2);
  EXPECT_TRUE(test_events::logged(a.log, "Got sender key distribution message in non-group chat from " + ra_jid("15550002", ra_PN(), 1).String()));
  auto evt = events.first<events::FBMessage>();
  ASSERT_TRUE(evt);
  // The 2 passed in as the last argument above arrives unchanged in the event.
  EXPECT_EQ(evt->RetryCount, 2);
  EXPECT_TRUE(evt->Transport && evt->FBApplication && evt->Message);
  // Undecodable: one warning, the decoding-failed flag, no event.
  const std::string junk = "\x0a\xff\x01";
  auto [f2, u2] = a.cli->handleDecryptedArmadillo(a.ctx, info,
                                                   ByteView(reinterpret_cast<const uint8_t*>(junk.data()), junk.size()), 0);
  // Bytes that do not decode set the second flag and leave the first one false. The event count
  // below stays at 1, from the consumer message before.
  EXPECT_FALSE(f2);
  EXPECT_TRUE(u2);
  EXPECT_TRUE(a.logged_prefix("Failed to decode armadillo message from "));
  EXPECT_EQ(events.count("FBMessage"), 1u);
}

// ---- answering -----------------------------------------------------------------------

TEST(RetryAnswer, AResendToTheAskingDeviceAloneAndTheNinthIsTheLast) {
  Ans a;
  const JID chat = ra_jid("15550002", ra_PN());
  const JID from = ra_jid("15550002", ra_PN(), 1);
  auto asker = a.asker("15550002");
  a.remember(chat, "M1", "hello");
  for (int k = 1; k <= 10; ++k) {
    // Without this the counts would add up over the rounds; cleared, each round sees just the
    // nodes of its own answer.
    a.clear();
    // Count 1 each time: the session stands, no pre-keys are fetched.
    a.cli->handleReceipt(a.ctx, Ans::receipt(from, "M1", 1));
    // The receipt is acknowledged in every round, also in the tenth, where the request itself is
    // dropped.
    EXPECT_EQ(a.nodes("ack").size(), 1u) << k;
    auto sent = a.nodes("message");
    // The receipt says count 1 each time, so the limit comes from the client's own counter for
    // this device and message: values 1 to 9 are answered and 10 is dropped.
    if (k == 10) {
      EXPECT_TRUE(sent.empty());
      EXPECT_TRUE(test_events::logged(
          a.log, "Dropping retry request from " + from.String() + " for M1: internal retry counter is 10"));
      break;
    }
    ASSERT_EQ(sent.size(), 1u) << k;
    const auto& m = sent[0];
    EXPECT_EQ(ra_attr(m, "to"), from.String());
    EXPECT_EQ(ra_attr(m, "id"), "M1");
    // The time comes from the retry child, 1700000000, and not from the receipt around it, which
    // says 1700000100.
    EXPECT_EQ(ra_attr(m, "t"), "1700000000");
    EXPECT_EQ(ra_attr(m, "type"), "text");
    EXPECT_EQ(ra_attr(m, "device_fanout"), "false");
    auto enc = m.GetChildByTag({"enc"});
    EXPECT_EQ(ra_attr(enc, "count"), "1");
    EXPECT_EQ(ra_attr(enc, "type"), "pkmsg");  // no reply came back: still a pre-key message
    EXPECT_EQ(m.GetOptionalChildByTag({"device-identity"}).second, true);
    // The same device opens all nine resends in turn, so each one must be a new ciphertext that
    // its session still accepts.
    auto opened = a.open(asker, m);
    ASSERT_TRUE(opened) << k;
    EXPECT_EQ(opened->conversation(), "hello");
  }
  // A message that left the ring (or never was in it).
  a.clear();
  // An unknown message is logged and not answered, but the receipt is still acknowledged.
  a.cli->handleReceipt(a.ctx, Ans::receipt(from, "GONE", 1));
  EXPECT_TRUE(a.nodes("message").empty());
  EXPECT_EQ(a.nodes("ack").size(), 1u);
  EXPECT_TRUE(a.logged_prefix("Failed to handle retry receipt for " + chat.String() + "/GONE from " + from.String() +
                              ": couldn't find message GONE"));
  // A keys child whose bundle does not read.
  a.remember(chat, "MK", "with keys");
  binary::Node badKeys = Ans::receipt(from, "MK", 2);
  // The keys child is present but empty. Its presence makes the client read a pre-key bundle, and
  // the failure to read one stops the resend even though a session exists.
  std::get<binary::NodeList>(badKeys.Content).push_back(binary::Node{"keys", {}, binary::NodeList{}});
  a.clear();
  a.cli->handleReceipt(a.ctx, badKeys);
  EXPECT_TRUE(a.nodes("message").empty());
  EXPECT_TRUE(a.logged_prefix("Failed to handle retry receipt for " + chat.String() + "/MK from " + from.String() +
                              ": failed to read prekey bundle in retry receipt: "));
  // No retry child.
  binary::Node bare{"receipt",
                    {{"from", from}, {"id", std::string("M1")}, {"t", std::string("1")}, {"type", std::string("retry")}},
                    {}};
  a.cli->handleReceipt(a.ctx, bare);
  EXPECT_TRUE(a.logged_prefix("Failed to handle retry receipt for " + chat.String() + "/M1 from " + from.String() +
                              ": missing <retry> element in retry receipt"));
}

TEST(RetryAnswer, TheAlternateChatFindsTheMessage) {
  // Both directions are tried: the message is cached under one form of the contact's address, and
  // the receipt comes from the other.
  for (bool cachedUnderLID : {true, false}) {
    SCOPED_TRACE(cachedUnderLID);
    Ans a;
    const JID pn = ra_jid("15550002", ra_PN()), lid = ra_jid("99990002", ra_LID());
    // The mapping has to be stored before the receipt arrives, since it is what links the phone
    // number and the LID of the contact.
    ASSERT_FALSE(a.dev->LIDs->PutLIDMapping(*a.ctx, lid, pn));
    // The session is built under the LID name in both rounds. When the phone number asks, the
    // encryption must still find it, or there would be no message to count.
    a.asker(ra_jid("99990002", ra_LID(), 1).SignalAddressUser());
    a.remember(cachedUnderLID ? lid : pn, "M2", "hi");
    // The opposite form of the one used for the cache, so a lookup under the receipt's own chat
    // misses first.
    const JID from = cachedUnderLID ? ra_jid("15550002", ra_PN(), 1) : ra_jid("99990002", ra_LID(), 1);
    a.cli->handleReceipt(a.ctx, Ans::receipt(from, "M2", 1));
    ASSERT_EQ(a.nodes("message").size(), 1u);
    EXPECT_TRUE(a.logged_prefix("Found message in local cache with alternate chat JID " +
                                (cachedUnderLID ? lid : pn).String()));
  }
}

TEST(RetryAnswer, TheOwnOtherDeviceGetsADeviceSentMessage) {
  Ans a;
  auto own = a.asker("15550001");
  const JID chat = ra_jid("15550002", ra_PN());
  a.remember(chat, "M3", "to a contact");
  // The asking device belongs to the owner, so its address does not tell which chat is meant. The
  // recipient attribute does, and the message is found in the cache under that contact.
  a.cli->handleReceipt(a.ctx, Ans::receipt(ra_jid("15550001", ra_PN(), 1), "M3", 1, std::nullopt, chat));
  auto sent = a.nodes("message");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(ra_attr(sent[0], "recipient"), chat.String());
  auto opened = a.open(own, sent[0]);
  ASSERT_TRUE(opened);
  // The text is wrapped together with its destination, because the owner's other device must file
  // it under the contact's chat and not under the sender's.
  EXPECT_EQ(opened->devicesentmessage().destinationjid(), chat.String());
  EXPECT_EQ(opened->devicesentmessage().message().conversation(), "to a contact");
  // The ring's message itself is unchanged.
  EXPECT_FALSE(a.cli->getRecentMessage(chat, "M3").wa->has_devicesentmessage());
}

TEST(RetryAnswer, AConsumerMessageGoesAsATransportWithItsFrankingTag) {
  Ans a;
  auto asker = a.asker("15550002");
  Consumer image;
  image.mutable_payload()->mutable_content()->mutable_imagemessage();
  auto fb = std::make_shared<WAMsgApplication::MessageApplication>(ra_fb(image, "franking-key"));
  // Here the FB form is stored and the plain Message is null, the reverse of what remember does.
  // This is what makes the answer go out as a version 3 transport.
  ASSERT_FALSE(a.cli->addRecentMessage(a.ctx, ra_jid("15550002", ra_PN()), "F1", nullptr, fb));
  a.cli->handleReceipt(a.ctx, Ans::receipt(ra_jid("15550002", ra_PN(), 1), "F1", 1));
  auto sent = a.nodes("message");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(ra_attr(sent[0], "type"), "media");
  const auto kids = sent[0].GetChildren();
  // The exact count also shows that nothing else goes along, not even the device-identity child
  // that the plain resend carries.
  ASSERT_EQ(kids.size(), 2u);
  EXPECT_EQ(kids[0].Tag, "enc");
  EXPECT_EQ(ra_attr(kids[0], "v"), "3");
  EXPECT_EQ(ra_attr(kids[0], "mediatype"), "image");
  EXPECT_EQ(ra_attr(kids[0], "count"), "1");
  const std::string app = proto::encode(*fb);
  unsigned char tag[32];
  unsigned int len = 32;
  // The expected tag is an HMAC-SHA256 over the encoded application with the franking key, which
  // is 12 characters long. The same bytes must turn up as the payload inside the transport, or a
  // receiver could not check the tag.
  HMAC(EVP_sha256(), "franking-key", 12, reinterpret_cast<const unsigned char*>(app.data()), app.size(), tag, &len);
  EXPECT_EQ(kids[1].Tag, "franking");
  EXPECT_EQ(std::get<binary::Bytes>(kids[1].GetChildByTag({"franking_tag"}).Content), binary::Bytes(tag, tag + 32));
  auto plain = a.open_raw(asker, kids[0]);
  ASSERT_TRUE(plain);
  WAMsgTransport::MessageTransport t;
  ASSERT_TRUE(t.ParseFromString(*plain));
  EXPECT_EQ(t.payload().applicationpayload().version(), 2);
  EXPECT_EQ(t.payload().applicationpayload().payload(), app);
  EXPECT_TRUE(t.payload().has_futureproof());
}

TEST(RetryAnswer, PreRetryCallbackCancelsAndOutsidersGetNothing) {
  Ans a;
  a.asker("15550002");
  a.remember(ra_jid("15550002", ra_PN()), "M4", "x");
  int asked = 0;
  // The callback is given the count from the receipt, 3, and not the client's own counter, which
  // would stand at 1. Returning false cancels the resend, but the receipt is still acknowledged.
  a.cli->PreRetryCallback = [&](const events::Receipt& r, const std::string& id, int count,
                                const std::shared_ptr<const WAWebProtobufsE2E::Message>& m) {
    ++asked;
    EXPECT_EQ(id, "M4");
    EXPECT_EQ(count, 3);
    EXPECT_EQ(m->conversation(), "x");
    EXPECT_EQ(r.Sender.User, "15550002");
    return false;
  };
  a.cli->handleReceipt(a.ctx, Ans::receipt(ra_jid("15550002", ra_PN(), 1), "M4", 3));
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(a.nodes("message").empty());
  EXPECT_EQ(a.nodes("ack").size(), 1u);
  EXPECT_TRUE(test_events::logged(a.log, "Cancelled retry receipt in PreRetryCallback"));

  // A group message asked for by a device of a user outside the group.
  a.cli->PreRetryCallback = nullptr;
  const JID group = ra_jid("120363000000000001", types::GroupChatServer());
  {
    auto meta = std::make_shared<groupMetaCache>();
    meta->Members = {ra_jid("15550002", ra_PN()), ra_jid("15550001", ra_PN())};
    std::lock_guard lk(a.cli->groupCacheLock);
    // Filling the cache by hand gives the client the member list without a query to the server.
    // 15550003 is left out of it.
    a.cli->groupCache[group] = meta;
  }
  a.remember(group, "G4", "members only");
  // The outsider does have a session, so the refusal below comes from the missing membership and
  // not from a failed encryption.
  a.asker("15550003");
  a.clear();
  a.cli->handleReceipt(a.ctx, Ans::receipt(group, "G4", 1, ra_jid("15550003", ra_PN(), 1)));
  EXPECT_TRUE(a.nodes("message").empty());
  EXPECT_EQ(a.nodes("ack").size(), 1u);
  EXPECT_TRUE(test_events::logged(
      a.log, "Dropping retry request from " + ra_jid("15550003", ra_PN(), 1).String() + " for G4: not a recipient of the message"));
}

TEST(RetryAnswer, TwoAnswersForOneGroupMessageAtOnceEachCarryOneDistribution) {
  Ans a;
  // Each receipt is now answered on a task of its own, so both answers may work on the same cached
  // message at the same time.
  a.cli->SynchronousAck = false;
  const JID group = ra_jid("120363000000000001", types::GroupChatServer());
  {
    auto meta = std::make_shared<groupMetaCache>();
    meta->Members = {ra_jid("15550002", ra_PN()), ra_jid("15550003", ra_PN()), ra_jid("15550001", ra_PN())};
    std::lock_guard lk(a.cli->groupCacheLock);
    a.cli->groupCache[group] = meta;
  }
  auto two = a.asker("15550002"), three = a.asker("15550003");
  a.remember(group, "G1", "to all");
  // Both receipts at once, each answered on its own task.
  a.cli->handleReceipt(a.ctx, Ans::receipt(group, "G1", 1, ra_jid("15550002", ra_PN(), 1)));
  a.cli->handleReceipt(a.ctx, Ans::receipt(group, "G1", 1, ra_jid("15550003", ra_PN(), 1)));
  // handleReceipt may return before its answer is sent, so the test waits until both messages were
  // recorded. Reading them earlier could find one or none.
  ASSERT_TRUE(eventually([&] { return a.nodes("message").size() == 2; }));
  for (const auto& m : a.nodes("message")) {
    EXPECT_EQ(ra_attr(m, "to"), group.String());
    // The attribute says "false" in an answer to a single chat and must be missing for a group.
    EXPECT_EQ(ra_attr(m, "device_fanout"), "<absent>");
    const std::string who = ra_attr(m, "participant");
    // The two answers may finish in either order, so the participant attribute decides which
    // device opens which message. Each one is encrypted for a single device and the other could
    // not read it.
    auto opened = a.open(who.rfind("15550002", 0) == 0 ? two : three, m);
    ASSERT_TRUE(opened) << who;
    EXPECT_EQ(opened->conversation(), "to all");
    EXPECT_EQ(opened->senderkeydistributionmessage().groupid(), group.String());
    EXPECT_FALSE(opened->senderkeydistributionmessage().axolotlsenderkeydistributionmessage().empty());
    EXPECT_FALSE(opened->has_devicesentmessage());
  }
  // The distribution belongs in each answer's own copy. If it were added to the shared message,
  // the second answer could carry the first one's distribution, and the cache would hold it for
  // good.
  EXPECT_FALSE(a.cli->getRecentMessage(group, "G1").wa->has_senderkeydistributionmessage());
}

TEST(RetryAnswer, TheRetryStoreInBothFormats) {
  // This test needs the SQLite device, because the outgoing events are written to its store and
  // fetched again by ID.
  Ans a(true);
  a.cli->UseRetryMessageStore = true;
  const JID chat = ra_jid("15550002", ra_PN());
  WAWebProtobufsE2E::Message wa;
  wa.set_conversation("stored");
  Consumer c;
  c.mutable_payload()->mutable_content()->mutable_messagetext()->set_text("fb");
  // The format string is stored next to the bytes and later decides how they are parsed: "wa" as a
  // plain Message, "fb" as an application. An ASSERT inside the lambda leaves just the lambda, so
  // a failed insert is reported and the test goes on.
  auto put = [&](const std::string& id, const std::string& format, const std::string& bytes) {
    ASSERT_FALSE(a.dev->EventBuffer->AddOutgoingEvent(*a.ctx, chat, id, format, binary::Bytes(bytes.begin(), bytes.end())));
  };
  put("W", "wa", proto::encode(wa));
  put("F", "fb", proto::encode(ra_fb(c, "")));
  put("X", "xx", "junk");
  events::Receipt r;
  // Chat and sender are all that the lookups here set in the receipt; the message ID is passed
  // separately.
  r.Chat = chat;
  r.Sender = ra_jid("15550002", ra_PN(), 1);
  auto w = a.cli->getMessageForRetry(a.ctx, r, "W");
  ASSERT_TRUE(w) << w.error().message();
  ASSERT_TRUE(w->wa);
  EXPECT_EQ(w->wa->conversation(), "stored");
  auto f = a.cli->getMessageForRetry(a.ctx, r, "F");
  ASSERT_TRUE(f) << f.error().message();
  ASSERT_TRUE(f->fb);
  EXPECT_TRUE(f->fb->payload().subprotocol().has_consumermessage());
  auto x = a.cli->getMessageForRetry(a.ctx, r, "X");
  ASSERT_FALSE(x);
  // The junk is not parsed at all: an unknown format is refused by name, and the error says at
  // which step.
  EXPECT_EQ(x.error().message(), "failed to unmarshal payload in retry store: unknown format in retry store: xx");
  auto missing = a.cli->getMessageForRetry(a.ctx, r, "NONE");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message().rfind("failed to get message from retry store: ", 0), 0u);
  // With the store off, the callback is asked.
  a.cli->UseRetryMessageStore = false;
  // The ID is put into the text, so the check below shows that the callback was asked for this
  // very message.
  a.cli->GetMessageForRetry = [](const JID&, const JID&, const std::string& id) {
    auto m = std::make_shared<WAWebProtobufsE2E::Message>();
    m->set_conversation("from callback " + id);
    return m;
  };
  auto cb = a.cli->getMessageForRetry(a.ctx, r, "CB");
  ASSERT_TRUE(cb);
  EXPECT_EQ(cb->wa->conversation(), "from callback CB");
}

TEST(RetryAnswer, SessionRebuildsFollowTheHourRuleAndDayOldStateIsForgotten) {
  Ans a;
  auto clock = std::make_shared<rt::FakeClock>();
  // The clock must be replaced before the first call, so that all recorded times come from the
  // fake one and advance moves them past the limits.
  a.cli->Clock = clock;
  const JID with = ra_jid("15550002", ra_PN(), 1), without = ra_jid("15550003", ra_PN(), 1);
  a.asker("15550002");
  // A missing session is reason enough at count 1. With a session in place, count 1 changes
  // nothing, and count 2 rebuilds because no earlier rebuild is on record for that device.
  auto [reason, rebuild] = a.cli->shouldRecreateSession(a.ctx, 1, without);
  EXPECT_TRUE(rebuild);
  EXPECT_EQ(reason, "we don't have a Signal session with them");
  EXPECT_FALSE(a.cli->shouldRecreateSession(a.ctx, 1, with).second);
  auto first = a.cli->shouldRecreateSession(a.ctx, 2, with);
  EXPECT_TRUE(first.second);
  EXPECT_EQ(first.first, "retry count > 1 and over an hour since last recreation");
  // 59 minutes after the rebuild the hour has not passed, so the answer is no. Two more minutes
  // make 61, and the session may be rebuilt again.
  clock->advance(59min);
  EXPECT_FALSE(a.cli->shouldRecreateSession(a.ctx, 2, with).second);
  clock->advance(2min);
  EXPECT_TRUE(a.cli->shouldRecreateSession(a.ctx, 3, with).second);
  // A day later, the next insert drops both old records.
  clock->advance(25h);
  // The device asked about has no session, so a new record is written, and the write clears out
  // the two that are over a day old. The one left in the history is its own.
  EXPECT_TRUE(a.cli->shouldRecreateSession(a.ctx, 1, ra_jid("15550004", ra_PN(), 1)).second);
  {
    std::lock_guard lk(a.cli->sessionRecreateHistoryLock);
    EXPECT_EQ(a.cli->sessionRecreateHistory.size(), 1u);
  }
  // The answer counter likewise: nine answers, a day, then answered again.
  a.remember(ra_jid("15550002", ra_PN()), "M5", "again");
  // The recorded nodes are not cleared here, so the totals add up: nine answers, still nine after
  // the dropped tenth request, and ten once the counter has expired.
  for (int k = 1; k <= 9; ++k) a.cli->handleReceipt(a.ctx, Ans::receipt(with, "M5", 1));
  EXPECT_EQ(a.nodes("message").size(), 9u);
  a.cli->handleReceipt(a.ctx, Ans::receipt(with, "M5", 1));
  EXPECT_EQ(a.nodes("message").size(), 9u);
  // The day counts from this point on the fake clock; 25 hours are enough for the counter of M5 to
  // be forgotten.
  clock->advance(25h);
  a.cli->handleReceipt(a.ctx, Ans::receipt(with, "M5", 1));
  EXPECT_EQ(a.nodes("message").size(), 10u);
}

TEST(RetryAnswer, AskingStopsAfterTheFourthReceipt) {
  Ans a;
  // The enc child has no count attribute, so the client's own counter starts at 1 and the full
  // four receipts are allowed. The node's ID is the key of that counter, while the receipt itself
  // takes its ID from info, so both are set to A1.
  binary::Node node{"message",
                    {{"from", ra_jid("15550002", ra_PN(), 1)}, {"id", std::string("A1")}, {"t", std::string("5")}},
                    binary::NodeList{binary::Node{"enc", {{"type", std::string("msg")}}, binary::Bytes{1}}}};
  types::MessageInfo info;
  info.ID = "A1";
  // Calls one to four each send a receipt, from the second on with keys, and the fifth just logs.
  // The first call also asks the phone, which is why the check below counts receipt nodes and not
  // everything sent.
  for (int k = 0; k < 5; ++k) a.cli->sendRetryReceipt(a.ctx, node, info, false);
  EXPECT_EQ(a.nodes("receipt").size(), 4u);
  EXPECT_TRUE(test_events::logged(a.log, "Not sending any more retry receipts for A1"));
}
