// The sender's parts in process: the request decoder's table, the recipient
// and request-ID checks, the path checks, the lock, the pairing failure
// reasons, the timestamp form and the reply line.
#include "ops/pellis/sender.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/util/testing.hpp"
#include "tobrin/errors.h"
#include "tobrin/types/jid.h"

namespace pellis_sender_test {

namespace fs = std::filesystem;
using ops::pellis::decodeRequest;
using ops::pellis::request;

using Dir = kavio::util::testing::TempDir;

// Runs texts through the decoder and compares only validity and the fields named in a row. Whether
// the values make sense for a send is not judged at this level.
TEST(PellisRequest, DecoderTable) {
  struct Case {
    const char* name;
    std::string input;
    bool valid;
    // Left null in the rows that must fail, as there is no request to look at.
    std::function<void(const request&)> check;
  };
  // 5000 arrays inside each other, placed under an unknown key. The reader only counts depth, so
  // they must neither fail nor hide the "mode" that follows.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  // The number rows reach different callbacks. 9223372036854775808 still fits 64 bits unsigned and
  // is refused by the range test in number_unsigned; the 30-digit number fits no integer type and
  // arrives as a float, as do 1.0 and 1e2 although their values are whole.
  const std::vector<Case> cases{
      {"empty input", "", false, nullptr},
      {"only spaces", "   \n", false, nullptr},
      {"null is an empty request", "null", true, [](const request& r) { EXPECT_EQ(r.Mode, ""); }},
      {"a number", "5", false, nullptr},
      {"an array", "[]", false, nullptr},
      {"a text", "\"status\"", false, nullptr},
      {"trailing text", R"({"mode":"status"} x)", false, nullptr},
      {"two values", R"({"mode":"status"}{})", false, nullptr},
      {"trailing spaces", "{\"mode\":\"status\"}  \n", true, [](const request& r) { EXPECT_EQ(r.Mode, "status"); }},
      {"every member", R"({"mode":"send","session_path":"/a","reader_path":"/b","expected_account":"e","account_id":"a","recipient_jid":"r","body":"hi","request_id":"3EB0","action_id":7})",
       true,
       [](const request& r) {
         // The values all differ, so two keys mapped to each other's fields would show. "3EB0" is
         // no valid request ID, yet it decodes, because the form is checked later.
         EXPECT_EQ(r.Mode, "send");
         EXPECT_EQ(r.SessionPath, "/a");
         EXPECT_EQ(r.ReaderPath, "/b");
         EXPECT_EQ(r.ExpectedAccount, "e");
         EXPECT_EQ(r.AccountID, "a");
         EXPECT_EQ(r.RecipientJID, "r");
         EXPECT_EQ(r.Body, "hi");
         EXPECT_EQ(r.RequestID, "3EB0");
         EXPECT_EQ(r.ActionID, 7);
       }},
      {"names without letter case", R"({"MODE":"status","Session_Path":"/x"})", true,
       [](const request& r) {
         EXPECT_EQ(r.Mode, "status");
         EXPECT_EQ(r.SessionPath, "/x");
       }},
      {"the last of two spellings wins", R"({"mode":"send","MODE":"status"})", true,
       [](const request& r) { EXPECT_EQ(r.Mode, "status"); }},
      {"an exact duplicate after another spelling wins", R"({"mode":"a","Mode":"b","mode":"c"})", true,
       [](const request& r) { EXPECT_EQ(r.Mode, "c"); }},
      {"the long s folds to s", "{\"\xC5\xBF" "ession_path\":\"/y\"}", true,
       [](const request& r) { EXPECT_EQ(r.SessionPath, "/y"); }},
      {"unknown members are ignored", R"({"other":[1,{"a":2}],"mode":"status"})", true,
       [](const request& r) { EXPECT_EQ(r.Mode, "status"); }},
      {"null leaves a member", R"({"mode":"status","mode":null,"action_id":null})", true,
       [](const request& r) {
         // The null comes after the text, so this fails if null were to clear a member.
         EXPECT_EQ(r.Mode, "status");
         EXPECT_EQ(r.ActionID, 0);
       }},
      {"action_id a text", R"({"action_id":"5"})", false, nullptr},
      {"action_id 1.5", R"({"action_id":1.5})", false, nullptr},
      {"action_id 1.0", R"({"action_id":1.0})", false, nullptr},
      {"action_id in exponent form", R"({"action_id":1e2})", false, nullptr},
      {"action_id past 64 bits", R"({"action_id":9223372036854775808})", false, nullptr},
      {"action_id a huge number", R"({"action_id":123456789012345678901234567890})", false, nullptr},
      {"action_id the largest", R"({"action_id":9223372036854775807})", true,
       [](const request& r) { EXPECT_EQ(r.ActionID, INT64_MAX); }},
      {"action_id negative", R"({"action_id":-3})", true, [](const request& r) { EXPECT_EQ(r.ActionID, -3); }},
      {"mode a number", R"({"mode":1})", false, nullptr},
      {"body an object", R"({"body":{}})", false, nullptr},
      {"mode a boolean", R"({"mode":true})", false, nullptr},
      {"deep nesting in an unknown member", "{\"x\":" + deep + ",\"mode\":\"status\"}", true,
       [](const request& r) { EXPECT_EQ(r.Mode, "status"); }},
      {"deep nesting unclosed", std::string(20000, '['), false, nullptr},
      {"bad text", R"({"mode":"st)", false, nullptr},
  };
  for (const auto& c : cases) {
    auto r = decodeRequest(c.input);
    // Carries on after a mismatch, and the row's name tells which input failed.
    EXPECT_EQ(r.has_value(), c.valid) << c.name;
    if (r && c.check) c.check(*r);
  }
}

TEST(PellisRequest, RecipientsAndRequestIDs) {
  // Taken from the library, so the rows hold for whatever server name it uses.
  const std::string PN = tobrin::types::PhoneServer();
  struct Case {
    std::string text;
    bool valid;
  };
  // The digit rows sit on both sides of the limits: 5 and 20 pass, 4 and 21 fail. The ":0" rows
  // name device 0, so it takes the comparison with the canonical form to refuse them. The group
  // and linked-ID rows have valid digits and fail by their server alone.
  const std::vector<Case> recipients{
      {"15550002@" + PN, true},
      {"12345@" + PN, true},
      {std::string(20, '9') + "@" + PN, true},
      {"1234@" + PN, false},
      {std::string(21, '9') + "@" + PN, false},
      {"15550002:0@" + PN, false},
      {"15550002:3@" + PN, false},
      {"15550002.0:0@" + PN, false},
      {"15550002@" + tobrin::types::GroupChatServer(), false},
      {"15550002@" + tobrin::types::LinkedIdServer(), false},
      {"1555x002@" + PN, false},
      {"15550002", false},
      {"", false},
  };
  for (const auto& c : recipients) EXPECT_EQ(ops::pellis::validDirectRecipient(c.text), c.valid) << c.text;
  // The prefix of 4, then 6 letters, 10 digits and 2 letters make 22. Each refused ID below breaks
  // one rule: case, length 21, length 23, prefix, and a G that is no hex digit.
  EXPECT_TRUE(ops::pellis::validRequestID("3EB0ABCDEF0123456789AB"));
  EXPECT_FALSE(ops::pellis::validRequestID("3EB0abcdef0123456789ab"));
  EXPECT_FALSE(ops::pellis::validRequestID("3EB0ABCDEF0123456789A"));
  EXPECT_FALSE(ops::pellis::validRequestID("3EB0ABCDEF0123456789ABC"));
  EXPECT_FALSE(ops::pellis::validRequestID("3EB1ABCDEF0123456789AB"));
  EXPECT_FALSE(ops::pellis::validRequestID("3EB0ABCDEF0123456789AG"));
}

TEST(PellisPaths, TheChecksInTheirOrder) {
  // walkFolder starts at "/", so the temporary folder must not lie behind a symbolic link itself;
  // otherwise even the "apart" row would report reader_path_unresolved.
  Dir d;
  fs::create_directories(d.path() / "reader");
  fs::create_directories(d.path() / "sender");
  fs::create_directories(d.path() / "reader" / "inside");
  // The name is a textual prefix of "sender", which catches an overlap test that compares without
  // the closing slash.
  fs::create_directories(d.path() / "send");
  fs::create_directories(d.path() / "sender" / "sub");
  const std::string reader = (d.path() / "reader" / "session.db").string();
  // The reader's file has to exist for the hard link below and for the inode comparison. The
  // sender's is never created, which shows that a missing session file is accepted.
  std::ofstream(reader) << "x";
  const std::string sender = (d.path() / "sender" / "session.db").string();
  // Three ways to reach the reader's data: a linked folder, a symbolic link to the file, and a
  // hard link that only device and inode give away.
  fs::create_symlink(d.path() / "reader", d.path() / "via-link");
  fs::create_symlink(reader, d.path() / "sender" / "linked.db");
  fs::create_hard_link(reader, d.path() / "sender" / "hard.db");
  struct Case {
    const char* name;
    std::string session, readerPath;
    // nullopt means that the pair of paths is accepted.
    std::optional<std::string> failure;
  };
  // Some rows break two rules and so fix the order. With the session behind a link and the
  // reader's folder missing, the reader is reported, as its folder is walked first. "linked.db"
  // leads to the reader's own file but is named a linked path, because the lstat test precedes the
  // inode comparison.
  const std::vector<Case> cases{
      {"apart", sender, reader, std::nullopt},
      {"empty", "", reader, "bad paths"},
      {"relative session", "sender/session.db", reader, "bad paths"},
      {"relative reader", sender, "reader/session.db", "bad paths"},
      {"missing sender folder", (d.path() / "nope" / "s.db").string(), reader, "bad sender directory"},
      {"the reader's folder", (d.path() / "reader" / "mine.db").string(), reader, "overlapping stores"},
      {"inside the reader's folder", (d.path() / "reader" / "inside" / "s.db").string(), reader, "overlapping stores"},
      {"the reader's folder through a link", (d.path() / "via-link" / "s.db").string(), reader, "linked sender path"},
      {"a link deeper in the session path", (d.path() / "via-link" / "inside" / "s.db").string(), reader,
       "linked sender path"},
      {"a session folder linked to the reader's, the reader's folder missing",
       (d.path() / "via-link" / "session.db").string(), (d.path() / "gone" / "r.db").string(), "reader_path_unresolved"},
      {"a reader path through a link", sender, (d.path() / "via-link" / "session.db").string(),
       "reader_path_unresolved"},
      {"the reader's folder after ..", (d.path() / "sender" / ".." / "reader" / "s.db").string(), reader,
       "overlapping stores"},
      {"a prefix that is no folder", sender, (d.path() / "send" / "r.db").string(), std::nullopt},
      {"a reader inside the sender's folder", sender, (d.path() / "sender" / "sub" / "r.db").string(), std::nullopt},
      {"a linked session path", (d.path() / "sender" / "linked.db").string(), reader, "linked sender path"},
      {"a hard link to the reader's database", (d.path() / "sender" / "hard.db").string(), reader, "linked stores"},
      {"a reader folder that does not resolve", sender, (d.path() / "gone" / "r.db").string(), "reader_path_unresolved"},
  };
  for (const auto& c : cases) EXPECT_EQ(ops::pellis::validatePaths(c.session, c.readerPath), c.failure) << c.name;
  // Covers a doubled slash, ".", ".." and a trailing slash in one path: c is added and taken away
  // again, leaving a, b and d.
  EXPECT_EQ(ops::pellis::cleanPath("/a//b/./c/../d/"), "/a/b/d");
  // ".." at the root has nothing to remove and is dropped.
  EXPECT_EQ(ops::pellis::cleanPath("/../x"), "/x");
}

TEST(PellisPaths, TheLockIsExclusiveAndPrivate) {
  Dir d;
  fs::create_directories(d.path() / "s");
  ::chmod((d.path() / "s").c_str(), 0755);
  const std::string session = (d.path() / "s" / "session.db").string();
  // Starts as true, so the check after the first lock proves that lockSession resets it.
  bool busy = true;
  auto first = ops::pellis::lockSession(session, &busy);
  ASSERT_TRUE(first);
  EXPECT_FALSE(busy);
  struct stat st{};
  ASSERT_EQ(::stat((session + ".lock").c_str(), &st), 0);
  // The mask drops the file-type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((d.path() / "s").c_str(), &st), 0);
  // The folder was set to 0755 above, so this shows that an existing folder is tightened too.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The second attempt fails even within one process, because flock belongs to the opened file and
  // each call opens the file anew.
  EXPECT_FALSE(ops::pellis::lockSession(session, &busy));
  EXPECT_TRUE(busy);
  ::close(*first);
  // Closing the descriptor was enough to free the lock, although the lock file is still there.
  auto again = ops::pellis::lockSession(session, &busy);
  ASSERT_TRUE(again);
  ::close(*again);
  // A lock path that is a link is not followed.
  fs::create_symlink(d.path() / "elsewhere", session + "2.lock");
  EXPECT_FALSE(ops::pellis::lockSession(session + "2", &busy));
  // The link's target did not exist. Had the open followed the link, O_CREAT would have made the
  // file, so its absence proves that the link was not followed.
  EXPECT_FALSE(fs::exists(d.path() / "elsewhere"));
}

TEST(PellisReplies, PairingFailureReasons) {
  using tobrin::QRChannelItem;
  // Sets the event to "error", the only one for which pairFailureReason looks at the error itself.
  auto errorItem = [](tobrin::Error e) {
    QRChannelItem i;
    i.Event = "error";
    i.Error = std::move(e);
    return i;
  };
  auto eventItem = [](const char* ev) {
    QRChannelItem i;
    i.Event = ev;
    return i;
  };
  // The first row wraps its error with %w, so it passes only if the whole chain is searched. The
  // timeout and the made-up event both show the fallback "disconnected".
  const std::vector<std::pair<QRChannelItem, std::string>> cases{
      {errorItem(tobrin::Errorfv("saving: %w", tobrin::MakePairDatabaseError({"db", tobrin::Error::New("full")}))),
       "session_save_failed"},
      {errorItem(tobrin::MakePairProtoError({"proto", tobrin::Error::New("bad")})), "protocol_error"},
      {errorItem(tobrin::ErrPairInvalidDeviceIdentityHMAC()), "identity_mismatch"},
      {errorItem(tobrin::ErrPairInvalidDeviceSignature()), "identity_mismatch"},
      {errorItem(tobrin::Error::New("anything")), "pairing_rejected"},
      {eventItem("passkey-request"), "passkey_required"},
      {eventItem("passkey-confirmation"), "passkey_required"},
      {tobrin::QRChannelClientOutdated(), "client_outdated"},
      {tobrin::QRChannelErrUnexpectedEvent(), "connection_rejected"},
      {tobrin::QRChannelScannedWithoutMultidevice(), "multidevice_required"},
      {tobrin::QRChannelTimeout(), "disconnected"},
      {eventItem("something-else"), "disconnected"},
  };
  for (const auto& [item, want] : cases) EXPECT_EQ(ops::pellis::pairFailureReason(item), want) << item.Event;
}

TEST(PellisReplies, TimestampsAndLines) {
  using tobrin::types::Time;
  // A whole second prints without a fraction. Below, 250000000 ns shortens to .25, while 1 ns
  // needs all nine digits.
  EXPECT_EQ(ops::pellis::providerTimestamp(Time::Date(2026, 3, 1, 12, 0, 5, 0)), "2026-03-01T12:00:05Z");
  EXPECT_EQ(ops::pellis::providerTimestamp(Time::Date(2026, 3, 1, 12, 0, 5, 250000000)), "2026-03-01T12:00:05.25Z");
  EXPECT_EQ(ops::pellis::providerTimestamp(Time::Date(2026, 3, 1, 12, 0, 5, 1)), "2026-03-01T12:00:05.000000001Z");
  using nlohmann::json;
  // The keys are given with "state" first and come out sorted, so the expected text begins with
  // account_id.
  EXPECT_EQ(ops::pellis::replyLine(json{{"state", "ready"}, {"account_id", "a<b>&c"}}),
            "{\"account_id\":\"a\\u003cb\\u003e\\u0026c\",\"state\":\"ready\"}\n");
  // Byte order puts "C" (0x43) before "a" (0x61). The three bytes of U+2028 must come out as a
  // six-character escape.
  EXPECT_EQ(ops::pellis::replyLine(json{{"b", 1}, {"a", false}, {"C", "\xE2\x80\xA8"}}),
            "{\"C\":\"\\u2028\",\"a\":false,\"b\":1}\n");
  // A lone 0xFF is never valid UTF-8. It comes out as EF BF BD, the raw bytes of U+FFFD, because
  // the dump does not force ASCII.
  EXPECT_EQ(ops::pellis::replyLine(json{{"x", std::string("\xFF")}}), "{\"x\":\"\xEF\xBF\xBD\"}\n");
}

}  // namespace pellis_sender_test
