/*
 * Turns ISO 8601 text into a UTC instant, trying the strict util parser first and then a more
 * lenient reading of separator, fraction and offset. Text that fits neither gives none.
 */
#include "scheduler/iso_time.hpp"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <date/date.h>

namespace kavio::scheduler {

using namespace std::chrono;
using util::Instant;

// ISO 8601 instant: "YYYY-MM-DDTHH:MM:SS[.ffffff]" with "Z", "+HH:MM", or
// no offset (read as UTC). A space may stand for the "T".
std::optional<Instant> parse_instant(std::string_view view, bool naive_as_utc) {
  const std::string text(view);
  if (auto exact = util::parse_iso_utc(text)) return exact;
  int y, mo, d, h, mi, s;
  char sep;
  int consumed = 0;
  // %n does not add to the count of 7; it records how many characters were read.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d%n", &y, &mo, &d, &sep, &h, &mi, &s, &consumed) != 7)
    return std::nullopt;
  // sscanf also takes shorter numbers, so the length of 19 enforces full zero-padded fields.
  if (consumed != 19 || (sep != 'T' && sep != ' ')) return std::nullopt;
  const date::year_month_day ymd{date::year{y}, date::month{static_cast<unsigned>(mo)},
                                 date::day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
  std::string rest = text.substr(19);
  microseconds frac{0};
  if (!rest.empty() && rest[0] == '.') {
    std::size_t i = 1;
    std::string digits;
    while (i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i]))) digits += rest[i++];
    if (digits.empty()) return std::nullopt;
    // Padding and cutting give exactly microseconds: ".5" becomes 500000, and digits after the
    // sixth are dropped.
    digits = (digits + "000000").substr(0, 6);
    frac = microseconds(std::stoll(digits));
    rest = rest.substr(i);
  }
  int offset_min = 0;
  if (rest == "Z") {
    offset_min = 0;
  } else if (rest.empty()) {
    if (!naive_as_utc) return std::nullopt;
  } else if ((rest[0] == '+' || rest[0] == '-') && rest.size() == 6 && rest[3] == ':') {
    const int oh = std::atoi(rest.substr(1, 2).c_str());
    const int om = std::atoi(rest.substr(4, 2).c_str());
    offset_min = (oh * 60 + om) * (rest[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  const auto base = date::sys_days{ymd} + hours(h) + minutes(mi) + seconds(s);
  // The offset is subtracted to reach UTC: 12:00+02:00 becomes 10:00Z.
  return time_point_cast<microseconds>(base) + frac - minutes(offset_min);
}


}  // namespace kavio::scheduler
