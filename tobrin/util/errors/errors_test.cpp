#include "tobrin/util/errors/errors.h"

#include <gtest/gtest.h>

namespace tobrin {
namespace {

struct Coded {
  int code;
};

TEST(Error, IdentityNotMessageDecidesIs) {
  Error a = Error::New("invalid node");
  Error b = Error::New("invalid node");
  EXPECT_TRUE(Is(a, a));
  EXPECT_FALSE(Is(a, b));
  Error copy = a;
  EXPECT_TRUE(copy == a);
  EXPECT_FALSE(Is(Error(), a));
  EXPECT_TRUE(Error().ok());
}

TEST(Error, IsWalksBothCausesAtAnyDepth) {
  Error inner = Error::New("inner");
  Error other = Error::New("other");
  Error mid = Errorfv("mid: %w", inner);
  Error top = Errorfv("%w: %w", other, mid);
  EXPECT_EQ(top.message(), "other: mid: inner");
  EXPECT_TRUE(Is(top, inner));
  EXPECT_TRUE(Is(top, other));
  EXPECT_TRUE(Is(top, mid));
  EXPECT_FALSE(Is(inner, top));
  EXPECT_EQ(top.causes().size(), 2u);
}

TEST(Error, AsFindsPayloadOnChainAndMatchRuleWidensIs) {
  Error sentinel = Error::New("timed out");
  Error typed = Error::WithPayload("code 5", Coded{5}, {}, [&](const Error& t) { return t == sentinel; });
  Error wrapped = Errorfv("request failed: %w", typed);
  const Coded* c = As<Coded>(wrapped);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->code, 5);
  EXPECT_EQ(As<int>(wrapped), nullptr);
  EXPECT_TRUE(Is(wrapped, sentinel));
  EXPECT_FALSE(Is(Errorfv("x: %w", Error::New("y")), sentinel));
}

TEST(Error, WrappingMoreThanTwoIsAProgrammingError) {
  Error a = Error::New("a");
  EXPECT_THROW(Errorfv("%w %w %w", a, a, a), std::logic_error);
  EXPECT_THROW(Format("%s %s", "one"), std::logic_error);
  EXPECT_THROW(Format("%y", 1), std::logic_error);
}

TEST(Sprintf, Placeholders) {
  struct Case {
    std::string got, want;
  };
  std::vector<uint8_t> bytes{0x01, 0xab};
  Case cases[] = {
      {Format("%s=%d", "a", -5), "a=-5"},
      {Format("%x %X", bytes, bytes), "01ab 01AB"},
      {Format("%x", 255), "ff"},
      {Format("%v %v", true, 7u), "true 7"},
      {Format("%q", "a\"b\n"), "\"a\\\"b\\n\""},
      {Format("%#v", std::string("x")), "\"x\""},
      {Format("%T %T %T %T", "s", int64_t(1), uint32_t(1), bytes), "string int64 uint32 []uint8"},
      {Format("%[2]s %[1]s %s", "a", "b"), "b a b"},
      {Format("%[1]d at %[3]d (%[2]T)", 1, "x", 3), "1 at 3 (string)"},
      {Format("100%%"), "100%"},
      {Format("%w", Error()), "%!w(<nil>)"},
      {Format("%v", FmtArg::other("my.T", "plain", "detail")), "plain"},
      {Format("%+v", FmtArg::other("my.T", "plain", "detail")), "detail"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Result, ValueErrorAndPartial) {
  Result<int> good = 4;
  EXPECT_TRUE(good.ok());
  EXPECT_EQ(*good, 4);
  Result<int> bad = Error::New("no");
  EXPECT_FALSE(bad.ok());
  EXPECT_FALSE(bad.has_value());
  EXPECT_THROW(bad.value(), std::logic_error);
  EXPECT_EQ(bad.value_or(9), 9);
  Result<std::string> partial{"so far", Error::New("stopped")};
  EXPECT_FALSE(partial.ok());
  EXPECT_EQ(*partial, "so far");
  EXPECT_EQ(partial.error().message(), "stopped");
  EXPECT_THROW(Result<int>{Error()}, std::logic_error);
}

}  // namespace
}  // namespace tobrin
