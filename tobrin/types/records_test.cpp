// The JSON readers of the channel, passkey and sticker records, as tables.
#include <gtest/gtest.h>

#include "tobrin/types/newsletter.h"
#include "tobrin/types/pair.h"
#include "tobrin/types/sticker.h"

namespace tobrin::types {
namespace {

TEST(NewsletterJSON, NumbersAndTimesInsideTextsAndOptionalParts) {
  struct Row {
    const char* name;
    const char* json;
    bool ok;
    int64_t subscribers;
    bool viewer;
  };
  const Row rows[] = {
      {"count as text", R"({"thread_metadata":{"subscribers_count":"1500"}})", true, 1500, false},
      {"count as bare number", R"({"thread_metadata":{"subscribers_count":1500}})", false, 0, false},
      {"count text not a number", R"({"thread_metadata":{"subscribers_count":"15x"}})", false, 0, false},
      {"empty object", R"({})", true, 0, false},
      {"viewer present", R"({"viewer_metadata":{"mute":"ON","role":"subscriber"}})", true, 0, true},
      {"viewer null", R"({"viewer_metadata":null})", true, 0, false},
      {"not JSON", R"({"id":)", false, 0, false},
      {"id not a JID text", R"({"id":5})", false, 0, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    NewsletterMetadata m;
    m.ThreadMeta.SubscriberCount = -7;  // unchanged on failure
    Error e = UnmarshalJSON(r.json, m);
    EXPECT_EQ(!e, r.ok) << e.message();
    if (!r.ok) {
      EXPECT_EQ(m.ThreadMeta.SubscriberCount, -7);
      continue;
    }
    EXPECT_EQ(m.ThreadMeta.SubscriberCount, r.subscribers);
    EXPECT_EQ(m.ViewerMeta.has_value(), r.viewer);
  }
}

TEST(NewsletterJSON, AWholeRecord) {
  NewsletterMetadata m;
  ASSERT_FALSE(UnmarshalJSON(R"({
    "id": "123@newsletter.invalid",
    "state": {"type": "ACTIVE"},
    "thread_metadata": {
      "creation_time": "1700000000", "invite": "abc",
      "name": {"text": "News", "id": "n1", "update_time": "1700000000123456"},
      "description": {"text": "About"},
      "subscribers_count": "42", "verification": "verified",
      "preview": {"url": "https://x.invalid/p", "hash": "AQID"},
      "settings": {"reaction_codes": {"value": "all"}}
    },
    "viewer_metadata": {"mute": "off", "role": "owner"},
    "unknown": [1, 2]
  })", m).message().size());
  EXPECT_EQ(m.ID.User, "123");
  EXPECT_EQ(m.State.Type.value, "active");
  EXPECT_EQ(m.ThreadMeta.CreationTime, Time::Unix(1700000000));
  EXPECT_EQ(m.ThreadMeta.Name.UpdateTime, Time::Unix(1700000000, 123456000));
  EXPECT_FALSE(m.ThreadMeta.Description.UpdateTime.set);
  EXPECT_EQ(m.ThreadMeta.Name.Text, "News");
  EXPECT_EQ(m.ThreadMeta.VerificationState.value, "verified");
  EXPECT_FALSE(m.ThreadMeta.Picture.has_value());
  EXPECT_EQ(m.ThreadMeta.Preview.Hash, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(m.ThreadMeta.Settings.ReactionCodes.Value, "all");
  ASSERT_TRUE(m.ViewerMeta);
  EXPECT_EQ(m.ViewerMeta->Role.value, "owner");

  NewsletterMetadata missing;
  ASSERT_FALSE(UnmarshalJSON(R"({"thread_metadata":{"picture":{"id":"p"}}})", missing));
  EXPECT_TRUE(missing.ThreadMeta.Picture.has_value());
  EXPECT_EQ(missing.ThreadMeta.Preview.URL, "");
  EXPECT_TRUE(missing.ThreadMeta.Preview.Hash.empty());
}

TEST(PasskeyJSON, ChallengeAndCredentialIDsAreUnpaddedBase64URL) {
  struct Row {
    const char* name;
    const char* json;
    bool ok;
    std::vector<uint8_t> challenge;
  };
  const std::vector<Row> rows = {
      {"unpadded url-safe", R"({"challenge":"-_8"})", true, {0xfb, 0xff}},
      {"padded", R"({"challenge":"-_8="})", false, {}},
      {"standard alphabet", R"({"challenge":"+/8"})", false, {}},
      {"absent", R"({"timeout":60000})", true, {}},
      {"not a text", R"({"challenge":5})", false, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    WebAuthnPublicKey k;
    Error e = UnmarshalJSON(r.json, k);
    EXPECT_EQ(!e, r.ok) << e.message();
    if (r.ok) {
      EXPECT_EQ(k.Challenge, r.challenge);
    }
  }
  WebAuthnPublicKey k;
  ASSERT_FALSE(UnmarshalJSON(R"({"challenge":"AQID","timeout":60000,"rpId":"x.invalid",
    "allowCredentials":[{"id":"BAU","type":"public-key","transports":["internal","hybrid"]}],
    "userVerification":"required","extensions":{"b":1,"a":[true]}})", k));
  EXPECT_EQ(k.Timeout, 60000);
  EXPECT_EQ(k.RelyingPartID, "x.invalid");
  ASSERT_EQ(k.AllowCredentials.size(), 1u);
  EXPECT_EQ(k.AllowCredentials[0].ID, (std::vector<uint8_t>{4, 5}));
  EXPECT_EQ(k.AllowCredentials[0].Transports, (std::vector<std::string>{"internal", "hybrid"}));
  EXPECT_EQ(k.UserVerification, "required");
  EXPECT_FALSE(k.Extensions.empty());
}

TEST(StickerJSON, BytesAreStandardBase64) {
  StickerPackItem s;
  ASSERT_FALSE(UnmarshalJSON(R"({"media-key":"AQI=","file-hash":"AQID","file-size":9007199254740993,
    "mimetype":"image/webp","height":512,"width":512,"emojis":["a","b"],"preview-webp-id":"p"})", s));
  EXPECT_EQ(s.MediaKey, (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(s.FileSize, 9007199254740993);
  EXPECT_EQ(s.Emojis.size(), 2u);
  StickerPackItem bad;
  EXPECT_TRUE(UnmarshalJSON(R"({"media-key":"AQI"})", bad));
  EXPECT_TRUE(UnmarshalJSON(R"({"file-size":"12"})", bad));
}

}  // namespace
}  // namespace tobrin::types
