/*
 * Decides whether the program may speak aloud, plays speech through an external player and listens
 * for replies. maybe_speak is the central path: it asks speech_block_reason, takes the
 * process-wide mutex and then the lease kept in the database, calls speak, gives the lease back
 * and logs the outcome. proactive_speak puts confirm_presence in front, so the text follows only a
 * confirmed reply. Mute, company and the lease are stored as expiry instants and lapse by
 * themselves. Presence, custody, barge-in and interaction marks are reached through functions
 * installed in Seams.
 */
#include "deliver/voice.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "components/components.hpp"
#include "store/db.hpp"
#include "util/environment.hpp"
#include "util/errors.hpp"
#include "util/json_values.hpp"
#include "util/seams.hpp"
#include "voice/listen.hpp"
#include "voice/availability.hpp"
#include "voice/core_tts.hpp"
#include "voice/gate.hpp"
#include "voice/settings.hpp"
#include "voice/verbalize.hpp"
#include "util/text.hpp"

// Handed to posix_spawnp so that the player gets this process's environment.
extern char** environ;

namespace kavio::deliver::voice {

using nlohmann::ordered_json;
using util::Instant;

namespace {

std::mutex g_seams_lock;
// A function-local static is built on first use, so code that runs during static initialisation
// finds it ready whatever the order of the source files.
Seams& seams_slot() {
  static Seams s;
  return s;
}

// Serialises this process's utterances from the lease wait to the end of
// playback.
std::mutex g_voice_out_lock;

// Backs both mute and set_company. "off" deletes the key and returns an empty text; otherwise the
// end instant is stored and returned. With commit false, committing is left to the caller.
std::string set_until(store::Db& con, const util::Clock& clock, const char* key, const std::string& duration,
                      bool commit) {
  if (duration == "off") {
    store::kv_delete(con, key);
    if (commit) con.commit();
    return "";
  }
  // refuse always throws, so the code after each call to it can rely on the check having passed.
  const auto refuse = [&] { throw util::ValueError("duration must look like 30m / 2h / off, got '" + duration + "'"); };
  // At most six digits: a span the instant form can always hold.
  if (duration.size() < 2 || duration.size() > 7) refuse();
  const char unit = duration.back();
  if (unit != 'm' && unit != 'h') refuse();
  long long n = 0;
  // The bound i + 1 leaves out the unit letter: "90m" builds n as 9 and then 90, and the end is 90
  // minutes from now.
  for (std::size_t i = 0; i + 1 < duration.size(); ++i) {
    if (duration[i] < '0' || duration[i] > '9') refuse();
    n = n * 10 + (duration[i] - '0');
  }
  const auto span = unit == 'm' ? std::chrono::minutes(n) : std::chrono::hours(n);
  const std::string until = util::iso_utc(clock.now() + span);
  store::kv_set(con, key, until);
  if (commit) con.commit();
  return until;
}

// An absent key, a text that does not parse and an end that has been reached all read as not live,
// so an expired switch needs no cleaning up.
bool until_live(store::Db& con, const util::Clock& clock, const char* key) {
  const auto v = store::kv_get(con, key);
  if (!v) return false;
  const auto until = util::parse_iso_instant(*v, true);
  return until && clock.now() < *until;
}


// Whole seconds, rounded up: a stored expiry never ends before its span.
std::string expiry_text(Instant t) {
  const auto whole = std::chrono::ceil<std::chrono::seconds>(t);
  return util::iso_utc(Instant(std::chrono::duration_cast<Instant::duration>(whole.time_since_epoch())));
}

Instant plus_seconds(Instant t, double seconds) {
  return t + std::chrono::duration_cast<Instant::duration>(std::chrono::duration<double>(seconds));
}

std::vector<std::string> ws_words(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Runs of a-z and apostrophes in the lower-cased text, typographic
// apostrophes read as plain ones.
std::vector<std::string> reply_words(const std::string& reply) {
  std::string s;
  for (std::size_t i = 0; i < reply.size(); ++i) {
    if (reply.compare(i, 3, "\xe2\x80\x99") == 0 || reply.compare(i, 3, "\xe2\x80\x98") == 0) {
      s += '\'';
      i += 2;
    } else {
      s += reply[i];
    }
  }
  s = util::ascii_lower(s);
  std::vector<std::string> words;
  std::string cur;
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || c == '\'') {
      cur += c;
    } else if (!cur.empty()) {
      words.push_back(cur);
      cur.clear();
    }
  }
  if (!cur.empty()) words.push_back(cur);
  return words;
}

// Kept as word lists so that matching respects word boundaries: "ok" matches the word "ok" but not
// "okra". reply_words keeps apostrophes inside words, so "i'm here" and "im here" are different
// sequences and each needs its entry.
const std::vector<std::vector<std::string>>& openers() {
  static const std::vector<std::vector<std::string>> v = [] {
    std::vector<std::vector<std::string>> out;
    for (const char* o : {"yes", "yeah", "yep", "yup", "yea", "sure", "here", "okay", "ok", "i'm here", "im here",
                          "i am", "go ahead", "go on", "tell me", "what's up", "whats up", "what is it", "what's that",
                          "what do you need"})
      out.push_back(ws_words(o));
    return out;
  }();
  return v;
}

// judge_presence looks for these at every position of the reply, while openers count only at its
// start.
const std::vector<std::vector<std::string>>& refusals() {
  static const std::vector<std::vector<std::string>> v = [] {
    std::vector<std::vector<std::string>> out;
    for (const char* o : {"not now", "later", "busy", "hang on", "hold on", "wait", "in a minute", "in a sec",
                          "in a second", "in a moment", "one minute", "one sec", "one second"})
      out.push_back(ws_words(o));
    return out;
  }();
  return v;
}

// at must not exceed words.size(): the subtraction is unsigned and would wrap to a huge length.
bool starts_with_words(const std::vector<std::string>& words, std::size_t at, const std::vector<std::string>& seq) {
  if (words.size() - at < seq.size()) return false;
  for (std::size_t i = 0; i < seq.size(); ++i)
    if (words[at + i] != seq[i]) return false;
  return true;
}

// Does nothing without an interaction id or an installed function, so callers can mark each change
// of state without checking first.
void mark(store::Db& con, const std::optional<std::string>& interaction_id, const char* state) {
  if (!interaction_id) return;
  const auto& fn = seams().mark_interaction;
  if (fn) fn(con, *interaction_id, state);
}


// Waits for the player, and at the timeout sends SIGTERM, allows five seconds and then sends
// SIGKILL. The child's own code is returned if it ends before SIGKILL, so one that dies of the
// SIGTERM gives -15. 127 means that it could not be started, and 124 that SIGKILL was needed.
int default_run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  auto child = spawn_child(argv);
  if (!child) return 127;
  if (auto code = child->wait(timeout)) return *code;
  child->terminate();
  if (auto code = child->wait(std::chrono::seconds(5))) return *code;
  child->kill();
  child->wait(std::chrono::seconds(5));
  return 124;
}

