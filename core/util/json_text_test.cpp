/*
 * Pins the JSON writer's output byte for byte, since texts that are hashed or compared must not
 * drift. One group of tests compares against literal expected strings: separators, key order,
 * escapes, floats, integers and a digest. Another checks the functions against each other: the
 * size counters, the appending calls and the piecewise writer have to agree with json_text or
 * append_json_string on the same input. Refusals are checked as ValueError for malformed UTF-8 and
 * non-finite numbers. The tests share no state; several start from the same small nested value and
 * add to their own copy.
 */
#include "util/fingerprint_text.hpp"
#include "util/json_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "util/errors.hpp"

namespace kavio::util {
namespace {

using nlohmann::ordered_json;

// Keys are inserted out of sorted order at both levels, so a form that sorts and one that keeps
// insertion order cannot give the same text. The empty object and array cover containers written
// without any separator.
ordered_json nested() {
  ordered_json v = ordered_json::object();
  v["zeta"] = 1;
  v["alpha"] = ordered_json::array({true, false, nullptr, 2.5, "x"});
  v["mid"] = ordered_json::object();
  v["mid"]["b"] = ordered_json::object();
  v["mid"]["a"] = ordered_json::array();
  v["mid"]["é"] = "v";
  return v;
}

TEST(JsonText, ReadableKeepsInsertionOrder) {
  EXPECT_EQ(readable_json(nested()),
            R"({"zeta": 1, "alpha": [true, false, null, 2.5, "x"], "mid": {"b": {}, "a": [], "\u00e9": "v"}})");
}

TEST(JsonText, CompactKeepsInsertionOrder) {
  EXPECT_EQ(compact_json(nested()),
            R"({"zeta":1,"alpha":[true,false,null,2.5,"x"],"mid":{"b":{},"a":[],"\u00e9":"v"}})");
}

// Sorting compares the raw UTF-8 keys, not their escaped text. Here that matters: an escaped key
// would begin with a backslash (0x5C) and land before "a" (0x61), whereas the expected text has it
// after "b".
TEST(JsonText, CanonicalSortsKeysByCodePointAtEveryLevel) {
  ordered_json v = nested();
  v["mid"]["Z"] = 0;       // upper case sorts before lower case
  v["mid"]["\xef\xbc\xa1"] = 0;  // U+FF21 after U+00E9
  EXPECT_EQ(canonical_json(v),
            R"({"alpha":[true,false,null,2.5,"x"],"mid":{"Z":0,"a":[],"b":{},"\u00e9":"v","\uff21":0},"zeta":1})");
}

// Objects of every size sort alike, on either side of the writer's small-object buffer.
TEST(JsonText, CanonicalSortsObjectsOfAnySize) {
  // 16 members still fit the stack array and 17 go to the vector, so both sides of that limit are
  // sorted. 40 also takes the key names past one run of 26 letters.
  for (const int n : {1, 15, 16, 17, 40}) {
    ordered_json v = ordered_json::object();
    std::string want = "{";
    // Inserted from last to first, so insertion order is the reverse of the wanted order. Keys
    // have a fixed width, which makes byte order equal numeric order: 0 is "kAa", 25 is "kAz", 26
    // is "kBa", 39 is "kBn".
    for (int i = n - 1; i >= 0; --i) v["k" + std::string(1, static_cast<char>('A' + i / 26)) + std::string(1, static_cast<char>('a' + i % 26))] = i;
    for (int i = 0; i < n; ++i)
      want += std::string(i ? "," : "") + "\"k" + std::string(1, static_cast<char>('A' + i / 26)) +
              std::string(1, static_cast<char>('a' + i % 26)) + "\":" + std::to_string(i);
    EXPECT_EQ(canonical_json(v), want + "}") << n;
    EXPECT_EQ(json_text_size(v, JsonForm::Canonical), want.size() + 1) << n;   // the size counter walks the same way
  }
}

// The call without a second argument must keep UTF-8. Unlike the canonical form, this text has
// sorted keys together with ", " and ": ", so the two are not interchangeable as hash input.
TEST(JsonText, FingerprintTextSortsKeysWithReadableSeparators) {
  ordered_json v = nested();
  v["mid"]["Z"] = 0;
  // Kept UTF-8 is the fingerprint form; the escaped one is the contract revision's.
  EXPECT_EQ(fingerprint_text(v),
            "{\"alpha\": [true, false, null, 2.5, \"x\"], \"mid\": {\"Z\": 0, \"a\": [], \"b\": {}, \"\xc3\xa9\": \"v\"}, \"zeta\": 1}");
  EXPECT_EQ(fingerprint_text(v, NonAscii::Escape),
            R"({"alpha": [true, false, null, 2.5, "x"], "mid": {"Z": 0, "a": [], "b": {}, "\u00e9": "v"}, "zeta": 1})");
  // A key inserted last still sorts first.
  ordered_json w = ordered_json::object();
  w["b"] = ordered_json::array({"\xc3\xa9"});
  w["a"] = 1;
  EXPECT_EQ(fingerprint_text(w), "{\"a\": 1, \"b\": [\"\xc3\xa9\"]}");
}

TEST(JsonText, PlainJsonTypeIsAccepted) {
  // nlohmann::json keeps its object members sorted by key, so "a" comes first even in the readable
  // form. The inner braces make an array, not an object, because their first element is not a
  // string.
  const nlohmann::json v = {{"b", 1}, {"a", {1.0, "t"}}};
  EXPECT_EQ(json_text(v), R"({"a": [1.0, "t"], "b": 1})");
  EXPECT_EQ(json_text(v, JsonForm::Canonical), R"({"a":[1.0,"t"],"b":1})");
}

TEST(JsonText, StringEscapes) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Surrogate pair worked out for U+1F600: less 0x10000 it is 0xF600; the upper bits 0x3D give
  // d83d and the low ten bits 0x200 give de00. U+10FFFF fills both halves, giving dbff and dfff.
  const Case cases[] = {
      {"caf\xc3\xa9", R"("caf\u00e9")"},
      {"\xe2\x82\xac", R"("\u20ac")"},
      {"\xf0\x9f\x98\x80", R"("\ud83d\ude00")"},             // U+1F600 as a surrogate pair
      {"\xf4\x8f\xbf\xbf", R"("\udbff\udfff")"},             // U+10FFFF
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f~ ", R"("\u007f~ ")"},                            // DEL is escaped, '~' and ' ' are not
      {"\xc2\x80\xef\xbf\xbf", R"("\u0080\uffff")"},
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(readable_json(ordered_json(c.in)), c.out) << c.out;
    EXPECT_EQ(canonical_json(ordered_json(c.in)), c.out) << c.out;
  }
  // Keys are escaped the same way.
  EXPECT_EQ(readable_json(ordered_json{{"\xe2\x82\xac\n", 1}}), R"({"\u20ac\n": 1})");
}

TEST(JsonText, InvalidUtf8IsRefused) {
  // These fail at different checks in the decoder. 0xC0 is refused as a lead byte, while
  // "\xe0\x80\xaf" has a valid shape but decodes to 0x2F, below the 0x800 minimum for three bytes.
  // "\xf4\x90\x80\x80" decodes to 0x110000, just over the limit.
  const std::string bad[] = {
      "\xff",                  // never valid
      "a\xc3",                 // truncated
      "\xc0\xaf",              // overlong '/'
      "\xe0\x80\xaf",          // overlong
      "\xed\xa0\x80",          // surrogate U+D800
      "\xf4\x90\x80\x80",      // above U+10FFFF
      "\x80",                  // lone continuation byte
  };
  // Each text is tried as a value, as an object key and in the validator, which uses the same
  // decoder as the writer.
  for (const auto& s : bad) {
    EXPECT_THROW(readable_json(ordered_json(s)), ValueError);
    EXPECT_THROW(compact_json(ordered_json{{s, 1}}), ValueError);
    EXPECT_FALSE(is_valid_utf8(s));
  }
  EXPECT_TRUE(is_valid_utf8("caf\xc3\xa9 \xf0\x9f\x98\x80"));
}

TEST(JsonText, Utf8KeptFormEscapesOnlyQuotesBackslashesAndControls) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"\x7f~ ", "\"\x7f~ \""},                    // DEL goes out as it is
      {"a\\u00e9", R"("a\\u00e9")"},               // an escape written as text stays text
      {"q\"/\n\r\t\b\f", R"("q\"/\n\r\t\b\f")"},
      {std::string("\x00\x1f", 2), R"("\u0000\u001f")"},
      {"\xc2\x85\xe2\x80\xa8", "\"\xc2\x85\xe2\x80\xa8\""},  // NEL, LINE SEPARATOR
  };
  for (const auto& c : cases) {
    for (auto form : {JsonForm::Readable, JsonForm::Compact, JsonForm::Canonical})
      EXPECT_EQ(json_text(ordered_json(c.in), form, NonAscii::Keep), c.out) << c.out;
  }
  ordered_json v = ordered_json::object();
  v["\xc3\xa9"] = ordered_json::array({1, 2.0, "\xe2\x82\xac"});
  v["a"] = nullptr;
  EXPECT_EQ(json_text(v, JsonForm::Readable, NonAscii::Keep), "{\"\xc3\xa9\": [1, 2.0, \"\xe2\x82\xac\"], \"a\": null}");
  EXPECT_EQ(json_text(v, JsonForm::Canonical, NonAscii::Keep), "{\"a\":null,\"\xc3\xa9\":[1,2.0,\"\xe2\x82\xac\"]}");
  // Keeping non-ASCII text does not skip decoding: multi-byte characters are still validated
  // before they are copied.
  EXPECT_THROW(json_text(ordered_json("\xed\xa0\x80"), JsonForm::Compact, NonAscii::Keep), ValueError);
  EXPECT_THROW(json_text(ordered_json{{"k", std::nan("")}}, JsonForm::Canonical, NonAscii::Keep), ValueError);
}

