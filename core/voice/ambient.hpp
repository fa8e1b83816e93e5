// Ambient hearing: when the owner opts in, the core listens to the room on
// the shared stream, finds whole utterances without any model (segmenter),
// transcribes each once and hands it on (monitor), scores plain follow-ups
// to its last turn (conversation context) and names the few kinds of room
// speech worth an interjection (classify). No raw audio is written anywhere
// and the status holds counters and times, never transcript text.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/clock.hpp"
#include "voice/listen.hpp"
#include "voice/settings.hpp"

namespace kavio::voice::ambient {

inline constexpr double CHUNK_SECONDS = 0.25;
inline constexpr double END_SILENCE_SECONDS = 0.75;
inline constexpr double MAX_UTTERANCE_SECONDS = 18.0;
inline constexpr double PRE_ROLL_SECONDS = 0.5;
inline constexpr std::size_t QUEUE_DEPTH = 3;
inline constexpr double RECENT_REPLY_SECONDS = 45;
inline constexpr double WARM_REPLY_SECONDS = 300;
inline constexpr double FOLLOW_UP_THRESHOLD = 0.7;
inline constexpr double RECENT_REPLY_BASE = 0.35;
inline constexpr double WARM_REPLY_BASE = 0.15;
inline constexpr double CONTEXT_REPLY_BASE = 0.05;
inline constexpr double SHAPE_WEIGHT = 0.1;
inline constexpr double REFERENTIAL_WEIGHT = 0.05;
inline constexpr double SHORT_REPLY_WEIGHT = 0.6;
inline constexpr double UNNAMED_TURN_COST = 0.1;
inline constexpr int FREE_UNNAMED_TURNS = 2;
// A transcript equal to the last one handed on is dropped only this soon
// after it, so the same question later is heard again.
inline constexpr double REPEAT_WINDOW_SECONDS = 8.0;

struct Heard {
  std::string transcript;
  bool addressed = false;
  std::string request;
};

struct AddressEvidence {
  bool requested = false;
  double confidence = 0.0;
  std::vector<std::string> reason_codes;
};

class ConversationContext {
 public:
  AddressEvidence evaluate(const std::string& text, util::Instant now) const;
  void note_answered(util::Instant now);
  void note_addressed(util::Instant now);
  void note_inferred(util::Instant now);
  void clear();
  std::optional<util::Instant> last_answered_at;
  int unnamed_turns = 0;
};

struct Candidate {
  std::string kind;
  double confidence = 0.0;
  bool interject = false;
  int proposed_level = 0;
  std::string response;
  std::vector<std::string> reason_codes;
};

// Residue dropped, blanks collapsed, address tested against the wake word
// and its aliases; nothing when unusable.
std::optional<Heard> interpret(const std::string& text, const VoiceSettings& settings);
std::optional<Candidate> classify(const std::string& text);

// (p90 - p10) / median of the 20-ms slice loudness; 0 for steady sound.
double modulation(const listen::Frames& frames);
bool speech_activity(const listen::Frames& frames, double threshold = DEFAULT_ACTIVITY_THRESHOLD);

class Segmenter {
 public:
  using Active = std::function<bool(const listen::Frames&, double threshold)>;
  explicit Segmenter(double chunk_seconds = CHUNK_SECONDS, double end_silence_seconds = END_SILENCE_SECONDS,
                     double max_utterance_seconds = MAX_UTTERANCE_SECONDS, double pre_roll_seconds = PRE_ROLL_SECONDS,
                     Active active = {}, double threshold = DEFAULT_ACTIVITY_THRESHOLD);
  // The completed utterance, when this chunk completed one.
  std::optional<listen::Frames> feed(const std::optional<listen::Frames>& chunk);
  void reset();
  bool in_utterance() const { return !current_.empty(); }

 private:
  std::size_t end_chunks_, max_chunks_, pre_roll_chunks_;
  Active active_;
  double threshold_;
  std::vector<listen::Frames> pre_roll_;
  std::vector<listen::Frames> current_;
  std::size_t silent_ = 0;
};

// The process's hearing status as the route serves it.
nlohmann::ordered_json runtime_status();
void note_relevant();
void note_interjection();
void set_activity(const std::string& activity, bool stop = false);
void reset_status_for_testing();
// Replaces the monotonic clock the repeat window is measured on; empty
// restores std::chrono::steady_clock.
void set_clock_for_testing(std::function<std::chrono::steady_clock::time_point()> now);

using OnHeard = std::function<void(const Heard&)>;
using Transcriber = std::function<std::string(const std::string& wav)>;

class Monitor {
 public:
  Monitor(VoiceSettings settings, OnHeard on_heard, std::shared_ptr<listen::Microphone> mic,
          Transcriber transcriber, std::unique_ptr<Segmenter> segmenter);
  ~Monitor();
  void close();
  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<listen::Microphone> mic_;
};

// The running monitor, or nothing when hearing is not configured
// (settings.ambient_listening) or the microphone cannot be held (the status
// says which way it failed).
std::unique_ptr<Monitor> start(const VoiceSettings& settings, OnHeard on_heard,
                               std::shared_ptr<listen::Microphone> mic = nullptr, Transcriber transcriber = {},
                               std::unique_ptr<Segmenter> segmenter = nullptr);

}  // namespace kavio::voice::ambient
