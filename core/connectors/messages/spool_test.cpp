// The spool contract over real files and a real database: the record gate's
// line rules, the writer's files, the direct pass with its moves, links,
// pruning and heartbeats, and the whole `run messages` road.
#include "connectors/messages/spool.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tobrin/types/constants.h"

#include "accounts/source_permissions.hpp"
#include "connectors/messages/testing/spool_testing.hpp"
#include "store/db.hpp"
#include "util/process.hpp"

namespace kavio::connectors::messages::spool {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing::SpoolFixture;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Gives these tests their own suite name while the shared fixture supplies the temporary spool
// root, the database, the configuration and the clock.
class Spool : public SpoolFixture {};

// A record the gate accepts as it stands, so a test that changes one field knows what caused a
// different result. The sender is the same whatever the id, and there is neither a chat nor a
// sender name; the tests about learnt names and about unknown names rely on that.
ordered_json record(const std::string& id, const std::string& body = "hello") {
  return {{"source", "signal"}, {"source_record_id", id}, {"sender_raw", "+4915112345678"},
          {"ts", "2026-03-01T10:00:00Z"}, {"body", body}};
}

// Each case is one line and the number of rows it must add. The mail cases still carry "signal" in
// their own source field: the folder source passed as an argument decides which field rules apply,
// which is why the same upper-case identity is refused under mail and ignored under whatsapp.
TEST_F(Spool, TheGateAcceptsAndRefusesLinesByItsRules) {
  struct Case {
    const char* name;
    std::string source, line;
    int expect;
  };
  // Sets one key on an accepted record, replacing it or adding it at the end. The "plain" case
  // shows that the unchanged record yields 1, so a 0 here is down to that key alone.
  auto with = [](const char* key, ordered_json value) {
    ordered_json r = record("r");
    r[key] = std::move(value);
    return r.dump();
  };
  auto without = [](const char* key) {
    ordered_json r = record("r");
    r.erase(key);
    return r.dump();
  };
  // One hundred arrays inside one another. The JSON library parses this without complaint when the
  // case table is built, so the refusal has to come from the gate's own limit on depth.
  std::string deep = std::string(100, '[') + std::string(100, ']');
  // Being valid JSON is not enough for a timestamp: it must be text and must state UTC, as Z or
  // +00:00. The +01:00 case names the same instant as the plain record and is refused all the
  // same, not converted. A number is taken where text is expected in the body, but not in a mail
  // subject or message id.
  const std::vector<Case> cases = {
      {"blank", "signal", "   ", 0},
      {"not json", "signal", "{not json", 0},
      {"an array", "signal", "[1, 2]", 0},
      {"no source", "signal", without("source"), 0},
      {"no body", "signal", without("body"), 0},
      {"null body", "signal", with("body", nullptr), 0},
      {"object sender", "signal", with("sender_raw", ordered_json::object()), 0},
      {"boolean record id", "signal", with("source_record_id", true), 0},
      {"array chat", "signal", with("chat_id", ordered_json::array()), 0},
      {"object name", "signal", with("sender_name", ordered_json::object()), 0},
      {"offset +01:00", "signal", with("ts", "2026-03-01T11:00:00+01:00"), 0},
      {"no offset", "signal", with("ts", "2026-03-01T10:00:00"), 0},
      {"numeric ts", "signal", with("ts", 1767261600), 0},
      {"not a time", "signal", with("ts", "yesterday Z"), 0},
      {"upper-case identity on mail", "mail", with("provider_identity", std::string(64, 'A')), 0},
      {"short identity on mail", "mail", with("provider_identity", std::string(63, 'a')), 0},
      {"numeric subject on mail", "mail", with("subject", 7), 0},
      {"numeric message id on mail", "mail", with("message_id", 7), 0},
      {"list reply-to on mail", "mail", with("reply_to", ordered_json::array({"a@example.org"})), 0},
      {"too deep", "signal", with("attachments_meta", ordered_json::parse(deep)), 0},
      {"invalid utf-8", "signal", "{\"source\": \"signal\", \"source_record_id\": \"r\", \"sender_raw\": \"x\", \"ts\": "
                                  "\"2026-03-01T10:00:00Z\", \"body\": \"\xff\xfe\"}", 0},
      {"plain", "signal", record("r").dump(), 1},
      {"+00:00 offset", "signal", with("ts", "2026-03-01T10:00:00+00:00"), 1},
      {"upper-case identity elsewhere is ignored", "whatsapp", with("provider_identity", std::string(64, 'A')), 1},
      {"numeric subject elsewhere is ignored", "whatsapp", with("subject", 7), 1},
      {"numbers for text", "signal", with("body", 42), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto con = open();
    EXPECT_EQ(inserted_from_line(con, c.line, c.source), c.expect);
    // The accepted signal cases share the id "r". A row kept from one of them would make the next
    // a duplicate, which also returns 0 and would look like a refusal.
    con.rollback();
  }
}

TEST_F(Spool, StoredColumnsFollowTheRecord) {
  auto con = open();
  ordered_json r = record(" 77 ");
  r["source"] = "mail";   // lies in the signal folder: stored as signal
  r["source_record_id"] = 77;
  // The fraction is cut off, not rounded: .987 is stored as 10:00:00Z and not as 10:00:01Z.
  r["ts"] = "2026-03-01T10:00:00.987Z";
  r["is_from_me"] = "false";
  r["sender_name"] = "  Anna  ";
  r["chat_id"] = 12345;
  r["attachments_meta"] = ordered_json::array({{{"name", "bild.jpg"}, {"note", "\xc3\xa4"}}});
  r["provider_identity"] = std::string(64, 'a');
  r["subject"] = "ignored";
  ASSERT_EQ(inserted_from_line(con, r.dump(), "signal"), 1);
  con.commit();
  auto row = con.query_one("SELECT * FROM messages");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->get_text("source"), "signal");
  EXPECT_EQ(row->get_text("source_record_id"), "77");
  EXPECT_EQ(row->get_text("chat_id"), "12345");
  EXPECT_EQ(row->get_text("ts"), "2026-03-01T10:00:00Z");
  EXPECT_EQ(row->get_int("is_from_me"), 0);
  EXPECT_EQ(row->get_text("sender_name"), "Anna");
  EXPECT_EQ(row->get_text("attachments_meta"), "[{\"name\": \"bild.jpg\", \"note\": \"\\u00e4\"}]");
  // The identity sent is well formed and the subject is ordinary text, yet both columns stay null,
  // because the line was taken in as signal and these fields are kept for mail.
  EXPECT_TRUE(row->is_null("provider_identity"));
  EXPECT_TRUE(row->is_null("subject"));
  EXPECT_TRUE(row->is_null("sender_alias"));
  EXPECT_EQ(row->get_text("conversation_kind"), "unknown");

  struct Flag {
    ordered_json value;
    int stored;
  };
  // Only the JSON value true and the integer 1 count as "from me". The text "true", the number 2
  // and the floating-point 1.0 store 0, so a sloppy writer's message is filed as received, not as
  // sent.
  const std::vector<Flag> flags = {{true, 1}, {1, 1}, {false, 0}, {"false", 0}, {"true", 0}, {2, 0}, {1.0, 0}, {nullptr, 0}};
  int n = 0;
  for (const auto& f : flags) {
    SCOPED_TRACE(f.value.dump());
    // The counter runs on through the next loop, giving flag0 to flag7 and then att8 to att11.
    // With a repeated id the insert would be a duplicate and return 0.
    ordered_json x = record("flag" + std::to_string(n++));
    x["is_from_me"] = f.value;
    ASSERT_EQ(inserted_from_line(con, x.dump(), "signal"), 1);
    EXPECT_EQ(con.scalar_int("SELECT is_from_me FROM messages WHERE source_record_id = ?", {x["source_record_id"].get<std::string>()}),
              f.stored);
  }
  // Null, empty text, an empty array and an empty object are stored alike as "[]", so whoever
  // reads the column finds a JSON array and needs no separate case for a missing value.
  for (const auto& empty : {ordered_json(nullptr), ordered_json(""), ordered_json::array(), ordered_json::object()}) {
    ordered_json x = record("att" + std::to_string(n++));
    x["attachments_meta"] = empty;
    ASSERT_EQ(inserted_from_line(con, x.dump(), "signal"), 1);
    EXPECT_EQ(con.scalar_text("SELECT attachments_meta FROM messages WHERE source_record_id = ?", {x["source_record_id"].get<std::string>()}),
              "[]");
  }
  con.commit();
}

TEST_F(Spool, MailKeepsSubjectIdentityAndBulkFields) {
  auto con = open();
  ordered_json r = record("INBOX:1");
  r["source"] = "mail";
  r["subject"] = "Hi";
  // Sixty-four lower-case characters are the accepted form; the gate test refuses the same length
  // in upper case and a length of 63.
  r["provider_identity"] = std::string(64, 'b');
  r["is_bulk"] = true;
  r["bulk_reason"] = "list_unsubscribe";
  // The blanks around the address are trimmed before it is stored.
  r["unsubscribe_http"] = " https://x.example/u ";
  ASSERT_EQ(inserted_from_line(con, r.dump(), "mail"), 1);
  auto row = con.query_one("SELECT subject, provider_identity, is_bulk, bulk_reason, unsubscribe_http FROM messages");
  EXPECT_EQ(row->get_text("subject"), "Hi");
  EXPECT_EQ(row->get_text("provider_identity"), std::string(64, 'b'));
  EXPECT_EQ(row->get_int("is_bulk"), 1);
  EXPECT_EQ(row->get_text("bulk_reason"), "list_unsubscribe");
  EXPECT_EQ(row->get_text("unsubscribe_http"), "https://x.example/u");
  con.commit();
}

TEST_F(Spool, MailKeepsWhatAReplyNeeds) {
  struct Case {
    const char* name;
    ordered_json message_id, reply_to;
    std::optional<std::string> stored_id, stored_reply_to;
  };
  // A message id of the wrong shape costs only the id: the mail itself is still inserted and the
  // column stays null. That differs from an id of the wrong JSON type, for which the gate refuses
  // the whole line. A bare id gains its angle brackets. The value with a line break is dropped
  // whole, not cut at the break, since a break inside a header value would begin another header. A
  // blank reply-to counts as none.
  const std::vector<Case> cases = {
      {"bracketed", "<abc.1@mail.example.org>", "Desk <desk@example.org>", "<abc.1@mail.example.org>",
       "Desk <desk@example.org>"},
      {"bare id, blanks around", "  abc.2@mail.example.org ", " ", "<abc.2@mail.example.org>", std::nullopt},
      {"absent", nullptr, nullptr, std::nullopt, std::nullopt},
      {"a header's line break", "<abc@x.org>\r\nBcc: eve@example.org", nullptr, std::nullopt, std::nullopt},
      {"two ids", "<a@x.org> <b@x.org>", nullptr, std::nullopt, std::nullopt},
      {"no right side", "<abc@>", nullptr, std::nullopt, std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto con = open();
    ordered_json r = record("INBOX:" + std::to_string(++n));
    r["source"] = "mail";
    r["subject"] = "Lease";
    // A null in the table means that the key is left out of the record, so the "absent" case tests
    // a missing key and not a null value.
    if (!c.message_id.is_null()) r["message_id"] = c.message_id;
    if (!c.reply_to.is_null()) r["reply_to"] = c.reply_to;
    ASSERT_EQ(inserted_from_line(con, r.dump(), "mail"), 1);
    const auto row = con.query_one("SELECT message_id, reply_to FROM messages WHERE source_record_id = ?",
                                   {"INBOX:" + std::to_string(n)});
    EXPECT_EQ(row->opt_text("message_id"), c.stored_id);
    EXPECT_EQ(row->opt_text("reply_to"), c.stored_reply_to);
    con.commit();
  }
  // Other sources keep neither.
  auto con = open();
  ordered_json r = record("w1");
  r["message_id"] = "<w@x.org>";
  r["reply_to"] = "a@example.org";
  ASSERT_EQ(inserted_from_line(con, r.dump(), "whatsapp"), 1);
  const auto row = con.query_one("SELECT message_id, reply_to FROM messages WHERE source_record_id = 'w1'");
  EXPECT_TRUE(row->is_null("message_id"));
  EXPECT_TRUE(row->is_null("reply_to"));
  con.commit();
}

// A message is known by its source together with its record id, and a later line with the same
// pair changes nothing in the stored row. ingest_line tells a duplicate from a refusal;
// inserted_from_line returns 0 for both, so a caller that must report refusals needs the former.
TEST_F(Spool, TheFirstVersionOfAMessageWins) {
  auto con = open();
  EXPECT_EQ(ingest_line(con, record("a", "first").dump(), "signal"), LineOutcome::Inserted);
  EXPECT_EQ(ingest_line(con, record("a", "second").dump(), "signal"), LineOutcome::Duplicate);
  EXPECT_EQ(ingest_line(con, "nonsense", "signal"), LineOutcome::Rejected);
  EXPECT_EQ(inserted_from_line(con, record("a", "third").dump(), "signal"), 0);
  EXPECT_EQ(con.scalar_text("SELECT body FROM messages"), "first");
  // The same id under another source is another message.
  EXPECT_EQ(inserted_from_line(con, record("a", "mail").dump(), "mail"), 1);
  con.commit();
}

TEST_F(Spool, NamesLearntInAGroupStayInThatGroup) {
  auto con = open();
  using tobrin::types::ServiceRole;
  auto group_chat = [](const std::string& user) {
    return user + "@" + tobrin::types::service_constant(ServiceRole::GroupChatServer);
  };
  auto phone_chat = [](const std::string& user) {
    return user + "@" + tobrin::types::service_constant(ServiceRole::PhoneServer);
  };
  // Each of these messages comes from the same sender, so the chat alone decides which earlier
  // rows a newly learnt name may reach.
  auto wa = [&](const std::string& id, const std::string& chat, const std::optional<std::string>& name) {
    ordered_json r = {{"source", "whatsapp"}, {"source_record_id", id}, {"chat_id", chat}, {"sender_raw", "4915111"},
                      {"ts", "2026-03-01T10:00:00Z"}, {"body", "b"}};
    if (name) r["sender_name"] = *name;
    return inserted_from_line(con, r.dump(), "whatsapp");
  };
  wa("1", group_chat("120363"), std::nullopt);
  wa("2", group_chat("999999"), std::nullopt);
  wa("3", phone_chat("4915111"), std::nullopt);
  wa("4", "odd-chat", std::nullopt);
  // The first named message, and it is in group 120363. It fills the nameless row 1 of that group
  // and leaves row 2 in the other group, the direct chat in row 3 and the unrecognised chat in row
  // 4 without a name.
  wa("5", group_chat("120363"), "Grouped");
  auto name = [&](const char* id) { return con.scalar_text("SELECT sender_name FROM messages WHERE source_record_id = ?", {id}); };
  EXPECT_EQ(name("1"), "Grouped");
  EXPECT_EQ(name("2"), std::nullopt);
  EXPECT_EQ(name("3"), std::nullopt);
  EXPECT_EQ(name("4"), std::nullopt);
  // A name from a direct chat reaches further: it fills row 3 and also row 4, whose chat id has no
  // server part. It still stays out of group 999999, and row 1 keeps "Grouped", because only rows
  // without a name are filled.
  wa("6", phone_chat("4915111"), "Direct");
  EXPECT_EQ(name("3"), "Direct");
  EXPECT_EQ(name("4"), "Direct");   // unknown kind
  EXPECT_EQ(name("2"), std::nullopt);
  EXPECT_EQ(name("1"), "Grouped");
  // Other sources: every earlier row of the sender.
  ordered_json s = record("s1");
  inserted_from_line(con, s.dump(), "signal");
  s = record("s2");
  s["sender_name"] = "Sig";
  // The chat id looks like a group, but the limit to one group is a whatsapp rule. For signal the
  // name goes back to s1, which has no chat at all.
  s["chat_id"] = "group-x";
  inserted_from_line(con, s.dump(), "signal");
  EXPECT_EQ(name("s1"), "Sig");
  con.commit();
}

TEST_F(Spool, WriteBatchWritesPrivateReadableFilesAndSplitsAtOneMebibyte) {
  const auto files = write_batch(read_spool_settings(cfg_), "signal", {ordered_json{{"b", "\xc3\xa4"}, {"a", 1}}, ordered_json{{"x", nullptr}}});
  ASSERT_EQ(files.size(), 1u);
  const fs::path dir = root_ / "signal";
  EXPECT_TRUE(std::regex_match(files[0].filename().string(), std::regex("[0-9a-f]{32}\\.ndjson")));
  // One record a line, with keys in the order they were given ("b" before "a"), null values kept
  // and text outside ASCII escaped.
  EXPECT_EQ(slurp(files[0]), "{\"b\": \"\\u00e4\", \"a\": 1}\n{\"x\": null}\n");
  EXPECT_EQ(mode_of(files[0]), 0600u);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir / ".heartbeat"), 0600u);
  // A pass does not read .part files, so records left under such a name would wait in the folder
  // without being stored.
  for (const auto& e : fs::directory_iterator(dir)) EXPECT_NE(e.path().extension(), ".part");

