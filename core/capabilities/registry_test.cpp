/*
 * Drives the capability rows from stored facts to the words the owner reads. A Profile supplies
 * the database, settings, clock and probes; a test writes heartbeats, job markers, table rows or
 * settings into it, then collect or one check turns them into state, evidence and meaning. Many
 * tests are sequences in which a later assertion relies on what earlier steps wrote, so their
 * order matters. Expected sentences are mostly compared in full, so rewording a check means
 * changing them here too.
 */
#include "capabilities/registry.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "accounts/source_permissions.hpp"
#include "actions/policy.hpp"
#include "capabilities/checks.hpp"
#include "capabilities/testing/test_support.hpp"
#include "store/db.hpp"
#include "util/errors.hpp"
#include "voice/availability.hpp"
#include "voice/runtime.hpp"
#include "work/work_receipts.hpp"
#include "work/work_scheme.hpp"

namespace kavio::capabilities {
namespace {

using nlohmann::ordered_json;
using testing_support::Profile;

// The result refers into the vector passed in. Callers that hand over a temporary from collect
// must copy the row or finish with it in the same statement; `const auto mail =
// row_of(collect(...), "mail")` copies. A missing key throws, which gtest reports as a failure of
// that test, so no caller has to test for null.
const Capability& row_of(const std::vector<Capability>& rows, const std::string& key) {
  for (const auto& r : rows)
    if (r.key == key) return r;
  throw std::runtime_error("no row " + key);
}

TEST(CapabilityRegistry, CollectGivesTwentyFourRowsInRegistryOrder) {
  Profile p;
  const auto rows = collect(p.con, p.cfg, p.clock, p.probes());
  ASSERT_EQ(rows.size(), 24u);
  std::vector<std::string> keys;
  for (const auto& r : rows) keys.push_back(r.key);
  // Comparing the whole vectors pins the order and rules out a swapped or doubled row, which the
  // size check alone would let through.
  EXPECT_EQ(keys, known_keys());
  for (const auto& r : rows) EXPECT_FALSE(r.check_failed) << r.key;
  // Every key belongs to exactly one group.
  std::size_t members = 0;
  for (const auto& g : GROUPS()) members += g.members.size();
  EXPECT_EQ(members, 24u);
  EXPECT_EQ(group_of("graph"), "understanding");
  // A key that no group claims falls to "other", the same id snapshot_view gives its leftover
  // group.
  EXPECT_EQ(group_of("nope"), "other");
  EXPECT_EQ(ALL_ROUTES().size(), 19u);
}

TEST(CapabilityRegistry, AFailingBuilderBecomesCheckFailedRows) {
  Profile p;
  Probes probes = p.probes();
  // The return type has to be spelled out: the body does nothing but throw, so it would otherwise
  // be deduced as void and not fit a builder that yields rows.
  auto boom = [](store::Db&, const ordered_json&, const ProbeContext&) -> std::vector<Capability> {
    throw std::runtime_error("no such table: somewhere");
  };
  probes.builders["mail"] = boom;
  // Two builders are replaced but three rows are checked below. voice_in goes down with the
  // voice_out builder, so one throw has to be turned into a row for each key that builder answers
  // for, or the total would drop below 24.
  probes.builders["voice_out"] = boom;
  const auto rows = collect(p.con, p.cfg, p.clock, probes);
  ASSERT_EQ(rows.size(), 24u);
  for (const char* key : {"mail", "voice_out", "voice_in"}) {
    const auto& r = row_of(rows, key);
    EXPECT_EQ(r.state(), State::DEGRADED) << key;
    const auto s = r.surface();
    EXPECT_EQ(s.owner, Owner::KAVIO);
    ASSERT_TRUE(s.route);
    EXPECT_EQ(s.route->label, "Run the checks again");
    // The evidence is a fixed sentence; the exception's own text, "no such table: somewhere", does
    // not reach the row.
    EXPECT_EQ(s.evidence, "this self-check did not finish");
    EXPECT_TRUE(s.is_problem());
  }
  EXPECT_EQ(row_of(rows, "voice_in").label, "Listening");
}

TEST(CapabilityRegistry, HeartbeatReadings) {
  Profile p;
  // Builds a new context holding a single mail heartbeat on every call, so one reading cannot
  // colour the next. An err of nullopt stands for a last attempt that reported no error.
  auto ctx_with = [&](const std::string& last_ok, std::optional<std::string> err) {
    ProbeContext ctx;
    ctx.now = p.clock.now();
    ctx.heartbeats["mail"] = {"mail", last_ok, err};
    return _beat(ctx, "mail");
  };
  // An error beside a success two hours old is a partial failure: healthy stays true and the
  // partial flag carries the trouble. The same kind of error beside a success three days old, just
  // below, turns healthy to false.
  const auto partial = ctx_with(p.ago_text(2 * 3600), std::string("one folder refused"));
  EXPECT_EQ(partial.healthy, Tri(true));
  EXPECT_TRUE(partial.partial);
  EXPECT_EQ(partial.evidence, "last worked 2 hours ago, with part of it failing");
  const auto old = ctx_with(p.ago_text(3 * 86400), std::string("down"));
  EXPECT_EQ(old.healthy, Tri(false));
  EXPECT_EQ(old.evidence, "its last attempt failed; last worked 3 days ago");
  // Both the epoch and an empty text mean "no success so far". They must not be turned into an age
  // of several decades, so last_success and freshness stay empty and the sentence says "never
  // worked".
  for (const char* sentinel : {"1970-01-01T00:00:00Z", ""}) {
    const auto first = ctx_with(sentinel, std::string("first failure"));
    EXPECT_EQ(first.healthy, Tri(false)) << sentinel;
    EXPECT_EQ(first.evidence, "its last attempt failed; never worked") << sentinel;
    EXPECT_FALSE(first.last_success.has_value()) << sentinel;
    EXPECT_FALSE(first.freshness.has_value()) << sentinel;
  }
  // A time that cannot be parsed gets its own sentence instead of being mistaken for a connector
  // that has not worked yet.
  EXPECT_EQ(ctx_with("yesterday", std::nullopt).evidence, "its last report had an unreadable time on it");
  const auto fresh = ctx_with(p.ago_text(600), std::nullopt);
  EXPECT_EQ(fresh.healthy, Tri(true));
  EXPECT_EQ(fresh.evidence, "last heard from less than an hour ago");
  // last_success hands back the stored text unchanged, while the evidence rounds the same 600
  // seconds to "less than an hour ago".
  EXPECT_EQ(fresh.last_success, p.ago_text(600));
  ProbeContext none;
  none.now = p.clock.now();
  // Tri has three values. With no heartbeat on file the answer is empty, meaning unknown, which is
  // not the same as the false of a failed connector.
  EXPECT_EQ(_beat(none, "mail").healthy, std::nullopt);
  EXPECT_EQ(_beat(none, "mail").evidence, "nothing received from it yet");
}

TEST(CapabilityRegistry, JobHealthReadsTheOutcomeMarkers) {
  Profile p;
  ProbeContext ctx;
  ctx.now = p.clock.now();
  // The calls below keep the last argument at 45 and change the markers alone: no marker reads as
  // unknown, a success 10 minutes old as healthy, and one 3 hours old as overdue.
  EXPECT_EQ(_job_health(p.con, ctx, "presence", 45), std::make_pair(Tri(), std::string("no run recorded yet")));
  store::kv_set(p.con, "job.last_ok.presence", p.ago_text(10 * 60));
  EXPECT_EQ(_job_health(p.con, ctx, "presence", 45), std::make_pair(Tri(true), std::string("last ran less than an hour ago")));
  store::kv_set(p.con, "job.last_ok.presence", p.ago_text(3 * 3600));
  EXPECT_EQ(_job_health(p.con, ctx, "presence", 45), std::make_pair(Tri(false), std::string("has not run since 3 hours ago")));
  // The error marker is 1 minute old and the success 3 hours old, so the later failure decides and
  // the sentence changes from "has not run since" to "reported failures".
  store::kv_set(p.con, "job.last_error.presence", p.ago_text(60));
  store::kv_set(p.con, "job.last_error_detail.presence", "2 of 36 stage(s) failed");
  EXPECT_EQ(_job_health(p.con, ctx, "presence", 45).second,
            "its last run reported failures (2 of 36 stage(s) failed)");
  // A detail in the counted form is quoted in brackets, as above. This free-form detail is
  // dropped, so text from inside a stage does not end up in what the owner reads.
  store::kv_set(p.con, "job.last_error_detail.presence", "stage 'x' failed: secret text");
  EXPECT_EQ(_job_health(p.con, ctx, "presence", 45).second, "its last run reported failures");
  p.con.commit();
}

TEST(CapabilityRegistry, ARoundStoppedAfterFailedRunsIsNotWorkingWhateverItsMarkersSay) {
  Profile p;
  ProbeContext ctx;
  ctx.now = p.clock.now();
  // Taken alone this marker would read as healthy, as the previous test shows for the same 10
  // minutes. The three failed attempts that follow have to outweigh it.
  store::kv_set(p.con, "job.last_ok.presence", p.ago_text(10 * 60));
  p.con.commit();
  for (int i = 0; i < 3; ++i) {
    auto w = work::scheduled_attempt(p.con, p.clock, "presence", "scheduled_or_cli_job", "v");
    ASSERT_TRUE(w);
    ASSERT_TRUE(work::retry(p.con, p.clock, *w, work::inspect(p.con, *w, 1, nullptr, &p.clock)));
    // Time must move on far enough for the next scheduled_attempt to be handed out; if it is not,
    // the ASSERT_TRUE on w ends the test in the following turn.
    p.clock.advance(util::Span{.seconds = 200});
  }
  // ctx.now still holds the starting time although the clock has moved 3 x 200 = 600 seconds. The
  // success marker is therefore still 10 minutes old to this reading, and the false result comes
  // from the failed attempts, not from age.
  EXPECT_EQ(_job_health(p.con, ctx, "presence", 45),
            std::make_pair(Tri(false), std::string("waiting after 3 failed runs")));
}

TEST(CapabilityRegistry, JobPresenceAndReaderRunning) {
  Profile p;
  ProbeContext ctx;
  ctx.now = p.clock.now();
  ctx.embedded_jobs = true;
  // embedded_jobs is enough to answer for graph but says nothing about tarvel, which stays unknown
  // as long as there is no list of loaded jobs.
  EXPECT_EQ(_job_loaded(ctx, "com.quendo.graph"), Tri(true));
  EXPECT_EQ(_job_loaded(ctx, "com.quendo.tarvel"), std::nullopt);
  // An empty set is a listing that found no jobs, so the answer becomes a firm false. An unset
  // loaded_jobs means there was no listing, which leaves the answer unknown.
  ctx.loaded_jobs = std::set<std::string>{};
  EXPECT_EQ(_job_loaded(ctx, "com.quendo.tarvel"), Tri(false));
  ctx.embedded_jobs = false;
  EXPECT_EQ(_job_loaded(ctx, "com.quendo.graph"), Tri(false));

  ctx.loaded_jobs = std::nullopt;
  // With no job list to consult, a message stored 30 minutes ago is taken as proof that the reader
  // is running.
  p.message("whatsapp", p.ago_text(30 * 60));
  EXPECT_EQ(_reader_running(p.con, ctx, "whatsapp", "whatsapp", std::nullopt), Tri(true));
  // The earlier message has to go first, or it would still prove the reader is running and hide
  // the case tested next.
  p.con.exec("DELETE FROM messages");
  // A negative age puts the timestamp an hour ahead of the clock. Such a message must not pass for
  // recent traffic, so the reading falls back to unknown and not to true.
  p.message("whatsapp", p.ago_text(-3600));   // stored "in the future"
  EXPECT_EQ(_reader_running(p.con, ctx, "whatsapp", "whatsapp", std::nullopt), std::nullopt);
  p.con.commit();
}

TEST(CapabilityRegistry, TrustGrantsAreOwnedByTheOwner) {
  Profile p;
  grant_trust(p.con, "calendar", p.clock);
  // The two grants need different times. Otherwise the check on trusted_at could not tell a
  // replaced row from one left as it was. The second grant must update the single calendar row,
  // not add another.
  p.clock.advance({.hours = 1});
  grant_trust(p.con, "calendar", p.clock, "works daily");
  EXPECT_EQ(p.con.scalar_int("SELECT COUNT(*) FROM capability_trust"), 1);
  EXPECT_EQ(p.con.scalar_text("SELECT trusted_at FROM capability_trust"), util::iso_utc(p.clock.now()));
  // Written out by hand instead of with EXPECT_THROW because the message is checked too. The count
  // that follows shows that the refused key left nothing behind.
  try {
    grant_trust(p.con, "nope", p.clock);
    FAIL() << "an unknown key was granted";
  } catch (const util::ValueError& e) {
    EXPECT_STREQ(e.what(), "unknown capability: 'nope'");
  }
  EXPECT_EQ(p.con.scalar_int("SELECT COUNT(*) FROM capability_trust"), 1);
  const auto rows = collect(p.con, p.cfg, p.clock, p.probes());
  EXPECT_TRUE(row_of(rows, "calendar").trusted);
  EXPECT_FALSE(row_of(rows, "mail").trusted);
  // Revoking a key that does not exist passes quietly, unlike granting one, so a caller may revoke
  // without looking first.
  revoke_trust(p.con, "nope");
  revoke_trust(p.con, "calendar");
  EXPECT_EQ(p.con.scalar_int("SELECT COUNT(*) FROM capability_trust"), 0);
}

TEST(CapabilitySenses, EmailConfigurationAndQuietMailbox) {
  Profile p;
  // The setting names an environment variable and not the password itself. The test counts on that
  // variable being unset, so a host and a username alone leave the row at SETUP_REQUIRED.
  p.cfg["messages"]["imap"] = {{"host", "imap.example"}, {"username", "me"}, {"app_password_env", "KAVIO_TEST_UNSET_PW"}};
  EXPECT_EQ(row_of(collect(p.con, p.cfg, p.clock, p.probes()), "mail").state(), State::SETUP_REQUIRED);
  p.cfg["messages"]["imap"]["auth"] = "google";
  for (int i = 0; i < 40; ++i) p.message("mail", p.ago_text(4 * 86400));
  // The heartbeat carries no error, yet three days of silence are enough for BLOCKED. The 40
  // stored messages then feed both the evidence and the sentence about what still works.
  p.heartbeat("mail", p.ago_text(3 * 86400), std::nullopt);
  const auto mail = row_of(collect(p.con, p.cfg, p.clock, p.probes()), "mail");
  EXPECT_EQ(mail.state(), State::BLOCKED);
  ASSERT_TRUE(mail.route);
  EXPECT_EQ(mail.route->label, "Check the email connection");
  EXPECT_EQ(mail.still_works, "The 40 message(s) already on file stay searchable.");
  EXPECT_EQ(mail.evidence, "40 message(s) on file; last heard from 3 days ago");
}

TEST(CapabilitySenses, WhatsAppBridgeNotRunningIsPausedUnlessJobsAreEmbedded) {
  Profile p;
  p.cfg["messages"]["whatsapp"] = {{"enabled", true}};
  const auto paused = row_of(collect(p.con, p.cfg, p.clock, p.probes("")), "whatsapp");
  EXPECT_EQ(paused.state(), State::PAUSED);
  EXPECT_EQ(paused.meaning,
            "WhatsApp is paired but the read-only bridge is not running, so new messages are not arriving.");
  // The same probes no longer count as a stopped bridge once embedded_jobs is set; the row then
  // merely waits for a first result.
  p.cfg["_runtime"] = {{"embedded_jobs", true}};
  EXPECT_EQ(row_of(collect(p.con, p.cfg, p.clock, p.probes("")), "whatsapp").state(), State::VERIFYING);
}

TEST(CapabilitySenses, CalendarCoverageAndFailures) {
  Profile p;
  p.cfg["calendars"]["ics"] = ordered_json::array({"a", "b", "c", "d"});
  // Calendar acquisition is off until the owner switches it on.
  EXPECT_EQ(row_of(collect(p.con, p.cfg, p.clock, p.probes()), "calendar").state(), State::BLOCKED);
  accounts::switch_on(p.con, "calendar");
  p.con.commit();
  p.heartbeat("calendar", p.ago_text(3600), std::string("one refused"));
  ProbeContext ctx = p.context();
  // calendar_with takes the sync record as an argument, so the outcome per calendar can be set by
  // hand without running a sync.
  checks::CalendarSyncRecord rec;
  rec.recorded = true;
  rec.verdict = "partial";
  rec.synced = 3;
  rec.recorded_count = 4;
  // The one problem listed accounts for the calendar that is missing, 4 - 3 = 1, and leads to both
  // the "never synced" wording and the route for finishing the connection.
  rec.problems = {{"no_keychain_entry", false}};
  const auto c = checks::calendar_with(p.con, p.cfg, ctx, rec).front();
  EXPECT_EQ(c.state(), State::DEGRADED);
  EXPECT_EQ(c.degraded_resources, std::vector<std::string>{"1 of 4 calendar(s), never synced"});
  EXPECT_EQ(c.meaning, "3 of your 4 calendars synced and 1 did not. 1 of them has never synced at all. The rest of "
                       "your calendar is current.");
  EXPECT_EQ(c.surface().owner, Owner::USER);
  EXPECT_EQ(c.route->label, "Finish connecting a calendar");
  EXPECT_NE(c.next_step.find("secret address"), std::string::npos);

  // Nothing but the verdict changes; synced is still 3 of 4. The verdict therefore decides the
  // state, and "down" gives BLOCKED with a sentence that no longer mentions the counts.
  rec.verdict = "down";
  const auto down = checks::calendar_with(p.con, p.cfg, ctx, rec).front();
  EXPECT_EQ(down.state(), State::BLOCKED);
  EXPECT_EQ(down.meaning, "No calendar has synced recently.");

  // A second profile keeps the ics list and the heartbeat of the first out of the Google reading.
  Profile g;
  // The blank second entry must not be counted: the evidence below speaks of 1 account, not 2.
  g.cfg["calendars"]["google"] = {{"accounts", {"me@example.com", " "}}};
  accounts::switch_on(g.con, "calendar");
  g.con.commit();
  const auto google = row_of(collect(g.con, g.cfg, g.clock, g.probes()), "calendar");
  EXPECT_EQ(google.state(), State::VERIFYING);
  EXPECT_EQ(google.evidence, "1 Google account(s) signed in, 0 event(s) on file; no appointments read from Google yet");
}

TEST(CapabilityUnderstanding, WhoIsWhoCountsTheLearnedProfilesAndItsLoop) {
  Profile p;
  p.cfg["messages"]["whatsapp"] = {{"enabled", true}};
  // The loop index also fills user_confirmed, so the rows hold 0 and 1, which is why the evidence
  // reads "2 learned, 1 confirmed".
  for (int i = 0; i < 2; ++i)
    p.con.exec("INSERT INTO relationship_profiles(source, sender_raw, relationship_kind, user_confirmed, created_at, "
               "updated_at) VALUES ('whatsapp', ?, 'friend', ?, ?, ?)",
               {"h" + std::to_string(i), i, p.ago_text(7200), p.ago_text(7200)});
  p.con.commit();
  auto social = row_of(collect(p.con, p.cfg, p.clock, p.probes()), "social");
  EXPECT_EQ(social.state(), State::VERIFYING);
  // rfind with position 0 tests for a prefix. The age that follows "newest " is left open, and the
  // stream prints the full evidence on failure.
  EXPECT_EQ(social.evidence.rfind("2 relationship profile(s) learned, 1 confirmed, newest ", 0), 0u) << social.evidence;
  EXPECT_NE(social.evidence.find("; learning loop no run recorded yet"), std::string::npos) << social.evidence;
  // Having no record of the loop meant "not proven yet"; a success that is 5 hours old means it
  // has stopped. The profiles stay usable either way, which still_works has to say.
  store::kv_set(p.con, "job.last_ok.messages", p.ago_text(5 * 3600));
  p.con.commit();
  social = row_of(collect(p.con, p.cfg, p.clock, p.probes()), "social");
  EXPECT_EQ(social.state(), State::BLOCKED);
  EXPECT_EQ(social.meaning, "The loop that learns who is who has stopped running.");
  EXPECT_EQ(social.still_works, "The 2 profile(s) already learned are still used.");
}

TEST(CapabilityUnderstanding, CuriosityHoldsOrRaisesQuestionsByTheSettingAndItsNightlyJob) {
  Profile p;
  int ref = 0;
  for (const char* status : {"open", "open", "answered"})
    p.con.exec("INSERT INTO learning_questions(created_at, source_ref, question, status) VALUES (?, ?, 'q', ?)",
               {p.ago_text(60), "ref:" + std::to_string(++ref), std::string(status)});
  p.con.commit();
  auto c = row_of(collect(p.con, p.cfg, p.clock, p.probes()), "curiosity");
  EXPECT_TRUE(c.built);
  // The row is PAUSED because of the setting, not for lack of material: two questions are open,
  // and the Window still offers them.
  EXPECT_EQ(c.state(), State::PAUSED);
  EXPECT_EQ(c.evidence.rfind("2 open question(s), 1 resolved; Kavio only asks when you open the Window; ", 0), 0u)
      << c.evidence;
  EXPECT_EQ(c.still_works, "2 open question(s) are waiting in the Window whenever you want them.");

  p.cfg["presence"]["surface_learning_questions"] = true;
  c = row_of(collect(p.con, p.cfg, p.clock, p.probes()), "curiosity");
  EXPECT_EQ(c.state(), State::VERIFYING);
  EXPECT_EQ(c.meaning, "Kavio is set to ask, and the nightly job has not run yet.");

  // An error marker with no success on file is enough for BLOCKED, while having neither marker
  // gave VERIFYING just before.
  store::kv_set(p.con, "job.last_error.graph-sync", p.ago_text(60));
  p.con.commit();
  c = row_of(collect(p.con, p.cfg, p.clock, p.probes()), "curiosity");
  EXPECT_EQ(c.state(), State::BLOCKED);
  EXPECT_EQ(c.meaning, "The nightly job that forms questions has stopped running.");
  EXPECT_EQ(c.still_works, "2 existing question(s) can still be answered.");

  // The clock has not moved, so the success written next carries the same time as this error.
  // Deleting the error avoids a tie and leaves a clean success to read.
  p.con.exec("DELETE FROM sys_kv WHERE key = 'job.last_error.graph-sync'");
  store::kv_set(p.con, "job.last_ok.graph-sync", p.ago_text(60));
  p.con.commit();
  c = row_of(collect(p.con, p.cfg, p.clock, p.probes()), "curiosity");
  EXPECT_EQ(c.state(), State::READY);
  EXPECT_EQ(c.meaning, "Kavio raises one worthwhile question at a time, inside the attention budget.");
}

TEST(CapabilityWorking, CompanionNotificationsFollowTheNewestPairedPhone) {
  Profile p;
  auto n = row_of(collect(p.con, p.cfg, p.clock, p.probes()), "notifications");
  EXPECT_TRUE(n.built);
  EXPECT_EQ(n.state(), State::SETUP_REQUIRED);
  EXPECT_EQ(n.evidence, "no phone paired");
  EXPECT_EQ(n.meaning, "Connect the Kavio companion to receive reminders and reply.");

  // Inserts a paired phone that expires a day from now (a negative age lies ahead) and was created
  // a day ago. A null error becomes a database NULL; both arms of the conditional are wrapped in
  // Param because they need a common type.
  const auto pair = [&](const char* id, const std::string& seen, const char* error) {
    p.con.exec("INSERT INTO companion_pairs(id, container, key_ref, token_hash, expires_at, state, last_seen_at, "
               "last_error, created_at) VALUES (?, 'c', 'k', 'h', ?, 'paired', ?, ?, ?)",
               {std::string(id), p.ago_text(-86400), seen, error ? store::Param(std::string(error)) : store::Param(nullptr),
                p.ago_text(86400)});
  };
  pair("old", p.ago_text(3 * 86400), nullptr);
  // Three receipts go in and the evidence counts 2: "installed" and "responded" show that the
  // reminder reached the phone, "queued" does not.
  p.con.exec("INSERT INTO companion_delivery_receipts(pair_id, delivery_id, revision, state, updated_at) VALUES "
             "('old', 'd1', 1, 'installed', ?), ('old', 'd2', 1, 'responded', ?), ('old', 'd3', 1, 'queued', ?)",
             {p.ago_text(60), p.ago_text(60), p.ago_text(60)});
  p.con.commit();
  n = row_of(collect(p.con, p.cfg, p.clock, p.probes()), "notifications");
  EXPECT_EQ(n.state(), State::BLOCKED);
  EXPECT_EQ(n.evidence, "2 reminder receipts; phone needs attention");

  // Both pairs have the same created_at because the clock stands still, so this one differs by
  // being inserted later and seen 10 minutes ago. It takes over the state, while the 2 receipts of
  // the old phone remain in the count.
  pair("new", p.ago_text(600), nullptr);
  p.con.commit();
  n = row_of(collect(p.con, p.cfg, p.clock, p.probes()), "notifications");
  EXPECT_EQ(n.state(), State::READY);
  EXPECT_EQ(n.evidence, "2 reminder receipts; phone reachable");
  EXPECT_EQ(n.meaning, "Kavio and your phone exchange encrypted messages.");

  // A stored error outweighs a recent sighting: the phone was seen 10 minutes ago and the row is
  // BLOCKED all the same.
  p.con.exec("UPDATE companion_pairs SET last_error = 'mailbox refused' WHERE id = 'new'");
  p.con.commit();
  EXPECT_EQ(row_of(collect(p.con, p.cfg, p.clock, p.probes()), "notifications").state(), State::BLOCKED);
}

TEST(CapabilityWorking, PlansActionsAndVoice) {
  Profile p;
  p.con.exec("INSERT INTO agendas(local_date, timezone, status, created_at, updated_at) VALUES (?, 'UTC', 'draft', ?, ?)",
             {p.today(), p.ago_text(0), p.ago_text(0)});
  store::kv_set(p.con, "job.last_error.presence", p.ago_text(60));
  p.con.commit();
  auto rows = collect(p.con, p.cfg, p.clock, p.probes());
  // This reference points into rows and ends with the reassignment further down, so agenda must
  // not be used after that. The failing loop is listed as a degraded resource but leaves the state
  // at IDLE.
  const auto& agenda = row_of(rows, "agenda");
  EXPECT_EQ(agenda.state(), State::IDLE);
  EXPECT_EQ(agenda.degraded_resources, std::vector<std::string>{"the 15-minute supervision loop"});

  // Three executed and one failed action make the "1 of 4 attempted" in the evidence.
  for (int i = 0; i < 3; ++i) p.action("executed");
  p.action("failed");
  rows = collect(p.con, p.cfg, p.clock, p.probes());
  EXPECT_EQ(row_of(rows, "actions").state(), State::DEGRADED);
  EXPECT_EQ(row_of(rows, "actions").degraded_resources, std::vector<std::string>{"1 of 4 attempted action(s)"});

  // No voice part in the build: the voice rows are optional and not problems.
  EXPECT_EQ(row_of(rows, "voice_out").state(), State::UNAVAILABLE);
  EXPECT_FALSE(row_of(rows, "voice_out").surface().is_problem());
  EXPECT_EQ(row_of(rows, "voice_in").evidence, "the voice pack is not installed in this build (1 component(s) missing)");
  EXPECT_EQ(row_of(rows, "ambient_voice").state(), State::PAUSED);
  // Switched off, the row was merely PAUSED. Asking for a voice this machine cannot provide makes
  // it UNAVAILABLE and a problem, whereas voice_out above is unavailable without being one.
  p.cfg["voice"]["enabled"] = true;
  const auto ambient = row_of(collect(p.con, p.cfg, p.clock, p.probes()), "ambient_voice");
  EXPECT_EQ(ambient.state(), State::UNAVAILABLE);
  EXPECT_TRUE(ambient.surface().is_problem());

  Probes voiced = p.probes();
  // With both halves present, listening is READY at once, but speaking stays at VERIFYING until a
  // readiness record says that it works.
  voiced.voice_avail = [] { return ordered_json{{"tts", true}, {"stt", true}, {"missing", ordered_json::array()}}; };
  EXPECT_EQ(row_of(collect(p.con, p.cfg, p.clock, voiced), "voice_out").state(), State::VERIFYING);
  EXPECT_EQ(row_of(collect(p.con, p.cfg, p.clock, voiced), "voice_in").state(), State::READY);

  // The readiness record decides the speaking row; only its `readiness` key counts.
  const struct {
    ordered_json record;
    State state;
    std::string evidence;
  } cases[] = {
      {{{"readiness", "failed"}, {"failure_code", "warm_failed"}}, State::DEGRADED, "local voice warm-up failed"},
      {{{"readiness", "failed"}, {"failure_code", "synthesis_failed"}}, State::DEGRADED, "local speech synthesis failed"},
      {{{"readiness", "ready"}, {"failure_code", nullptr}}, State::READY, "ready in the Window"},
      {{{"readiness", "warming"}, {"failure_code", nullptr}}, State::VERIFYING, "local voice engine is warming"},
      {{{"readiness", "unknown"}, {"failure_code", nullptr}}, State::VERIFYING,
       "voice pack installed; local speech has not run yet"},
      {{{"state", "failed"}, {"failure_code", "warm_failed"}}, State::VERIFYING,
       "voice pack installed; local speech has not run yet"},
      {{{"readiness", 3}}, State::VERIFYING, "voice pack installed; local speech has not run yet"},
  };
  // The last two cases hold no usable readiness, one having it under another key and one holding a
  // number. Both must read like "unknown" and not throw.
  for (const auto& c : cases) {
    // Capturing c by reference is sound because the probe is replaced in the next turn, and once
    // more after the loop before collect runs again.
    voiced.tts_runtime_status = [&c] { return c.record; };
    const auto out = row_of(collect(p.con, p.cfg, p.clock, voiced), "voice_out");
    EXPECT_EQ(out.state(), c.state) << c.record.dump();
    EXPECT_EQ(out.evidence, c.evidence) << c.record.dump();
  }
  // A readiness probe that fails is no record; an availability probe that fails is no voice.
  voiced.tts_runtime_status = []() -> std::optional<ordered_json> { throw std::runtime_error("gone"); };
  EXPECT_EQ(row_of(collect(p.con, p.cfg, p.clock, voiced), "voice_out").state(), State::VERIFYING);
  voiced.voice_avail = []() -> ordered_json { throw std::runtime_error("gone"); };
  const auto broken = collect(p.con, p.cfg, p.clock, voiced);
  // The exception has to be caught inside the voice check. If it escaped, the rows would turn
  // DEGRADED like those of a failing builder and not UNAVAILABLE.
  EXPECT_EQ(row_of(broken, "voice_out").state(), State::UNAVAILABLE);
  EXPECT_EQ(row_of(broken, "voice_in").evidence, "the voice pack is not installed in this build (1 component(s) missing)");
}

// A voice row this machine cannot run names the packages its half lacks
// here and the install that brings them; the heading stays "Not on this
// machine" and the other half names only its own.
TEST(CapabilityWorking, NotOnThisMachineNamesWhatIsMissingAndTheInstall) {
  Profile p;
  Probes probes = p.probes();
  // The probe reports one flat list. The rows have to divide it: the two espeak names belong to
  // speaking and ambient voice, ffmpeg to listening.
  probes.voice_avail = [] {
    return ordered_json{{"tts", false}, {"stt", false}, {"missing", {"libespeak-ng1", "espeak-ng-data", "ffmpeg"}}};
  };
  // Without this setting ambient_voice would be PAUSED and would have no install to name.
  p.cfg["voice"]["enabled"] = true;
  const auto rows = collect(p.con, p.cfg, p.clock, probes);
  const struct {
    const char* key;
    std::vector<std::string> missing;
    const char* brings;
  } cases[] = {
      {"voice_out", {"libespeak-ng1", "espeak-ng-data"},
       "Installing libespeak-ng1 and espeak-ng-data on this machine brings it (apt-get install libespeak-ng1 "
       "espeak-ng-data), then run the checks again."},
      {"ambient_voice", {"libespeak-ng1", "espeak-ng-data"},
       "Installing libespeak-ng1 and espeak-ng-data on this machine brings it (apt-get install libespeak-ng1 "
       "espeak-ng-data), then run the checks again."},
      {"voice_in", {"ffmpeg"},
       "Installing ffmpeg on this machine brings it (apt-get install ffmpeg), then run the checks again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const auto d = row_of(rows, c.key).surface().as_dict();
    EXPECT_EQ(d["state_label"], "Not on this machine");
    EXPECT_EQ(d["missing_here"], ordered_json(c.missing));
    EXPECT_EQ(d["brings_it"], c.brings);
    const std::string said = line(d);
    EXPECT_NE(said.find("Missing on this machine: "), std::string::npos) << said;
    for (const auto& name : c.missing) EXPECT_NE(said.find(name), std::string::npos) << said;
    // The last character, a full stop, is cut off before the search, so line may carry on or end
    // that sentence in its own way.
    EXPECT_NE(said.find(std::string(c.brings).substr(0, std::string(c.brings).size() - 1)), std::string::npos) << said;
  }
  // Three names read as a list; a row that runs names nothing.
  probes.voice_avail = [] {
    return ordered_json{{"tts", false}, {"stt", true}, {"missing", {"libespeak-ng1", "espeak-ng-data", "libsoxr0"}}};
  };
  const auto more = collect(p.con, p.cfg, p.clock, probes);
  EXPECT_EQ(row_of(more, "voice_out").brings_it,
            "Installing libespeak-ng1, espeak-ng-data and libsoxr0 on this machine brings it (apt-get install "
            "libespeak-ng1 espeak-ng-data libsoxr0), then run the checks again.");
  const auto in = row_of(more, "voice_in").surface().as_dict();
  // For a half that runs, the keys are absent altogether and not present with an empty value.
  EXPECT_FALSE(in.contains("missing_here"));
  EXPECT_FALSE(in.contains("brings_it"));
}

// Without voice probes the collection asks the voice part itself: this
// machine's availability and this process's speech readiness.
TEST(CapabilityWorking, DefaultVoiceProbesReadTheVoicePart) {
  Profile p;
  Probes probes = p.probes();
  probes.voice_avail = nullptr;
  probes.tts_runtime_status = nullptr;
  const ordered_json avail = voice::availability();
  // Whether speech is available depends on the machine running the test, so the states expected of
  // voice_out are worked out for both answers.
  const bool tts = avail["tts"].get<bool>();
  ASSERT_EQ(avail["stt"], true);   // the recogniser and the decoder are this build's dependencies

  // Speech readiness is shared by the whole process. It is cleared here so that marks from other
  // tests do not count, and again at the end so that these do not leak out.
  voice::runtime::reset_for_testing();
  auto rows = collect(p.con, p.cfg, p.clock, probes);
  EXPECT_EQ(row_of(rows, "voice_in").evidence, "ready in the Window");
  EXPECT_EQ(row_of(rows, "voice_in").state(), State::READY);
  EXPECT_EQ(row_of(rows, "voice_out").state(), tts ? State::VERIFYING : State::UNAVAILABLE);

  voice::runtime::mark_tts_failed(voice::runtime::TTSFailureCode::synthesis_failed);
  rows = collect(p.con, p.cfg, p.clock, probes);
  // Without the speech packages the marks change nothing: UNAVAILABLE comes before anything the
  // readiness record says.
  EXPECT_EQ(row_of(rows, "voice_out").state(), tts ? State::DEGRADED : State::UNAVAILABLE);
  if (tts) { EXPECT_EQ(row_of(rows, "voice_out").evidence, "local speech synthesis failed"); }

  voice::runtime::mark_tts_ready();
  rows = collect(p.con, p.cfg, p.clock, probes);
  EXPECT_EQ(row_of(rows, "voice_out").state(), tts ? State::READY : State::UNAVAILABLE);
  voice::runtime::reset_for_testing();
}

TEST(CapabilityWorking, AgencyOffBlocksActions) {
  Profile p;
  actions::policy::set_agency_enabled(p.con, false);
  const auto rows = collect(p.con, p.cfg, p.clock, p.probes());
  EXPECT_EQ(row_of(rows, "actions").state(), State::BLOCKED);
  EXPECT_EQ(row_of(rows, "actions").meaning,
            "Kavio may propose things to do in the outside world but may not carry any of them out.");
  // Turning agency off does not touch code_change, which stays parked as DEFERRED and does not
  // become BLOCKED.
  EXPECT_EQ(row_of(rows, "code_change").state(), State::DEFERRED);
}

TEST(CapabilityWorking, NtfyWithFailingReturnChannel) {
  Profile p;
  p.cfg["ntfy"] = {{"url", "http://127.0.0.1:9"}, {"topic", "t"}};
  p.con.exec("INSERT INTO recommendations(ts, delivered) VALUES (?, 1)", {p.ago_text(2 * 86400)});
  // Only the channel that carries taps back has failed. The delivery two days ago still counts, so
  // the row is DEGRADED with that channel named, not BLOCKED.
  store::kv_set(p.con, "job.last_error.feedback-poll", p.ago_text(60));
  p.con.commit();
  const auto n = row_of(collect(p.con, p.cfg, p.clock, p.probes()), "notifications");
  EXPECT_EQ(n.state(), State::DEGRADED);
  EXPECT_EQ(n.degraded_resources, std::vector<std::string>{"the return channel that reads your taps"});
  EXPECT_EQ(n.evidence, "last delivered 2 days ago; return channel its last run reported failures");
}

}  // namespace
}  // namespace kavio::capabilities
