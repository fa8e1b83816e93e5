// Voice out: an add-on to delivery, never a channel of its own. A notice is
// delivered before anything is said, so a failure to speak never costs it.
// Deterministic gates decide whether the machine may speak at all, a lease in
// sys_kv shared by every process decides who speaks now, speak() renders,
// fetches the serving core's clip and plays it, and every decision leaves one
// `voice_log` row. Also the owner's switches (mute, company), the room check
// before unprompted speech and the answer window after it.
//
// Contract: every function takes a connection owned by the caller and used on
// its thread. The speaking path returns false rather than raising. Within a
// process one voice-out lock serialises utterances; across processes only the
// lease does. The reads this room cannot make itself (the foreground lease,
// the custody reading, the interaction states) come through set_seams(),
// installed once by the program; until then the owner counts as present, no
// day is a kid day, no interaction is marked and no clip can be interrupted.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/clock.hpp"
#include "deliver/settings.hpp"

namespace kavio::store { class Db; }

namespace kavio::deliver::voice {

inline constexpr const char* MUTED_KEY = "voice.muted_until";
inline constexpr const char* COMPANY_KEY = "voice.company_until";
inline constexpr const char* MOUTH_UNTIL_KEY = "voice.mouth_until";
inline constexpr const char* MOUTH_HOLDER_KEY = "voice.mouth_holder";
inline constexpr const char* HOLDER_CORE = "core";
inline constexpr const char* HOLDER_WINDOW = "window";

inline constexpr std::chrono::seconds SAY_TIMEOUT{120};
inline constexpr double MOUTH_WAIT_SECONDS = 20.0;
inline constexpr double MOUTH_POLL_SECONDS = 0.25;
inline constexpr double WORDS_PER_SECOND = 2.5;
inline constexpr double MOUTH_SLACK_SECONDS = 8.0;

inline constexpr const char* ATTENTION_PROMPT = "Have you got a second?";
inline constexpr const char* URGENT_ATTENTION_PROMPT = "Are you there? This one can't wait.";
inline constexpr int MAX_PRESENCE_WORDS = 8;
inline constexpr int MIN_REPLY_WORDS = 2;

// What this room asks of the rooms above it.
struct Seams {
  // Whether the foreground lease is live, whoever holds it.
  std::function<bool(store::Db&, const util::Clock&)> owner_present;
  // The custody reading of one day from the calendar payloads overlapping
  // it: {"with_owner" | "away" | "unknown", whether any custody block was seen}.
  std::function<std::pair<std::string, bool>(store::Db&, const std::vector<nlohmann::ordered_json>& payloads,
                                             const std::string& custody_calendar)>
      read_custody;
  // Sets an interaction's delivery state (deferred, unavailable,
  // attention_requested, listening, spoken).
  std::function<void(store::Db&, const std::string& interaction_id, const std::string& state)> mark_interaction;
  // Barge-in, from the listening part: whether this process can hold a
  // microphone, and the watcher that listens while a clip plays (speech
  // text, stop flag, barge callback). Without both playback runs to its end.
  std::function<bool()> barge_available{};
  std::function<void(const std::string& text, const std::function<bool()>& stopped,
                     const std::function<void(const std::string& phrase)>& barge)>
      barge_watch{};
};
void set_seams(Seams seams);
const Seams& seams();

// ---- switches ---------------------------------------------------------------
// "off" deletes the key and returns ""; "<digits>m" / "<digits>h" upserts now
// plus that span and returns the instant. util::ValueError "duration must
// look like 30m / 2h / off, got '<value>'" otherwise (nothing written).
std::string mute(store::Db& con, const util::Clock& clock, const std::string& duration, bool commit = true);
std::string set_company(store::Db& con, const util::Clock& clock, const std::string& duration, bool commit = true);
bool is_muted(store::Db& con, const util::Clock& clock);
bool company_now(store::Db& con, const util::Clock& clock);
bool in_voice_hours(std::chrono::local_time<std::chrono::microseconds> now_local, const SpeechSettings& speech);
bool kid_day_today(store::Db& con, const SpeechSettings& speech, const util::Clock& clock);

// ---- gates ------------------------------------------------------------------
std::string speech_block_reason(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                                const std::string& kind);
bool should_speak(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                  const std::string& kind);

// ---- the lease --------------------------------------------------------------
std::optional<std::string> mouth_holder(store::Db& con, const util::Clock& clock);
bool claim_mouth(store::Db& con, const util::Clock& clock, double seconds, const std::string& holder = HOLDER_CORE,
                 bool extend = false);
void clear_mouth(store::Db& con, const std::string& holder = HOLDER_CORE);
using Sleep = std::function<void(double seconds)>;
bool wait_for_mouth(store::Db& con, const util::Clock& clock, const std::vector<std::string>& ignore = {},
                    const Sleep& sleep = {}, double max_wait = MOUTH_WAIT_SECONDS);
// words / 2.5 + 8 s, never below 1 s.
double mouth_seconds_for(const std::string& text);

// ---- the log ----------------------------------------------------------------
void log_utterance(store::Db& con, const util::Clock& clock, const std::string& kind, std::optional<int> level,
                   bool spoke, const std::string& reason);

// ---- speaking ---------------------------------------------------------------
// A started player that another thread may stop.
class Child {
 public:
  virtual ~Child() = default;
  virtual std::optional<int> poll() = 0;                        // exit code once ended
  virtual std::optional<int> wait(std::chrono::milliseconds timeout) = 0;
  virtual void terminate() = 0;                                 // ignored once ended
  virtual void kill() = 0;
};
// Runs a command to its end with a time-out; returns its exit code.
using RunCmd = std::function<int(const std::vector<std::string>& argv, std::chrono::milliseconds timeout)>;
using Spawn = std::function<std::unique_ptr<Child>(const std::vector<std::string>& argv)>;
// Listens while the clip plays: (speech text, stop flag, barge callback).
using Watcher = std::function<void(const std::string& text, const std::function<bool()>& stopped,
                                   const std::function<void(const std::string& phrase)>& barge)>;
using Synth = std::function<std::optional<std::string>(const std::string& speech_text)>;

// Playback is interruptible when a spawn, watcher or owner check is given;
// else not when a run_cmd is given; else when the barge-in seam says this
// process can listen (a failing answer is no). The watcher defaults to the
// barge-in seam's.
struct SpeakOptions {
  RunCmd run_cmd;
  Spawn spawn;
  Watcher watcher;
  std::function<void(const std::string&)> on_interrupt;
  std::function<void(const std::string&)> on_yield;
  std::function<bool()> cancel_check;
  Synth synth;   // default: the serving core's clip, staged in a file
};

// The chime clip beside the executable, or none.
std::optional<std::string> chime_path();
std::unique_ptr<Child> spawn_child(const std::vector<std::string>& argv);

// Render, synthesise and play one utterance: no gate, lease or log.
bool speak(const nlohmann::ordered_json& cfg, const std::string& text, const SpeakOptions& options = {});

// The gated, leased, logged utterance; true when sound was made.
bool maybe_speak(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock, const std::string& text,
                 const std::string& kind, const RunCmd& run_cmd = {}, std::optional<int> level = std::nullopt,
                 const SpeakOptions* seams_for_testing = nullptr);

// ---- the room check and the answer window -----------------------------------
using Listener = std::function<std::string(const nlohmann::ordered_json& cfg)>;

struct PresenceJudgement {
  bool confirmed = false;
  std::string reason;
};
PresenceJudgement judge_presence(const std::string& reply);
bool silence_artifact(const std::string& reply);

bool confirm_presence(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                      std::optional<int> level, const Listener& listener = {}, const RunCmd& run_cmd = {},
                      const std::optional<std::string>& interaction_id = std::nullopt,
                      const SpeakOptions* seams_for_testing = nullptr);
bool proactive_speak(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                     const std::string& text, const std::string& kind, std::optional<int> level,
                     const Listener& listener = {}, const RunCmd& run_cmd = {},
                     const std::optional<std::string>& interaction_id = std::nullopt,
                     const SpeakOptions* seams_for_testing = nullptr);
std::string answer_window(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                          const Listener& listener = {}, std::optional<int> level = std::nullopt);

}  // namespace kavio::deliver::voice
