#include "connectors/browser/history_mirror.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <iostream>

#include "context/heartbeats.hpp"
#include "store/db.hpp"
#include "util/files.hpp"
#include "util/json_text.hpp"
#include "util/text.hpp"

namespace kavio::connectors::browser {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t CHROME_EPOCH_OFFSET_SECONDS = 11644473600LL;   // 1601-01-01 to 1970-01-01
constexpr double SAFARI_EPOCH_OFFSET_SECONDS = 978307200.0;          // 1970-01-01 to 2001-01-01
constexpr std::size_t NOTE_MAX = 500;

std::string iso_of_unix_seconds(std::int64_t s) {
  return util::iso_utc(util::Instant{std::chrono::seconds(s)});
}

// A fresh private folder for one copy, removed on every path.
struct TempFolder {
  fs::path path;
  TempFolder() {
    std::string tmpl = (fs::temp_directory_path() / "kavio-history-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw ReadError("unreadable", "TemporaryFolderError");
    path = tmpl;
    ::chmod(path.c_str(), 0700);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

void copy_history(const fs::path& from, const fs::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    if (errno == ENOENT || errno == ENOTDIR) throw ReadError("not_installed", "HistoryMissing");
    if (errno == EACCES || errno == EPERM) throw ReadError("needs_full_disk_access", "HistoryAccessDenied");
    throw ReadError("unreadable", "HistoryOpenError");
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } cin{in};
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) throw ReadError("unreadable", "HistoryNotAFile");
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) throw ReadError("unreadable", "HistoryCopyError");
  Closer cout{out};
  std::vector<char> buf(1 << 20);
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (errno == EACCES || errno == EPERM) throw ReadError("needs_full_disk_access", "HistoryAccessDenied");
      throw ReadError("unreadable", "HistoryCopyError");
    }
    if (n == 0) break;
    std::size_t done = 0;
    while (done < static_cast<std::size_t>(n)) {
      const ssize_t w = ::write(out, buf.data() + done, static_cast<std::size_t>(n) - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) throw ReadError("unreadable", "HistoryCopyError");
      done += static_cast<std::size_t>(w);
    }
  }
}

std::string uri_path(const std::string& path) {
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      static const char* hex = "0123456789ABCDEF";
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

struct Sqlite {
  sqlite3* db = nullptr;
  sqlite3_stmt* st = nullptr;
  ~Sqlite() {
    if (st) sqlite3_finalize(st);
    if (db) sqlite3_close_v2(db);
  }
};

std::string column_text(sqlite3_stmt* st, int i) {
  const auto* p = sqlite3_column_text(st, i);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(st, i)))
           : std::string();
}

}  // namespace

const std::vector<std::pair<std::string, std::string>>& CHROMIUM_HISTORY_PATHS() {
  static const std::vector<std::pair<std::string, std::string>> v{
      {"chrome", "google-chrome/Default/History"},
      {"brave", "BraveSoftware/Brave-Browser/Default/History"},
      {"edge", "microsoft-edge/Default/History"},
      {"arc", ""},
      {"vivaldi", "vivaldi/Default/History"},
      {"chromium", "chromium/Default/History"},
      {"opera", "opera/History"},
  };
  return v;
}

bool known_browser(const std::string& id) {
  if (id == "safari") return true;
  for (const auto& [k, _] : CHROMIUM_HISTORY_PATHS())
    if (k == id) return true;
  return false;
}

std::vector<std::string> chosen_browsers(const Json& cfg) {
  std::vector<std::string> raw;
  if (cfg.is_object()) {
    auto s = cfg.find("browser");
    if (s != cfg.end() && s->is_object()) {
      auto b = s->find("browsers");
      if (b != s->end()) {
        if (b->is_string()) raw.push_back(b->get<std::string>());
        if (b->is_array())
          for (const auto& e : *b)
            if (e.is_string()) raw.push_back(e.get<std::string>());
      }
    }
  }
  std::vector<std::string> out;
  for (auto& r : raw) {
    std::string id = util::lower_trim(r);
    if (!id.empty() && std::find(out.begin(), out.end(), id) == out.end()) out.push_back(std::move(id));
  }
  return out;
}

