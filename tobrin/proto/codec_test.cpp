/*
 * Checks the codec's behaviour byte by byte: most tests assemble wire data by hand, pass it
 * through decode, decode_as or decode_partial, and compare what encode writes back, or the error
 * code raised, with a literal expectation. The builders varint, tag, ld and vi emit only
 * shortest-form data, so padded or broken bytes are spelled out through hex or string literals.
 * For deep input, nested and nested_around stack message levels, stream_parse supplies the
 * protobuf runtime's own verdict to compare with, and on_stack runs the work on a thread of
 * limited stack size. The tests share no state and can run in any order.
 */
#include <google/protobuf/io/coded_stream.h>
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <thread>

#include "tobrin/proto/proto.h"
#include "waAdv/WAAdv.pb.h"
#include "waCommon/WACommon.pb.h"
#include "waDeviceCapabilities/WAWebProtobufsDeviceCapabilities.pb.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waLidMigrationSyncPayload/WAWebProtobufLidMigrationSyncPayload.pb.h"
#include "waStatusAttributions/WAStatusAttributions.pb.h"
#include "waWa6/WAWebProtobufsWa6.pb.h"

namespace tobrin::proto {
namespace {

// Base-128 varint, low seven bits first, with bit 7 set on each byte but the last. 300 (0x12c)
// gives 0xac, then 300 >> 7 = 2 gives 0x02. Zero skips the loop and still yields one 0x00 byte,
// which vi() needs for false and 0.
std::string varint(uint64_t v) {
  std::string s;
  while (v >= 0x80) {
    // The cast drops everything above the low byte; those bits are still in v and come out in
    // later rounds.
    s.push_back(char(v | 0x80));
    v >>= 7;
  }
  s.push_back(char(v));
  return s;
}
// The field number sits above the three wire-type bits: field 99 as a varint is 99 << 3 | 0 = 792,
// written 98 06.
std::string tag(int num, int wire) { return varint(uint64_t(num) << 3 | uint64_t(wire)); }
// The length is taken from the finished body, so nested calls must be built from the inside out,
// which argument evaluation does by itself: ld(5, vi(1, 99)) is 2a 02 08 63.
std::string ld(int num, const std::string& body) { return tag(num, 2) + varint(body.size()) + body; }
std::string vi(int num, uint64_t v) { return tag(num, 0) + varint(v); }

// Literal bytes, independent of the helpers above. 12 is field 2 with a length, 0x22 = 34 covers
// the inner 0a 20 header plus 32 key bytes.
std::string handshake_bytes() {
  return std::string("\x12\x22\x0a\x20", 4) + std::string(32, '\x01');
}

TEST(Codec, HandshakeWithOnlyTheEphemeralKeyEncodesExactly) {
  WAWebProtobufsWa6::HandshakeMessage hs;
  hs.mutable_clienthello()->set_ephemeral(std::string(32, '\x01'));
  EXPECT_EQ(encode(hs), handshake_bytes());
}

TEST(Codec, UnknownFieldsSurviveAfterTheKnownOnes) {
  const std::string unknown = vi(99, 5);
  // Both arrival orders must give the same output, so the position of an unknown field relative to
  // known ones is not preserved, only its bytes.
  for (const std::string& wire : {handshake_bytes() + unknown, unknown + handshake_bytes()}) {
    auto hs = decode_as<WAWebProtobufsWa6::HandshakeMessage>(wire);
    EXPECT_EQ(hs.clienthello().ephemeral(), std::string(32, '\x01'));
    EXPECT_EQ(encode(hs), handshake_bytes() + unknown);
  }
  // A declared field with a wire type that does not fit is kept as unknown too.
  auto key = decode_as<WACommon::MessageKey>(vi(1, 7) + ld(9, "x"));
  EXPECT_FALSE(key.has_remotejid());
  EXPECT_EQ(encode(key), vi(1, 7) + ld(9, "x"));
}

TEST(Codec, UndeclaredEnumNumberIsKeptAndWrittenBack) {
  const std::string wire = ld(5, vi(1, 99));  // userAgent { platform: 99 }
  auto p = decode_as<WAWebProtobufsWa6::ClientPayload>(wire);
  EXPECT_EQ(p.useragent().platform(), 99);
  EXPECT_TRUE(p.useragent().has_platform());
  EXPECT_EQ(encode(p), wire);
  // Negative numbers too (ten-byte varints).
  auto c = decode_as<WACommon::Command>(vi(1, uint64_t(-3)));
  EXPECT_EQ(c.commandtype(), -3);
  EXPECT_EQ(encode(c), vi(1, uint64_t(-3)));
}

TEST(Codec, PresenceAndDefaults) {
  WACommon::Command cmd;
  // Only field 2 is on the wire, so the getter below must return the default while
  // has_commandtype() stays false.
  decode(vi(2, 4), cmd);
  EXPECT_FALSE(cmd.has_commandtype());
  EXPECT_EQ(cmd.commandtype(), 1);  // EVERYONE, the first declared value
  WACommon::MessageKey key;
  key.set_fromme(false);
  // Presence is explicit: a field set to its default is still written (10 00), and only clearing
  // it removes the bytes.
  EXPECT_EQ(encode(key), vi(2, 0));
  key.clear_fromme();
  EXPECT_EQ(encode(key), "");
  key.set_remotejid("");
  // An empty string that was set is distinct from an unset one; it is written as 0a 00 and must
  // survive a round trip.
  EXPECT_EQ(encode(decode_as<WACommon::MessageKey>(encode(key))), ld(1, ""));
  WAAdv::ADVSignedDeviceIdentityHMAC hmac;
  EXPECT_EQ(hmac.accounttype(), 0);  // E2EE
  EXPECT_EQ(encode(decode_as<WACommon::MessageKey>("")), "");
  key.Clear();
  EXPECT_EQ(encode(key), "");
}

TEST(Codec, PackedAndUnpackedListsReadAlike) {
  // One length-delimited record, 22 04 01 ac 02 02, against three separate tagged varints for the
  // same values.
  const std::string packed = ld(4, varint(1) + varint(300) + varint(2));
  const std::string unpacked = vi(4, 1) + vi(4, 300) + vi(4, 2);
  auto a = decode_as<WAAdv::ADVKeyIndexList>(packed);
  auto b = decode_as<WAAdv::ADVKeyIndexList>(unpacked);
  ASSERT_EQ(a.validindexes_size(), 3);
  EXPECT_EQ(a.validindexes(1), 300u);
  EXPECT_EQ(encode(a), packed);
  EXPECT_EQ(encode(b), packed);  // written packed, as declared

  // The reverse mix: packed input for a field declared unpacked must be read, then written with
  // one tag per element.
  auto r = decode_as<WAWebProtobufsDeviceCapabilities::DeviceCapabilities_ReverseHistorySync>(ld(1, varint(1) + varint(7)));
  ASSERT_EQ(r.enabledproducts_size(), 2);
  EXPECT_EQ(r.enabledproducts(1), 7);
  EXPECT_EQ(encode(r), vi(1, 1) + vi(1, 7));  // declared unpacked
}

TEST(Codec, LastOneofMemberReadWins) {
  // Reading field 6 has to clear field 5, since both belong to the same oneof.
  auto s = decode_as<WAStatusAttributions::StatusAttribution>(ld(5, ld(1, "a")) + ld(6, ld(1, "b")));
  EXPECT_FALSE(s.has_music());
  EXPECT_EQ(s.groupstatus().authorjid(), "b");
}

TEST(Codec, ContentPackagesWriteOneofMembersAfterTheOtherFields) {
  WAWebProtobufsE2E::ButtonsMessage b;
  b.set_text("hi");           // oneof header, field 1
  b.set_contenttext("body");  // field 6
  b.set_headertype(1);        // field 10
  // Field 1 comes last although it has the lowest number, because it is the oneof member. Plain
  // ascending order would give 1, 6, 10.
  const std::string want = ld(6, "body") + vi(10, 1) + ld(1, "hi");
  EXPECT_EQ(encode(b), want);
  // Nested inside a message of the same package, and after a decode.
  WAWebProtobufsE2E::Message m;
  *m.mutable_buttonsmessage() = b;
  std::string bytes = encode(m);
  EXPECT_NE(bytes.find(want), std::string::npos);
  // Encoding what was decoded must reproduce the order, so it cannot depend on how the message was
  // built.
  EXPECT_EQ(encode(decode_as<WAWebProtobufsE2E::Message>(bytes)), bytes);
  // The device-layer packages keep ascending numbers.
  WAWebProtobufsWa6::HandshakeMessage hs;
  // Field 4 is set before field 2 on purpose: the output follows field numbers, not the order of
  // the setter calls.
  hs.mutable_clientfinish()->set_payload("p");
  hs.mutable_clienthello()->set_payload("q");
  EXPECT_EQ(encode(hs), ld(2, ld(3, "q")) + ld(4, ld(2, "p")));
}

// Bytes as hex, for readable expectations.
std::string hex(std::string_view h) {
  std::string s;
  // Blanks may stand before a byte but not inside one, so "a0 38" and "01020304" both parse.
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    while (h[i] == ' ') ++i;
    s.push_back(char(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return s;
}

TEST(Codec, FieldWithTheWrongWireTypeIsWrittenAfterTheKnownOnes) {
  // contentText (6) is a string; as a varint it is an unknown field, which
  // the oneof-last order must not move in front of the oneof member.
  const std::string wire = hex("0a026869 3005");
  auto b = decode_as<WAWebProtobufsE2E::ButtonsMessage>(wire);
  EXPECT_EQ(b.text(), "hi");
  EXPECT_FALSE(b.has_contenttext());
  EXPECT_EQ(encode(b), wire);
  // Also behind a known field outside the oneof, and nested in a Message.
  const std::string with_known = ld(6, "body") + ld(1, "hi") + vi(6, 5);
  EXPECT_EQ(encode(decode_as<WAWebProtobufsE2E::ButtonsMessage>(with_known)), ld(6, "body") + ld(1, "hi") + vi(6, 5));
  WAWebProtobufsE2E::Message m;
  decode(ld(42, wire), m);  // buttonsMessage
  EXPECT_EQ(encode(m), ld(42, wire));
}

TEST(Codec, UnknownFieldsKeepTheirBytesAsTheyArrived) {
  struct Case {
    const char* name;
    std::string unknown;
  };
  // Padding adds continuation bytes that carry no value: 80 80 00 is zero in three bytes, a0 b8 00
  // is the tag a0 38 in three, and 82 00 is length 2 in two. Parsing such fields into numbers and
  // writing them again would shorten them, so these cases pass only if the original bytes are
  // retained.
  const Case cases[] = {
      // Field 900: a0 38 is its tag for a varint.
      {"padded varint value", hex("a0 38 80 80 00")},
      {"padded tag", hex("a0 b8 00 07")},
      {"padded length", hex("a2 38 82 00 61 62")},
      {"padded fixed32 tag", hex("a5 b8 00 01020304")},
      {"group with padded parts", hex("a3 38 08 81 00 a4 b8 00")},
      {"canonical then padded", hex("a0 38 01 a0 38 80 00")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // On a type written in ascending order, on a reordered one, and nested.
    const std::string hs = handshake_bytes() + c.unknown;
    EXPECT_EQ(encode(decode_as<WAWebProtobufsWa6::HandshakeMessage>(hs)), hs);
    const std::string buttons = ld(6, "body") + ld(1, "hi") + c.unknown;
    // The input has the unknown field first and the oneof member before field 6, so encoding must
    // reorder the known fields and still move the unknown bytes untouched to the end.
    auto b = decode_as<WAWebProtobufsE2E::ButtonsMessage>(c.unknown + ld(1, "hi") + ld(6, "body"));
    EXPECT_EQ(encode(b), buttons);
    // The same unknown bytes sit both inside field 42 and beside it; each level has to keep its
    // own.
    const std::string msg = ld(42, buttons) + c.unknown;
    auto m = decode_as<WAWebProtobufsE2E::Message>(msg);
    EXPECT_EQ(encode(m), msg);
    // A copy keeps them; the text form shows them by number.
    WAWebProtobufsE2E::Message copy(m);
    EXPECT_EQ(encode(copy), msg);
    EXPECT_NE(to_text(m).find("900"), std::string::npos) << to_text(m);
    const std::string text = to_text(m);
    // Matches 0 only where a field name can stand, followed by a colon or brace, so a field whose
    // value is 0 does not trip it.
    EXPECT_FALSE(std::regex_search(text, std::regex("(^|[ {])0 *[:{]"))) << text;  // no field number 0
    clear(m);
    EXPECT_EQ(encode(m), "");
  }
  // Field 99 alone, once with a padded value and once with a padded tag: no known field is present
  // to anchor the unknown bytes.
  for (const std::string& u : {hex("98 06 80 80 00"), hex("98 86 00 07")})
    EXPECT_EQ(encode(decode_as<WAWebProtobufsWa6::HandshakeMessage>(u)), u);
  // A singular message field that occurs twice merges, its unknowns in order.
  const std::string a = hex("98 06 80 00"), z = hex("a0 06 81 00");
  auto p = decode_as<WAWebProtobufsWa6::ClientPayload>(ld(5, vi(1, 14) + a) + ld(5, z));
  EXPECT_EQ(encode(p), ld(5, vi(1, 14) + a + z));
  // A oneof member replaced by a later one takes its unknowns with it.
  auto s = decode_as<WAStatusAttributions::StatusAttribution>(ld(5, a) + ld(6, ld(1, "b") + z));
  EXPECT_EQ(encode(s), ld(6, ld(1, "b") + z));
  // Repeated messages each keep their own.
  auto l = decode_as<WACommon::MessageText>(ld(3, a) + ld(3, vi(2, 1) + z));
  EXPECT_EQ(encode(l), ld(3, a) + ld(3, vi(2, 1) + z));
}

TEST(Codec, TextThatIsNotUtf8RoundTrips) {
  // ff and fe never occur in valid UTF-8, so this fails if a string field is validated or repaired
  // on the way in or out.
  const std::string wire = ld(1, std::string("\xff\xfe", 2));
  auto key = decode_as<WACommon::MessageKey>(wire);
  EXPECT_EQ(key.remotejid(), std::string("\xff\xfe", 2));
  EXPECT_EQ(encode(key), wire);
}

// One malformed input, with the error code decode must report for it; name only labels the failure
// trace.
struct BadCase {
  const char* name;
  std::string bytes;
  const char* code;
};

TEST(Codec, BadInputIsAClearErrorAndLeavesNoPartialMessage) {
  const std::string hs = handshake_bytes();
  // Lengths are passed explicitly because some inputs contain zero bytes. The two length errors
  // differ in what they overrun: 12 05 0a promises five bytes and the input ends after one, so it
  // is truncated. In 12 02 0a 05 the inner length 5 leaves its two-byte parent although five more
  // bytes follow in the input, which gets its own code. The literal is split before "abc" because
  // the hex escape would otherwise swallow those letters.
  const BadCase cases[] = {
      {"truncated", hs.substr(0, 20), "proto_truncated"},
      {"truncated varint", std::string("\x12\x80", 2), "proto_truncated"},
      {"invalid wire type", hs + std::string("\x0f\x00", 2), "proto_bad_wire_type"},
      {"stray end of group", hs + std::string("\x0c", 1), "proto_bad_wire_type"},
      {"length past the end of the input", std::string("\x12\x05\x0a", 3), "proto_truncated"},
      {"nested length past its parent", std::string("\x12\x02\x0a\x05\x1a\x03" "abc", 9), "proto_length_past_end"},
      {"field number zero", hs + std::string("\x00\x01", 2), "proto_malformed"},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.name);
    WAWebProtobufsWa6::HandshakeMessage msg;
    // Old content is put in first, so the size check after the failure proves that decode removed
    // it as well as anything it had read.
    msg.mutable_serverhello()->set_payload("old");
    try {
      decode(c.bytes, msg);
      ADD_FAILURE() << "decoded";
    } catch (const DecodeError& e) {
      EXPECT_EQ(e.code(), c.code) << e.what();
      EXPECT_NE(std::string(e.what()).find("WAWebProtobufsWa6.HandshakeMessage"), std::string::npos);
    }
    EXPECT_EQ(msg.ByteSizeLong(), 0u);
  }
}

TEST(Codec, MissingRequiredFieldFailsDecodeAndEncodeByName) {
  using namespace WAWebProtobufLidMigrationSyncPayload;
  // A mapping with both of its required fields, 1 and 2, followed by the timestamp in field 2 of
  // the outer message.
  const std::string ok = ld(1, vi(1, 5) + vi(2, 6)) + vi(2, 77);
  auto p = decode_as<LIDMigrationMappingSyncPayload>(ok);
  EXPECT_EQ(p.pntolidmappings(0).assignedlid(), 6u);
  EXPECT_EQ(p.chatdbmigrationtimestamp(), 77u);

  LIDMigrationMappingSyncPayload q;
  try {
    // The mapping lacks field 2. The error must name the nested field, not just the outer message
    // type.
    decode(ld(1, vi(1, 5)) + vi(2, 77), q);
    ADD_FAILURE() << "decoded";
  } catch (const DecodeError& e) {
    EXPECT_EQ(e.code(), "proto_missing_required");
    EXPECT_NE(std::string(e.what()).find("WAWebProtobufLidMigrationSyncPayload.LIDMigrationMapping.assignedLid"),
              std::string::npos) << e.what();
  }
  // decode empties the message on this error too, although the wire data itself was well formed.
  EXPECT_EQ(q.pntolidmappings_size(), 0);
  // The partial form keeps what was read for the call sites that want it.
  auto err = decode_partial(ld(1, vi(1, 5)) + vi(2, 77), q);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(q.chatdbmigrationtimestamp(), 77u);

  LIDMigrationMapping m;
  // Leaves pn unset: encode applies the same required-field check as decode and throws instead of
  // writing an incomplete message.
  m.set_assignedlid(1);
  try {
    (void)encode(m);
    ADD_FAILURE() << "encoded";
  } catch (const EncodeError& e) {
    EXPECT_EQ(e.code(), "proto_missing_required");
    EXPECT_NE(std::string(e.what()).find("LIDMigrationMapping.pn"), std::string::npos);
  }
}

// Message.ephemeralMessage (40) -> FutureProofMessage.message (1) -> Message ...
std::string nested(int levels) {
  // Wraps from the deepest level outwards, since each length needs a finished body. Odd levels use
  // field 40 and even ones field 1: three levels give 40 { 1 { 40 { } } }.
  std::string inner;
  for (int i = levels; i >= 1; --i) inner = ld(i % 2 == 1 ? 40 : 1, inner);
  return inner;
}

TEST(Codec, NestingUpToTheLimitDecodesAndDeeperIsRefused) {
  WAWebProtobufsE2E::Message m;
  // The limit is inclusive: exactly MAX_NESTING levels decode, one more is refused.
  decode(nested(MAX_NESTING), m);
  EXPECT_EQ(encode(m), nested(MAX_NESTING));
  try {
    decode(nested(MAX_NESTING + 1), m);
    ADD_FAILURE() << "decoded";
  } catch (const DecodeError& e) {
    EXPECT_EQ(e.code(), "proto_too_deep") << e.what();
  }
  // m still held the full tree from the first decode, so this shows that the refusal cleared it.
  EXPECT_FALSE(m.has_ephemeralmessage());
}

// Runs fn on a thread with a stack of `bytes`.
void on_stack(size_t bytes, const std::function<void()>& fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // A failed ASSERT returns from this function only, not from the calling test, so callers need
  // initial values that fail their later checks if fn never ran.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t th;
  // pthread_create passes a plain void*, so const has to come off; the thread only calls the
  // function.
  auto* arg = const_cast<std::function<void()>*>(&fn);
  ASSERT_EQ(pthread_create(&th, &attr, [](void* p) -> void* {
    (*static_cast<std::function<void()>*>(p))();
    return nullptr;
  }, arg), 0);
  pthread_attr_destroy(&attr);
  // The join keeps fn and the locals it captures by reference alive while the thread uses them,
  // and makes its results visible to the caller afterwards.
  pthread_join(th, nullptr);
}

// Message.ephemeralMessage (40) -> FutureProofMessage.message (1) -> ... with
// `inner` as the body of the deepest level.
std::string nested_around(int levels, const std::string& inner_body) {
  // With an empty body this equals nested(levels). The parity of levels decides which message type
  // receives the body: after an odd count it is the one in field 40.
  std::string inner = inner_body;
  for (int i = levels; i >= 1; --i) inner = ld(i % 2 == 1 ? 40 : 1, inner);
  return inner;
}

// The runtime's stream parse with this layer's depth: how decode() first read
// every input, before it tried the runtime's flat-buffer parse.
bool stream_parse(const std::string& bytes, google::protobuf::Message& m) {
  m.Clear();
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(bytes.data()), int(bytes.size()));
  // Without this the runtime's default limit would apply and reject depths that this layer
  // accepts.
  in.SetRecursionLimit(MAX_NESTING);
  // The merge can return true after stopping at an end-group tag, so success also requires that
  // the message ended properly and that every byte was consumed. The trailing 0c case in the next
  // test depends on this.
  return m.MergePartialFromCodedStream(&in) && in.ConsumedEntireMessage() && in.CurrentPosition() == int(bytes.size());
}

TEST(Codec, DecodeAcceptsWhatTheStreamParseAcceptsAroundTheRuntimesDefaultDepth) {
  const int limit = google::protobuf::io::CodedInputStream::GetDefaultRecursionLimit();
  // Depths cluster around the runtime's default limit, where an off-by-one between two parse paths
  // would show, and go on well past it.
  for (int levels : {1, limit / 2, limit - 2, limit - 1, limit, limit + 1, limit + 2, 2 * limit, 1000}) {
    // 7b is 15 << 3 | 3, the start of group 15, and 7c is the matching end tag.
    const std::string groups(size_t(levels), '\x7b');
    const std::string closing(size_t(levels), '\x7c');
    const std::pair<std::string, bool> cases[] = {
        {nested(levels), true},                                // known fields only
        {nested_around(levels, "\x0f"), false},                // broken at the bottom
        {groups + closing, false},                             // unknown groups
        {groups, false},                                       // unclosed groups
        {nested_around(levels - 1, groups + closing), false},  // groups below the messages
        {nested(levels) + "\x0c", false},                      // an end-group tag at the top
    };
    for (const auto& [bytes, compare_tree] : cases) {
      SCOPED_TRACE(std::to_string(levels) + " levels, " + std::to_string(bytes.size()) + " bytes");
      WAWebProtobufsE2E::Message got, want;
      // The expected verdict comes from the stream parse rather than the table; the bool in the
      // table only says whether the resulting trees are compared too.
      const bool want_ok = stream_parse(bytes, want);
      bool got_ok = true;
      try {
        decode(bytes, got);
      } catch (const DecodeError&) {
        got_ok = false;
      }
      EXPECT_EQ(got_ok, want_ok);
      if (got_ok && compare_tree) {
        EXPECT_EQ(got.SerializeAsString(), want.SerializeAsString());
      }
      WAWebProtobufsE2E::Message partial;
      // decode_partial reports failure through its return value, and has to agree with the same
      // verdict.
      EXPECT_EQ(decode_partial(bytes, partial).has_value(), !want_ok);
      if (!want_ok && compare_tree) {
        EXPECT_EQ(partial.SerializeAsString(), want.SerializeAsString());
      }
    }
  }
}

TEST(Codec, HostileInputOnAnyStackOf256KiBOrMoreIsAValueOrAnError) {
  struct Case {
    const char* name;
    std::string bytes;
    bool decodes;
  };
  // decodes is the expected outcome for both decode and decode_partial. Deep closed groups are
  // valid unknown fields and must come back byte for byte, including the padded varint 81 00 at
  // the bottom.
  const Case cases[] = {
      {"unclosed start-group tags", std::string(10000, '\x7b'), false},
      {"closed groups 5,000 deep", std::string(5000, '\x7b') + std::string(5000, '\x7c'), true},
      {"groups 10,000 deep", std::string(10000, '\x7b') + std::string(10000, '\x7c'), true},
      {"groups 5,000 deep around a padded varint",
       std::string(5000, '\x7b') + std::string("\x08\x81\x00", 3) + std::string(5000, '\x7c'), true},
      {"messages 10,000 deep", nested(MAX_NESTING), true},
      {"messages 10,000 deep, broken at the bottom", nested_around(MAX_NESTING - 1, "\x0f"), false},
      {"messages 9,999 deep, then open groups", nested_around(MAX_NESTING - 1, std::string(5000, '\x7b')), false},
  };
  for (size_t stack : {size_t(256) << 10, size_t(1) << 20, size_t(2) << 20}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " on a stack of " + std::to_string(stack >> 10) + " KiB");
      bool decoded = false, partial_failed = false;
      std::string text, again;
      // Starts nonzero so the final check fails if the thread never reached the clear.
      size_t cleared = 1;
      on_stack(stack, [&] {
        // The message lives inside the thread function, so its destructor runs on the limited
        // stack as well.
        WAWebProtobufsE2E::Message m;
        try {
          decode(c.bytes, m);
          decoded = true;
          again = encode(m);
        } catch (const DecodeError&) {
        }
        text = to_text(m);
        // Decodes again into the same object. On failure it may now hold a deep partial tree,
        // which the following to_text and clear must cope with on this stack.
        partial_failed = decode_partial(c.bytes, m).has_value();
        (void)to_text(m);
        clear(m);
        cleared = m.ByteSizeLong();
      });
      EXPECT_EQ(decoded, c.decodes);
      EXPECT_EQ(partial_failed, !c.decodes);
      if (c.decodes) {
        EXPECT_EQ(again, c.bytes);
        EXPECT_FALSE(text.empty());
      }
      EXPECT_EQ(cleared, 0u);
    }
  }
}

TEST(Codec, DeepTreesBuiltInCodePrintAndClearOnASmallStack) {
  std::string text;
  bool encoded = false;
  on_stack(size_t(256) << 10, [&] {
    // Built through setters, so the depth does not come from decode and its nesting check plays no
    // part here.
    auto* m = new WAWebProtobufsE2E::Message;
    WAWebProtobufsE2E::Message* at = m;
    // Each round adds two levels, fields 40 and 1, hence MAX_NESTING / 2 rounds.
    for (int i = 0; i < MAX_NESTING / 2; ++i)
      at = at->mutable_ephemeralmessage()->mutable_message();
    at->set_conversation("bottom");
    text = to_text(*m);
    // A rough size check that the whole tree was written: each round costs at least five bytes,
    // three for the two tags and one for each length.
    encoded = encode(*m).size() > 20000;
    clear(*m);
    delete m;
  });
  EXPECT_NE(text.find("conversation: \"bottom\""), std::string::npos);
  EXPECT_TRUE(encoded);
}

}  // namespace
}  // namespace tobrin::proto
