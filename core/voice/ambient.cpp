/*
 * Turns microphone audio into heard sentences and judges sentences by fixed rules. A capture
 * thread reads chunks and feeds a Segmenter, which joins them into utterances; a bounded queue
 * hands these to a second thread that transcribes them, drops filler and quick repeats, and calls
 * on_heard. Both threads report to one process-wide status under its own mutex, which start and
 * close also write. The scoring of follow-ups and the classifying of remarks stand apart from the
 * loops and work on text alone. Start checks for an open microphone before a Monitor launches the
 * threads, and close joins them before the microphone is closed.
 */
#include "voice/ambient.hpp"

#include <cxxabi.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <typeinfo>

#include "privacy/regex.hpp"
#include "util/errors.hpp"
#include "voice/stt.hpp"
#include "voice/wake.hpp"
#include "util/text.hpp"

namespace kavio::voice::ambient {
namespace {

using json = nlohmann::ordered_json;

// Collapsed, lower-cased, blanks , . ? ! stripped from the ends; curly
// apostrophes read as plain ones.
std::string folded(const std::string& s) {
  std::string t;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The curly apostrophe is three bytes in UTF-8. Adding 2 here and 1 in the loop header skips
    // all three. Near the end of the string compare looks only at the bytes that are left, so it
    // does not read past them.
    if (s.compare(i, 3, "\u2019") == 0) {
      t.push_back('\'');
      i += 2;
    } else {
      t.push_back(s[i]);
    }
  }
  t = util::ascii_lower(util::collapse(t));
  const auto strip = [](char c) { return c == ' ' || c == ',' || c == '.' || c == '?' || c == '!'; };
  // Only the ends are stripped: " Okay, so?! " becomes "okay, so" with its comma kept. Text made
  // of nothing but these marks becomes empty, because both loops stop when a meets b.
  std::size_t a = 0, b = t.size();
  while (a < b && strip(t[a])) ++a;
  while (b > a && strip(t[b - 1])) --b;
  return t.substr(a, b - a);
}

// Compares whole strings exactly, so the caller has to fold the text first and the list entries
// must be lower case without end marks.
bool one_of(const std::string& s, std::initializer_list<const char*> list) {
  for (const char* x : list)
    if (s == x) return true;
  return false;
}

std::string now_text() {
  const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  std::string base = util::iso_utc(util::Instant(now.time_since_epoch()));
  // The remainder is negative for a time before 1970, and adding a million brings it back into
  // range. The fraction is padded to six digits, so 42 microseconds reads ".000042", and it goes
  // in before the final Z.
  const auto us = now.time_since_epoch().count() % 1000000;
  char frac[16];
  std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(us < 0 ? us + 1000000 : us));
  if (!base.empty() && base.back() == 'Z') base.insert(base.size() - 1, frac);
  return base;
}

// Gives a short label for the status: the code of a DomainError, otherwise the bare type name. The
// exception's message is not used, so its text does not reach last_error.
std::string kind_of(const std::exception& e) {
  if (const auto* d = dynamic_cast<const util::DomainError*>(&e)) return d->code();
  int status = 0;
  // The demangled name is allocated with malloc and must be freed here. On failure the pointer is
  // null, which free accepts, and the mangled name is used instead.
  char* name = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name ? name : typeid(e).name();
  std::free(name);
  // Cuts the namespace off, so "std::runtime_error" becomes "runtime_error".
  const auto colon = out.rfind(':');
  return colon == std::string::npos ? out : out.substr(colon + 1);
}

// ---- status -------------------------------------------------------------------

struct Status {
  bool enabled = false;
  // State says whether listening works at all and activity what it is doing at the moment. "off"
  // and "stopped" are resting states that late updates from the loops must not overwrite.
  std::string state = "off";
  // These counters run on across stops and restarts, because set_state leaves them alone. Only the
  // reset for testing sets them back to zero.
  std::int64_t captured_chunks = 0, completed_utterances = 0, transcriptions = 0, relevant_observations = 0,
               interjections = 0, dropped_utterances = 0, failures = 0;
  std::string last_audio_at, last_utterance_at, last_transcription_at, last_relevant_at, last_interjection_at;
  std::string last_error;
  std::string activity = "off";
  std::string activity_at;
};
// Guards g_status. The capture loop takes this lock while holding a monitor's mu, so code that
// holds this one must not go on to take mu, or the two threads could deadlock.
std::mutex g_status_mu;
Status g_status;

