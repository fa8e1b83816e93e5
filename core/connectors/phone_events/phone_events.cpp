/*
 * Turns JSON reported by a phone into rows of phone_events. Payloads arrive directly or from files
 * in a spool folder, and both ways share one parser, which checks each event and normalises it,
 * and one insert step, which skips duplicates inside a write transaction. The sweep gets file
 * contents through a native call, stores the events, records what was refused, and only then moves
 * the file away. Permission to collect is read again at each stage, so switching it off midway
 * stops further inserts.
 */
#include "connectors/phone_events/phone_events.hpp"

#include <cmath>
#include <iostream>

#include "accounts/source_permissions.hpp"
#include "config/profile_paths.hpp"
#include "connectors/ingress/sense_files.hpp"
#include "connectors/messages/spool.hpp"
#include "context/heartbeats.hpp"
#include "context/refusals.hpp"
#include "store/db.hpp"
#include "util/files.hpp"
#include "util/json_text.hpp"

namespace kavio::connectors::phone_events {

namespace fs = std::filesystem;
namespace sf = sense_files;

// Names are matched exactly, including case. The size is part of the type: a size larger than the
// list would leave null pointers, which allowed() would then compare against.
const std::array<const char*, 21> ALLOWED_EVENTS = {
    "wake",          "leave",          "arrive",       "app_open",          "app_close",    "focus_start",
    "focus_end",     "focus_change",   "sleep_start",  "sleep_end",         "wifi_join",    "wifi_leave",
    "workout_start", "workout_end",    "charging_start", "charging_end",    "low_power_on", "low_power_off",
    "battery_level", "bluetooth_connect", "bluetooth_disconnect"};

namespace {

// The key under which permission, heartbeats, refusals and the native call know this source.
constexpr const char* SOURCE = "phone";

void skip(const std::string& why) { std::cerr << "quendo: phone parser " << why << std::endl; }

bool allowed(const std::string& e) {
  for (const char* a : ALLOWED_EVENTS)
    if (e == a) return true;
  return false;
}

bool collect_on(store::Db& con) { return accounts::permission(con, SOURCE, accounts::Flag::Collect); }

fs::path profile_folder() {
  if (auto root = paths::root()) return *root;
  return fs::path(util::home_dir()) / ".quendo";
}

// Quotes text in the manner of Python's repr: single quotes, unless the text holds a single quote
// and no double one. So it's comes out in double quotes, and text with both kinds gets single
// quotes with the inner ones escaped.
std::string repr_text(const std::string& s) {
  const bool single = s.find('\'') == std::string::npos || s.find('"') != std::string::npos;
  const char q = single ? '\'' : '"';
  std::string out(1, q);
  // Unsigned, because with a signed char the bytes of UTF-8 text would be negative, fall under the
  // 0x20 test and be escaped.
  for (unsigned char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == static_cast<unsigned char>(q)) out += std::string("\\") + q;
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else out += static_cast<char>(c);
  }
  return out + q;
}

}  // namespace

// Renders any JSON value as a Python literal for log lines, recursing into arrays and objects:
// {"a":[true,null]} becomes {'a': [True, None]}.
std::string quoted(const Json& v) {
  if (v.is_null()) return "None";
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_number()) return sf::number_text(v);
  if (v.is_string()) return repr_text(v.get<std::string>());
  if (v.is_array()) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + quoted(v[i]);
    return out + "]";
  }
  std::string out = "{";
  bool first = true;
  for (const auto& [k, x] : v.items()) {
    out += (first ? "" : ", ") + repr_text(k) + ": " + quoted(x);
    first = false;
  }
  return out + "}";
}

// A missing, empty or non-string setting falls back to the folder under the profile.
fs::path spool_dir(const Json& cfg) {
  if (auto sec = cfg.find("phone_events"); sec != cfg.end() && sec->is_object())
    if (auto it = sec->find("spool_dir"); it != sec->end() && it->is_string() && !it->get<std::string>().empty())
      return util::expand_user(it->get<std::string>());
  return profile_folder() / "icloud" / "Quendo" / "phone";
}

std::optional<Event> parse_phone_event(const Json& p, bool quiet) {
  std::string reason;
  return parse_phone_event(p, quiet, reason);
}

