/*
 * Turns a loaded configuration into plain settings structs. Each reader starts from a struct
 * filled with its defaults, so absent or mistyped sections leave those standing. Out-of-range
 * numbers are treated differently by field: the background numbers get no range check, the leads
 * and the lookahead fall back to their defaults, and the horizon is capped at its upper end.
 */
#include "responsibility/settings.hpp"

#include <algorithm>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "util/json_values.hpp"

namespace kavio::responsibility {

using nlohmann::ordered_json;

namespace {

int whole_or(const ordered_json& section, const char* key, int fallback) {
  const auto v = section.find(key);
  // JSON keeps 30 and 30.0 apart, so a fraction-typed number takes the fallback even when it is
  // whole; booleans are not integers either.
  if (v == section.end() || !v->is_number_integer()) return fallback;
  return v->get<int>();
}

}  // namespace

BackgroundSettings read_background_settings(const ordered_json& cfg) {
  BackgroundSettings b;
  if (!cfg.is_object()) return b;
  const auto s = cfg.find("background");
  if (s == cfg.end() || !s->is_object()) return b;
  b.revisit_base_minutes = whole_or(*s, "revisit_base_minutes", b.revisit_base_minutes);
  b.revisit_max_minutes = whole_or(*s, "revisit_max_minutes", b.revisit_max_minutes);
  b.max_revisits = whole_or(*s, "max_revisits", b.max_revisits);
  const auto ordered = s->find("ordered_jobs");
  // Assigned in every case, unlike its neighbours, so a missing key or the text "true" gives false
  // whatever the struct's initialiser says.
  b.ordered_jobs = ordered != s->end() && ordered->is_boolean() && ordered->get<bool>();
  b.min_wake_minutes = whole_or(*s, "min_wake_minutes", b.min_wake_minutes);
  b.max_wait_days = whole_or(*s, "max_wait_days", b.max_wait_days);
  return b;
}

namespace {

// A whole number of section.key within lo ... hi, else the fallback.
int bounded_whole(const ordered_json& cfg, const char* section, const char* key, int lo, int hi, int fallback) {
  const ordered_json s = util::object_field(cfg, section);
  const auto it = s.find(key);
  if (it == s.end() || !it->is_number_integer()) return fallback;
  // Compared as 64 bits before narrowing: 4294967297 cut to an int first could pass as 1, but here
  // it exceeds hi and gives the fallback.
  const auto v = it->get<std::int64_t>();
  return v >= lo && v <= hi ? static_cast<int>(v) : fallback;
}

}  // namespace

DeadlineWatchSettings read_deadline_watch_settings(const ordered_json& cfg) {
  DeadlineWatchSettings out;
  out.lead_days = bounded_whole(cfg, "deadline_watch", "lead_days", 1, deadline_watch::MAX_LEAD_DAYS, out.lead_days);
  return out;
}

MeetingBriefSettings read_meeting_brief_settings(const ordered_json& cfg) {
  MeetingBriefSettings out;
  out.lead_minutes =
      bounded_whole(cfg, "meeting_brief", "lead_minutes", 1, meeting_brief::MAX_LEAD_MINUTES, out.lead_minutes);
  return out;
}

SocialAttentionSettings read_social_attention_settings(const ordered_json& cfg) {
  SocialAttentionSettings out;
  out.zone = util::configured_zone(cfg);
  const ordered_json section = util::object_field(cfg, "social_attention");
  if (auto it = section.find("lookahead_days"); it != section.end() && it->is_number_integer()) {
    const auto v = it->get<std::int64_t>();
    if (v >= 1 && v <= social_attention::MAX_LOOKAHEAD_DAYS) out.lookahead_days = static_cast<int>(v);
  }
  if (auto it = section.find("date_words"); it != section.end() && it->is_array() && !it->empty()) {
    std::vector<std::string> words;
    // The list is taken whole or not at all: one blank or non-text entry drops it, so ["ok", " "]
    // leaves the default words and does not keep "ok".
    bool usable = true;
    for (const auto& w : *it) {
      if (!w.is_string() || w.get<std::string>().find_first_not_of(" \t\r\n") == std::string::npos) {
        usable = false;
        break;
      }
      words.push_back(w.get<std::string>());
    }
    if (usable) out.date_words = std::move(words);
  }
  const ordered_json unanswered = util::object_field(cfg, "unanswered");
  // Too large is capped, not rejected: 99999 becomes 3650, while 0 leaves the default 14. The
  // minimum is taken in 64 bits so that the cast to int always fits.
  if (auto it = unanswered.find("horizon_days");
      it != unanswered.end() && it->is_number_integer() && it->get<std::int64_t>() >= 1)
    out.horizon_days = static_cast<int>(std::min<std::int64_t>(it->get<std::int64_t>(), 3650));
  return out;
}

}  // namespace kavio::responsibility