  // Missing parents of the root are made private too.
  ordered_json nested = cfg_;
  // Neither a nor a/b exists yet. Both have to be created with mode 0700 like the source folder
  // itself; a mode applied only to the last folder would leave the upper ones open to other users.
  nested["messages"]["spool_dir"] = (dir_ / "a" / "b").string();
  write_batch(read_spool_settings(nested), "mail", {ordered_json{{"x", 1}}});
  for (const auto& p : {dir_ / "a", dir_ / "a" / "b", dir_ / "a" / "b" / "mail"}) EXPECT_EQ(mode_of(p), 0700u) << p;

  // Eight records of about 300 KiB: no file above 1 MiB, every record once, in order.
  std::vector<ordered_json> big;
  // Three such records come to about 900 KiB and a fourth would pass 1 MiB, so eight of them need
  // at least three files, for example 3, 3 and 2.
  for (int i = 0; i < 8; ++i) big.push_back(ordered_json{{"i", i}, {"pad", std::string(300 * 1024, 'x')}});
  CaptureStderr();
  auto split = write_batch(read_spool_settings(cfg_), "mail", big);
  // The padding alone is as long as the limit, so the line with its keys and quotes cannot fit in
  // any file. Such a record is left out and counted on stderr, and the eight before it must still
  // be written. The exact comparison below also shows that the first split reported nothing.
  big.push_back(ordered_json{{"i", 99}, {"pad", std::string(MAX_BATCH_BYTES, 'y')}});
  auto with_giant = write_batch(read_spool_settings(cfg_), "whatsapp", big);
  const std::string err = GetCapturedStderr();
  EXPECT_EQ(err, "quendo: spool whatsapp: 1 record(s) above 1 MiB left out\n");
  for (const auto* set : {&split, &with_giant}) {
    ASSERT_GE(set->size(), 3u);
    // The counter is not reset between files: reading the files in the order returned must give 0
    // to 7 without a gap or a repeat. A final 8 also proves that record 99 is in none of them.
    int next = 0;
    for (const auto& f : *set) {
      EXPECT_LE(fs::file_size(f), MAX_BATCH_BYTES);
      std::istringstream in(slurp(f));
      std::string l;
      while (std::getline(in, l)) EXPECT_EQ(ordered_json::parse(l)["i"], next++);
    }
    EXPECT_EQ(next, 8);
  }
}