// Checks run in a fixed order and the first failure decides the reason. The reason is cleared on
// entry, so it stays empty when an event is returned.
std::optional<Event> parse_phone_event(const Json& p, bool quiet, std::string& reason) {
  reason.clear();
  // The comma expression stores the reason and then returns nullopt. This check must come first,
  // since value() below throws on anything but an object.
  if (!p.is_object()) return reason = REFUSED_NOT_AN_EVENT, std::nullopt;
  // Hides the function of the same name, hence the qualified call. quiet silences only the log;
  // the reason is still set.
  auto skip = [quiet](const std::string& why) {
    if (!quiet) phone_events::skip(why);
  };
  const Json ev = p.value("event", Json());
  if (!ev.is_string() || ev.get<std::string>().empty()) {
    skip("skipped record with missing/invalid event: " + quoted(ev));
    return reason = REFUSED_MISSING_EVENT, std::nullopt;
  }
  const std::string event = ev.get<std::string>();
  if (!allowed(event)) {
    skip("skipped unknown event: " + event);
    return reason = REFUSED_UNKNOWN_EVENT, std::nullopt;
  }
  const Json tsv = p.value("ts", Json());
  if (!tsv.is_string() || tsv.get<std::string>().empty()) {
    skip("skipped record with missing/invalid ts: " + quoted(tsv));
    return reason = REFUSED_MISSING_TIMESTAMP, std::nullopt;
  }
  const std::string ts = tsv.get<std::string>();
  const auto read = sf::read_iso(ts);
  if (read.state == sf::IsoState::Invalid) {
    skip("failed to parse ts: " + ts);
    return reason = REFUSED_BAD_TIMESTAMP, std::nullopt;
  }
  // Without an offset the text names no definite instant, so it cannot be converted to UTC. 09:00
  // with +01:00 is accepted as 08:00 UTC.
  if (read.state == sf::IsoState::Naive) {
    skip("skipped naive (offset-less) ts: " + ts);
    return reason = REFUSED_NAIVE_TIMESTAMP, std::nullopt;
  }
  // detail wins by being present, not by being usable: with {"detail": 5, "value": "x"} the result
  // is empty and value is not consulted.
  std::string detail;
  if (auto d = p.find("detail"); d != p.end()) {
    if (d->is_string()) detail = d->get<std::string>();
  } else if (auto v = p.find("value"); v != p.end()) {
    if (v->is_string()) detail = v->get<std::string>();
    else if (v->is_boolean()) detail = v->get<bool>() ? "true" : "false";
    else if (v->is_number()) detail = sf::number_text(*v);
  }
  if (event == "battery_level") {
    // The finite test is needed because NaN compares false with both bounds and would pass the
    // range check.
    const auto level = sf::number_of(Json(detail));
    if (!level || !std::isfinite(*level) || *level < 0 || *level > 100) {
      skip("skipped invalid battery level: " + repr_text(detail));
      return reason = REFUSED_BAD_BATTERY_LEVEL, std::nullopt;
    }
    // Whole levels lose their fraction, so 80 and 80.0 give the same detail, while 79.5 keeps its
    // half.
    detail = *level == std::floor(*level) ? std::to_string(static_cast<long long>(*level)) : util::float_repr(*level);
  }
  return Event{event, detail, sf::utc_text(read.utc)};
}

std::vector<Event> parse_phone_events(const Json& payload) { return parse_phone_events(payload, nullptr); }

// Accepts a single event object, an object with an "events" array, or a bare array. refused may be
// null; its entries are numbered from 1.
std::vector<Event> parse_phone_events(const Json& payload, std::vector<Refused>* refused) {
  std::vector<Event> out;
  std::string reason;
  // Reads reason at the moment of the call, so it must already be set, either by the parser or by
  // hand.
  auto refuse = [&](std::size_t number, const Json& record) {
    if (refused) refused->push_back({number, reason, util::compact_json(record)});
  };
  if (payload.is_object() && !payload.contains("events")) {
    if (auto e = parse_phone_event(payload, false, reason)) out.push_back(*e);
    else refuse(1, payload);
    return out;
  }
  // The const lookup is valid only because an object without "events" has returned above.
  const Json& list = payload.is_object() ? payload["events"] : payload;
  if (!list.is_array()) {
    skip("skipped payload that was not an event or batch");
    reason = REFUSED_NOT_AN_EVENT;
    refuse(1, payload);
    return out;
  }
  std::size_t n = list.size();
  // The cap counts members before parsing, so refused ones use it up too. The log text spells out
  // 256 and has to change along with the constant.
  if (n > MAX_BATCH_EVENTS) {
    skip("truncated batch from " + std::to_string(n) + " to 256 events");
    n = MAX_BATCH_EVENTS;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (!list[i].is_object()) {
      skip("skipped non-object batch member");
      reason = REFUSED_NOT_AN_EVENT;
      refuse(i + 1, list[i]);
      continue;
    }
    if (auto e = parse_phone_event(list[i], false, reason)) out.push_back(*e);
    else refuse(i + 1, list[i]);
  }
  return out;
}