// Owns one child process. The speaking loop and the barge-in thread use the same object at once,
// so lock_ covers both reaping and signalling. code_ is set once, when the child's end is
// recorded, and after that the pid is neither waited on nor signalled.
class PosixChild : public Child {
 public:
  explicit PosixChild(pid_t pid) : pid_(pid) {}
  // A child that still runs is killed and then reaped with a blocking wait, so no zombie stays
  // behind. No other thread may still hold a pointer to the object at this point.
  ~PosixChild() override {
    if (!reap(false)) {
      ::kill(pid_, SIGKILL);
      reap(true);
    }
  }
  std::optional<int> poll() override {
    std::lock_guard<std::mutex> hold(lock_);
    reap_locked(false);
    return code_;
  }
  // Holds the lock only inside poll, so another thread can signal the child between the 10 ms
  // naps. A timeout of zero still polls once.
  std::optional<int> wait(std::chrono::milliseconds timeout) override {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      if (auto c = poll()) return c;
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  void terminate() override { signal(SIGTERM); }
  void kill() override { signal(SIGKILL); }

 private:
  void signal(int sig) {
    std::lock_guard<std::mutex> hold(lock_);
    reap_locked(false);
    if (!code_) ::kill(pid_, sig);   // never a reaped (and maybe reused) pid
  }
  bool reap(bool block) {
    std::lock_guard<std::mutex> hold(lock_);
    reap_locked(block);
    return code_.has_value();
  }
  void reap_locked(bool block) {
    if (code_) return;
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    if (r == pid_) {
      // An exit gives 0 to 255 and a death by signal gives a negative number, so SIGKILL reads as
      // -9 and cannot be mistaken for an exit code. While the child runs, WNOHANG makes waitpid
      // return 0 and code_ stays empty.
      code_ = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? -WTERMSIG(status) : -1;
    } else if (r < 0 && errno != EINTR) {
      // A failure other than an interrupted call, for example no such child, counts as ended;
      // otherwise callers would go on waiting for a code that cannot come.
      code_ = -1;
    }
  }
  pid_t pid_;
  std::mutex lock_;
  std::optional<int> code_;
};

}  // namespace

void set_seams(Seams s) {
  std::lock_guard<std::mutex> hold(g_seams_lock);
  seams_slot() = std::move(s);
}
KAVIO_SEAM("deliver.voice.owner_present", seams_slot().owner_present);
KAVIO_SEAM("deliver.voice.read_custody", seams_slot().read_custody);
KAVIO_SEAM("deliver.voice.mark_interaction", seams_slot().mark_interaction);
KAVIO_SEAM("deliver.voice.barge_available", seams_slot().barge_available);
KAVIO_SEAM("deliver.voice.barge_watch", seams_slot().barge_watch);
const Seams& seams() { return seams_slot(); }

// ---- switches ---------------------------------------------------------------

