// horizon: the field view's picture of the owner's time from now out to a
// horizon of one day to one year, as one payload: planned blocks, calendar
// appointments, what waits on him, graph holdings, the senses and the people.
// Stores nothing. Regions come only from configured evidence; every time
// coordinate and date word is made here in the configured zone.
//
// Reads on the caller's connection and thread. The pending decisions live
// above this room and come in through `PendingDecisions`.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/clock.hpp"

namespace kavio::store { class Db; }
namespace kavio::calendar::occurrences { struct Occurrence; }

namespace kavio::views::horizon {

using Json = nlohmann::ordered_json;

inline constexpr long long HMIN = 1440;
inline constexpr long long HMAX = 525600;
inline constexpr long long DEFAULT_MINUTES = 10080;
inline constexpr int MAX_EVENTS = 160;
inline constexpr int MAX_YEAR_EVENTS = 4096;
inline constexpr int MAX_HOLDINGS = 90;

struct Element {
  const char* atom_kind;
  const char* sym;
  const char* family;
  int eps;
  const char* motility;
};
const std::vector<Element>& ELEMENTS();
// Family -> region; `structural` has none.
std::optional<std::string> FAM_ZONE(const std::string& family);
// Element -> region of its family.
std::optional<std::string> REGIONS(const std::string& atom_kind);

struct Promise {
  const char* key;
  const char* text;
};
const std::vector<Promise>& PROMISES();
// The promise that gates a pending action of this type.
std::string gate_of(const std::string& action_type);

const std::vector<std::string>& HOLDING_TYPES();
const std::vector<std::string>& NAMED_HOLDINGS();

const Element* element_of(const std::optional<std::string>& atom_kind);

// `count` civil days from `today`, the first marked `today`.
Json civil_days(std::chrono::year_month_day today, int count = 7);

// The clamped horizon: none or 0 is the default, then 1440..525600.
long long clamp_minutes(std::optional<long long> minutes);

// The calendar region of an event payload under the configuration.
std::optional<std::string> calendar_region(const Json& cfg, const Json& payload);

// Waiting proposals, newest first, at most `limit` (the actions room's read).
using PendingDecisions = std::function<Json(store::Db&, int limit, const std::string& zone)>;

Json payload(store::Db& con, const Json& cfg, const util::Clock& clock, std::optional<long long> minutes = std::nullopt,
             const PendingDecisions& pending = {});

// What an entry of "events" is found by in the graph: its source_ref (none
// when null), its start_at and its kind, as the entry shows them.
struct EventRef {
  std::optional<std::string> source_ref;
  std::string start_at;
  std::string kind;
  // A calendar entry's occurrence, as read in the payload's snapshot (valid
  // while `nodes` runs): its representative is the row the reference names,
  // and it holds the entry's start, so a lookup on that snapshot may take the
  // row from here instead of reading it again. None for plan blocks.
  const calendar::occurrences::Occurrence* event = nullptr;
};
// The graph node of each entry, in order (none: null).
using EventNodes = std::function<std::vector<std::optional<std::int64_t>>(const std::vector<EventRef>&)>;

// The readable JSON text of payload(), written without building its tree; with
// `nodes`, every entry of "events" ends with its "graph_node_id". `nodes` runs
// once, on the caller's connection, before the entries are written (inside
// the payload's read transaction when it holds one).
std::string payload_text(store::Db& con, const Json& cfg, const util::Clock& clock, std::optional<long long> minutes,
                         const PendingDecisions& pending, const EventNodes& nodes);

// The same text in the parts it is made of, so that a year's (some 18 MB)
// can be sent without being assembled once more: size() bytes, handed to a
// sink in order by write(), in a few large pieces.
class PayloadText {
 public:
  PayloadText() = default;
  PayloadText(PayloadText&&) noexcept = default;
  PayloadText& operator=(PayloadText&&) noexcept = default;
  PayloadText(const PayloadText&) = delete;
  PayloadText& operator=(const PayloadText&) = delete;
  ~PayloadText();

  std::size_t size() const;
  void write(const std::function<void(std::string_view)>& sink) const;
  std::string text() const;

 private:
  friend PayloadText payload_parts(store::Db&, const Json&, const util::Clock&, std::optional<long long>,
                                   const PendingDecisions&, const EventNodes&);
  std::string head_;    // the keys before "events", its '{' opened and left open
  std::string events_;  // the entries, whole, joined by ", "
  std::string tail_;    // the keys after "events" and the closing brace
};
PayloadText payload_parts(store::Db& con, const Json& cfg, const util::Clock& clock, std::optional<long long> minutes,
                          const PendingDecisions& pending, const EventNodes& nodes);

}  // namespace kavio::views::horizon