TEST_F(Spool, APassConsumesFilesLeavesPartsAndLinksAndMirrorsTheHeartbeat) {
  const fs::path dir = root_ / "signal";
  fs::create_directories(dir);
  ordered_json first = record("+49:1", "first body");
  first["is_from_me"] = "false";
  ordered_json again = record("+49:1", "another body");
  ordered_json offset = record("+49:2");
  offset["ts"] = "2026-03-01T11:00:00+01:00";
  // Four lines with three outcomes: the first is stored, the second is a duplicate, and the third
  // and fourth are refused. The pass therefore returns 1 and reports two refused lines; the
  // duplicate is not counted as refused.
  write(dir / "0001.ndjson", first.dump() + "\n" + again.dump() + "\n" + offset.dump() + "\nnot json\n");
  write(dir / "0000.part", record("+49:3").dump() + "\n");
  write(dir / ".heartbeat", "");
  set_mtime(dir / ".heartbeat", 1767261600);   // 2026-01-01T10:00:00Z
  const fs::path outside = dir_ / "outside.ndjson";
  write(outside, record("+49:4").dump() + "\n");
  fs::create_symlink(outside, dir / "0002.ndjson");
  write(dir / "0003.ndjson", "");

  auto con = open();
  CaptureStderr();
  EXPECT_EQ(ingest_spool(con, cfg_, clock_), 1);
  const std::string err = GetCapturedStderr();
  EXPECT_NE(err.find("quendo: spool signal: symbolic link left in place\n"), std::string::npos) << err;
  EXPECT_NE(err.find("quendo: spool signal: 2 refused line(s) kept in " + (root_ / "signal" / "rejected").string() + "\n"), std::string::npos) << err;
  // The report on the link names the source folder only. Neither the link's own name nor its
  // target may appear in the output.
  EXPECT_EQ(err.find("outside"), std::string::npos);
  EXPECT_EQ(err.find("0002"), std::string::npos);

  auto rows = con.query("SELECT body, is_from_me FROM messages");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].get_text("body"), "first body");
  EXPECT_EQ(rows[0].get_int("is_from_me"), 0);
  EXPECT_TRUE(fs::exists(dir / "done" / "0001.ndjson"));
  EXPECT_TRUE(fs::exists(dir / "done" / "0003.ndjson"));   // empty, moved, 0 rows
  EXPECT_FALSE(fs::exists(dir / "0001.ndjson"));
  EXPECT_TRUE(fs::exists(dir / "0000.part"));
  EXPECT_TRUE(fs::is_symlink(dir / "0002.ndjson"));
  EXPECT_FALSE(fs::exists(dir / "done" / "0002.ndjson"));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_EQ(mode_of(dir / "done"), 0700u);
  auto hb = con.query_one("SELECT last_ok, last_error FROM heartbeats WHERE connector = 'signal'");
  ASSERT_TRUE(hb);
  // The time comes from the modification time of the heartbeat file, not from the clock given to
  // the pass. Moving a batch is no sign that the program filling the folder is still alive.
  EXPECT_EQ(hb->get_text("last_ok"), "2026-01-01T10:00:00Z");
  // Two lines were refused, yet the pass by itself writes no error. The count reaches last_error
  // in a full `run messages`, as the test of that command shows.
  EXPECT_TRUE(hb->is_null("last_error"));
  EXPECT_FALSE(con.in_transaction());
}