std::vector<BrowserProfile> default_profiles(const fs::path& home_in, const Json& cfg) {
  const fs::path home = home_in.empty() ? fs::path(util::home_dir()) : home_in;
  const fs::path config = home / ".config";
  const fs::path safari = home / "Library" / "Safari" / "History.db";
  std::vector<BrowserProfile> out;
  const auto chosen = chosen_browsers(cfg);
  if (!chosen.empty()) {
    for (const auto& id : chosen) {
      if (id == "safari") {
        out.push_back({id, safari});
        continue;
      }
      bool found = false;
      for (const auto& [k, rel] : CHROMIUM_HISTORY_PATHS())
        if (k == id) {
          out.push_back({id, rel.empty() ? fs::path() : config / rel});
          found = true;
        }
      // An id this build has no reader for keeps a name-only profile, so
      // the sweep reports it; its path is never read.
      if (!found) out.push_back({id, fs::path()});
    }
    return out;
  }
  for (const auto& [k, rel] : CHROMIUM_HISTORY_PATHS()) {
    if (rel.empty()) continue;
    std::error_code ec;
    if (fs::is_regular_file(config / rel, ec)) out.push_back({k, config / rel});
  }
  return out;
}

std::string chrome_to_utc(std::int64_t us) {
  // Floor to whole seconds, also before the Unix epoch.
  std::int64_t s = us / 1000000;
  if (us % 1000000 < 0) --s;
  return iso_of_unix_seconds(s - CHROME_EPOCH_OFFSET_SECONDS);
}

std::string safari_to_utc(double seconds) {
  return iso_of_unix_seconds(static_cast<std::int64_t>(std::floor(seconds + SAFARI_EPOCH_OFFSET_SECONDS)));
}

Json read_profile(const BrowserProfile& profile, const Json& cursor, std::size_t page) {
  if (profile.history_path.empty()) throw ReadError("not_installed", "HistoryMissing");
  const bool safari = profile.browser == "safari";
  TempFolder tmp;
  const fs::path copy = tmp.path / "History";
  copy_history(profile.history_path, copy);
  Sqlite q;
  const std::string uri = "file:" + uri_path(copy.string()) + "?mode=ro&immutable=1";
  if (sqlite3_open_v2(uri.c_str(), &q.db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) != SQLITE_OK)
    throw ReadError("unreadable", "HistoryCopyUnreadable");
  const char* sql = safari ? "SELECT v.visit_time, i.url, v.title FROM history_visits v JOIN history_items i "
                             "ON v.history_item = i.id WHERE v.visit_time > ? ORDER BY v.visit_time"
                           : "SELECT last_visit_time, url, title FROM urls WHERE last_visit_time > ? "
                             "ORDER BY last_visit_time";
  if (sqlite3_prepare_v2(q.db, sql, -1, &q.st, nullptr) != SQLITE_OK)
    throw ReadError("unreadable", "HistoryCopyUnreadable");
  if (cursor.is_number_integer()) sqlite3_bind_int64(q.st, 1, cursor.get<std::int64_t>());
  else if (cursor.is_number()) sqlite3_bind_double(q.st, 1, cursor.get<double>());
  else sqlite3_bind_int64(q.st, 1, -1);
  Json rows = Json::array();
  std::optional<double> page_time;
  for (;;) {
    const int rc = sqlite3_step(q.st);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) throw ReadError("unreadable", "HistoryCopyUnreadable");
    Json t;
    double tv;
    if (!safari && sqlite3_column_type(q.st, 0) == SQLITE_INTEGER) {
      const auto v = sqlite3_column_int64(q.st, 0);
      t = v;
      tv = static_cast<double>(v);
    } else {
      tv = sqlite3_column_double(q.st, 0);
      t = safari ? Json(tv) : Json(static_cast<std::int64_t>(tv));
    }
    if (page_time && tv > *page_time) break;
    rows.push_back(Json::array({t, column_text(q.st, 1), column_text(q.st, 2)}));
    if (page && rows.size() == page) page_time = tv;
  }
  return rows;
}

std::map<std::string, std::string> statuses(store::Db& con) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : store::kv_prefix(con, "browser.status.")) out[k.substr(15)] = v;
  return out;
}

bool _collect_allowed(store::Db& con) {
  const auto collect = con.scalar_int("SELECT collect FROM source_permissions WHERE source = 'browser'");
  return collect && *collect == 1;
}

ReadRows direct_reader() {
  return [](const BrowserProfile& p, const Json& cursor) {
    try {
      return Json{{"rows", read_profile(p, cursor)}};
    } catch (const ReadError& e) {
      return Json{{"rows", Json::array()}, {"status", e.status()}, {"error_class", e.error_class()}};
    }
  };
}