// The caller must already hold g_status_mu, which cannot be locked twice by one thread. In the
// degraded state any activity is shown as "error", so the failure stays visible until a sentence
// gets through.
void set_activity_locked(const std::string& activity, bool stop) {
  if (stop || g_status.state == "off" || g_status.state == "stopped") return;
  g_status.activity = g_status.state == "degraded" ? "error" : activity;
  g_status.activity_at = now_text();
}

// Overwrites state, activity and error without looking at the old values. Start and close use it
// for the changes that must take effect whatever a loop wrote before.
void set_state(bool enabled, const std::string& state, const std::string& activity, const std::string& error,
               bool count_failure) {
  std::lock_guard lock(g_status_mu);
  g_status.enabled = enabled;
  g_status.state = state;
  g_status.activity = activity;
  g_status.activity_at = now_text();
  g_status.last_error = error;
  if (count_failure) ++g_status.failures;
}

// Records a failure inside a running loop. It does nothing once stopping has begun, so an
// exception thrown during shutdown cannot turn "stopped" into "degraded".
void latch(const std::string& kind, bool stopped) {
  std::lock_guard lock(g_status_mu);
  if (stopped || !g_status.enabled || g_status.state == "off" || g_status.state == "stopped") return;
  ++g_status.failures;
  g_status.last_error = kind;
  g_status.state = "degraded";
  g_status.activity = "error";
  g_status.activity_at = now_text();
}

// Interpolates between neighbouring values. With five values and p = 0.9 the index is 3.6, so the
// result lies 60% of the way from the fourth value to the fifth. The input must be sorted and not
// empty, since size() - 1 would wrap around.
double percentile(const std::vector<double>& sorted, double p) {
  const double idx = p * double(sorted.size() - 1);
  const auto lo = static_cast<std::size_t>(std::floor(idx));
  const auto hi = std::min(lo + 1, sorted.size() - 1);
  return sorted[lo] + (sorted[hi] - sorted[lo]) * (idx - double(lo));
}

// Rounds to whole chunks with a minimum of one: 0.05 s at 0.2 s per chunk is 0.25, which rounds to
// 0 and is raised to 1. The chunk length must be above zero.
std::size_t chunks(double seconds, double chunk) {
  return static_cast<std::size_t>(std::max(1.0, std::nearbyint(seconds / chunk)));
}

}  // namespace

// ---- context ------------------------------------------------------------------

