/*
 * Exercises the capability snapshot from collection to the sentences built from it: the health
 * count, row phrases, direct answers and the chat block. Tests needing a store build their own
 * Profile, which supplies the database, config, clock and probes. Snapshots reach the store by two
 * paths: refresh_snapshot collects with the Profile's probes, while store_snapshot writes
 * hand-made rows at a chosen age. The readers then work from what is stored, so a write has to
 * come before the read it should affect. Many checks compare only an opening, with rfind(text, 0)
 * equal to 0, which can match nowhere but at the start.
 */
#include "capabilities/snapshot.hpp"

#include <gtest/gtest.h>

#include "capabilities/testing/test_support.hpp"
#include "store/db.hpp"
#include "util/json_text.hpp"

namespace kavio::capabilities {
namespace {

using nlohmann::ordered_json;
using testing_support::Profile;

// Builds a row with just the fields a test cares about. Fields left out, such as is_problem, stay
// absent, so the readers must cope without them.
ordered_json stored_row(const std::string& key, const std::string& label, const std::string& state,
                        const std::string& evidence, ordered_json extra = ordered_json::object()) {
  ordered_json r = {{"key", key}, {"label", label}, {"state", state}, {"evidence", evidence}};
  // An extra replaces a base field of the same name or is appended after them.
  for (auto& [k, v] : extra.items()) r[k] = v;
  // Computed last so that extras such as still_works or route shape the phrase. A phrase passed in
  // through extra would be overwritten here.
  r["phrase"] = _phrase(r);
  return r;
}

// Stores rows as if they had been collected age_seconds ago. Age is what selects between current
// and out-of-date wording, so callers pick it around the 15 and 30 minute limits.
void store_snapshot(Profile& p, const ordered_json& rows, long long age_seconds) {
  ordered_json snap = {{"computed_at", p.ago_text(age_seconds)}, {"capabilities", rows}};
  const ordered_json view = snapshot_view(snap);
  // The view's keys are merged into the top level, beside computed_at and capabilities. No
  // attention list is written, unlike in a real refresh.
  for (auto it = view.begin(); it != view.end(); ++it) snap[it.key()] = *it;
  store::kv_set(p.con, SNAPSHOT_KEY, util::readable_json(snap));
  p.con.commit();
}

// The one health count: every problem row, then every failing check (a
// check that cannot know counts nothing); Set up lists the checks, then the rows.
TEST(CapabilitySnapshot, AttentionCountsProblemRowsAndFailingChecks) {
  // The third row has no is_problem field at all; it must count as no problem rather than raise an
  // error.
  const ordered_json rows = ordered_json::parse(R"([
      {"key": "mail", "label": "Email", "is_problem": true, "phrase": "stopped"},
      {"key": "calendar", "label": "Calendar", "is_problem": false, "phrase": "working"},
      {"key": "health", "label": "Health sense"}])");
  const ordered_json checks = ordered_json::parse(R"([
      {"name": "Database", "ok": true, "detail": "ok"},
      {"name": "Message spool: health", "ok": false, "detail": "1 refused line"},
      {"name": "Window", "ok": null, "detail": "not running"}])");
  // Of three rows and three checks only two entries remain: the problem row first, then the check
  // whose ok is false. The null ok adds nothing.
  EXPECT_EQ(attention_of(rows, checks), ordered_json::parse(R"([
      {"label": "Email", "from": "capability"}, {"label": "Message spool: health", "from": "check"}])"));
  const ordered_json listed = checks_with_rows(ordered_json{{"capabilities", rows}}, checks);
  // Three checks plus one problem row make four, so the added row sits at index 3.
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed[3], ordered_json::parse(R"({"name": "Email", "ok": false, "detail": "stopped"})"));
  long long failing = 0;
  // A null ok does not compare equal to false, so the Window check is not counted. The total of 2
  // matches the two attention entries above.
  for (const auto& c : listed) failing += c["ok"] == false ? 1 : 0;
  EXPECT_EQ(failing, 2);
}

