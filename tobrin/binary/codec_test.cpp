#include <gtest/gtest.h>
#include <zlib.h>

#include "tobrin/binary/binary.h"
#include "tobrin/binary/token/token.h"

namespace tobrin::binary {
namespace {

using types::JID;
using types::NewJID;

Bytes hex(std::string_view h) {
  Bytes out;
  for (size_t k = 0; k + 1 < h.size(); k += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(k, 2)), nullptr, 16)));
  return out;
}

// The encoding of `v` as the one attribute "id" of an "iq" node, without the node's header.
Bytes attr_bytes(AttrValue v) {
  auto out = Marshal(Node{"iq", {{"id", std::move(v)}}, {}});
  EXPECT_TRUE(out.ok()) << out.error().message();
  return Bytes(out->begin() + 5, out->end());  // flag, f8 03, iq, id
}

JID dev(std::string user, uint8_t agent, uint16_t device, std::string server) {
  JID j = NewJID(std::move(user), std::move(server));
  j.RawAgent = agent;
  j.Device = device;
  return j;
}

TEST(Marshal, StringAndNumberForms) {
  struct Case {
    AttrValue v;
    std::string want;
  } cases[] = {
      {std::string("123"), "ff82123f"},
      {std::string("12"), "cf"},
      {std::string("1A"), "fb011a"},
      {std::string("1a"), "fc023161"},
      {std::string("1-2."), "ff021a2b"},
      {std::string("profile_picture"), "ef01"},
      {int64_t(-5), "ff01a5"},
      {uint32_t(123), "ff82123f"},
      {true, "9b"},
      {std::string("truth"), "fc057472757468"},
      {Bytes{1, 2}, "fc020102"},
  };
  for (const auto& c : cases) EXPECT_EQ(attr_bytes(c.v), hex(c.want)) << c.want;

  Bytes b128 = attr_bytes(std::string(128, '1'));
  EXPECT_EQ(b128[0], 252);
  EXPECT_EQ(b128[1], 128);
  Bytes b127 = attr_bytes(std::string(127, '1'));
  EXPECT_EQ(b127[0], 255);
  EXPECT_EQ(b127[1], 0x80 | 64);
  Bytes b256 = attr_bytes(std::string(256, 'x'));
  EXPECT_EQ(Bytes(b256.begin(), b256.begin() + 4), hex("fd000100"));
  Bytes big = attr_bytes(std::string(1 << 20, 'x'));
  EXPECT_EQ(Bytes(big.begin(), big.begin() + 5), hex("fe00100000"));
}

TEST(Marshal, EmptyTextIsAbsentAttributeButPackedContent) {
  EXPECT_EQ(*Marshal(Node{"iq", {{"id", std::string()}, {"n", AttrValue()}}, {}}), hex("00f80119"));
  EXPECT_EQ(*Marshal(Node{"iq", {}, std::string()}), hex("00f80219ff00"));
  auto back = Unmarshal(hex("f80219ff00"));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(std::get<std::string>(back->Content), "");
}

TEST(Marshal, AddressForms) {
  using namespace types;
  JID interop = dev("7", 0, 2, InteropUserServer());
  interop.Integrator = 3;
  struct Case {
    JID j;
    JID decoded;
    Bytes prefix;
  } cases[] = {
      {dev("1", 9, 0, PhoneServer()), NewJID("1", PhoneServer()), hex("fa")},
      {dev("1", 0, 2, PhoneServer()), dev("1", 0, 2, PhoneServer()), hex("f70002")},
      {dev("1", 7, 2, PhoneServer()), dev("1", 0, 2, PhoneServer()), hex("f70002")},
      {dev("1", 0, 2, LinkedIdServer()), dev("1", 0, 2, LinkedIdServer()), hex("f70102")},
      {dev("1", 0, 0, HostedPhoneServer()), dev("1", 0, 0, HostedPhoneServer()), hex("f78000")},
      {dev("1", 0, 5, HostedLinkedIdServer()), dev("1", 0, 5, HostedLinkedIdServer()), hex("f78105")},
      {dev("g", 0, 4, GroupChatServer()), NewJID("g", GroupChatServer()), hex("fa")},
      {dev("", 0, 0, GroupChatServer()), NewJID("", GroupChatServer()), hex("fa001c")},
      {dev("8", 0, 300, MessengerUserServer()), dev("8", 0, 300, MessengerUserServer()), hex("f6")},
      {interop, interop, hex("f5")},
  };
  for (const auto& c : cases) {
    Bytes b = attr_bytes(c.j);
    ASSERT_GE(b.size(), c.prefix.size());
    EXPECT_EQ(Bytes(b.begin(), b.begin() + c.prefix.size()), c.prefix) << c.j.String();
    Bytes whole = *Marshal(Node{"iq", {{"id", c.j}}, {}});
    auto back = Unmarshal(Bytes(whole.begin() + 1, whole.end()));
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back->Attrs.find("id"), AttrValue(c.decoded)) << c.j.String();
  }
}

