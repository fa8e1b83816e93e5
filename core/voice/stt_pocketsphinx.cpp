// The process's recogniser: pocketsphinx over a model folder laid out as
// Debian's pocketsphinx-en-us (or the owner's voice.stt_model folder), with
// the wake word and its aliases joining the dictionary and an optional JSGF
// grammar (voice.stt_grammar) in place of the general language model.
// pocketsphinx writes lower-case words without punctuation; the adapter fills
// the filter's evidence from its segment iterator and writes the transcript
// in sentence case, so the lone-lower-case rule reads as for a recogniser
// that capitalises.
#include <pocketsphinx.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "util/errors.hpp"
#include "voice/engine_libs.hpp"
#include "voice/stt.hpp"
#include "voice/tts.hpp"
#include "voice/wake.hpp"
#include "voice/failure_line.hpp"
#include "util/text.hpp"

namespace kavio::voice::stt {
namespace {

namespace fs = std::filesystem;

#ifndef KAVIO_POCKETSPHINX_MODEL
#define KAVIO_POCKETSPHINX_MODEL "/usr/share/pocketsphinx/model/en-us"
#endif

fs::path acoustic(const fs::path& dir) { return dir / "en-us"; }
fs::path language_model(const fs::path& dir) { return dir / "en-us.lm.bin"; }
fs::path dictionary(const fs::path& dir) { return dir / "cmudict-en-us.dict"; }

// Of the acoustic model only the mdef file is looked for, so ps_init() can still refuse a folder
// that passes here. An unreadable path counts as absent and does not throw.
bool model_present(const fs::path& dir) {
  std::error_code ec;
  return fs::is_regular_file(acoustic(dir) / "mdef", ec) && fs::is_regular_file(language_model(dir), ec) &&
         fs::is_regular_file(dictionary(dir), ec);
}

// Words the recogniser emits that are not speech: sentence marks and silence
// (<s>, </s>, <sil>), fillers and noise ([NOISE], +breath+) and the null
// transitions of a grammar's optional branches ("(null)", "(NULL)").
bool is_silence(const std::string& w) {
  // A grammar's "(null)" arrives here whole, because base_word() cuts only at a parenthesis after
  // the first character.
  return w.empty() || w.front() == '<' || w.front() == '[' || w.front() == '+' || w.front() == '(';
}

// "read(2)" is the second pronunciation of "read".
std::string base_word(std::string w) {
  const auto paren = w.find('(');
  if (paren != std::string::npos && paren > 0 && w.back() == ')') w.erase(paren);
  return w;
}

// Owns one decoder and its configuration. recognise() takes that decoder through an utterance
// without a lock, so two calls on one object must not overlap. Copying is deleted because the
// destructor frees both raw pointers.
class Pocketsphinx : public Recogniser {
 public:
  // Library, model and grammar file are checked before anything is allocated. Once config_ and ps_
  // exist, a throw must free them by hand, since the destructor does not run when the constructor
  // throws. A name the dictionary lacks also makes this wait for the speech worker, through
  // tts::phonemes().
  explicit Pocketsphinx(const PocketsphinxSettings& s) : names_(s.names) {
    const fs::path dir = s.model_dir.empty() ? fs::path(KAVIO_POCKETSPHINX_MODEL) : fs::path(s.model_dir);
    if (!pocketsphinx_library().available())
      throw util::DomainError("voice_unavailable", "Local speech recogniser is unavailable", false,
                              pocketsphinx_library().load_error());
    if (!model_present(dir)) throw util::DomainError("voice_unavailable", "Bundled speech recognition model is missing");
    std::string grammar;
    if (!s.grammar.empty()) {
      std::error_code ec;
      grammar = fs::absolute(s.grammar, ec).string();
      if (ec || !fs::is_regular_file(grammar, ec))
        throw util::DomainError("voice_unavailable", "Speech grammar file is missing");
    }
    // -bestpath makes the decoder search its word lattice, the source of the posteriors that
    // recognise() turns into avg_logprob. The general language model is loaded even when a grammar
    // will take its place.
    std::vector<std::string> args{"-hmm",   acoustic(dir).string(), "-lm",    language_model(dir).string(),
                                  "-dict",  dictionary(dir).string(), "-logfn", "/dev/null",
                                  "-bestpath", "yes"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    config_ = cmd_ln_parse_r(nullptr, ps_args(), static_cast<int32>(argv.size()), argv.data(), 1);
    if (!config_) throw std::runtime_error("the speech recogniser refused its settings");
    ps_ = ps_init(config_);
    if (!ps_) {
      cmd_ln_free_r(config_);
      throw std::runtime_error("the speech recogniser did not load its model");
    }
    // Names go in before the grammar is compiled, because a grammar that mentions a word the
    // dictionary lacks does not load.
    add_names();
    if (!grammar.empty()) {
      if (ps_set_jsgf_file(ps_, "owner_grammar", grammar.c_str()) != 0 || ps_set_search(ps_, "owner_grammar") != 0) {
        ps_free(ps_);
        cmd_ln_free_r(config_);
        throw util::DomainError("voice_unavailable", "Speech grammar file does not load");
      }
    }
  }
  ~Pocketsphinx() override {
    ps_free(ps_);
    cmd_ln_free_r(config_);
  }
  Pocketsphinx(const Pocketsphinx&) = delete;
  Pocketsphinx& operator=(const Pocketsphinx&) = delete;

  Result recognise(const std::vector<std::int16_t>& samples) override {
    Result out;
    // Empty audio, no hypothesis and nothing but fillers all give the same result: a segment list
    // that is present but empty, and empty text.
    out.segments = std::vector<Segment>{};
    if (samples.empty()) return out;
    if (ps_start_utt(ps_) < 0) throw std::runtime_error("the speech recogniser did not start");
    // The flags say that the search is not skipped (0) and that this block is the whole utterance
    // (1), so samples must hold the complete recording.
    if (ps_process_raw(ps_, samples.data(), samples.size(), 0, 1) < 0) {
      // Closes the utterance, so that the next recognise() can start one on the same decoder.
      ps_end_utt(ps_);
      throw std::runtime_error("the speech recogniser failed on the audio");
    }
    if (ps_end_utt(ps_) < 0) throw std::runtime_error("the speech recogniser did not finish");
    int32 score = 0;
    if (!ps_get_hyp(ps_, &score)) return out;
    ps_get_prob(ps_);  // fills the words' posteriors
    logmath_t* lmath = ps_get_logmath(ps_);
    std::vector<std::string> words;
    double logprob_sum = 0;
    int first = -1, last = -1, word_frames = 0;
    // The iterator frees itself when ps_seg_next() reaches the end; leaving this loop early would
    // need ps_seg_free().
    for (ps_seg_t* seg = ps_seg_iter(ps_); seg; seg = ps_seg_next(seg)) {
      const char* w = ps_seg_word(seg);
      const std::string word = w ? base_word(w) : "";
      if (is_silence(word)) continue;
      int sf = 0, ef = 0;
      ps_seg_frames(seg, &sf, &ef);
      int32 ascr = 0, lscr = 0, lback = 0;
      const int32 post = ps_seg_prob(seg, &ascr, &lscr, &lback);
      // Posteriors come in the decoder's own log base and become natural logs, capped at 0, the
      // log of certainty. Posteriors of 0.5 and 0.25 give -0.69 and -1.39, a mean of -1.04, which
      // is under LOGPROB_BELOW.
      logprob_sum += std::min(0.0, logmath_log_to_ln(lmath, post));
      if (first < 0) first = sf;
      last = std::max(last, ef);
      word_frames += std::max(0, ef - sf + 1);
      words.push_back(util::ascii_lower(word));
    }
    if (words.empty()) return out;
    Segment s;
    s.text = sentence_case(words, names_);
    s.avg_logprob = logprob_sum / double(words.size());
    const int span = last - first + 1;
    // The share of frames from the first word to the last that no word covers. Words at frames 10
    // to 29 and 90 to 109, bounds included, cover 40 of 100 frames, which gives 0.6. Silence
    // before the first word or after the last does not count.
    s.no_speech_prob = span > 0 ? std::clamp(1.0 - double(word_frames) / double(span), 0.0, 1.0) : 1.0;
    s.compression_ratio = compression_ratio(s.text);
    out.text = s.text;
    out.segments->push_back(std::move(s));
    return out;
  }

 private:
  void add_names() {
    for (const auto& name : names_) {
      if (name.empty() || name.find(' ') != std::string::npos) continue;
      if (char* known = ps_lookup_word(ps_, name.c_str())) {
        std::free(known);
        continue;
      }
      std::string phones;
      try {
        phones = phones_from_mnemonics(tts::phonemes(name));
      } catch (const std::exception& e) {
        std::cerr << "quendo: no pronunciation for the wake name: " << voice::failure_kind(e) << "\n";
        continue;
      }
      if (phones.empty() || ps_add_word(ps_, name.c_str(), phones.c_str(), 1) < 0)
        std::cerr << "quendo: the wake name did not join the recogniser's dictionary\n";
    }
  }

  std::vector<std::string> names_;
  cmd_ln_t* config_ = nullptr;
  ps_decoder_t* ps_ = nullptr;
};

}  // namespace

// Takes the longest match from left to right: "h@l'oU" becomes "HH AH L OW", with the stress mark
// passed over. Bytes that start no entry are dropped, and a text of nothing else gives "", which
// add_names() treats as no pronunciation.
std::string phones_from_mnemonics(std::string_view mnemonics) {
  // The engine's ASCII mnemonics (US English) in the acoustic model's phones.
  static const std::vector<std::pair<std::string, std::string>> table = [] {
    std::vector<std::pair<std::string, std::string>> t{
        {"aI@", "AY ER"}, {"aI", "AY"}, {"aU", "AW"}, {"a#", "AH"}, {"a", "AE"}, {"A:", "AA"}, {"A@", "AA R"},
        {"A", "AA"},      {"0", "AA"},  {"O:", "AO"}, {"O@", "AO R"}, {"OI", "OY"}, {"O", "AO"}, {"oU", "OW"},
        {"o@", "AO R"},   {"o", "OW"},  {"e@", "EH R"}, {"eI", "EY"}, {"E", "EH"}, {"e", "EH"}, {"i@3", "IH R"},
        {"i@", "IY ER"},  {"i:", "IY"}, {"i", "IY"},  {"I#", "IH"}, {"I2", "IH"}, {"I", "IH"}, {"@L", "AH L"},
        {"@", "AH"},      {"3:", "ER"}, {"3", "ER"},  {"V", "AH"},  {"U@", "UH R"}, {"u:", "UW"}, {"U", "UH"},
        {"u", "UW"},      {"tS", "CH"}, {"dZ", "JH"}, {"t#", "T"},  {"d#", "D"},  {"b", "B"},  {"d", "D"},
        {"D", "DH"},      {"f", "F"},   {"g", "G"},   {"h", "HH"},  {"j", "Y"},   {"k", "K"},  {"l", "L"},
        {"m", "M"},       {"n", "N"},   {"N", "NG"},  {"p", "P"},   {"r", "R"},   {"R", "R"},  {"s", "S"},
        {"S", "SH"},      {"t", "T"},   {"T", "TH"},  {"v", "V"},   {"w", "W"},   {"x", "K"},  {"z", "Z"},
        {"Z", "ZH"},      {"*", "T"}};
    // Longer mnemonics must be tried first, or "oU" would be read as "o" and a stray "U".
    std::stable_sort(t.begin(), t.end(), [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    return t;
  }();
  std::string out;
  std::size_t i = 0;
  while (i < mnemonics.size()) {
    bool hit = false;
    for (const auto& [from, to] : table) {
      if (mnemonics.compare(i, from.size(), from) == 0) {
        if (!out.empty()) out += ' ';
        out += to;
        i += from.size();
        hit = true;
        break;
      }
    }
    if (!hit) ++i;  // stress, length and pause marks, blanks
  }
  return out;
}

std::string sentence_case(const std::vector<std::string>& words, const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string w = words[i];
    const bool name = std::find(names.begin(), names.end(), w) != names.end();
    if (!w.empty() && (i == 0 || name || w == "i" || w.rfind("i'", 0) == 0) && w[0] >= 'a' && w[0] <= 'z')
      w[0] = static_cast<char>(w[0] - 'a' + 'A');
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// Repetition packs well, so a looping transcript scores high: 300 bytes packed into 100 give 3.0,
// over COMPRESSION_ABOVE. Very short texts can fall below 1, because zlib adds a header and
// checksum. A zlib failure gives 0.
double compression_ratio(std::string_view text) {
  if (text.empty()) return 0.0;
  uLongf size = compressBound(static_cast<uLong>(text.size()));
  std::vector<Bytef> buf(size);
  if (compress2(buf.data(), &size, reinterpret_cast<const Bytef*>(text.data()), static_cast<uLong>(text.size()), 9) !=
          Z_OK ||
      size == 0)
    return 0.0;
  return double(text.size()) / double(size);
}

PocketsphinxSettings pocketsphinx_settings(const VoiceSettings& settings) {
  PocketsphinxSettings s;
  s.model_dir = settings.stt_model;
  s.grammar = settings.stt_grammar;
  if (!settings.wake_word.empty()) {
    s.names.push_back(settings.wake_word);
    for (const auto& a : settings.wake_aliases)
      if (std::find(s.names.begin(), s.names.end(), a) == s.names.end()) s.names.push_back(a);
  }
  return s;
}

// Picks the folder as the constructor does and must stay in step with it. The grammar is not
// looked at, so make_pocketsphinx() can still throw after this returns true.
bool pocketsphinx_available(const PocketsphinxSettings& s) {
  const fs::path dir = s.model_dir.empty() ? fs::path(KAVIO_POCKETSPHINX_MODEL) : fs::path(s.model_dir);
  return pocketsphinx_library().available() && model_present(dir);
}

std::unique_ptr<Recogniser> make_pocketsphinx(const PocketsphinxSettings& s) {
  return std::make_unique<Pocketsphinx>(s);
}

}  // namespace kavio::voice::stt
