/*
 * Turns outside text and JSON into checked values, and moves handled sensor files out of their
 * folder. The parsers keep no state between calls and report bad input through an Invalid state,
 * an empty optional or an exception. A listed file is decoded and hashed first; the caller then
 * passes the same digest on, and the file on disk is hashed again before it is renamed. A file
 * known only by its reported size takes a separate path that compares sizes and reads no content.
 */
#include "connectors/ingress/sense_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "connectors/ingress/spool_files.hpp"
#include "util/crypto.hpp"
#include "util/errors.hpp"
#include "util/json_text.hpp"
#include "util/text.hpp"

namespace kavio::connectors::sense_files {

namespace fs = std::filesystem;
using std::chrono::days;
using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::minutes;
using std::chrono::seconds;

namespace {

// Reads exactly n ASCII digits starting at offset at; signs and blanks are refused. out is written
// only on success, so a caller's default survives a failed read.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Decodes each group of four characters into up to three bytes. "TWE=" gives n = 0x4D6100 with pad
// 1, so 0x4D and 0x61 are kept. Empty text decodes to an empty string.
std::optional<std::string> strict_b64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      // Padding counts only in the last two places of the last group; anywhere else '=' has no
      // base64 value and the text is refused.
      if (c == '=' && last && k >= 2) {
        ++pad;
        v[k] = 0;
        continue;
      }
      if (pad) return std::nullopt;   // data after padding
      v[k] = b64_value(c);
      if (v[k] < 0) return std::nullopt;
    }
    const unsigned n = (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
    out += static_cast<char>((n >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
    // Non-canonical trailing bits are not standard base64.
    if ((pad == 1 && (n & 0xff) != 0) || (pad == 2 && (n & 0xffff) != 0)) return std::nullopt;
  }
  return out;
}

}  // namespace

namespace { void make_parents(const fs::path& target); }

// Reads left to right with i as the next unread position. Each early return hands back the default
// r, whose state is Invalid.
IsoRead read_iso(std::string_view s) {
  IsoRead r;
  int y, mo, d;
  if (s.size() < 10 || !digits(s, 0, 4, y) || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d))
    return r;
  const std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{unsigned(mo)},
                                        std::chrono::day{unsigned(d)}};
  // Refuses dates that match the pattern but do not exist, such as 2023-02-29.
  if (!ymd.ok()) return r;
  int h = 0, mi = 0, se = 0;
  microseconds frac{0};
  std::size_t i = 10;
  if (i < s.size()) {
    if (s[i] != 'T' && s[i] != ' ') return r;
    ++i;
    // digits proves only that i + 1 is in range, so the index of the colon is checked before s[i +
    // 2] is read.
    if (!digits(s, i, 2, h) || i + 2 >= s.size() || s[i + 2] != ':' || !digits(s, i + 3, 2, mi)) return r;
    i += 5;
    if (i < s.size() && s[i] == ':') {
      if (!digits(s, i + 1, 2, se)) return r;
      i += 3;
      if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
        std::size_t j = i + 1;
        std::string f;
        while (j < s.size() && s[j] >= '0' && s[j] <= '9') f += s[j++];
        if (f.empty()) return r;
        // Makes the fraction exactly six digits so that it counts microseconds: "5" becomes
        // 500000, and "1234567" is cut to 123456 without rounding.
        f = (f + "000000").substr(0, 6);
        frac = microseconds(std::stoll(f));
        i = j;
      }
    }
    // A second of 60 is refused, so a leap second reads as Invalid.
    if (h > 23 || mi > 59 || se > 59) return r;
  }
  const auto wall = std::chrono::sys_days{ymd} + hours(h) + minutes(mi) + seconds(se) + frac;
  // A bare date also ends here, as midnight.
  if (i == s.size()) {
    r.state = IsoState::Naive;
    r.utc = std::chrono::time_point_cast<microseconds>(wall);
    return r;
  }
  int off = 0;
  // i is below the size here, so z holds at least one character and z[0] can be read.
  const std::string_view z = s.substr(i);
  if (z == "Z") {
    off = 0;
  } else if (z[0] == '+' || z[0] == '-') {
    int oh = 0, om = 0;
    // The conditions themselves fill oh and om, which is why the matching branches are empty. With
    // "+HH" om keeps its 0.
    if (z.size() == 3 && digits(z, 1, 2, oh)) {
    } else if (z.size() == 5 && digits(z, 1, 2, oh) && digits(z, 3, 2, om)) {
    } else if (z.size() == 6 && z[3] == ':' && digits(z, 1, 2, oh) && digits(z, 4, 2, om)) {
    } else {
      return r;
    }
    if (oh > 23 || om > 59) return r;
    off = (oh * 60 + om) * (z[0] == '-' ? -1 : 1);
  } else {
    return r;
  }
  r.state = IsoState::Aware;
  r.offset_minutes = off;
  // A positive offset means local time is ahead of UTC, so it is subtracted: 10:30 at +02:00 has
  // off = 120 and gives 08:30.
  r.utc = std::chrono::time_point_cast<microseconds>(wall - minutes(off));
  return r;
}