TEST(Marshal, ListSizesAndSpecialNodes) {
  EXPECT_EQ(*Marshal(Node{"0", {{"a", std::string("b")}}, NodeList{}}), hex("00f800"));
  EXPECT_EQ((*Marshal(Node{"iq", {{"id", std::string("1")}}, {}}))[1], 248);
  EXPECT_EQ((*Marshal(Node{"iq", {{"id", std::string("1")}}, {}}))[2], 3);
  EXPECT_EQ((*Marshal(Node{"iq", {{"id", std::string("1")}}, Bytes{}}))[2], 4);
  EXPECT_EQ(*Marshal(Node{"iq", {}, NodeList{}}), hex("00f8021900"));
  auto back = Unmarshal(hex("f8021900"));
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(std::holds_alternative<std::monostate>(back->Content));
  NodeList many(300, Node{"a", {}, {}});
  Bytes m = *Marshal(Node{"iq", {}, many});
  EXPECT_EQ(Bytes(m.begin() + 4, m.begin() + 7), hex("f9012c"));
  auto err = Marshal(Node{"iq", {{"x", OpaqueValue{"[]interface {}", "[1]"}}}, {}});
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().message(), "unsupported payload type: []interface {}");
  EXPECT_TRUE(Is(err.error(), ErrInvalidType()));
}

TEST(Codec, RoundTripKeepsNodes) {
  Node n{"message",
         {{"id", std::string("3EB0ABCDEF")},
          {"to", NewJID("123", types::GroupChatServer())},
          {"participant", dev("5", 0, 3, types::PhoneServer())},
          {"t", int64_t(1700000000)},
          {"type", std::string("text")},
          {"weird", std::string("x\xff\x01")}},
         NodeList{Node{"enc", {{"v", std::string("2")}, {"type", std::string("pkmsg")}}, Bytes(500, 0xab)},
                  Node{"device-identity", {}, Bytes{0, 1, 2}}}};
  auto bytes = Marshal(n);
  ASSERT_TRUE(bytes.ok());
  auto body = Unpack(*bytes);
  ASSERT_TRUE(body.ok());
  auto back = Unmarshal(*body);
  ASSERT_TRUE(back.ok()) << back.error().message();
  Node want = n;
  want.Attrs["t"] = std::string("1700000000");
  EXPECT_EQ(*back, want);
  EXPECT_EQ(*Marshal(*back), *bytes);
}

TEST(Unmarshal, BadInputIsAnErrorNeverACrash) {
  struct Case {
    std::string in;
    std::string message;
  } cases[] = {
      {"f801f2", "invalid token with tag 242 at position 3"},
      {"f801f0", "invalid token with tag 240 at position 3"},
      {"f801f4", "invalid token with tag 244 at position 3"},
      {"f800", "invalid node"},
      {"00", "invalid node"},
      {"f80100", "invalid node"},
      {"", "EOF"},
      {"f8", "EOF"},
      {"f8011900", "1 leftover bytes after decoding"},
      {"07", "readListSize with unknown tag 7 at position 1"},
      {"f8031908", "EOF"},
      {"f80319fa0819", "non-string key at position 6 (types.JID): id@iq"},
      {"f801ff01c0", "unpackNibble with value 12"},
      {"f801ff01de", "unpackNibble with value 13"},
      {"f801ff80", "invalid node: packed text with odd length and no bytes"},
      {"f801fc05abc", "EOF"},
      {"f801fe7fffffff", "EOF"},
      {"f801fd0fffff", "EOF"},
            {"f8031911fa0800", "invalid JID type"},
      {"f8031911faf801f801191c", "invalid JID type: user must be text, but was []binary.Node"},
      {"f80119f90000", "3 leftover bytes after decoding"},
      {"f801f801f80119", "invalid node: tag must be text, but was []binary.Node"},
      {"f8031911f70001f800", "invalid node: user must be text, but was []binary.Node"},
      {"f8031911f6ff82123f000111", "invalid JID type: expected \"" + types::MessengerUserServer() + "\", got \"to\""},
  };
  for (const auto& c : cases) {
    auto r = Unmarshal(hex(c.in));
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().message(), c.message) << c.in;
  }
  EXPECT_TRUE(Is(Unmarshal(hex("f801f2")).error(), ErrInvalidToken()));
  EXPECT_TRUE(Is(Unmarshal(hex("f800")).error(), ErrInvalidNode()));
  EXPECT_TRUE(Is(Unmarshal(hex("f80319fa0819")).error(), ErrNonStringKey()));
  EXPECT_TRUE(Is(Unmarshal(hex("f8031911fa0800")).error(), ErrInvalidJIDType()));
}