AddressEvidence ConversationContext::evaluate(const std::string& raw, util::Instant now) const {
  AddressEvidence ev;
  // Without an earlier answer there is nothing to follow up, so the evidence goes back as
  // constructed, with no reason codes.
  if (!last_answered_at) return ev;
  const std::string text = folded(raw);
  const double age = std::chrono::duration<double>(now - *last_answered_at).count();
  double score;
  // The time since the last answer picks the base score, and both limits are inclusive. The
  // wording of the sentence can only add to this base; a run of unnamed turns takes away from it.
  if (age <= RECENT_REPLY_SECONDS) {
    score = RECENT_REPLY_BASE;
    ev.reason_codes.push_back("ambient_reply_recent");
  } else if (age <= WARM_REPLY_SECONDS) {
    score = WARM_REPLY_BASE;
    ev.reason_codes.push_back("ambient_reply_warm");
  } else {
    score = CONTEXT_REPLY_BASE;
    ev.reason_codes.push_back("ambient_reply_context");
  }
  if (unnamed_turns > 0) ev.reason_codes.push_back("ambient_unnamed_run_" + std::to_string(unnamed_turns));
  // The whole text must be one of these words. "Yes." is turned down here, with the codes gathered
  // so far thrown away, while "yes but why" goes on to be scored.
  if (one_of(text, {"i do", "uh huh", "i don't", "mm", "no", "ok", "huh", "mhm", "nah", "yep", "yes", "yup", "nope",
                    "okay", "sure", "yeah", "maybe", "right", "please"})) {
    return AddressEvidence{false, 0.0, {"ambient_backchannel"}};
  }
  // These patterns have no caseless flag because they run on folded text, which is already lower
  // case. The closing (?!\w) keeps "so" from matching the start of "sofa".
  static const privacy::Regex opening("^(?:and|but|so|then|also|actually|wait|what about|how about)(?!\\w)");
  static const privacy::Regex question(
      "^(?:(?:and|but|so|then|also|actually|wait) )?(?:what|why|how|when|where|who|which|is|are|am|was|were|do|does|"
      "did|can|could|would|will|should|tell|explain)(?!\\w)");
  static const privacy::Regex referential("(?<!\\w)(?:that|this|it|you|your|earlier|mean|more|else|same)(?!\\w)");
  // The three checks add up. "And what about that" opens with "and", has a question form and
  // contains "that", so it earns the shape weight twice and the referential weight once. If a
  // search throws, scoring carries on with what has been added so far.
  try {
    if (opening.search(text)) {
      score += SHAPE_WEIGHT;
      ev.reason_codes.push_back("ambient_continuation_opening");
    }
    if (question.search(text)) {
      score += SHAPE_WEIGHT;
      ev.reason_codes.push_back("ambient_question_form");
    }
    if (referential.search(text)) {
      score += REFERENTIAL_WEIGHT;
      ev.reason_codes.push_back("ambient_referential_language");
    }
  } catch (...) {
    // not UTF-8: no shape evidence
  }
  // This comes on top of the pattern weights: "do that" also counts as a question form and as
  // referential.
  if (one_of(text, {"go on", "do that", "and then", "what else", "which one", "tell me more", "how", "who", "why",
                    "what", "when", "where"})) {
    score += SHORT_REPLY_WEIGHT;
    ev.reason_codes.push_back("ambient_short_reply");
  }
  // The first few unnamed turns are free. The max stops a count below that allowance from turning
  // the cost into a bonus.
  score -= UNNAMED_TURN_COST * std::max(0, unnamed_turns - FREE_UNNAMED_TURNS);
  score = std::clamp(score, 0.0, 1.0);
  // Sums of tenths are kept to two decimals so 0.35 + 0.6 + ... compares exactly.
  ev.confidence = std::round(score * 100.0) / 100.0;
  // Uses the rounded confidence, so the decision agrees with the number reported. A score equal to
  // the threshold counts as a request.
  ev.requested = ev.confidence >= FOLLOW_UP_THRESHOLD;
  return ev;
}

void ConversationContext::note_answered(util::Instant now) { last_answered_at = now; }
// Hearing the name ends the run of unnamed turns. An ordinary answer moves only the time and
// leaves the run as it is.
void ConversationContext::note_addressed(util::Instant now) {
  last_answered_at = now;
  unnamed_turns = 0;
}
// A follow-up accepted without the name renews the time but lengthens the run. Past the free
// allowance each one lowers the next score, so a conversation cannot keep itself going on guesses
// for ever.
void ConversationContext::note_inferred(util::Instant now) {
  last_answered_at = now;
  ++unnamed_turns;
}
void ConversationContext::clear() {
  last_answered_at.reset();
  unnamed_turns = 0;
}

// ---- reading text -------------------------------------------------------------

std::optional<Heard> interpret(const std::string& text, const VoiceSettings& settings) {
  const std::string transcript = util::collapse(text);
  const std::string f = folded(transcript);
  // Drops a transcript that is empty or consists of just one of these phrases. "Okay." folds to
  // "okay" and is dropped, while "okay, Monday" passes.
  if (f.empty() || one_of(f, {"thank you", "thanks for watching", "ok", "bye", "you", "okay"})) return std::nullopt;
  const auto a = wake::address_of(transcript, settings.wake_word, settings.wake_aliases);
  // The request is filled only when the wake word was found. Otherwise it is empty and the caller
  // has the transcript to work with.
  return Heard{transcript, a.addressed, a.addressed ? a.request : ""};
}

