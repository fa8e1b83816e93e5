/*
 * Takes in what the owner adds to a thread, stores it as rows in thread_inputs and turns those
 * rows back into JSON, text lines or served files. A write checks the request key first and
 * answers a repeat from the stored row; otherwise it validates the request, scrubs title, text and
 * file name, inserts, wakes the thread and commits. Uploaded bytes go into a folder beside the
 * database, under a name built from the new row's id. Reads skip removed rows and rehydrate the
 * scrubbed text. Dates are stored as typed and parsed again at each read, so their meaning follows
 * the zone passed in.
 */
#include "threads/thread_inputs.hpp"

#include <date/date.h>
#include <date/tz.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <system_error>

#include "privacy/scrub.hpp"
#include "privacy/text.hpp"
#include "threads/threads.hpp"
#include "threads/threadspace.hpp"
#include "util/crypto.hpp"
#include "util/errors.hpp"
#include "util/files.hpp"
#include "util/json_text.hpp"
#include "util/text.hpp"

namespace kavio::threads::inputs {

using nlohmann::ordered_json;
using util::ValueError;
namespace chr = std::chrono;
namespace fs = std::filesystem;

namespace {

const char* const DATE_MESSAGE = "Give a date as YYYY-MM-DD, or a date and time";

// Calls the index cache hook on every way out of an owner write.
struct InputsIndexGuard {
  // The guard is the first local in add, add_file and remove, so it is destroyed last: the cache
  // is cleared after the commit or rollback, not before. It also runs when validation throws or a
  // replay returns early.
  InputsIndexGuard() = default;
  InputsIndexGuard(const InputsIndexGuard&) = delete;
  InputsIndexGuard& operator=(const InputsIndexGuard&) = delete;
  ~InputsIndexGuard() { clear_index_cache(); }
};

// A descriptor closed on every way out.
struct InputsFd {
  // A negative value means nothing is held, so a failed open can be wrapped first and tested
  // afterwards.
  int fd = -1;
  explicit InputsFd(int f) : fd(f) {}
  // Copying is deleted because two owners would close the same number twice, and the second close
  // could hit a descriptor opened in between.
  InputsFd(const InputsFd&) = delete;
  InputsFd& operator=(const InputsFd&) = delete;
  ~InputsFd() {
    if (fd >= 0) ::close(fd);
  }
};

// True for signed and unsigned JSON integers, false for floats such as 3.0. Because unsigned
// values pass, callers must still rule out those above INT64_MAX before reading an int64.
bool inputs_is_int(const ordered_json& v) { return v.is_number_integer(); }

// The length of 8 to 100 is counted in characters, not bytes. The key is not trimmed or changed,
// so two keys that differ only by a space are different requests.
std::optional<std::string> inputs_existing_key(const ordered_json& key) {
  if (!key.is_string()) return std::nullopt;
  const std::size_t n = privacy::char_count(key.get<std::string>());
  if (n < 8 || n > 100) return std::nullopt;
  return key.get<std::string>();
}

std::string inputs_key(const ordered_json& key) {
  auto k = inputs_existing_key(key);
  if (!k) throw ValueError("A request identity is required");
  return *k;
}

// Looks up by key alone and answers in the same form as a fresh add, so a retry gets the first id
// back. The query does not filter on removed_at: a retry after a removal returns the old row
// instead of inserting a second one.
std::optional<ordered_json> inputs_replay(store::Db& con, const std::string& key) {
  auto r = con.query_one("SELECT id, source_node_id FROM thread_inputs WHERE request_key = ?", {key});
  if (!r) return std::nullopt;
  return ordered_json{{"ok", true}, {"id", r->get_int("id")}, {"node_id", r->get_int("source_node_id")}};
}

// Returns the id as a positive int64, or throws. An id counts as a thread when at least one of the
// tables below knows it.
std::int64_t inputs_thread_check(store::Db& con, const ordered_json& node_id) {
  if (!inputs_is_int(node_id)) throw ValueError("Select a thread");
  std::int64_t node = 0;
  if (node_id.is_number_unsigned()) {
    // Converting a larger unsigned value to int64 would wrap it to a negative number, so it is
    // refused before the conversion.
    if (node_id.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) throw ValueError("Select a thread");
  }
  node = node_id.get<std::int64_t>();
  if (node <= 0) throw ValueError("Select a thread");
  // The || chain stops at the first hit, so the later queries run only when the earlier ones find
  // nothing.
  bool found = con.scalar_int("SELECT 1 FROM responsibilities WHERE source_node_id = ? LIMIT 1", {node}).has_value() ||
               con.scalar_int("SELECT 1 FROM thread_instructions WHERE source_node_id = ? LIMIT 1", {node}).has_value() ||
               con.scalar_int("SELECT 1 FROM graph_nodes WHERE id = ? AND type = 'obligation'", {node}).has_value();
  // Homes come with a later part of the thread work; read only when present.
  if (!found && con.has_table("thread_homes"))
    found = con.scalar_int("SELECT 1 FROM thread_homes WHERE node_id = ? LIMIT 1", {node}).has_value();
  if (!found) throw ValueError("Thread not found");
  // Checked after existence, so an unknown id reads as not found and only a known thread in the
  // trash asks to be restored.
  if (con.scalar_int("SELECT 1 FROM thread_preferences WHERE source_node_id = ? AND trashed_at IS NOT NULL", {node}))
    throw ValueError("Restore this thread before adding to it");
  return node;
}

// Whitespace is collapsed before counting, so runs of spaces do not use up the limit.
std::string inputs_title(const ordered_json& title) {
  if (!title.is_string()) throw ValueError("Give it a title of up to 200 characters");
  std::string t = privacy::collapse_ws(title.get<std::string>());
  const std::size_t n = privacy::char_count(t);
  if (n < 1 || n > MAX_TITLE) throw ValueError("Give it a title of up to 200 characters");
  return t;
}

// Clears closed_at and queues the node's change for the consequence engine
// with the reason owner_input, whatever reason it held before.
void inputs_wake(store::Db& con, const util::Clock& clock, std::int64_t node) {
  const std::string now = util::iso_utc(clock.now());
  // Preferences are written only when the thread is closed; an open thread skips the write.
  if (con.scalar_int("SELECT 1 FROM thread_preferences WHERE source_node_id = ? AND closed_at IS NOT NULL", {node}))
    write_preferences(con, clock, node, ordered_json{{"closed_at", nullptr}});
  // inputs_thread_check also accepts ids known only from other tables. Without a graph_nodes row
  // there is no node to queue, so the function stops after reopening.
  if (!con.scalar_int("SELECT 1 FROM graph_nodes WHERE id = ?", {node})) return;
  // graph_changes holds one row per node. A conflict therefore overwrites the waiting row, and
  // setting considered_at and outcome back to NULL makes an already considered change pending
  // again.
  con.exec(
      "INSERT INTO graph_changes (node_id, at, reason, considered_at, outcome) VALUES (?, ?, 'owner_input', NULL, NULL) "
      "ON CONFLICT(node_id) DO UPDATE SET at = excluded.at, reason = excluded.reason, considered_at = NULL, "
      "outcome = NULL",
      {node, now});
}

// Returns three uppercase letters or an empty string: " eur " gives "EUR", while "euro" and "e1r"
// give "". inputs_amount also uses it to check the currency in a request.
std::string inputs_currency(const ordered_json& cfg) {
  // The contains test has to come first: operator[] on a const JSON object has undefined behaviour
  // for a missing key. The same pattern guards the other lookups on const values here.
  if (!cfg.is_object() || !cfg.contains("currency") || !cfg["currency"].is_string()) return "";
  std::string c = privacy::strip(cfg["currency"].get<std::string>());
  for (char& ch : c)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  if (c.size() != 3) return "";
  for (char ch : c)
    if (ch < 'A' || ch > 'Z') return "";
  return c;
}

// A missing, non-text or empty setting becomes UTC. The name itself is not checked here;
// parse_date handles one it cannot find.
std::string inputs_zone(const ordered_json& cfg) {
  if (cfg.is_object() && cfg.contains("timezone") && cfg["timezone"].is_string() &&
      !cfg["timezone"].get<std::string>().empty())
    return cfg["timezone"].get<std::string>();
  return "UTC";
}

// Gives an object with amount, a number rounded to two decimals, and currency, a three-letter code
// or null.
ordered_json inputs_amount(const ordered_json& value, const ordered_json& cfg) {
  if (!value.is_object()) throw ValueError("Give an amount");
  const ordered_json a = value.contains("amount") ? value["amount"] : ordered_json();
  double x = 0;
  if (a.is_number() && !a.is_boolean()) {
    x = a.get<double>();
  } else if (a.is_string()) {
    std::string s = privacy::strip(a.get<std::string>());
    // A comma is read as a decimal mark, not as a thousands separator: "12,50" becomes 12.5, while
    // "1,234.50" turns into "1.234.50" and is refused below because parsing stops at the second
    // dot.
    for (char& c : s)
      if (c == ',') c = '.';
    bool plain = !s.empty();
    // Only the characters of a plain decimal number may reach strtod, which would otherwise also
    // accept "inf", "nan" and hexadecimal input.
    for (char c : s) plain = plain && ((c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-' || c == 'e' || c == 'E');
    char* end = nullptr;
    errno = 0;
    if (plain) x = std::strtod(s.c_str(), &end);
    // The whole text must be consumed. "12-3" passes the character test, but strtod stops after
    // 12, so it is refused.
    if (!plain || end != s.c_str() + s.size()) throw ValueError("Give the amount as a number");
  } else {
    throw ValueError("Give the amount as a number");
  }
  // An overflow such as "1e999" comes back from strtod as infinity and is caught here. The 1e12
  // bound also keeps the cast to int64 below within range.
  if (!std::isfinite(x) || std::fabs(x) >= 1e12) throw ValueError("Give the amount as a number");
  // std::round takes halves away from zero: 0.125 becomes 12.5, then 13, then 0.13, and -0.125
  // becomes -0.13.
  const double rounded = std::round(x * 100.0) / 100.0;
  ordered_json out = ordered_json::object();
  // A whole amount is stored as an integer, so 12.00 is written to JSON as 12 and not as 12.0.
  if (rounded == std::floor(rounded)) out["amount"] = static_cast<std::int64_t>(rounded);
  else out["amount"] = rounded;
  const ordered_json c = value.contains("currency") ? value["currency"] : ordered_json();
  // A missing, null or blank currency falls back to the configured one, and to null when none is
  // configured. A currency that is given but malformed is an error, not a fallback.
  if (c.is_null() || (c.is_string() && privacy::strip(c.get<std::string>()).empty())) {
    const std::string configured = inputs_currency(cfg);
    out["currency"] = configured.empty() ? ordered_json() : ordered_json(configured);
  } else {
    // The value is wrapped in a small object so that inputs_currency can apply the same rule as
    // for the configuration. A currency that is not text becomes "" and is refused.
    const std::string given = c.is_string() ? inputs_currency(ordered_json{{"currency", c}}) : "";
    if (given.empty()) throw ValueError("Give the currency as three letters, such as EUR");
    out["currency"] = given;
  }
  return out;
}

// Checks the form of the address by hand and stores it stripped but otherwise as given; nothing is
// fetched here.
ordered_json inputs_link(const ordered_json& value) {
  const ordered_json u = value.is_object() && value.contains("url") ? value["url"] : ordered_json();
  if (!u.is_string()) throw ValueError("Give a web address of up to 2000 characters");
  const std::string url = privacy::strip(u.get<std::string>());
  if (url.empty() || privacy::char_count(url) > MAX_LINK) throw ValueError("Give a web address of up to 2000 characters");
  const auto sep = url.find("://");
  bool ok = sep != std::string::npos;
  if (ok) {
    const std::string scheme = util::ascii_lower(url.substr(0, sep));
    std::string rest = url.substr(sep + 3);
    // The authority ends at the first slash, question mark or hash. Anything up to the last '@' is
    // user information and is dropped, so that only the host is tested for being empty.
    std::string authority = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
    std::string host = authority;
    // A bracketed IPv6 host contains colons, so it is cut at the closing bracket instead of at the
    // port colon. If the bracket is never closed, find gives npos, npos + 1 wraps to 0, and the
    // empty host is refused.
    if (!host.empty() && host[0] == '[') host = host.substr(0, host.find(']') + 1);
    else host = host.substr(0, host.find(':'));
    ok = (scheme == "http" || scheme == "https") && !host.empty() && host != "[]";
  }
  // Spaces and control bytes are refused anywhere in the address. The unsigned type matters: as
  // signed chars, the bytes of non-ASCII letters would be negative and fail the test.
  for (unsigned char c : url) ok = ok && c >= 33;
  if (!ok) throw ValueError("A link must start with http:// or https://");
  return ordered_json{{"url", url}};
}

// The parse only proves that the text is readable and tells whether it is a whole day. The typed
// text is what gets stored, so a wall time is resolved to an instant again by each reader, in that
// reader's zone.
ordered_json inputs_date(const ordered_json& value, const ordered_json& cfg) {
  const ordered_json at = value.is_object() && value.contains("at") ? value["at"] : ordered_json();
  if (!at.is_string()) throw ValueError(DATE_MESSAGE);
  const std::string text = privacy::strip(at.get<std::string>());
  const auto parsed = parse_date(text, inputs_zone(cfg));
  if (!parsed) throw ValueError(DATE_MESSAGE);
  return ordered_json{{"at", text}, {"all_day", parsed->all_day}};
}

// Null and empty columns return at once without calling rehydrate.
std::string inputs_restore(store::Db& con, const std::optional<std::string>& text) {
  if (!text || text->empty()) return "";
  return privacy::rehydrate(con, *text);
}

ordered_json inputs_value(const store::Row& row) { return parsed_or(row.opt_text("value"), ordered_json::object()); }

// The calendar day of an instant as seen in the zone: 23:30 UTC falls on the next day in a zone
// two hours ahead. The local day count is relabelled as sys_days so that days can be subtracted
// directly. When the zone conversion throws, the UTC day is used.
chr::sys_days inputs_local_day(util::Instant t, const std::string& zone) {
  try {
    return chr::sys_days(chr::floor<chr::days>(util::to_local(t, zone).wall).time_since_epoch());
  } catch (const std::exception&) {
    return chr::floor<chr::days>(t);
  }
}

// Gives nothing for a value without a text "at", which due_state passes on as no state and
// date_label as an empty label.
std::optional<ParsedDate> inputs_parsed_value(const ordered_json& value, const std::string& zone) {
  if (!value.is_object() || !value.contains("at") || !value["at"].is_string()) return std::nullopt;
  return parse_date(value["at"].get<std::string>(), zone);
}

// Demands exactly n ASCII digits. parse_date relies on this before calling std::stoi, which would
// throw on text without digits and would accept a sign or leading space.
bool inputs_digits(std::string_view s, std::size_t n) {
  if (s.size() != n) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The folder `name` inside dir, made 0700 when missing, opened without
// following a link; a link (before or after) is refused.
int inputs_private_dir(int dir, const char* name) {
  // The steps are: look at the entry without following it, create it if absent, open it, compare
  // what was opened with what the name points to now, then fix the mode. The returned descriptor
  // belongs to the caller, who must close it.
  struct stat st {};
  const char* const LINK = "The files folder cannot be a link";
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) throw ValueError(LINK);
  } else if (errno == ENOENT) {
    // EEXIST is accepted because another process may create the folder between the check and this
    // call; the open below then decides whether the entry is usable.
    if (::mkdirat(dir, name, 0700) != 0 && errno != EEXIST)
      throw std::system_error(errno, std::generic_category(), "thread files folder");
  } else {
    throw std::system_error(errno, std::generic_category(), "thread files folder");
  }
  const int fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // With these flags a link fails the open with ELOOP or ENOTDIR, depending on the platform, so
    // both give the same message. A plain file in this place gives ENOTDIR and gets that message
    // too.
    if (errno == ELOOP || errno == ENOTDIR) throw ValueError(LINK);
    throw std::system_error(errno, std::generic_category(), "thread files folder");
  }
  struct stat opened {}, named {};
  // Inode and device together identify the folder. A mismatch means the name was replaced between
  // the open and this second look, and the descriptor is then given up.
  if (::fstat(fd, &opened) != 0 || ::fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(named.st_mode) ||
      opened.st_ino != named.st_ino || opened.st_dev != named.st_dev) {
    ::close(fd);
    throw ValueError(LINK);
  }
  // A folder that already existed may have a wider mode, so it is narrowed to 0700. The mask 07777
  // includes the setuid, setgid and sticky bits, which are cleared as well.
  if ((opened.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
    // errno is copied first because close may overwrite it.
    const int e = errno;
    ::close(fd);
    throw std::system_error(e, std::generic_category(), "thread files folder");
  }
  return fd;
}

void inputs_write_all(int fd, std::string_view bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    // write may accept fewer bytes than asked, so each pass continues from off. A call interrupted
    // by a signal is repeated with the offset unchanged.
    const ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "thread file write");
    }
    off += static_cast<std::size_t>(n);
  }
  // add_file commits after this returns, so the row is not committed before the contents have been
  // flushed.
  if (::fsync(fd) != 0) throw std::system_error(errno, std::generic_category(), "thread file sync");
}

