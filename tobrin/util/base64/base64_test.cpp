#include "tobrin/util/base64/base64.h"

#include <gtest/gtest.h>

namespace tobrin::util::base64 {
namespace {

TEST(Base64, RoundTripsEveryTailLength) {
  std::vector<uint8_t> data;
  for (int n = 0; n < 40; ++n) {
    std::string text = Encode(data);
    EXPECT_EQ(text.size() % 4, 0u);
    auto back = Decode(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, data);
    data.push_back(static_cast<uint8_t>(n * 37 + 250));
  }
  EXPECT_EQ(Encode(std::vector<uint8_t>{0xfb, 0xff}), "+/8=");
}

TEST(Base64, RefusesWhatIsNotCanonical) {
  const char* bad[] = {"A",    "AB",   "ABC",  "AB=C", "A===", "=AAA", "AB==AB==", "QQ= =",
                       "QR==", "QUJ=", "QQ",   "Q Q=", "QQ=\n", "-_==", "QUJD\n"};
  for (const char* t : bad) EXPECT_FALSE(Decode(t)) << t;
  const char* good[] = {"", "QQ==", "QUI=", "QUJD"};
  for (const char* t : good) EXPECT_TRUE(Decode(t)) << t;
}

}  // namespace
}  // namespace tobrin::util::base64

namespace tobrin::util::base64 {
namespace {

TEST(Base64RawURL, RoundTripsEveryTailLengthWithoutPadding) {
  std::vector<uint8_t> data;
  for (int n = 0; n < 40; ++n) {
    std::string text = EncodeRawURL(data);
    EXPECT_EQ(text.find('='), std::string::npos);
    EXPECT_NE(text.size() % 4, 1u);
    auto back = DecodeRawURL(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, data);
    data.push_back(static_cast<uint8_t>(n * 37 + 250));
  }
  EXPECT_EQ(EncodeRawURL(std::vector<uint8_t>{0xfb, 0xff}), "-_8");
}

TEST(Base64RawURL, RefusesPaddingOtherAlphabetsAndLooseBits) {
  struct Row {
    const char* text;
    bool ok;
  };
  const Row rows[] = {
      {"", true},      {"QQ", true},     {"QUI", true},    {"QUJD", true},  {"-_8", true},
      {"QQ==", false}, {"QUI=", false},  {"A", false},     {"QUJDR", false}, {"+/8", false},
      {"QR", false},   {"QUJ", false},   {"Q Q", false},   {"QQ\n", false},
  };
  for (const auto& r : rows) EXPECT_EQ(DecodeRawURL(r.text).has_value(), r.ok) << r.text;
}

TEST(Base64RawStd, TheStandardAlphabetWithoutPadding) {
  struct Row {
    std::vector<uint8_t> data;
    std::string text;
  };
  const std::vector<Row> rows = {
      {{}, ""},
      {{0xfb}, "+w"},
      {{0xfb, 0xff}, "+/8"},
      {{0xfb, 0xff, 0xbf}, "+/+/"},
      {{0xe3, 0xb0, 0xc4, 0x42, 0x98, 0xfc}, "47DEQpj8"},
  };
  for (const auto& r : rows) EXPECT_EQ(EncodeRawStd(r.data), r.text) << r.text;
}

}  // namespace
}  // namespace tobrin::util::base64

namespace tobrin::util::base64 {
namespace {

TEST(Base64URL, PadsTheURLAlphabet) {
  EXPECT_EQ(EncodeURL(std::vector<uint8_t>{0xfb, 0xff}), "-_8=");
  EXPECT_EQ(EncodeURL(std::vector<uint8_t>{0xfb}), "-w==");
  EXPECT_EQ(EncodeURL(std::vector<uint8_t>{0xfb, 0xff, 0xbf}), "-_-_");
  EXPECT_EQ(EncodeURL(std::vector<uint8_t>{}), "");
}

}  // namespace
}  // namespace tobrin::util::base64
