/*
 * Reads the text from left to right with one index, checking each field's shape first and its
 * range afterwards, then turns the parts into a UTC instant with microseconds. Each optional piece
 * moves the index on, and text left over at the end refuses the whole.
 */
#include "util/iso_time.hpp"

#include <chrono>

namespace kavio::util {

namespace {

// Reads exactly n digits. The length is checked before any character is touched, and out is
// written only on success.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::optional<Instant> read_iso_instant(std::string_view s) {
  using namespace std::chrono;
  int y, mo, d, h = 0, mi = 0, se = 0;
  // The size test comes before s[4] and s[7] are read; the order of these conditions keeps the
  // indexing in range.
  if (!digits(s, 0, 4, y) || s.size() < 10 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d))
    return std::nullopt;
  std::size_t i = 10;
  long long micros = 0;
  int offset = 0;
  if (i < s.size()) {
    if (s[i] != 'T' && s[i] != ' ') return std::nullopt;
    ++i;
    if (!digits(s, i, 2, h) || i + 2 >= s.size() + 0 || s[i + 2] != ':' || !digits(s, i + 3, 2, mi))
      return std::nullopt;
    i += 5;
    if (i < s.size() && s[i] == ':') {
      if (!digits(s, i + 1, 2, se)) return std::nullopt;
      i += 3;
      if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
        ++i;
        std::size_t start = i;
        long long frac = 0;
        int places = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
          // Places beyond the sixth are skipped, not rounded, and short fractions are padded
          // below: ".1234567" gives 123456 and ".5" gives 500000.
          if (places < 6) {
            frac = frac * 10 + (s[i] - '0');
            ++places;
          }
          ++i;
        }
        if (i == start) return std::nullopt;
        while (places < 6) {
          frac *= 10;
          ++places;
        }
        micros = frac;
      }
    }
    if (i < s.size()) {
      if (s[i] == 'Z' || s[i] == 'z') {
        ++i;
      } else if (s[i] == '+' || s[i] == '-') {
        const int sign = s[i] == '-' ? -1 : 1;
        int oh, om = 0;
        if (!digits(s, i + 1, 2, oh)) return std::nullopt;
        i += 3;
        if (i < s.size() && s[i] == ':') ++i;
        if (i < s.size()) {
          if (!digits(s, i, 2, om)) return std::nullopt;
          i += 2;
        }
        if (oh > 23 || om > 59) return std::nullopt;
        // "-05:30" becomes -330 minutes. Subtracting it at the end adds five and a half hours, so
        // 10:00-05:30 is 15:30 UTC.
        offset = sign * (oh * 60 + om);
      } else {
        return std::nullopt;
      }
    }
    if (i != s.size()) return std::nullopt;
  }
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Refuses impossible dates such as February 30, and also a leap second written as 60.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return std::nullopt;
  auto t = sys_days(ymd) + hours(h) + minutes(mi) + seconds(se) + microseconds(micros) - minutes(offset);
  return time_point_cast<microseconds>(t);
}

}  // namespace kavio::util
