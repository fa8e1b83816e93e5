/*
 * Turns a loaded configuration into plain voice settings, one key at a time. A lookup gives null
 * for a missing section or key, and the readers treat null and wrong kinds alike, so each field
 * falls back without a check of its own. The wake word must be read before ambient listening,
 * which depends on it when unset.
 */
#include "voice/settings.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "util/json_values.hpp"
#include "util/text.hpp"
#include "voice/wake.hpp"

namespace kavio::voice {

using nlohmann::ordered_json;

namespace {

// The result points into cfg and lives no longer than it. A key written as null gives a pointer to
// a null value, not nullptr.
const ordered_json* member(const ordered_json& cfg, const char* section, const char* key) {
  if (!cfg.is_object()) return nullptr;
  const auto s = cfg.find(section);
  if (s == cfg.end() || !s->is_object()) return nullptr;
  const auto v = s->find(key);
  return v == s->end() ? nullptr : &*v;
}

std::string text(const ordered_json* v) { return v && v->is_string() ? v->get<std::string>() : std::string(); }

// JSON booleans are not numbers, so true gives the fallback. No range is applied: -1 stays -1.0.
double number_or(const ordered_json* v, double fallback) { return v && v->is_number() ? v->get<double>() : fallback; }

}  // namespace

VoiceSettings read_voice_settings(const ordered_json& cfg) {
  VoiceSettings out;
  out.enabled = util::setting_flag_or(member(cfg, "voice", "enabled"), false);
  out.spontaneous = util::setting_flag_or(member(cfg, "interventions", "spontaneous"), false);
  if (const ordered_json* w = member(cfg, "voice", "wake_word"); w && w->is_string())
    out.wake_word = wake::lower_case(util::trim(w->get<std::string>()));
  if (const ordered_json* raw = member(cfg, "voice", "wake_aliases")) {
    std::vector<ordered_json> items;
    if (raw->is_string())
      items.push_back(*raw);
    else if (raw->is_array())
      items.assign(raw->begin(), raw->end());
    for (const auto& item : items) {
      if (!item.is_string()) continue;
      std::string a = wake::lower_case(util::trim(item.get<std::string>()));
      // Compared after trimming and lower-casing, so " Cavio" and "cavio" are one alias, kept at
      // its first place.
      if (a.empty() || std::find(out.wake_aliases.begin(), out.wake_aliases.end(), a) != out.wake_aliases.end())
        continue;
      out.wake_aliases.push_back(std::move(a));
    }
  }
  const ordered_json* listening = member(cfg, "voice", "ambient_listening");
  if (listening && listening->is_boolean())
    out.ambient_listening = listening->get<bool>();
  else
    out.ambient_listening = (!listening || listening->is_null()) && !out.wake_word.empty();
  out.ambient_threshold = number_or(member(cfg, "voice", "ambient_threshold"), ambient::DEFAULT_ACTIVITY_THRESHOLD);
  out.answer_window_sec = number_or(member(cfg, "voice", "answer_window_sec"), 0.0);
  out.stt_model = text(member(cfg, "voice", "stt_model"));
  out.stt_grammar = text(member(cfg, "voice", "stt_grammar"));
  return out;
}

}  // namespace kavio::voice
