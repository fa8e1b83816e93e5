/*
 * Decides whether speech picked up during playback is a real interruption. The watch loop reads
 * frames, drops quiet or unspeechlike ones, transcribes the rest and asks for a verdict, which
 * needs a known phrase and too little word overlap with the spoken text to be an echo. The first
 * accepted phrase is reported and ends the loop.
 */
#include "voice/barge.hpp"

#include <algorithm>
#include <iostream>
#include <set>

#include "privacy/regex.hpp"
#include "voice/stt.hpp"
#include "voice/failure_line.hpp"
#include "util/text.hpp"

namespace kavio::voice::barge {
namespace {

// Splits at every byte that is not an ASCII letter or digit, so "Don't stop" gives don, t, stop.
std::vector<std::string> words_az(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  for (char ch : text) {
    char c = (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      cur.push_back(c);
    } else if (!cur.empty()) {
      out.push_back(std::move(cur));
      // A moved-from string has no guaranteed content, so it is emptied before the next word.
      cur.clear();
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

const privacy::Regex& phrase_pattern() {
  static const privacy::Regex re = [] {
    auto phrases = BARGE_PHRASES();
    // Alternation takes the first branch that fits, so longer phrases go first; otherwise "stop
    // talking" would be reported as "stop".
    std::sort(phrases.begin(), phrases.end(), [](const std::string& a, const std::string& b) {
      return a.size() != b.size() ? a.size() > b.size() : a < b;
    });
    std::string alt;
    for (const auto& p : phrases) {
      if (!alt.empty()) alt += '|';
      alt += privacy::regex_literal(p);
    }
    // The lookarounds demand whole words: "stopped" and "nonstop" do not match "stop".
    return privacy::Regex("(?<!\\w)(?:" + alt + ")(?!\\w)", privacy::Regex::Caseless);
  }();
  return re;
}

}  // namespace

const std::vector<std::string>& BARGE_PHRASES() {
  static const std::vector<std::string> v{"stop",       "wait",       "hold on",       "hang on",  "pause",   "one sec",
                                          "hold up",    "kavio stop", "actually wait", "shut up",  "be quiet", "quiet",
                                          "stop talking", "stop it",  "shut it",       "enough",   "shush"};
  return v;
}

std::string match_phrase(const std::string& heard) {
  privacy::Match m;
  try {
    if (!phrase_pattern().search(heard, m)) return "";
  } catch (...) {
    return "";
  }
  std::string out(m.str());
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Measures the share of heard words, repeats included, that also occur in the spoken text. Against
// "the bus will stop here", "stop here please" shares 2 of 3 (0.67) and is an echo, while "stop
// now" shares 1 of 2 (0.5) and is not. No words at all counts as an echo, which also avoids
// dividing by zero.
bool is_echo(const std::string& heard, const std::string& spoken) {
  const auto h = words_az(heard);
  if (h.empty()) return true;
  const auto s = words_az(spoken);
  const std::set<std::string> said(s.begin(), s.end());
  const auto shared = std::count_if(h.begin(), h.end(), [&](const std::string& w) { return said.count(w) > 0; });
  return double(shared) / double(h.size()) >= ECHO_OVERLAP;
}

std::string heard_interrupt(const std::string& heard, const std::string& spoken) {
  const std::string phrase = match_phrase(heard);
  if (phrase.empty() || is_echo(heard, spoken)) return "";
  return phrase;
}

void watch(const std::string& spoken, const std::function<bool()>& stopped,
           const std::function<void(const std::string&)>& on_barge, std::shared_ptr<listen::Microphone> mic,
           listen::Transcriber transcriber, double interval) {
  try {
    if (!mic) mic = listen::shared_microphone();
  } catch (const std::exception& e) {
    std::cerr << "quendo: barge-in could not listen: " << voice::failure_kind(e) << "\n";
    return;
  }
  if (!mic) return;
  try {
    int dead = 0;
    while (!stopped()) {
      const auto frames = mic->read_next(interval);
      // Playback may have ended during the read, and sound from after the clip must not count as
      // an interruption.
      if (stopped()) return;
      if (!frames) {
        // Only consecutive empty reads add up, since a good read resets the count; the third in a
        // row ends the watch.
        if (++dead >= MAX_DEAD_READS) return;
        continue;
      }
      dead = 0;
      if (listen::loudness(*frames) < MIN_LOUDNESS || listen::speechiness(*frames) < MIN_SPEECHINESS) continue;
      const auto wav = listen::frames_to_wav(*frames);
      if (!wav) continue;
      const std::string heard =
          util::trim(transcriber ? transcriber(*wav) : stt::transcribe_bytes(*wav, ".wav"));
      const std::string phrase = heard_interrupt(heard, spoken);
      if (!phrase.empty()) {
        on_barge(phrase);
        return;
      }
    }
  } catch (const std::exception& e) {
    std::cerr << "quendo: barge-in listener error: " << voice::failure_kind(e) << "\n";
  } catch (...) {
    std::cerr << "quendo: barge-in listener error: unknown\n";
  }
}

bool available() { return listen::available(); }

}  // namespace kavio::voice::barge