// Refresh stores the checks of the same collection beside the snapshot,
// counted in attention_count, their details never in the snapshot itself.
TEST(CapabilitySnapshot, RefreshCountsTheChecksOfTheSameCollection) {
  Profile p;
  auto probes = p.probes();
  probes.checks = [] {
    return ordered_json::parse(R"([{"name": "Message spool: health", "ok": false, "detail": "kept in /secret/rejected"}])");
  };
  const ordered_json snap = refresh_snapshot(p.con, p.cfg, p.clock, probes);
  // The single failing check adds exactly one to the problem rows, however many of those the
  // Profile produces.
  EXPECT_EQ(snap["attention_count"].get<long long>(), snap["problem_count"].get<long long>() + 1);
  // Checks follow the problem rows, so the failing one is last.
  EXPECT_EQ(snap["attention"].back(), ordered_json::parse(R"({"label": "Message spool: health", "from": "check"})"));
  // The detail with its path survives under the separate checks key, and the next line shows it is
  // absent from the snapshot text.
  EXPECT_EQ(load_checks(p.con), probes.checks());
  EXPECT_EQ(store::kv_get(p.con, SNAPSHOT_KEY)->find("/secret/"), std::string::npos);
}

// Refreshed inside the serving process, the Window row is read from it: no
// request goes to its own window server.
TEST(CapabilitySnapshot, AServingProcessReadsItsWindowRowInProcess) {
  Profile p;
  auto probes = p.probes();
  std::vector<std::string> asked;
  // Records each URL and then fails, so the test sees what was requested and also that a refused
  // connection does not abort the refresh.
  probes.http_get = [&asked](const std::string& url) -> std::pair<int, std::string> {
    asked.push_back(url);
    throw std::runtime_error("refused");
  };
  // With a port set here, the Window row is expected to report that port as open, although
  // http_get always throws.
  probes.serving_port = 41234;
  refresh_snapshot(p.con, p.cfg, p.clock, probes);
  const ordered_json checks = load_checks(p.con);
  ordered_json window;
  for (const auto& c : checks)
    if (c.value("name", "") == "Window") window = c;
  EXPECT_EQ(window, ordered_json::parse(R"({"name": "Window", "ok": true, "detail": "open http://127.0.0.1:41234"})"));
  // Other requests are allowed during a refresh; only the window server's product route must not
  // appear.
  for (const auto& url : asked) EXPECT_EQ(url.find("/api/product"), std::string::npos) << url;
}

// Pins the shape of a real refresh. ordered_json keeps insertion order, so the key lists check
// order as well as presence, and adding or moving a field means updating them.
TEST(CapabilitySnapshot, RefreshStoresTheReadableSnapshot) {
  Profile p;
  const ordered_json snap = refresh_snapshot(p.con, p.cfg, p.clock, p.probes());
  std::vector<std::string> keys;
  for (auto it = snap.begin(); it != snap.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"computed_at", "capabilities", "groups", "state_counts", "problem_count",
                                            "states", "attention", "attention_count"}));
  ASSERT_EQ(snap["capabilities"].size(), 24u);
  EXPECT_EQ(snap["groups"].size(), 5u);
  EXPECT_EQ(snap["states"].size(), 9u);
  EXPECT_EQ(snap["states"][0], "ready");
  long long total = 0, problems = 0;
  // The state counts must add up to the 24 rows, which fails if a row is left out of the counts or
  // counted twice.
  for (auto& [k, v] : snap["state_counts"].items()) total += v.get<long long>();
  // Recounts the problems from the rows themselves, so the stored problem_count cannot drift from
  // them.
  for (const auto& r : snap["capabilities"]) problems += r["is_problem"].get<bool>() ? 1 : 0;
  EXPECT_EQ(total, 24);
  EXPECT_EQ(snap["problem_count"], problems);
  // The stored value is the readable form, exactly.
  EXPECT_EQ(store::kv_get(p.con, SNAPSHOT_KEY), util::readable_json(snap));
  const auto row = snap["capabilities"][0];
  std::vector<std::string> row_keys;
  for (auto it = row.begin(); it != row.end(); ++it) row_keys.push_back(it.key());
  const std::vector<std::string> want = {
      "key",        "label",          "built",       "configured",  "permitted",  "active",          "healthy",
      "trusted",    "evidence",       "next_step",   "state",       "meaning",    "owner",           "still_works",
      "fallback",   "verified_by",    "deferred_reason", "route",     "optional",   "degraded_resources",
      "last_attempt", "last_success", "freshness",   "retry_at",    "state_label", "owner_label",    "is_problem",
      "phrase"};
  EXPECT_EQ(row_keys, want);
}

