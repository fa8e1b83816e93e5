/*
 * Turns a loaded JSON configuration into two plain structs, one for the push channels and one for
 * speech. Both readers begin with a default struct and treat a missing or wrong-kind section as
 * unset. The helpers in the unnamed namespace look a value up and convert it, and they report
 * failure as null or nullopt so that the readers can fall back.
 */
#include "deliver/settings.hpp"

#include <optional>

#include <nlohmann/json.hpp>

#include "privacy/text.hpp"
#include "util/json_values.hpp"

namespace kavio::deliver {

using nlohmann::ordered_json;

namespace {

// The pointer refers into cfg, so it holds only while cfg lives unchanged. A key set to JSON null
// still gives a pointer, not nullptr.
const ordered_json* member(const ordered_json& cfg, const char* section, const char* key) {
  if (!cfg.is_object()) return nullptr;
  const auto s = cfg.find(section);
  if (s == cfg.end() || !s->is_object()) return nullptr;
  const auto v = s->find(key);
  return v == s->end() ? nullptr : &*v;
}

std::optional<int> hh_mm(const ordered_json& v) {
  if (!v.is_string()) return std::nullopt;
  const std::string s = v.get<std::string>();
  const auto colon = s.find(':');
  // One or two hour digits and exactly two minute digits: "7:05" has its colon at 1 and size 4,
  // and 4 - 1 = 3; "09:0" gives 4 - 2 = 2 and is refused.
  if (colon == std::string::npos || colon == 0 || colon > 2 || s.size() - colon != 3) return std::nullopt;
  int h = 0, m = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i == colon) continue;
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    (i < colon ? h : m) = (i < colon ? h : m) * 10 + (s[i] - '0');
  }
  if (h > 23 || m > 59) return std::nullopt;
  return h * 60 + m;
}

std::optional<double> number(const ordered_json* v) {
  if (!v) return std::nullopt;
  if (v->is_number()) return v->get<double>();
  if (v->is_string()) {
    try {
      std::size_t used = 0;
      const double d = std::stod(v->get<std::string>(), &used);
      // stod stops at the first character it cannot use, so the count must cover the whole text:
      // "6s" uses 1 of 2 and is refused, " 6" uses 2 of 2. Blank or out-of-range text throws and
      // ends as nullopt.
      if (used == v->get<std::string>().size()) return d;
    } catch (...) {
    }
  }
  return std::nullopt;
}

}  // namespace

DeliverySettings read_delivery_settings(const ordered_json& cfg) {
  DeliverySettings out;
  std::string channel;
  if (cfg.is_object()) {
    if (auto d = cfg.find("delivery"); d != cfg.end() && d->is_object())
      if (auto v = d->find("channel"); v != d->end() && !v->is_null())
        channel = v->is_string() ? v->get<std::string>() : v->dump();
    if (auto s = cfg.find("ntfy"); s != cfg.end() && s->is_object()) {
      // Blanks go first, since a trailing blank would hide the slashes from the loop below.
      std::string url = privacy::strip(util::text_of(*s, "url"));
      while (!url.empty() && url.back() == '/') url.pop_back();
      out.ntfy.url = std::move(url);
      out.ntfy.topic = util::text_of(*s, "topic");
      auto f = s->find("full_text");
      // get<bool> throws on another kind, so the kind is tested before it.
      out.ntfy.full_text = f != s->end() && f->is_boolean() && f->get<bool>();
    }
  }
  if (channel.empty() || channel == "auto") {
    // The address is judged before its slashes are dropped: "/" counts as set although
    // out.ntfy.url ends up empty.
    const bool ntfy = !privacy::strip(util::text_at(cfg, {"ntfy", "url"})).empty() &&
                      !privacy::strip(out.ntfy.topic).empty();
    out.channel = ntfy ? "ntfy" : "companion";
  } else {
    out.channel = std::move(channel);
  }
  return out;
}

SpeechSettings read_speech_settings(const ordered_json& cfg) {
  SpeechSettings out;
  out.zone = util::configured_zone(cfg);
  if (const ordered_json* hours = member(cfg, "voice", "hours"); hours && hours->is_array() && hours->size() == 2) {
    const auto s = hh_mm((*hours)[0]), e = hh_mm((*hours)[1]);
    // Both ends or neither: a window made of one configured end and one default end is never
    // stored.
    if (s && e) {
      out.hours_start = *s;
      out.hours_end = *e;
    }
  }
  out.speak_brief = util::setting_flag_or(member(cfg, "voice", "speak_brief"), true);
  out.speak_triage = util::setting_flag_or(member(cfg, "voice", "speak_triage"), true);
  out.require_alone = util::setting_flag_or(member(cfg, "voice", "require_alone"), true);
  out.chime_before = util::setting_flag_or(member(cfg, "voice", "chime_before"), true);
  if (const ordered_json* v = member(cfg, "voice", "player"); v && v->is_array()) {
    // Collected apart from out.player, so a list that fails halfway leaves the default player
    // whole.
    std::vector<std::string> argv;
    bool texts = true;
    for (const auto& a : *v) {
      if (!a.is_string()) {
        texts = false;
        break;
      }
      argv.push_back(a.get<std::string>());
    }
    if (texts && !argv.empty() && !argv[0].empty()) out.player = std::move(argv);
  }
  out.answer_window_sec = number(member(cfg, "voice", "answer_window_sec")).value_or(0);
  if (const ordered_json* c = member(cfg, "calendars", "custody_calendar"); c && c->is_string())
    out.custody_calendar = c->get<std::string>();
  return out;
}

}  // namespace kavio::deliver
