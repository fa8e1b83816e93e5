// The custody signal: whether the owner's children are with the owner, away
// with the co-parent, or whether the custody calendar does not say, for one
// day. Only entries about the children on the custody calendar count, the
// parent must be named in the entry's own words and be one of the owner's
// or the co-parent's confirmed names, proposals are flagged tentative, and
// "unknown" is a full answer, never replaced by a guess. Every consumer
// (day shape, brief, chat, response policy, persona) reads through here.
//
// aliases() and custody_has_history() only read; read_day() and kid_day()
// are pure. Safe from any thread with the caller's own connection.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kavio::store { class Db; }

namespace kavio::calendar::custody_signal {

inline constexpr const char* WITH_OWNER = "with_owner";
inline constexpr const char* AWAY = "away";
inline constexpr const char* UNKNOWN = "unknown";

struct CustodyDay {
  std::string value = UNKNOWN;
  bool tentative = false;
  std::string summary;       // the title the reading came from; " / "-joined on a contradiction
  bool saw_blocks = false;   // any custody entry about the children existed that day
  bool operator==(const CustodyDay&) const = default;
};

struct Names {
  std::set<std::string> owner, coparent;   // normalised
};

// Trimmed, case-folded, one trailing apostrophe (with an optional "s") dropped.
std::string _norm(std::string_view name);

// The confirmed, non-blank `preferred_name` and `family.coparent_name`.
Names aliases(store::Db& con);

// payloads: parsed payloads of every calendar entry overlapping the day, of
// any calendar; only `calendar` and `summary` are read.
CustodyDay read_day(const std::vector<nlohmann::ordered_json>& payloads, const std::string& custody_calendar,
                    const std::set<std::string>& owner_names, const std::set<std::string>& coparent_names);

// The words for a kid-day reading: KID_DAY_TEXT for a model's context,
// KID_DAY_LINE for text written by code. Every surface uses these.
struct KidDayWords {
  const char* yes;
  const char* no;
  const char* unknown;
  const char* operator()(std::optional<bool> kid) const { return !kid ? unknown : *kid ? yes : no; }
};
inline constexpr KidDayWords KID_DAY_TEXT{
    "yes", "no", "unknown \xe2\x80\x94 custody calendar not connected yet (say so if asked; never guess)"};
inline constexpr KidDayWords KID_DAY_LINE{"It's a kid day.", "Not a kid day.",
                                          "I don't know \xe2\x80\x94 no custody calendar connected yet."};

// true with the owner, false away, none when the calendar does not say.
std::optional<bool> kid_day(const CustodyDay& day);

// Whether any stored calendar event ever carried this calendar name.
bool custody_has_history(store::Db& con, const std::string& custody_calendar);

}  // namespace kavio::calendar::custody_signal