// The result keeps its dot, as the keys of BY_EXTENSION do: "Scan.PDF" gives ".pdf". A name whose
// only dot is the first character, such as ".env", has no extension.
std::string inputs_lower_ext(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "";
  return util::ascii_lower(std::string(name.substr(dot)));
}

}  // namespace

// ---- dates ----

std::optional<ParsedDate> parse_date(std::string_view raw, const std::string& zone) {
  // Three shapes are tried in turn: a ten-character date, a wall time without offset that is read
  // in the zone, and finally a full ISO instant. The result has either day or at set, and readers
  // test day first.
  const std::string text(raw);
  // num and day_of read fixed positions and must be called only after the shape tests have proved
  // that digits stand there.
  auto num = [&](std::size_t at, std::size_t n) { return std::stoi(text.substr(at, n)); };
  auto day_of = [&]() -> std::optional<chr::year_month_day> {
    const chr::year_month_day ymd{chr::year(num(0, 4)), chr::month(static_cast<unsigned>(num(5, 2))),
                                  chr::day(static_cast<unsigned>(num(8, 2)))};
    // Digits alone do not make a date: 2025-02-30 has the right shape but is refused here.
    if (!ymd.ok()) return std::nullopt;
    return ymd;
  };
  const bool date_shape = text.size() >= 10 && inputs_digits(std::string_view(text).substr(0, 4), 4) &&
                          text[4] == '-' && inputs_digits(std::string_view(text).substr(5, 2), 2) && text[7] == '-' &&
                          inputs_digits(std::string_view(text).substr(8, 2), 2);
  if (date_shape && text.size() == 10) {
    auto d = day_of();
    if (!d) return std::nullopt;
    ParsedDate p;
    p.day = *d;
    p.all_day = true;
    return p;
  }
  // The length test comes before the substr calls because string_view::substr throws when the
  // start lies past the end. Lengths 16 and 19 are the forms without and with seconds; a text with
  // a trailing Z or offset fits neither and goes on to the ISO parser.
  const bool wall_shape = date_shape && text[10] == 'T' && (text.size() == 16 || text.size() == 19) &&
                          inputs_digits(std::string_view(text).substr(11, 2), 2) && text[13] == ':' &&
                          inputs_digits(std::string_view(text).substr(14, 2), 2) &&
                          (text.size() == 16 ||
                           (text[16] == ':' && inputs_digits(std::string_view(text).substr(17, 2), 2)));
  if (wall_shape) {
    auto d = day_of();
    const int h = num(11, 2), mi = num(14, 2), s = text.size() == 19 ? num(17, 2) : 0;
    // The last accepted time of day is 23:59:59, so 24:00 and a leap second written as :60 are
    // refused.
    if (!d || h > 23 || mi > 59 || s > 59) return std::nullopt;
    const auto wall_s = chr::local_days(*d).time_since_epoch() + chr::hours(h) + chr::minutes(mi) + chr::seconds(s);
    const date::local_seconds wall{chr::duration_cast<chr::seconds>(wall_s)};
    chr::seconds offset{0};
    try {
      // The zone is looked up for this wall time rather than for now, because the offset can
      // differ between summer and winter.
      const date::time_zone* tz = date::locate_zone(zone.empty() ? std::string("UTC") : zone);
      // A repeated wall time takes its earlier instant; one inside a
      // spring-forward gap is read with the offset before the gap, which
      // moves it forward by the gap.
      offset = tz->get_info(wall).first.offset;
    } catch (const std::exception&) {
      offset = chr::seconds(0);   // an unknown zone reads as UTC
    }
    ParsedDate p;
    // Subtracting the offset turns local time into UTC: 14:00 in a zone two hours ahead gives
    // 12:00.
    p.at = chr::time_point_cast<chr::microseconds>(chr::sys_seconds(wall.time_since_epoch() - offset));
    return p;
  }
  // Here the text has to carry its own position in time; the zone argument plays no part in this
  // branch.
  if (auto at = util::parse_iso_instant(text, false)) {
    ParsedDate p;
    p.at = *at;
    return p;
  }
  return std::nullopt;
}

