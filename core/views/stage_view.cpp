/*
 * Turns the stored rows into two JSON replies: build gives a summary with counts per source, the
 * latest model call and the last six recommendations, and stream lists the newest rows of one
 * source. Both rest on the table in SOURCES, whose entries supply the key, the label and the SQL
 * condition, so a count and its list cover the same rows. Texts that may hold aliases pass through
 * rehydrate before they are cut or trimmed. The SQL here only selects.
 */
#include "views/stage_view.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "privacy/scrub.hpp"
#include "privacy/text.hpp"
#include "store/db.hpp"
#include "words/platform_words.hpp"

namespace kavio::views::stage_view {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::size_t TEXT_CHARS = 240;

// Replaces each character found in the given set, so "work_strain" becomes "work strain". A zero
// byte in the text turns into a blank too, because strchr also matches the end of the set.
std::string blanks_for(std::string s, const char* from) {
  for (char& c : s)
    if (std::strchr(from, c)) c = ' ';
  return s;
}

// Counts that read 0 when their table or column is missing.
std::int64_t count_or_zero(store::Db& con, const Source& s, const std::string& extra,
                           const std::vector<store::Param>& params) {
  if (!con.has_table(s.table)) return 0;
  std::string sql = std::string("SELECT COUNT(*) FROM ") + s.table;
  std::string cond = s.where;
  // The brackets keep a source condition that contains OR from mixing with the added one. For
  // email the result is "(source = 'mail') AND" followed by the extra test.
  if (!extra.empty()) cond = cond.empty() ? extra : "(" + cond + ") AND " + extra;
  if (!cond.empty()) sql += " WHERE " + cond;
  try {
    return con.scalar_int(sql, params).value_or(0);
  } catch (const store::SqliteError& e) {
    // A busy database says nothing about the columns. Passing the error on keeps a lock from being
    // shown as a count of 0.
    if (e.is_busy()) throw;
    return 0;   // a column this profile's table does not have
  }
}

// The reference points into a static list and stays valid. An unknown key throws out_of_range, so
// callers never get a default source.
const Source& source_for(const std::string& key) {
  for (const auto& s : SOURCES())
    if (key == s.key) return s;
  throw std::out_of_range("no such stream");
}

// Null and other types give an empty string, which the callers use to leave the part out.
std::string value_text(const store::Value& v) {
  if (const auto* d = std::get_if<double>(&v)) return _number(*d);
  if (const auto* i = std::get_if<std::int64_t>(&v)) return _number(static_cast<double>(*i));
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  return "";
}

// The order of the keys is the order of preference. A value that is not a string, or is empty, is
// passed over and the next key is tried.
std::string payload_text(const Json& p, std::initializer_list<const char*> keys) {
  if (!p.is_object()) return "";
  for (const char* k : keys) {
    const auto it = p.find(k);
    if (it != p.end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
  }
  return "";
}

// Takes what lies between the first double slash and the next slash, so a port stays attached.
// Text without a double slash gives an empty host.
std::string host_of(const std::string& url) {
  const auto at = url.find("//");
  if (at == std::string::npos) return "";
  const auto start = at + 2;
  const auto end = url.find('/', start);
  return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The one shape for an entry of each stream; a stream with nothing to say for a field passes an
// empty string.
Json item(std::string at, std::string who, std::string text, std::string where) {
  return Json{{"at", std::move(at)}, {"who", std::move(who)}, {"text", std::move(text)}, {"where", std::move(where)}};
}

}  // namespace

// The list order is the order of the sources in the summary. The two entries on the messages table
// have opposite conditions, so no row counts twice. A new entry also needs its own branch in
// stream, where a key that matches no earlier branch is read as location.
const std::vector<Source>& SOURCES() {
  static const std::vector<Source> sources = {
      {"message", "Messages", "messages", "source != 'mail'"},
      {"email", "Email", "messages", "source = 'mail'"},
      {"calendar", "Calendar", "events", "source = 'calendar'"},
      {"web", "Browsing", "browser_visits", ""},
      {"health", "Health", "health_samples", ""},
      {"place", "Location", "location_pings", ""},
  };
  return sources;
}

// Numbers outside 0 to 3 share the strongest wording.
std::string VERDICTS(long long level) {
  switch (level) {
    case 0: return "Stay quiet";
    case 1: return "A quiet note";
    case 2: return "Tell you";
    case 3: return "Tell you now";
    default: return "Interrupt";
  }
}

// At most six significant digits, without trailing zeros: 72.0 gives 72, 0.123456789 gives
// 0.123457, and 1234567 gives 1.23457e+06.
std::string _number(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
}

// Cuts a trailing parenthesised reference, not white space alone.
std::string _trim_reference(const std::string& message) {
  std::string s = message;
  auto rtrim = [](std::string& t) {
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\n' || t.back() == '\r')) t.pop_back();
  };
  std::string t = s;
  rtrim(t);
  // The shortest reference, a bracketed # with one digit, has four characters. Each early return
  // hands back the message untouched, trailing blanks included.
  if (t.size() < 4 || t.back() != ')') return s;
  // Walks left from the closing bracket over the digits. In "Call Mia (#42)" it goes from 13 to
  // 11, the first digit; # is then at 10 and the opening bracket at 9, and cutting there leaves
  // "Call Mia" once the blank is trimmed.
  std::size_t i = t.size() - 1;
  std::size_t digits = 0;
  while (i > 0 && std::isdigit(static_cast<unsigned char>(t[i - 1]))) --i, ++digits;
  if (digits == 0 || i < 2 || t[i - 1] != '#' || t[i - 2] != '(') return s;
  t.erase(i - 2);
  rtrim(t);
  return t;
}

std::vector<std::string> _reasons(const std::string& reason_codes_json) {
  std::vector<std::string> out;
  // Parsing without exceptions gives a discarded value for broken text. That is not an array, so
  // the result is an empty list.
  const Json codes = Json::parse(reason_codes_json, nullptr, false);
  if (!codes.is_array()) return out;
  for (const auto& c : codes) {
    // The limit counts codes that were kept; skipped ones do not use up a place.
    if (out.size() >= 4) break;
    if (!c.is_string()) continue;
    std::string code = c.get<std::string>();
    if (code.rfind("sensor:", 0) == 0) continue;
    // Only the part before the first colon is shown: "late_reply:3" becomes "late reply".
    if (const auto colon = code.find(':'); colon != std::string::npos) code.erase(colon);
    out.push_back(blanks_for(code, "_"));
  }
  return out;
}

Json build(store::Db& con, const util::Clock& clock) {
  privacy::DisplayBatch display;
  // "Today" is the last 24 hours of ingestion, compared in one text form.
  std::string cutoff = util::iso_utc(clock.now() - std::chrono::hours(24));
  // Turns "2026-03-04T05:06:07Z" into "2026-03-04 05:06:07". The query below does the same to the
  // stored times, so comparing them as text compares them in time, whichever of the two forms a
  // row uses.
  cutoff[10] = ' ';
  cutoff.pop_back();
  Json sources = Json::array();
  std::int64_t kept = 0;
  for (const auto& s : SOURCES()) {
    const auto total = count_or_zero(con, s, "", {});
    const auto today = count_or_zero(con, s, "replace(replace(ingested_at, 'T', ' '), 'Z', '') >= ?", {cutoff});
    kept += total;
    sources.push_back(Json{{"key", s.key}, {"label", s.label}, {"today", today}, {"total", total}});
  }
  // Stays null when no model call has been logged.
  Json ai = nullptr;
  if (const auto r = con.query_one("SELECT ts, brain, purpose, ok FROM llm_calls ORDER BY id DESC LIMIT 1")) {
    // Only the exact value local counts as on the device; another value or a null one is shown as
    // cloud.
    ai = Json{{"purpose", blanks_for(r->opt_text("purpose").value_or(""), "_-")},
              {"brain", r->opt_text("brain") == std::optional<std::string>("local") ? platform::words::localize("On this Mac") : "Cloud, names removed"},
              {"ok", !r->is_null("ok") && r->get_int("ok") != 0},
              {"at", r->opt_text("ts").value_or("")}};
  }
  Json decisions = Json::array();
  for (const auto& r : con.query(
           "SELECT id, ts, intervention_level, message, reason_codes, delivered FROM recommendations ORDER BY id DESC LIMIT 6")) {
    // A missing level is treated as 0 and so reads as "Stay quiet".
    const auto level = r.is_null("intervention_level") ? 0 : r.get_int("intervention_level");
    decisions.push_back(Json{{"id", r.get_int("id")},
                             {"at", r.opt_text("ts").value_or("")},
                             {"verdict", VERDICTS(level)},
                             {"level", level},
                             {"message", _trim_reference(privacy::rehydrate(con, r.opt_text("message").value_or("")))},
                             {"reasons", _reasons(r.opt_text("reason_codes").value_or("[]"))},
                             {"sent", !r.is_null("delivered") && r.get_int("delivered") != 0}});
  }
  return Json{{"sources", std::move(sources)}, {"kept", kept}, {"ai", std::move(ai)}, {"decisions", std::move(decisions)}};
}

Json stream(store::Db& con, const std::string& key, int limit) {
  const Source& s = source_for(key);
  // Zero or a negative number becomes 1, and 5000 becomes 200. SQLite would take a negative LIMIT
  // as no limit at all.
  limit = std::clamp(limit, 1, 200);
  privacy::DisplayBatch display;
  Json items = Json::array();
  const std::string k = s.key;
  // A missing table gives the same reply shape with no items, so only an unknown key is an error.
  if (!con.has_table(s.table)) return Json{{"key", k}, {"label", s.label}, {"items", std::move(items)}};
  if (k == "message" || k == "email") {
    for (const auto& r : con.query(std::string("SELECT ts, source, sender_name, sender_alias, body, is_from_me FROM messages "
                                               "WHERE ") + s.where + " ORDER BY ts DESC, id DESC LIMIT ?",
                                   {limit})) {
      std::string who;
      if (!r.is_null("is_from_me") && r.get_int("is_from_me") != 0) {
        who = "You";
      } else {
        // The name is preferred and the alias stands in when it is missing or empty. Either one is
        // then restored for display.
        who = r.opt_text("sender_name").value_or("");
        if (who.empty()) who = r.opt_text("sender_alias").value_or("");
        who = privacy::rehydrate(con, who);
      }
      // Restored before the cut, so an alias is never cut in half.
      const std::string text =
          privacy::cut_chars(privacy::collapse_ws(privacy::rehydrate(con, r.opt_text("body").value_or(""))), TEXT_CHARS);
      items.push_back(item(r.opt_text("ts").value_or(""), who, text, r.opt_text("source").value_or("")));
    }
  } else if (k == "calendar") {
    // Sorted by arrival and not by the event's own time, so an event far in the future does not
    // stay on top; the time shown is still the event's.
    for (const auto& r : con.query("SELECT ts, payload FROM events WHERE source = 'calendar' "
                                   "ORDER BY ingested_at DESC, id DESC LIMIT ?",
                                   {limit})) {
      Json p = Json::parse(r.opt_text("payload").value_or(""), nullptr, false);
      if (!p.is_object()) p = Json::object();
      std::string text = payload_text(p, {"summary", "title"});
      text = text.empty() ? std::string("(untitled)") : privacy::rehydrate(con, text);
      items.push_back(item(r.opt_text("ts").value_or(""), "", text, payload_text(p, {"calendar", "calendar_id"})));
    }
  } else if (k == "web") {
    for (const auto& r : con.query("SELECT ts, browser, url, title FROM browser_visits ORDER BY ts DESC, id DESC LIMIT ?",
                                   {limit})) {
      const std::string url = r.opt_text("url").value_or("");
      std::string text = r.opt_text("title").value_or("");
      if (text.empty()) text = url;
      items.push_back(item(r.opt_text("ts").value_or(""), host_of(url), text, r.opt_text("browser").value_or("")));
    }
  } else if (k == "health") {
    for (const auto& r : con.query(
             "SELECT ts_start, metric, value, unit, source FROM health_samples ORDER BY ts_start DESC LIMIT ?", {limit})) {
      // Stripping removes the blank that is left over when the value or the unit is missing.
      const std::string text = privacy::strip(value_text(r["value"]) + " " + r.opt_text("unit").value_or(""));
      items.push_back(item(r.opt_text("ts_start").value_or(""), blanks_for(r.opt_text("metric").value_or(""), "_"), text,
                           r.opt_text("source").value_or("")));
    }
  } else {
    // TRIGGER is an SQL keyword, hence the quotes and the plain alias. The position itself is not
    // selected, only its accuracy, the battery level and the trigger.
    for (const auto& r :
         con.query("SELECT ts, acc, batt, \"trigger\" AS trig FROM location_pings ORDER BY ts DESC LIMIT ?", {limit})) {
      std::vector<std::string> parts;
      if (const auto a = value_text(r["acc"]); !a.empty()) parts.push_back("within " + a + " m");
      if (const auto b = value_text(r["batt"]); !b.empty()) parts.push_back("battery " + b + "%");
      if (const auto t = r.opt_text("trig").value_or(""); !t.empty()) parts.push_back(t);
      std::string text;
      // Adds a comma only between parts that exist: 12.5, 80 and "arrival" give "within 12.5 m,
      // battery 80%, arrival", and without an accuracy the text starts at the battery.
      for (const auto& part : parts) text += (text.empty() ? "" : ", ") + part;
      items.push_back(item(r.opt_text("ts").value_or(""), "Location", text, ""));
    }
  }
  return Json{{"key", k}, {"label", s.label}, {"items", std::move(items)}};
}

}  // namespace kavio::views::stage_view