// A second batch of a name done/ already holds lands beside the first.
TEST_F(Spool, ABatchNamedLikeOneInDoneIsKeptBesideIt) {
  const fs::path dir = root_ / "signal";
  fs::create_directories(dir / "done");
  write(dir / "done" / "0001.ndjson", "earlier batch\n");
  // Both 0001 and 0001.1 are taken, so the incoming batch has to become 0001.2. The number goes
  // before the extension, which keeps the file a .ndjson, and neither earlier file may be
  // overwritten.
  write(dir / "done" / "0001.1.ndjson", "the one after\n");
  const std::string body = record("+49:1").dump() + "\n";
  write(dir / "0001.ndjson", body);
  auto con = open();
  EXPECT_EQ(ingest_spool(con, cfg_, clock_), 1);
  EXPECT_FALSE(fs::exists(dir / "0001.ndjson"));
  EXPECT_EQ(slurp(dir / "done" / "0001.ndjson"), "earlier batch\n");
  EXPECT_EQ(slurp(dir / "done" / "0001.1.ndjson"), "the one after\n");
  EXPECT_EQ(slurp(dir / "done" / "0001.2.ndjson"), body);
}

TEST_F(Spool, LinkedFoldersAndUnknownFoldersAreNeverRead) {
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directories(elsewhere);
  write(elsewhere / "a.ndjson", record("x").dump() + "\n");
  fs::create_directories(root_);
  fs::create_directory_symlink(elsewhere, root_ / "whatsapp");
  fs::create_directories(root_ / "notasource");
  write(root_ / "notasource" / "a.ndjson", record("y").dump() + "\n");
  auto con = open();
  CaptureStderr();
  EXPECT_EQ(ingest_spool(con, cfg_, clock_), 0);
  // The comparison is exact: the linked source folder is reported, while the folder that belongs
  // to no known source is passed over in silence.
  EXPECT_EQ(GetCapturedStderr(), "quendo: spool whatsapp: symbolic link left in place\n");
  EXPECT_TRUE(fs::exists(elsewhere / "a.ndjson"));
  EXPECT_TRUE(fs::exists(root_ / "notasource" / "a.ndjson"));
  EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM messages"), 0);
}