std::optional<std::string> due_state(const ordered_json& value, const util::Clock& clock, const std::string& zone) {
  const auto p = inputs_parsed_value(value, zone);
  if (!p) return std::nullopt;
  // Whole days are compared, not instants, so a time earlier today still counts as today. An
  // all-day date is used as it stands, because moving it through a zone could shift it to a
  // neighbouring day.
  const chr::sys_days day = p->day ? chr::sys_days(*p->day) : inputs_local_day(*p->at, zone);
  const chr::sys_days today = inputs_local_day(clock.now(), zone);
  const auto diff = (day - today).count();
  if (diff < 0) return "past";
  if (diff == 0) return "today";
  // One to seven days ahead is soon; the eighth day is later.
  if (diff <= 7) return "soon";
  return "later";
}

std::string date_label(const ordered_json& value, const util::Clock& clock, const std::string& zone) {
  const auto p = inputs_parsed_value(value, zone);
  if (!p) return "";
  chr::sys_days day;
  std::string clock_part;
  if (p->day) {
    day = chr::sys_days(*p->day);
  } else {
    // The day and the clock time below both fall back to UTC when the zone conversion fails, so
    // the two halves of the label agree.
    day = inputs_local_day(*p->at, zone);
    chr::seconds since_midnight{0};
    try {
      const auto wall = util::to_local(*p->at, zone).wall;
      // floor rounds towards the past, so the time since midnight stays non-negative for instants
      // before 1970 as well.
      since_midnight = chr::duration_cast<chr::seconds>(wall - chr::floor<chr::days>(wall));
    } catch (const std::exception&) {
      since_midnight = chr::duration_cast<chr::seconds>(*p->at - chr::floor<chr::days>(*p->at));
    }
    char buf[16];
    // Worked through, 50700 seconds gives 50700 / 3600 = 14 and a remainder of 300 / 60 = 5, so
    // the text is ", 14:05". Seconds are dropped.
    std::snprintf(buf, sizeof buf, ", %02d:%02d", static_cast<int>(since_midnight.count() / 3600),
                  static_cast<int>(since_midnight.count() % 3600 / 60));
    clock_part = buf;
  }
  const chr::year_month_day ymd(day);
  const chr::year_month_day now(inputs_local_day(clock.now(), zone));
  static const char* const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::string out = std::to_string(static_cast<unsigned>(ymd.day())) + " " +
                    MONTHS[static_cast<unsigned>(ymd.month()) - 1];
  // The year appears only when it differs from the current year in the zone: "4 Mar" this year, "4
  // Mar 2031" otherwise.
  if (ymd.year() != now.year()) out += " " + std::to_string(static_cast<int>(ymd.year()));
  return out + clock_part;
}