std::string mute(store::Db& con, const util::Clock& clock, const std::string& duration, bool commit) {
  return set_until(con, clock, MUTED_KEY, duration, commit);
}
std::string set_company(store::Db& con, const util::Clock& clock, const std::string& duration, bool commit) {
  return set_until(con, clock, COMPANY_KEY, duration, commit);
}
bool is_muted(store::Db& con, const util::Clock& clock) { return until_live(con, clock, MUTED_KEY); }
bool company_now(store::Db& con, const util::Clock& clock) { return until_live(con, clock, COMPANY_KEY); }

// The local time is cut to minutes since midnight, 0 to 1439, and the end is exclusive. With 480
// and 1290, 21:29 is inside and 21:30 is outside. With 1320 and 360 the window wraps, so 23:00
// (1380) and 05:59 (359) are inside and 06:00 is not. Equal start and end make an empty window.
bool in_voice_hours(std::chrono::local_time<std::chrono::microseconds> now_local, const SpeechSettings& speech) {
  const int start = speech.hours_start, end = speech.hours_end;
  const auto since = std::chrono::floor<std::chrono::minutes>(now_local - std::chrono::floor<std::chrono::days>(now_local));
  const int t = static_cast<int>(since.count());
  return start <= end ? (start <= t && t < end) : (t >= start || t < end);
}

// "Today" is the calendar day in the owner's zone, and its bounds are turned into UTC for the
// query, so the day need not begin at UTC midnight.
bool kid_day_today(store::Db& con, const SpeechSettings& speech, const util::Clock& clock) {
  const std::string& zone = speech.zone;
  const auto local = util::to_local(clock.now(), zone);
  const std::chrono::year_month_day date{std::chrono::floor<std::chrono::days>(local.wall)};
  const auto [start, end] = util::local_day_bounds(date, zone);
  std::vector<ordered_json> payloads;
  // Picks the calendar events that touch today. An event without an end counts when it starts
  // today; one with an end counts when it starts before tomorrow and ends after today's start. So
  // 22:00 yesterday to 02:00 today is included, and an event that ended exactly at midnight is
  // not.
  for (const auto& row : con.query("SELECT payload FROM events WHERE source = 'calendar' AND ts < ?2 AND "
                                   "((ts_end IS NULL AND ts >= ?1) OR (ts_end IS NOT NULL AND ts_end > ?1))",
                                   {util::iso_utc(start), util::iso_utc(end)})) {
    const auto text = row.opt_text("payload");
    ordered_json p = ordered_json::parse(text.value_or(""), nullptr, false);
    // A payload that is missing, malformed or not an object is left out, and the rest of the day
    // is still judged.
    if (p.is_object()) payloads.push_back(std::move(p));
  }
  const auto& read = seams().read_custody;
  if (!read) return false;
  const auto [value, saw_blocks] = read(con, payloads, speech.custody_calendar);
  // An unknown answer counts as a custody day once custody blocks were seen, which leans towards
  // silence. With no reader installed the day is not treated as one.
  return value == "with_owner" || (value == "unknown" && saw_blocks);
}

// ---- gates ------------------------------------------------------------------

std::string speech_block_reason(store::Db& con, const ordered_json& cfg, const util::Clock& clock,
                                const std::string& kind) {
  // Gives the first reason against speaking, or an empty text when speech is allowed. The order of
  // the checks therefore decides which reason is logged when several apply.
  const kavio::voice::VoiceSettings voice_settings = kavio::voice::read_voice_settings(cfg);
  // Direct address skips the gates for presence, hours, company and custody; a disabled voice or a
  // mute still stops it.
  if (kind == "direct_address") {
    if (!kavio::voice::gate::may_speak(voice_settings)) return kavio::voice::gate::VOICE_DISABLED;
    if (is_muted(con, clock)) return "muted";
    return "";
  }
  if (util::env_get("KAVIO_STARTUP_CATCHUP") == "1") return "startup_catchup_silent";
  const auto& present = seams().owner_present;
  // With no presence function installed the owner is taken to be in conversation, so unprompted
  // speech stays silent until one is set.
  if (!present || present(con, clock)) return "owner_conversation_active";
  if (!kavio::voice::gate::may_speak(voice_settings)) return kavio::voice::gate::VOICE_DISABLED;
  if (!kavio::voice::gate::may_speak_unprompted(voice_settings)) return kavio::voice::gate::UNPROMPTED_SPEECH_OFF;
  const SpeechSettings speech = read_speech_settings(cfg);
  if (kind == "brief" && !speech.speak_brief) return "brief_speech_off";
  if (kind == "triage" && !speech.speak_triage) return "triage_speech_off";
  if (!in_voice_hours(util::to_local(clock.now(), speech.zone).wall, speech)) return "outside_voice_hours";
  if (is_muted(con, clock)) return "muted";
  if (company_now(con, clock)) return "company_present";
  // The calendar is read only when require_alone is on and the earlier gates have all passed.
  if (speech.require_alone && kid_day_today(con, speech, clock)) return "not_alone";
  return "";
}