TEST_F(Spool, AConfiguredRootMayItselfBeALink) {
  const fs::path real = dir_ / "real-spool";
  write(real / "signal" / "a.ndjson", record("x").dump() + "\n");
  // Links are left alone when they stand for a source folder or a batch, but the root is followed,
  // since its path comes from the configuration. The batch is then moved to done/ inside the real
  // folder.
  fs::create_directory_symlink(real, root_);
  auto con = open();
  EXPECT_EQ(ingest_spool(con, cfg_, clock_), 1);
  EXPECT_TRUE(fs::exists(real / "signal" / "done" / "a.ndjson"));
}

TEST_F(Spool, PairingMarkerAndPruning) {
  const fs::path dir = root_ / "whatsapp";
  fs::create_directories(dir / "done");
  write(dir / ".needs-pairing", "");
  write(dir / "done" / "old.ndjson", "");
  write(dir / "done" / "young.ndjson", "");
  // Ages are counted from the fixture's clock, because that is the one the pass is given. The
  // machine's own time could put both files on the same side of the limit.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(clock_.now().time_since_epoch()).count();
  // Seven days and one minute old, so it is deleted; the other file, at six days, stays. Only
  // files already in done/ are at stake here.
  set_mtime(dir / "done" / "old.ndjson", now - 7 * 86400 - 60);
  set_mtime(dir / "done" / "young.ndjson", now - 6 * 86400);
  const std::string repair =
      "whatsapp session logged out — re-pair with: ops/tarvel/tarvel -pair (scan from WhatsApp > Linked Devices)";
  auto con = open();
  ingest_spool(con, cfg_, clock_);
  EXPECT_FALSE(fs::exists(dir / "done" / "old.ndjson"));
  EXPECT_TRUE(fs::exists(dir / "done" / "young.ndjson"));
  auto hb = con.query_one("SELECT last_ok, last_error FROM heartbeats WHERE connector = 'whatsapp'");
  ASSERT_TRUE(hb);
  // There was no heartbeat row before this pass. The marker creates one with an empty last_ok, not
  // a null one, so a reader has to treat empty text as "not yet".
  EXPECT_EQ(hb->get_text("last_ok"), "");
  EXPECT_EQ(hb->get_text("last_error"), repair);

  // An earlier last_ok survives the marker; a heartbeat file clears the error.
  con.exec("UPDATE heartbeats SET last_ok = '2026-02-01T00:00:00Z' WHERE connector = 'whatsapp'");
  con.commit();
  ingest_spool(con, cfg_, clock_);
  EXPECT_EQ(con.scalar_text("SELECT last_ok FROM heartbeats WHERE connector = 'whatsapp'"), "2026-02-01T00:00:00Z");
  fs::remove(dir / ".needs-pairing");
  write(dir / ".heartbeat", "");
  set_mtime(dir / ".heartbeat", 1767261600);
  ingest_spool(con, cfg_, clock_);
  hb = con.query_one("SELECT last_ok, last_error FROM heartbeats WHERE connector = 'whatsapp'");
  // last_ok goes back from February to January here. The pass copies the file's time even when it
  // is older than the stored one; it does not keep the later of the two.
  EXPECT_EQ(hb->get_text("last_ok"), "2026-01-01T10:00:00Z");
  EXPECT_TRUE(hb->is_null("last_error"));
}