std::string human_size(std::int64_t bytes) {
  if (bytes < 1024) return bytes == 1 ? "1 byte" : std::to_string(bytes) + " bytes";
  if (bytes < 1048576) {
    const double kb = static_cast<double>(bytes) / 1024.0;
    // 2560 bytes is 2.5 and becomes 2 KB, while 3584 bytes is 3.5 and becomes 4 KB.
    const double r = std::nearbyint(kb);   // the default rounding mode: halves to even
    return std::to_string(std::max<std::int64_t>(1, static_cast<std::int64_t>(r))) + " KB";
  }
  char buf[32];
  // Megabytes keep one decimal: 1572864 bytes gives "1.5 MB".
  std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(bytes) / 1048576.0);
  return buf;
}

// ---- names and types ----

std::string safe_name(std::string_view name) {
  // Builds a name for use on disk from ASCII letters, digits, dot, underscore and hyphen only, so
  // it cannot contain a path separator. "My résumé (v2).pdf" becomes "My_r_sum_v2.pdf": each run
  // of other bytes turns into one underscore, and the one left at the end of the stem is trimmed.
  auto allowed = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  };
  auto trim = [](std::string s, bool front) {
    auto edge = [](char c) { return c == '.' || c == '_' || c == '-'; };
    while (!s.empty() && edge(s.back())) s.pop_back();
    if (front) {
      std::size_t i = 0;
      while (i < s.size() && edge(s[i])) ++i;
      s.erase(0, i);
    }
    return s;
  };
  std::string stem_in(name), ext_in;
  const auto dot = name.rfind('.');
  // A dot at position 0 does not start an extension, so ".env" is all stem and ends up as "env"
  // after trimming.
  if (dot != std::string_view::npos && dot > 0) {
    stem_in = std::string(name.substr(0, dot));
    ext_in = std::string(name.substr(dot + 1));
  }
  std::string stem;
  bool in_run = false;
  for (char c : stem_in) {
    if (allowed(c)) {
      stem += c;
      in_run = false;
    } else if (!in_run) {
      stem += '_';
      in_run = true;
    }
  }
  stem = trim(stem, true);
  std::string ext;
  // Other characters are dropped from the extension instead of replaced, and at most ten are kept.
  for (char c : ext_in)
    if (allowed(c) && ext.size() < 10) ext += c;
  // Room is reserved for the extension and its dot, so a long name loses the end of its stem and
  // keeps its type; "pdf" reserves four characters. The stem is plain ASCII by now, so cutting by
  // bytes cannot split a character.
  const std::size_t max_stem = ext.empty() ? MAX_STORED_NAME : MAX_STORED_NAME - (ext.size() + 1);
  if (stem.size() > max_stem) stem.resize(max_stem);
  // The cut may leave a separator at the end, so the end is trimmed again. The front was cleaned
  // before the cut.
  stem = trim(stem, false);
  // A name such as "..." loses everything to trimming and would otherwise leave an empty stem.
  if (stem.empty()) stem = "file";
  return ext.empty() ? stem : stem + "." + ext;
}

