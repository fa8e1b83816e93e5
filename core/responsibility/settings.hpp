// The responsibility room's settings, read once from a loaded
// configuration. The reader never throws: a value of the wrong kind reads as
// the field's default, as the case jobs have always taken it.
//
// Plain values: copy them freely across threads.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kavio::responsibility {

// background: the case jobs' revisit back-off and waits. Each value is read
// only when the section is a mapping; a whole number must be a whole number
// (not a boolean, not a fraction).
struct BackgroundSettings {
  int revisit_base_minutes = 15;   // revisit_base_minutes: the first wait; below 0 waits none
  int revisit_max_minutes = 1440;  // revisit_max_minutes: the longest wait
  int max_revisits = 6;            // max_revisits: revisits of one source revision before the case stops
  bool ordered_jobs = false;       // ordered_jobs: only the literal true
  int min_wake_minutes = 5;        // min_wake_minutes
  int max_wait_days = 7;           // max_wait_days: an open job's wait without a wake time
};

BackgroundSettings read_background_settings(const nlohmann::ordered_json& cfg);

}  // namespace kavio::responsibility

namespace kavio::deadline_watch {
inline constexpr int DEFAULT_LEAD_DAYS = 7;
inline constexpr int MAX_LEAD_DAYS = 90;
}  // namespace kavio::deadline_watch

namespace kavio::meeting_brief {
inline constexpr int DEFAULT_LEAD_MINUTES = 720;
inline constexpr int MAX_LEAD_MINUTES = 2880;
}  // namespace kavio::meeting_brief

namespace kavio::social_attention {
inline constexpr int DEFAULT_LOOKAHEAD_DAYS = 7;
inline constexpr int MAX_LOOKAHEAD_DAYS = 30;
const std::vector<std::string>& DEFAULT_DATE_WORDS();
}  // namespace kavio::social_attention

namespace kavio::responsibility {

// deadline_watch.lead_days: how many days before its day a watched date
// falls due; a whole number 1 ... MAX_LEAD_DAYS.
struct DeadlineWatchSettings {
  int lead_days = deadline_watch::DEFAULT_LEAD_DAYS;
};

DeadlineWatchSettings read_deadline_watch_settings(const nlohmann::ordered_json& cfg);

// meeting_brief.lead_minutes: how long before its start a meeting's brief
// falls due; a whole number 1 ... MAX_LEAD_MINUTES.
struct MeetingBriefSettings {
  int lead_minutes = meeting_brief::DEFAULT_LEAD_MINUTES;
};

MeetingBriefSettings read_meeting_brief_settings(const nlohmann::ordered_json& cfg);

// The social attention duty: its own section, the unanswered section's
// horizon and the owner's zone the reasons' days are named in.
struct SocialAttentionSettings {
  std::string zone = "UTC";  // timezone: text that is not empty, as written
  // social_attention.lookahead_days: a whole number 1 ... MAX_LOOKAHEAD_DAYS.
  int lookahead_days = social_attention::DEFAULT_LOOKAHEAD_DAYS;
  // social_attention.date_words: a non-empty list of texts none blank, as
  // written; anything else is the default words.
  std::vector<std::string> date_words = social_attention::DEFAULT_DATE_WORDS();
  int horizon_days = 14;     // unanswered.horizon_days: a whole number at least 1, at most 3650
};

SocialAttentionSettings read_social_attention_settings(const nlohmann::ordered_json& cfg);

}  // namespace kavio::responsibility
