// The phone's sensor batches and reviewed recordings, sealed as the phone
// seals them, landed through the ingress coordinator and the program's own
// native server.
#include "companion/conversations.hpp"
#include "companion/senses.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "commitments/projectors.hpp"
#include "companion/envelope.hpp"
#include "companion/keys.hpp"
#include "companion/service.hpp"
#include "mcp/ingress.hpp"
#include "mcp/native_sources.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "util/testing.hpp"

namespace kavio::companion {
namespace {

using json = nlohmann::ordered_json;

// Shared fixture for both suites below: a fresh database copy, a config file and one phone already
// paired. Tests hand sealed envelopes to receive, so they go through opening, the pair lookup and
// the branch for their kind just as a phone's message does.
class CompanionIntake : public ::testing::Test {
 protected:
  // Pairing is done here because receive refuses any other kind while the pair is still pending,
  // so no test could send a reading or a recording before it.
  void SetUp() override {
    mcp::native_sources::set_native_command(KAVIO_CORE);
    // The temporary stream closes at the end of this statement, so the file is complete before
    // anything reads it. Its spool directory is the one held in cfg, which keeps code that loads
    // the file and code that is handed cfg on the same spool.
    std::ofstream(cfg_path) << "timezone: UTC\nmessages:\n  spool_dir: " << (dir.path() / "spool").string() << "\n";
    offer = create_pair(con, clock, keys, "iCloud.app.kavio.desktop");
    // The offer is JSON and carries the key as base64, while seal needs the decoded bytes.
    key = *base64_decode_strict(offer["key"].get<std::string>());
    pair = offer["pair_id"].get<std::string>();
    EXPECT_EQ(send({{"kind", "pair"}, {"token", offer["token"]}}, "pair-1")["paired"], true);
  }
  // Seals with revision 1 and direction "up", the direction receive expects when it opens an
  // envelope. The id becomes the message id, so calling this twice with the same id and body plays
  // a retransmission, and a new id plays a new message.
  json send(const json& plain, const std::string& id) {
    return receive(con, cfg, clock, keys, seal(key, plain, pair, id, 1, "up"), chat);
  }
  // Returns the exception's text, or an empty string when nothing was thrown, so comparing with ""
  // asserts acceptance.
  std::string error_of(const std::function<void()>& f) {
    try {
      f();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
  // Dereferences the result, so the query must yield a non-null integer. COUNT does, and one test
  // also fetches a row id this way.
  long long count(const std::string& sql) { return *con.scalar_int(sql); }

  // Declared first because the config path, the environment and the database below are initialised
  // from it. Members are destroyed in reverse order, so the directory outlives the open database.
  kavio::util::testing::TempDir dir;
  std::string cfg_path = (dir.path() / "config.yaml").string();
  kavio::util::testing::ScopedEnv env{{"QUENDO_CONFIG", cfg_path},
                                {"HOME", dir.path().string()},
                                {"KAVIO_NATIVE_SPOOL_ROOT", std::nullopt}};
  store::Db con = store::Db::open(store::testing::fresh_db_copy(dir.path()));
  // Noon on 10 March 2026 is the reference for the record times below: 11:59 is one minute old and
  // 12:06 is six minutes ahead.
  util::FixedClock clock{*util::parse_iso_utc("2026-03-10T12:00:00Z")};
  json cfg{{"timezone", "UTC"}, {"messages", {{"spool_dir", (dir.path() / "spool").string()}}}};
  MemoryKeyStore keys;
  json offer;
  std::string key, pair;
  ChatCall chat = [](const std::string&, const std::string&) { return json{{"reply", "-"}}; };
};

// A record whose parts agree: 441000 frames at 44100 per second are 10 seconds, exactly the span
// from ts to end, and the three fractions add up to 1. Changing frames alone breaks the duration
// rule.
json acoustic(const std::string& id, double frames = 441000) {
  return json{{"id", id},
              {"ts", "2026-03-10T11:00:00Z"},
              {"end", "2026-03-10T11:00:10Z"},
              {"type", "acoustic"},
              {"input", "built_in"},
              {"frames", frames},
              {"values",
               {{"rms_dbfs", -40}, {"peak_dbfs", -20}, {"variation_db", 3}, {"low_fraction", 0.2},
                {"mid_fraction", 0.5}, {"high_fraction", 0.3}}},
              {"version", 1},
              {"channels", 1},
              {"sample_rate", 44100},
              {"capture_consent", true}};
}

// One minute old by the fixed clock unless a time is given. The latitude 52.5 doubles as the
// marker that later tests search for in the inbox row and the log.
json location(const std::string& id, const std::string& ts = "2026-03-10T11:59:00Z") {
  return json{{"id", id}, {"ts", ts}, {"type", "location"}, {"lat", 52.5}, {"lon", 13.4}, {"accuracy", 12}};
}

class companion_senses : public CompanionIntake {};

TEST_F(companion_senses, AdmissionRefusesWholeMessages) {
  // 257 records are one more than MAX_RECORDS. Erasing the last one leaves exactly 256, which
  // shows that the limit itself is still accepted.
  json many = json::array();
  for (int i = 0; i < 257; ++i) many.push_back(location("l" + std::to_string(i)));
  EXPECT_EQ(error_of([&] { senses::admitted_records(con, many, clock); }), "Sensor batch is too large");
  many.erase(many.size() - 1);
  EXPECT_EQ(senses::admitted_records(con, many, clock).records.size(), 256u);
  json no_consent = acoustic("a");
  no_consent["capture_consent"] = false;
  json extra = acoustic("a");
  extra["note"] = "x";
  // Every case is sent as a batch of one, so the error can come from no other record. 600000
  // frames would last about 13.6 seconds against a stated 10, while 441000 match.
  const struct {
    const char* name;
    json record;
    // Empty where the record must be admitted.
    std::string error;
  } cases[] = {
      {"consent false", no_consent, "Invalid acoustic capture contract"},
      {"extra field", extra, "Invalid acoustic capture contract"},
      {"600000 frames", acoustic("a", 600000), "Capture duration disagrees with frame count"},
      {"441000 frames", acoustic("a", 441000), ""},
      {"unknown type", json{{"id", "x"}, {"ts", "2026-03-10T11:00:00Z"}, {"type", "smell"}}, "Unsupported sensor type"},
      {"not an object", json(3), "Invalid sensor record"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of([&] { senses::admitted_records(con, json::array({c.record}), clock); }), c.error) << c.name;
  // A refused message stores nothing.
  EXPECT_EQ(error_of([&] { send({{"kind", "senses"}, {"records", json::array({extra})}}, "m-bad"); }),
            "Invalid acoustic capture contract");
  EXPECT_EQ(count("SELECT COUNT(*) FROM companion_inbox WHERE id = 'm-bad'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sensor_measurements"), 0);
}

TEST_F(companion_senses, SwitchedOffRecordsAreDroppedAndTheRestLandOnce) {
  // The microphone switch governs the acoustic records. Location has no row here and is still
  // admitted, so two of the three records are refused and one is written.
  con.exec("INSERT INTO source_permissions (source, collect, derive, proactive) VALUES ('microphone', 0, 0, 0)");
  con.commit();
  const json msg = {{"kind", "senses"}, {"records", json::array({acoustic("a1"), acoustic("a2"), location("l1")})}};
  const json r = send(msg, "m-1");
  EXPECT_EQ(r["inserted"], 1);
  EXPECT_EQ(r["rejected"], 2);
  EXPECT_EQ(r["state"], "done");
  const auto ping = *con.query_one("SELECT tid, \"trigger\", raw FROM location_pings");
  EXPECT_EQ(ping.get_text("tid"), "companion:" + pair);
  EXPECT_EQ(ping.get_text("trigger"), "companion");
  EXPECT_EQ(count("SELECT COUNT(*) FROM sensor_measurements WHERE kind = 'location'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sensor_measurements WHERE kind = 'acoustic'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM delivery_queue WHERE kind = 'ack'"), 1);
  // The inbox keeps the digest record only.
  const std::string stored = *con.scalar_text("SELECT payload_json FROM companion_inbox WHERE id = 'm-1'");
  // Looks for the latitude, which would appear if the record itself had been stored.
  EXPECT_EQ(stored.find("52.5"), std::string::npos) << stored;
  EXPECT_NE(stored.find("\"batch_id\""), std::string::npos);
  // The repeat must return the first result unchanged, and the counts after it show that neither a
  // second ping nor a second ack was added.
  EXPECT_EQ(send(msg, "m-1"), r);
  EXPECT_EQ(count("SELECT COUNT(*) FROM location_pings"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM delivery_queue WHERE kind = 'ack'"), 1);
  // The same record id in a later batch is skipped and not counted.
  EXPECT_EQ(send({{"kind", "senses"}, {"records", json::array({location("l1")})}}, "m-2")["inserted"], 0);
}

TEST_F(companion_senses, ARecordBreakingItsRulesIsSkippedAlone) {
  // Four records, one of them bad: "ahead" lies six minutes past the clock and is refused, while
  // the location, the sleep interval and the open visit are written. That gives 3 inserted and 1
  // rejected.
  const json records = json::array({location("ahead", "2026-03-10T12:06:00Z"), location("ok"),
                                    json{{"id", "sleep"}, {"ts", "2026-03-09T23:00:00Z"}, {"end", "2026-03-10T06:30:00Z"},
                                         {"type", "health"}, {"metric", "sleep_asleep"}, {"value", 3}},
                                    json{{"id", "v"}, {"ts", "2026-03-10T10:00:00Z"}, {"type", "visit"}, {"lat", 52.5},
                                         {"lon", 13.4}, {"arrival", "2026-03-10T10:00:00Z"}}});
  const json r = send({{"kind", "senses"}, {"records", records}}, "m-3");
  EXPECT_EQ(r["inserted"], 3);
  EXPECT_EQ(r["rejected"], 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM location_pings"), 1);
  // The stored sleep value comes from the interval, not from the 3 that was sent: 23:00 to 06:30
  // is 7.5 hours.
  EXPECT_DOUBLE_EQ(con.query_one("SELECT value FROM health_samples WHERE metric = 'sleep_asleep'")->get_double("value"),
                   7.5);
  // The visit again with its departure: one row, its end the departure.
  json visit = records[3];
  // Unlike a repeated location, a visit that returns under its id with a departure counts as
  // written, because it completes the row that is already there.
  visit["departure"] = "2026-03-10T11:00:00Z";
  EXPECT_EQ(send({{"kind", "senses"}, {"records", json::array({visit})}}, "m-4")["inserted"], 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM visits"), 1);
  EXPECT_EQ(*con.scalar_text("SELECT ts_end FROM visits"), "2026-03-10T11:00:00Z");
}

// Each reading refused by its rules is counted for its source with its
// reason code, and the log names the code, never the record.
TEST_F(companion_senses, RefusedRecordsAreCountedForTheirSourceByReason) {
  json far = location("far");
  // Latitude ends at 90, so 91 yields bad_sensor_value.
  far["lat"] = 91;
  json undated = location("undated");
  // No zone suffix, so the instant is ambiguous and the reason is bad_timestamp.
  undated["ts"] = "2026-03-10T11:00:00";
  json nameless = location("");
  // The end is one hour before the start, which gives bad_health_interval although the metric and
  // the value are fine.
  const json backwards = {{"id", "h"},      {"ts", "2026-03-10T10:00:00Z"},   {"end", "2026-03-10T09:00:00Z"},
                          {"type", "health"}, {"metric", "steps"}, {"value", 3}};
  // An unknown metric whose name is also the word that must not turn up in the log.
  const json smell = {{"id", "m"}, {"ts", "2026-03-10T10:00:00Z"}, {"type", "health"}, {"metric", "smell"}, {"value", 1}};
  const json records = json::array({location("ahead", "2026-03-12T12:00:00Z"), far, undated, nameless, backwards,
                                    smell, location("ok")});
  ::testing::internal::CaptureStderr();
  const json r = send({{"kind", "senses"}, {"records", records}}, "m-5");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r["inserted"], 1);
  // Four location records and two health records are refused; the totals per source below must add
  // up to this.
  EXPECT_EQ(r["rejected"], 6);
  auto counted = [&](const std::string& source) {
    return json::parse(*con.scalar_text("SELECT value FROM sys_kv WHERE key = ?", {"sense.refused." + source}));
  };
  const json location_counts = counted("location");
  EXPECT_EQ(location_counts["total"], 4);
  // ordered_json compares objects in key order, so this checks the order too: the reasons stand as
  // they were first met in the batch.
  EXPECT_EQ(location_counts["reasons"], (json{{"future_timestamp", 1}, {"bad_sensor_value", 1},
                                               {"bad_timestamp", 1}, {"bad_sensor_identity", 1}}));
  const json health_counts = counted("health");
  EXPECT_EQ(health_counts["total"], 2);
  EXPECT_EQ(health_counts["reasons"], (json{{"bad_health_interval", 1}, {"unsupported_health_metric", 1}}));
  // The unsupported metric comes after the backwards interval in the batch, so its code is the
  // last one recorded.
  EXPECT_EQ(health_counts["last_reason"], "unsupported_health_metric");
  EXPECT_NE(err.find("quendo: companion location record refused reason=future_timestamp"), std::string::npos) << err;
  EXPECT_NE(err.find("quendo: companion health record refused reason=bad_health_interval"), std::string::npos) << err;
  EXPECT_EQ(err.find("52.5"), std::string::npos) << err;
  EXPECT_EQ(err.find("smell"), std::string::npos) << err;
}

// ---------------------------------------------------------------- conversations

const std::string REC = "3f2b8a4e-1c2d-4e5f-8a9b-0c1d2e3f4a5b";

// A valid recording, reviewed half an hour after it started. The word "Tuesday" in the default
// transcript is what the inbox check searches for.
json keep(int revision, bool consent = true, const std::string& transcript = "We agreed on Tuesday.") {
  return json{{"kind", "conversation_source"}, {"op", "keep"},        {"capture", "in_person"},
              {"recording_id", REC},           {"revision", revision}, {"locale", "en-GB"},
              {"started_at", "2026-03-10T10:00:00Z"}, {"reviewed_at", "2026-03-10T10:30:00Z"},
              {"transcript", transcript},      {"source_consent", consent}};
}

// Takes the transcript out because a delete that carries one is refused, as the next test shows.
// The revision must be newer than the kept one to take effect.
json erase(int revision) {
  json m = keep(revision);
  m["op"] = "delete";
  m.erase("transcript");
  return m;
}

class companion_conversations : public CompanionIntake {};

TEST_F(companion_conversations, RefusalsStoreNothing) {
  // Takes the message by value, so each variation starts from a fresh valid one and breaks a
  // single rule.
  auto with = [](json m, const char* k, json v) {
    m[k] = std::move(v);
    return m;
  };
  json upper = keep(1);
  upper["recording_id"] = "3F2B8A4E-1C2D-4E5F-8A9B-0C1D2E3F4A5B";
  json del_transcript = erase(1);
  del_transcript["transcript"] = "x";
  // 11:00+01:00 is the same instant as the valid 10:00Z, so it is the spelling that is refused.
  // Revision 0 is below the first valid number, a boolean is no integer, and a transcript of
  // blanks counts as empty.
  const json refused[] = {upper, with(keep(1), "started_at", "2026-03-10T11:00:00+01:00"), keep(0),
                          with(keep(1), "revision", true), del_transcript, keep(1, true, "   ")};
  for (const auto& m : refused)
    EXPECT_EQ(error_of([&] { conversations::validate(m, clock); }), "Invalid phone source") << m.dump();
  EXPECT_EQ(count("SELECT COUNT(*) FROM phone_conversations"), 0);
}

TEST_F(companion_conversations, KeepDeleteAndReplays) {
  // No consent and no switch: denied, nothing kept.
  json r = send(keep(1, false), "c-0");
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["source_state"], "denied");
  EXPECT_EQ(r["error"], "source_off");
  EXPECT_EQ(count("SELECT COUNT(*) FROM phone_conversations"), 0);
  // A denial must not create the switch row as a side effect; the consented recording that follows
  // does.
  EXPECT_EQ(count("SELECT COUNT(*) FROM source_permissions WHERE source = 'phone_conversation'"), 0);

  r = send(keep(1), "c-1");
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["source_state"], "kept");
  const auto sw = *con.query_one("SELECT collect, derive, proactive FROM source_permissions WHERE source = 'phone_conversation'");
  // Packs the three switches into one number: 110 means collect 1, derive 1 and proactive 0, so
  // consent to a recording does not switch on proactive use.
  EXPECT_EQ(sw.get_int("collect") * 100 + sw.get_int("derive") * 10 + sw.get_int("proactive"), 110);
  EXPECT_EQ(con.scalar_text("SELECT payload_json FROM companion_inbox WHERE id = 'c-1'")->find("Tuesday"),
            std::string::npos);
  // The same revision unchanged is a replay; changed, a conflict.
  EXPECT_EQ(send(keep(1), "c-1b")["source_state"], "kept");
  // Same recording and revision but other words, sent under a new message id, so it is the
  // recording's own revision check that refuses it.
  EXPECT_EQ(error_of([&] { send(keep(1, true, "Other words."), "c-1c"); }), "Recording revision conflict");

  // The work built on it: a source node, an open case and its draft.
  const auto row_id = count("SELECT id FROM phone_conversations");
  // The graph's projection makes its source node from the stored row.
  commitments::projectors::Tally tally;
  commitments::projectors::project_phone_conversations(con, clock, tally);
  const auto node = *con.scalar_int("SELECT id FROM graph_nodes WHERE type = 'source' AND node_key = ?",
                                    {"phone_conversation:" + pair + ":" + REC});
  // The case and its draft both point at the source node, the link by which the deletion has to
  // find them.
  con.exec("INSERT INTO responsibilities (created_at, updated_at, source_node_id, source_changed_at, source_reason, "
           "judgment, operation, state, next_wakeup) VALUES ('t', 't', ?, 't', 'r', 'j', 'prepare', 'pending', 'soon')",
           {node});
  const auto resp = con.last_insert_rowid();
  con.exec("INSERT INTO prepared_drafts (responsibility_id, version, created_at, source_node_id) VALUES (?, 1, 't', ?)",
           {resp, node});
  con.commit();

  r = send(erase(2), "c-2");
  EXPECT_EQ(r["source_state"], "deleted");
  const auto rec = *con.query_one("SELECT id, state, transcript FROM phone_conversations");
  // The row survives with its id and an emptied transcript. It keeps the deleted revision on
  // record, so the late revision 1 below can be recognised as old and does not bring the recording
  // back.
  EXPECT_EQ(rec.get_int("id"), row_id);
  EXPECT_EQ(rec.get_text("state"), "deleted");
  EXPECT_EQ(rec.get_text("transcript"), "");
  EXPECT_EQ(*con.scalar_text("SELECT status FROM graph_nodes WHERE id = ?", {node}), "expired");
  EXPECT_EQ(*con.scalar_text("SELECT state FROM responsibilities WHERE id = ?", {resp}), "cancelled");
  // An empty optional here means the wake-up was cleared to NULL, so the cancelled case is no
  // longer scheduled.
  EXPECT_FALSE(con.scalar_text("SELECT next_wakeup FROM responsibilities WHERE id = ?", {resp}));
  EXPECT_EQ(*con.scalar_text("SELECT disposition FROM prepared_drafts"), "superseded");

  r = send(keep(1), "c-3");
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["source_state"], "superseded");
  EXPECT_EQ(r["error"], "old_revision");
}

TEST_F(companion_conversations, ABufferedRecordingOfARevokedPairCompletesDenied) {
  const json source = keep(1);
  // Builds by hand the state of a recording that was received and then left waiting. It cannot be
  // sent, because receive turns a revoked pair away before it opens the envelope. The row holds
  // the digest of the source, not its text.
  con.exec("INSERT INTO companion_inbox (id, pair_id, kind, payload_json, state, created_at, updated_at, payload_sha256) "
           "VALUES ('c-9', ?, 'conversation_source', '{}', 'pending', 't', 't', ?)",
           {pair, conversations::digest(source)});
  con.exec("UPDATE companion_pairs SET state = 'revoked' WHERE id = ?", {pair});
  con.commit();
  // Counted beforehand, so the check below proves that the revoked phone gets no new ack.
  const auto acks = count("SELECT COUNT(*) FROM delivery_queue WHERE kind = 'ack'");
  const json r = conversations::process_pending_batch(con, cfg, clock, json{{"pair_id", pair}, {"wire_id", "c-9"},
                                                                            {"source", source}});
  // The apply step leaves the commit to its caller, which is this test.
  con.commit();
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["source_state"], "denied");
  EXPECT_EQ(r["error"], "not_paired");
  // Denied but done: the row reaches a final state and does not stay pending.
  EXPECT_EQ(*con.scalar_text("SELECT state FROM companion_inbox WHERE id = 'c-9'"), "done");
  EXPECT_EQ(count("SELECT COUNT(*) FROM delivery_queue WHERE kind = 'ack'"), acks);
  EXPECT_EQ(count("SELECT COUNT(*) FROM phone_conversations"), 0);
}

}  // namespace
}  // namespace kavio::companion