std::string normalise_mime(std::string_view mime) {
  // Parameters after the first semicolon are dropped: "Text/Plain; charset=x" becomes
  // "text/plain". Without a semicolon, find gives npos and the whole text is kept.
  std::string m(mime.substr(0, mime.find(';')));
  m = util::ascii_lower(privacy::strip(m));
  m = privacy::cut_chars(m, MAX_MIME);
  // An empty type becomes the generic one, which is the value that lets served_type look at the
  // file extension.
  return m.empty() ? "application/octet-stream" : m;
}

std::pair<std::string, bool> served_type(std::string_view stored_mime, std::string_view name) {
  // Maps a stored type to the one that is sent. It merges aliases, such as image/jpg into
  // image/jpeg, and adds a charset to text. A type not listed here, for example text/html or
  // image/svg+xml, goes out as application/octet-stream.
  static const std::map<std::string, std::string> ALLOW = {
      {"application/pdf", "application/pdf"},
      {"image/png", "image/png"},
      {"image/gif", "image/gif"},
      {"image/webp", "image/webp"},
      {"image/heic", "image/heic"},
      {"image/jpeg", "image/jpeg"},
      {"image/jpg", "image/jpeg"},
      {"text/plain", "text/plain; charset=utf-8"},
      {"text/markdown", "text/markdown; charset=utf-8"},
      {"text/csv", "text/csv; charset=utf-8"},
      {"application/json", "application/json"},
      {"application/vnd.openxmlformats-officedocument.wordprocessingml.document",
       "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
       "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"application/vnd.openxmlformats-officedocument.presentationml.presentation",
       "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"audio/mpeg", "audio/mpeg"},
      {"audio/mp4", "audio/mp4"},
      {"audio/x-m4a", "audio/mp4"},
      {"audio/m4a", "audio/mp4"},
      {"video/mp4", "video/mp4"},
      {"video/quicktime", "video/quicktime"},
  };
  // Each value here must also be a key of ALLOW: the lookup below uses at(), which throws for a
  // missing one.
  static const std::map<std::string, std::string> BY_EXTENSION = {
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".heic", "image/heic"},
      {".txt", "text/plain"},
      {".md", "text/markdown"},
      {".csv", "text/csv"},
      {".json", "application/json"},
      {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {".mp3", "audio/mpeg"},
      {".m4a", "audio/mp4"},
      {".mp4", "video/mp4"},
      {".mov", "video/quicktime"},
  };
  const std::string stored = normalise_mime(stored_mime);
  std::string served = "application/octet-stream";
  if (auto it = ALLOW.find(stored); it != ALLOW.end()) {
    served = it->second;
  } else if (stored == "application/octet-stream") {
    // The extension is consulted only when the stored type is the generic one. A stored text/html
    // with a name ending in .txt therefore stays a binary download.
    if (auto e = BY_EXTENSION.find(inputs_lower_ext(name)); e != BY_EXTENSION.end()) served = ALLOW.at(e->second);
  }
  // PDF, images and text may be shown in the browser; everything else, audio and video included,
  // is sent as an attachment.
  const bool shown = served == "application/pdf" || served.rfind("image/", 0) == 0 || served.rfind("text/", 0) == 0;
  return {served, shown};
}

std::string disposition(bool inline_, std::string_view name) {
  // The plain filename gets one underscore per character that is outside printable ASCII or could
  // end or confuse the quoted value. Line breaks are replaced as well, so a name cannot start a
  // new header line.
  std::string fallback;
  for (char32_t cp : privacy::decode(name)) {
    if (cp >= 32 && cp <= 126 && cp != '"' && cp != '\\' && cp != ';') fallback += static_cast<char>(cp);
    else fallback += '_';
  }
  if (fallback.empty()) fallback = "file";
  static const char* HEX = "0123456789ABCDEF";
  std::string encoded;
  // The second form percent-encodes the UTF-8 bytes one by one. For "é.pdf" the fallback is
  // "_.pdf" and the encoded name is "%C3%A9.pdf"; clients that know filename* can show the real
  // name.
  for (unsigned char c : name) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += HEX[c >> 4];
      encoded += HEX[c & 15];
    }
  }
  return std::string(inline_ ? "inline" : "attachment") + "; filename=\"" + fallback + "\"; filename*=UTF-8''" +
         encoded;
}