// The pass mirrors the spool's heartbeat file; it does not speak for the
// mail reader, whose folder error stays until the reader reads cleanly.
TEST_F(Spool, AMailFolderErrorSurvivesTheSpoolPassUntilTheReaderReadsCleanly) {
  const fs::path dir = root_ / "mail";
  fs::create_directories(dir);
  ordered_json mail = record("INBOX:1");
  mail["source"] = "mail";
  write(dir / "0001.ndjson", mail.dump() + "\n");
  write(dir / ".heartbeat", "");
  set_mtime(dir / ".heartbeat", 1767261600);   // 2026-01-01T10:00:00Z
  auto con = open();
  // An error from another writer is in place before the pass. The heartbeat file moves last_ok
  // forward from 2025-12-31 to 2026-01-01, but unlike the whatsapp pairing error this last_error
  // must not be cleared by it.
  con.exec("INSERT INTO heartbeats (connector, last_ok, last_error) VALUES ('mail', '2025-12-31T09:00:00Z', "
           "'folder_refused: a folder name was refused')");
  con.commit();
  ingest_spool(con, cfg_, clock_);
  auto hb = con.query_one("SELECT last_ok, last_error FROM heartbeats WHERE connector = 'mail'");
  ASSERT_TRUE(hb);
  EXPECT_EQ(hb->get_text("last_ok"), "2026-01-01T10:00:00Z");
  EXPECT_EQ(hb->opt_text("last_error"), "folder_refused: a folder name was refused");
  // With the batch already moved this pass has nothing to store, and an idle pass must not clear
  // the error either.
  ingest_spool(con, cfg_, clock_);
  EXPECT_EQ(con.scalar_text("SELECT last_error FROM heartbeats WHERE connector = 'mail'"),
            "folder_refused: a folder name was refused");
  // The reader's clean read is what clears it; the next pass keeps that.
  con.exec("UPDATE heartbeats SET last_error = NULL WHERE connector = 'mail'");
  con.commit();
  ingest_spool(con, cfg_, clock_);
  hb = con.query_one("SELECT last_ok, last_error FROM heartbeats WHERE connector = 'mail'");
  EXPECT_EQ(hb->get_text("last_ok"), "2026-01-01T10:00:00Z");
  EXPECT_TRUE(hb->is_null("last_error"));
  EXPECT_FALSE(con.in_transaction());
}

TEST_F(Spool, WithholdingCollectionLeavesTheFolderUntouched) {
  const fs::path dir = root_ / "signal";
  fs::create_directories(dir);
  write(dir / "a.ndjson", record("x").dump() + "\n");
  auto con = open();
  accounts::set_collect(con, "signal", false);
  con.commit();
  EXPECT_EQ(ingest_spool(con, cfg_, clock_), 0);
  EXPECT_TRUE(fs::exists(dir / "a.ndjson"));
  // While collection is off the pass does not even create done/. The batch waits where it is, and
  // the first pass after collection is allowed again stores it.
  EXPECT_FALSE(fs::exists(dir / "done"));
  accounts::set_collect(con, "signal", true);
  con.commit();
  EXPECT_EQ(ingest_spool(con, cfg_, clock_), 1);
  EXPECT_TRUE(fs::exists(dir / "done" / "a.ndjson"));
}