bool should_speak(store::Db& con, const ordered_json& cfg, const util::Clock& clock, const std::string& kind) {
  return speech_block_reason(con, cfg, clock, kind).empty();
}

// ---- the lease --------------------------------------------------------------

std::optional<std::string> mouth_holder(store::Db& con, const util::Clock& clock) {
  try {
    const auto until_text = store::kv_get(con, MOUTH_UNTIL_KEY);
    if (!until_text) return std::nullopt;
    const auto until = util::parse_iso_instant(*until_text, true);
    // The lease is free from its end instant on, and a text that does not parse reads as free as
    // well.
    if (!until || clock.now() >= *until) return std::nullopt;
    // A live lease without a recorded holder belongs to the core; claim_mouth uses the same rule,
    // and the two must agree.
    return store::kv_get(con, MOUTH_HOLDER_KEY).value_or(HOLDER_CORE);
  } catch (...) {
    return std::nullopt;   // a broken lease reads as free
  }
}

bool claim_mouth(store::Db& con, const util::Clock& clock, double seconds, const std::string& holder, bool extend) {
  // The claim is its own transaction; a caller's open one is never ended here.
  if (con.in_transaction()) {
    std::cerr << "quendo: mouth claim failed: a transaction is already open\n";
    return false;
  }
  try {
    // An immediate transaction takes the write lock before the lease is read, so two processes
    // cannot both see it free and both write it.
    con.begin_immediate();
    const Instant now = clock.now();
    const auto until_text = store::kv_get(con, MOUTH_UNTIL_KEY);
    const auto until = util::parse_iso_instant(until_text.value_or(""), true);  // none when unset
    const bool live = until && now < *until;
    const std::string current = store::kv_get(con, MOUTH_HOLDER_KEY).value_or(HOLDER_CORE);
    // Only another holder's live lease refuses the claim. The same holder may claim again, and
    // without extend that replaces the old end, even with an earlier one.
    if (live && current != holder) {
      con.rollback();
      return false;
    }
    const double span = std::max(1.0, seconds);
    // With 3 s left and a claim of 5 s, extend ends the lease 8 s from now, while a plain claim
    // ends it 5 s from now. An expired lease starts from now in either case.
    const Instant from = extend && live ? std::max(now, *until) : now;
    store::kv_set(con, MOUTH_UNTIL_KEY, expiry_text(plus_seconds(from, span)));
    store::kv_set(con, MOUTH_HOLDER_KEY, holder);
    con.commit();
    return true;
  } catch (const std::exception& e) {
    std::cerr << "quendo: mouth claim failed: " << e.what() << "\n";
    try {
      con.rollback();
    } catch (...) {
    }
    return false;
  }
}

void clear_mouth(store::Db& con, const std::string& holder) {
  try {
    // Both keys go together and only while the recorded holder is the given one, so a late clear
    // cannot remove a lease that has since passed to someone else. With no holder row the
    // comparison is NULL and nothing is deleted.
    con.exec(
        "DELETE FROM sys_kv WHERE key IN (?1, ?2) AND "
        "(SELECT value FROM sys_kv WHERE key = ?2) = ?3",
        {std::string(MOUTH_UNTIL_KEY), std::string(MOUTH_HOLDER_KEY), holder});
    con.commit();
  } catch (const std::exception& e) {
    std::cerr << "quendo: mouth clear failed: " << e.what() << "\n";
    try {
      con.rollback();
    } catch (...) {
    }
  }
}