// Walks through a missing, an unreadable, an ageing and a fresh snapshot. Readers treat the first
// two alike, as no snapshot.
TEST(CapabilitySnapshot, FreshnessAndUnreadableSnapshots) {
  Profile p;
  EXPECT_FALSE(load_snapshot(p.con));
  store::kv_set(p.con, SNAPSHOT_KEY, "{not json");
  p.con.commit();
  EXPECT_FALSE(load_snapshot(p.con));
  // With nothing readable stored there is no direct answer, which leaves the question to the
  // model, whereas the chat block still returns a text saying so.
  EXPECT_FALSE(answer_direct(p.con, p.clock, "status"));
  EXPECT_EQ(chat_block(p.con, p.clock).rfind("My live capability report is unavailable (no snapshot yet)", 0), 0u);
  // Twenty minutes lies between the two limits: over 15, so no longer fresh, yet under 30, so not
  // stale.
  store_snapshot(p, ordered_json::array({stored_row("mail", "Email", "ready", "x")}), 20 * 60);
  const auto snap = load_snapshot(p.con);
  EXPECT_FALSE(_is_fresh(snap, p.clock));
  EXPECT_FALSE(snapshot_is_stale(*snap, p.clock));
  // A time that cannot be parsed counts as stale, so an unknown age is never presented as current.
  EXPECT_TRUE(snapshot_is_stale(ordered_json{{"computed_at", "garbage"}}, p.clock));
  // refresh_if_stale refreshes a 20-minute-old snapshot and keeps a fresh one.
  const auto fresh = refresh_if_stale(p.con, p.cfg, p.clock, SNAPSHOT_MAX_AGE_MINUTES, p.probes());
  EXPECT_EQ(fresh["capabilities"].size(), 24u);
  // An empty row list only one minute old acts as a marker: getting 0 rows back proves the stored
  // snapshot was returned, since a collection would give 24.
  store::kv_set(p.con, SNAPSHOT_KEY, "{\"computed_at\": \"" + p.ago_text(60) + "\", \"capabilities\": []}");
  p.con.commit();
  EXPECT_EQ(refresh_if_stale(p.con, p.cfg, p.clock, SNAPSHOT_MAX_AGE_MINUTES, p.probes())["capabilities"].size(), 0u);
}

// A phrase is the state wording, a dash and the evidence, then still_works and the route label as
// "Next:" where the row has them.
TEST(CapabilitySnapshot, PhraseOfRows) {
  EXPECT_EQ(_phrase({{"state", "ready"}, {"trusted", true}, {"evidence", "120 message(s) on file; last heard from less than an hour ago"}}),
            "working, proven in daily use - 120 message(s) on file; last heard from less than an hour ago");
  EXPECT_EQ(_phrase({{"state", "blocked"},
                     {"evidence", "40 message(s) on file; last heard from 3 days ago"},
                     {"still_works", "The 40 message(s) already on file stay searchable."},
                     {"route", {{"label", "Check the email connection"}}}}),
            "stopped, and it needs something before it can run - 40 message(s) on file; last heard from 3 days ago. The "
            "40 message(s) already on file stay searchable. Next: Check the email connection");
  // Without a state, the healthy flag alone gives the working wording. Without trusted, the phrase
  // says it is not yet marked proven.
  EXPECT_EQ(_phrase({{"healthy", true}, {"evidence", "e"}}), "working (not yet marked proven) - e");
  // The next_step of this ready row does not show up in its phrase.
  EXPECT_EQ(_phrase({{"state", "ready"}, {"evidence", "e"}, {"next_step", "n"}}), "working (not yet marked proven) - e");
}

// Covers which questions are answered from the snapshot and which return none. Where value_or("")
// is used, a missing answer becomes an empty text and fails the prefix check instead of throwing.
TEST(CapabilitySnapshot, DirectAnswers) {
  Profile p;
  const auto mail = stored_row("mail", "Email", "ready", "3 message(s) on file; last heard from 1 hour ago");
  const auto wa = stored_row("whatsapp", "WhatsApp", "setup_required", "no WhatsApp account connected");
  store_snapshot(p, ordered_json::array({mail, wa}), 60);
  // Leading spaces, letter case and the question mark do not prevent a match.
  const auto yes = answer_direct(p.con, p.clock, "  Can you read my emails?");
  ASSERT_TRUE(yes);
  EXPECT_EQ(yes->rfind("Yes - email: working", 0), 0u) << *yes;
  // The word "texts" leads to the whatsapp row, and its setup_required state turns the answer into
  // a No.
  EXPECT_EQ(answer_direct(p.con, p.clock, "can you read my texts").value_or("").rfind("No, it is not set up yet - whatsapp:", 0), 0u);
  EXPECT_FALSE(answer_direct(p.con, p.clock, "can you read my faxes?"));
  EXPECT_FALSE(answer_direct(p.con, p.clock, "can you check my signal"));   // no such row
  // Containing a known question is not enough; the extra words in front send it to the model.
  EXPECT_FALSE(answer_direct(p.con, p.clock, "please tell me, what can you do"));
  const auto summary = answer_direct(p.con, p.clock, "What can you do?");
  ASSERT_TRUE(summary);
  EXPECT_EQ(*summary, "Here is exactly where I stand (checked less than an hour ago):\n- Email: " + mail["phrase"].get<std::string>() +
                          "\n- WhatsApp: " + wa["phrase"].get<std::string>() +
                          "\nThe Window's Self panel shows the same report with detail.");

  // At 31 minutes the snapshot is just past the 30 minute limit, so the same question now gets a
  // hedged answer quoting the last known state.
  store_snapshot(p, ordered_json::array({mail}), 31 * 60);
  EXPECT_EQ(answer_direct(p.con, p.clock, "Can you read my emails?").value_or("").rfind(
                "I cannot currently verify (my last self-check was less than an hour ago). Last known - email: ", 0),
            0u);
  EXPECT_EQ(answer_direct(p.con, p.clock, "what can you do").value_or("").rfind("My self-check is out of date (last ran", 0), 0u);
}

