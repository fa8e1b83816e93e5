#include "util/clock.hpp"

#include <date/date.h>
#include <date/tz.h>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "util/errors.hpp"

namespace kavio::util {

namespace {

using std::chrono::microseconds;
using std::chrono::minutes;
using std::chrono::seconds;

constexpr const char* NAIVE_MESSAGE = "naive datetime — invariant 11 requires aware UTC datetimes";

using LocalMicros = std::chrono::local_time<microseconds>;

// date's local_time is its own clock type; both count from the same epoch.
date::local_seconds to_date_local(std::chrono::local_time<seconds> t) {
  return date::local_seconds{t.time_since_epoch()};
}

int offset_minutes_of(const date::sys_info& info) {
  return static_cast<int>(std::chrono::duration_cast<minutes>(info.offset).count());
}

// The instant of local midnight of `day` in `tz`: a repeated midnight is its
// first occurrence; a skipped one is read with the offset in force before the
// change, which is the instant of the change itself.
Instant local_midnight(const date::time_zone* tz, std::chrono::year_month_day day) {
  const std::chrono::local_days local{std::chrono::local_days{day}};
  const date::local_seconds wall = to_date_local(std::chrono::local_time<seconds>{local.time_since_epoch()});
  const date::local_info info = tz->get_info(wall);
  const auto offset = info.first.offset;  // unique, first occurrence, or the offset before a gap
  const auto sys = std::chrono::sys_seconds{wall.time_since_epoch() - offset};
  return std::chrono::time_point_cast<microseconds>(sys);
}

}  // namespace

DateTime DateTime::aware(Instant utc) {
  return DateTime{LocalMicros{utc.time_since_epoch()}, 0};
}

DateTime DateTime::aware_at(LocalMicros wall, int offset_minutes) {
  return DateTime{wall, offset_minutes};
}

DateTime DateTime::naive(LocalMicros wall) {
  return DateTime{wall, std::nullopt};
}

Instant to_instant(const DateTime& dt) {
  if (!dt.offset_minutes) throw TypeError(NAIVE_MESSAGE);
  return Instant{dt.wall.time_since_epoch() - minutes{*dt.offset_minutes}};
}

Instant SystemClock::now() const {
  return std::chrono::time_point_cast<microseconds>(std::chrono::system_clock::now());
}

std::chrono::microseconds Span::total() const {
  return std::chrono::days{weeks * 7 + days} + std::chrono::hours{hours} + std::chrono::minutes{minutes} +
         std::chrono::seconds{seconds} + std::chrono::milliseconds{milliseconds} +
         std::chrono::microseconds{microseconds};
}

FixedClock::FixedClock(const DateTime& at) : at_{} {
  if (!at.is_aware()) throw TypeError("FixedClock requires an aware datetime");
  at_ = to_instant(at);
}

const Clock& clock_or_system(const Clock* clock) {
  static const SystemClock system;
  return clock ? *clock : system;
}

// The zone database is loaded once and never reloaded, so a zone found stays
// where it is: each thread keeps the last few it asked for instead of a
// search of every zone's name per ask. An unknown name throws, kept nowhere.
const date::time_zone* known_zone(const std::string& zone) {
  struct Seen {
    std::string name;
    const date::time_zone* tz = nullptr;
  };
  thread_local std::array<Seen, 4> seen;
  thread_local std::size_t next = 0;
  for (const Seen& s : seen)
    if (s.tz && s.name == zone) return s.tz;
  const date::time_zone* tz = date::locate_zone(zone);
  seen[next] = Seen{zone, tz};
  next = (next + 1) % seen.size();
  return tz;
}

LocalTime to_local(Instant t, const std::string& zone) {
  const date::time_zone* tz = known_zone(zone);
  const date::sys_info info = tz->get_info(std::chrono::time_point_cast<seconds>(t));
  const int off = offset_minutes_of(info);
  return LocalTime{LocalMicros{t.time_since_epoch() + info.offset}, off, zone};
}

LocalTime ZoneReader::local(Instant t) {
  const auto at = std::chrono::time_point_cast<seconds>(t);
  if (!known_ || at < begin_ || at >= end_) {
    known_ = false;
    const date::sys_info info = known_zone(zone_)->get_info(at);
    begin_ = std::chrono::sys_seconds{info.begin.time_since_epoch()};
    end_ = std::chrono::sys_seconds{info.end.time_since_epoch()};
    offset_ = info.offset;
    known_ = true;
  }
  return LocalTime{LocalMicros{t.time_since_epoch() + offset_},
                   static_cast<int>(std::chrono::duration_cast<minutes>(offset_).count()), zone_};
}

LocalTime to_local(const DateTime& t, const std::string& zone) {
  if (!t.is_aware()) throw TypeError(NAIVE_MESSAGE);
  return to_local(to_instant(t), zone);
}

std::string iso_utc(Instant t) {
  // floor, not truncation toward zero: 1969-12-31T23:59:59.5Z is still :59.
  const auto secs = std::chrono::floor<seconds>(t);
  const auto day = std::chrono::floor<std::chrono::days>(secs);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss<seconds> hms{secs - day};
  const int year = static_cast<int>(ymd.year());
  const int hour = static_cast<int>(hms.hours().count()), minute = static_cast<int>(hms.minutes().count()),
            second = static_cast<int>(hms.seconds().count());
  if (year < 0 || year > 9999) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", year, static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()), hour, minute, second);
    return buf;
  }
  // Written digit by digit: instants are formatted by the hundred per write
  // (a day's blocks, row stamps), where snprintf was a visible share.
  std::string out = "0000-00-00T00:00:00Z";
  const auto put = [&out](std::size_t at, int value, int width) {
    for (int i = width - 1; i >= 0; --i, value /= 10) out[at + static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
  };
  put(0, year, 4);
  put(5, static_cast<int>(static_cast<unsigned>(ymd.month())), 2);
  put(8, static_cast<int>(static_cast<unsigned>(ymd.day())), 2);
  put(11, hour, 2);
  put(14, minute, 2);
  put(17, second, 2);
  return out;
}

std::string iso_utc(const DateTime& t) {
  if (!t.is_aware()) throw TypeError(NAIVE_MESSAGE);
  return iso_utc(to_instant(t));
}

std::optional<Instant> parse_iso_utc(std::string_view text) {
  // Only the stored form: YYYY-MM-DDTHH:MM:SSZ, exactly 20 characters.
  if (text.size() != 20) return std::nullopt;
  const char* p = text.data();
  if (p[4] != '-' || p[7] != '-' || p[10] != 'T' || p[13] != ':' || p[16] != ':' || p[19] != 'Z')
    return std::nullopt;
  // The fields read by position, their digits tested on the way (times are
  // read by the ten thousand in a year's views).
  bool digits = true;
  const auto field = [p, &digits](int at, int n) {
    int v = 0;
    for (int i = at; i < at + n; ++i) {
      const unsigned d = static_cast<unsigned>(static_cast<unsigned char>(p[i])) - unsigned{'0'};
      digits = digits && d <= 9;
      v = v * 10 + static_cast<int>(d);
    }
    return v;
  };
  const int year = field(0, 4), month = field(5, 2), day = field(8, 2);
  const int h = field(11, 2), m = field(14, 2), s = field(17, 2);
  if (!digits) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                        std::chrono::day{static_cast<unsigned>(day)}};
  if (!ymd.ok()) return std::nullopt;
  if (h > 23 || m > 59 || s > 59) return std::nullopt;
  const auto t = std::chrono::sys_days{ymd} + std::chrono::hours{h} + minutes{m} + seconds{s};
  return std::chrono::time_point_cast<microseconds>(t);
}

