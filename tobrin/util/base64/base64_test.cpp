/*
 * The encoders and decoders are checked against each other, against fixed texts and against a
 * plain reference encoder. Inputs cover each tail length, since the code branches on the size
 * modulo three, and the pseudo-random ones start from fixed seeds so that a failure repeats.
 * Separate tables of refused texts pin down the strictness of the decoders.
 */
#include "tobrin/util/base64/base64.h"

#include <gtest/gtest.h>

namespace tobrin::util::base64 {
namespace {

TEST(Base64, RoundTripsEveryTailLength) {
  std::vector<uint8_t> data;
  // The data grows by a byte after the checks, so lengths 0 to 39 are tried, starting with the
  // empty input.
  for (int n = 0; n < 40; ++n) {
    std::string text = Encode(data);
    EXPECT_EQ(text.size() % 4, 0u);
    auto back = Decode(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, data);
    data.push_back(static_cast<uint8_t>(n * 37 + 250));
  }
  // These two bytes produce both '+' and '/', the digits in which the two alphabets differ.
  EXPECT_EQ(Encode(std::vector<uint8_t>{0xfb, 0xff}), "+/8=");
}

// The text encoder as first written (a char at a time onto a string): the
// encoder into a buffer must give the same text for every input.
std::string reference_encode(const uint8_t* data, size_t size) {
  // A separate copy of the alphabet, so that a slip in the encoder's own table shows up as a
  // difference.
  static const char A[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t k = 0;
  for (; k + 3 <= size; k += 3) {
    uint32_t v = uint32_t(data[k]) << 16 | uint32_t(data[k + 1]) << 8 | data[k + 2];
    out += A[v >> 18];
    out += A[(v >> 12) & 63];
    out += A[(v >> 6) & 63];
    out += A[v & 63];
  }
  if (size - k == 1) {
    uint32_t v = uint32_t(data[k]) << 16;
    out += A[v >> 18];
    out += A[(v >> 12) & 63];
    out += "==";
  } else if (size - k == 2) {
    uint32_t v = uint32_t(data[k]) << 16 | uint32_t(data[k + 1]) << 8;
    out += A[v >> 18];
    out += A[(v >> 12) & 63];
    out += A[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

TEST(Base64, EncodeToWritesTheSameTextAsTheStringEncoder) {
  uint32_t seed = 12345;
  // The low bits of such a generator repeat after short periods, hence the shift by 16 where the
  // bytes are taken.
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  for (size_t n = 0; n < 200; ++n) {
    std::vector<uint8_t> data(n);
    for (auto& b : data) b = static_cast<uint8_t>(next() >> 16);
    const std::string want = reference_encode(data.data(), data.size());
    EXPECT_EQ(Encode(data), want);
    // One '#' on each side of the text catches a write outside the EncodedSize(n) chars: for n = 1
    // the buffer has 6 chars and the text fills positions 1 to 4.
    std::string buf(EncodedSize(n) + 2, '#');
    EncodeTo(data.data(), data.size(), buf.data() + 1);
    EXPECT_EQ(buf, "#" + want + "#");
  }
}

TEST(Base64, DecodeToAgreesWithDecode) {
  // Chars that reach each branch: valid digits, padding, a char outside the
  // alphabet, loose low bits. Every text up to five of them, then longer
  // ones drawn at random.
  const std::string chars = "AQgw/+=.z9";
  // Shared by all the calls, so DecodeTo starts from the leftovers of earlier successes and
  // failures and has to replace them.
  std::string reused = "left over";
  auto agree = [&](const std::string& text) {
    auto want = Decode(text);
    const bool got = DecodeTo(text, reused);
    ASSERT_EQ(got, want.has_value()) << text;
    // After a failure the content of `reused` is unspecified, so only the return value is
    // compared.
    if (got) {
      EXPECT_EQ(reused, std::string(want->begin(), want->end())) << text;
    }
  };
  for (size_t len = 0; len <= 5; ++len) {
    // `at` counts like an odometer in base 10, lowest place first: a place that reaches
    // chars.size() returns to 0 and carries into the next. A carry past the last place ends the
    // length. With len 0 the loop body runs once, for the empty text. In all, 111111 texts are
    // tried.
    std::vector<size_t> at(len, 0);
    for (;;) {
      std::string text;
      for (size_t i : at) text += chars[i];
      agree(text);
      size_t i = 0;
      while (i < len && ++at[i] == chars.size()) at[i++] = 0;
      if (i == len) break;
    }
  }
  uint32_t seed = 99;
  auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 16; };
  for (int round = 0; round < 20000; ++round) {
    // Lengths of 8, 12 or 16 give at least one group before the last, so the main loop of DecodeTo
    // runs as well.
    std::string text(8 + 4 * (next() % 3), 'A');
    for (auto& c : text) c = chars[next() % chars.size()];
    // Mostly valid bodies, so the tail is reached.
    if (round % 2) {
      // The last four characters are left as drawn, so padding and bad characters still occur
      // there.
      for (size_t i = 0; i + 4 < text.size(); ++i)
        if (text[i] == '=' || text[i] == '.') text[i] = 'g';
    }
    agree(text);
  }
}

TEST(Base64, DecodeToReadsLongTexts) {
  std::vector<uint8_t> data(1000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
  // Modulo three these sizes leave 1, 2, 0 and 1, so each form of the last group follows a long
  // body.
  for (size_t n : {997u, 998u, 999u, 1000u}) {
    std::vector<uint8_t> part(data.begin(), data.begin() + long(n));
    std::string out;
    ASSERT_TRUE(DecodeTo(Encode(part), out));
    EXPECT_EQ(out, std::string(part.begin(), part.end()));
  }
}

TEST(Base64, RefusesWhatIsNotCanonical) {
  // Among these are wrong lengths, '=' before the end, whitespace, a digit of the URL alphabet and
  // non-zero unused bits. "QQ=\n" has a valid length but does not end in '=', so its '=' is read
  // as a digit and refused.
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
    // Whole groups give a remainder of 0, one byte left over gives 2 and two bytes give 3.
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
  // "QR" ends in digit 17, whose low four bits are 0001, and "QUJ" in digit 9, whose low two bits
  // are 01; both are refused for those bits. "QUJDR" has the impossible length 4k+1.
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
  // Sizes 0, 1, 2, 3 and 6 cover both lengths of stripped padding and the cases with none. For fb
  // the digits are 62 and 48, giving "+w".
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

// One, two, three and zero bytes need two, one, no and no '=' characters.
TEST(Base64URL, PadsTheURLAlphabet) {
  EXPECT_EQ(EncodeURL(std::vector<uint8_t>{0xfb, 0xff}), "-_8=");
  EXPECT_EQ(EncodeURL(std::vector<uint8_t>{0xfb}), "-w==");
  EXPECT_EQ(EncodeURL(std::vector<uint8_t>{0xfb, 0xff, 0xbf}), "-_-_");
  EXPECT_EQ(EncodeURL(std::vector<uint8_t>{}), "");
}

}  // namespace
}  // namespace tobrin::util::base64