// The stored rows carry no is_problem, so the number needing attention has to come from their
// states.
TEST(CapabilitySnapshot, HealthAnswerCountsEveryBucket) {
  Profile p;
  const auto rows = ordered_json::array({stored_row("mail", "Email", "blocked", "quiet"),
                                         stored_row("calendar", "Calendar", "degraded", "3 of 4"),
                                         stored_row("graph", "Memory and knowledge graph", "ready", "fine"),
                                         stored_row("presence", "Reaching out unprompted", "paused", "off"),
                                         // the stored state wins over the raw dimension
                                         stored_row("signal", "Signal", "blocked", "x", {{"healthy", true}})});
  // Blocked and degraded make 2; the ready and paused rows go to the closing tally instead.
  store_snapshot(p, ordered_json::array({rows[0], rows[1], rows[2], rows[3]}), 120);
  EXPECT_EQ(answer_direct(p.con, p.clock, "status").value_or("").rfind(
                "Not everything - 2 thing(s) need attention (checked less than an hour ago):\n", 0),
            0u);
  // Adding the blocked Signal row raises the count to 3 even though its healthy flag is true.
  store_snapshot(p, rows, 120);
  const auto a = answer_direct(p.con, p.clock, "status");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->substr(0, a->find('\n')), "Not everything - 3 thing(s) need attention (checked less than an hour ago):");
  EXPECT_NE(a->find("\n- Email: stopped"), std::string::npos);
  EXPECT_NE(a->find("\n- Calendar: partly working"), std::string::npos);
  // Takes the text after the last newline, the closing tally. Filled buckets name their rows in
  // lower case, and empty ones are still printed with 0.
  EXPECT_EQ(a->substr(a->rfind('\n') + 1),
            "1 working (memory and knowledge graph); 1 switched off (reaching out unprompted); 0 waiting for something to "
            "do; 0 not proven yet; 0 not set up; 0 not on this machine; 0 parked for this release.");
  // One ready row leaves nothing failing, yet the answer stops short of a plain yes. The trailing
  // "?!" is ignored too.
  store_snapshot(p, ordered_json::array({rows[2]}), 120);
  EXPECT_EQ(answer_direct(p.con, p.clock, "Is everything OK?!").value_or("").rfind(
                "Nothing is failing (checked less than an hour ago), but not everything is on or verified:", 0),
            0u);
  // Three hours is 180 minutes, well past the stale limit, so the answer declines to vouch for the
  // state and gives the age in hours.
  store_snapshot(p, ordered_json::array({rows[2]}), 3600 * 3);
  EXPECT_EQ(answer_direct(p.con, p.clock, "health check").value_or("").rfind(
                "I cannot verify the current state - my last self-check was 3 hours ago. Last-known state:", 0),
            0u);
}

