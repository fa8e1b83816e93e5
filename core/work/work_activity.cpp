/*
 * Uses file locks to tell which work attempts run right now, and joins that with the database into
 * one status for display. WorkActivityScope holds an exclusive lock on a file named after the
 * attempt for as long as it lives. A reader that fails to get the lock takes the attempt as live;
 * one that gets it can prove the scope abandoned and sweep its files. A running attempt can leave
 * a short progress label beside its scope file. The snapshot keeps only live ids that the database
 * also shows as running, and otherwise falls through a fixed order of weaker states.
 */
#include "work/work_activity.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <date/date.h>
#include <date/tz.h>
#include <nlohmann/json.hpp>

#include "store/db.hpp"
#include "util/crypto.hpp"
#include "util/json_text.hpp"
#include "work/work_scheme.hpp"

namespace fs = std::filesystem;

namespace kavio::work {

using nlohmann::ordered_json;
using store::Param;

namespace {

// A single write may take only part of the data, so the loop drops what was written and goes on
// with the rest. A false result can leave the file partly written, which is why both callers write
// to a temporary name.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// First n code points of UTF-8 text.
std::string cut_code_points(std::string_view s, std::size_t n) {
  // Bytes of the form 10xxxxxx continue a code point, so just the others are counted. The cut
  // falls before the first byte of code point n + 1 and never inside a character: with n = 1 the
  // bytes C3 A9 61 give C3 A9.
  std::size_t count = 0, i = 0;
  for (; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (count == n) break;
      ++count;
    }
  }
  return std::string(s.substr(0, i));
}

std::string replace_chars(std::string s, std::string_view from) {
  for (char& c : s)
    if (from.find(c) != std::string_view::npos) c = ' ';
  return s;
}

// Makes one level only, so the parent must exist. A folder that is already there keeps its mode,
// and any other kind of file under that name gives false.
bool ensure_folder(const fs::path& folder) {
  if (::mkdir(folder.c_str(), 0700) == 0) {
    ::chmod(folder.c_str(), 0700);   // against the umask
    return true;
  }
  if (errno != EEXIST) return false;
  struct stat st{};
  return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Needs the work_items row under the alias w. An item passes when the item it depends on is done
// and its duty is still enabled at the same revision; once a duty moves from revision 3 to 4,
// items carrying 3 drop out. Items without a dependency or duty pass that half.
constexpr const char* ITEM_VALID =
    "(w.depends_on IS NULL OR EXISTS (SELECT 1 FROM work_items d WHERE d.id = w.depends_on AND d.state = 'done'))"
    " AND (w.duty_id IS NULL OR EXISTS (SELECT 1 FROM duty_assignments a WHERE a.id = w.duty_id"
    " AND a.enabled = 1 AND a.revision = w.duty_revision))";

// Accepts null and non-objects, so a lookup can be handed straight to text_of, which turns a
// missing or non-text value into an empty string. The pointer leads into obj and is good only
// while obj lives unchanged.
const ordered_json* find_key(const ordered_json* obj, const char* key) {
  if (!obj || !obj->is_object()) return nullptr;
  auto it = obj->find(key);
  return it == obj->end() ? nullptr : &*it;
}

std::string text_of(const ordered_json* v) {
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

}  // namespace

// ------------------------------------------------------------------ labels

std::optional<std::string> job_label(std::string_view job) {
  static const std::vector<std::pair<std::string_view, std::string_view>> JOBS = {
      {"messages", "Reading incoming sources"},
      {"work", "Reviewing matters and preparing work"},
      {"plan", "Reviewing your plan"},
      {"morning", "Preparing your morning briefing"},
      {"evening", "Reviewing the day"},
      {"duties", "Checking standing duties"},
      {"morning-brief", "Preparing your morning briefing"},
      {"evening-brief", "Preparing tomorrow\u2019s briefing"},
      {"evening-triage", "Reviewing the day and tomorrow\u2019s plan"},
      {"ingest", "Checking connected sources"},
      {"worker", "Following up responsibilities"},
      {"presence", "Checking your current situation"},
      {"gaps", "Checking for gaps in your day"},
      {"features", "Updating patterns and context"},
      {"graph-sync", "Updating connections in your knowledge"},
      {"graph-tidy", "Tidying duplicates in your knowledge"},
  };
  // Names must match exactly. An unknown job gives nullopt, which lets work_title build a label
  // from the name itself.
  for (const auto& [k, v] : JOBS)
    if (k == job) return std::string(v);
  return std::nullopt;
}

std::string trigger_label(std::string_view trigger) {
  static const std::vector<std::pair<std::string_view, std::string_view>> TRIGGERS = {
      {"first_review", "First review"},
      {"source_changed", "New source evidence"},
      {"routing_changed", "Responsibilities changed"},
      {"retry_due", "Retry due"},
      {"review_due", "Scheduled review"},
      {"owner_request", "Your request"},
      {"scheduled_or_cli_job", "Scheduled work round"},
      {"startup_catchup", "Catching up after launch"},
      {"duty_due", "Recurring duty due"},
      {"bounded_continuation", "Continuing the current work round"},
  };
  for (const auto& [k, v] : TRIGGERS)
    if (k == trigger) return std::string(v);
  // A trigger not listed is still shown, with blanks for underscores: "model_changed" becomes
  // "model changed".
  return replace_chars(std::string(trigger), "_");
}

std::string elapsed_label(long long seconds) {
  if (seconds < 0) seconds = 0;
  if (seconds < 60) return std::to_string(seconds) + "s";
  // Minutes are not folded into hours: 3725 seconds give "62m 5s".
  return std::to_string(seconds / 60) + "m " + std::to_string(seconds % 60) + "s";
}

// Ids become parts of file names, so nothing but 32 lowercase hex digits passes; a slash, a dot or
// an uppercase letter fails.
bool is_attempt_id(std::string_view text) {
  if (text.size() != 32) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::optional<fs::path> activity_folder(const Db& con) {
  // The folder sits beside the database file: /data/app.db gives /data/app.db.work-activity.
  // Without a file name there is no folder, and callers must treat that as no activity record.
  const std::string file = con.filename();
  if (file.empty()) return std::nullopt;
  const fs::path p(file);
  return p.parent_path() / (p.filename().string() + ".work-activity");
}

// ------------------------------------------------------------------ scopes

WorkActivityScope::WorkActivityScope(const Db& con, const std::string& attempt_id) {
  // Each early return leaves the object without a descriptor, and the destructor then removes
  // nothing. The work itself is not stopped, but it does not appear among the live ids.
  auto folder = activity_folder(con);
  if (!folder || !is_attempt_id(attempt_id)) return;
  if (!ensure_folder(*folder)) return;
  file_ = *folder / (attempt_id + ".json");
  phase_ = *folder / (attempt_id + ".phase");
  // Locked and filled under a temporary name, then renamed: the scope file is
  // never seen empty or unlocked while this process lives.
  const fs::path tmp = *folder / (attempt_id + "." + util::random_hex(32) + ".tmp");
  // O_EXCL refuses a name that already exists. O_CLOEXEC matters for the lock: a program started
  // by exec would otherwise inherit the descriptor and keep the lock held after this process is
  // gone.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return;
  bool ok = ::fchmod(fd, 0600) == 0;
  while (ok && ::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) ok = false;
  }
  // The content is the bare id, which AbandonedScope later compares with the file name's id. The
  // lock belongs to the open file and not to its name, so it survives the rename.
  ok = ok && write_all(fd, attempt_id) && ::rename(tmp.c_str(), file_.c_str()) == 0;
  if (!ok) {
    ::unlink(tmp.c_str());
    ::close(fd);
    return;
  }
  // The descriptor stays open for the life of the object, since closing it would drop the lock. If
  // the process dies, the kernel closes it and the file stays behind unlocked, which is the trace
  // AbandonedScope looks for.
  fd_ = fd;
}

WorkActivityScope::~WorkActivityScope() {
  if (fd_ < 0) return;
  ::unlink(file_.c_str());
  ::unlink(phase_.c_str());
  ::close(fd_);   // releases the lock only after the files are gone
}

// Proof needs three things in turn: the lock was free, the file still has a name, and its content
// is exactly the id. The lock is then held until destruction, so a caller can delete the files
// while it is still in force.
AbandonedScope::AbandonedScope(const Db& con, const std::string& attempt_id) {
  if (!is_attempt_id(attempt_id)) return;
  auto folder = activity_folder(con);
  if (!folder) return;
  const fs::path file = *folder / (attempt_id + ".json");
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  // LOCK_NB keeps this from waiting for a live owner to finish. A lock held by anyone else simply
  // means no proof.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return;
  }
  // Stored before the remaining checks, so the destructor closes the descriptor on every later
  // return.
  fd_ = fd;
  // A scope that ended normally unlinks its file before unlocking; a reader
  // that opened it just before must not take that for a dead process.
  struct stat st{};
  if (::fstat(fd, &st) != 0 || st.st_nlink == 0) return;
  char buf[34];
  std::size_t got = 0;
  // Reads up to 33 bytes for an id of 32: the extra byte makes a longer file differ from the id
  // instead of matching on its beginning.
  while (got < 33) {
    const ssize_t n = ::read(fd, buf + got, 33 - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  proven_ = std::string_view(buf, got) == attempt_id;
}

AbandonedScope::~AbandonedScope() {
  if (fd_ >= 0) ::close(fd_);
}

// The ids are gathered first and the files deleted afterwards, so the folder is not changed by
// this function while it is being listed. Ids in running are left alone even if their lock is
// free. The result counts removed scope files, not phase files.
int _sweep_scope_files(const Db& con, const std::set<std::string>& running) {
  auto folder = activity_folder(con);
  if (!folder) return 0;
  std::vector<std::string> ids;
  std::error_code ec;
  // A missing folder sets ec, which skips the loop and gives 0.
  fs::directory_iterator it(*folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path p = it->path();
    if (p.extension() != ".json") continue;
    std::string id = p.stem().string();
    if (is_attempt_id(id) && !running.count(id)) ids.push_back(std::move(id));
  }
  int removed = 0;
  for (const auto& id : ids) {
    AbandonedScope proof(con, id);
    if (!proof.proven()) continue;
    // Under the proof's lock, the scope file last: one left by a failed
    // removal is found again by the next sweep.
    ::unlink((*folder / (id + ".phase")).c_str());
    if (::unlink((*folder / (id + ".json")).c_str()) == 0) ++removed;
  }
  return removed;
}

// The first value tells whether the list can be relied on. True with an empty list means nothing
// holds a scope; false means it could not be found out, as when a scope file cannot be opened.
// snapshot answers these two cases differently.
std::pair<bool, std::vector<std::string>> _active_ids(const Db& con) {
  auto folder = activity_folder(con);
  if (!folder) return {false, {}};
  std::vector<std::string> live;
  std::error_code ec;
  fs::directory_iterator it(*folder, ec);
  if (ec) {
    // No folder yet: nothing has ever run a scope here.
    if (ec == std::errc::no_such_file_or_directory) return {true, {}};
    return {false, {}};
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return {false, {}};
    const fs::path p = it->path();
    if (p.extension() != ".json") continue;
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      // The scope ended between the listing and this open, so the file is gone and the id is not
      // live.
      if (errno == ENOENT) continue;
      return {false, {}};
    }
    // Getting the lock shows that no scope holds it, and the close below gives it back at once.
    // Only EWOULDBLOCK counts as live; another error says nothing about the owner, so the whole
    // answer becomes unknown.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) live.push_back(p.stem().string());
      else {
        ::close(fd);
        return {false, {}};
      }
    }
    ::close(fd);
  }
  std::sort(live.begin(), live.end());
  return {true, live};
}

// Best effort: outside an attempt it does nothing, and exceptions are swallowed, so a label that
// cannot be written does not break the work reporting it. Each call replaces the previous label.
void phase(Db& con, const Clock& clock, std::string_view label) {
  try {
    auto attempt = current_attempt_id(con);
    auto folder = activity_folder(con);
    if (!attempt || !folder || !is_attempt_id(*attempt)) return;
    const ordered_json record{{"label", cut_code_points(label, 180)}, {"at", util::iso_utc(clock.now())}};
    const std::string text = util::readable_json(record);
    const fs::path tmp = *folder / (*attempt + "." + util::random_hex(32) + ".tmp");
    const fs::path target = *folder / (*attempt + ".phase");
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const bool ok = ::fchmod(fd, 0600) == 0 && write_all(fd, text);
    ::close(fd);
    // The rename swaps the whole file, so a reader gets either the old label or the new one, never
    // half of one. After a successful rename the unlink below finds nothing; otherwise it clears
    // the leftover.
    if (ok) ::rename(tmp.c_str(), target.c_str());
    ::unlink(tmp.c_str());
  } catch (...) {
  }
}

std::optional<std::string> read_phase(const Db& con, const std::string& attempt_id) {
  auto folder = activity_folder(con);
  if (!folder || !is_attempt_id(attempt_id)) return std::nullopt;
  int fd = ::open((*folder / (attempt_id + ".phase")).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 && text.size() < 65536) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  // With false as the third argument a parse error gives a discarded value instead of an
  // exception, so empty or broken text ends as nullopt.
  ordered_json v = ordered_json::parse(text, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  auto it = v.find("label");
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// ------------------------------------------------------------------ snapshot

std::string work_title(Db& con, const std::string& kind, const std::optional<std::string>& source_ref,
                       const std::string& goal, const std::function<std::string(const std::string&)>& restore) {
  // Stored labels and goals pass through restore when the caller gives one. The fixed job labels
  // do not need it and are returned as they are.
  auto real = [&](const std::string& s) { return restore ? restore(s) : s; };
  if (source_ref && source_ref->rfind("graph:", 0) == 0) {
    const std::string id = source_ref->substr(6);
    // These checks must come before stoll, which throws on text that is not a number or is too
    // large. Eighteen digits always fit a 64-bit integer. Other ids, and nodes without a label,
    // fall through to the rules below.
    if (!id.empty() && std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
        id.size() <= 18) {
      auto label = con.scalar_text("SELECT label FROM graph_nodes WHERE id = ?", {std::stoll(id)});
      if (label && !label->empty()) return "Reviewing " + real(*label);
    }
  }
  if (kind == "scheduled_job") {
    std::string job = source_ref.value_or("");
    // "job:graph-sync" is looked up as "graph-sync"; an unlisted "job:night-run" ends as "Running
    // night run".
    if (job.rfind("job:", 0) == 0) job = job.substr(4);
    if (auto l = job_label(job)) return *l;
    return "Running " + replace_chars(job, "_-");
  }
  return goal.empty() ? goal : real(goal);
}

namespace {

// Holds the sort keys beside the finished JSON, so that ordering need not read them back out of
// it.
struct ActiveEntry {
  ordered_json json;
  bool scheduled = false;
  std::int64_t priority = 0, work_id = 0;
};

// Only looks and claims nothing, so the item may be taken by an executor right after. Lower
// priority numbers come first, and "due_at IS NULL" is 0 for dated items, which puts them ahead of
// undated ones. Without a match the result is JSON null, which callers test with is_null.
ordered_json first_ready(Db& con, const std::string& now) {
  auto r = con.query_one(std::string("SELECT w.kind, w.source_ref, w.goal FROM work_items w WHERE w.state = 'ready'"
                                     " AND w.ready_at <= ? AND ") + ITEM_VALID +
                             " ORDER BY w.priority, w.due_at IS NULL, w.due_at, w.created_at, w.id LIMIT 1",
                         {now});
  if (!r) return nullptr;
  ordered_json o;
  o["kind"] = r->get_text("kind");
  o["source_ref"] = r->opt_text("source_ref") ? ordered_json(*r->opt_text("source_ref")) : ordered_json(nullptr);
  o["goal"] = r->opt_text("goal").value_or("");
  return o;
}

// The object must hold kind, source_ref and goal, because operator[] on a const JSON object does
// not add a missing key. Both places that build such an object set all three.
std::string title_of(Db& con, const ordered_json& o, const SnapshotInputs& in) {
  std::optional<std::string> ref;
  if (o["source_ref"].is_string()) ref = o["source_ref"].get<std::string>();
  return work_title(con, o["kind"].get<std::string>(), ref, o["goal"].get<std::string>(), in.restore);
}

}  // namespace

ordered_json snapshot(Db& con, const Clock& clock, const SnapshotInputs& in) {
  const std::string now = util::iso_utc(clock.now());
  const ordered_json empty_list = ordered_json::array();
  // Anything but an array counts as no requests, so the code below can loop over it and call front
  // without checking the type again.
  const ordered_json& requests = in.requests && in.requests->is_array() ? *in.requests : empty_list;
  auto [known, live] = _active_ids(con);

  std::vector<ActiveEntry> entries;
  for (const auto& id : live) {
    // A held lock only shows that a process lives. The attempt must also be unfinished, its item
    // running, and the lease still its own and not expired; an attempt whose item was leased again
    // under another token drops out here.
    auto r = con.query_one(std::string(
                               "SELECT a.id AS attempt_id, a.work_id, a.started_at, w.kind, w.source_ref, w.priority,"
                               " w.goal, w.trigger FROM work_attempts a JOIN work_items w ON w.id = a.work_id"
                               " WHERE a.id = ? AND a.finished_at IS NULL AND w.state = 'running'"
                               " AND w.lease_token = a.id AND w.lease_until > ? AND ") + ITEM_VALID,
                           {id, now});
    if (!r) continue;
    ActiveEntry e;
    e.work_id = r->get_int("work_id");
    e.priority = r->get_int("priority");
    e.scheduled = r->get_text("kind") == "scheduled_job";
    ordered_json step = nullptr;
    // The first request that carries this attempt id supplies the step; without one it stays null.
    for (const auto& q : requests)
      if (q.is_object() && q.value("attempt_id", ordered_json()) == ordered_json(id)) {
        step = q.value("activity", ordered_json());
        break;
      }
    long long elapsed = 0;
    // A start time that cannot be parsed leaves 0, and one ahead of the clock is raised to 0.
    if (auto started = util::parse_iso_utc(r->get_text("started_at")))
      elapsed = std::max<long long>(0, std::chrono::duration_cast<std::chrono::seconds>(clock.now() - *started).count());
    auto ph = read_phase(con, id);
    ordered_json j;
    j["attempt_id"] = id;
    j["work_id"] = e.work_id;
    j["kind"] = r->get_text("kind");
    j["label"] = work_title(con, r->get_text("kind"), r->opt_text("source_ref"), r->opt_text("goal").value_or(""),
                            in.restore);
    j["step"] = step;
    j["source_ref"] = r->opt_text("source_ref") ? ordered_json(*r->opt_text("source_ref")) : ordered_json(nullptr);
    j["priority"] = e.priority;
    j["phase"] = ph ? ordered_json(*ph) : ordered_json(nullptr);
    j["trigger_label"] = trigger_label(r->opt_text("trigger").value_or(""));
    j["elapsed_seconds"] = elapsed;
    e.json = std::move(j);
    entries.push_back(std::move(e));
  }
  // False sorts before true, so scheduled jobs follow all other work whatever their priority: a
  // job with priority 1 comes after a matter with priority 50. The work id settles ties, which
  // keeps the leading entry the same from one snapshot to the next.
  std::sort(entries.begin(), entries.end(), [](const ActiveEntry& a, const ActiveEntry& b) {
    return std::tie(a.scheduled, a.priority, a.work_id) < std::tie(b.scheduled, b.priority, b.work_id);
  });

  ordered_json out;
  // The active list is always present, while detail is left out entirely when there is none.
  auto answer = [](const std::string& state, const std::string& label, const std::optional<std::string>& detail) {
    ordered_json o;
    o["state"] = state;
    o["label"] = label;
    o["active"] = ordered_json::array();
    if (detail) o["detail"] = *detail;
    return o;
  };

  // Empty when there is no fallback or its state is not text, so the comparisons below need no
  // null check.
  const std::string fb_state = text_of(find_key(in.fallback, "state"));
  // The order of these branches is the rule: the first that fits wins, from observed work down to
  // an empty agenda. Moving one changes which state hides which.
  if (!entries.empty()) {
    const auto& first = entries.front().json;
    std::string label = first["label"].get<std::string>();
    if (first["step"].is_string()) label += " \u00b7 " + first["step"].get<std::string>();
    out = answer("working", label, "Live work scope. Open Activity for its trigger, calls and outcomes.");
    for (const auto& e : entries) out["active"].push_back(e.json);
  } else if (!requests.empty()) {
    // A request with no running scope behind it still counts as work. Its label comes from
    // activity, then purpose, then a fixed text.
    const auto& q = requests.front();
    std::string label = text_of(find_key(&q, "activity"));
    if (label.empty()) label = replace_chars(text_of(find_key(&q, "purpose")), "_");
    if (label.empty()) label = "Model request";
    out = answer("working", label, "Live model step; no specific duty or matter was recorded for this request.");
  } else if (!known) {
    // Stands before the queued, waiting and idle answers because those would claim that nothing
    // runs, which an unreadable activity folder cannot show.
    out = answer("unknown", "Current work cannot be verified", std::nullopt);
  } else if (fb_state == "blocked") {
    // Only a blocked fallback is taken this early; its other states must wait until ready and
    // waiting items have been ruled out.
    out = answer("blocked", text_of(find_key(in.fallback, "label")), text_of(find_key(in.fallback, "detail")));
  } else if (auto ready = first_ready(con, now); !ready.is_null()) {
    out = answer("queued", "Waiting to start \u00b7 " + title_of(con, ready, in),
                 "Ready work has not yet been picked up by an executor.");
  } else {
    std::optional<ordered_json> wait;
    // Just the newest item of each kind and source_ref is considered: a blocked item 7 is passed
    // over once an item 9 with the same pair exists, whatever its state. IS is used so that two
    // null references count as equal. The dependency is not tested here, only the duty.
    for (const auto& r : con.query(std::string(
             "SELECT w.id, w.kind, w.source_ref, w.goal, w.waiting_reason, w.wake_condition, w.wake_at"
             " FROM work_items w WHERE w.state = 'blocked' AND w.waiting_reason IS NOT NULL"
             " AND NOT EXISTS (SELECT 1 FROM work_items n WHERE n.id > w.id AND n.kind = w.kind"
             " AND n.source_ref IS w.source_ref)"
             " AND (w.duty_id IS NULL OR EXISTS (SELECT 1 FROM duty_assignments a WHERE a.id = w.duty_id"
             " AND a.enabled = 1 AND a.revision = w.duty_revision))"
             " ORDER BY w.priority, w.wake_at IS NULL, w.wake_at, w.created_at, w.id"))) {
      const std::string kind = r.get_text("kind");
      const auto ref = r.opt_text("source_ref");
      if (kind == "capability_gap") {
        // A capability gap is shown only while its ledger entry is open: "ledger:12" needs an
        // unresolved row with id 12. Other references are skipped, and the loop tries the next
        // item.
        if (!ref || ref->rfind("ledger:", 0) != 0) continue;
        bool open = false;
        try {
          open = con.scalar_int("SELECT 1 FROM unresolved WHERE id = ? AND resolved_at IS NULL",
                                {std::stoll(ref->substr(7))})
                     .has_value();
        } catch (...) {
          open = false;   // no ledger (yet), or an odd reference
        }
        if (!open) continue;
      }
      ordered_json o;
      o["kind"] = kind;
      o["source_ref"] = ref ? ordered_json(*ref) : ordered_json(nullptr);
      o["goal"] = r.opt_text("goal").value_or("");
      const std::string reason = r.get_text("waiting_reason");
      const auto cond = r.opt_text("wake_condition");
      ordered_json w = answer("waiting", title_of(con, o, in) + " \u00b7 " + replace_chars(reason, "_"),
                              "Waiting for " + (cond ? replace_chars(*cond, "_") : std::string("a recorded change")));
      w["wake_at"] = r.opt_text("wake_at") ? ordered_json(*r.opt_text("wake_at")) : ordered_json(nullptr);
      w["wake_condition"] = cond ? ordered_json(*cond) : ordered_json(nullptr);
      w["waiting_reason"] = reason;
      // The first item that passes is the answer; the query has already put it first by priority
      // and wake time.
      wait = std::move(w);
      break;
    }
    if (wait) {
      out = std::move(*wait);
    } else {
      bool budget_hold = false;
      if (auto receipt = store::kv_get(con, "thread_care.schedule")) {
        ordered_json v = ordered_json::parse(*receipt, nullptr, false);
        // The first ten characters of the UTC time are the date, as in 2024-05-01. A receipt for
        // another day is ignored, so yesterday's hold does not carry over.
        const std::string today = now.substr(0, 10);
        if (!v.is_discarded() && v.is_object() && v.value("day", ordered_json()) == ordered_json(today)) {
          const auto deferred = v.value("deferred", ordered_json());
          const auto budget = v.value("historical_budget", ordered_json());
          const auto sent = v.value("historical_sent", ordered_json(0));
          // The scheduler counts the held reviews; any count above zero holds.
          const auto held = deferred.is_object() ? deferred.value("historical_budget", ordered_json()) : ordered_json();
          const bool holds = held == ordered_json(true) || (held.is_number() && !held.is_boolean() && held.get<double>() >= 1);
          // Both signs are needed: reviews were held back, and the sent count has reached the
          // budget. With a budget of 5, 4 sent is no hold and 5 is. A missing sent count was read
          // as 0, while a missing budget means no hold.
          if (deferred.is_object() && holds &&
              budget.is_number() && !budget.is_boolean() && sent.is_number() && !sent.is_boolean() &&
              sent.get<double>() >= budget.get<double>())
            budget_hold = true;
        }
      }
      if (budget_hold) {
        out = answer("blocked", "Older matter reviews paused \u00b7 daily review budget",
                     "Today\u2019s scheduler recorded reviews held back by the historical-review budget.");
      } else if (!fb_state.empty() && fb_state != "idle") {
        // A non-empty state can only have come from the fallback, so the pointer is not null here.
        // The answer is copied whole, but its active list is emptied because no scope runs.
        out = *in.fallback;
        out["active"] = ordered_json::array();
      } else if (auto duty = con.query_one(
                     "SELECT title, next_due FROM duty_assignments WHERE enabled = 1 ORDER BY next_due, id LIMIT 1")) {
        const std::string title = duty->opt_text("title").value_or("");
        const std::string due = duty->get_text("next_due");
        std::string label;
        if (due <= now) {
          label = "Duty due \u00b7 " + title;
        } else {
          // Starts as the stored text, which stays in the label if the time cannot be parsed or
          // the time zone lookup throws.
          std::string when = due;
          if (auto at = util::parse_iso_utc(due)) {
            try {
              const auto local = date::make_zoned(in.timezone, std::chrono::floor<std::chrono::seconds>(*at));
              const auto today = date::make_zoned(in.timezone, std::chrono::floor<std::chrono::seconds>(clock.now()));
              const auto ld = std::chrono::floor<date::days>(local.get_local_time());
              const auto td = std::chrono::floor<date::days>(today.get_local_time());
              // The days are compared in local time, so the weekday appears as soon as the local
              // date differs. Two hours ahead of UTC, at 20:00 UTC on Monday, a duty at 22:30 UTC
              // reads "Tue 00:30" and not just "00:30".
              when = date::format(ld == td ? "%H:%M" : "%a %H:%M", local.get_local_time());
            } catch (...) {
            }
          }
          label = "Next at " + when + " \u00b7 " + title;
        }
        out = answer("queued", label, "No work scope is running. This is the next enabled duty on Kavio\u2019s plate.");
      } else {
        out = answer("idle", "No work running \u00b7 no next duty scheduled",
                     "The ongoing agenda has a gap. Source checks may still wake on their own schedule.");
      }
    }
  }

  // A block given by the caller replaces whatever was chosen above, even a live request, but never
  // hides a running scope.
  if (in.blocked && in.blocked->is_object() && entries.empty()) return *in.blocked;
  if (!entries.empty()) {
    const auto& first = entries.front().json;
    // These extra fields exist only while a scope runs and describe the first sorted entry. Where
    // no request gave a step, the label left by phase takes its place.
    out["step"] = first["step"].is_null() ? first["phase"] : first["step"];
    out["elapsed_label"] = elapsed_label(first["elapsed_seconds"].get<long long>());
    out["reason"] = first["trigger_label"];
    auto ready = first_ready(con, now);
    // Names what comes next while work is running; null says that nothing is ready.
    out["queued"] = ready.is_null() ? ordered_json(nullptr) : ordered_json(title_of(con, ready, in));
  }
  return out;
}

}  // namespace kavio::work
