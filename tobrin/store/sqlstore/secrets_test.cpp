// Message secrets, privacy tokens, the NCT salt and both event buffers of
// SQLStore over a real session file.
#include <gtest/gtest.h>

#include <chrono>

#include "tobrin/store/sqlstore/device_testing.h"

using namespace tobrin;
using namespace tobrin::sqlstore;
using namespace tobrin::sqlstore::testing;

namespace {

constexpr int64_t kSecretsNow = 1'700'000'000;  // Unix seconds of the fake clock

types::JID secrets_jid(const std::string& user, const std::string& server, uint16_t device = 0) {
  auto j = types::NewJID(user, server);
  j.Device = device;
  return j;
}

types::JID secrets_pn(const std::string& user, uint16_t device = 0) {
  return secrets_jid(user, types::PhoneServer(), device);
}

types::JID secrets_lid(const std::string& user, uint16_t device = 0) {
  return secrets_jid(user, types::LinkedIdServer(), device);
}

store::Bytes secrets_bytes(std::string_view s) { return store::Bytes(s.begin(), s.end()); }

store::Hash32 secrets_hash(uint8_t fill) {
  store::Hash32 h;
  h.fill(fill);
  return h;
}

class SecretsStore : public SqlDeviceTest {
 protected:
  void SetUp() override {
    SqlDeviceTest::SetUp();
    clock = std::make_shared<rt::FakeClock>();
    at(kSecretsNow);
    c->SetClock(clock);
  }
  // Moves the wall clock to Unix second t.
  void at(int64_t t) { clock->set_wall(rt::WallTime(std::chrono::seconds(t))); }
  std::shared_ptr<rt::FakeClock> clock;
};

TEST_F(SecretsStore, DeviceIsWiredToItsStores) {
  EXPECT_EQ(device->MsgSecrets.get(), static_cast<store::MsgSecretStore*>(s));
  EXPECT_EQ(device->PrivacyTokens.get(), static_cast<store::PrivacyTokenStore*>(s));
  EXPECT_EQ(device->NCTSalt.get(), static_cast<store::NCTSaltStore*>(s));
  EXPECT_EQ(device->EventBuffer.get(), static_cast<store::EventBuffer*>(s));
}

TEST_F(SecretsStore, FirstSecretOfAMessageStays) {
  const auto chat = secrets_pn("77", 3), sender = secrets_pn("55", 2);
  ASSERT_TRUE(s->PutMessageSecret(*bg(), chat, sender, "M1", secrets_bytes("first")).ok());
  ASSERT_TRUE(s->PutMessageSecret(*bg(), chat, sender, "M1", secrets_bytes("second")).ok());
  EXPECT_EQ(rows("SELECT chat_jid, sender_jid, message_id, key FROM tobrin_message_secrets"),
            std::vector<std::string>{"77@" + types::PhoneServer() + "|55@" + types::PhoneServer() + "|M1|first"});
  auto got = s->GetMessageSecret(*bg(), secrets_pn("77", 9), sender, "M1");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->Secret, secrets_bytes("first"));
  EXPECT_EQ(got->Sender, secrets_pn("55"));
  auto none = s->GetMessageSecret(*bg(), chat, sender, "M2");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->Secret.empty());
  EXPECT_TRUE(none->Sender.IsEmpty());
}

TEST_F(SecretsStore, BatchSkipsIncompleteEntriesAndFailsWhole) {
  const auto chat = secrets_pn("77"), sender = secrets_pn("55");
  ASSERT_TRUE(s->PutMessageSecrets(*bg(), {}).ok());
  ASSERT_TRUE(s->PutMessageSecrets(*bg(), {{chat, sender, "A", secrets_bytes("a")},
                                           {chat, sender, "B", {}},
                                           {types::JID{}, sender, "C", secrets_bytes("c")},
                                           {chat, sender, "", secrets_bytes("d")},
                                           {chat, sender, "E", secrets_bytes("e")}})
                  .ok());
  EXPECT_EQ(rows("SELECT message_id FROM tobrin_message_secrets ORDER BY message_id"),
            (std::vector<std::string>{"A", "E"}));
  { RawDb db(file);
    db.exec("CREATE TRIGGER no_g BEFORE INSERT ON tobrin_message_secrets WHEN NEW.message_id = 'G' "
            "BEGIN SELECT RAISE(ABORT, 'refused'); END"); }
  EXPECT_TRUE(s->PutMessageSecrets(*bg(), {{chat, sender, "F", secrets_bytes("f")},
                                           {chat, sender, "G", secrets_bytes("g")}}));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM tobrin_message_secrets"), std::vector<std::string>{"2"});
}

