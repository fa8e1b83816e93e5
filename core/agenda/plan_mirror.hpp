// Owner-held blocks: stretches of time the owner holds himself (entries he
// moved or added in his plan calendar, or what he said he is doing) carried
// in the day agenda as fixed intentions. Generated blocks they overlap give
// way: suggestions and guesses are displaced whole, baseline and free time
// are trimmed around them. Nothing here commits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::agenda::plan_mirror {

inline constexpr const char* OWNER_REASON = "You set this in your calendar.";
inline constexpr const char* OWNER_CONSEQUENCE = "Kavio plans around it and leaves it where you put it.";
inline constexpr int OWNER_PRIORITY = 70;

using Span = std::pair<util::Instant, util::Instant>;

struct LiveAgenda {
  std::int64_t id = 0;
  std::string local_date, status;
};
std::optional<LiveAgenda> live_agenda(store::Db& con, const std::string& local_date);
// (block id, its agenda's local date).
std::optional<std::pair<std::int64_t, std::string>> _block_for_event(store::Db& con, const std::string& event_id);

std::vector<Span> _subtract(const Span& span, const Span& cut);
void free_range(store::Db& con, std::int64_t agenda_id, util::Instant start, util::Instant end);
void carve(store::Db& con, std::int64_t agenda_id, util::Instant start, util::Instant end, std::int64_t keep_id,
            const std::vector<std::string>& displaced = {"suggestion", "guess"});
std::int64_t hold_stated(store::Db& con, std::int64_t agenda_id, const std::string& title, util::Instant start,
                         util::Instant end, const std::string& source_ref, const std::string& kind = "intention",
                         const std::string& place = "");
void fill_vacated(store::Db& con, std::int64_t agenda_id, const Span& old_span, const std::optional<Span>& new_span,
                   std::int64_t moved_id);
std::string _owner_title(store::Db& con, const std::string& calendar_title);
std::int64_t _insert_owner_block(store::Db& con, std::int64_t agenda_id, const std::string& event_id,
                                 const std::string& title, util::Instant start, util::Instant end,
                                 const std::string& plan_kind = "");
std::optional<std::int64_t> _hold_block(store::Db& con, const std::string& event_id, const std::string& calendar_title,
                                        const std::string& start, const std::string& end, const std::string& local_date,
                                        const std::string& plan_kind = "");
int impose_owner_held(store::Db& con, std::int64_t agenda_id);

}  // namespace kavio::agenda::plan_mirror