long long sweep(store::Db& con, const util::Clock& clock, const Json& cfg, const ReadRows& read,
                const std::optional<std::vector<BrowserProfile>>& given) {
  if (!_collect_allowed(con)) return 0;
  const auto profiles = given ? *given : default_profiles({}, cfg);
  const std::string ingested_at = util::iso_utc(clock.now());
  std::vector<std::string> errors;
  long long inserted = 0;
  for (const auto& p : profiles) {
    const std::string status_key = "browser.status." + p.browser;
    if (!known_browser(p.browser)) {
      errors.push_back(p.browser + ": unknown browser");
      store::kv_set(con, status_key, "unknown_browser");
      continue;
    }
    const bool safari = p.browser == "safari";
    const std::string cursor_key = "browser.cursor." + p.browser;
    const auto stored = store::kv_get(con, cursor_key);
    Json cursor = nullptr;
    if (stored) {
      try {
        if (safari) cursor = std::stod(*stored);
        else cursor = static_cast<std::int64_t>(std::stoll(*stored));
      } catch (const std::exception&) {
        cursor = nullptr;
      }
    }
    Json reply;
    try {
      reply = read(p, cursor);
    } catch (const store::SqliteError&) {
      throw;
    } catch (const std::exception&) {
      errors.push_back(p.browser + ": NativeCallFailed");
      store::kv_set(con, status_key, "unreadable");
      continue;
    }
    const auto status = reply.is_object() ? reply.value("status", std::string("ok")) : std::string("unreadable");
    const Json* rows = reply.is_object() && reply.contains("rows") && reply["rows"].is_array() ? &reply["rows"] : nullptr;
    if (status != "ok" || !rows) {
      static const std::vector<std::string> words{"needs_full_disk_access", "not_installed", "unreadable"};
      const std::string word = std::find(words.begin(), words.end(), status) != words.end() ? status : "unreadable";
      std::string cls = reply.is_object() ? reply.value("error_class", std::string()) : std::string();
      if (cls.empty()) cls = word == "not_installed" ? "HistoryMissing"
                             : word == "needs_full_disk_access" ? "HistoryAccessDenied" : "HistoryUnreadable";
      errors.push_back(p.browser + ": " + cls);
      store::kv_set(con, status_key, word);
      continue;
    }
    store::kv_set(con, status_key, "ok");
    Json greatest = cursor;
    auto stmt = con.prepare(
        "INSERT OR IGNORE INTO browser_visits (ts, browser, url, title, ingested_at) VALUES (?, ?, ?, ?, ?)");
    for (const auto& r : *rows) {
      if (!r.is_array() || r.size() < 2 || !r[0].is_number() || !r[1].is_string()) continue;
      std::string ts;
      if (safari) ts = safari_to_utc(r[0].get<double>());
      else if (r[0].is_number_integer()) ts = chrome_to_utc(r[0].get<std::int64_t>());
      else ts = chrome_to_utc(static_cast<std::int64_t>(r[0].get<double>()));
      const std::string title = r.size() > 2 && r[2].is_string() ? r[2].get<std::string>() : std::string();
      stmt.reset();
      stmt.bind_all({ts, p.browser, r[1].get<std::string>(), title, ingested_at});
      inserted += stmt.run();
      const bool greater = greatest.is_null() || (safari ? r[0].get<double>() > greatest.get<double>()
                                                         : r[0].get<std::int64_t>() > greatest.get<std::int64_t>());
      if (greater) greatest = safari ? Json(r[0].get<double>()) : Json(r[0].get<std::int64_t>());
    }
    if (!greatest.is_null()) {
      const std::string text = safari ? util::float_repr(greatest.get<double>())
                                      : std::to_string(greatest.get<std::int64_t>());
      if (!stored || *stored != text) store::kv_set(con, cursor_key, text);
    }
  }
  std::optional<std::string> note;
  if (!errors.empty()) {
    std::string joined;
    for (const auto& e : errors) joined += (joined.empty() ? "" : "; ") + e;
    std::size_t cut = std::min(joined.size(), NOTE_MAX);
    while (cut < joined.size() && cut > 0 && (static_cast<unsigned char>(joined[cut]) & 0xC0) == 0x80) --cut;
    note = joined.substr(0, cut);
    context::heartbeats::run(con, "browser", ingested_at, note);
    con.commit();
    std::cerr << "quendo: browser sweep had " << errors.size() << " profile failure(s): " << joined << std::endl;
  } else {
    context::heartbeats::run(con, "browser", ingested_at, std::nullopt);
    con.commit();
  }
  return inserted;
}

}  // namespace kavio::connectors::browser