// Long runs are read eight bytes at a time: whatever needs a look of its own
// is found at every offset within them.
TEST(JsonText, EveryEscapeAndBadByteIsFoundWhereverItFallsInALongRun) {
  const std::string pieces[] = {"\"", "\\", "\n", std::string("\x00", 1), "\x1f", "\x7f", "caf\xc3\xa9",
                                "\xe2\x82\xac", "\xf0\x9f\x98\x80", "q\"b\\s/", " ~"};
  const std::string letters = "abcdefghijklmnopqrstuvwxyz";
  // Shifting the piece by 0 to 17 letters moves it through each position of an eight-byte word and
  // a sixteen-byte block, and past the end of both. The tail lengths decide whether the piece is
  // met by a block scan or by the byte loop for the last few bytes.
  for (const auto& piece : pieces)
    for (std::size_t before = 0; before <= 17; ++before)
      for (std::size_t after : {0, 1, 7, 8, 9, 20}) {
        const std::string head = letters.substr(0, before), tail = letters.substr(0, after);
        for (auto non_ascii : {NonAscii::Escape, NonAscii::Keep}) {
          // The piece alone is shorter than a word: its text is read byte by byte.
          const std::string alone = json_text(ordered_json(piece), JsonForm::Compact, non_ascii);
          // Drops the two quotes, leaving just the escaped piece.
          const std::string inner = alone.substr(1, alone.size() - 2);
          const ordered_json long_run(head + piece + tail);
          EXPECT_EQ(json_text(long_run, JsonForm::Compact, non_ascii), "\"" + head + inner + tail + "\"")
              << before << " " << after;
          EXPECT_EQ(json_text_size(long_run, JsonForm::Compact, non_ascii), inner.size() + before + after + 2);
        }
        EXPECT_TRUE(is_valid_utf8(head + piece + tail));
        // Plain exactly when the escaping form writes it unchanged.
        const bool unchanged = json_text(ordered_json(piece), JsonForm::Compact) == "\"" + piece + "\"";
        EXPECT_EQ(is_plain_json_string(head + piece + tail), unchanged) << before << " " << after;
        EXPECT_TRUE(is_plain_json_string(head + tail));
      }
  // With no tail, a lone "\xc3" fails because the text ends too early; with a tail it fails
  // because the letter after it is not a continuation byte.
  const std::string bad[] = {"\xff", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\x80"};
  for (const auto& b : bad)
    for (std::size_t before = 0; before <= 17; ++before)
      for (std::size_t after : {0, 1, 8, 20}) {
        const std::string text = letters.substr(0, before) + b + letters.substr(0, after);
        EXPECT_FALSE(is_valid_utf8(text)) << before << " " << after;
        EXPECT_FALSE(is_plain_json_string(text));
        EXPECT_THROW(json_text(ordered_json(text), JsonForm::Compact, NonAscii::Keep), ValueError);
      }
}

TEST(JsonText, SizeAndStringLiteralAgreeWithTheText) {
  ordered_json v = nested();
  v["mixed"] = "plain run \"quoted\" then\ttab, caf\xc3\xa9 \xf0\x9f\x98\x80 and \x7f end";
  v["floats"] = ordered_json::array({0.1, 1e-05, -0.0, 1e+16});
  v["big"] = std::string(100000, 'x') + "\n" + std::string(3, '"');
  for (auto form : {JsonForm::Readable, JsonForm::Compact, JsonForm::Canonical})
    for (auto non_ascii : {NonAscii::Escape, NonAscii::Keep}) {
      EXPECT_EQ(json_text_size(v, form, non_ascii), json_text(v, form, non_ascii).size());
      // The prefix shows that the appending calls leave what is already in the buffer.
      std::string appended = "prefix:";
      append_json_text(appended, v, form, non_ascii);
      EXPECT_EQ(appended, "prefix:" + json_text(v, form, non_ascii));
      for (const auto& [key, item] : v.items()) {
        // Only "mixed" and "big" get past this at the top level; they are the values that can be
        // compared with a bare string literal.
        if (!item.is_string()) continue;
        std::string literal = "prefix:";
        append_json_string(literal, item.get_ref<const std::string&>(), non_ascii);
        EXPECT_EQ(literal, "prefix:" + json_text(item, form, non_ascii)) << key;
      }
    }
  std::string out;
  EXPECT_THROW(append_json_string(out, "a\xc3"), ValueError);
  // The size is counted by running the same writer, so it refuses bad text too.
  EXPECT_THROW(json_text_size(ordered_json{{"k", "\xff"}}), ValueError);
}


// A string literal sized and written in pieces: the pieces join to the same
// bytes, short ones are gathered, and long plain runs go out as they lie in
// the text.
TEST(JsonText, AStringLiteralInPiecesJoinsToTheSameBytes) {
  const std::vector<std::string> texts = {
      "",
      "short \"q\" \\ \n",
      std::string(70000, 'a') + "\"" + std::string(5, 'b') + "caf\xc3\xa9" + std::string(200000, 'c') + "\x01",
      std::string(3000, '\n') + "\xf0\x9f\x98\x80" + std::string(3000, '\x7f'),
  };
  // At piece size 1 even a two-byte escape goes straight to the sink. At 65536 the texts without a
  // long run stay in the buffer until the final flush.
  for (const auto& text : texts)
    for (auto non_ascii : {NonAscii::Escape, NonAscii::Keep})
      for (std::size_t piece : {std::size_t{1}, std::size_t{16}, std::size_t{4096}, std::size_t{65536}}) {
        std::string whole;
        append_json_string(whole, text, non_ascii);
        EXPECT_EQ(json_string_size(text, non_ascii), whole.size());
        std::vector<std::string_view> pieces;
        std::string joined;
        bool in_place = false;
        write_json_string(
            text,
            [&](std::string_view p) {
              // Only the number of these views is used afterwards. A gathered piece points into
              // the writer's buffer, which is cleared once the sink returns, so its bytes have to
              // be copied here.
              pieces.push_back(p);
              joined.append(p);
              // True once a piece's address lies inside the source text, meaning that it was
              // passed on without a copy.
              in_place = in_place || (p.data() >= text.data() && p.data() < text.data() + text.size());
            },
            piece, non_ascii);
        EXPECT_EQ(joined, whole) << text.size() << "/" << piece;
        // Between two long runs at most one gathered piece may fall short.
        EXPECT_LE(pieces.size(), 2 * (whole.size() / piece) + 2) << text.size() << "/" << piece;
        if (text.size() > 100000 && piece == 4096) {
          EXPECT_TRUE(in_place) << "a long plain run was copied";
        }
      }
  EXPECT_THROW(json_string_size("a\xc3"), ValueError);
  // The bad byte is found before the run "ok " is appended, so the exception leaves
  // write_json_string ahead of its final flush.
  EXPECT_THROW(write_json_string("ok \xff", [](std::string_view) {}), ValueError);
}
TEST(JsonText, FloatsAsShortestRepr) {
  struct Case {
    double in;
    const char* out;
  };
  // Values sit on both sides of each switch in notation. 999999999999999.0 takes the whole-number
  // shortcut, while 1e15 goes through the scientific digits: "1" with exponent 15 is padded by 15
  // zeros and ".0". Exponent 16 stays scientific. At the low end 0.00012345 has exponent -4, so
  // three zeros follow "0."; 1e-05 is one step too small for that.
  const Case cases[] = {
      {0.1, "0.1"},
      {1.0, "1.0"},
      {-1.0, "-1.0"},
      {2.5, "2.5"},
      {1e-05, "1e-05"},
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {1e16, "1e+16"},
      {1234567890123456.0, "1234567890123456.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1.5e300, "1.5e+300"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {123.456, "123.456"},
      {1e22, "1e+22"},
      {0.30000000000000004, "0.30000000000000004"},
      {100.0, "100.0"},
      {29553120.0, "29553120.0"},
      {-1440.0, "-1440.0"},
      {999999999999999.0, "999999999999999.0"},
      {1e15, "1000000000000000.0"},
      {-1e15, "-1000000000000000.0"},
      {4503599627370497.0, "4503599627370497.0"},
      {-2.5e-7, "-2.5e-07"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(float_repr(c.in), c.out);
    EXPECT_EQ(compact_json(ordered_json(c.in)), c.out);
  }
}

TEST(JsonText, IntegersStayIntegers) {
  EXPECT_EQ(compact_json(ordered_json(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(compact_json(ordered_json(std::numeric_limits<std::int64_t>::max())), "9223372036854775807");
  EXPECT_EQ(compact_json(ordered_json(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
  // The last number exceeds the signed 64-bit maximum and survives only as an unsigned integer.
  // "-0" is parsed as an integer and loses its sign, unlike the float -0.0.
  EXPECT_EQ(compact_json(ordered_json::parse("[1, 1.0, 0, -0, 12345678901234567890]")),
            "[1,1.0,0,0,12345678901234567890]");
}

TEST(JsonText, NonFiniteRefusedInEveryForm) {
  const double bad[] = {std::nan(""), std::numeric_limits<double>::infinity(),
                        -std::numeric_limits<double>::infinity()};
  for (double d : bad) {
    // The bad number sits inside an array inside an object, so the refusal has to come out through
    // the recursion.
    const ordered_json v = {{"a", ordered_json::array({1, d})}};
    for (auto form : {JsonForm::Readable, JsonForm::Compact, JsonForm::Canonical})
      EXPECT_THROW(json_text(v, form), ValueError);
    EXPECT_THROW(canonical_digest(v), ValueError);
    EXPECT_THROW(json_text(nlohmann::json(d)), ValueError);
  }
}

TEST(JsonText, CanonicalDigestIsSha256OfCanonicalText) {
  // sha256 of "{}" and of {"a":1,"b":[1.0,"\u00e9"]}
  EXPECT_EQ(canonical_digest(ordered_json::object()),
            "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
  // x and y hold the same members inserted in opposite order, so equal digests show that insertion
  // order does not reach the hash.
  ordered_json x = ordered_json::object();
  x["b"] = ordered_json::array({1.0, "\xc3\xa9"});
  x["a"] = 1;
  ordered_json y = ordered_json::object();
  y["a"] = 1;
  y["b"] = ordered_json::array({1.0, "\xc3\xa9"});
  EXPECT_EQ(canonical_json(x), R"({"a":1,"b":[1.0,"\u00e9"]})");
  EXPECT_EQ(canonical_digest(x), canonical_digest(y));
  // The canonical text changes from [1.0,…] to [1,…], which is enough to change the digest
  // although the numbers are equal.
  y["b"][0] = 1;  // an int is not the float 1.0
  EXPECT_NE(canonical_digest(x), canonical_digest(y));
}

}  // namespace
}  // namespace kavio::util