std::optional<Candidate> classify(const std::string& raw) {
  struct Kind {
    const char* kind;
    const char* pattern;
    double confidence;
    bool interject;
    int level;
    const char* response;
  };
  static const std::vector<Kind> kinds{
      {"support_needed", "(?:i'm stuck|i am stuck|i (?:really )?need help|i don'?t know what to do)", 0.92, true, 3,
       "Sounds like you're stuck. Tell me what you're trying to do and I'll cut it smaller."},
      {"running_late", "(?:i'm|i am|we're|we are) (?:running )?late", 0.94, true, 3,
       "If you're running late, I can check what it hits and move things. Want that?"},
      {"forgot_something", "(?:i forgot|i've forgotten|i have forgotten|we forgot)", 0.90, true, 3,
       "What slipped? Tell me and I'll pick it up."},
      {"explicit_memory_request", "(?:remind me|don'?t let me forget|i need to remember)", 0.96, true, 3,
       "I can hold that. Say what and when."},
  };
  static const std::vector<std::pair<const Kind*, std::shared_ptr<privacy::Regex>>> compiled = [] {
    std::vector<std::pair<const Kind*, std::shared_ptr<privacy::Regex>>> v;
    for (const auto& k : kinds)
      v.emplace_back(&k, std::make_shared<privacy::Regex>(std::string("(?<!\\w)") + k.pattern + "(?!\\w)",
                                                         privacy::Regex::Caseless));
    return v;
  }();
  static const privacy::Regex commitment("(?<!\\w)(?:i|we) (?:need|have|must|ought) to(?!\\w)", privacy::Regex::Caseless);
  static const privacy::Regex time_mark(
      "(?<!\\w)(?:(?:today|tomorrow|tonight|this morning|this afternoon|this evening|this week)(?!\\w)|by |before |"
      "after |at \\d|on (?:mon|tue|wed|thu|fri|sat|sun))",
      privacy::Regex::Caseless);
  std::string text;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw.compare(i, 3, "\u2019") == 0) {
      text.push_back('\'');
      i += 2;
    } else {
      text.push_back(raw[i]);
    }
  }
  text = util::collapse(text);
  auto make = [](const std::string& kind, double c, bool interject, int level, const std::string& response) {
    return Candidate{kind, c, interject, level, response, {"ambient_speech_relevant", "ambient_" + kind}};
  };
  try {
    for (const auto& [k, re] : compiled)
      if (re->search(text)) return make(k->kind, k->confidence, k->interject, k->level, k->response);
    if (commitment.search(text)) {
      if (time_mark.search(text))
        return make("time_bound_commitment", 0.82, true, 3,
                    "That sounded like a commitment with a clock on it. Want me to hold it?");
      return make("possible_commitment", 0.68, false, 0, "");
    }
  } catch (...) {
  }
  return std::nullopt;
}

// ---- audio --------------------------------------------------------------------

double modulation(const listen::Frames& frames) {
  constexpr std::size_t SLICE = 320;  // 20 ms at 16 kHz
  // Samples after the last full slice are ignored. Fewer than two slices, that is under 640
  // samples, have no variation to measure and give 0.
  const std::size_t n = frames.size() / SLICE;
  if (n < 2) return 0.0;
  std::vector<double> rms(n);
  for (std::size_t i = 0; i < n; ++i) {
    double sum = 0;
    for (std::size_t j = 0; j < SLICE; ++j) {
      const double s = frames[i * SLICE + j];
      sum += s * s;
    }
    rms[i] = std::sqrt(sum / SLICE);
  }
  std::sort(rms.begin(), rms.end());
  const double median = percentile(rms, 0.5);
  // Digital silence has a median of zero, so this return also avoids a division by zero.
  if (median <= 0) return 0.0;
  // Dividing by the median makes the result independent of volume. Slices at 100, 200, 300, 400
  // and 500 give (460 - 140) / 300, about 1.07, while a steady hum stays near 0.
  return (percentile(rms, 0.9) - percentile(rms, 0.1)) / median;
}

// Loudness is a gate that must be passed first. After that either measure is enough, so a sound
// that scores low on speechiness still counts if its level rises and falls.
bool speech_activity(const listen::Frames& frames, double threshold) {
  if (listen::loudness(frames) < threshold) return false;
  return listen::speechiness(frames) >= 0.5 || modulation(frames) >= 0.3;
}

// Lengths are turned into chunk counts once, and feed counts chunks, not samples, so the chunks
// fed must really be chunk_seconds long. Pre-roll may round to zero, which turns it off; the other
// two are at least one.
Segmenter::Segmenter(double chunk_seconds, double end_silence_seconds, double max_utterance_seconds,
                     double pre_roll_seconds, Active active, double threshold)
    : end_chunks_(chunks(end_silence_seconds, chunk_seconds)),
      max_chunks_(chunks(max_utterance_seconds, chunk_seconds)),
      pre_roll_chunks_(static_cast<std::size_t>(std::max(0.0, std::nearbyint(pre_roll_seconds / chunk_seconds)))),
      active_(std::move(active)),
      threshold_(threshold) {}

