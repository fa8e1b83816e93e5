// The day road, whole, on a fixed clock: the owner signs in to Google from
// the window, the calendar reader takes in tomorrow's 09:00 appointment, at
// 21:15 the evening triage drafts tomorrow, the window accepts it, the plan
// mirror writes the day into the owner's plan calendar in the Google fake,
// the owner moves one entry there and the next pass holds it as a fixed
// intention, and at 06:45 next day the morning brief goes out with the
// leave-by nudges of the appointment.
//
// The core runs under libfaketime on a date ahead of the real one (the peers
// and the children the core starts with a clean environment keep real time).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "calendar/testing/google_testing.hpp"
#include "store/db.hpp"
#include "testing/peers/fake_model_server.hpp"
#include "testing/peers/fake_ntfy.hpp"
#include "testing/peers/fake_services.hpp"
#include "net/http_client.hpp"
#include "testing/roads/road.hpp"
#include "util/clock.hpp"

namespace kavio::testing::roads {
namespace {

using namespace std::chrono;

// The zone is written into the core's config and also drives local_at, so the road and the core
// agree on what 21:15 means.
constexpr const char* ZONE = "Europe/London";
constexpr const char* OWNER = "owner@example.org";
constexpr const char* PLAN_CALENDAR = "Kavio plan";
// The config's names table ties the plan calendar's title to this id, and the Google fake is given
// the same pair, so both sides have to change together.
constexpr const char* PLAN_ID = "plan@group.calendar.google.com";
constexpr const char* HOME_ID = "home@group.calendar.google.com";
// One spelling serves as the vault's real value, the appointment's text and so the string the leak
// scan looks for. A different spelling in one place would leave the scan looking for text that
// nobody sent.
constexpr const char* CLINIC = "Harbour Lane Dental";
// Marks the road's own requests to the Google fake, made as the owner.
constexpr const char* OWNER_MARK = "X-Road-Owner";
constexpr const char* FAKETIME_LIB = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

// Minutes to add to UTC to get London time, taken at UTC midnight of the date: 0 in winter, 60 in
// summer.
int london_offset(sys_days d) { return util::to_local(util::Instant(d), ZONE).offset_minutes; }

// A Tuesday at least a week ahead whose surrounding weeks keep one UTC
// offset, so neither change-over weekend falls on the road's days.
sys_days road_date() {
  // Seven days ahead is the earliest candidate. A Tuesday is refused when the clocks change in the
  // week before or after it, which rules out two Tuesdays in a row at most, so the search ends
  // within 27 days of the real date.
  sys_days d = floor<days>(system_clock::now()) + days(7);
  while (true) {
    if (weekday(d) == Tuesday && london_offset(d - days(7)) == london_offset(d) &&
        london_offset(d + days(7)) == london_offset(d))
      return d;
    d += days(1);
  }
}

// The instant of local wall time `minutes` after the date's midnight.
util::Instant local_at(sys_days d, int minutes) {
  // Subtracts the offset because the result is a UTC instant. 21:15 is 1275 minutes; with a summer
  // offset of 60 that gives 1215, or 20:15 UTC. The offset is the one at the date's midnight,
  // which holds for the whole day because road_date avoids change-over weeks.
  return util::Instant(d) + std::chrono::minutes(minutes - london_offset(d));
}

// The date is formatted as its own UTC midnight, so no zone shift can turn it into the day before.
std::string ymd(sys_days d) { return util::iso_utc(util::Instant(d)).substr(0, 10); }

// The environment that starts a core process's clock at `t` (UTC wall time).
std::vector<std::string> clock_at(util::Instant t) {
  // Cuts the ISO text into the "@date time" form libfaketime reads; the "@" starts the clock there
  // and lets it run on instead of freezing it. libfaketime reads that text as local time, hence
  // TZ=UTC. The monotonic clock stays real, so timeouts in the child keep their true length.
  const std::string iso = util::iso_utc(t);
  return {std::string("LD_PRELOAD=") + FAKETIME_LIB, "FAKETIME=@" + iso.substr(0, 10) + " " + iso.substr(11, 8),
          "FAKETIME_DONT_FAKE_MONOTONIC=1", "TZ=UTC"};
}

// dump() without an indent escapes line breaks inside strings, so one record is one line and the
// file can be read back with getline.
std::string jsonl(const json& records) {
  std::string out;
  for (const auto& r : records) out += r.dump() + "\n";
  return out;
}

// The stages pass results on through the locals declared below, so their order is fixed. An
// exception in one stage skips the later ones, yet the artefacts, the leak scan and the record are
// still produced before the test gives its verdict.
TEST(Roads, Day) {
  // A missing library has to fail here: the dynamic loader merely warns about a preload it cannot
  // find, and the core would then run on real time.
  ASSERT_TRUE(fs::exists(FAKETIME_LIB)) << "libfaketime is not installed (Debian package faketime)";
  Road road("day");
  Profile profile;
  fs::create_directories(profile.home() / "peers");
  // The same key is handed to the identity and Google fakes and mints the owner's own tokens in
  // google_api, so the Google fake accepts the road's requests without a sign-in.
  peers::TokenKey key(profile.home() / "peers");
  // These live outside the try block so that keep() can still question the peers after a stage has
  // failed. The core is declared last and is therefore destroyed first, while its peers and its
  // profile still exist.
  std::unique_ptr<peers::FakeIdentity> identity;
  std::unique_ptr<peers::FakeGoogle> google;
  std::unique_ptr<peers::FakeNtfy> ntfy;
  std::unique_ptr<peers::FakeModelServer> model;
  std::unique_ptr<Core> core;

  const sys_days today = road_date(), tomorrow = today + days(1);
  const auto evening = local_at(today, 21 * 60 + 15), morning = local_at(tomorrow, 6 * 60 + 45);
  const auto entry_start = local_at(tomorrow, 9 * 60);
  std::int64_t agenda_id = 0;
  std::string moved_id, moved_title, clinic_alias;
  // The date differs from run to run, so the record keeps it for reading the artefacts later.
  road.extra()["date"] = ymd(today);

  // Makes one request as the owner and returns the status with the parsed reply. A null body sends
  // none, an empty reply becomes null, and a reply that is not JSON becomes a discarded value
  // instead of an exception, so callers check the status before they use the reply.
  auto google_api = [&](const std::string& method, const std::string& path, const json& body = nullptr) {
    net::HttpRequest q;
    q.method = method;
    q.url = google->api_root() + path;
    q.headers = {{"Authorization", "Bearer " + key.mint(OWNER, {"calendar.events", "calendar.calendarlist.readonly"})},
                 {"Content-Type", "application/json"},
                 {OWNER_MARK, "1"}};
    if (!body.is_null()) q.body = body.dump();
    q.ca_file = google->ca_file();
    q.timeout_seconds = 20;
    const auto r = net::http_request(q);
    return std::pair<int, json>{r.status, json::parse(r.body.empty() ? "null" : r.body, nullptr, false)};
  };
  // Lists the live entries of the plan calendar. The range from 2000 to 2100 spares it from
  // knowing the road's date, and cancelled entries are dropped so the count can be compared with
  // the live rows in the core's database.
  auto plan_events = [&] {
    json out = json::array();
    const auto [status, all] = google_api("GET", "/calendars/" + calendar::testing::path_segment(PLAN_ID) +
                                                     "/events?singleEvents=true&timeMin=2000-01-01T00:00:00Z"
                                                     "&timeMax=2100-01-01T00:00:00Z");
    // The type check comes before all.value(), which throws on anything but an object.
    need(status == 200 && all.is_object(), "the Google fake listed the plan calendar");
    for (const auto& e : all.value("items", json::array()))
      if (e.value("status", "") != "cancelled") out.push_back(e);
    return out;
  };
  // Collects the evidence after success and failure alike, skipping peers that were not started.
  // An exception here ends the collecting and is noted in road.json, so it cannot hide the failure
  // that stopped the road.
  auto keep = [&] {
    try {
      // The model's requests are fetched over HTTP, so its server must still be up at this point.
      if (model) peers::write_file(road.requests() / "model.jsonl", model_requests_jsonl(model->base_url()));
      if (google) {
        // What the owner did in his calendar is his own; what the core sent
        // is the stand-in's record.
        json core_sent = json::array(), owner_did = json::array();
        for (const auto& r : google->requests())
          (r["headers"].contains(OWNER_MARK) ? owner_did : core_sent).push_back(r);
        peers::write_file(road.requests() / "google.jsonl", jsonl(core_sent));
        // The owner's requests go beside the requests folder, not into it. leaks() searches that
        // folder, and the owner's own appointment names the clinic, so it would be reported as a
        // leak.
        peers::write_file(road.dir() / "owner-google.jsonl", jsonl(owner_did));
      }
      if (identity) peers::write_file(road.requests() / "identity.jsonl", jsonl(identity->requests()));
      if (ntfy) peers::write_file(road.requests() / "ntfy.jsonl", jsonl(ntfy->requests()));
      keep_database(profile.db(), road.dir() / "quendo.db");
    } catch (const std::exception& e) {
      road.extra()["artefact_error"] = e.what();
    }
  };

  try {
    road.stage("peers", [&] {
      identity = std::make_unique<peers::FakeIdentity>(key);
      google = std::make_unique<peers::FakeGoogle>(key);
      ntfy = std::make_unique<peers::FakeNtfy>();
      model = std::make_unique<peers::FakeModelServer>();
      return json{{"identity_port", identity->port()}, {"google_port", google->port()}, {"ntfy_port", ntfy->port()},
                  {"model_port", model->port()}};
    });

    road.stage("profile", [&] {
      // The push, model, sign-in and calendar addresses point at the peers started above, on ports
      // known only once they run, which is why this stage comes second.
      const json cfg = {
          {"timezone", ZONE},
          {"quiet_hours", json::array({"00:00", "00:00"})},
          {"interventions", {{"spontaneous", true}}},
          {"ntfy", {{"url", ntfy->base_url()}, {"topic", "kavio-road"}}},
          {"model", {{"provider", "openai_compat"}, {"name", "gpt-x"}, {"base_url", model->base_url() + "/v1"}}},
          {"caretaker", {{"enabled", false}}},
          {"calendars",
           {{"write_provider", "google"},
            {"kavio_calendar", PLAN_CALENDAR},
            {"google",
             {{"api_root", google->api_root()},
              {"ca_file", google->ca_file()},
              {"auth_endpoint", identity->url("/o/oauth2/v2/auth")},
              {"token_endpoint", identity->url("/token")},
              {"client_id", "desktop-client"},
              {"client_secret", "s3cret"},
              {"accounts", json::array({OWNER})},
              {"names", {{PLAN_CALENDAR, PLAN_ID}}}}}}}};
      profile.write_config(cfg.dump(2) + "\n");
      // Each child gets its own clock, so the road hands out rising times itself: the vault entry
      // at 21:05, the calendar read at 21:14, the triage at 21:15 and the plan passes at 21:17 and
      // 21:19.
      run_core_ok(profile, {"vault", "add", CLINIC, "--kind", "place", "--role", "dentist"}, {},
                  clock_at(evening - minutes(10)));
      const json vaulted = rows(profile.db(), std::string("SELECT alias FROM entities WHERE real_value = '") + CLINIC + "'");
      // Exactly one row is needed, because the alias is taken from the first.
      need(vaulted.size() == 1, "one vault entity for the clinic");
      const std::string alias = vaulted[0]["alias"];
      // The travel entry is keyed by the clinic's alias, which exists only after the vault
      // command, and that command already needs a config. So the config is written twice, the
      // second time before the server starts.
      json with_travel = cfg;
      with_travel["travel_minutes"] = {{"[[HomeA]]->" + alias, 20}};
      profile.write_config(with_travel.dump(2) + "\n");

      // The owner's Google sign-in (later, through the window) meets these.
      identity->client("google", "desktop-client", "s3cret");
      identity->consent({{"face", "google"}, {"allow", true}, {"account", OWNER}});
      google->control("calendar", {{"id", PLAN_ID}, {"summary", PLAN_CALENDAR}, {"roles", {{OWNER, "owner"}}}});
      // The appointment goes into this second calendar, so plan_events() does not count it among
      // the plan's entries.
      google->control("calendar", {{"id", HOME_ID}, {"summary", "Home"}, {"roles", {{OWNER, "owner"}}}});
      clinic_alias = alias;
      return json{{"alias", alias}, {"evening", util::iso_utc(evening)}, {"morning", util::iso_utc(morning)}};
    });

    // The window server on the same evening; its scheduler leaves the road's
    // jobs to the road.
    road.stage("serve", [&] {
      profile.quiet_scheduler(evening);
      // The constructor returns once the server has logged its port, so the next stage can call it
      // at once.
      core = std::make_unique<Core>(profile, std::vector<std::string>{}, std::vector<std::string>{}, clock_at(evening));
      return json{{"port", core->port()}};
    });

    // The owner connects Google from the window; the road plays his browser:
    // the consent page of the identity fake, then its redirect to the core's
    // loopback callback.
    road.stage("sign in", [&] {
      // The connect call does not hand over the consent address; it is polled from the status
      // route until it is a non-empty string.
      const Answer started = call(core->port(), "POST", "/api/setup/google-calendar/connect",
                                  json{{"account", OWNER}}.dump());
      need(started.status == 200, "the Google sign-in started: " + started.raw);
      std::string consent_url;
      wait_for([&] {
        const Answer s = call(core->port(), "GET", "/api/setup/google-calendar/status");
        if (s.body.is_object() && s.body["pending_url"].is_string()) consent_url = s.body["pending_url"];
        return !consent_url.empty();
      }, "the sign-in's consent address; serve said: " + core->log_tail());
      net::HttpRequest consent;
      consent.method = "GET";
      consent.url = consent_url;
      consent.ca_file = identity->ca_file();
      consent.timeout_seconds = 20;
      // The redirect is taken from the Location header and followed by hand, because its two ends
      // differ: the consent page needs the identity fake's CA file, the callback is plain HTTP on
      // loopback.
      const std::string back = net::http_request(consent).header("Location");
      // A reply without a Location gives an empty string, which fails this prefix check too.
      need(back.rfind("http://127.0.0.1:", 0) == 0, "the consent sent the browser back to the core: " + back);
      net::HttpRequest visit;
      visit.method = "GET";
      visit.url = back;
      visit.timeout_seconds = 20;
      const auto page = net::http_request(visit);
      need(page.status == 200, "the core's callback took the code: " + std::to_string(page.status));
      json status;
      // The callback's 200 is not taken as the end of the sign-in. The road waits until no address
      // is pending, no error is noted and the account list is exactly this one connected account;
      // an error that stays makes the wait run out.
      wait_for([&] {
        status = call(core->port(), "GET", "/api/setup/google-calendar/status").body;
        return status.is_object() && status["pending_url"].is_null() && status["last_error"].is_null() &&
               status["accounts"] == json::array({{{"account", OWNER}, {"connected", true}}});
      }, "the sign-in to finish: " + status.dump());
      return json{{"accounts", status["accounts"]}};
    });

    // Tomorrow's 09:00 appointment at the clinic, in the owner's own
    // calendar, read in as the calendar reader would every few minutes.
    road.stage("calendar read", [&] {
      // The times are sent in UTC: 09:00 to 10:00 in London is 08:00Z to 09:00Z when the offset is
      // 60.
      const auto [status, made] = google_api(
          "POST", "/calendars/" + calendar::testing::path_segment(HOME_ID) + "/events",
          {{"summary", std::string("Check-up at ") + CLINIC},
           {"location", CLINIC},
           {"start", {{"dateTime", util::iso_utc(entry_start)}}},
           {"end", {{"dateTime", util::iso_utc(entry_start + hours(1))}}}});
      need(status == 200, "the owner's appointment in the Google fake: " + std::to_string(status) + " " + made.dump());
      // One minute before the triage, so the appointment is already in the events table when
      // tomorrow is drafted.
      const auto r = run_core_ok(profile, {"run", "calendar-read"}, {}, clock_at(evening - minutes(1)));
      const json events = rows(profile.db(), "SELECT ts, source, type, payload FROM events WHERE source = 'calendar'");
      need(!events.empty(), "the appointment read in: " + last_line(r.out) + " / " + last_line(r.err));
      return json{{"out", last_line(r.out)}, {"events", events}};
    });

    road.stage("evening triage", [&] {
      const auto r = run_core_ok(profile, {"run", "evening-triage"}, {}, clock_at(evening));
      const json agendas = rows(profile.db(), "SELECT id, local_date, status FROM agendas WHERE local_date = '" +
                                                  ymd(tomorrow) + "'");
      // One draft and no more: its id is what the acceptance and the final checks refer to.
      need(agendas.size() == 1 && agendas[0]["status"] == "draft",
           "tomorrow's draft: " + agendas.dump() + " / " + last_line(r.err));
      agenda_id = agendas[0]["id"];
      const json blocks = rows(profile.db(), "SELECT kind, start_at, end_at, title FROM agenda_blocks WHERE agenda_id = " +
                                                 std::to_string(agenda_id) + " ORDER BY start_at");
      return json{{"out", last_line(r.out)}, {"agenda", agendas[0]}, {"blocks", blocks}};
    });

    road.stage("accept", [&] {
      const Answer a = call(core->port(), "POST", "/api/day/accept", json{{"agenda_id", agenda_id}}.dump());
      need(a.status == 200 && a.body.is_object() && a.body.value("accepted", false),
           "the acceptance answered " + std::to_string(a.status) + ": " + a.raw.substr(0, 200));
      // The server is done once it has accepted the day. Stopping it here leaves the database to
      // the road's own runs, and the reset makes the clean-up at the end skip it.
      core->stop();
      core.reset();
      const json status = rows(profile.db(), "SELECT status FROM agendas WHERE id = " + std::to_string(agenda_id));
      need(status.size() == 1 && status[0]["status"] == "accepted", "the agenda accepted: " + status.dump());
      return json{{"status", a.status}, {"agenda", status[0]}};
    });

    road.stage("plan calendar", [&] {
      const auto r = run_core_ok(profile, {"run", "plan-calendar"}, {}, clock_at(evening + minutes(2)));
      const json events = plan_events();
      need(!events.empty(), "plan entries in the owner's plan calendar: " + last_line(r.out) + " / " + last_line(r.err));
      // Compares the two sides of the mirror: as many live rows in the core's table as entries in
      // the Google fake.
      const auto live = count(profile.db(), "SELECT count(*) FROM plan_calendar_events WHERE status = 'live'");
      need(live == static_cast<std::int64_t>(events.size()), "one plan_calendar_events row per entry");
      // The plan may hold entries of other days, so those whose start text begins with tomorrow's
      // date are counted separately and at least one is required.
      std::size_t tomorrows = 0;
      for (const auto& e : events)
        if (e["start"].value("dateTime", "").rfind(ymd(tomorrow), 0) == 0) ++tomorrows;
      need(tomorrows > 0, "tomorrow's blocks in the plan calendar");
      return json{{"out", last_line(r.out)}, {"entries", events.size()}, {"tomorrow", tomorrows}};
    });

    road.stage("owner edit", [&] {
      json moved;
      // Picks the entry with the earliest start by comparing the ISO texts; on a tie the first one
      // listed stays.
      for (const auto& e : plan_events())
        if (moved.is_null() || e["start"].value("dateTime", "") < moved["start"].value("dateTime", "")) moved = e;
      moved_id = moved["id"];
      moved_title = moved.value("summary", "");
      // Half an hour later at the same length, as the owner would drag it.
      const auto start = util::parse_iso_instant(moved["start"]["dateTime"].get<std::string>(), true);
      const auto end = util::parse_iso_instant(moved["end"]["dateTime"].get<std::string>(), true);
      // Both results are optionals, so this check has to precede the dereferences below.
      need(start && end, "the entry's times read");
      const std::string path =
          "/calendars/" + calendar::testing::path_segment(PLAN_ID) + "/events/" + moved_id;
      // PATCH carries just the two times, so the entry keeps its id and title. An entry from 09:00
      // to 10:00 becomes 09:30 to 10:30.
      const auto [status, _] = google_api("PATCH", path,
                                          {{"start", {{"dateTime", util::iso_utc(*start + minutes(30))}}},
                                           {"end", {{"dateTime", util::iso_utc(*end + minutes(30))}}}});
      need(status == 200, "the Google fake took the owner's move: " + std::to_string(status));
      // The second pass, at 21:19, compares the moved entry with what the pass at 21:17 wrote.
      const auto r = run_core_ok(profile, {"run", "plan-calendar"}, {}, clock_at(evening + minutes(4)));
      need(r.out.find("1 owner edit(s)") != std::string::npos, "the next pass saw the edit: " + last_line(r.out));
      // The block is found by the calendar entry's id, not by its time, which has just changed.
      // The newest planned or active row counts.
      const json block = rows(profile.db(),
                              "SELECT kind, flexibility, start_at, reason FROM agenda_blocks WHERE calendar_event_id = '" +
                                  moved_id + "' AND status IN ('planned', 'active') ORDER BY id DESC LIMIT 1");
      need(block.size() == 1 && block[0]["reason"] == "You set this in your calendar.",
           "the moved entry became a fixed intention: " + block.dump());
      return json{{"out", last_line(r.out)}, {"event", moved_title}, {"block", block[0]}};
    });

    road.stage("morning brief", [&] {
      // A fresh process whose clock starts at 06:45 the next day; what it knows of the evening
      // comes from the database and the peers.
      const auto r = run_core_ok(profile, {"run", "morning-brief"}, {}, clock_at(morning));
      const json brief = rows(profile.db(), "SELECT delivered, reason_codes FROM recommendations WHERE type = 'brief'");
      need(brief.size() == 1 && brief[0]["delivered"] == 1, "one delivered brief: " + brief.dump());
      const json nudges = rows(profile.db(), "SELECT outcome, features_used FROM recommendations WHERE type = 'nudge' "
                                             "ORDER BY id");
      // The brief's run also has to schedule the nudges, so both are expected as soon as it
      // returns.
      need(nudges.size() == 2, "two leave-by nudges: " + nudges.dump() + " / " + last_line(r.err));
      return json{{"out", last_line(r.out)}, {"brief", brief[0]}, {"nudges", nudges}};
    });
  } catch (const std::exception& e) {
    // Not fatal on purpose: the clean-up and the record below still have to run.
    ADD_FAILURE() << e.what();
  }
  // The core is still set here if the road stopped between its start and its stop in the accept
  // stage. It is stopped before the database is copied.
  if (core) core->stop();
  // The order matters: keep() writes the files that leaks() searches, and the result must be in
  // extra() before the record is written. The scan reads the profile's database, so it also has to
  // happen while the profile exists.
  keep();
  const auto leaked = leaks(profile.db(), road.requests());
  road.extra()["leaks"] = leaked;
  road.write();
  EXPECT_TRUE(leaked.empty()) << json(leaked).dump();
  // Ends the test when a stage failed, since the checks below index rows that might not exist
  // then.
  ASSERT_EQ(road.stopped(), "");

  // Read back from the artefacts.
  const std::string kept = (road.dir() / "quendo.db").string();
  EXPECT_EQ(rows(kept, "SELECT status FROM agendas WHERE id = " + std::to_string(agenda_id))[0]["status"], "accepted");
  EXPECT_GT(count(kept, "SELECT count(*) FROM plan_calendar_events WHERE status = 'live' AND local_date = '" +
                            ymd(tomorrow) + "'"),
            0);
  // The first plan pass must not have mistaken its own entries for edits, so the total is exactly
  // one.
  EXPECT_EQ(count(kept, "SELECT count(*) FROM plan_owner_edits"), 1);
  const json edit = rows(kept, "SELECT event_id, edit FROM plan_owner_edits");
  EXPECT_EQ(edit[0]["event_id"], moved_id);
  EXPECT_EQ(edit[0]["edit"], "moved");
  const json held = rows(kept, "SELECT kind, flexibility, reason FROM agenda_blocks WHERE calendar_event_id = '" +
                                   moved_id + "' AND status IN ('planned', 'active')");
  // Fatal because back() on an empty array is undefined.
  ASSERT_FALSE(held.empty());
  EXPECT_EQ(held.back()["kind"], "intention");
  EXPECT_EQ(held.back()["flexibility"], "fixed");
  EXPECT_EQ(held.back()["reason"], "You set this in your calendar.");
  EXPECT_EQ(count(kept, "SELECT count(*) FROM recommendations WHERE type = 'brief' AND delivered = 1"), 1);
  const json nudges = rows(kept, "SELECT outcome, features_used FROM recommendations WHERE type = 'nudge' ORDER BY id");
  ASSERT_EQ(nudges.size(), 2u);
  // With 20 minutes of travel to a 09:00 appointment the latest departure is 08:40; the nudges
  // fall 20 and 10 minutes before it.
  const std::vector<int> fire_local = {8 * 60 + 20, 8 * 60 + 30};
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(nudges[i]["outcome"], "leave_by_scheduled");
    // The stored time is UTC: 08:20 is 500 minutes, less a summer offset of 60 gives 440, so the
    // text holds 07:20.
    const std::string fire = "fire_at:" + util::iso_utc(local_at(tomorrow, fire_local[i]));
    EXPECT_NE(nudges[i]["features_used"].get<std::string>().find(fire), std::string::npos)
        << fire << " in " << nudges[i].dump();
  }
  // The deliveries went out in the push server's default mode: the topic and
  // the content-free line, never the brief's own words.
  std::size_t pushes = 0;
  std::vector<std::string> delays;
  std::istringstream ntfy_lines(peers::read_file(road.requests() / "ntfy.jsonl"));
  for (std::string line; std::getline(ntfy_lines, line);) {
    if (line.empty()) continue;
    ++pushes;
    // Parsed twice: the line is the record of a request, and its body is a string that itself
    // holds JSON.
    const json body = json::parse(json::parse(line)["body"].get<std::string>());
    EXPECT_EQ(body["topic"], "kavio-road");
    EXPECT_EQ(body["message"].get<std::string>().rfind("Kavio has something for you in the window.", 0), 0u) << line;
    if (body.contains("delay")) delays.push_back(body["delay"].get<std::string>());
  }
  // The nudges wait at the push server until their moments.
  std::vector<std::string> fire_epochs;
  // The delay is expected as Unix seconds in text form.
  for (int m : fire_local)
    fire_epochs.push_back(std::to_string(duration_cast<seconds>(local_at(tomorrow, m).time_since_epoch()).count()));
  // Pushes need not arrive in firing order. Text sorting matches time order because these numbers
  // all have ten digits, and fire_local is already ascending.
  std::sort(delays.begin(), delays.end());
  // Equality also shows that no push besides the two nudges carried a delay.
  EXPECT_EQ(delays, fire_epochs);
  EXPECT_GE(pushes, 3u);   // the evening digest, the brief and the nudges
  // The model saw the clinic only by its alias (the leak scan above holds
  // that its real value went nowhere).
  EXPECT_NE(peers::read_file(road.requests() / "model.jsonl").find(clinic_alias), std::string::npos);
}

}  // namespace
}  // namespace kavio::testing::roads