// floor goes to the earlier second before 1970 too: half a second before the epoch becomes -1 s,
// not 0.
std::string utc_text(util::Instant t) { return util::iso_utc(std::chrono::floor<seconds>(t)); }

std::optional<double> number_of(const nlohmann::ordered_json& v) {
  if (v.is_boolean()) return std::nullopt;
  if (v.is_number()) return v.get<double>();
  if (!v.is_string()) return std::nullopt;
  const std::string t = util::trim(v.get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  const std::string lower = [&] {
    std::string l;
    for (char c : t) l += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return l;
  }();
  // Words are matched here because the scan below accepts decimal text only. A caller that needs a
  // finite value must test for it.
  for (const char* word : {"nan", "+nan", "-nan"})
    if (lower == word) return std::nan("");
  for (const char* word : {"inf", "+inf", "infinity", "+infinity"})
    if (lower == word) return HUGE_VAL;
  for (const char* word : {"-inf", "-infinity"})
    if (lower == word) return -HUGE_VAL;
  // Decimal text only: digits, one point, an exponent, underscores refused.
  std::size_t i = 0;
  if (t[i] == '+' || t[i] == '-') ++i;
  bool any = false, point = false;
  for (; i < t.size(); ++i) {
    const char c = t[i];
    if (c >= '0' && c <= '9') {
      any = true;
    } else if (c == '.' && !point) {
      point = true;
    } else if ((c == 'e' || c == 'E') && any) {
      // An exponent needs a digit before it and one after it: "1e5" passes, "e5" and "1e+" do not.
      // The inner loop reads to the end of the text, so the break skips nothing.
      std::size_t j = i + 1;
      if (j < t.size() && (t[j] == '+' || t[j] == '-')) ++j;
      if (j == t.size()) return std::nullopt;
      for (; j < t.size(); ++j)
        if (t[j] < '0' || t[j] > '9') return std::nullopt;
      break;
    } else {
      return std::nullopt;
    }
  }
  if (!any) return std::nullopt;
  // The scan has already fixed the form, so the hexadecimal forms strtod knows cannot get this
  // far. Too large an exponent, as in "1e999", comes back as infinity.
  return std::strtod(t.c_str(), nullptr);
}

std::string number_text(const nlohmann::ordered_json& v) {
  // dump keeps large integers exact, where a double loses digits above 2^53.
  if (v.is_number_integer()) return v.dump();
  return util::float_repr(v.get<double>());
}

nlohmann::ordered_json parse_json(std::string_view bytes) {
  // Brackets count only outside strings: "[[1],[2]]" has a deepest of 2, while "\"[[\"" has 0. A
  // stray closer at depth 0 is ignored so the unsigned counter cannot wrap; the parser then deals
  // with it.
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : bytes) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') deepest = std::max(deepest, ++depth);
    else if ((c == ']' || c == '}') && depth) --depth;
  }
  if (deepest > MAX_JSON_DEPTH)
    throw nlohmann::ordered_json::parse_error::create(101, 0, "nesting too deep", nullptr);
  return nlohmann::ordered_json::parse(bytes);
}