TEST_F(SecretsStore, SecretsAndTokensAreFoundUnderEitherIdentity) {
  ASSERT_TRUE(s->PutMessageSecret(*bg(), secrets_pn("77"), secrets_pn("55"), "M", secrets_bytes("k")).ok());
  ASSERT_TRUE(s->PutPrivacyTokens(*bg(), {{secrets_lid("942"), secrets_bytes("t"), store::Time::Unix(100), {}}}).ok());
  struct Case {
    types::JID chat, sender;
    bool found;
  };
  const std::vector<Case> before = {
      {secrets_pn("77"), secrets_pn("55", 4), true},
      {secrets_pn("77"), secrets_lid("955"), false},
      {secrets_lid("977"), secrets_pn("55"), false},
  };
  for (const auto& tc : before)
    EXPECT_EQ(!s->GetMessageSecret(*bg(), tc.chat, tc.sender, "M")->Secret.empty(), tc.found) << tc.sender.String();
  EXPECT_FALSE(s->GetPrivacyToken(*bg(), secrets_pn("42"))->has_value());

  ASSERT_TRUE(c->LIDMap->PutManyLIDMappings(*bg(), {{secrets_lid("955"), secrets_pn("55")},
                                                    {secrets_lid("977"), secrets_pn("77")},
                                                    {secrets_lid("942"), secrets_pn("42")}})
                  .ok());
  for (const auto& tc : std::vector<Case>{{secrets_pn("77"), secrets_lid("955", 2), true},
                                          {secrets_lid("977"), secrets_pn("55"), true},
                                          {secrets_lid("977"), secrets_lid("955"), true},
                                          {secrets_lid("978"), secrets_lid("955"), false}}) {
    auto got = s->GetMessageSecret(*bg(), tc.chat, tc.sender, "M");
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(!got->Secret.empty(), tc.found) << tc.chat.String() << " " << tc.sender.String();
    if (tc.found) { EXPECT_EQ(got->Sender, secrets_pn("55")); }
  }
  auto token = s->GetPrivacyToken(*bg(), secrets_pn("42", 3));
  ASSERT_TRUE(token.ok() && token->has_value());
  EXPECT_EQ((*token)->User, secrets_pn("42"));
  EXPECT_EQ((*token)->Token, secrets_bytes("t"));
  // A JID of neither server only matches itself.
  ASSERT_TRUE(s->PutPrivacyTokens(*bg(), {{secrets_jid("42", types::GroupChatServer()), secrets_bytes("g"),
                                           store::Time::Unix(1), {}}})
                  .ok());
  EXPECT_EQ((*s->GetPrivacyToken(*bg(), secrets_jid("42", types::GroupChatServer())))->Token, secrets_bytes("g"));
}

