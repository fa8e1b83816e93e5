// calendar_commands: the owner's direct calendar and agenda words in chat,
// acted on without a model. `/event` and calendar phrases put one
// `calendar.create` through the action outbox; `/agenda` and the agenda phrases
// drive today's supervised agenda.
//
// Contract: refusals are fixed texts and write nothing. Only the explicit
// `/event` command approves and executes its own draft; a phrase draft waits
// for the owner's OK (disposition `conversation_confirm`), so a sentence that
// merely mentions a time never reaches a calendar by itself. Runs on the
// caller's connection and thread; execution needs no open transaction.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::chat::calendar_commands {

inline constexpr int DEFAULT_EVENT_MINUTES = 15;
inline constexpr const char* EVENT_USAGE =
    "usage: /event TITLE --at HH:MM [--date YYYY-MM-DD|today|tomorrow] [--duration MIN]";
inline constexpr const char* AGENDA_USAGE = "usage: /agenda [build|show|accept|add ...|recover|replan|undo]";
inline constexpr const char* AGENDA_ADD_USAGE = "usage: /agenda add TITLE [--minutes 30] [--purpose TEXT]";

struct CalendarDraft {
  std::string summary, start, end;                   // start/end UTC text
  std::optional<std::string> calendar, location, description;
  std::string start_local, end_local;                // "YYYY-MM-DD HH:MM" in the zone
  nlohmann::ordered_json params() const;
};

// (hour, minute) of "9.30pm", "21:30", "12am"; util::ValueError
// "invalid time '<text>'".
std::pair<int, int> read_time(const std::string& text);
// The local date "YYYY-MM-DD"; util::ValueError for anything else than
// empty, today, this morning, tomorrow or an ISO date.
std::string read_day(const std::string& text, const nlohmann::ordered_json& cfg, const util::Clock& clock);
CalendarDraft build_draft(const nlohmann::ordered_json& cfg, const std::string& day, int hour, int minute,
                          long long minutes, const std::string& title);

// `/event` with the rest of the line; every answer is a reply.
std::string event_command(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                          const std::string& rest);
// Whether the line is a calendar phrase (the test calendar_phrase applies).
bool is_calendar_phrase(const std::string& line);
// The draft a calendar phrase describes, or none when the line is no
// calendar phrase with a time; util::ValueError for a time it cannot hold.
std::optional<CalendarDraft> calendar_phrase_draft(const nlohmann::ordered_json& cfg, const util::Clock& clock,
                                                   const std::string& line);
// A calendar phrase's reply, or none when the line is no calendar phrase.
std::optional<std::string> calendar_phrase(store::Db& con, const nlohmann::ordered_json& cfg,
                                           const util::Clock& clock, const std::string& line);
// `/agenda` with the rest of the line.
std::string agenda_command(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                           const std::string& rest);
// The `/agenda` verb an agenda phrase maps to ("show", "build", ...), or the
// activity of an activity phrase ("now:<activity>"); none otherwise.
std::optional<std::string> agenda_phrase(const std::string& line);
// `/now ACTIVITY` and the activity phrase.
std::string now_command(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                        const std::string& activity);
std::string agenda_text(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock);

}  // namespace kavio::chat::calendar_commands
