/*
 * Checks yaml_load and yaml_dump from three sides: tables pin how written text resolves, exact
 * strings pin the block layout, and round trips dump a value, load it and compare. Comparison
 * mostly goes through kind_text, so a changed kind or key order fails just as a changed value
 * does; infinities and NaN are checked as doubles. The round trips tie the two functions together:
 * a new rule for plain scalars in the reader needs the matching quoting in the writer, or a tricky
 * string comes back as something else. Random data comes from fixed seeds.
 */
#include "util/yaml.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>

#include "util/errors.hpp"
#include "util/json_text.hpp"

namespace kavio::util {
namespace {

using nlohmann::ordered_json;

// Compact text tells ints from floats and keeps key order: a strict equality.
std::string kind_text(const ordered_json& v) { return compact_json(v); }

// Each scalar is loaded as the value of one key and compared with its compact JSON, so quotes in
// the second column mean the scalar stayed text.
TEST(YamlLoad, PlainScalarResolution) {
  struct Case {
    // Pasted unquoted after "v: ", so it has to be legal there as a plain scalar; the empty one
    // leaves the value out and gives null.
    const char* scalar;
    const char* json;
  };
  // Some results worked out: 0700 is 7 * 64 = 448, and 190:20:30 is 190 * 3600 + 20 * 60 + 30 =
  // 685230. The near misses matter as much: 08 has a digit that is not octal, 22:60 has a part
  // past 59, 1e5 has no dot and 1.0e5 has no sign in its exponent, so all four stay text.
  const Case cases[] = {
      // null
      {"~", "null"}, {"null", "null"}, {"Null", "null"}, {"NULL", "null"}, {"", "null"},
      {"nULL", R"("nULL")"},
      // bool
      {"yes", "true"}, {"Yes", "true"}, {"YES", "true"}, {"on", "true"}, {"On", "true"}, {"ON", "true"},
      {"true", "true"}, {"True", "true"}, {"TRUE", "true"},
      {"no", "false"}, {"NO", "false"}, {"off", "false"}, {"Off", "false"}, {"false", "false"}, {"FALSE", "false"},
      {"yEs", R"("yEs")"}, {"y", R"("y")"}, {"n", R"("n")"},
      // int
      {"0", "0"}, {"12", "12"}, {"-12", "-12"}, {"+12", "12"}, {"1_000", "1000"},
      {"0700", "448"}, {"-0700", "-448"}, {"00", "0"}, {"0_7", "7"},
      {"0b1010", "10"}, {"-0b1_0", "-2"}, {"0x1F", "31"}, {"0xff_ff", "65535"},
      {"22:30", "1350"}, {"190:20:30", "685230"}, {"-1:00", "-60"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551615", "18446744073709551615"},
      // not ints
      {"08", R"("08")"}, {"0b", R"("0b")"}, {"0b_", R"("0b_")"}, {"0x", R"("0x")"}, {"0xg", R"("0xg")"},
      {"06:45", R"("06:45")"}, {"22:60", R"("22:60")"}, {"1e5", R"("1e5")"}, {"0o17", R"("0o17")"},
      {"12 apples", R"("12 apples")"}, {"+", R"("+")"},
      // float
      {"1.0", "1.0"}, {"-1.5", "-1.5"}, {"+2.5", "2.5"}, {"1.", "1.0"}, {".5", "0.5"}, {"1_000.5", "1000.5"},
      {"1.0e+5", "100000.0"}, {"1.0e-05", "1e-05"}, {"1.e+3", "1000.0"}, {"6.02E+23", "6.02e+23"},
      {"190:20:30.15", "685230.15"}, {"-0.0", "-0.0"}, {"1.0e+999", "INF"},
      // not floats
      {"-.5", R"("-.5")"}, {"1.0e5", R"("1.0e5")"}, {".", R"(".")"}, {"1.2.3", R"("1.2.3")"},
      {"+.nan", R"("+.nan")"}, {".Nan", R"(".Nan")"},
      // timestamps stay text
      {"2001-12-14", R"("2001-12-14")"}, {"2001-12-14t21:59:43.10-05:00", R"("2001-12-14t21:59:43.10-05:00")"},
      // text
      {"hello world", R"("hello world")"}, {"caf\xc3\xa9", R"("caf\u00e9")"}, {"=", R"("=")"},
  };
  for (const auto& c : cases) {
    const ordered_json v = yaml_load(std::string("v: ") + c.scalar + "\n")["v"];
    // INF is a marker of this table, not JSON, which has no way to write infinity; 1.0e+999 is
    // past the range of a double and must become infinite rather than fail.
    if (std::string(c.json) == "INF") {
      ASSERT_TRUE(v.is_number_float()) << c.scalar;
      EXPECT_TRUE(std::isinf(v.get<double>())) << c.scalar;
      continue;
    }
    EXPECT_EQ(kind_text(v), c.json) << "scalar: " << c.scalar;
  }
}

// Positions 0, 2 and 3 are the positive spellings, 1 the negative one and 4 to 6 the NaN ones.
TEST(YamlLoad, SpecialFloats) {
  const ordered_json v = yaml_load("[.inf, -.inf, +.INF, .Inf, .nan, .NaN, .NAN]");
  ASSERT_EQ(v.size(), 7u);
  for (int i : {0, 2, 3}) EXPECT_EQ(v[i].get<double>(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(v[1].get<double>(), -std::numeric_limits<double>::infinity());
  // NaN is not equal even to itself, so an equality check would fail here on a correct result.
  for (int i : {4, 5, 6}) EXPECT_TRUE(std::isnan(v[i].get<double>()));
}

// The same texts unquoted would give 448, true, null, 1350 and 1.0. The last entry has no quotes:
// the lone ! tag is what keeps 12 as text.
TEST(YamlLoad, QuotedScalarsAreText) {
  const ordered_json v = yaml_load(
      "a: '0700'\nb: \"yes\"\nc: '~'\nd: \"\"\ne: '22:30'\nf: \"1.0\"\ng: 'null'\nh: \"a\\tb\\u00e9\"\ni: ! 12\n");
  EXPECT_EQ(kind_text(v),
            R"({"a":"0700","b":"yes","c":"~","d":"","e":"22:30","f":"1.0","g":"null","h":"a\tb\u00e9","i":"12"})");
}

// An explicit tag outranks both quotes and the plain rules: !!int turns a quoted "12" into a
// number, and !!float accepts 1e5, which untagged is text. !!null drops whatever text it stands
// on.
TEST(YamlLoad, StandardTags) {
  const ordered_json v = yaml_load(
      "a: !!str 0700\nb: !!int \"12\"\nc: !!float 1\nd: !!bool \"Yes\"\ne: !!null x\nf: !!str yes\n"
      "g: !!float 1e5\nh: !!map {k: 1}\ni: !!seq [1]\nj: !<tag:yaml.org,2002:str> 7\n");
  EXPECT_EQ(kind_text(v),
            R"({"a":"0700","b":12,"c":1.0,"d":true,"e":null,"f":"yes","g":100000.0,"h":{"k":1},"i":[1],"j":"7"})");
  // Text that does not fit its tag is an error; it does not fall back to a string.
  EXPECT_THROW(yaml_load("a: !!int abc\n"), YamlError);
  EXPECT_THROW(yaml_load("a: !!bool maybe\n"), YamlError);
}

// Tags from the YAML namespace are refused too when they are not among the honoured ones, as
// !!binary, !!set and !!timestamp show, and the refusal holds for values, list items and the
// document itself.
TEST(YamlLoad, OtherTagsAreRefused) {
  const char* docs[] = {
      "a: !foo 1\n", "a: !!binary aGVsbG8=\n", "a: !!python/object:os.system {}\n", "!!set {a, b}\n",
      "a: !!timestamp 2001-12-14\n", "- !custom [1]\n", "!!omap [a: 1]\n", "!x k: v\n",
  };
  for (const char* d : docs) {
    try {
      yaml_load(d);
      // Records the failure and goes on, so one accepted document does not hide the others.
      ADD_FAILURE() << "accepted: " << d;
    } catch (const YamlError& e) {
      EXPECT_NE(std::string(e.what()).find("plain data only"), std::string::npos) << e.what();
    }
  }
}

// The same texts as values would become 1, true, null and 1.5. As keys they keep their spelling,
// down to the trailing zero of 1.50, while quotes are dropped.
TEST(YamlLoad, KeysKeepTheirWrittenText) {
  const ordered_json v = yaml_load("1: a\nyes: b\n~: c\n1.50: d\n\"x y\": e\n0700: f\nnull: g\n'on': h\n");
  EXPECT_EQ(kind_text(v), R"({"1":"a","yes":"b","~":"c","1.50":"d","x y":"e","0700":"f","null":"g","on":"h"})");
}

TEST(YamlLoad, DuplicateKeysLastWinsFirstPositionStays) {
  EXPECT_EQ(kind_text(yaml_load("a: 1\nb: 2\na: 3\n")), R"({"a":3,"b":2})");
}

// Covers both spellings, the explicit "? " key and a flow mapping used as a key.
TEST(YamlLoad, CollectionKeysAreRefused) {
  EXPECT_THROW(yaml_load("? [a, b]\n: 1\n"), YamlError);
  EXPECT_THROW(yaml_load("{a: 1}: 2\n"), YamlError);
}

// In "one", the merge puts in a and b first, and the explicit b: 9 then changes b in place. In
// "list" the merged keys come before x although x is written first; the order b, c, a shows the
// later mapping going in first and the earlier one then overwriting b with 2 and adding a.
TEST(YamlLoad, MergeKeys) {
  const char* doc =
      "base: &base {a: 1, b: 2}\n"
      "more: &more {b: 20, c: 30}\n"
      "one:\n  <<: *base\n  b: 9\n"
      "list:\n  x: 0\n  <<: [*base, *more]\n"
      "quoted:\n  '<<': *base\n";
  const ordered_json v = yaml_load(doc);
  EXPECT_EQ(kind_text(v["one"]), R"({"a":1,"b":9})");
  // Earlier mappings of the list win; explicit keys win over all.
  EXPECT_EQ(kind_text(v["list"]), R"({"b":2,"c":30,"a":1,"x":0})");
  // Quoting makes << an ordinary key, so the base mapping stays nested under it.
  EXPECT_EQ(kind_text(v["quoted"]), R"({"<<":{"a":1,"b":2}})");
  // A merge source that is a scalar, or a list holding scalars, is an error and is not skipped.
  EXPECT_THROW(yaml_load("a: &s 1\nb:\n  <<: *s\n"), YamlError);
  EXPECT_THROW(yaml_load("b:\n  <<: [1, 2]\n"), YamlError);
}

// An alias gives a full copy of the anchored value, whether it is a collection or a scalar.
TEST(YamlLoad, AliasesExpand) {
  EXPECT_EQ(kind_text(yaml_load("a: &x [1, {k: v}]\nb: *x\nc: &s hi\nd: *s\n")),
            R"({"a":[1,{"k":"v"}],"b":[1,{"k":"v"}],"c":"hi","d":"hi"})");
  EXPECT_THROW(yaml_load("a: &x [1, *x]\n"), YamlError);  // recursive
}

// The first list holds 9 strings and each of the nine lists after it names the previous one 9
// times, so the last would expand to 9^10, about 3.5 billion strings, from a text of a few hundred
// bytes.
TEST(YamlLoad, AliasBombIsRefused) {
  std::string doc = "a: &a [\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\"]\n";
  std::string prev = "a";
  for (char c = 'b'; c <= 'j'; ++c) {
    doc += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 9; ++i) doc += (i ? ",*" : "*") + prev;
    doc += "]\n";
    prev = std::string(1, c);
  }
  try {
    yaml_load(doc);
    FAIL() << "alias bomb accepted";
  } catch (const YamlError& e) {
    // Looking for the limit in the message shows that the node count stopped the load, not some
    // other error.
    EXPECT_NE(std::string(e.what()).find("200000"), std::string::npos) << e.what();
  }
  YamlLimits small;
  small.max_nodes = 10;
  EXPECT_THROW(yaml_load("a: &a [1, 2, 3]\nb: [*a, *a]\n", small), YamlError);
  // The 9 is made up of the mapping, its two keys, and two lists of two items each, the second
  // coming from the alias.
  EXPECT_NO_THROW(yaml_load("a: &a [1, 2]\nb: *a\n", small));  // 9 values
}

// Collections count towards the depth, scalars do not: mapping, mapping, list makes 3 and passes,
// one more list makes 4 and fails.
TEST(YamlLoad, DepthLimit) {
  YamlLimits limits;
  limits.max_depth = 3;
  EXPECT_NO_THROW(yaml_load("a: {b: [1]}\n", limits));
  EXPECT_THROW(yaml_load("a: {b: [[1]]}\n", limits), YamlError);
  // Far past the default limit: refused as it is read, no stack exhaustion.
  EXPECT_THROW(yaml_load(std::string(100000, '[')), YamlError);
  // The default limit of 64 is inclusive.
  const ordered_json ok = yaml_load(std::string(64, '[') + std::string(64, ']'));
  EXPECT_TRUE(ok.is_array());
}

// The three documents fail in different ways: a list never closed, an unknown escape and a wrong
// indent. The marker word stands in each of them, so any quoted piece of the document is likely to
// show up in the check.
TEST(YamlLoad, SyntaxErrorNamesPositionNotText) {
  const char* docs[] = {
      "token: sekret-one\nlist: [sekret-two\n",
      "token: sekret-one\nbad: \"sekret-\\q\"\n",
      "token: sekret-one\n  other: sekret-two\n",
  };
  for (const char* d : docs) {
    try {
      yaml_load(d);
      ADD_FAILURE() << "accepted: " << d;
    } catch (const YamlError& e) {
      const std::string msg = e.what();
      EXPECT_NE(msg.find("line "), std::string::npos) << msg;
      EXPECT_NE(msg.find("column "), std::string::npos) << msg;
      EXPECT_EQ(msg.find("sekret"), std::string::npos) << msg;
      EXPECT_EQ(msg.find("\\q"), std::string::npos) << msg;
    }
  }
}

// Text with no content is null, not an error, and a closing "..." is accepted. A second document
// is refused instead of being ignored.
TEST(YamlLoad, DocumentShapes) {
  EXPECT_TRUE(yaml_load("").is_null());
  EXPECT_TRUE(yaml_load("# only a comment\n").is_null());
  EXPECT_TRUE(yaml_load("---\n").is_null());
  EXPECT_EQ(kind_text(yaml_load("- a\n- 1\n")), R"(["a",1])");
  EXPECT_EQ(kind_text(yaml_load("just text\n")), R"("just text")");
  EXPECT_EQ(kind_text(yaml_load("---\na: 1\n...\n")), R"({"a":1})");
  EXPECT_THROW(yaml_load("a: 1\n---\nb: 2\n"), YamlError);
}

// The first and third are 2^64, one past the unsigned range, and the second is one below the int64
// minimum. None of them may slip through as a float or as text.
TEST(YamlLoad, IntegersPastUint64AreRefused) {
  EXPECT_THROW(yaml_load("a: 18446744073709551616\n"), YamlError);
  EXPECT_THROW(yaml_load("a: -9223372036854775809\n"), YamlError);
  EXPECT_THROW(yaml_load("a: 0x1_0000_0000_0000_0000\n"), YamlError);
}

// The key on is quoted because a reader that resolves keys would take it for true, and 22:30
// because it would load as 1350. A mapping or list inside a list starts on the line of its dash.
TEST(YamlDump, BlockLayout) {
  ordered_json v = ordered_json::object();
  v["name"] = "Kavio";
  v["port"] = 8080;
  v["ratio"] = 0.5;
  v["tiny"] = 1e-05;
  v["on"] = true;
  v["none"] = nullptr;
  v["empty_list"] = ordered_json::array();
  v["empty_map"] = ordered_json::object();
  v["times"] = ordered_json::array({"06:45", "22:30"});
  // nlohmann reads braces whose entries are all pairs led by a string as an object, so array() is
  // spelled out wherever a list is meant.
  v["nested"] = {{"k", "v"},
                 {"list", ordered_json::array({ordered_json{{"a", 1}, {"b", 2}}, ordered_json::array({1, 2})})}};
  EXPECT_EQ(yaml_dump(v),
            "name: Kavio\n"
            "port: 8080\n"
            "ratio: 0.5\n"
            "tiny: 1.0e-05\n"
            "\"on\": true\n"
            "none: null\n"
            "empty_list: []\n"
            "empty_map: {}\n"
            "times:\n"
            "  - \"06:45\"\n"
            "  - \"22:30\"\n"
            "nested:\n"
            "  k: v\n"
            "  list:\n"
            "    - a: 1\n"
            "      b: 2\n"
            "    - - 1\n"
            "      - 2\n");
  EXPECT_EQ(yaml_dump(ordered_json::array()), "[]\n");
  EXPECT_EQ(yaml_dump(ordered_json::object()), "{}\n");
  EXPECT_EQ(yaml_dump(ordered_json("x")), "x\n");
  EXPECT_EQ(yaml_dump(ordered_json("multi\nline\t\x01")), "\"multi\\nline\\t\\x01\"\n");
  EXPECT_EQ(yaml_dump(ordered_json("caf\xc3\xa9")), "caf\xc3\xa9\n");
}

// The written form needs both a dot and a signed exponent: 1e16 goes out as 1.0e+16, since 1e16 or
// 1.0e16 would load as text.
TEST(YamlDump, FloatsReadBackAsFloats) {
  const double values[] = {0.1, 1.0, -0.0, 1e-05, 1e16, 1.5e300, 5e-324, 1234567890123456.0, 2.5, -7e-10,
                           std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
  for (double d : values) {
    const std::string text = yaml_dump(ordered_json(d));
    const ordered_json back = yaml_load(text);
    ASSERT_TRUE(back.is_number_float()) << text;
    EXPECT_EQ(back.get<double>(), d) << text;
    // 0.0 == -0.0 holds, so the sign has to be compared on its own.
    EXPECT_EQ(std::signbit(back.get<double>()), std::signbit(d)) << text;
  }
  EXPECT_EQ(yaml_dump(ordered_json(1e16)), "1.0e+16\n");
  EXPECT_EQ(yaml_dump(ordered_json(-std::numeric_limits<double>::infinity())), "-.inf\n");
  EXPECT_TRUE(std::isnan(yaml_load(yaml_dump(ordered_json(std::nan("")))).get<double>()));
}

// The first string is a byte that never occurs in UTF-8, the second a lead byte with nothing after
// it, used as a key. The error is ValueError, not the YamlError of the reader.
TEST(YamlDump, InvalidUtf8IsRefused) {
  EXPECT_THROW(yaml_dump(ordered_json("\xff")), ValueError);
  EXPECT_THROW(yaml_dump(ordered_json{{"\xc3", 1}}), ValueError);
}

// Strings that would change or break if written plain, beside near misses such as a#b and x:y. The
// byte order mark is a literal of its own because a hex escape would take the b of "bom" as one
// more digit.
const char* const TRICKY[] = {
    "06:45", "on", "Off", "0700", "yes", "~", "", "1.0", "12", "a: b", "#x", "- x", "-", "?", ":", "multi\nline",
    "  leading", "trailing ", "null", "NULL", "True", "1e5", "1.0e5", "0x1F", "0b11", "22:30", "190:20:30.5", ".inf",
    "-.inf", ".nan", ".5", "-.5", "2001-12-14", "<<", "=", "...", "--- x", "---", "a #b", "a#b", "x:", "x:y",
    "'q'", "\"dq\"", "back\\slash", "tab\there", "\x7f", "\xc2\x85nel", "ls\xe2\x80\xa8", "\xef\xbb\xbf" "bom",
    "caf\xc3\xa9", "\xf0\x9f\x98\x80", "[a]", "{a}", "a, b", "*ref", "&anc", "!tag", "|", ">", "%", "@", "`",
    "a\r\nb", "\n", " ", "y", "N", "x[y]", "1:2", "a\xc2\xa0", "1_000", "+1", "-0", "0", "9223372036854775808",
    "99999999999999999999999", "!!str",
};

// The quoting decision can depend on the place, so each string is tried as the whole document, a
// mapping value, a key, and a list item with a mapping beside it.
TEST(YamlRoundTrip, TrickyStringsAsValuesKeysAndItems) {
  for (const char* s : TRICKY) {
    const ordered_json as_value = ordered_json(s);
    const ordered_json in_map = {{"k", s}};
    const ordered_json as_key = {{s, 1}};
    const ordered_json in_list = ordered_json::array({s, ordered_json{{s, ordered_json::array({s})}}});
    for (const ordered_json& v : {as_value, in_map, as_key, in_list}) {
      const std::string text = yaml_dump(v);
      ordered_json back;
      ASSERT_NO_THROW(back = yaml_load(text)) << text;
      EXPECT_EQ(kind_text(back), kind_text(v)) << text;
    }
  }
}

TEST(YamlRoundTrip, ScalarsAndShapes) {
  const ordered_json values[] = {
      nullptr, true, false, 0, -1, 1350, std::numeric_limits<std::int64_t>::min(),
      std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::uint64_t>::max(), 0.1, 1.0,
      ordered_json::parse(R"({"a":[],"b":{},"c":[[],[{}]],"d":[{"x":[{"y":null}]}],"e":[[[1]]]})"),
      ordered_json::parse(R"([{"a":1,"b":[1,2]},{"c":{"d":{"e":"f"}}},[],{}])"),
  };
  for (const auto& v : values) {
    const std::string text = yaml_dump(v);
    EXPECT_EQ(kind_text(yaml_load(text)), kind_text(v)) << text;
  }
}

// Random plain data from a fixed seed: strings built from pieces that stress
// the plain/quoted decision.
ordered_json random_value(std::mt19937& rng, int depth) {
  static const char* pieces[] = {"a", "1", "0", ":", " ", "#", "-", ".", "e", "+", "_", "~", "'", "\"", "\\",
                                 "\n", "\t", "yes", "x", "\xc3\xa9", "[", "}", ",", "?", "!", "&", "*", "07", "0x"};
  // Kinds 6 and 7 are the collections. Below depth 3 they are no longer drawn, which ends the
  // recursion.
  std::uniform_int_distribution<int> kind(0, depth > 3 ? 5 : 7);
  switch (kind(rng)) {
    case 0: return nullptr;
    case 1: return rng() % 2 == 0;
    // The generator gives 32 bits, so this covers -2^31 to 2^31 - 1.
    case 2: return static_cast<std::int64_t>(rng()) - (1LL << 31);
    // The exponent runs from -100 to 99, so the result is always finite and can be compared
    // through its text.
    case 3: return std::ldexp(static_cast<double>(rng()), static_cast<int>(rng() % 200) - 100);
    // Two of the kinds give strings, so that strings come up more often than any other scalar.
    case 4:
    case 5: {
      std::string s;
      const int n = static_cast<int>(rng() % 5);
      for (int i = 0; i < n; ++i) s += pieces[rng() % std::size(pieces)];
      return s;
    }
    case 6: {
      ordered_json a = ordered_json::array();
      for (int i = static_cast<int>(rng() % 4); i > 0; --i) a.push_back(random_value(rng, depth + 1));
      return a;
    }
    default: {
      ordered_json o = ordered_json::object();
      for (int i = static_cast<int>(rng() % 4); i > 0; --i) {
        // Depth 10 is past the limit for collections, so a key is drawn from scalars; one that is
        // not a string becomes its JSON text, as 12 becomes "12". A repeated key overwrites the
        // earlier value.
        const ordered_json k = random_value(rng, 10);
        o[k.is_string() ? k.get<std::string>() : compact_json(k)] = random_value(rng, depth + 1);
      }
      return o;
    }
  }
}

TEST(YamlRoundTrip, RandomPlainData) {
  // The engine's numbers are fixed by the standard, but the distribution's are not, so another
  // standard library may build other documents from this seed.
  std::mt19937 rng(20240611);
  for (int i = 0; i < 2000; ++i) {
    const ordered_json v = random_value(rng, 0);
    const std::string text = yaml_dump(v);
    ordered_json back;
    ASSERT_NO_THROW(back = yaml_load(text)) << text;
    ASSERT_EQ(kind_text(back), kind_text(v)) << text;
  }
}

// Keys near and past the 1,024-character reach of an implicit key, plain and
// needing quotes, ASCII and multi-byte, with scalar and block values, at the
// top and inside lists: every one loads back.
TEST(YamlRoundTrip, LongKeysLoadBack) {
  static const char* pieces[] = {"K", "a", " ", ":", "#", "\"", "\n", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "1"};
  std::mt19937 rng(186);
  // Quotes add two bytes and escapes add more, so a quoted key of 1022 bytes with nothing to
  // escape is written in exactly 1024.
  const std::size_t lengths[] = {1, 200, 201, 1000, 1020, 1022, 1023, 1024, 1025, 1026, 2048, 4097};
  for (int round = 0; round < 9; ++round) {
    for (const std::size_t n : lengths) {
      std::string key;
      // Every third round uses a key of K alone, which needs no quotes. A mixed key may run up to
      // 3 bytes past n, because cutting it to size could split a multi-byte character.
      const bool plain = round % 3 == 0;
      while (key.size() < n) key += plain ? std::string("K") : std::string(pieces[rng() % std::size(pieces)]);
      if (plain) key.resize(n);
      const ordered_json scalar = std::string(rng() % 5000, 'v');
      // The long key appears again as a list item and as a nested key, so the indented places are
      // covered too.
      const ordered_json block = {{"inner", ordered_json::array({1, key})}, {key, {{"x", nullptr}}}};
      for (const ordered_json& v : {ordered_json{{key, scalar}, {"after", 1}}, ordered_json{{key, block}},
                                    ordered_json::array({ordered_json{{key, scalar}, {"b", block}}})}) {
        const std::string text = yaml_dump(v);
        ordered_json back;
        ASSERT_NO_THROW(back = yaml_load(text)) << n << " " << text.substr(0, 200);
        ASSERT_EQ(kind_text(back), kind_text(v)) << n;
      }
    }
  }
}

}  // namespace
}  // namespace kavio::util