TEST_F(SecretsStore, PrivacyTokensKeepTheNewestIssue) {
  const auto user = secrets_pn("42");
  auto token = [&](const char* t, int64_t issued, int64_t sent) {
    return store::PrivacyToken{user, secrets_bytes(t), store::Time::Unix(issued),
                               sent ? store::Time::Unix(sent) : store::Time{}};
  };
  struct Case {
    store::PrivacyToken put;
    std::string want;  // token|timestamp|sender_timestamp
  };
  const std::vector<Case> cases = {
      {token("a", 200, 150), "a|200|150"},
      {token("old", 100, 90), "a|200|150"},
      {token("same", 200, 0), "same|200|150"},
      {token("new", 300, 0), "new|300|150"},
      {token("newer", 400, 390), "newer|400|390"},
  };
  for (const auto& tc : cases) {
    ASSERT_TRUE(s->PutPrivacyTokens(*bg(), {tc.put}).ok());
    EXPECT_EQ(rows("SELECT token, timestamp, IFNULL(sender_timestamp, 'NULL') FROM tobrin_privacy_tokens"),
              std::vector<std::string>{tc.want});
  }
  auto got = s->GetPrivacyToken(*bg(), user);
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ(**got, token("newer", 400, 390));

  // A zero sender time is stored as NULL and read back as zero.
  ASSERT_TRUE(s->PutPrivacyTokens(*bg(), {{secrets_pn("43"), secrets_bytes("z"), store::Time::Unix(5), {}},
                                          {secrets_pn("44", 2), secrets_bytes("y"), store::Time::Unix(6), {}}})
                  .ok());
  EXPECT_EQ(rows("SELECT their_jid, IFNULL(sender_timestamp, 'NULL') FROM tobrin_privacy_tokens "
                 "WHERE timestamp < 10 ORDER BY their_jid"),
            (std::vector<std::string>{"43@" + types::PhoneServer() + "|NULL", "44@" + types::PhoneServer() + "|NULL"}));
  EXPECT_TRUE((*s->GetPrivacyToken(*bg(), secrets_pn("43")))->SenderTimestamp.IsZero());

  auto n = count_statements();
  ASSERT_TRUE(s->PutPrivacyTokens(*bg(), {}).ok());
  EXPECT_EQ(n->load(), 0);

  auto deleted = s->DeleteExpiredPrivacyTokens(*bg(), store::Time::Unix(300));
  ASSERT_TRUE(deleted.ok());
  EXPECT_EQ(*deleted, 2);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM tobrin_privacy_tokens"), std::vector<std::string>{"1"});
}

TEST_F(SecretsStore, SaltIsOnePerDevice) {
  auto other = save_device("556");
  EXPECT_TRUE(s->GetNCTSalt(*bg())->empty());
  ASSERT_TRUE(s->PutNCTSalt(*bg(), secrets_bytes("s1")).ok());
  ASSERT_TRUE(s->PutNCTSalt(*bg(), secrets_bytes("s2")).ok());
  ASSERT_TRUE(other->NCTSalt->PutNCTSalt(*bg(), secrets_bytes("o")).ok());
  EXPECT_EQ(*s->GetNCTSalt(*bg()), secrets_bytes("s2"));
  ASSERT_TRUE(s->DeleteNCTSalt(*bg()).ok());
  EXPECT_TRUE(s->GetNCTSalt(*bg())->empty());
  EXPECT_EQ(*other->NCTSalt->GetNCTSalt(*bg()), secrets_bytes("o"));
}

