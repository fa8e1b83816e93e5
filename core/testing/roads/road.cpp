/*
 * Runs the built core as a child process in a throwaway home and records what each stage of a road
 * observed. A Profile supplies the home, the database and the environment; Core keeps a server
 * running on them, while run_core runs one command to its end. Failed checks throw StageError,
 * which Road::stage writes to road.json and throws on, so a road halts at its first failed stage.
 * The home disappears with its Profile, so databases and requests must be copied out before that,
 * and leaks() is run over the copied requests.
 */
#include "testing/roads/road.hpp"

#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "privacy/text.hpp"
#include "store/backup.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "util/clock.hpp"
#include "util/crypto.hpp"

namespace kavio::testing::roads {

namespace {

using Steady = std::chrono::steady_clock;

// Turns pairs of hex digits into bytes: "7b7d" becomes "{}". An odd last digit is dropped, and a
// pair that does not start with a hex digit makes std::stoi throw.
std::string unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// The jobs the embedded scheduler knows, as its markers name them.
const std::vector<std::string>& scheduled_jobs() {
  // Each name is the tail of a "job.last_ok." key, so it has to match the scheduler's spelling
  // exactly; a job not listed here gets no marker.
  static const std::vector<std::string> names = {
      "work",          "presence",       "worker",        "duties",        "messages",      "connections",
      "device-context", "watchdog",      "ingest",        "feedback-poll", "gaps",          "plan-calendar",
      "calendar-read", "mac-readers",    "morning-brief", "evening-triage", "evening-brief", "features",
      "graph-sync",    "graph-tidy",     "selfmod-canary"};
  return names;
}

}  // namespace

void need(bool ok, const std::string& what) {
  if (!ok) throw StageError(what);
}

fs::path build_dir() {
  const char* b = std::getenv("KAVIO_BUILD_DIR");
  // An empty variable counts as unset; otherwise the artefact folder, which is wiped at the start
  // of a road, would be a path relative to the working directory.
  if (!b || !*b) throw std::runtime_error("KAVIO_BUILD_DIR is not set");
  return b;
}

std::string core_program() { return (build_dir() / "core" / "kavio-core").string(); }

// ---- the road's record ----

Road::Road(const std::string& name) : name_(name), dir_(build_dir() / "Testing" / "artefacts" / "roads" / name) {
  std::error_code ec;
  // Clears the previous run's artefacts so old files are not taken for new ones. An error in
  // clearing is ignored, one in creating the folders throws.
  fs::remove_all(dir_, ec);
  fs::create_directories(requests());
}

Road::~Road() {
  // An exception leaving a destructor would end the program, so a failed last write is swallowed.
  try {
    write();
  } catch (...) {
  }
}

// Runs the body, records what it returns and rewrites road.json at once, so even a crash later on
// leaves the finished stages on disk. On an exception it records the plain message and throws a
// StageError with the stage's name in front, such as "stage accept: ...".
json Road::stage(const std::string& name, const std::function<json()>& body) {
  const auto start = Steady::now();
  auto seconds = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start).count() / 1000.0;
  };
  try {
    json seen = body();
    stages_.push_back(json{{"name", name}, {"observed", seen}, {"seconds", seconds()}});
    write();
    return seen;
  } catch (const std::exception& e) {
    stopped_ = name;
    error_ = e.what();
    stages_.push_back(json{{"name", name}, {"stopped", true}, {"error", e.what()}, {"seconds", seconds()}});
    write();
    throw StageError("stage " + name + ": " + e.what());
  }
}

void Road::write() const {
  json out{{"road", name_}, {"stages", stages_}};
  for (const auto& [k, v] : extra_.items()) out[k] = v;
  // Set after the extras, so an extra named "passed" cannot override it. It says that no stage
  // stopped; test expectations checked outside the stages do not change it.
  out["passed"] = stopped_.empty();
  if (!stopped_.empty()) out["stopped_at"] = stopped_;
  peers::write_file(dir_ / "road.json", out.dump(2) + "\n");
}

// ---- the profile ----