std::optional<Instant> parse_iso_instant(std::string_view view, bool naive_as_utc) {
  // The stored form first, read in place: most times read are in it.
  if (auto exact = parse_iso_utc(view)) return exact;
  const std::string text(view);
  int y, mo, d, h, mi, s;
  char sep;
  int consumed = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d%n", &y, &mo, &d, &sep, &h, &mi, &s, &consumed) != 7)
    return std::nullopt;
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
  const auto base = date::sys_days{ymd} + std::chrono::hours(h) + minutes(mi) + seconds(s);
  return std::chrono::time_point_cast<microseconds>(base) + frac - minutes(offset_min);
}

std::pair<Instant, Instant> local_day_bounds(std::chrono::year_month_day date, const std::string& zone) {
  const date::time_zone* tz = known_zone(zone);
  const auto next = std::chrono::year_month_day{std::chrono::sys_days{date} + std::chrono::days{1}};
  return {local_midnight(tz, date), local_midnight(tz, next)};
}

bool zone_file_is_known(const std::string& zone, const std::string& root) {
  if (zone.empty() || zone.size() > 255 || zone.front() == '/' || zone.back() == '/') return false;
  std::size_t start = 0;
  while (start <= zone.size()) {
    const std::size_t end = std::min(zone.find('/', start), zone.size());
    const std::string part = zone.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    for (unsigned char c : part)
      if (!std::isalnum(c) && c != '_' && c != '-' && c != '+') return false;
    start = end + 1;
  }
  // Files of the zone folder that are no zone of the database.
  if (zone.rfind("posix/", 0) == 0 || zone.rfind("right/", 0) == 0 || zone == "Factory" || zone == "posixrules" ||
      zone == "localtime")
    return false;
  const std::string path = root + "/" + zone;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::FILE* f = std::fopen(path.c_str(), "rbe");
  if (!f) return false;
  char magic[4] = {};
  const bool tzif = std::fread(magic, 1, sizeof magic, f) == sizeof magic && std::memcmp(magic, "TZif", 4) == 0;
  std::fclose(f);
  return tzif;
}

bool zone_exists(const std::string& zone) {
  // The database lists every zone file of the system's zone folder, and
  // building that list stats each of them: a name whose zone file is there
  // is known without it, which spares every process start the walk.
  if (zone_file_is_known(zone, SYSTEM_ZONE_FOLDER)) return true;
  try {
    date::locate_zone(zone);
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

}  // namespace kavio::util