std::optional<listen::Frames> Segmenter::feed(const std::optional<listen::Frames>& chunk) {
  if (!chunk) return std::nullopt;
  const bool active = active_ ? active_(*chunk, threshold_) : speech_activity(*chunk, threshold_);
  // An empty current_ means that no utterance is open. Until an active chunk arrives, quiet chunks
  // only pass through the pre-roll, where the oldest falls out first.
  if (current_.empty()) {
    if (!active) {
      if (pre_roll_chunks_ == 0) return std::nullopt;
      pre_roll_.push_back(*chunk);
      while (pre_roll_.size() > pre_roll_chunks_) pre_roll_.erase(pre_roll_.begin());
      return std::nullopt;
    }
    // The utterance begins with the quiet chunks kept from just before it, so a soft first
    // syllable is not cut off. The clear is needed because a moved-from container has no
    // guaranteed content.
    current_ = std::move(pre_roll_);
    pre_roll_.clear();
    current_.push_back(*chunk);
    silent_ = 0;
  } else {
    current_.push_back(*chunk);
    // Counts silent chunks in a row, so a short pause does not end the sentence. The trailing
    // silence stays part of the utterance.
    silent_ = active ? 0 : silent_ + 1;
  }
  // The length limit includes the pre-roll and can cut in the middle of speech. The next active
  // chunk then opens a new utterance with no pre-roll.
  if (silent_ >= end_chunks_ || current_.size() >= max_chunks_) {
    listen::Frames out;
    for (const auto& c : current_) out.insert(out.end(), c.begin(), c.end());
    current_.clear();
    silent_ = 0;
    return out;
  }
  return std::nullopt;
}

void Segmenter::reset() {
  pre_roll_.clear();
  current_.clear();
  silent_ = 0;
}

// ---- status -------------------------------------------------------------------

json runtime_status() {
  // Everything is read under one lock, so counters, state and times belong to the same moment. A
  // time that is still empty means the event has not happened yet.
  std::lock_guard lock(g_status_mu);
  const auto& s = g_status;
  return json{{"enabled", s.enabled},
              {"state", s.state},
              {"captured_chunks", s.captured_chunks},
              {"completed_utterances", s.completed_utterances},
              {"transcriptions", s.transcriptions},
              {"relevant_observations", s.relevant_observations},
              {"interjections", s.interjections},
              {"dropped_utterances", s.dropped_utterances},
              {"failures", s.failures},
              {"last_audio_at", s.last_audio_at},
              {"last_utterance_at", s.last_utterance_at},
              {"last_transcription_at", s.last_transcription_at},
              {"last_relevant_at", s.last_relevant_at},
              {"last_interjection_at", s.last_interjection_at},
              {"last_error", s.last_error},
              {"activity", s.activity},
              {"activity_at", s.activity_at}};
}

void note_relevant() {
  std::lock_guard lock(g_status_mu);
  ++g_status.relevant_observations;
  g_status.last_relevant_at = now_text();
}

void note_interjection() {
  std::lock_guard lock(g_status_mu);
  ++g_status.interjections;
  g_status.last_interjection_at = now_text();
}

void set_activity(const std::string& activity, bool stop) {
  std::lock_guard lock(g_status_mu);
  set_activity_locked(activity, stop);
}

namespace {
std::mutex g_clock_mu;
std::function<std::chrono::steady_clock::time_point()> g_clock;
// The replacement clock runs while g_clock_mu is held, so it must not call set_clock_for_testing
// itself.
std::chrono::steady_clock::time_point steady_now() {
  std::lock_guard lock(g_clock_mu);
  return g_clock ? g_clock() : std::chrono::steady_clock::now();
}
}  // namespace

void set_clock_for_testing(std::function<std::chrono::steady_clock::time_point()> now) {
  std::lock_guard lock(g_clock_mu);
  g_clock = std::move(now);
}

void reset_status_for_testing() {
  std::lock_guard lock(g_status_mu);
  g_status = Status{};
}

