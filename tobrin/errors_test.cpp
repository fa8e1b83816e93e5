/*
 * Checks how the client's errors match, print and unwrap, using hand-built nodes in place of
 * server responses. Two helpers build the "error" element and the surrounding "iq", and the cases
 * pass them through parseIQError or put them straight into records. Matching is tested directly
 * and through Errorfv wrapping, since callers meet both forms. A last test covers the linking
 * base32 encoder and two small package accessors.
 */
#include "tobrin/errors.h"

#include <gtest/gtest.h>

namespace tobrin {
namespace {

// An empty code yields an element with no attributes at all, and text is then ignored.
binary::Node error_node(std::string code, std::string text) {
  binary::Node n{"error", {}, {}};
  if (!code.empty()) n.Attrs = binary::Attrs{{"code", code}, {"text", text}};
  return n;
}

// Without a child the content stays empty, which leads parseIQError to the branch that prints the
// raw response.
binary::Node iq_with(std::optional<binary::Node> child) {
  binary::Node iq{"iq", binary::Attrs{{"id", std::string("1")}, {"type", std::string("error")}}, {}};
  if (child) iq.Content = binary::NodeList{*child};
  return iq;
}

TEST(IQErrorTest, MatchingRules) {
  struct Case {
    std::string name;
    Error err;
    // A reference is enough here because the targets are function statics that outlive the table.
    const Error& target;
    bool want;
  } cases[] = {
      {"403 forbidden", MakeIQError({403, "forbidden", {}, {}}), ErrIQForbidden(), true},
      {"403 other text", MakeIQError({403, "not-allowed", {}, {}}), ErrIQForbidden(), false},
      {"404 item-not-found", MakeIQError({404, "item-not-found", {}, {}}), ErrIQNotFound(), true},
      {"code 0 never matches a coded value", MakeIQError({0, "", error_node("", ""), {}}), ErrIQNotFound(), false},
      {"parsed 403", parseIQError(iq_with(error_node("403", "forbidden"))), ErrIQForbidden(), true},
      {"wrapped in another error", Errorfv("get group: %w", MakeIQError({404, "item-not-found", {}, {}})),
       ErrIQNotFound(), true},
  };
  for (const auto& c : cases) EXPECT_EQ(Is(c.err, c.target), c.want) << c.name;

  binary::Node odd{"error", binary::Attrs{{"reason", std::string("x")}}, {}};
  Error a = MakeIQError({0, "", odd, {}});
  // Only b has a raw node, so the match with a also shows that RawNode takes no part in the
  // comparison.
  Error b = MakeIQError({0, "", odd, iq_with(odd)});
  Error c = MakeIQError({0, "", binary::Node{"error", binary::Attrs{{"reason", std::string("y")}}, {}}, {}});
  EXPECT_TRUE(Is(a, b)) << "same error node text";
  EXPECT_FALSE(Is(a, c)) << "different error node text";
  // A plain value has no IQError payload, so the matching function finds nothing to compare.
  EXPECT_FALSE(Is(a, ErrIQTimedOut()));
}

TEST(IQErrorTest, Messages) {
  EXPECT_EQ(MakeIQError({403, "forbidden", {}, {}}).message(), "info query returned status 403: forbidden");
  EXPECT_EQ(MakeIQError({}).message(), "unknown info query error");
  binary::Node iq = iq_with(std::nullopt);
  Error parsed = parseIQError(iq);
  EXPECT_EQ(parsed.message(), "info query returned unexpected response: " + iq.String());
  // The line above builds its expectation with String() and would follow a change in it; this
  // literal pins the printed form itself.
  EXPECT_EQ(parsed.message(), R"(info query returned unexpected response: <iq id="1" type="error"/>)");
  const IQError* rec = As<IQError>(parsed);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->Code, 0);
  EXPECT_FALSE(rec->ErrorNode.has_value());
  ASSERT_TRUE(rec->RawNode.has_value());