bool wait_for_mouth(store::Db& con, const util::Clock& clock, const std::vector<std::string>& ignore,
                    const Sleep& sleep, double max_wait) {
  // The limit is a number of polls, not a deadline: time spent reading the database comes on top
  // of it. A max_wait that rounds to zero polls returns false without looking at the lease.
  const int rounds = static_cast<int>(std::lround(max_wait / MOUTH_POLL_SECONDS));
  for (int i = 0; i < rounds; ++i) {
    const auto h = mouth_holder(con, clock);
    // True means only that the lease was free, or held by an ignored holder, at this moment. It is
    // not taken here, so the caller still has to claim it.
    if (!h || std::find(ignore.begin(), ignore.end(), *h) != ignore.end()) return true;
    if (sleep) sleep(MOUTH_POLL_SECONDS);
    else std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return false;
}

// An estimate of speaking time from the word count plus a fixed slack, and never under one second.
// It has to cover the chime and the playback, since maybe_speak does not extend the lease while it
// speaks.
double mouth_seconds_for(const std::string& text) {
  return std::max(1.0, static_cast<double>(ws_words(text).size()) / WORDS_PER_SECOND + MOUTH_SLACK_SECONDS);
}

// ---- the log ----------------------------------------------------------------

void log_utterance(store::Db& con, const util::Clock& clock, const std::string& kind, std::optional<int> level,
                   bool spoke, const std::string& reason) {
  // A failed write is reported and rolled back but not thrown, so a broken log does not change the
  // result of the speech it describes.
  try {
    con.exec("INSERT INTO voice_log(ts, kind, level, spoke, reason) VALUES (?1, ?2, ?3, ?4, ?5)",
             {util::iso_utc(clock.now()), kind,
              store::Param(level), store::Param(spoke), reason});
    con.commit();
  } catch (const std::exception& e) {
    std::cerr << "quendo: voice log failed: " << e.what() << "\n";
    try {
      con.rollback();
    } catch (...) {
    }
  }
}

// ---- speaking ---------------------------------------------------------------


std::optional<std::string> chime_path() {
  // The error_code form keeps a file system error from throwing; any such error reads as no chime.
  std::error_code ec;
  const auto p = std::filesystem::path(components::executable_dir()) / "sounds" / "chime.wav";
  if (std::filesystem::is_regular_file(p, ec)) return p.string();
  return std::nullopt;
}

// Starts the program without waiting for it, and gives null for an empty argv or a failed start.
// argv[0] is looked up on PATH.
std::unique_ptr<Child> spawn_child(const std::vector<std::string>& argv) {
  if (argv.empty()) return nullptr;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Standard input, output and error all go to /dev/null, so the player can neither read this
  // process's input nor write into its output.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // The signal mask is inherited across a spawn. Clearing it lets SIGTERM reach the player even
  // when the calling thread has signals blocked.
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t def;
  sigemptyset(&def);
  // An ignored SIGPIPE would stay ignored in the new program, so its default action is restored.
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> args;
  // The pointers refer into argv's strings, which outlive the spawn call, and the list must end
  // with a null pointer.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0].c_str(), &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return nullptr;
  return std::make_unique<PosixChild>(pid);
}

// Turns the text into a sound clip and plays it, with no gates, lease or log of its own. True
// means that the clip played to its end or that the owner broke in; false covers empty text, no
// clip, a failed player and a yield. Standard exceptions are caught here and give false.
bool speak(const ordered_json& cfg, const std::string& text, const SpeakOptions& o) {
  std::optional<std::string> clip;
  bool result = false;
  try {
    const std::string spoken = kavio::voice::verbalize::for_speech(text);
    if (spoken.empty()) return false;
    try {
      clip = o.synth ? o.synth(spoken) : kavio::voice::core_tts::synth_to_file(spoken);
    } catch (const std::exception& e) {
      std::cerr << "quendo: voice unavailable (" << e.what() << ") \xe2\x80\x94 keeping visual delivery\n";
      clip.reset();
    }
    if (!clip) return false;
    const RunCmd run = o.run_cmd ? o.run_cmd : RunCmd(default_run);
    const SpeechSettings speech = read_speech_settings(cfg);
    std::vector<std::string> argv = speech.player;
    // Hearing discards what the microphone takes in while our own voice plays.
    struct SpeakingMark {
      // The destructor takes the mark back on each way out of the try block, exceptions included,
      // so hearing does not stay switched off after playback.
      SpeakingMark() { kavio::voice::listen::mark_speaking(true); }
      ~SpeakingMark() { kavio::voice::listen::mark_speaking(false); }
    } speaking;
    if (speech.chime_before) {
      if (const auto chime = chime_path()) {
        // A copy, so that the chime's path does not end up in the command for the clip. The
        // chime's result is not looked at: without it the speech still goes on.
        auto chime_argv = argv;
        chime_argv.push_back(*chime);
        run(chime_argv, std::chrono::seconds(10));
      }
    }
    argv.push_back(*clip);
    const Watcher watcher = o.watcher ? o.watcher : Watcher(seams().barge_watch);
    // An interruptible playback runs through spawn and is polled; otherwise the run function
    // blocks to the end. Any one of the three options is enough, and with a cancel_check but no
    // watcher the loop runs without a barge-in thread. In interruptible playback a given run_cmd
    // plays only the chime.
    bool interruptible = o.spawn || o.watcher || o.cancel_check;
    if (!interruptible && !o.run_cmd) {
      try {
        interruptible = seams().barge_available && watcher && seams().barge_available();
      } catch (...) {
        interruptible = false;
      }
    }
    // The value for a playback that never finished; it is not zero, so a path that sets no code
    // cannot pass as success.
    int code = -9;
    std::string phrase, yield;
    if (!interruptible) {
      code = run(argv, SAY_TIMEOUT);
    } else {
      // The barge-in thread refers to these locals and to the child, so it must be joined before
      // this block ends.
      std::mutex state_lock;
      std::atomic<bool> stop{false};
      std::unique_ptr<Child> child;
      std::thread barge;
      try {
        child = o.spawn ? o.spawn(argv) : spawn_child(argv);
        if (!child) throw std::runtime_error("the player could not be started");
        Child* c = child.get();
        if (watcher) {
          barge = std::thread([&, c] {
            pthread_setname_np(pthread_self(), "kavio-barge");
            try {
              watcher(spoken, [&] { return stop.load(); }, [&, c](const std::string& heard) {
                // If the player has already ended there is nothing to interrupt, and what was
                // heard does not turn a finished utterance into an interrupted one.
                if (c->poll()) return;
                try {
                  c->terminate();
                } catch (const std::exception& e) {
                  std::cerr << "quendo: could not stop speech: " << e.what() << "\n";
                  return;
                }
                std::lock_guard<std::mutex> hold(state_lock);
                // Only the first phrase is kept. It is set after the player has been told to stop,
                // so the loop below may see the player end before the phrase is there.
                if (phrase.empty()) phrase = heard;
              });
            } catch (const std::exception& e) {
              std::cerr << "quendo: barge-in watch failed: " << e.what() << "\n";
            } catch (...) {
              std::cerr << "quendo: barge-in watch failed\n";
            }
          });
        }
        // The loop ends when the player does, when cancel_check reports the owner, or at
        // SAY_TIMEOUT. The timeout throws into the catch below, which kills the player.
        const auto deadline = std::chrono::steady_clock::now() + SAY_TIMEOUT;
        while (true) {
          if (auto done = c->poll()) {
            code = *done;
            break;
          }
          bool owner = false;
          if (o.cancel_check) {
            try {
              owner = o.cancel_check();
            } catch (const std::exception& e) {
              // A failing check counts as no owner for this round, so the speech goes on and the
              // check is asked again in the next one.
              std::cerr << "quendo: owner-priority check failed: " << e.what() << "\n";
            }
          }
          if (owner) {
            c->terminate();
            // SIGTERM gets five seconds before SIGKILL. The code found here does not decide the
            // result, since a yield is tested before the code.
            auto ended = c->wait(std::chrono::seconds(5));
            if (!ended) {
              c->kill();
              ended = c->wait(std::chrono::seconds(5));
            }
            code = ended.value_or(-9);
            std::lock_guard<std::mutex> hold(state_lock);
            if (yield.empty()) yield = "owner_conversation_active";
            break;
          }
          if (std::chrono::steady_clock::now() >= deadline) throw std::runtime_error("timed out");
          // The wait is also the loop's pause: it returns soon after the player ends, and
          // otherwise lets cancel_check run about four times a second.
          if (auto done = c->wait(std::chrono::milliseconds(250))) {
            code = *done;
            break;
          }
        }
      } catch (const std::exception& e) {
        std::cerr << "quendo: afplay did not finish: " << e.what() << "\n";
        if (child) {
          child->kill();
          child->wait(std::chrono::seconds(5));
        }
        code = -9;
      }
      // stop must be set before the join, as it is how the watcher learns to return. After the
      // join phrase is final and can be read without the lock.
      stop = true;
      if (barge.joinable()) barge.join();
    }
    // The order matters: a stopped player reports a code such as -15, which would read as a
    // failure if the code were tested first. A heard phrase also wins over a yield when both
    // happened, so only on_interrupt is called then.
    if (!phrase.empty()) {
      std::cerr << "quendo: speech stopped \xe2\x80\x94 heard '" << phrase << "'\n";
      if (o.on_interrupt) o.on_interrupt(phrase);
      result = true;
    } else if (!yield.empty()) {
      std::cerr << "quendo: proactive speech yielded to the owner conversation\n";
      if (o.on_yield) o.on_yield(yield);
      result = false;
    } else if (code != 0) {
      std::cerr << "quendo: afplay exited " << code << " \xe2\x80\x94 nothing was heard\n";
      result = false;
    } else {
      result = true;
    }
  } catch (const std::exception& e) {
    std::cerr << "quendo: voice failed: " << e.what() << "\n";
    result = false;
  }
  // Reached after success and after a caught exception alike, so the clip file is given up in both
  // cases.
  if (clip) kavio::voice::core_tts::discard(*clip);
  return result;
}

// Gate, mutex, lease, speech, release, log, in that order. Each refusal, and each utterance that
// ran, writes a voice_log row; a standard exception on the way gives false instead of reaching the
// caller.
bool maybe_speak(store::Db& con, const ordered_json& cfg, const util::Clock& clock, const std::string& text,
                 const std::string& kind, const RunCmd& run_cmd, std::optional<int> level,
                 const SpeakOptions* seams_for_testing) {
  try {
    const std::string reason = speech_block_reason(con, cfg, clock, kind);
    if (!reason.empty()) {
      log_utterance(con, clock, kind, level, false, reason);
      return false;
    }
    // Held until the function returns. The mutex is not recursive and the callbacks in
    // SpeakOptions run on this thread, so they must not call maybe_speak.
    std::lock_guard<std::mutex> hold(g_voice_out_lock);
    if (!wait_for_mouth(con, clock)) {
      log_utterance(con, clock, kind, level, false, "mouth_busy_no_overlap");
      return false;
    }
    // The lease can be taken by another process between the wait and this claim, so the claim can
    // still fail and is logged like a wait that ran out.
    if (!claim_mouth(con, clock, mouth_seconds_for(text))) {
      log_utterance(con, clock, kind, level, false, "mouth_busy_no_overlap");
      return false;
    }
    SpeakOptions o = seams_for_testing ? *seams_for_testing : SpeakOptions{};
    if (run_cmd) o.run_cmd = run_cmd;
    // Lets unprompted speech stop once the owner starts a conversation. It is not added beside a
    // run_cmd, because a cancel_check would make speak play the clip through spawn and bypass that
    // function, nor for direct address.
    if (!run_cmd && kind != "direct_address" && !o.cancel_check && seams().owner_present) {
      const auto present = seams().owner_present;
      // speak calls this on the present thread, so con is not shared with the barge-in thread. con
      // and clock are held by reference and outlive the call.
      o.cancel_check = [&con, &clock, present] { return present(con, clock); };
    }
    std::vector<std::string> phrases, yields;
    // The caller's callbacks are copied before they are replaced, so the wrappers can note the
    // event for the log and still pass it on.
    const auto inner_interrupt = o.on_interrupt;
    const auto inner_yield = o.on_yield;
    o.on_interrupt = [&](const std::string& p) {
      phrases.push_back(p);
      if (inner_interrupt) inner_interrupt(p);
    };
    o.on_yield = [&](const std::string& y) {
      yields.push_back(y);
      if (inner_yield) inner_yield(y);
    };
    bool spoke = false;
    try {
      spoke = speak(cfg, text, o);
    } catch (...) {
      // The lease is given back before the exception goes on; otherwise other speakers would wait
      // until it expired.
      clear_mouth(con, HOLDER_CORE);
      throw;
    }
    clear_mouth(con, HOLDER_CORE);
    // A yield is named first, then an interruption. An interrupted utterance is logged with spoke
    // true, as speak counts it as heard.
    const std::string logged = !yields.empty()    ? yields.back()
                               : !phrases.empty() ? std::string("interrupted_by_owner")
                               : spoke            ? std::string()
                                                  : std::string("say_failed_or_empty");
    log_utterance(con, clock, kind, level, spoke, logged);
    return spoke;
  } catch (const std::exception& e) {
    std::cerr << "quendo: voice gate failed: " << e.what() << "\n";
    return false;
  }
}

// ---- the room check and the answer window -----------------------------------

bool silence_artifact(const std::string& reply) {
  static const std::vector<std::string> residue = {"thank you", "thank you very much", "thanks for watching",
                                                   "thank you for watching", "ok", "uh", "bye", "hmm", "you",
                                                   "okay", "thanks", "subscribe"};
  // The whole reply must match after lower-casing and trimming: "Thank you." is residue, but
  // "thank you, go ahead" is not.
  const std::string s = util::trim(util::ascii_lower(reply), " \t\r\n.,!?");
  return std::find(residue.begin(), residue.end(), s) != residue.end();
}

PresenceJudgement judge_presence(const std::string& reply) {
  if (util::trim(reply, " \t\r\n").empty()) return {false, "no_reply"};
  if (silence_artifact(reply)) return {false, "discarded_silence_artifact"};
  const auto words = reply_words(reply);
  const PresenceJudgement no{false, "presence_not_confirmed"};
  // A long reply is more than a short answer to the prompt and does not confirm. The size check
  // also guards words[0] below.
  if (words.empty() || words.size() > static_cast<std::size_t>(MAX_PRESENCE_WORDS)) return no;
  for (const char* r : {"no", "nah", "not", "nope"})
    if (words[0] == r) return no;
  for (std::size_t i = 0; i < words.size(); ++i)
    for (const auto& seq : refusals())
      if (starts_with_words(words, i, seq)) return no;
  for (const auto& seq : openers())
    if (starts_with_words(words, 0, seq)) return {true, "presence_confirmed"};
  return no;
}

// Asks for attention and listens for a short answer; true only when judge_presence confirms.
// Reading the gates first means that a blocked prompt does not open the microphone. An interaction
// id is marked at each step and ends as "deferred" or "unavailable" on failure, while "spoken" is
// left to proactive_speak.
bool confirm_presence(store::Db& con, const ordered_json& cfg, const util::Clock& clock, std::optional<int> level,
                      const Listener& listener, const RunCmd& run_cmd, const std::optional<std::string>& interaction_id,
                      const SpeakOptions* seams_for_testing) {
  const std::string reason = speech_block_reason(con, cfg, clock, "attention_check");
  if (!reason.empty()) {
    mark(con, interaction_id, "deferred");
    log_utterance(con, clock, "attention_check", level, false, reason);
    return false;
  }
  // The reply channel is opened before anything is said. A window outside
  // 1..120 s holds no channel at all; the default channel needs speech
  // recognition and a microphone this process can hold.
  const double window = read_speech_settings(cfg).answer_window_sec;
  std::optional<kavio::voice::listen::Listener> room;
  bool channel = window > 0 && window <= 120;
  // A listener passed in replaces the microphone, so the checks for recognition and the microphone
  // apply only without one.
  if (channel && !listener) {
    try {
      if (kavio::voice::availability()["stt"] != true || !kavio::voice::listen::available())
        throw std::runtime_error("no reply channel");
      room = kavio::voice::listen::prepare_listener(kavio::voice::read_voice_settings(cfg));
    } catch (...) {
      channel = false;
    }
  }
  if (!channel) {
    mark(con, interaction_id, "unavailable");
    log_utterance(con, clock, "presence_confirmation", level, false, "reply_channel_unavailable");
    return false;
  }
  // Whatever happens from here, the channel is released (the stream is
  // closed only when the room check opened it itself).
  struct Release {
    std::optional<kavio::voice::listen::Listener>& room;
    ~Release() {
      if (room && room->close) {
        try {
          room->close();
        } catch (...) {
        }
      }
    }
  } release{room};
  mark(con, interaction_id, "attention_requested");
  // Without a level the ordinary prompt is used; level 4 and above get the urgent one.
  const char* prompt = level && *level >= 4 ? URGENT_ATTENTION_PROMPT : ATTENTION_PROMPT;
  // maybe_speak tests the gates again and logs its own row, so only the interaction is marked
  // here. A prompt the owner interrupts counts as spoken, and listening follows.
  if (!maybe_speak(con, cfg, clock, prompt, "attention_check", run_cmd, level, seams_for_testing)) {
    mark(con, interaction_id, "deferred");
    return false;
  }
  mark(con, interaction_id, "listening");
  std::string reply;
  try {
    reply = listener ? listener(cfg) : room->hear(kavio::voice::read_voice_settings(cfg));
  } catch (...) {
    mark(con, interaction_id, "unavailable");
    log_utterance(con, clock, "presence_confirmation", level, false, "reply_channel_failed");
    return false;
  }
  const auto j = judge_presence(reply);
  if (!j.confirmed) mark(con, interaction_id, "deferred");
  log_utterance(con, clock, "presence_confirmation", level, false, j.reason);
  return j.confirmed;
}

// Two utterances at most: the prompt, then the text. The gates run again for the text under its
// own kind, so a mute set or an hour passed while listening still stops it.
bool proactive_speak(store::Db& con, const ordered_json& cfg, const util::Clock& clock, const std::string& text,
                     const std::string& kind, std::optional<int> level, const Listener& listener,
                     const RunCmd& run_cmd, const std::optional<std::string>& interaction_id,
                     const SpeakOptions* seams_for_testing) {
  if (!confirm_presence(con, cfg, clock, level, listener, run_cmd, interaction_id, seams_for_testing)) {
    // A second row, under the text's own kind, beside the one that confirm_presence wrote for the
    // failed check.
    log_utterance(con, clock, kind, level, false, "presence_unconfirmed");
    return false;
  }
  const bool spoken = maybe_speak(con, cfg, clock, text, kind, run_cmd, level, seams_for_testing);
  mark(con, interaction_id, spoken ? "spoken" : "deferred");
  return spoken;
}

// Listens once for a reply and returns it unchanged, or an empty text when there is none worth
// using. It speaks nothing and checks no gates; the outcome goes to the log, except when the
// window is switched off.
std::string answer_window(store::Db& con, const ordered_json& cfg, const util::Clock& clock, const Listener& listener,
                          std::optional<int> level) {
  const double window = read_speech_settings(cfg).answer_window_sec;
  // The negated test also catches NaN, which std::stod accepts from the text "nan" and which a
  // plain window <= 0 would let through.
  if (!(window > 0)) return "";
  std::string reply;
  try {
    if (listener)
      reply = listener(cfg);
    else if (kavio::voice::availability()["stt"] == true)
      reply = kavio::voice::listen::listen_once(kavio::voice::read_voice_settings(cfg));
    else
      throw std::runtime_error("speech recognition is not available");
  } catch (const std::exception& e) {
    std::cerr << "quendo: answer window failed: " << e.what() << "\n";
    // A failed listener is treated as silence and is logged as "no_reply" below.
    reply.clear();
  } catch (...) {
    std::cerr << "quendo: answer window failed\n";
    reply.clear();
  }
  std::string reason;
  // Tested from emptiest to fullest: a blank reply is not an artifact, and a known artifact is
  // named as one even when it is also too short.
  if (util::trim(reply, " \t\r\n").empty()) reason = "no_reply";
  else if (silence_artifact(reply)) reason = "discarded_silence_artifact";
  else if (ws_words(reply).size() < static_cast<std::size_t>(MIN_REPLY_WORDS)) reason = "discarded_too_short";
  else reason = "heard_reply";
  log_utterance(con, clock, "answer_window", level, false, reason);
  return reason == "heard_reply" ? reply : "";
}

}  // namespace kavio::deliver::voice