TEST_F(Spool, ImmediateInsertMakesTheLaterPassADuplicate) {
  auto con = open();
  const auto files = write_batch(read_spool_settings(cfg_), "signal", {record("1"), record("2")});
  // The same two records that were just written to the file go straight into the database. The
  // third lacks the required fields and adds nothing, without holding back the other two.
  EXPECT_EQ(ingest_records(con, "signal", {record("1"), record("2"), ordered_json{{"bad", 1}}}, clock_), 2);
  EXPECT_FALSE(con.in_transaction());
  // Both lines are now duplicates, so the pass adds no rows. The file still counts as finished and
  // goes to done/; otherwise each later pass would read it again.
  EXPECT_EQ(ingest_spool(con, cfg_, clock_), 0);
  EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM messages"), 2);
  EXPECT_TRUE(fs::exists(root_ / "signal" / "done" / files[0].filename()));
  accounts::set_collect(con, "signal", false);
  con.commit();
  // The collection setting holds on this direct way in as well, not only for the pass over the
  // folders.
  EXPECT_EQ(ingest_records(con, "signal", {record("3")}, clock_), 0);
}

TEST_F(Spool, ALockedDatabaseLeavesTheFile) {
  const fs::path dir = root_ / "signal";
  fs::create_directories(dir);
  write(dir / "a.ndjson", record("x").dump() + "\n");
  auto con = open();
  ingest_spool(con, cfg_, clock_);   // settles the folders and gate receipts first
  write(dir / "b.ndjson", record("y").dump() + "\n");
  // Waits 50 milliseconds for the lock, so the expected failure comes quickly.
  con.exec("PRAGMA busy_timeout = 50");
  auto holder = open();
  // Takes the write lock at once, without writing anything. The pass then fails on its own write,
  // must leave no transaction open on its connection, and must not move a batch whose rows were
  // not committed.
  holder.begin_immediate();
  EXPECT_THROW(ingest_spool(con, cfg_, clock_), store::SqliteError);
  EXPECT_FALSE(con.in_transaction());
  holder.rollback();
  EXPECT_TRUE(fs::exists(dir / "b.ndjson"));
  // The result is 1 and not 2, because a.ndjson was stored and moved by the first pass.
  EXPECT_EQ(ingest_spool(con, cfg_, clock_), 1);
  EXPECT_TRUE(fs::exists(dir / "done" / "b.ndjson"));
}

TEST(SpoolNote, TheRefusalCountIsReplacedAndOtherClausesKept) {
  struct Case {
    const char* note;
    const char* refusals;
    const char* expected;
  };
  // A note is a list of clauses separated by "; ". The old count is taken out wherever it stands,
  // the new one goes at the end, and an empty new count only removes the old. In the last case the
  // middle clause goes and its two neighbours are joined by a single separator.
  const Case cases[] = {
      {"", "", ""},
      {"", "2 refused line(s) in the last day", "2 refused line(s) in the last day"},
      {"2 refused line(s) in the last day", "", ""},
      {"1 refused file(s) and 3 refused line(s) in the last day", "1 refused file(s) in the last day",
       "1 refused file(s) in the last day"},
      {"pairing_required; 2 refused line(s) in the last day", "", "pairing_required"},
      {"pairing_required", "4 refused line(s) in the last day", "pairing_required; 4 refused line(s) in the last day"},
      {"batch_rejected; 1 refused file(s) in the last day; pairing_required", "",
       "batch_rejected; pairing_required"},
  };
  for (const auto& c : cases) EXPECT_EQ(with_refusals(c.note, c.refusals), c.expected) << c.note << " | " << c.refusals;
  EXPECT_FALSE(is_refusals_clause("pairing_required"));
  // The closing words alone are not enough: without a count before them the clause is not taken
  // for a refusal count, and with_refusals has no ground to drop it.
  EXPECT_FALSE(is_refusals_clause(" in the last day"));
}

