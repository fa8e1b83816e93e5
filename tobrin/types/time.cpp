#include "tobrin/types/time.h"

#include <cstdio>
#include <stdexcept>

namespace tobrin::types {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

unsigned days_in_month(int64_t y, unsigned m) {
  static const unsigned n[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : n[m - 1];
}

}  // namespace

Time Time::Unix(int64_t sec, int64_t nsec) {
  sec += floor_div(nsec, 1000000000);
  nsec -= floor_div(nsec, 1000000000) * 1000000000;
  return Time{sec, static_cast<int32_t>(nsec), true};
}

Time Time::UnixMilli(int64_t ms) { return Unix(floor_div(ms, 1000), (ms - floor_div(ms, 1000) * 1000) * 1000000); }

Time Time::Date(int year, int month, int day, int hour, int minute, int second, int nsec) {
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 ||
      day > static_cast<int>(days_in_month(year, month)) || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
      second < 0 || second > 59 || nsec < 0 || nsec > 999999999)
    throw std::logic_error("date out of range");
  int64_t days = days_from_civil(year, month, day);
  return Time{days * 86400 + hour * 3600 + minute * 60 + second, nsec, true};
}

std::optional<Time> Time::Parse(std::string_view t) {
  auto num = [&](size_t pos, size_t len, int& out) {
    if (pos + len > t.size()) return false;
    out = 0;
    for (size_t k = pos; k < pos + len; ++k) {
      if (t[k] < '0' || t[k] > '9') return false;
      out = out * 10 + (t[k] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, s;
  if (t.size() < 20 || !num(0, 4, y) || t[4] != '-' || !num(5, 2, mo) || t[7] != '-' || !num(8, 2, d) ||
      t[10] != 'T' || !num(11, 2, h) || t[13] != ':' || !num(14, 2, mi) || t[16] != ':' || !num(17, 2, s))
    return std::nullopt;
  size_t k = 19;
  int ns = 0;
  if (t[k] == '.') {
    size_t start = ++k;
    while (k < t.size() && t[k] >= '0' && t[k] <= '9') ++k;
    size_t digits = k - start;
    if (digits == 0 || digits > 9) return std::nullopt;
    int frac = 0;
    num(start, digits, frac);
    for (size_t p = digits; p < 9; ++p) frac *= 10;
    ns = frac;
  }
  if (k + 1 != t.size() || t[k] != 'Z') return std::nullopt;
  if (y < 1 || mo < 1 || mo > 12 || d < 1 || d > static_cast<int>(days_in_month(y, mo)) || h > 23 || mi > 59 || s > 59)
    return std::nullopt;
  return Date(y, mo, d, h, mi, s, ns);
}

std::string Time::String() const {
  if (!set) return "0001-01-01T00:00:00Z";
  int64_t days = floor_div(sec, 86400);
  int64_t rem = sec - days * 86400;
  int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d", static_cast<long long>(y), m, d,
                static_cast<int>(rem / 3600), static_cast<int>(rem / 60 % 60), static_cast<int>(rem % 60));
  std::string out = buf;
  if (nsec) {
    std::snprintf(buf, sizeof buf, ".%09d", nsec);
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  return out + "Z";
}

const Time& MutedForever() {
  static const Time t = Time::Date(9999, 12, 31, 23, 59, 59, 999999999);
  return t;
}

}  // namespace tobrin::types