namespace {

// Returns the rows really inserted, not the events received: three events of which one is already
// stored give 2.
long long land(store::Db& con, const std::vector<Event>& events, const util::Clock& clock) {
  store::ImmediateTx tx(con);
  // Asked after the write transaction has begun; returning here leaves it uncommitted.
  if (!collect_on(con)) return 0;
  const std::string now = util::iso_utc(clock.now());
  long long n = 0;
  auto st = con.prepare("INSERT OR IGNORE INTO phone_events (ts, event, detail, ingested_at) VALUES (?, ?, ?, ?)");
  for (const auto& e : events) {
    st.reset();
    st.bind_all({e.ts, e.event, e.detail, now});
    n += st.run();
  }
  // Duplicates too: the phone demonstrably reached the core.
  if (!events.empty()) context::heartbeats::success(con, clock, SOURCE);
  tx.commit();
  return n;
}

}  // namespace

// A result of 0 can mean no valid event, only duplicates, or collection switched off.
long long ingest_payload(store::Db& con, const Json& payload, const util::Clock& clock) {
  return land(con, parse_phone_events(payload), clock);
}

long long sweep_phone(store::Db& con, const Json& cfg, const util::Clock& clock, const messages::NativeCall& native) {
  if (!collect_on(con)) return 0;
  const fs::path folder = spool_dir(cfg);
  // symlink_status does not follow links, so a spool folder that is itself a symbolic link is not
  // swept.
  if (!fs::is_directory(fs::symlink_status(folder))) return 0;
  // Not recursive, which keeps the ingested and rejected subfolders out of the listing.
  const Json reply = native(con, cfg, clock, SOURCE, "sensor_files",
                            Json{{"source", SOURCE}, {"roots", Json::array({folder.string()})}, {"recursive", false},
                                 {"limit", SWEEP_LIMIT}});
  // The setting may have changed during the native call.
  if (!collect_on(con)) return 0;
  long long inserted = 0;
  bool moved = false;
  const Json files = reply.is_object() ? reply.value("files", Json::array()) : Json::array();
  for (const auto& entry : files) {
    if (!collect_on(con)) break;
    if (!entry.is_object() || !entry.value("path", Json()).is_string()) continue;
    const fs::path file = entry["path"].get<std::string>();
    // Accepts only files lying directly in the spool folder; both sides are made canonical so that
    // different spellings of one path compare equal.
    if (fs::weakly_canonical(file.parent_path()) != fs::weakly_canonical(folder)) continue;
    // An oversized file is set aside without its content being parsed, and the failure is
    // committed before the next file.
    if (entry.value("too_large", false)) {
      sf::set_aside(file, folder / "rejected" / file.filename(), entry.value("size", Json()));
      context::heartbeats::failure(con, SOURCE, "sensor file over 4 MiB set aside");
      con.commit();
      continue;
    }
    Json doc;
    std::string sha;
    try {
      const std::string bytes = sf::entry_bytes(entry);
      sha = entry["sha256"].get<std::string>();
      // parse_error derives from std::exception, so its handler must stand first. Either failure
      // leaves the file in place and logs only its name and the kind of error.
      doc = sf::parse_json(bytes);
    } catch (const Json::parse_error&) {
      std::cerr << "quendo: phone parse failed for " << file.filename().string() << ": JSONDecodeError" << std::endl;
      continue;
    } catch (const std::exception&) {
      std::cerr << "quendo: phone parse failed for " << file.filename().string() << ": ValueError" << std::endl;
      continue;
    }
    // A document without a valid event is never retried: it goes aside unread.
    std::vector<Refused> refused;
    // Events are stored before the file moves: if the run stops in between, the file is still
    // there and reading it again adds no duplicates. The break likewise leaves the file in the
    // spool.
    if (const auto events = parse_phone_events(doc, &refused); !events.empty()) {
      inserted += land(con, events, clock);
      if (!collect_on(con)) break;
    }
    // Refused records are counted with their reasons and kept beside the
    // spool, as the message spool keeps its refused lines.
    if (!refused.empty()) {
      for (const auto& r : refused) context::refusals::record(con, clock, SOURCE, r.reason);
      messages::spool::keep_refused_lines(folder, file.filename().string(), refused);
      con.commit();
    }
    // The move stands left of the || so that it runs for every file; the other way round, it would
    // be skipped after the first success. The hash passed is the one that came with the parsed
    // content.
    moved = sf::move_if_unchanged(file, sha, folder / "ingested" / file.filename()) || moved;
  }
  // One heartbeat for the whole sweep, given even when the moved files held only duplicates or
  // refused records. Permission is asked again inside the transaction, which is dropped
  // uncommitted if it has been withdrawn.
  if (moved && collect_on(con)) {
    sf::touch_heartbeat_file(folder);
    store::ImmediateTx tx(con);
    if (collect_on(con)) {
      context::heartbeats::success(con, clock, SOURCE);
      tx.commit();
    }
  }
  return inserted;
}

}  // namespace kavio::connectors::phone_events