TEST_F(Spool, RunMessagesConsumesTheSpool) {
  const char* build = std::getenv("KAVIO_BUILD_DIR");
  ASSERT_NE(build, nullptr);
  const fs::path dir = root_ / "signal";
  fs::create_directories(dir);
  ordered_json first = record("+49:1", "first body");
  first["is_from_me"] = "false";
  ordered_json offset = record("+49:2");
  offset["ts"] = "2026-03-01T11:00:00+01:00";
  write(dir / "0001.ndjson",
        first.dump() + "\n" + record("+49:1", "another").dump() + "\n" + offset.dump() + "\nnot json\n");
  write(dir / "0000.part", "");
  write(dir / ".heartbeat", "");
  set_mtime(dir / ".heartbeat", 1767261600);
  const fs::path outside = dir_ / "outside.ndjson";
  write(outside, record("+49:4").dump() + "\n");
  fs::create_symlink(outside, dir / "0002.ndjson");
  util::ProcessOptions opts;
  // Points the child process at the fixture's home folder, database and configuration, so the run
  // works on the files prepared above.
  opts.env = std::map<std::string, std::string>{{"HOME", dir_.string()}, {"PATH", "/usr/bin:/bin"},
                                                {"QUENDO_DB", db_}, {"QUENDO_CONFIG", cfg_path_}};
  opts.timeout = std::chrono::seconds(120);
  auto r = util::run_process({std::string(build) + "/core/kavio-core", "run", "messages"}, opts);
  ASSERT_EQ(r.exit_code, 0) << r.output << r.error_output;
  // In quiet hours a line saying the model stages rest comes first.
  EXPECT_TRUE(r.output.rfind("messages: 1 spooled-in,", 0) == 0 ||
              r.output.find("\nmessages: 1 spooled-in,") != std::string::npos)
      << r.output;
  auto con = open();
  auto rows = con.query("SELECT body, is_from_me FROM messages");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].get_text("body"), "first body");
  EXPECT_EQ(rows[0].get_int("is_from_me"), 0);
  EXPECT_TRUE(fs::exists(dir / "done" / "0001.ndjson"));
  EXPECT_TRUE(fs::exists(dir / "0000.part"));
  EXPECT_TRUE(fs::is_symlink(dir / "0002.ndjson"));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_EQ(con.scalar_text("SELECT last_ok FROM heartbeats WHERE connector = 'signal'"), "2026-01-01T10:00:00Z");
  // Refused lines stay in sight: kept with their numbers and reasons, counted in the note.
  std::vector<ordered_json> kept;
  std::istringstream in(slurp(dir / "rejected" / "0001.ndjson.lines"));
  for (std::string l; std::getline(in, l);) kept.push_back(ordered_json::parse(l));
  ASSERT_EQ(kept.size(), 2u);
  // Line numbers start at 1 and count every line of the batch, the stored one and the duplicate
  // included, so the refused ones are 3 and 4. The text is kept exactly as it came, which allows a
  // refused line to be found again in the batch.
  EXPECT_EQ(kept[0], (ordered_json{{"number", 3}, {"reason", "ts_not_utc"}, {"line", offset.dump()}}));
  EXPECT_EQ(kept[1], (ordered_json{{"number", 4}, {"reason", "invalid_json"}, {"line", "not json"}}));
  EXPECT_EQ(mode_of(dir / "rejected" / "0001.ndjson.lines"), 0600u);
  EXPECT_EQ(con.scalar_text("SELECT last_error FROM heartbeats WHERE connector = 'signal'"),
            "2 refused line(s) in the last day");
  EXPECT_NE(r.error_output.find("quendo: spool signal: 2 refused line(s) kept in " + (dir / "rejected").string()),
            std::string::npos)
      << r.error_output;
  EXPECT_TRUE(store::kv_get(con, "arrival.messages").has_value());
  // The resolve stage ran: the nameless sender waits among the unknown names.
  EXPECT_EQ(con.scalar_int("SELECT seen_count FROM quarantine WHERE surface_form = '+4915112345678' AND resolved = 0"), 1);
}

// A record of the bridge program itself (its test probe) through the job:
// the stored columns are the ones the bridge wrote, the hostile body intact.
TEST_F(Spool, ABridgeRecordThroughRunMessagesKeepsItsColumns) {
  const char* build = std::getenv("KAVIO_BUILD_DIR");
  ASSERT_NE(build, nullptr);
  const std::string pn = tobrin::types::service_constant(tobrin::types::ServiceRole::PhoneServer);
  // The sender has a device part, ":7", and the time has a fraction. Both must be gone from the
  // stored row: "100:7@" plus the server becomes "100", and 1772355903.7 becomes 09:05:03Z on
  // 2026-03-01. The chat id keeps its server.
  const std::string event = "{\"id\":\"3EB0B1\",\"chat\":\"111@" + pn + "\",\"sender\":\"100:7@" + pn +
                            "\",\"push_name\":\"Me\",\"t\":1772355903.7,\"from_me\":true,"
                            "\"conversation_hex\":\"3c623e263c2f623ee280a8220a00ff\"}\n";
  util::ProcessOptions probe_opts;
  probe_opts.stdin_mode = util::StdinMode::Text;
  probe_opts.stdin_text = event;
  probe_opts.timeout = std::chrono::seconds(60);
  auto probe = util::run_process({std::string(build) + "/ops/tarvel/tarvel_probe", "spool", (root_ / "whatsapp").string()}, probe_opts);
  ASSERT_EQ(probe.exit_code, 0) << probe.output << probe.error_output;
  // The probe has to report a written file first. Otherwise an empty folder would show up only
  // later, as a missing row after the job.
  ASSERT_EQ(probe.output.rfind("wrote message-", 0), 0u) << probe.output;
  util::ProcessOptions opts;
  opts.env = std::map<std::string, std::string>{{"HOME", dir_.string()}, {"PATH", "/usr/bin:/bin"},
                                                {"QUENDO_DB", db_}, {"QUENDO_CONFIG", cfg_path_}};
  opts.timeout = std::chrono::seconds(120);
  auto r = util::run_process({std::string(build) + "/core/kavio-core", "run", "messages"}, opts);
  ASSERT_EQ(r.exit_code, 0) << r.output << r.error_output;
  auto con = open();
  auto rows = con.query("SELECT body, ts, chat_id, sender_raw, is_from_me FROM messages WHERE source = 'whatsapp'");
  ASSERT_EQ(rows.size(), 1u) << r.output;
  // The NUL is added as a string of its own, because a string built from a plain literal would end
  // there. The last three bytes are U+FFFD in UTF-8, standing where the event had the byte ff,
  // which is not valid in UTF-8.
  EXPECT_EQ(rows[0].get_text("body"), std::string("<b>&</b>\xE2\x80\xA8\"\n") + std::string(1, '\0') + "\xEF\xBF\xBD");
  EXPECT_EQ(rows[0].get_text("ts"), "2026-03-01T09:05:03Z");
  EXPECT_EQ(rows[0].get_text("chat_id"), "111@" + pn);
  EXPECT_EQ(rows[0].get_text("sender_raw"), "100");
  EXPECT_EQ(rows[0].get_int("is_from_me"), 1);
}

}  // namespace
}  // namespace kavio::connectors::messages::spool
