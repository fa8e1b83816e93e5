#include "tobrin/types/jid.h"

#include <gtest/gtest.h>

#include "tobrin/types/message.h"

namespace tobrin::types {
namespace {

JID make(std::string user, uint8_t agent, uint16_t device, std::string server) {
  JID j = NewJID(std::move(user), std::move(server));
  j.RawAgent = agent;
  j.Device = device;
  return j;
}

TEST(ParseJID, Forms) {
  struct Case {
    std::string text;
    JID want;
    std::string string;
  } cases[] = {
      {"123@" + PhoneServer(), NewJID("123", PhoneServer()), "123@" + PhoneServer()},
      {"123@", NewJID("123", ""), ""},
      {"status@" + BroadcastListServer(), StatusBroadcastJID(), "status@" + BroadcastListServer()},
      {GroupChatServer(), NewJID("", GroupChatServer()), GroupChatServer()},
      {"123.0:3@" + PhoneServer(), make("123", 0, 3, PhoneServer()), "123:3@" + PhoneServer()},
      {"123.5:0@" + PhoneServer(), make("123", 5, 0, PhoneServer()), "123.5:0@" + PhoneServer()},
      {"1.300:70000@x.invalid", make("1", 44, 4464, "x.invalid"), "1.44:4464@x.invalid"},
      {"1.-1@x.invalid", make("1", 255, 0, "x.invalid"), "1.255:0@x.invalid"},
      {"9:12@" + LinkedIdServer(), make("9", 0, 12, LinkedIdServer()), "9:12@" + LinkedIdServer()},
      {"a@b@c", NewJID("a", "b"), "a@b"},
  };
  for (const auto& c : cases) {
    auto r = ParseJID(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.text;
    EXPECT_EQ(r->String(), c.string) << c.text;
  }
}

TEST(ParseJID, FailuresKeepThePartialAddress) {
  struct Case {
    std::string text, message;
    JID partial;
  } cases[] = {
      {"1.2.3@s.invalid", "unexpected number of dots in JID", NewJID("1.2.3", "s.invalid")},
      {"1:2:3@s.invalid", "unexpected number of colons in JID", NewJID("1:2:3", "s.invalid")},
      {"1.2:3:4@s.invalid", "unexpected number of colons in JID", NewJID("1", "s.invalid")},
      {"1.x:3@s.invalid", "failed to parse device from JID: strconv.Atoi: parsing \"x\": invalid syntax",
       NewJID("1", "s.invalid")},
      {"1.7:y@s.invalid", "failed to parse device from JID: strconv.Atoi: parsing \"y\": invalid syntax",
       make("1", 7, 0, "s.invalid")},
      {"1:@s.invalid", "failed to parse device from JID: strconv.Atoi: parsing \"\": invalid syntax",
       NewJID("1", "s.invalid")},
      {"1:99999999999999999999@s.invalid",
       "failed to parse device from JID: strconv.Atoi: parsing \"99999999999999999999\": value out of range",
       NewJID("1", "s.invalid")},
  };
  for (const auto& c : cases) {
    auto r = ParseJID(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
    EXPECT_EQ(*r, c.partial) << c.text;
  }
}

TEST(JID, StringRoundTripsWhenItCan) {
  for (const JID& j : {make("1", 0, 0, PhoneServer()), make("1", 3, 0, PhoneServer()), make("1", 0, 9, GroupChatServer()),
                       make("", 0, 0, ChannelServer()), make("12", 200, 65535, "x.invalid")}) {
    auto back = ParseJID(j.String());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, j) << j.String();
  }
  JID integrator = make("1", 0, 0, InteropUserServer());
  integrator.Integrator = 5;
  EXPECT_EQ(integrator.String(), "1@" + InteropUserServer());
  EXPECT_EQ(NewJID("user", "").String(), "");
  EXPECT_EQ(make("u", 0, 0, "s").ADString(), "u.0:0@s");
}

TEST(JID, DomainsAndSignalAddresses) {
  EXPECT_EQ(make("5", 5, 0, PhoneServer()).SignalAddressUser(), "5");
  EXPECT_EQ(NewJID("5", LinkedIdServer()).SignalAddressUser(), "5_1");
  EXPECT_EQ(NewJID("5", HostedPhoneServer()).SignalAddressUser(), "5_128");
  EXPECT_EQ(NewJID("5", HostedLinkedIdServer()).SignalAddressUser(), "5_129");
  EXPECT_EQ(make("5", 7, 0, "x.invalid").ActualAgent(), 7);
  EXPECT_EQ(make("5", 0, 4, LinkedIdServer()).SignalAddress(), (SignalProtocolAddress{"5_1", 4}));
  EXPECT_EQ(NewADJID("5", LIDDomain, 2), make("5", 0, 2, LinkedIdServer()));
  EXPECT_EQ(NewADJID("5", HostedDomain, 2), make("5", 0, 2, HostedPhoneServer()));
  EXPECT_EQ(NewADJID("5", HostedLIDDomain, 2), make("5", 0, 2, HostedLinkedIdServer()));
  EXPECT_EQ(NewADJID("5", 7, 2), make("5", 7, 2, PhoneServer()));
  EXPECT_EQ(make("5", 7, 2, PhoneServer()).ToNonAD(), NewJID("5", PhoneServer()));
}

TEST(JID, UserIntAndBots) {
  EXPECT_EQ(NewJID("12345", PhoneServer()).UserInt(), 12345u);
  EXPECT_EQ(NewJID("12a", PhoneServer()).UserInt(), 0u);
  EXPECT_EQ(NewJID("99999999999999999999999", PhoneServer()).UserInt(), UINT64_MAX);
  EXPECT_TRUE(NewJID("13135550002", PhoneServer()).IsBot());
  EXPECT_TRUE(NewJID("13165550099", PhoneServer()).IsBot());
  EXPECT_FALSE(NewJID("13165551099", PhoneServer()).IsBot());
  EXPECT_FALSE(make("13135550002", 0, 1, PhoneServer()).IsBot());
  EXPECT_FALSE(NewJID("131355500021", PhoneServer()).IsBot());
  EXPECT_FALSE(NewJID("13135550002\n", PhoneServer()).IsBot());   // "$" is the end of the user, not a line end
  EXPECT_TRUE(NewJID("anything", BotAccountServer()).IsBot());
  EXPECT_EQ(MuseJID().Server, BotAccountServer());
  const JIDMap& bots = BotJIDMap();
  auto it = bots.find(NewJID("1061492271844689", BotAccountServer()));
  ASSERT_NE(it, bots.end());
  EXPECT_EQ(it->second, NewJID("13135550005", PhoneServer()));
  for (const auto& [bot, phone] : bots) {
    EXPECT_TRUE(bot.IsBot());
    EXPECT_TRUE(phone.IsBot());
  }
}

TEST(JID, SqlAndTextForms) {
  EXPECT_TRUE(std::holds_alternative<SqlNull>(EmptyJID().Value()));
  EXPECT_EQ(std::get<std::string>(NewJID("1", PhoneServer()).Value()), "1@" + PhoneServer());
  JID j = NewJID("keep", PhoneServer());
  EXPECT_FALSE(j.Scan(SqlNull{}));
  EXPECT_EQ(j, NewJID("keep", PhoneServer()));
  EXPECT_FALSE(j.Scan(SqlBlob{'2', '@', 'x'}));
  EXPECT_EQ(j, NewJID("2", "x"));
  Error bad = j.Scan(SqlValue(int64_t(5)));
  EXPECT_EQ(bad.message(), "unsupported type int64 for scanning JID");
  bad = j.Scan(std::string("1.2.3@x"));
  EXPECT_EQ(bad.message(), "unexpected number of dots in JID");
  EXPECT_EQ(j, NewJID("2", "x"));
  EXPECT_TRUE(j.UnmarshalText("1:a@x"));
  EXPECT_EQ(j, NewJID("2", "x"));
  EXPECT_EQ(j.MarshalText(), "2@x");
  EXPECT_EQ(Format("%v", j), "2@x");
  EXPECT_EQ(Format("%T", j), "types.JID");
}

TEST(MessageSource, SourceStringAndReceiptTypes) {
  MessageSource s;
  s.Chat = NewJID("1", PhoneServer());
  s.Sender = s.Chat;
  EXPECT_EQ(s.SourceString(), "1@" + PhoneServer());
  s.Chat = NewJID("g", GroupChatServer());
  EXPECT_EQ(s.SourceString(), "1@" + PhoneServer() + " in g@" + GroupChatServer());
  EXPECT_EQ(ReceiptTypeDelivered.GoString(), "types.ReceiptTypeDelivered");
  EXPECT_EQ(ReceiptTypeReadSelf.GoString(), "types.ReceiptTypeReadSelf");
  EXPECT_EQ(ReceiptType{"sen\"der"}.GoString(), "types.ReceiptType(\"sen\\\"der\")");
  NewsletterState st;
  EXPECT_FALSE(st.UnmarshalText("ACTIVE"));
  EXPECT_EQ(st.value, "active");
}

}  // namespace
}  // namespace tobrin::types
