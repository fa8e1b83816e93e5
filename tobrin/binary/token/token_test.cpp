#include "tobrin/binary/token/token.h"

#include <gtest/gtest.h>

#include "tobrin/types/constants.h"
#include "tobrin/types/jid.h"

namespace tobrin::binary::token {
namespace {

TEST(Token, DictionarySizesAndIndexes) {
  EXPECT_EQ(SingleByteTokens().size(), 236u);
  EXPECT_EQ(SingleByteTokens()[0], "");
  for (const auto& d : DoubleByteTokens()) EXPECT_EQ(d.size(), 256u);
  EXPECT_EQ(SingleIndexSize(), 235u);
  EXPECT_EQ(DoubleIndexSize(), 1024u);
  for (size_t k = 1; k < SingleByteTokens().size(); ++k) {
    auto [index, found] = IndexOfSingleToken(SingleByteTokens()[k]);
    ASSERT_TRUE(found) << k;
    EXPECT_EQ(index, k);
  }
  for (int d = 0; d < 4; ++d)
    for (int k = 0; k < 256; ++k) {
      auto [dict, index, found] = IndexOfDoubleByteToken(DoubleByteTokens()[d][k]);
      ASSERT_TRUE(found);
      EXPECT_EQ(dict, d);
      EXPECT_EQ(index, k);
      EXPECT_FALSE(IndexOfSingleToken(DoubleByteTokens()[d][k]).second);
    }
  EXPECT_FALSE(IndexOfSingleToken("").second);
  EXPECT_FALSE(std::get<2>(IndexOfDoubleByteToken("no such token")));
}

TEST(Token, KnownEntriesAndServiceValues) {
  struct Case {
    std::string text;
    uint8_t index;
  } singles[] = {{"xmlstreamstart", 1},          {"type", 4},       {"iq", 25},   {"12", 207},
                 {types::PhoneServer(), 3},      {types::BroadcastListServer(), 13},
                 {types::GroupChatServer(), 28}, {types::LinkedIdServer(), 118},
                 {types::MessengerUserServer(), 204}};
  for (const auto& c : singles) {
    auto [index, found] = IndexOfSingleToken(c.text);
    EXPECT_TRUE(found) << c.text;
    EXPECT_EQ(index, c.index) << c.text;
  }
  EXPECT_EQ(DoubleByteTokens()[3][0], "1724");
  EXPECT_EQ(DoubleByteTokens()[3][255], "1961");
  EXPECT_EQ(DoubleByteTokens()[2][62], types::service_constant(types::ServiceRole::ServiceAPIKey));
}

TEST(Token, GetDoubleTokenBounds) {
  EXPECT_EQ(*GetDoubleToken(3, 1), "profile_picture");
  EXPECT_EQ(GetDoubleToken(4, 0).error().message(), "index out of double byte token bounds 4-0");
  EXPECT_EQ(GetDoubleToken(-1, 0).error().message(), "index out of double byte token bounds -1-0");
  EXPECT_EQ(GetDoubleToken(1, 256).error().message(), "index out of double byte token index 1 bounds 256");
}

}  // namespace
}  // namespace tobrin::binary::token