// ---- monitor ------------------------------------------------------------------

struct Monitor::Shared {
  VoiceSettings settings;
  OnHeard on_heard;
  Transcriber transcriber;
  // Used only by the capture thread once the threads run, so it needs no lock.
  std::unique_ptr<Segmenter> segmenter;
  std::shared_ptr<listen::Microphone> mic;
  // Guards stop and queue. The condition variable signals a change in either of them.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<listen::Frames> queue;
  bool stop = false;
  std::thread capture, transcribe;

  bool stopped() {
    std::lock_guard lock(mu);
    return stop;
  }
  // Sleeps, but wakes at once on stop. The microphone gets this as its way of pausing, so close
  // does not have to sit out a long wait. A notify for new audio wakes it too, but the predicate
  // sends it back to sleep.
  void wait(double seconds) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return stop; });
  }

  void capture_loop() {
    ::pthread_setname_np(::pthread_self(), "kavio-ambient-capture");
    while (!stopped()) {
      try {
        const auto chunk = mic->read_next(CHUNK_SECONDS, [this](double s) { wait(s); });
        if (stopped()) break;
        if (!chunk) continue;
        {
          std::lock_guard lock(g_status_mu);
          ++g_status.captured_chunks;
          g_status.last_audio_at = now_text();
        }
        // Audio that arrives while Kavio itself is speaking is thrown away, and so is a
        // half-finished utterance, so that its own voice is not transcribed as something it heard.
        if (listen::is_speaking()) {
          segmenter->reset();
          continue;
        }
        // Taken before feed so that the start of an utterance can be seen as a change and reported
        // once, not on each chunk.
        const bool was = segmenter->in_utterance();
        auto done = segmenter->feed(chunk);
        if (!was && segmenter->in_utterance()) set_activity("hearing", stopped());
        if (done) {
          {
            std::lock_guard lock(g_status_mu);
            ++g_status.completed_utterances;
            g_status.last_utterance_at = now_text();
            // Passes false instead of calling stopped(), which would lock mu while g_status_mu is
            // held, the reverse of the order used a few lines below.
            set_activity_locked("processing", false);
          }
          std::lock_guard lock(mu);
          // When the transcriber falls behind, the newest utterance is dropped and counted, and
          // the ones already waiting keep their place.
          if (queue.size() >= QUEUE_DEPTH) {
            std::lock_guard s(g_status_mu);
            ++g_status.dropped_utterances;
          } else {
            queue.push_back(std::move(*done));
            cv.notify_all();
          }
        }
      } catch (const std::exception& e) {
        // The loop goes on after an exception; one failed read only marks the status degraded.
        latch(kind_of(e), stopped());
      } catch (...) {
        latch("unknown", stopped());
      }
    }
  }

  void transcribe_loop() {
    ::pthread_setname_np(::pthread_self(), "kavio-ambient-transcribe");
    std::string last_text;
    std::chrono::steady_clock::time_point last_at{};
    while (!stopped()) {
      try {
        listen::Frames utterance;
        {
          std::unique_lock lock(mu);
          cv.wait_for(lock, std::chrono::duration<double>(CHUNK_SECONDS), [&] { return stop || !queue.empty(); });
          if (stop) break;
          if (queue.empty()) continue;
          // Moved out under the lock, so the slow transcription below runs without it and the
          // capture thread can keep queueing.
          utterance = std::move(queue.front());
          queue.pop_front();
        }
        const auto wav = listen::frames_to_wav(utterance);
        if (!wav) continue;
        const std::string text = transcriber ? transcriber(*wav) : stt::transcribe_bytes(*wav, ".wav");
        // A stop that came during transcription discards the text, so on_heard is not called for
        // it.
        if (stopped()) break;
        const auto heard = interpret(text, settings);
        {
          std::lock_guard lock(g_status_mu);
          ++g_status.transcriptions;
          g_status.last_transcription_at = now_text();
        }
        if (!heard) {
          set_activity("listening", stopped());
          continue;
        }
        const std::string key = util::ascii_lower(heard->transcript);
        const auto now = steady_now();
        // The same sentence again within the window is ignored. A skipped repeat does not renew
        // last_at, so the window runs from the last delivery and a sentence repeated without pause
        // gets through again later. Case is ignored, but different punctuation makes a different
        // key.
        if (!last_text.empty() && key == last_text &&
            now - last_at < std::chrono::duration<double>(REPEAT_WINDOW_SECONDS)) {
          set_activity("listening", stopped());
          continue;
        }
        // Runs on this thread with no lock held, so a slow handler delays later transcriptions. If
        // it throws, last_text is not updated and a repeat is delivered again.
        if (on_heard) on_heard(*heard);
        last_text = key;
        last_at = now;
        std::lock_guard lock(g_status_mu);
        // A delivered sentence is what lifts the degraded state. Filler and repeats do not get
        // this far, and a monitor that has been stopped stays stopped.
        if (g_status.state != "stopped" && g_status.state != "off") {
          g_status.last_error = "";
          g_status.state = "listening";
          g_status.activity = "listening";
          g_status.activity_at = now_text();
        }
      } catch (const std::exception& e) {
        latch(kind_of(e), stopped());
      } catch (...) {
        latch("unknown", stopped());
      }
    }
  }
};