  // "x1" reads as code 0 while the error node is present, so Message takes its second branch.
  binary::Node bad{"error", binary::Attrs{{"code", std::string("x1")}}, {}};
  Error unknown = parseIQError(iq_with(bad));
  EXPECT_EQ(unknown.message(), "info query returned unknown error: " + bad.String());
  EXPECT_EQ(As<IQError>(unknown)->Code, 0) << "a code that is no number reads as 0";
}

TEST(DisconnectedErrorTest, MatchesByActionOnly) {
  // This error has a node and the shared value has none, yet they match because the actions are
  // equal.
  Error e = MakeDisconnectedError({"info query", iq_with(std::nullopt)});
  EXPECT_EQ(e.message(), "websocket disconnected before info query returned response");
  EXPECT_TRUE(Is(e, ErrIQDisconnected()));
  EXPECT_FALSE(Is(MakeDisconnectedError({"message send", std::nullopt}), ErrIQDisconnected()));
}

TEST(DownloadHTTPErrorTest, MatchesTheSameStatusThroughWrapping) {
  // RetryAfter is left to its default. The wrapping means both Is and As must walk down to the
  // inner error.
  Error e = Errorfv("failed to download: %w", MakeDownloadHTTPError({404}));
  EXPECT_TRUE(Is(e, ErrMediaDownloadFailedWith404()));
  EXPECT_FALSE(Is(e, ErrMediaDownloadFailedWith410()));
  EXPECT_EQ(ErrMediaDownloadFailedWith403().message(), "download failed with status code 403");
  // ASSERT stops the test here on null, since the next line dereferences the pointer.
  ASSERT_NE(As<DownloadHTTPError>(e), nullptr);
  EXPECT_EQ(As<DownloadHTTPError>(e)->StatusCode, 404);
}

TEST(WrappedIQErrorTest, PrintsAsHumanAndUnwrapsToTheIQError) {
  Error iq = MakeIQError({404, "item-not-found", {}, {}});
  Error w = wrappedIQError(ErrGroupNotFound(), iq);
  EXPECT_EQ(w.message(), "that group does not exist");
  // This match comes from the function given to the error; the one with ErrIQNotFound() below
  // comes from the cause list.
  EXPECT_TRUE(Is(w, ErrGroupNotFound()));
  EXPECT_FALSE(Is(w, ErrNotInGroup()));
  EXPECT_TRUE(Is(w, ErrIQNotFound())) << "through the unwrapped IQError";
  // The size must hold before the first element is read.
  ASSERT_EQ(w.causes().size(), 1u);
  EXPECT_EQ(w.causes()[0], iq);
}

TEST(ClientErrorsTest, OtherTypesAndPlainValues) {
  EXPECT_EQ(MakeElementMissingError({"pair-device", "pair request"}).message(),
            "missing <pair-device> element in pair request");
  Error db = Error::New("database is locked");
  Error pair = MakePairDatabaseError({"failed to store main device identity", db});
  EXPECT_EQ(pair.message(), "failed to store main device identity: database is locked");
  // Holds only because the database error is kept as a cause and not just printed into the
  // message.
  EXPECT_TRUE(Is(pair, db));
  Error proto = Error::New("bad wire type");
  EXPECT_TRUE(Is(MakePairProtoError({"failed to parse device identity", proto}), proto));

  struct Plain {
    const Error& err;
    const char* text;
  } plain[] = {
      {ErrNoSession(), "can't encrypt message for device: no signal session established"},
      {ErrNotLoggedIn(), "the store doesn't contain a device JID"},
      {ErrQRStoreContainsID(), "GetQRChannel can only be called when there's no user ID in the client's Store"},
      {ErrInvalidMediaEncSHA256(), "hash of media ciphertext doesn't match"},
  };
  for (const auto& p : plain) EXPECT_EQ(p.err.message(), p.text);
  // Equal addresses show that repeated calls return the same object.
  EXPECT_EQ(&ErrIQTimedOut(), &ErrIQTimedOut());
  EXPECT_FALSE(Is(ErrNotInGroup(), ErrGroupNotFound()));
}

}  // namespace
}  // namespace tobrin

#include "tobrin/package.h"

namespace tobrin {
namespace {

// Five bits make one character and '=' fills the group up to eight. "f" is 01100110, which splits
// into 01100 and 11000, so indices 12 and 24: M and Y in the standard alphabet, D and R here,
// followed by six '='. "foobar" has 48 bits, hence ten characters and six '='.
TEST(PackageTest, LinkingBase32) {
  // The standard base32 vectors with the linking alphabet in place of A-Z2-7.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"f", "DR======"},
      {"fo", "DSQH===="},
      {"foo", "DSQPY==="},
      {"foob", "DSQPYRH="},
      {"fooba", "DSQPYRL2"},
      {"foobar", "DSQPYRL2F9======"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(EncodeLinkingBase32(std::vector<uint8_t>(c.in.begin(), c.in.end())), c.want) << c.in;
  // Compares addresses, so the accessor must return the very same serializer object and not an
  // equal one.
  EXPECT_EQ(&SignalSerializer(), &store::SignalProtobufSerializer());
  EXPECT_TRUE(MediaTypeByMessageClass().empty());
}

}  // namespace
}  // namespace tobrin
