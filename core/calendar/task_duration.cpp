/*
 * Estimates a task's minutes from the owner's own words or from earlier reported durations. The
 * functions that parse text and do the arithmetic are pure; estimate joins them with lookups that
 * other code installs through set_seams. It checks the kind, the title and the source reference,
 * then asks permission for each reference, then tries the owner's estimates and last the history.
 * The installed lookups are shared state behind one mutex.
 */
#include "calendar/task_duration.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

#include <nlohmann/json.hpp>

#include "privacy/regex.hpp"
#include "privacy/text.hpp"
#include "util/seams.hpp"

namespace kavio::calendar::task_duration {

namespace {

using privacy::Match;
using privacy::Regex;

constexpr std::size_t DURATION_MAX_SAMPLES = 5;

std::mutex& duration_mutex() {
  static std::mutex m;
  return m;
}
Seams& duration_slot() {
  static Seams s;
  return s;
}
// Returns a copy, so the callbacks run without the lock held and a later set_seams can't change
// them in the middle of an estimate.
Seams duration_seams() {
  std::lock_guard lock(duration_mutex());
  return duration_slot();
}

}  // namespace

const std::vector<std::string>& TASK_KINDS() {
  static const std::vector<std::string> k = {"craft", "upkeep", "work_deep", "work_shallow"};
  return k;
}

std::string title_identity(std::string_view title) { return privacy::casefold(privacy::collapse_ws(title)); }

std::string estimate_key(std::string_view title, std::string_view source_ref, std::string_view atom_kind) {
  return std::string(atom_kind) + ":" + std::string(source_ref) + ":" + title_identity(title);
}

std::optional<int> owner_estimate_minutes(std::string_view value) {
  static const Regex number("\\b\\d+\\b");
  static const Regex qualifier("\\b(?:not|no|less\\s+than|more\\s+than|at\\s+least|at\\s+most|up\\s+to)\\b",
                               Regex::Caseless);
  static const Regex minutes("\\b(\\d+)\\s*(?:minutes|minute|mins|min)\\b", Regex::Caseless);
  Match m;
  std::size_t at = 0, count = 0;
  // Counts the standalone numbers anywhere in the text, not just those before a minute word.
  // "40-50 minutes" gives 2 and is refused, as is "1.5 minutes", where the point splits the
  // number.
  while (number.search(value, m, at)) {
    ++count;
    at = m.end();
  }
  if (count != 1 || qualifier.search(value) || !minutes.search(value, m)) return std::nullopt;
  const std::string_view digits = m.str(1);
  // The length check comes before std::stoi, which throws when the digits don't fit an int.
  if (digits.size() > 4) return std::nullopt;
  const int n = std::stoi(std::string(digits));
  if (n < 1 || n > 180) return std::nullopt;
  return n;
}

std::optional<DurationEstimate> history_estimate(const std::vector<DurationSample>& given) {
  // The input is newest first, so the cut keeps the latest five. The checks on number and spread
  // below see only these.
  std::vector<DurationSample> samples(given.begin(), given.begin() + std::min(given.size(), DURATION_MAX_SAMPLES));
  if (samples.size() < 2) return std::nullopt;
  std::vector<int> values;
  for (const auto& s : samples) values.push_back(s.minutes);
  std::sort(values.begin(), values.end());
  // The values are sorted, so the ends are the extremes. 20 and 45 are refused because 45 > 40,
  // while 20 and 40 would still pass.
  if (values.back() > 2 * values.front()) return std::nullopt;
  const std::size_t n = values.size();
  const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
  // For 20 and 25 the median is 22.5, which becomes 23 here and 25 on the next step. A median of
  // 40 stays 40, since (40 + 4) / 5 * 5 is 40 in integer division.
  const int whole = static_cast<int>(std::floor(median + 0.5));
  DurationEstimate out;
  out.minutes = (whole + 4) / 5 * 5;
  out.basis = OWNER_REPORTED_HISTORY;
  // References keep the order of first appearance, and one shared by several samples is listed
  // once.
  for (const auto& s : samples)
    for (const auto& r : s.refs)
      if (std::find(out.refs.begin(), out.refs.end(), r) == out.refs.end()) out.refs.push_back(r);
  return out;
}

void set_seams(Seams seams) {
  std::lock_guard lock(duration_mutex());
  duration_slot() = std::move(seams);
}
KAVIO_SEAM("calendar.task_duration.refs_allowed", duration_slot().refs_allowed);
KAVIO_SEAM("calendar.task_duration.owner_estimates", duration_slot().owner_estimates);
KAVIO_SEAM("calendar.task_duration.reported_samples", duration_slot().reported_samples);

std::optional<DurationEstimate> estimate(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                                         std::string_view title, std::string_view source_ref,
                                         std::string_view atom_kind) {
  const auto& kinds = TASK_KINDS();
  if (std::find(kinds.begin(), kinds.end(), atom_kind) == kinds.end()) return std::nullopt;
  // A blank title or reference would give a key that no longer points to one task.
  if (privacy::strip(source_ref).empty() || privacy::strip(title).empty()) return std::nullopt;
  const Seams seams = duration_seams();
  if (!seams.refs_allowed) return std::nullopt;
  auto allowed = [&](const std::vector<std::string>& refs) { return seams.refs_allowed(con, cfg, clock, refs); };
  if (!allowed({std::string(source_ref)})) return std::nullopt;
  if (seams.owner_estimates) {
    for (const auto& row : seams.owner_estimates(con, clock, estimate_key(title, source_ref, atom_kind))) {
      const std::string ref = "memory:" + std::to_string(row.memory_id);
      // An estimate that may not be used is passed over as if it weren't there, so an older one or
      // the history can still answer.
      if (!allowed({ref})) continue;
      // The first current estimate decides alone: history never overrules it.
      const auto minutes = owner_estimate_minutes(row.value);
      // A permitted estimate whose text can't be read ends the search with no result; it does not
      // fall through to the history.
      if (!minutes) return std::nullopt;
      return DurationEstimate{*minutes, OWNER_ESTIMATE, {ref}};
    }
  }
  if (!seams.reported_samples) return std::nullopt;
  // The permission test goes along, so the source can drop samples whose references are not
  // allowed.
  return history_estimate(seams.reported_samples(con, cfg, clock, title, source_ref, atom_kind, allowed));
}

}  // namespace kavio::calendar::task_duration