TEST_F(SecretsStore, BufferedEventLivesFourteenDays) {
  const auto h = secrets_hash(7);
  EXPECT_FALSE(s->GetBufferedEvent(*bg(), h)->has_value());
  ASSERT_TRUE(s->PutBufferedEvent(*bg(), h, secrets_bytes("hi"), store::Time::Unix(1'600'000'000)).ok());
  auto got = s->GetBufferedEvent(*bg(), h);
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->Plaintext, secrets_bytes("hi"));
  EXPECT_EQ((*got)->ServerTime, store::Time::Unix(1'600'000'000));
  EXPECT_EQ((*got)->InsertTime, store::Time::Unix(kSecretsNow));
  EXPECT_EQ(rows("SELECT insert_timestamp FROM tobrin_event_buffer"),
            std::vector<std::string>{std::to_string(kSecretsNow * 1000)});

  // A second write of one hash fails with the engine's words only.
  Error dup = s->PutBufferedEvent(*bg(), h, secrets_bytes("secret text"), store::Time::Unix(1));
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup.message().find("secret text"), std::string::npos) << dup.message();
  EXPECT_EQ(dup.message().find("0707"), std::string::npos) << dup.message();

  ASSERT_TRUE(s->ClearBufferedEventPlaintext(*bg(), h).ok());
  got = s->GetBufferedEvent(*bg(), h);
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_FALSE((*got)->Plaintext.has_value());

  at(kSecretsNow + 14 * 86400 - 1);
  ASSERT_TRUE(s->DeleteOldBufferedHashes(*bg()).ok());
  EXPECT_TRUE(s->GetBufferedEvent(*bg(), h)->has_value());
  at(kSecretsNow + 14 * 86400 + 1);
  ASSERT_TRUE(s->DeleteOldBufferedHashes(*bg()).ok());
  EXPECT_FALSE(s->GetBufferedEvent(*bg(), h)->has_value());
}

TEST_F(SecretsStore, PrunesCountFromTheClockAndOnlyTheRetryPruneKeepsToItsDevice) {
  auto other = save_device("556");
  auto* o = other->EventBuffer.get();
  const int64_t day = 86400;
  for (int64_t age : {15, 13}) {
    at(kSecretsNow - age * day);
    for (auto* eb : {static_cast<store::EventBuffer*>(s), o}) {
      ASSERT_TRUE(eb->PutBufferedEvent(*bg(), secrets_hash(static_cast<uint8_t>(age)), secrets_bytes("p"),
                                       store::Time::Unix(1))
                      .ok());
      ASSERT_TRUE(eb->AddOutgoingEvent(*bg(), secrets_pn("77"), "M" + std::to_string(age), "wa", secrets_bytes("x"))
                      .ok());
    }
  }
  at(kSecretsNow - 6 * day);
  ASSERT_TRUE(s->AddOutgoingEvent(*bg(), secrets_pn("77"), "M6", "wa", secrets_bytes("x")).ok());
  at(kSecretsNow);
  ASSERT_TRUE(s->DeleteOldBufferedHashes(*bg()).ok());
  std::string h13;
  for (int i = 0; i < 32; ++i) h13 += "0D";
  // Ordered by device: 555 before 556.
  EXPECT_EQ(rows("SELECT our_jid, hex(ciphertext_hash) FROM tobrin_event_buffer ORDER BY our_jid"),
            (std::vector<std::string>{s->JID + "|" + h13, other->ID->String() + "|" + h13}));
  ASSERT_TRUE(s->DeleteOldOutgoingEvents(*bg()).ok());
  EXPECT_EQ(rows("SELECT our_jid, message_id FROM tobrin_retry_buffer ORDER BY our_jid, message_id"),
            (std::vector<std::string>{s->JID + "|M6", other->ID->String() + "|M13", other->ID->String() + "|M15"}));
}

TEST_F(SecretsStore, OutgoingEventsAreFoundUnderEitherChatJID) {
  const auto pn = secrets_pn("77"), lid = secrets_lid("977");
  ASSERT_TRUE(s->AddOutgoingEvent(*bg(), lid, "M", "wa", secrets_bytes("one")).ok());
  at(kSecretsNow + 5);
  ASSERT_TRUE(s->AddOutgoingEvent(*bg(), lid, "M", "fb", secrets_bytes("two")).ok());
  EXPECT_EQ(rows("SELECT chat_jid, format, plaintext, timestamp FROM tobrin_retry_buffer"),
            std::vector<std::string>{lid.String() + "|fb|two|" + std::to_string((kSecretsNow + 5) * 1000)});
  auto got = s->GetOutgoingEvent(*bg(), pn, lid, "M");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->Format, "fb");
  EXPECT_EQ(got->Plaintext, secrets_bytes("two"));
  auto none = s->GetOutgoingEvent(*bg(), pn, types::JID{}, "M");
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(Is(none.error(), sqldb::ErrNoRows()));
  EXPECT_TRUE(none.has_value() && none->Format.empty() && none->Plaintext.empty());
}

TEST_F(SecretsStore, DuplicateEventRollsBackItsDecryption) {
  const auto h = secrets_hash(9);
  ASSERT_TRUE(s->PutSession(*bg(), "4455:0", secrets_bytes("{}")).ok());
  ASSERT_TRUE(s->PutBufferedEvent(*bg(), h, secrets_bytes("hi"), store::Time::Unix(1)).ok());
  Error e = s->DoDecryptionTxn(*bg(), [&](const rt::Context& tx) -> Error {
    if (Error w = s->PutSession(tx, "4455:0", secrets_bytes("advanced"))) return w;
    // A nested call runs in the same transaction.
    return s->DoDecryptionTxn(tx, [&](const rt::Context& inner) -> Error {
      EXPECT_TRUE(c->DB()->InTransaction(inner));
      return s->PutBufferedEvent(inner, h, secrets_bytes("again"), store::Time::Unix(1));
    });
  });
  ASSERT_TRUE(e);
  EXPECT_EQ(rows("SELECT session FROM tobrin_sessions"), std::vector<std::string>{"{}"});
  EXPECT_EQ(rows("SELECT plaintext FROM tobrin_event_buffer"), std::vector<std::string>{"hi"});
}

}  // namespace
