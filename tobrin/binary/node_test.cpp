#include "tobrin/binary/node.h"

#include <gtest/gtest.h>

namespace tobrin::binary {
namespace {

using types::JID;
using types::NewJID;

Node leaf(std::string tag) { return Node{std::move(tag), {}, {}}; }

TEST(Node, ChildHelpers) {
  Node a{"a", {}, NodeList{leaf("c"), leaf("x")}};
  Node root{"root", {}, NodeList{leaf("b"), a, leaf("b")}};
  EXPECT_EQ(root.GetChildren().size(), 3u);
  EXPECT_EQ(root.GetChildrenByTag("b").size(), 2u);
  EXPECT_TRUE(leaf("x").GetChildren().empty());

  auto [found, ok] = root.GetOptionalChildByTag({"a", "x"});
  EXPECT_TRUE(ok);
  EXPECT_EQ(found.Tag, "x");
  auto [stop, ok2] = root.GetOptionalChildByTag({"a", "b"});
  EXPECT_FALSE(ok2);
  EXPECT_EQ(stop.Tag, "a");
  EXPECT_EQ(root.GetChildByTag({"a", "b"}).Tag, "a");
  auto [self, ok3] = root.GetOptionalChildByTag({"zz", "b"});
  EXPECT_FALSE(ok3);
  EXPECT_EQ(self.Tag, "root");
  EXPECT_EQ(root.GetChildByTag({"zz"}).Tag, "root");
}

TEST(Node, Rendering) {
  Node iq{"iq", {{"type", std::string("get")}, {"id", std::string("1")}}, {}};
  EXPECT_EQ(iq.String(), "<iq id=\"1\" type=\"get\"/>");
  struct Case {
    NodeContent content;
    std::string want;
  } cases[] = {
      {Bytes(200, 1), "<iq><!-- 200 bytes --></iq>"},
      {Bytes{1, 2, 0xff}, "<iq>0102ff</iq>"},
      {Bytes{'h', 'i', ' ', 0xc3, 0xa9, '!'}, "<iq>hi \xc3\xa9!</iq>"},
      {Bytes{'a', '\n'}, "<iq>610a</iq>"},
      {Bytes(129, 0), "<iq><!-- 129 bytes --></iq>"},
      {Bytes(128, 0), "<iq>" + std::string(256, '0') + "</iq>"},
      {std::string("two\nlines"), "<iq>two\\nlines</iq>"},
      {NewJID("1", "s.invalid"), "<iq>1@s.invalid</iq>"},
      {NodeList{leaf("a"), Node{"b", {{"n", int64_t(5)}, {"f", true}}, {}}}, "<iq><a/><b f=\"true\" n=\"5\"/></iq>"},
  };
  for (const auto& c : cases) EXPECT_EQ((Node{"iq", {}, c.content}).String(), c.want);
}

TEST(AttrUtility, ReadersCollectErrors) {
  Node n{"x",
         {{"jid", NewJID("1", "s.invalid")},
          {"int", std::string("12a")},
          {"uint", std::string("-1")},
          {"bool", std::string("yes")},
          {"t", std::string("0")},
          {"ms", std::string("1500")},
          {"good", std::string("42")},
          {"yes", std::string("True")}},
         {}};
  AttrUtility ag = n.AttrGetter();
  EXPECT_EQ(ag.GetInt64("missing", false), (std::pair<int64_t, bool>{0, false}));
  EXPECT_TRUE(ag.OK());
  EXPECT_EQ(ag.Int("good"), 42);
  EXPECT_TRUE(ag.Bool("yes"));
  auto [t, ok] = ag.GetUnixTime("t", true);
  EXPECT_TRUE(ok);
  EXPECT_TRUE(t.IsZero());
  EXPECT_EQ(ag.UnixMilli("ms"), types::Time::UnixMilli(1500));
  EXPECT_EQ(ag.JID("jid"), NewJID("1", "s.invalid"));
  EXPECT_TRUE(ag.OK());
  EXPECT_FALSE(ag.Error());

  EXPECT_EQ(ag.Int("int"), 0);
  EXPECT_EQ(ag.Uint64("uint"), 0u);
  EXPECT_FALSE(ag.Bool("bool"));
  ASSERT_EQ(ag.Errors.size(), 3u);
  EXPECT_EQ(ag.Errors[0].message(), "failed to parse int in attribute 'int': strconv.ParseInt: parsing \"12a\": invalid syntax");
  tobrin::Error list = ag.Error();
  EXPECT_EQ(list.message(),
            "[failed to parse int in attribute 'int': strconv.ParseInt: parsing \"12a\": invalid syntax "
            "failed to parse uint in attribute 'uint': strconv.ParseUint: parsing \"-1\": invalid syntax "
            "failed to parse bool in attribute 'bool': strconv.ParseBool: parsing \"yes\": invalid syntax]");
  ASSERT_NE(As<ErrorList>(list), nullptr);
  EXPECT_EQ(As<ErrorList>(list)->errors.size(), 3u);

  AttrUtility kinds = n.AttrGetter();
  EXPECT_EQ(kinds.OptionalString("jid"), "");
  EXPECT_FALSE(kinds.OptionalJID("good"));
  EXPECT_EQ(kinds.OptionalJIDOrEmpty("absent"), types::EmptyJID());
  kinds.String("absent");
  kinds.JID("absent");
  ASSERT_EQ(kinds.Errors.size(), 4u);
  EXPECT_EQ(kinds.Errors[0].message(), "expected attribute 'jid' to be string, but was types.JID");
  EXPECT_EQ(kinds.Errors[1].message(), "expected attribute 'good' to be JID, but was string");
  EXPECT_EQ(kinds.Errors[2].message(), "didn't find required attribute 'absent'");
  EXPECT_EQ(kinds.Errors[3].message(), "didn't find required JID attribute 'absent'");
}

TEST(Node, UnmarshalJSON) {
  Node n;
  ASSERT_FALSE(n.UnmarshalJSON(R"({"tag":"iq","ATTRS":{"a":5,"b":5.9,"c":"1@)" + types::PhoneServer() +
                               R"(","d":"letters","e":"1@x.invalid","f":true,"g":null,"h":[1]},)"
                               R"("Content":[{"Tag":"x","Content":"AQI="}]})"));
  EXPECT_EQ(n.Tag, "iq");
  EXPECT_EQ(*n.Attrs.find("a"), AttrValue(int64_t(5)));
  EXPECT_EQ(*n.Attrs.find("b"), AttrValue(int64_t(5)));
  EXPECT_EQ(*n.Attrs.find("c"), AttrValue(NewJID("1", types::PhoneServer())));
  EXPECT_EQ(*n.Attrs.find("d"), AttrValue(std::string("letters")));
  EXPECT_EQ(*n.Attrs.find("e"), AttrValue(std::string("1@x.invalid")));
  EXPECT_EQ(*n.Attrs.find("f"), AttrValue(true));
  EXPECT_EQ(*n.Attrs.find("g"), AttrValue());
  EXPECT_EQ(type_name(*n.Attrs.find("h")), "[]interface {}");
  ASSERT_EQ(n.GetChildren().size(), 1u);
  EXPECT_EQ(std::get<Bytes>(n.GetChildren()[0].Content), (Bytes{1, 2}));

  Node keep{"keep", {}, {}};
  struct Bad {
    const char* json;
    const char* message;
  } bad[] = {
      {R"({"Tag":"x","Content":null})", "node content must be an array of nodes or a base64 string"},
      {R"({"Tag":"x","Content":5})", "node content must be an array of nodes or a base64 string"},
      {R"({"Tag":"x","Content":"AQI"})", "illegal base64 data in node content"},
      {R"({"Tag":"x")", "invalid JSON for node"},
  };
  for (const auto& b : bad) {
    tobrin::Error err = keep.UnmarshalJSON(b.json);
    EXPECT_EQ(err.message(), b.message) << b.json;
    EXPECT_EQ(keep.Tag, "keep");
  }
}

}  // namespace
}  // namespace tobrin::binary