std::string entry_bytes(const nlohmann::ordered_json& entry) {
  const auto c = entry.find("content_b64");
  const auto h = entry.find("sha256");
  if (c == entry.end() || !c->is_string() || h == entry.end() || !h->is_string())
    throw util::ValueError("source file not decodable");
  auto bytes = strict_b64(c->get_ref<const std::string&>());
  if (!bytes) throw util::ValueError("source file not decodable");
  // The digests are compared as text, so sha256 must be spelled the way sha256_hex writes it.
  if (util::sha256_hex(*bytes) != h->get<std::string>()) throw util::ValueError("source fingerprint mismatch");
  return *bytes;
}

std::optional<std::string> read_bounded(const fs::path& file, std::size_t cap) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // The type is tested on the open descriptor, so the file tested is the file that is read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    // Tested after each chunk, so at most cap plus 64 KiB is ever held. A file of exactly cap
    // bytes passes.
    if (data.size() > cap) {
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return data;
}

bool move_if_unchanged(const fs::path& file, const std::string& sha, const fs::path& target) {
  if (spool_files::is_link(file)) return false;
  // 64 << 20 is 64 MiB. A larger file stays where it is, like one whose digest differs.
  const auto bytes = read_bounded(file, std::size_t(64) << 20);
  if (!bytes || util::sha256_hex(*bytes) != sha) return false;
  make_parents(target);
  // make_parents takes a link for an existing folder, so this test is what keeps the move from
  // going through a linked target folder.
  if (spool_files::is_link(target.parent_path())) return false;
  // rename works only within one file system; a target on another one makes this throw.
  if (::rename(file.c_str(), target.c_str()) != 0) throw std::runtime_error("move sensor file");
  return true;
}

namespace {

// Walks up to the first path that exists, then creates folders from the outside in, since mkdir
// makes one level at a time. With only a present, a/b/c/f collects a/b/c and a/b and creates them
// in reverse.
void make_parents(const fs::path& target) {
  std::vector<fs::path> missing;
  for (fs::path p = target.parent_path(); !p.empty() && !fs::exists(fs::symlink_status(p)); p = p.parent_path())
    missing.push_back(p);
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) spool_files::make_private_dir(*it);
}

}  // namespace

bool set_aside(const fs::path& file, const fs::path& target, const nlohmann::ordered_json& reported_size) {
  struct stat st {};
  // lstat does not follow links, so a link fails the regular-file test.
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (!reported_size.is_number_integer() || reported_size.get<long long>() != static_cast<long long>(st.st_size))
    return false;
  make_parents(target);
  if (spool_files::is_link(target.parent_path())) return false;
  if (::rename(file.c_str(), target.c_str()) != 0) throw std::runtime_error("set sensor file aside");
  return true;
}

util::Instant touch_heartbeat_file(const fs::path& folder) {
  if (!fs::exists(fs::symlink_status(folder))) {
    fs::create_directories(folder);
    // create_directories leaves the mode to the umask, so it is set here, for the last folder
    // only.
    fs::permissions(folder, fs::perms::owner_all);
  }
  const fs::path marker = folder / ".heartbeat";
  // Without O_TRUNC an existing marker keeps its content. The touch itself is futimens with null
  // times, which means now.
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("touch heartbeat file");
  ::fchmod(fd, 0600);
  ::futimens(fd, nullptr);
  struct stat st {};
  ::fstat(fd, &st);
  ::close(fd);
  // Only whole seconds are returned; the nanoseconds of the modification time are dropped.
  return util::Instant{std::chrono::duration_cast<microseconds>(seconds(st.st_mtim.tv_sec))};
}

}  // namespace kavio::connectors::sense_files