Profile::Profile() {
  // mkdtemp replaces the X's in place, so it needs a writable buffer, and the string then holds
  // the real path.
  std::string tmpl = (fs::temp_directory_path() / "kavio-road-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  home_ = tmpl;
  fs::create_directories(data());
  ::chmod(data().c_str(), 0700);
  store::testing::fresh_db_copy(data());
}

Profile::~Profile() {
  std::error_code ec;
  fs::remove_all(home_, ec);
}

// Builds the child's whole environment from scratch; the caller's own variables are not passed on.
// Later settings win: extra over added_, added_ over the defaults.
std::vector<std::string> Profile::env(const std::vector<std::string>& extra) const {
  std::vector<std::string> out = {
      "PATH=/usr/bin:/bin",
      "HOME=" + home_.string(),
      "LANG=C.UTF-8",
      "QUENDO_DB=" + db(),
      "QUENDO_CONFIG=" + config(),
      "KAVIO_KEYCHAIN=file",
      "KAVIO_KEYCHAIN_FILE=" + (home_ / "keychain.json").string(),
      std::string("KAVIO_CORE_TOKEN=") + TOKEN,
  };
  std::vector<std::string> more = added_;
  more.insert(more.end(), extra.begin(), extra.end());
  for (const auto& e : more) {
    // The name keeps its "=", so "HOME=" does not also remove a variable that merely starts with
    // HOME. Each entry must contain an "=", because an empty name would match all the lines.
    const auto name = e.substr(0, e.find('=') + 1);
    std::erase_if(out, [&](const std::string& d) { return d.rfind(name, 0) == 0; });
    out.push_back(e);
  }
  return out;
}

void Profile::write_config(const std::string& yaml) const { peers::write_file(config(), yaml); }

void Profile::quiet_scheduler() const {
  auto con = store::Db::open(db());
  const std::string now = util::iso_utc(util::SystemClock().now());
  for (const auto& job : scheduled_jobs()) store::kv_set(con, "job.last_ok." + job, now);
  con.commit();
}

void Profile::settle_boot() const {
  auto con = store::Db::open(db());
  // Dates the boot marker one hour back by this process's clock.
  store::kv_set(con, "core.boot_at", util::iso_utc(util::SystemClock().now() - std::chrono::hours(1)));
  con.commit();
}

// ---- the core ----

Core::Core(const Profile& profile, const std::vector<std::string>& args, const std::vector<std::string>& prefix,
           const std::vector<std::string>& extra_env) {
  peers::PeerLaunch l;
  l.name = "kavio-core serve";
  // The prefix comes first so that a wrapper program can start the core. Port 0 lets the system
  // choose a free port, which is then read from the log.
  l.argv = prefix;
  for (const auto& a : std::vector<std::string>{core_program(), "serve", "--port", "0"}) l.argv.push_back(a);
  l.argv.insert(l.argv.end(), args.begin(), args.end());
  l.env = profile.env(extra_env);
  l.stderr_file = profile.home() / "serve.log";
  l.prints_port = false;
  proc_ = std::make_unique<peers::PeerProcess>(std::move(l));
  const std::string mark = "Kavio's Window: http://127.0.0.1:";
  proc_->wait_ready(
      [&] {
        const std::string text = peers::read_file(profile.home() / "serve.log");
        const auto at = text.find(mark);
        if (at == std::string::npos) return false;
        port_ = std::atoi(text.c_str() + at + mark.size());
        return port_ > 0;
      },
      STAGE_LIMIT);
}

Core::~Core() { stop(); }

void Core::stop() {
  if (!proc_) return;
  // Asks with SIGTERM first and allows 30 seconds for an orderly exit, then lets the process
  // object finish the job in either case. The destructor calls this again, and a core that has
  // already ended skips the signal and the wait.
  if (proc_->running()) {
    ::kill(proc_->pid(), SIGTERM);
    // The core stops its reader (up to 6 s) and its helpers on the way out.
    peers::wait_until([&] { return !proc_->running(); }, std::chrono::seconds(30));
  }
  proc_->stop();
}

// ---- requests and programs ----

Answer call(int port, const std::string& method, const std::string& target, const std::string& body,
            std::chrono::seconds timeout) {
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(timeout);
  c.set_write_timeout(timeout);
  c.set_connection_timeout(std::chrono::seconds(10));
  // The cookie carries the same token that Profile::env gives the core.
  httplib::Headers h = {{"Cookie", std::string("kavio_session=") + TOKEN}};
  // Anything but GET is sent as a POST with a JSON body.
  httplib::Result r = method == "GET" ? c.Get(target, h) : c.Post(target, h, body, "application/json");
  Answer a;
  // A failed connection or a timeout returns the Answer as it was built, without an exception, so
  // callers have to check the status.
  if (!r) return a;
  a.status = r->status;
  a.raw = r->body;
  a.body = json::parse(r->body, nullptr, false);
  // A reply that is not JSON becomes null, so is_object() on the body is a sufficient test; raw
  // still has the text.
  if (a.body.is_discarded()) a.body = nullptr;
  return a;
}

peers::ProgramResult run_core(const Profile& profile, const std::vector<std::string>& args,
                              const std::vector<std::string>& prefix, const std::vector<std::string>& extra_env) {
  std::vector<std::string> argv = prefix;
  argv.push_back(core_program());
  argv.insert(argv.end(), args.begin(), args.end());
  // The exit code is left to the caller; run_core_ok is the variant that throws on a non-zero one.
  return peers::run_program(argv, {}, STAGE_LIMIT, profile.env(extra_env));
}

peers::ProgramResult run_core_ok(const Profile& profile, const std::vector<std::string>& args,
                        const std::vector<std::string>& prefix, const std::vector<std::string>& extra_env) {
  const auto r = run_core(profile, args, prefix, extra_env);
  std::string cmd;
  for (const auto& a : args) cmd += (cmd.empty() ? "" : " ") + a;
  // The message quotes the last line of stderr, or of stdout when stderr is empty.
  if (r.exit_code != 0)
    throw StageError("kavio-core " + cmd + " exited " + std::to_string(r.exit_code) + ": " +
                     last_line(r.err.empty() ? r.out : r.err));
  return r;
}

void wait_for(const std::function<bool()>& cond, const std::string& what, std::chrono::milliseconds limit) {
  if (!peers::wait_until(cond, limit)) throw StageError("timed out waiting for " + what);
}

// Returns one object per row, keyed by column name. No match gives an empty array, so callers
// check the size before taking the first row.
json rows(const std::string& db, const std::string& sql) {
  auto con = store::Db::open(db);
  json out = json::array();
  for (const auto& r : con.query(sql)) {
    json o = json::object();
    for (std::size_t i = 0; i < r.names().size(); ++i) {
      const auto& v = r[i];
      auto& slot = o[r.names()[i]];
      // Keeps the column's stored type: integers stay numbers, so a flag compares with 1 and not
      // true. Blobs become hex text and NULL becomes null.
      if (auto n = std::get_if<std::int64_t>(&v)) slot = *n;
      else if (auto d = std::get_if<double>(&v)) slot = *d;
      else if (auto t = std::get_if<std::string>(&v)) slot = *t;
      else if (auto b = std::get_if<store::Blob>(&v)) slot = util::hex_encode(b->bytes);
      else slot = nullptr;
    }
    out.push_back(std::move(o));
  }
  return out;
}

std::int64_t count(const std::string& db, const std::string& sql) {
  auto con = store::Db::open(db);
  // No row and a NULL result both count as 0.
  return con.scalar_int(sql).value_or(0);
}

// Replaces whatever is at dest. The copy holds the vault's real values, so its mode is narrowed to
// the owner.
void keep_database(const std::string& db, const fs::path& dest) {
  std::error_code ec;
  fs::remove(dest, ec);
  auto con = store::Db::open(db);
  store::online_copy(con, dest.string());
  ::chmod(dest.c_str(), 0600);
}

// Looks for the vault's real values in all files under the folder. Both sides are casefolded, so
// "Harbour Lane Dental" is also found as "HARBOUR LANE DENTAL". The results quote the value
// itself, so they must not be written into the folder being searched.
std::vector<std::string> leaks(const std::string& db, const fs::path& folder) {
  std::vector<std::string> values;
  {
    auto con = store::Db::open(db);
    for (const auto& r : con.query("SELECT real_value FROM entities")) {
      const std::string v = privacy::casefold(r.get_text("real_value"));
      // Values under three bytes would turn up by chance in almost any text.
      if (v.size() >= 3) values.push_back(v);
    }
  }
  std::vector<std::string> found;
  std::error_code ec;
  // A missing folder yields no files and no error, so an empty result means something only once
  // the requests have been written there.
  for (const auto& e : fs::recursive_directory_iterator(folder, ec)) {
    if (!e.is_regular_file()) continue;
    const std::string text = privacy::casefold(peers::read_file(e.path()));
    for (const auto& v : values)
      if (text.find(v) != std::string::npos) found.push_back(v + " in " + e.path().filename().string());
  }
  return found;
}

// Decodes the hex bodies into readable text. This is what makes the file searchable: in hex,
// neither an alias nor a real value would be found.
std::string model_requests_jsonl(const std::string& base_url) {
  httplib::Client c(base_url);
  c.set_read_timeout(std::chrono::seconds(20));
  auto r = c.Get("/_peer/requests");
  if (!r || r->status != 200) throw StageError("the fake model server did not list its requests");
  std::string out;
  for (const auto& q : json::parse(r->body)) {
    json line{{"method", q["method"]}, {"path", q["path"]}};
    const std::string body = unhex(q["body_hex"].get<std::string>());
    json parsed = json::parse(body, nullptr, false);
    // A body that is not JSON is kept as text under another key instead of being dropped.
    if (parsed.is_discarded()) line["body_text"] = body;
    else line["body"] = std::move(parsed);
    out += line.dump() + "\n";
  }
  return out;
}

// Trailing line breaks are removed first, so "a\nb\n\n" gives "b" and not an empty string. Text
// without a break is returned whole.
std::string last_line(const std::string& text) {
  std::string t = text;
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
  const auto nl = t.rfind('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

}  // namespace kavio::testing::roads