std::optional<fs::path> profile_folder(store::Db& con) {
  const std::string file = con.filename();
  // A database without a file name has no folder to keep files in. add_file turns this into an
  // error for the owner, and open_file into no result.
  if (file.empty()) return std::nullopt;
  return fs::path(file).parent_path();
}

// ---- writes ----

ordered_json add(store::Db& con, const util::Clock& clock, const ordered_json& request, const ordered_json& cfg) {
  InputsIndexGuard index_guard;
  if (!request.is_object()) throw ValueError("Expected an input");
  const std::string key = inputs_key(request.contains("request_key") ? request["request_key"] : ordered_json());
  // The replay comes before the other checks, so a retry still succeeds when the thread has since
  // been moved to the trash.
  if (auto again = inputs_replay(con, key)) return *again;
  const ordered_json kind_v = request.contains("kind") ? request["kind"] : ordered_json();
  const std::string kind = kind_v.is_string() ? kind_v.get<std::string>() : "";
  // Files have their own entry point, add_file, which needs the bytes; a row made here would have
  // no file_path.
  if (kind == "file") throw ValueError("Add a file with the file picker");
  if (!threadspace::is_kind(kind)) throw ValueError("Choose what to add");
  const std::int64_t node = inputs_thread_check(con, request.contains("node_id") ? request["node_id"] : ordered_json());
  const std::string title = inputs_title(request.contains("title") ? request["title"] : ordered_json());
  std::string text;
  if (request.contains("text") && !request["text"].is_null()) {
    if (!request["text"].is_string()) throw ValueError("Write up to 4000 characters");
    // Missing and null text both become empty. Text is stripped before it is counted, so blanks at
    // the ends do not use up the limit.
    text = privacy::strip(request["text"].get<std::string>());
    if (privacy::char_count(text) > MAX_TEXT) throw ValueError("Write up to 4000 characters");
  }
  const ordered_json value_in = request.contains("value") ? request["value"] : ordered_json();
  // Kinds other than amount, date and link store an empty object, and a value sent along with them
  // is ignored.
  ordered_json value = ordered_json::object();
  if (kind == "amount") value = inputs_amount(value_in, cfg);
  else if (kind == "date") value = inputs_date(value_in, cfg);
  else if (kind == "link") value = inputs_link(value_in);

  // Limits are checked on what the owner wrote, before scrubbing, so the stored text may differ in
  // length.
  const std::string stored_title = privacy::scrub(con, title, false);
  const std::string stored_text = text.empty() ? std::string() : privacy::scrub(con, text, false);
  try {
    con.exec(
        "INSERT INTO thread_inputs (source_node_id, kind, title, text, value, added_by, added_at, request_key) "
        "VALUES (?, ?, ?, ?, ?, 'owner', ?, ?)",
        {node, kind, stored_title, stored_text, util::compact_json(value), util::iso_utc(clock.now()), key});
    const std::int64_t id = con.last_insert_rowid();
    // Waking the thread before the commit makes the new input and the queued change take effect
    // together.
    inputs_wake(con, clock, node);
    con.commit();
    return ordered_json{{"ok", true}, {"id", id}, {"node_id", node}};
  } catch (const store::SqliteError& e) {
    // The rollback ends the failed transaction before inputs_replay looks for the row of the
    // request that won.
    con.rollback();
    // Another request with the same key won the insert: answer its row.
    if (e.is_unique_violation()) {
      // When no row has this key, the violation came from something else and the error is passed
      // on.
      if (auto again = inputs_replay(con, key)) return *again;
    }
    throw;
  } catch (...) {
    con.rollback();
    throw;
  }
}