// Shows what survives when stored totals are removed from a phrase: coverage, timing and advice
// stay, tallies go.
TEST(CapabilityChatBlock, CoverageOnlyWorkedExamples) {
  // "4 of 5" is kept as coverage, while "298 event(s) on file" and the whole sentence about the
  // 298 events are dropped. The result gains a closing full stop.
  EXPECT_EQ(_coverage_only("partly working - 4 of 5 calendar(s) synced, 298 event(s) on file; last worked 1 hour ago, "
                           "with part of it failing. The 298 event(s) already synced are still planned around. Next: "
                           "Finish connecting a calendar"),
            "partly working - 4 of 5 calendar(s) synced; last worked 1 hour ago, with part of it failing. Next: Finish "
            "connecting a calendar.");
  // The evidence is nothing but tallies, so the dash goes with it. The next sentence loses "3
  // completed, and" and its remainder is given a capital letter.
  EXPECT_EQ(_coverage_only("partly working - 3 done, 0 awaiting a decision, 1 failed; 2 scope(s) on auto. 3 completed, "
                           "and every proposal still needs your tap before it runs. Next: Review what Kavio may do"),
            "partly working. Every proposal still needs your tap before it runs. Next: Review what Kavio may do.");
  // A text consisting only of counts comes back unchanged rather than empty.
  EXPECT_EQ(_coverage_only("12 message(s); 3 event(s)"), "12 message(s); 3 event(s)");
}

// Checks the block line by line: a heading, one line per row, a note on partly working lines and
// the list of writes.
TEST(CapabilityChatBlock, LinesAreCountFreeWithLiveNotes) {
  Profile p;
  const auto rows = ordered_json::array(
      {stored_row("mail", "Email", "ready", "120 message(s) on file; last heard from 3 hours ago", {{"healthy", true}}),
       stored_row("whatsapp", "WhatsApp", "blocked", "40 message(s) on file; last heard from 3 days ago",
                  {{"healthy", false}, {"is_problem", true}, {"next_step", "Connect WhatsApp"}}),
       stored_row("signal", "Signal", "setup_required", "no Signal account connected",
                  {{"next_step", "Review your sources"}}),
       stored_row("calendar", "Calendar", "degraded",
                  "4 of 5 calendar(s) synced, 298 event(s) on file; last worked 1 hour ago, with part of it failing",
                  {{"healthy", true}, {"still_works", "The 298 event(s) already synced are still planned around."},
                   {"route", {{"label", "Finish connecting a calendar"}}}})});
  // Forty minutes is past the stale limit, which is why the first line warns that the self-check
  // is out of date.
  store_snapshot(p, rows, 40 * 60);
  // This heartbeat is one minute old against a 40 minute old snapshot, and the row was unhealthy,
  // so the WhatsApp line gains a live note.
  p.heartbeat("whatsapp", p.ago_text(60), std::nullopt);
  p.heartbeat("mail", p.ago_text(60), std::nullopt);   // mail was healthy: no note
  const std::string block = chat_block(p.con, p.clock);
  std::vector<std::string> lines;
  // Splits on newlines and keeps empty pieces, so a trailing newline in the block would yield an
  // eighth line and fail the size check. Setting e to the size on the last piece makes s pass the
  // end and stops the loop.
  for (std::size_t s = 0, e; s <= block.size(); s = e + 1) {
    e = block.find('\n', s);
    if (e == std::string::npos) e = block.size();
    lines.push_back(block.substr(s, e - s));
  }
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0].rfind("My self-check is out of date (last ran less than an hour ago) - treat this", 0), 0u);
  EXPECT_EQ(lines[1], "- Email: working, last heard from 3 hours ago");
  // The three hex escapes are the UTF-8 bytes of the dash. A hex escape runs on through any
  // following hex digits, so the space after the last one matters.
  EXPECT_EQ(lines[2], "- WhatsApp: stopped, last heard from 3 days ago. Next: Connect WhatsApp [live: heard from it less "
                      "than an hour ago \xE2\x80\x94 fresher than this self-check, trust the live part]");
  // This row's next_step is left out, whereas the blocked WhatsApp row shows its own.
  EXPECT_EQ(lines[3], "- Signal: not set up");
  EXPECT_EQ(lines[4], "- Calendar: partly working - 4 of 5 calendar(s) synced; last worked 1 hour ago, with part of it "
                      "failing. Next: Finish connecting a calendar.");
  EXPECT_EQ(lines[5].rfind("How to use a \"partly working\" line above: it is a footnote", 0), 0u);
  // Compared in full, so adding a write action or moving one between the three groups means
  // changing this text. The groups are: done unprompted, done after a window that can be stopped,
  // and held until the owner approves.
  EXPECT_EQ(lines[6],
            "Writes I can make to the outside world: I do these on my own when they're warranted: calendar.create, "
            "calendar.update, memory.note, promise.archive. These run after a short window you can stop: "
            "calendar.cancel. These always wait for your word: calendar.provision, code.merge, email.send, "
            "email.unsubscribe, mcp.call, whatsapp.send. A proposal in that group needs your tap before it runs, every time. A connector "
            "whose sync is failing makes my READING stale; it removes none of these writes.");
}

}  // namespace
}  // namespace kavio::capabilities