TEST(Unmarshal, DecodedValueKinds) {
  // Attributes read raw bytes as text; content keeps them as bytes.
  auto r = Unmarshal(hex("f8041908fc026869fc026869"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r->Attrs.find("id"), AttrValue(std::string("hi")));
  EXPECT_EQ(std::get<Bytes>(r->Content), (Bytes{'h', 'i'}));
  auto tok = Unmarshal(hex("f8021904"));
  EXPECT_EQ(std::get<std::string>(tok->Content), "type");
  ASSERT_TRUE(Unmarshal(hex("f8031911f70702ff8131")).ok());
  auto jid = Unmarshal(hex("f8031911f70702ff8131"));
  EXPECT_EQ(*jid->Attrs.find("to"), AttrValue(dev("3", 7, 2, types::PhoneServer())));
  auto nul = Unmarshal(hex("f80219ff81f0"));
  EXPECT_EQ(std::get<std::string>(nul->Content), std::string(1, '\0'));
  auto hx = Unmarshal(hex("f80219fb81af"));
  EXPECT_EQ(std::get<std::string>(hx->Content), "A");
}

TEST(Unmarshal, DeepNestingIsRefused) {
  Bytes deep;
  for (int k = 0; k < 100000; ++k)
    for (uint8_t b : {0xf8, 0x02, 0x19, 0xf8, 0x01}) deep.push_back(b);
  for (uint8_t b : {0xf8, 0x01, 0x19}) deep.push_back(b);
  auto r = Unmarshal(deep);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrInvalidNode()));
  EXPECT_EQ(r.error().message(), "invalid node: nested deeper than 1000 levels");

  Bytes ok;
  for (int k = 0; k < MaxNodeDepth; ++k)
    for (uint8_t b : {0xf8, 0x02, 0x19, 0xf8, 0x01}) ok.push_back(b);
  for (uint8_t b : {0xf8, 0x01, 0x19}) ok.push_back(b);
  EXPECT_TRUE(Unmarshal(ok).ok());
}

TEST(Unmarshal, AddressesNestedInAddressesAreRefused) {
  // Each address's user is itself a value, so a frame of nested addresses
  // recursed without bound before the depth limit counted them.
  for (uint8_t kind : {0xfa, 0xf7, 0xf6}) {
    Bytes deep = {0xf8, 0x02, 0x19};
    for (int k = 0; k < 100000; ++k) {
      deep.push_back(kind);
      if (kind == 0xf7) deep.insert(deep.end(), {0x00, 0x00});
    }
    auto r = Unmarshal(deep);
    ASSERT_FALSE(r.ok()) << int(kind);
    EXPECT_TRUE(Is(r.error(), ErrInvalidNode())) << int(kind);
  }
}

Bytes deflate_stream(const Bytes& in, size_t repeat = 1) {
  z_stream zs{};
  deflateInit(&zs, 9);
  Bytes out(1 << 16);
  Bytes result{2};
  for (size_t k = 0; k < repeat; ++k) {
    zs.next_in = const_cast<Bytef*>(in.data());
    zs.avail_in = static_cast<uInt>(in.size());
    int flush = k + 1 == repeat ? Z_FINISH : Z_NO_FLUSH;
    int rc;
    do {
      zs.next_out = out.data();
      zs.avail_out = static_cast<uInt>(out.size());
      rc = deflate(&zs, flush);
      result.insert(result.end(), out.data(), out.data() + (out.size() - zs.avail_out));
    } while (zs.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
  }
  deflateEnd(&zs);
  return result;
}

TEST(Unpack, FlagsAndZlib) {
  EXPECT_EQ(Unpack(hex("")).error().message(), "empty frame payload");
  EXPECT_EQ(*Unpack(hex("00f80119")), hex("f80119"));
  EXPECT_EQ(*Unpack(hex("05f80119")), hex("f80119"));  // other flag bits are ignored
  Bytes node = hex("f8051904290855");
  auto inflated = Unpack(deflate_stream(node));
  ASSERT_TRUE(inflated.ok()) << inflated.error().message();
  EXPECT_EQ(*inflated, node);
  struct Case {
    std::string in, message;
  } cases[] = {
      {"02", "failed to create zlib reader: EOF"},
      {"0278", "failed to create zlib reader: unexpected EOF"},
      {"02deadbeef", "failed to create zlib reader: zlib: invalid header"},
      {"0278bb", "failed to create zlib reader: zlib: invalid dictionary"},
      {"02789c", "unexpected EOF"},
  };
  for (const auto& c : cases) EXPECT_EQ(Unpack(hex(c.in)).error().message(), c.message) << c.in;
  Bytes bad = deflate_stream(node);
  bad.back() ^= 1;
  EXPECT_EQ(Unpack(bad).error().message(), "zlib: invalid checksum");
}

TEST(Unpack, InflationIsCapped) {
  Bytes exact = deflate_stream(Bytes(1 << 20, 0), 64);  // exactly 64 MiB
  auto full = Unpack(exact);
  ASSERT_TRUE(full.ok()) << full.error().message();
  EXPECT_EQ(full->size(), MaxInflatedSize);
  Bytes bomb = deflate_stream(Bytes(1 << 20, 0), 1024);  // 1 GiB of zeros
  auto r = Unpack(bomb);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "inflated frame payload is larger than 67108864 bytes");
}

}  // namespace
}  // namespace tobrin::binary
