/*
 * Runs the native handlers on real files in a temporary home and compares their replies and
 * refusal texts. Most tests create a NativeEnv, which points the spool root into that home, fill
 * it with write, and call a handler directly. Refusals are turned into text so that tables of
 * cases can compare them. The WhatsApp tests build a small SQLite database, the Signal test runs a
 * shell script as the program, and the last test calls the path guards without a handler.
 */
#include "mcp/native/handlers.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

#include "connectors/ingress/ingress_buffer.hpp"
#include "mcp/native/guards.hpp"
#include "tobrin/types/constants.h"
#include "util/crypto.hpp"
#include "util/json_text.hpp"
#include "util/testing.hpp"

namespace kavio::mcp::native_server::handlers {
namespace {

namespace fs = std::filesystem;

// The order of the members matters: root and env are built from home, so home has to come first.
// The session variable is given no value here; the WhatsApp test sets it itself.
struct NativeEnv {
  kavio::util::testing::TempHome home;
  fs::path root = home / "spool";
  kavio::util::testing::ScopedEnv env{{"KAVIO_NATIVE_SPOOL_ROOT", (home / "spool").string()},
                                {"KAVIO_NATIVE_WA_SESSION", std::nullopt}};
  NativeEnv() { fs::create_directories(root); }
};

// Makes missing parent folders and replaces an existing file. Binary mode keeps "\r\n" and odd
// bytes as given. The stream is a temporary that closes at the end of the statement, so the data
// is on disk before a handler reads it.
void write(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// An empty result means the call went through. Exceptions other than ToolRefusal are not caught
// and fail the test.
std::string refusal(const std::function<void()>& f) {
  try {
    f();
  } catch (const ToolRefusal& e) {
    return e.what();
  }
  return "";
}

// One cap applies to a single file and to the sum of a reply. 2 + 2 MiB fits and 5 MiB does not,
// so these cases hold only for a cap of at least 4 and under 5 MiB. With three files of 3 MiB the
// second would bring the sum to 6, so the reply ends after the first. A refused file adds nothing
// to the sum, which is why the small one after it still comes.
TEST(MessageBatches, SizeCapsAndOrder) {
  const std::size_t MiB = 1u << 20;
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::size_t>> files;
    std::vector<std::string> listed;
    std::vector<std::string> refused;   // "name:reason", among the listed
  } cases[] = {
      {"three of 3 MiB: the first only", {{"a.ndjson", 3 * MiB}, {"b.ndjson", 3 * MiB}, {"c.ndjson", 3 * MiB}},
       {"a.ndjson"}, {}},
      {"two of 2 MiB both fit", {{"a.ndjson", 2 * MiB}, {"b.ndjson", 2 * MiB}}, {"a.ndjson", "b.ndjson"}, {}},
      {"a 5 MiB file is refused and the next still comes", {{"a.ndjson", 10}, {"b.ndjson", 5 * MiB}, {"c.ndjson", 10}},
       {"a.ndjson", "b.ndjson", "c.ndjson"}, {"b.ndjson:batch_too_large"}},
      {"part files, hidden files and done/ are never listed",
       {{"a.part", 10}, {".x.ndjson", 10}, {"done/d.ndjson", 10}, {"z.ndjson", 10}}, {"z.ndjson"}, {}},
  };
  for (const auto& c : cases) {
    // A new environment for each case keeps the files of one out of the listing of the next.
    NativeEnv e;
    // A run of "x" is valid UTF-8 without a line break, so only the size decides the outcome.
    for (const auto& [name, size] : c.files) write(e.root / "whatsapp" / name, std::string(size, 'x'));
    Json r = message_batches(Json{{"source", "whatsapp"}});
    std::vector<std::string> names, refused;
    for (const auto& b : r["batches"]) {
      names.push_back(b["name"]);
      if (b.contains("refused")) {
        refused.push_back(b["name"].get<std::string>() + ":" + b["refused"].get<std::string>());
        EXPECT_FALSE(b.contains("lines")) << c.name;
      }
    }
    EXPECT_EQ(names, c.listed) << c.name;
    EXPECT_EQ(refused, c.refused) << c.name;
  }
}

TEST(MessageBatches, NonFilesAheadOfABatchNeverStarveIt) {
  NativeEnv e;
  const fs::path dir = e.root / "whatsapp";
  fs::create_directories(dir);
  // Sixteen dangling links match the default limit of 16 and sort before the real batch. If they
  // counted, d.ndjson would not be reached.
  for (int i = 0; i < 16; ++i) fs::create_symlink(e.home / "gone", dir / ("a" + std::to_string(100 + i) + ".ndjson"));
  // Opening a FIFO for reading waits for a writer, so the handler has to pass over it by its type
  // before it opens anything; otherwise this test would hang.
  ASSERT_EQ(::mkfifo((dir / "b-fifo.ndjson").c_str(), 0600), 0);
  fs::create_directories(dir / "c-folder.ndjson");
  write(dir / "d.ndjson", "{}\n");
  // The second run has room for one batch only, so a single counted non-file would already push
  // d.ndjson out.
  for (Json args : {Json{{"source", "whatsapp"}}, Json{{"source", "whatsapp"}, {"limit", 1}}}) {
    Json r = message_batches(args);
    ASSERT_EQ(r["batches"].size(), 1u) << args.dump();
    EXPECT_EQ(r["batches"][0]["name"], "d.ndjson");
  }
}

TEST(MessageBatches, AnInvalidUtf8FileIsRefusedWithItsDigestAndNoLines) {
  NativeEnv e;
  // The byte 0xff cannot occur in UTF-8.
  const std::string bad = "\xff\xfe\n";
  write(e.root / "signal" / "a.ndjson", bad);
  write(e.root / "signal" / "b.ndjson", "{}\n");
  Json r = message_batches(Json{{"source", "signal"}, {"limit", 2}});
  ASSERT_EQ(r["batches"].size(), 2u);
  // Comparing the whole object also shows that the refused entry has no "lines" key. The digest
  // lets the core tell which bytes were refused.
  EXPECT_EQ(r["batches"][0], (Json{{"name", "a.ndjson"}, {"sha256", util::sha256_hex(bad)}, {"refused", "batch_not_utf8"}}));
  EXPECT_EQ(r["batches"][1]["lines"], Json::array({"{}"}));
  Json one = message_batches(Json{{"source", "signal"}, {"limit", 1}});
  ASSERT_EQ(one["batches"].size(), 1u) << "a refused file counts against the limit";
}

TEST(MessageBatches, LinesDigestsAndMarkers) {
  NativeEnv e;
  // Mixes both line endings and a two-byte character. The "\r" is cut from the line but stays in
  // the digest, which covers the file's bytes. The final "\n" does not produce an empty third
  // line.
  const std::string data = "{\"a\":1}\r\n{\"b\":\"\xc3\xa9\"}\n";
  write(e.root / "mail" / "1.ndjson", data);
  write(e.root / "mail" / ".needs-pairing", "");
  Json r = message_batches(Json{{"source", "mail"}, {"limit", 1}});
  EXPECT_EQ(r["source"], "mail");
  ASSERT_EQ(r["batches"].size(), 1u);
  EXPECT_EQ(r["batches"][0]["sha256"], util::sha256_hex(data));
  EXPECT_EQ(r["batches"][0]["lines"], Json::array({"{\"a\":1}", "{\"b\":\"\xc3\xa9\"}"}));
  // No heartbeat file exists yet, which reads as null and not as an error.
  EXPECT_TRUE(r["last_ok"].is_null());
  EXPECT_TRUE(r["needs_pairing"].get<bool>());

  write(e.root / "mail" / ".heartbeat", "");
  // Sets access and modification time; the handler reports the second, in whole seconds.
  struct timespec times[2] = {{1767225600, 0}, {1767225600, 0}};  // 2026-01-01T00:00:00Z
  ASSERT_EQ(::utimensat(AT_FDCWD, (e.root / "mail" / ".heartbeat").c_str(), times, 0), 0);
  EXPECT_EQ(message_batches(Json{{"source", "mail"}})["last_ok"], "2026-01-01T00:00:00Z");

  // The signal folder was not created. A source without a folder gives an empty reply, not a
  // refusal.
  Json empty = message_batches(Json{{"source", "signal"}});
  EXPECT_EQ(empty["batches"], Json::array());
  EXPECT_TRUE(empty["last_ok"].is_null());
  EXPECT_FALSE(empty["needs_pairing"].get<bool>());
}

TEST(MessageBatches, Refusals) {
  NativeEnv e;
  // 0 and 33 lie just outside the range 1 to 32. A limit given as text is refused and not
  // converted, and the empty object lacks the source.
  for (Json args : {Json{{"source", "whatsapp"}, {"limit", 0}}, Json{{"source", "whatsapp"}, {"limit", 33}},
                    Json{{"source", "sms"}}, Json{{"source", "mail"}, {"limit", "2"}}, Json::object()})
    EXPECT_EQ(refusal([&] { message_batches(args); }), "Unsupported source or batch limit") << args.dump();
  fs::create_directories(e.home / "elsewhere");
  // A linked source folder refuses the whole call, while a linked file inside a real folder,
  // tested below, is only left out.
  fs::create_directory_symlink(e.home / "elsewhere", e.root / "whatsapp");
  EXPECT_EQ(refusal([&] { message_batches(Json{{"source", "whatsapp"}}); }), "Symlink source refused");
  write(e.home / "outside.ndjson", "{}\n");
  fs::create_directories(e.root / "mail");
  fs::create_symlink(e.home / "outside.ndjson", e.root / "mail" / "a.ndjson");
  write(e.root / "mail" / "b.ndjson", "{}\n");
  Json r = message_batches(Json{{"source", "mail"}});
  ASSERT_EQ(r["batches"].size(), 1u) << "a linked batch is left out, later ones still come";
  EXPECT_EQ(r["batches"][0]["name"], "b.ndjson");
}

// Taken from the library's constant, so the test data and the code under test use the same server
// part.
std::string phone_server() { return tobrin::types::service_constant(tobrin::types::ServiceRole::PhoneServer); }

// Replaces every "@PS" by "@" and the phone-number server part.
std::string ps(std::string s) {
  // Each pass removes one "@PS" and searches again from the start. It ends because the inserted
  // server part does not itself begin with "PS".
  for (std::size_t at; (at = s.find("@PS")) != std::string::npos;) s.replace(at, 3, "@" + phone_server());
  return s;
}

// A session database in the reader's table layout.
void make_session(const fs::path& path, std::vector<std::string> devices) {
  // The devices are converted here, the fixed SQL further down, before the devices are appended to
  // it.
  for (auto& d : devices) d = ps(d);
  sqlite3* db = nullptr;
  // An ASSERT returns from this helper only; the calling test goes on. It also needs the helper to
  // return void. sqlite3_open creates a missing file, but CREATE TABLE fails on an existing
  // session, so callers remove the old file first.
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // The two contacts belong to different owners: Ann to the address with device suffix ":7", Bo to
  // the same number without it. The device filter is tested on that difference.
  std::string sql =
      "CREATE TABLE tobrin_device (jid TEXT);"
      "CREATE TABLE tobrin_contacts (our_jid TEXT, their_jid TEXT, first_name TEXT, full_name TEXT, push_name TEXT,"
      " business_name TEXT);"
      "CREATE TABLE tobrin_lid_map (lid TEXT, pn TEXT);"
      "INSERT INTO tobrin_contacts VALUES ('491700000001:7@PS', 'a@PS', 'Ann', 'Ann A', NULL,"
      " NULL);"
      "INSERT INTO tobrin_contacts VALUES ('491700000001@PS', 'b@PS', 'Bo', NULL, 'bo', NULL);"
      "INSERT INTO tobrin_lid_map VALUES ('123@lid', '491700000002@PS');";
  sql = ps(sql);
  for (const auto& d : devices) sql += "INSERT INTO tobrin_device VALUES ('" + d + "');";
  // Runs all the statements in the text, one after another.
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

// Two folder trees cover both modes: health is walked with its subfolders, phone is read flat. The
// files in ingested and rejected, at the top or deeper, must not appear in the walk, and neither
// may notes.txt.
TEST(SensorFiles, RefusalsWalksAndPages) {
  NativeEnv e;
  const fs::path health = e.home / "health", phone = e.home / "phone";
  write(health / "b.json", "{}");
  write(health / "day" / "a.json", "[]");
  write(health / "ingested" / "old.json", "{}");
  write(health / "day" / "ingested" / "older.json", "{}");
  write(health / "rejected" / "big.json", "{}");
  write(health / "notes.txt", "x");
  write(phone / "2.json", "{}");
  write(phone / "1.json", "{}");
  write(phone / ".tmp.json", "{}");
  write(phone / "sub" / "3.json", "{}");
  auto call = [&](const char* source, const fs::path& root, bool recursive, Json limit) {
    Json args = {{"source", source}, {"roots", Json::array({root.string()})}, {"recursive", recursive}};
    // A null limit is left out of the arguments, so the handler's default of 128 applies.
    if (!limit.is_null()) args["limit"] = limit;
    return sensor_files(args);
  };
  // 129 is one over the maximum. JSON true is not an integer and must not pass as 1.
  for (Json limit : {Json(0), Json(129), Json("5"), Json(true)})
    EXPECT_EQ(refusal([&] { call("phone", phone, false, limit); }), "Unsupported sensor source or page size") << limit;
  EXPECT_EQ(refusal([&] { call("mail", phone, false, nullptr); }), "Unsupported sensor source or page size");
  auto names = [](const Json& reply) {
    std::vector<std::string> out;
    for (const auto& f : reply["files"]) out.push_back(fs::path(f["path"].get<std::string>()).filename().string());
    return out;
  };
  const Json walk = call("health", health, true, 32);
  EXPECT_EQ(names(walk), (std::vector<std::string>{"b.json", "a.json"}));   // path order: b.json < day/a.json
  EXPECT_EQ(walk["has_more"], false);
  const auto& first = walk["files"][0];
  EXPECT_EQ(first["sha256"], util::sha256_hex("{}"));
  EXPECT_EQ(first["content_b64"], "e30=");
  EXPECT_EQ(first["size"], 2);
  // Two visible files and a limit of 1: the lower name is returned and has_more reports the other.
  // The hidden file and the one in sub do not count.
  const Json flat = call("phone", phone, false, 1);
  EXPECT_EQ(names(flat), (std::vector<std::string>{"1.json"}));
  EXPECT_EQ(flat["has_more"], true);
  EXPECT_EQ(names(call("phone", phone, false, nullptr)), (std::vector<std::string>{"1.json", "2.json"}));
  // A file over the cap is listed without content; its neighbours are read.
  write(phone / "0.json", std::string(guards::MAX_FILE_BYTES + 1, ' '));
  // "0.json" sorts before the others and is one byte over the cap, so the entry after it shows
  // that reading goes on past an oversized file.
  const Json big = call("phone", phone, false, nullptr);
  EXPECT_EQ(big["files"][0]["too_large"], true);
  EXPECT_FALSE(big["files"][0].contains("content_b64"));
  EXPECT_EQ(big["files"][1]["content_b64"], "e30=");
}

TEST(WhatsappContacts, DevicesAccountAndFiltering) {
  NativeEnv e;
  const fs::path session = e.home / "session.db";
  e.env.set("KAVIO_NATIVE_WA_SESSION", session.string());
  // The variable names a file that does not exist yet. That gives an empty reply without an
  // account_id key. Comparing the dumped text checks the order of the keys too.
  EXPECT_EQ(whatsapp_contacts(Json::object()).dump(), R"({"contacts":[],"lid_to_pn":{}})");

  // With no device in the table nothing is filtered: both owners' contacts come back and the
  // account is empty. The mapping loses its server parts on both sides.
  make_session(session, {});
  Json all = whatsapp_contacts(Json::object());
  EXPECT_EQ(all["contacts"].size(), 2u);
  EXPECT_EQ(all["account_id"], "");
  EXPECT_EQ(all["lid_to_pn"].dump(), R"({"123":"491700000002"})");

  fs::remove(session);
  // The contacts are matched on the full device address, so only Ann remains. The reported account
  // drops the ":7": "491700000001:7" becomes "491700000001".
  make_session(session, {"491700000001:7@PS"});
  Json one = whatsapp_contacts(Json::object());
  EXPECT_EQ(one["account_id"], ps("491700000001@PS"));
  ASSERT_EQ(one["contacts"].size(), 1u);
  EXPECT_EQ(one["contacts"][0].dump(),
            ps(R"({"their_jid":"a@PS","first_name":"Ann","full_name":"Ann A","push_name":null,"business_name":null})"));

  fs::remove(session);
  // With two devices there is no telling whose contacts are meant, so the handler refuses and does
  // not pick one.
  make_session(session, {"1@PS", "2@PS"});
  EXPECT_EQ(refusal([] { whatsapp_contacts(Json::object()); }), "Ambiguous WhatsApp reader account");

  fs::remove(session);
  make_session(session, {});
  // The link leads to a database that would read well, so the empty reply comes from the link
  // itself: a linked session is treated like a missing one.
  fs::rename(session, e.home / "real.db");
  fs::create_symlink(e.home / "real.db", session);
  EXPECT_EQ(whatsapp_contacts(Json::object()).dump(), R"({"contacts":[],"lid_to_pn":{}})");
}

// The digest is passed in, not computed, so that a case can store a wrong one.
std::string envelope_text(const std::string& kind, const std::string& id, const Json& payload,
                          const std::string& sha) {
  return Json{{"kind", kind}, {"batch_id", id}, {"sha256", sha}, {"payload", payload}}.dump();
}

TEST(IngressBatch, PicksTheEnvelopeAndChecksItsIntegrity) {
  // "b" stands before "a" on purpose. The digest is taken over the canonical text, while the reply
  // has to return the payload in its stored order, or the dumps below would differ.
  const Json payload = {{"b", 1}, {"a", "\xc3\xa9"}};
  const std::string digest =
      util::sha256_hex(util::json_text(payload, util::JsonForm::Canonical, util::NonAscii::Keep));
  // A published file is named batch id, dash, digest and ".json"; a staged one has a leading dot
  // and ".pending.json". The digest in the name, the one stored inside and the one of the payload
  // must agree, and so must the kind. A mismatch is an integrity failure; a missing, doubled or
  // unreadable envelope is unavailable. An empty "refused" marks a case that must succeed.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // name, content
    const char* refused;
  } cases[] = {
      {"published", {{"b1-" + digest + ".json", envelope_text("observations", "b1", payload, digest)}}, ""},
      {"staged only", {{".b1-" + digest + ".pending.json", envelope_text("observations", "b1", payload, digest)}}, ""},
      {"published wins over staged",
       {{"b1-" + digest + ".json", envelope_text("observations", "b1", payload, digest)},
        {".b1-" + std::string(64, '0') + ".pending.json", "junk"}},
       ""},
      {"two published", {{"b1-" + digest + ".json", "{}"}, {"b1-" + std::string(64, 'a') + ".json", "{}"}},
       "Ingress attempt unavailable"},
      {"none", {}, "Ingress attempt unavailable"},
      {"stored digest differs",
       {{"b1-" + digest + ".json", envelope_text("observations", "b1", payload, std::string(64, 'f'))}},
       "Ingress attempt integrity failure"},
      {"name carries another digest",
       {{"b1-" + std::string(64, 'e') + ".json", envelope_text("observations", "b1", payload, digest)}},
       "Ingress attempt integrity failure"},
      {"another kind inside",
       {{"b1-" + digest + ".json", envelope_text("companion-senses", "b1", payload, digest)}},
       "Ingress attempt integrity failure"},
      {"not JSON", {{"b1-" + digest + ".json", "{"}}, "Ingress attempt unavailable"},
      {"no payload", {{"b1-" + digest + ".json", "{\"kind\":\"observations\"}"}}, "Ingress attempt unavailable"},
  };
  for (const auto& c : cases) {
    NativeEnv e;
    // Created for each case, so that the case without files is refused for the missing envelope
    // and not for a missing folder.
    fs::create_directories(e.root / "native-ingress" / "observations");
    for (const auto& [name, content] : c.files) write(e.root / "native-ingress" / "observations" / name, content);
    const Json args = {{"kind", "observations"}, {"batch_id", "b1"}};
    if (*c.refused) {
      EXPECT_EQ(refusal([&] { ingress_batch(args); }), c.refused) << c.name;
      continue;
    }
    Json r = ingress_batch(args);
    EXPECT_EQ(r.dump(), Json({{"kind", "observations"}, {"batch_id", "b1"}, {"sha256", digest}, {"payload", payload}})
                            .dump())
        << c.name;
  }
}

TEST(IngressBatch, ReadsWhatTheIngressBufferPublished) {
  NativeEnv e;
  const Json payload = {{"obs", Json::array({1, 2})}, {"name", "\xc3\xa9"}};
  // Writes through the real buffer instead of a handmade envelope, so the test fails if writer and
  // reader drift apart in file name, folder or digest.
  auto [path, sha] = connectors::ingress_buffer::put(e.root, "companion-conversations", "c_1", payload);
  Json r = ingress_batch(Json{{"kind", "companion-conversations"}, {"batch_id", "c_1"}});
  EXPECT_EQ(r["sha256"], sha);
  EXPECT_EQ(connectors::ingress_buffer::digest(r["payload"]), sha);
  EXPECT_EQ(r["payload"]["obs"], Json::array({1, 2}));
  EXPECT_TRUE(fs::exists(path)) << "the file stays until the core acknowledges it";
}

TEST(IngressBatch, IdentityAndFolderRefusals) {
  NativeEnv e;
  // An unknown kind, a batch id that would climb out of the folder, one of 101 characters and a
  // missing one all get the same text.
  for (Json args : {Json{{"kind", "other"}, {"batch_id", "b1"}}, Json{{"kind", "observations"}, {"batch_id", "../x"}},
                    Json{{"kind", "observations"}, {"batch_id", std::string(101, 'a')}},
                    Json{{"kind", "observations"}}})
    EXPECT_EQ(refusal([&] { ingress_batch(args); }), "Invalid ingress identity") << args.dump();
  // No folder for the kind exists yet. The caller sees the same refusal as for a missing envelope,
  // and again below when the folder is a link.
  EXPECT_EQ(refusal([] { ingress_batch(Json{{"kind", "observations"}, {"batch_id", "b1"}}); }),
            "Ingress attempt unavailable");
  fs::create_directories(e.home / "other");
  fs::create_directories(e.root / "native-ingress");
  fs::create_directory_symlink(e.home / "other", e.root / "native-ingress" / "observations");
  EXPECT_EQ(refusal([] { ingress_batch(Json{{"kind", "observations"}, {"batch_id", "b1"}}); }),
            "Ingress attempt unavailable");
}

TEST(SignalReceive, UnconfiguredAndConfiguredRuns) {
  NativeEnv e;
  // The account is quoted so that YAML reads it as text and keeps the plus sign. The program's
  // path leads nowhere, which counts as not configured.
  write(e.home / "config.yaml", "messages:\n  signal:\n    account: \"+4915\"\n    signal_cli_path: " +
                                    (e.home / "missing").string() + "\n");
  e.env.set("QUENDO_CONFIG", (e.home / "config.yaml").string());
  EXPECT_EQ(signal_receive(Json::object()).dump(), R"({"received":0,"configured":false})");

  const fs::path cli = e.home / "signal-cli";
  // The script prints one envelope and one line that is not JSON. The expected count of 1 shows
  // that noise is skipped and does not fail the run.
  write(cli,
        "#!/bin/sh\n"
        "echo '{\"envelope\":{\"sourceNumber\":\"+4917\",\"timestamp\":1767225600000,"
        "\"dataMessage\":{\"message\":\"hi\"}}}'\n"
        "echo 'noise'\n");
  fs::permissions(cli, fs::perms::owner_all);
  write(e.home / "config.yaml", "messages:\n  signal:\n    account: \"+4915\"\n    signal_cli_path: " + cli.string() +
                                    "\n");
  EXPECT_EQ(signal_receive(Json::object()).dump(), R"({"received":1,"configured":true})");
  int batches = 0;
  for (const auto& f : fs::directory_iterator(e.root / "signal"))
    if (f.path().extension() == ".ndjson") ++batches;
  EXPECT_EQ(batches, 1);
  // A run that writes a batch leaves a heartbeat as well, not only a quiet run.
  EXPECT_TRUE(fs::exists(e.root / "signal" / ".heartbeat"));

  // Overwriting keeps the file's mode, so the script can still be run and the refusal comes from
  // exit code 3.
  write(cli, "#!/bin/sh\nexit 3\n");
  EXPECT_EQ(refusal([] { signal_receive(Json::object()); }), "Signal receive failed");
}

TEST(MailTools, CursorsAndUidsAreCheckedBeforeAnyRead) {
  // No environment or config is set up, because these values have to be refused before either is
  // needed.
  for (const Json& cursor : {Json(-1), Json(true), Json("3"), Json(1.5)})
    EXPECT_EQ(refusal([&] { mail_page(Json{{"folder", "INBOX"}, {"cursor", cursor}, {"validity", ""}, {"now", ""}}); }),
              "Invalid cursor")
        << cursor.dump();
  // Zero is refused here although it is a valid cursor. true must not pass as UID 1.
  for (const Json& uid : {Json(0), Json(-4), Json(true), Json(false), Json("7"), Json(nullptr)})
    EXPECT_EQ(refusal([&] { mail_message(Json{{"folder", "INBOX"}, {"uid", uid}, {"validity", "7"}, {"now", ""}}); }),
              "Invalid message UID")
        << uid.dump();
}

TEST(FileGuards, RootsContainmentAndBoundedReads) {
  kavio::util::testing::TempDir d;
  fs::create_directories(d / "root/sub");
  write(d / "root/sub/f.txt", "hello");
  write(d / "out.txt", "x");
  // One link stands for a linked root; the other lies inside the root and leads to a file outside
  // it.
  fs::create_symlink(d / "root", d / "link");
  fs::create_symlink(d / "out.txt", d / "root/escape.txt");

  EXPECT_EQ(refusal([] { guards::approved_roots(Json("x")); }), "Invalid source roots");
  // 33 roots are too many. An empty string, a relative path and a linked root each refuse the call
  // as well, the first with a text of its own.
  EXPECT_EQ(refusal([] { guards::approved_roots(Json(std::vector<std::string>(33, "/"))); }), "Invalid source roots");
  EXPECT_EQ(refusal([] { guards::approved_roots(Json::array({""})); }), "Invalid source root");
  EXPECT_EQ(refusal([] { guards::approved_roots(Json::array({"relative"})); }), "Unavailable source root");
  EXPECT_EQ(refusal([&] { guards::approved_roots(Json::array({(d / "link").string()})); }), "Unavailable source root");
  // The missing folder is dropped without a refusal, and the same root with a trailing slash is
  // merged, which leaves one.
  auto roots = guards::approved_roots(Json::array({(d / "root").string(), (d / "missing").string(),
                                                   (d / "root/").string()}));
  ASSERT_EQ(roots.size(), 1u);

  EXPECT_TRUE(guards::within(d / "root/sub/f.txt", roots));
  EXPECT_FALSE(guards::within(d / "out.txt", roots));
  // The link's own path lies in the root, but its target does not, and the target decides. The
  // next check shows that a folder inside the root does not pass either, only files do.
  EXPECT_FALSE(guards::within(d / "root/escape.txt", roots));
  EXPECT_FALSE(guards::within(d / "root/sub", roots));

  // The limit is inclusive: "hello" has five bytes and is read at 5 but refused at 4. sensor_files
  // compares both refusal texts below, so they have to stay as they are.
  EXPECT_EQ(guards::read_file(d / "root/sub/f.txt", roots, 5), "hello");
  EXPECT_EQ(refusal([&] { guards::read_file(d / "root/sub/f.txt", roots, 4); }), "Source file exceeds limit");
  EXPECT_EQ(refusal([&] { guards::read_file(d / "root/sub/f.txt", roots, 0); }), "Source file unavailable");
  EXPECT_EQ(refusal([&] { guards::read_file(d / "root/escape.txt", roots, 10); }), "Source file unavailable");
}

}  // namespace
}  // namespace kavio::mcp::native_server::handlers