Monitor::Monitor(VoiceSettings settings, OnHeard on_heard, std::shared_ptr<listen::Microphone> mic,
                 Transcriber transcriber, std::unique_ptr<Segmenter> segmenter)
    : shared_(std::make_shared<Shared>()), mic_(mic) {
  shared_->settings = std::move(settings);
  shared_->on_heard = std::move(on_heard);
  shared_->transcriber = std::move(transcriber);
  const double threshold = shared_->settings.ambient_threshold;
  shared_->segmenter = segmenter ? std::move(segmenter)
                                 : std::make_unique<Segmenter>(CHUNK_SECONDS, END_SILENCE_SECONDS,
                                                               MAX_UTTERANCE_SECONDS, PRE_ROLL_SECONDS,
                                                               Segmenter::Active{}, threshold);
  shared_->mic = std::move(mic);
  // Each thread holds its own reference to the shared state, so that state lasts until the loops
  // have returned. All fields are filled in before this point because the loops read settings,
  // microphone and callbacks without a lock.
  auto s = shared_;
  shared_->capture = std::thread([s] { s->capture_loop(); });
  shared_->transcribe = std::thread([s] { s->transcribe_loop(); });
}

Monitor::~Monitor() { close(); }

// May be called twice, as the destructor calls it again; the second call finds stop set and the
// capture thread already joined. It must not be called from on_heard, because the transcribe
// thread would then be joining itself.
void Monitor::close() {
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->stop && !shared_->capture.joinable()) return;
    shared_->stop = true;
    shared_->cv.notify_all();
  }
  // The lock has been released by now, since both loops need mu to see the stop flag. Joining
  // under it would hang.
  if (shared_->capture.joinable()) shared_->capture.join();
  if (shared_->transcribe.joinable()) shared_->transcribe.join();
  // Written after the joins, so neither loop can change the status afterwards. The microphone is
  // closed last, when nobody reads from it any more.
  set_state(false, "stopped", "stopped", "", false);
  if (mic_) mic_->close();
}

// A null result means nothing is listening. The status tells the reason: "off" by setting,
// "unavailable" for a device that does not respond, or "failed" for any other microphone trouble.
std::unique_ptr<Monitor> start(const VoiceSettings& settings, OnHeard on_heard, std::shared_ptr<listen::Microphone> mic,
                               Transcriber transcriber, std::unique_ptr<Segmenter> segmenter) {
  if (!settings.ambient_listening) {
    set_state(false, "off", "off", "", false);
    return nullptr;
  }
  if (!mic) mic = listen::shared_microphone();
  if (!mic || !mic->is_open()) {
    if (listen::last_open_failure() == listen::DEVICE_UNRESPONSIVE)
      set_state(true, "unavailable", "unavailable", "audio_device_unresponsive", true);
    else
      set_state(true, "failed", "error", "microphone_unavailable", true);
    return nullptr;
  }
  // Must come before the threads start. Latch ignores failures while enabled is false, and setting
  // the state afterwards could wipe out an early failure.
  set_state(true, "listening", "listening", "", false);
  return std::make_unique<Monitor>(settings, std::move(on_heard), std::move(mic), std::move(transcriber),
                                   std::move(segmenter));
}

}  // namespace kavio::voice::ambient
