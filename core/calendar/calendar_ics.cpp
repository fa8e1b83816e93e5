/*
 * Fetches each configured ICS calendar, expands its events over a sync window and hands the rows
 * to the mirror. sync_calendar chooses one fetch function for the whole run, calls it name by
 * name, and gathers rows, synced names and failures as it goes. Feed records are written first,
 * then the mirror and the heartbeat, and the commit comes last, on the path that throws as well.
 */
#include "calendar/calendar_ics.hpp"

#include <functional>
#include <iostream>

#include <nlohmann/json.hpp>

#include "calendar/feed_status.hpp"
#include "calendar/ical_expand.hpp"
#include "calendar/native_fetch.hpp"
#include "context/heartbeats.hpp"
#include "net/http_client.hpp"
#include "store/db.hpp"
#include "words/platform_words.hpp"
#include "util/text.hpp"

namespace kavio::calendar::ics {

using nlohmann::ordered_json;

namespace {

using FeedFetch = std::function<std::vector<RawOccurrence>(const ordered_json& cfg, const std::string& name, std::size_t* left_out,
                                                           util::Instant start, util::Instant end)>;

// Keeps at most n bytes without splitting a UTF-8 character: the cut moves left while it stands on
// a continuation byte. "aé" is 3 bytes, so n = 2 lands on the second byte of "é" and the result is
// "a".
std::string cut(const std::string& s, std::size_t n) {
  if (s.size() <= n) return s;
  std::size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

// Counts the bytes that are not UTF-8 continuations, so "é" counts once.
std::size_t code_points(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

std::string quoted_name(const std::string& name) {
  return name.find('\'') == std::string::npos ? "'" + name + "'" : "\"" + name + "\"";
}

HttpGetter default_getter(const std::string& ca_file) {
  // ca_file is captured by copy, because the getter outlives the reference it was given.
  return [ca_file](const std::string& url) {
    net::HttpRequest r;
    r.method = "GET";
    r.url = url;
    r.timeout_seconds = 20;
    r.follow_redirects = true;
    r.max_redirects = 5;
    r.max_body_bytes = MAX_FEED_BYTES;
    r.ca_file = ca_file;
    const auto resp = net::http_request(r);
    return HttpReply{resp.status, resp.body};
  };
}

Runner default_runner() {
  return platform::keychain::with_timeout(platform::keychain::default_keychain_runner(), std::chrono::seconds(10));
}

void report_left_out(const std::string& name, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i)
    std::cerr << "quendo: calendar " << quoted_name(name)
              << ": an event was left out: it repeats too often for the sync window" << std::endl;
}

std::vector<RawOccurrence> _fetch_one(const std::string& name, util::Instant start, util::Instant end,
                                      const Runner& runner, const HttpGetter& getter, const std::string& zone,
                                      std::size_t* left_out) {
  const std::string who = "calendar " + quoted_name(name);
  // Checked before the name becomes a command argument, where a NUL could end it early. The limit
  // is in characters, so 100 two-byte letters still pass.
  if (name.find('\0') != std::string::npos || code_points(name) > MAX_NAME_CHARS)
    throw FeedError(who + ": fetch failed (invalid_calendar_name)", "fetch_failed", "invalid_calendar_name");
  const auto found = runner({{"security", "find-generic-password", "-s", KEYCHAIN_SERVICE, "-a", name, "-w"}, std::nullopt});
  // Blank output counts as no entry, even with exit code 0.
  if (found.exit_code != 0 || util::trim(found.output).empty())
    throw FeedError(platform::words::localize(who + ": no Keychain entry (service 'quendo-ics')"), "no_keychain_entry",
                    std::nullopt);
  HttpReply reply;
  {
    // The block ends the address's life before the reply is judged, so the messages built below it
    // cannot pick it up.
    const std::string address = util::trim(found.output);
    try {
      reply = getter(address);
    } catch (const net::HttpError& e) {
      // Just the class word goes on; the transport error's own text is dropped because it may
      // quote the address.
      throw FeedError(who + ": fetch failed (" + e.error_class() + ")", "fetch_failed", e.error_class());
    } catch (const std::exception&) {
      throw FeedError(who + ": fetch failed (Error)", "fetch_failed", "Error");
    }
  }
  if (reply.status != 200) {
    const std::string klass = "HTTP " + std::to_string(reply.status);
    throw FeedError(who + ": " + klass, "http_status", klass);
  }
  try {
    // Only IcalError is translated here. Another exception passes through, and sync_calendar
    // records it as "Error".
    ExpandOptions o;
    o.zone = zone;
    o.calendar_name = name;
    o.left_out = left_out;
    return expand_ics(reply.body, start, end, o);
  } catch (const IcalError& e) {
    throw FeedError(who + ": could not be read (" + e.error_class() + ")", "parse_failed", e.error_class());
  }
}


long long sync_calendar(store::Db& con, const ordered_json& cfg, const util::Clock& clock, const Runner& runner,
                        const HttpGetter& getter, int window_days) {
  if (!collect_allowed(con)) return 0;
  const util::Instant now = clock.now();
  const util::Instant start = now - std::chrono::hours(24);
  const util::Instant end = now + std::chrono::hours(24) * window_days;
  const CalendarSettings calendars = read_calendar_settings(cfg);
  const std::string& zone = calendars.zone;
  FeedFetch fetch;
  // Giving just one of the two still reads here, with the default for the other.
  if (!runner && !getter)
    fetch = [&](const ordered_json& c, const std::string& name, std::size_t* left_out, util::Instant s, util::Instant e) {
      return native_fetch::ics_feed(con, c, clock, name, s, e, left_out);
    };
  if (!fetch) {
    const Runner r = runner ? runner : default_runner();
    const HttpGetter g = getter ? getter : default_getter(calendars.ca_file);
    // Copies, not references: r and g end with this block, while fetch is called after it.
    fetch = [r, g, zone](const ordered_json&, const std::string& name, std::size_t* left_out, util::Instant s,
                         util::Instant e) { return _fetch_one(name, s, e, r, g, zone, left_out); };
  }
  std::vector<std::string> errors, synced;
  std::vector<RawOccurrence> rows;
  feed_status::Results results;
  std::map<std::string, std::string> classes;
  std::map<std::string, std::size_t> left_out;
  for (const auto& name : calendars.ics) {
    try {
      std::size_t skipped = 0;
      auto got = fetch(cfg, name, &skipped, start, end);
      report_left_out(name, skipped);
      left_out[name] = skipped;
      for (auto& r : got) rows.push_back(std::move(r));
      synced.push_back(name);
      results.emplace_back(name, std::nullopt);
    } catch (const FeedError& e) {
      errors.push_back(e.what());
      results.emplace_back(name, e.reason().empty() ? "fetch_failed" : e.reason());
      // A missing Keychain entry has no class, so that name stays out of the map.
      if (e.error_class()) classes[name] = *e.error_class();
    } catch (const std::exception&) {
      errors.push_back("calendar " + quoted_name(name) + ": sync failed");
      results.emplace_back(name, "fetch_failed");
      classes[name] = "Error";
    }
  }
  // Recorded before the test for a total failure, so that outcome is stored too.
  feed_status::record(con, "ics", results, util::iso_utc(now), classes, left_out);
  std::string joined;
  for (const auto& e : errors) joined += (joined.empty() ? "" : "; ") + e;
  if (synced.empty()) {
    const std::string text = errors.empty() ? "no ICS calendars configured" : joined;
    context::heartbeats::failure(con, HEARTBEAT, cut(text, 500));
    // Committed before the throw, or the failure just recorded would still be pending when the
    // caller gets the exception.
    con.commit();
    throw ConnectorError("ics calendar fetch failed: " + text);
  }
  const long long count = mirror_window(con, synced, start, end, rows, zone);
  // One synced feed is enough for a run; the failures of the others travel along as its error
  // text.
  context::heartbeats::run(con, HEARTBEAT, util::iso_utc(now),
                           errors.empty() ? std::nullopt : std::optional<std::string>(cut(joined, 500)));
  con.commit();
  return count;
}

}  // namespace kavio::calendar::ics