ordered_json add_file(store::Db& con, const util::Clock& clock, const ordered_json& node_id, std::string_view bytes,
                      const ordered_json& name, std::string_view mime, const ordered_json& title,
                      const ordered_json& request_key) {
  InputsIndexGuard index_guard;
  const std::string key = inputs_key(request_key);
  if (auto again = inputs_replay(con, key)) return *again;

  // These three are declared outside the try so that the handler can undo the work on disk.
  int node_fd = -1;
  std::string disk_name;
  // Becomes true only once this call has created the file. If the create fails because the name
  // already exists, the handler must not delete the file found there.
  bool written = false;
  try {
    const std::int64_t node = inputs_thread_check(con, node_id);
    if (bytes.empty()) throw ValueError("Choose a file that is not empty");
    if (bytes.size() > MAX_FILE_BYTES) throw ValueError("Files can be up to 25 MB");
    if (!name.is_string()) throw ValueError("The file needs a name");
    const std::string raw_name = privacy::valid_utf8(name.get<std::string>());
    // Control characters are refused before whitespace is collapsed, so a tab or line break in a
    // name is an error and not silently turned into a space.
    for (char32_t cp : privacy::decode(raw_name))
      if (cp < 32 || cp == 127) throw ValueError("The file name must be up to 255 characters");
    std::string display = raw_name;
    // Both kinds of slash become spaces, so "a/b.pdf" is shown as "a b.pdf".
    for (char& c : display)
      if (c == '/' || c == '\\') c = ' ';
    display = privacy::collapse_ws(display);
    if (display.empty() || privacy::char_count(display) > MAX_FILE_NAME)
      throw ValueError("The file name must be up to 255 characters");
    // Without a usable title the file name serves as one, cut to MAX_TITLE so that a long name
    // does not fail the title check.
    const ordered_json title_in = title.is_string() && !privacy::strip(title.get<std::string>()).empty()
                                      ? title
                                      : ordered_json(privacy::cut_chars(display, MAX_TITLE));
    const std::string clean_title = inputs_title(title_in);

    const auto profile = profile_folder(con);
    struct stat pst {};
    if (!profile || ::stat(profile->c_str(), &pst) != 0 || !S_ISDIR(pst.st_mode))
      throw ValueError("Files need a saved local profile");
    InputsFd profile_fd(::open(profile->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (profile_fd.fd < 0) throw ValueError("Files need a saved local profile");
    // Each level is opened relative to the descriptor of its parent, so replacing a folder in the
    // path midway cannot send the later steps elsewhere.
    InputsFd files_fd(inputs_private_dir(profile_fd.fd, FILES_FOLDER));
    node_fd = inputs_private_dir(files_fd.fd, std::to_string(node).c_str());

    const std::string stored_title = privacy::scrub(con, clean_title, false);
    const std::string stored_name = privacy::scrub(con, display, false);
    // The row goes in before the file because its id is part of the disk name. Until the update
    // below, file_path stays unset, and open_file ignores such rows.
    con.exec(
        "INSERT INTO thread_inputs (source_node_id, kind, title, text, value, file_name, file_mime, file_size, "
        "file_sha256, added_by, added_at, request_key) VALUES (?, 'file', ?, '', '{}', ?, ?, ?, ?, 'owner', ?, ?)",
        {node, stored_title, stored_name, normalise_mime(mime), static_cast<std::int64_t>(bytes.size()),
         util::sha256_hex(bytes), util::iso_utc(clock.now()), key});
    const std::int64_t id = con.last_insert_rowid();

    // The scrubbed name is used, so the disk name does not hold text that was scrubbed from the
    // row. With id 42 and "scan.pdf" the result is "42-scan.pdf".
    disk_name = std::to_string(id) + "-" + safe_name(stored_name);
    // O_EXCL makes the call fail when the name already exists, so an existing file is not
    // overwritten.
    const int fd = ::openat(node_fd, disk_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST || errno == ELOOP) throw ValueError("That file could not be saved; try again");
      throw std::system_error(errno, std::generic_category(), "thread file create");
    }
    written = true;
    {
      InputsFd file(fd);
      // The mode given to openat is reduced by the umask; fchmod sets exactly 0600.
      if (::fchmod(fd, 0600) != 0) throw std::system_error(errno, std::generic_category(), "thread file mode");
      inputs_write_all(fd, bytes);
    }
    // The path is stored relative to the profile folder, so the folder can be moved together with
    // its database.
    const std::string rel = std::string(FILES_FOLDER) + "/" + std::to_string(node) + "/" + disk_name;
    con.exec("UPDATE thread_inputs SET file_path = ? WHERE id = ?", {rel, id});
    inputs_wake(con, clock, node);
    con.commit();
    ::close(node_fd);
    return ordered_json{{"ok", true}, {"id", id}, {"node_id", node}};
  } catch (...) {
    con.rollback();
    // Rolling back the row does not touch the disk, so the new file is deleted here; otherwise it
    // would remain with no row pointing to it. The thread's folder stays.
    if (written && node_fd >= 0) ::unlinkat(node_fd, disk_name.c_str(), 0);
    if (node_fd >= 0) ::close(node_fd);
    throw;
  }
}

ordered_json remove(store::Db& con, const util::Clock& clock, const ordered_json& request) {
  InputsIndexGuard index_guard;
  if (!request.is_object()) throw ValueError("Expected an input");
  const ordered_json node = request.contains("node_id") ? request["node_id"] : ordered_json();
  const ordered_json id = request.contains("id") ? request["id"] : ordered_json();
  auto fits = [](const ordered_json& v) {
    // Refuses unsigned values that would wrap when read as int64, so the get calls below keep
    // their value.
    return inputs_is_int(v) && !(v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX));
  };
  if (!fits(node) || !fits(id)) throw ValueError("Select an input");
  // Both ids must match, so an input cannot be removed by naming a different thread.
  const auto row = con.query_one("SELECT removed_at FROM thread_inputs WHERE id = ? AND source_node_id = ?",
                                 {id.get<std::int64_t>(), node.get<std::int64_t>()});
  if (!row) throw ValueError("Input not found");
  // Removal only stamps removed_at; the row and its file stay. A second call finds the stamp,
  // leaves the first time in place and still answers ok.
  if (row->is_null("removed_at")) {
    con.exec("UPDATE thread_inputs SET removed_at = ? WHERE id = ? AND removed_at IS NULL",
             {util::iso_utc(clock.now()), id.get<std::int64_t>()});
    con.commit();
  }
  return ordered_json{{"ok", true}};
}

// ---- reads ----

std::vector<store::Row> rows_for(store::Db& con, std::int64_t node) {
  return con.query("SELECT * FROM thread_inputs WHERE source_node_id = ? AND removed_at IS NULL ORDER BY id", {node});
}

ordered_json item(store::Db& con, const store::Row& row, const util::Clock& clock, const std::string& zone) {
  const std::string kind = row.get_text("kind");
  const std::int64_t id = row.get_int("id");
  const ordered_json value = inputs_value(row);
  ordered_json o = ordered_json::object();
  o["id"] = id;
  o["kind"] = kind;
  o["title"] = inputs_restore(con, row.opt_text("title"));
  o["text"] = inputs_restore(con, row.opt_text("text"));
  o["value"] = value;
  if (kind == "file") {
    // The URL carries the row id and not the disk path; open_file takes that id and finds the path
    // itself.
    o["file"] = ordered_json{{"name", inputs_restore(con, row.opt_text("file_name"))},
                             {"mime", row.opt_text("file_mime").value_or("")},
                             {"size", row.opt_int("file_size").value_or(0)},
                             {"url", "/api/threads/files/" + std::to_string(id)}};
  } else {
    o["file"] = nullptr;
  }
  o["added_by"] = row.get_text("added_by");
  o["added_at"] = row.get_text("added_at");
  std::optional<std::string> due;
  if (kind == "date") due = due_state(value, clock, zone);
  // Null for other kinds and for a date that can no longer be parsed.
  o["due_state"] = due ? ordered_json(*due) : ordered_json();
  return o;
}

