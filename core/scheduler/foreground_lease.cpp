#include "scheduler/foreground_lease.hpp"

#include <pthread.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "llm/inference.hpp"
#include "store/db.hpp"
#include "util/errors.hpp"

namespace kavio::scheduler::foreground {

using namespace std::chrono;
using nlohmann::ordered_json;
using store::Db;

namespace {

std::optional<util::Instant> read_instant(Db& con, const char* key) {
  try {
    auto value = store::kv_get(con, key);
    if (!value) return std::nullopt;
    return util::parse_iso_instant(*value, false);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> live_holder(Db& con, const util::Clock& clock) {
  auto until = read_instant(con, LEASE_KEY);
  if (!until || !(clock.now() < *until)) return std::nullopt;
  std::optional<std::string> stored;
  try {
    stored = store::kv_get(con, HOLDER_KEY);
  } catch (const std::exception&) {
  }
  if (!stored) return std::string(DEFAULT_HOLDER);
  const bool blank = std::all_of(stored->begin(), stored->end(), [](unsigned char c) { return std::isspace(c); });
  return blank ? std::string(DEFAULT_HOLDER) : *stored;
}

std::optional<int> parse_hhmm(const ordered_json& v) {
  if (!v.is_string()) return std::nullopt;
  const std::string s = v.get<std::string>();
  const auto colon = s.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 >= s.size()) return std::nullopt;
  auto digits = [](const std::string& t) {
    return !t.empty() && t.size() <= 2 && std::all_of(t.begin(), t.end(), [](unsigned char c) { return std::isdigit(c); });
  };
  const std::string h = s.substr(0, colon), m = s.substr(colon + 1);
  if (!digits(h) || !digits(m)) return std::nullopt;
  const int hh = std::stoi(h), mm = std::stoi(m);
  if (hh > 23 || mm > 59) return std::nullopt;
  return hh * 60 + mm;
}

}  // namespace

bool claim(Db& con, const util::Clock& clock, int seconds, const std::string& holder_name,
           const HolderList& if_held_by) {
  const std::string until = util::iso_utc(clock.now() + std::chrono::seconds(seconds));
  const auto write = [&] {
    con.exec("INSERT OR REPLACE INTO sys_kv(key, value) VALUES (?, ?)", {LEASE_KEY, until});
    con.exec("INSERT OR REPLACE INTO sys_kv(key, value) VALUES (?, ?)", {HOLDER_KEY, holder_name});
  };
  if (!if_held_by) {
    write();
    con.commit();
    return true;
  }
  // A polite claim reads, then writes, with the write lock held from before
  // the read, so no other surface's claim lands in between. Alone it opens
  // BEGIN IMMEDIATE; inside the caller's transaction a savepoint and a write
  // that changes nothing take the lock first (a snapshot already stale
  // refuses that write with SQLITE_BUSY rather than deciding on old rows).
  std::optional<store::ImmediateTx> tx;
  const bool nested = con.in_transaction();
  if (nested) {
    con.exec("SAVEPOINT foreground_claim");
  } else {
    tx.emplace(con);
  }
  const auto undo = [&] {
    if (!nested) return;
    con.exec("ROLLBACK TO SAVEPOINT foreground_claim");
    con.exec("RELEASE SAVEPOINT foreground_claim");
  };
  try {
    if (nested) con.exec("UPDATE sys_kv SET value = value WHERE key = ?", {LEASE_KEY});
    auto current = live_holder(con, clock);
    if (current && std::find(if_held_by->begin(), if_held_by->end(), *current) == if_held_by->end()) {
      undo();
      return false;
    }
    write();
  } catch (...) {
    try {
      undo();
    } catch (const std::exception&) {
    }
    throw;
  }
  if (nested) {
    con.exec("RELEASE SAVEPOINT foreground_claim");
    con.commit();
  } else {
    tx->commit();
  }
  return true;
}

void release(Db& con) {
  store::kv_delete(con, LEASE_KEY);
  store::kv_delete(con, HOLDER_KEY);
  con.commit();
}

bool owner_present(Db& con, const util::Clock& clock) {
  auto until = read_instant(con, LEASE_KEY);
  return until && clock.now() < *until;
}

std::optional<std::string> holder(Db& con, const util::Clock& clock) { return live_holder(con, clock); }

bool yield_text(Db& con, const ordered_json& cfg, const util::Clock& clock) {
  if (llm::inference::remote(cfg)) return !llm::inference::consent(cfg);
  return owner_present(con, clock);
}

bool rest_text(Db& con, const ordered_json& cfg, const util::Clock& clock) {
  if (llm::inference::remote(cfg)) return false;
  return quiet_compute(cfg, clock) || boot_grace(con, clock);
}

namespace {

std::string owner_zone(const ordered_json& cfg) {
  if (cfg.is_object() && cfg.contains("timezone") && cfg["timezone"].is_string() &&
      !cfg["timezone"].get<std::string>().empty())
    return cfg["timezone"].get<std::string>();
  return "UTC";
}

// The quiet window in minutes after local midnight; none when unreadable.
std::optional<std::pair<int, int>> quiet_window(const ordered_json& cfg) {
  ordered_json window = ordered_json::array({"22:30", "06:30"});
  if (cfg.is_object() && cfg.contains("quiet_hours")) window = cfg["quiet_hours"];
  if (!window.is_array() || window.size() != 2) return std::nullopt;
  auto start = parse_hhmm(window[0]);
  auto end = parse_hhmm(window[1]);
  if (!start || !end) return std::nullopt;
  return std::pair{*start, *end};
}

bool in_window(int start, int end, int now_min) {
  if (start <= end) return start <= now_min && now_min < end;
  return now_min >= start || now_min < end;
}

}  // namespace

bool quiet_compute(const ordered_json& cfg, const util::Clock& clock) {
  try {
    const auto window = quiet_window(cfg);
    if (!window) return false;
    const auto local = util::to_local(clock.now(), owner_zone(cfg));
    const auto since_midnight = local.wall - floor<days>(local.wall);
    const int now_min = static_cast<int>(duration_cast<minutes>(since_midnight).count());
    return in_window(window->first, window->second, now_min);
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<std::string> rest_line(Db& con, const ordered_json& cfg, const util::Clock& clock) {
  if (llm::inference::remote(cfg)) return std::nullopt;
  const util::Instant now = clock.now();
  std::optional<util::Instant> until;
  const char* reason = nullptr;
  if (quiet_compute(cfg, clock)) {
    reason = "quiet hours";
    try {
      const auto window = quiet_window(cfg);
      const auto local = util::to_local(now, owner_zone(cfg));
      const auto into_day = local.wall - floor<days>(local.wall);
      const auto end = minutes(window->second);
      // The window's end is today's or tomorrow's, whichever comes next.
      auto ahead = end - into_day;
      if (ahead <= microseconds(0)) ahead += days(1);
      until = now + ahead;
    } catch (const std::exception&) {
    }
  }
  if (boot_grace(con, clock)) {
    if (auto boot = read_instant(con, BOOT_KEY)) {
      const util::Instant grace_end = *boot + std::chrono::seconds(BOOT_GRACE_SECONDS);
      if (!reason || (until && grace_end > *until)) {
        until = grace_end;
        reason = "just started";
      }
    }
  }
  if (!reason) return std::nullopt;
  if (!until) return std::string("model work rests (") + reason + ")";
  try {
    // Rounded up to the minute: work never resumes before the time said.
    const auto local = util::to_local(*until, owner_zone(cfg));
    auto wall = ceil<minutes>(local.wall);
    const auto into_day = duration_cast<minutes>(wall - floor<days>(wall)).count();
    char hhmm[8];
    std::snprintf(hhmm, sizeof hhmm, "%02d:%02d", static_cast<int>(into_day / 60), static_cast<int>(into_day % 60));
    return std::string("model work rests until ") + hhmm + " (" + reason + ")";
  } catch (const std::exception&) {
    return std::string("model work rests (") + reason + ")";
  }
}

bool boot_grace(Db& con, const util::Clock& clock, int seconds) {
  auto boot = read_instant(con, BOOT_KEY);
  if (!boot) return false;
  const auto since = clock.now() - *boot;
  return since >= microseconds(0) && since < std::chrono::seconds(seconds);
}

KeepAlive::KeepAlive(Db& con, const util::Clock& clock, std::string holder_name, HolderList if_held_by,
                     double renew_every_seconds, ConnectionFactory connection_factory)
    : state_(std::make_shared<State>()) {
  if (!(renew_every_seconds > 0)) throw util::ValueError("renew_every_seconds must be positive");
  auto finish = [](const std::shared_ptr<State>& st) {
    std::lock_guard<std::mutex> lock(st->mu);
    st->finished = true;
    st->cv.notify_all();
  };
  claimed_ = claim(con, clock, DEFAULT_LEASE_SECONDS, holder_name, if_held_by);
  if (!claimed_) {
    finish(state_);
    return;
  }
  const std::vector<std::string> renewal = if_held_by ? *if_held_by : std::vector<std::string>{holder_name};

  ConnectionFactory opener = std::move(connection_factory);
  if (!opener) {
    std::string path;
    try {
      path = con.filename();
    } catch (const std::exception&) {
      path.clear();
    }
    if (path.empty()) {
      finish(state_);
      return;
    }
    opener = [path]() {
      auto db = std::make_unique<Db>(Db::open(path, store::OpenFlags{false, false}));
      sqlite3_busy_timeout(db->handle(), RENEW_CONNECT_TIMEOUT_MS);
      return db;
    };
  }

  const auto interval = duration_cast<steady_clock::duration>(duration<double>(renew_every_seconds));
  try {
    thread_ = std::jthread([state = state_, &clock, opener, renewal, holder_name, interval,
                            finish](std::stop_token stop) {
      ::pthread_setname_np(::pthread_self(), "kavio-foreground-lease");
      std::mutex mu;
      std::condition_variable_any cv;
      for (;;) {
        {
          std::unique_lock<std::mutex> lock(mu);
          cv.wait_for(lock, stop, interval, [] { return false; });
        }
        if (stop.stop_requested()) break;
        // One pulse; a failure to open or a database failure skips it.
        std::unique_ptr<Db> db;
        try {
          db = opener();
        } catch (const std::exception&) {
          continue;
        }
        if (!db || stop.stop_requested()) break;
        bool lost = false;
        try {
          db->begin_immediate();
          if (stop.stop_requested()) {
            db->rollback();
            break;
          }
          if (!claim(*db, clock, DEFAULT_LEASE_SECONDS, holder_name, renewal)) {
            db->rollback();
            lost = true;
          }
        } catch (const std::exception&) {
          try {
            db->rollback();
          } catch (const std::exception&) {
          }
        }
        db.reset();
        if (lost) break;
      }
      finish(state);
    });
  } catch (const std::system_error&) {
    finish(state_);
  }
}

KeepAlive::~KeepAlive() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

bool KeepAlive::wait_finished(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->finished.load(); });
}

}  // namespace kavio::scheduler::foreground