ordered_json listing(store::Db& con, const util::Clock& clock, const std::vector<store::Row>& rows,
                     const std::string& zone) {
  // Sorts pointers to avoid copying rows, so the vector passed in must stay alive until the loop
  // ends. The order is newest first, whatever order the caller gives; rows_for gives oldest first.
  std::vector<const store::Row*> order;
  for (const auto& r : rows) order.push_back(&r);
  std::stable_sort(order.begin(), order.end(),
                   [](const store::Row* a, const store::Row* b) { return a->get_int("id") > b->get_int("id"); });
  ordered_json out = ordered_json::array();
  for (const auto* r : order) out.push_back(item(con, *r, clock, zone));
  return out;
}

ordered_json development(store::Db& con, const store::Row& row, const util::Clock& clock, const std::string& zone) {
  const std::int64_t id = row.get_int("id");
  const std::string kind = row.get_text("kind");
  std::string title = privacy::collapse_ws(inputs_restore(con, row.opt_text("title")));
  // Longer titles are cut to 139 characters so that the ellipsis makes at most 140. Spaces left at
  // the cut are removed first.
  if (privacy::char_count(title) > 140) {
    title = privacy::cut_chars(title, 139);
    while (!title.empty() && title.back() == ' ') title.pop_back();
    title += "…";
  }
  static const std::map<std::string, std::string> WORDS = {
      {"file", "a file"},   {"note", "a note"},      {"link", "a link"},           {"person", "a person"},
      {"date", "a date"},   {"amount", "an amount"}, {"reference", "a reference"}, {"place", "a place"}};
  std::string text;
  if (kind == "file") {
    text = "You added a file: " + title + " (" + human_size(row.opt_int("file_size").value_or(0)) + ")";
  } else if (kind == "date") {
    const std::string label = date_label(inputs_value(row), clock, zone);
    text = "You added a date: " + title + (label.empty() ? "" : " · " + label);
  } else {
    const auto w = WORDS.find(kind);
    // A kind missing from WORDS is worded as a note, so an unfamiliar row still produces a line.
    text = "You added " + (w == WORDS.end() ? std::string("a note") : w->second) + ": " + title;
  }
  return ordered_json{{"id", "input:" + std::to_string(id)}, {"at", row.get_text("added_at")}, {"kind", "input"},
                      {"text", text},  {"state", "recorded"},  {"input_id", id},
                      {"input_kind", kind}};
}

ordered_json for_read_tool(store::Db& con, std::int64_t node, std::size_t limit) {
  ordered_json out = ordered_json::array();
  // Descending order with a limit keeps the newest inputs when there are more than limit.
  const auto rows = con.query(
      "SELECT * FROM thread_inputs WHERE source_node_id = ? AND removed_at IS NULL ORDER BY id DESC LIMIT ?",
      {node, static_cast<std::int64_t>(limit)});
  for (const auto& row : rows) {
    const std::string kind = row.get_text("kind");
    ordered_json o = ordered_json::object();
    o["id"] = row.get_int("id");
    o["kind"] = kind;
    o["title"] = inputs_restore(con, row.opt_text("title"));
    // The cut comes after restoring, so the limit counts the characters the reader gets.
    o["text"] = privacy::cut_chars(inputs_restore(con, row.opt_text("text")), READ_TOOL_TEXT);
    // Only amounts and dates carry their value here; a link gives an empty object, unlike in item.
    o["value"] = kind == "amount" || kind == "date" ? inputs_value(row) : ordered_json::object();
    if (kind == "file") {
      o["file"] = ordered_json{{"name", inputs_restore(con, row.opt_text("file_name"))},
                               {"size", row.opt_int("file_size").value_or(0)},
                               {"mime", row.opt_text("file_mime").value_or("")}};
    } else {
      o["file"] = nullptr;
    }
    o["added_at"] = row.get_text("added_at");
    out.push_back(std::move(o));
  }
  return out;
}

std::optional<ServedFile> open_file(store::Db& con, std::int64_t input_id) {
  const auto row = con.query_one(
      "SELECT file_name, file_mime, file_path FROM thread_inputs WHERE id = ? AND kind = 'file' "
      "AND removed_at IS NULL AND file_path IS NOT NULL",
      {input_id});
  const auto profile = profile_folder(con);
  if (!row || !profile) return std::nullopt;
  const fs::path root = *profile / FILES_FOLDER;
  const fs::path path = *profile / row->get_text("file_path");
  std::error_code ec;
  // Errors are not examined here: a missing path is simply not a link, and the canonical calls
  // below then fail and return nothing.
  if (fs::is_symlink(fs::symlink_status(root, ec)) || fs::is_symlink(fs::symlink_status(path, ec)))
    return std::nullopt;
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  // canonical resolves dots and links in the middle of the path, so a stored path that leads out
  // of the files folder is caught by the comparison with the resolved root.
  const fs::path real_path = fs::canonical(path, ec);
  if (ec || !util::path_within(real_path, real_root) || real_path == real_root) return std::nullopt;
  // O_NOFOLLOW covers the last component being turned into a link after the checks above.
  // O_NONBLOCK keeps the open from waiting on a named pipe, which the regular-file test then
  // refuses.
  InputsFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string bytes;
  // One byte more than the limit is read, so a file of exactly MAX_FILE_BYTES passes while a
  // larger one fills the buffer and is refused.
  bytes.resize(MAX_FILE_BYTES + 1);
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd.fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > MAX_FILE_BYTES) return std::nullopt;
  bytes.resize(got);
  std::string name = inputs_restore(con, row->opt_text("file_name"));
  if (name.empty()) name = "file";
  // The restored name decides the type when the stored one is generic, and shown decides both the
  // disposition and the sandbox header.
  const auto [type, shown] = served_type(row->opt_text("file_mime").value_or(""), name);
  ServedFile out;
  out.bytes = std::move(bytes);
  out.headers = {{"Content-Type", type},
                 {"X-Content-Type-Options", "nosniff"},
                 {"Content-Disposition", disposition(shown, name)}};
  // Shown inline from our own origin: a crafted file must not run script
  // with the owner's session.
  if (shown) out.headers.emplace_back("Content-Security-Policy", "sandbox");
  return out;
}

}  // namespace kavio::threads::inputs
