#include "privacy/scrub.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>


#include "privacy/regex.hpp"
#include "privacy/text.hpp"
#include "privacy/vault_match.hpp"

namespace kavio::privacy {

namespace {

const std::string W = WORD_CLASS;
// A word boundary: a word character on exactly one side.
const std::string B = "(?:(?<=" + W + ")(?!" + W + ")|(?<!" + W + ")(?=" + W + "))";

const Regex& coords_re() {
  static const Regex re(B + "-?\\d{1,3}\\.\\d{4,},\\s*-?\\d{1,3}\\.\\d{4,}" + B);
  return re;
}
const Regex& email_re() {
  static const Regex re("[\\p{L}\\p{N}_.+\\-]*@[\\p{L}\\p{N}_\\-]+\\.[\\p{L}\\p{N}_.]+" + B);
  return re;
}
const Regex& phone_re() {
  static const Regex re(B + "(?:\\+?\\d[\\s\\-().]?){7,15}" + B);
  return re;
}
const Regex& date_like_re() {
  static const Regex re(B + "(?:19|20)\\d{2}[\\-/]\\d{1,2}[\\-/]\\d{1,2}(?:[ T]\\d{1,2})?" + B);
  return re;
}

bool all_digits(std::string_view s) {
  auto cps = decode(s);
  if (cps.empty()) return false;
  // Decimal digits of any script count, as a pattern's \d would.
  return std::all_of(cps.begin(), cps.end(), is_decimal_digit);
}

}  // namespace

LeakError::LeakError(std::size_t length)
    : std::runtime_error("Vault string would leak (len=" + std::to_string(length) + "). Payload blocked."),
      length_(length) {}

// ---- Scrubber --------------------------------------------------------------

// Besides its comparison form, a surface of several words is entered with
// its words written together ("AnnaBerg", "Anna<zero-width space>Berg",
// "BergAnna"), and the name matcher takes the other orders, separators and
// short forms; the leak check enters secrets the same way. The alias
// replaces the whole written span.
Scrubber::Scrubber(const ReplacementTable& table, const std::vector<bool>& person)
    : automaton_(std::make_unique<SurfaceAutomaton>()), names_(std::make_unique<NameMatcher>()) {
  struct Kept {
    std::string form, fold;
    std::vector<std::string> joined;
    const std::string* alias;
  };
  const bool joins = !legacy_comparison();
  // The length rules of a surface hold for its joined shape too.
  auto too_short = [](std::string_view s) {
    const std::size_t n = char_count(s);
    return n < 2 || (n < 7 && all_digits(s));
  };
  std::vector<Kept> kept;
  kept.reserve(table.size());
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto& [surface, alias] = table[i];
    const std::string s = visible_form(surface);
    if (too_short(s)) continue;
    ValueForms v = value_forms(s);
    if (v.form.empty()) continue;
    std::vector<std::string> joined;
    if (joins)
      for (auto& j : v.joined)
        if (!too_short(j)) joined.push_back(std::move(j));
    bytes += v.form.size();
    for (const auto& j : joined) bytes += j.size();
    if (!v.words.empty()) {
      name_alias_.push_back(alias);
      names_->add(v.words, static_cast<std::uint32_t>(name_alias_.size() - 1), i < person.size() && person[i]);
    }
    kept.push_back({std::move(v.form), casefold(s), std::move(joined), &alias});
  }
  automaton_->reserve(bytes);
  auto enter = [this](const std::string& form, const std::string& alias, bool several) {
    const std::uint32_t p = automaton_->add(form);
    if (p >= by_form_.size()) {
      by_form_.resize(p + 1);
      several_words_.resize(p + 1);
    }
    by_form_[p] = alias;
    several_words_[p] = several;
  };
  // Joined shapes first, so that a surface written that way for real keeps
  // its own alias.
  for (const auto& k : kept)
    for (const auto& j : k.joined) enter(j, *k.alias, true);
  for (auto& k : kept) {
    // A later entry with the same key replaces an earlier one: among
    // entities sharing a surface the one read last wins.
    lookup_[std::move(k.fold)] = *k.alias;
    enter(k.form, *k.alias, !k.joined.empty());
  }
  surfaces_ = kept.size();
  automaton_->build();
}

Scrubber::Scrubber(Scrubber&&) noexcept = default;
Scrubber& Scrubber::operator=(Scrubber&&) noexcept = default;
Scrubber::~Scrubber() = default;

std::string Scrubber::replace_vault(std::string_view text) const {
  // An empty vault matches nothing: the normalised text, without the view.
  if (automaton_->size() == 0 && names_->empty()) return _norm(text);
  // A name spelled out letter by letter is replaced in the text read
  // together; the spelled runs of such a text go out written together.
  bool hint = false;
  std::string out = replace_in(text, nullptr, &hint);
  if (hint) {
    const std::string spelled = despelled(text);
    bool hit = false;
    if (!spelled.empty())
      if (std::string joined = replace_in(spelled, &hit, nullptr); hit) return joined;
  }
  return out;
}

std::string Scrubber::replace_in(std::string_view text, bool* hit, bool* spelled_hint) const {
  const FoldedView view(text);
  const std::string& norm = view.normalised();
  struct Hit {
    std::size_t kb, ke, nb, ne, nb_value;   // nb_value: start of the value without prefix marks
    const std::string* alias;               // null: looked up by the written surface
    std::uint32_t pattern;
  };
  std::vector<Hit> hits;
  automaton_->scan(view.key(), [&](std::uint32_t p, std::size_t end) {
    Hit h{end - automaton_->length(p), end, 0, 0, 0, nullptr, p};
    if (!view.whole_word(h.kb, h.ke, &h.nb, &h.ne)) return;
    h.nb_value = h.nb;
    if (several_words_[p]) view.take_prefix_marks(h.kb, h.nb);
    hits.push_back(h);
  });
  std::vector<NameMatcher::Find> finds;
  names_->scan(view, finds);
  for (const auto& f : finds) hits.push_back({f.kb, f.ke, f.nb, f.ne, f.nb, &name_alias_[f.payload], 0});
  if (spelled_hint && !legacy_comparison()) *spelled_hint = view.spelled_hint();
  if (hits.empty()) return norm;
  if (hit) *hit = true;
  // Leftmost first, then the longest at that place; one pass, so an alias
  // written here is never matched again.
  std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
    return a.kb != b.kb ? a.kb < b.kb : a.ke > b.ke;
  });
  std::string out;
  out.reserve(norm.size());
  std::size_t key_pos = 0, copied = 0;
  for (const Hit& h : hits) {
    if (h.kb < key_pos) continue;
    out.append(norm, copied, h.nb - copied);
    if (h.alias) {
      out += *h.alias;
    } else {
      const std::string matched =
          casefold(visible_form(std::string_view(norm).substr(h.nb_value, h.ne - h.nb_value)));
      auto it = lookup_.find(matched);
      out += it != lookup_.end() ? it->second : by_form_[h.pattern];
    }
    copied = h.ne;
    key_pos = h.ke;
  }
  out.append(norm, copied, std::string::npos);
  return out;
}

std::string Scrubber::operator()(std::string_view text) const { return apply_masks(replace_vault(text)); }

// ---- Masks -----------------------------------------------------------------

std::string mask_coords(std::string_view text) { return coords_re().replace(valid_utf8(text), COORDS_TOKEN); }

std::string mask_emails(std::string_view text) { return email_re().replace(valid_utf8(text), EMAIL_TOKEN); }

std::string mask_phones(std::string_view text) {
  return phone_re().replace(valid_utf8(text), [](const Match& m) {
    std::string run(m.str());
    // Dates and date-times look like digit runs too; they are not numbers to hide.
    if (date_like_re().search(run)) return run;
    return std::string(PHONE_TOKEN);
  });
}

namespace {

// Whether a phone run could be in s: the pattern needs seven digits, and a
// digit is an ASCII one or (under Unicode classes) some non-ASCII character,
// so each lead byte from 0xC0 counts as one.
bool may_hold_phone(std::string_view s) {
  int digits = 0;
  for (const char c : s)
    if ((c >= '0' && c <= '9') || static_cast<unsigned char>(c) >= 0xC0)
      if (++digits >= 7) return true;
  return false;
}

}  // namespace

// As mask_phones(mask_emails(mask_coords(text))); a mask whose pattern needs a
// character the text lacks (coordinates a ',', an address an '@', a phone
// seven digits) leaves it as it is and is not run.
std::string apply_masks(std::string_view text) {
  std::string out = valid_utf8(text);
  if (out.find(',') != std::string::npos) out = coords_re().replace(out, COORDS_TOKEN);
  if (out.find('@') != std::string::npos) out = email_re().replace(out, EMAIL_TOKEN);
  if (may_hold_phone(out)) out = mask_phones(out);
  return out;
}

// ---- Leak check ------------------------------------------------------------

LeakChecker::LeakChecker(const std::vector<std::string>& secrets, const std::vector<bool>& person)
    : automaton_(std::make_unique<SurfaceAutomaton>()), names_(std::make_unique<NameMatcher>()) {
  const bool joins = !legacy_comparison();
  std::vector<std::pair<std::size_t, std::string>> kept;   // (secret index, comparison form), joined shapes too
  kept.reserve(secrets.size());
  lengths_.resize(secrets.size());
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < secrets.size(); ++i) {
    const std::string visible = visible_form(secrets[i]);
    if (char_count(casefold(visible)) < 3) continue;
    ValueForms v = value_forms(visible);
    if (v.form.empty()) continue;
    lengths_[i] = char_count(secrets[i]);
    bytes += v.form.size();
    kept.emplace_back(i, std::move(v.form));
    if (!joins) continue;
    for (auto& j : v.joined) {
      if (char_count(j) < 3) continue;
      bytes += j.size();
      kept.emplace_back(i, std::move(j));
    }
    names_->add(v.words, static_cast<std::uint32_t>(i), i < person.size() && person[i]);
  }
  automaton_->reserve(bytes);
  for (const auto& [i, form] : kept) {
    const std::uint32_t p = automaton_->add(form);
    if (p >= first_.size()) first_.resize(p + 1, {secrets.size(), 0});
    if (first_[p].first == secrets.size()) first_[p] = {i, lengths_[i]};
  }
  automaton_->build();
}

LeakChecker::LeakChecker(LeakChecker&&) noexcept = default;
LeakChecker& LeakChecker::operator=(LeakChecker&&) noexcept = default;
LeakChecker::~LeakChecker() = default;

void LeakChecker::operator()(std::string_view text) const {
  if (automaton_->size() == 0 && names_->empty()) return;
  if (!check(text)) return;
  const std::string spelled = despelled(text);
  if (!spelled.empty()) check(spelled);
}

// Returns whether the text may hold letters spelled out.
bool LeakChecker::check(std::string_view text) const {
  const FoldedView view(text);
  std::size_t best = std::string::npos, length = 0;
  automaton_->scan(view.key(), [&](std::uint32_t p, std::size_t end) {
    const auto& [index, chars] = first_[p];
    if (index >= best) return;
    if (!view.whole_word(end - automaton_->length(p), end)) return;
    best = index;
    length = chars;
  });
  std::vector<NameMatcher::Find> finds;
  names_->scan(view, finds);
  for (const auto& f : finds)
    if (f.payload < best) {
      best = f.payload;
      length = lengths_[f.payload];
    }
  if (best != std::string::npos) throw LeakError(length);
  return !legacy_comparison() && view.spelled_hint();
}

void leak_check_strings(const std::vector<std::string>& secrets, std::string_view text, const std::vector<bool>& person) {
  const LeakChecker check(secrets, person);
  check(text);
}

// ---- Recogniser ------------------------------------------------------------

namespace {
std::mutex g_ner_mutex;
NerFactory g_ner_factory;
std::shared_ptr<const NerEngine> g_ner_engine;
std::atomic<bool> g_ner_built{false};
}  // namespace

void set_ner_factory(NerFactory factory) {
  std::lock_guard<std::mutex> lock(g_ner_mutex);
  g_ner_factory = std::move(factory);
  g_ner_engine.reset();
  g_ner_built.store(false, std::memory_order_release);
}

std::shared_ptr<const NerEngine> ner_engine() {
  // Fast path without the lock once built; the second look under the lock
  // keeps two first callers from building it twice.
  if (g_ner_built.load(std::memory_order_acquire)) return g_ner_engine;
  std::lock_guard<std::mutex> lock(g_ner_mutex);
  if (!g_ner_built.load(std::memory_order_relaxed)) {
    if (g_ner_factory) g_ner_engine = g_ner_factory();
    g_ner_built.store(true, std::memory_order_release);
  }
  return g_ner_engine;
}

NerApplied apply_ner_spans_text(std::string_view input, std::vector<NerSpan> spans) {
  const std::string text = valid_utf8(input);
  const std::vector<char32_t> cps = decode(text);
  const std::size_t n = cps.size();
  for (auto& s : spans) {
    s.end = std::min(s.end, n);
    s.start = std::min(s.start, s.end);
  }
  std::stable_sort(spans.begin(), spans.end(), [](const NerSpan& a, const NerSpan& b) {
    if (a.start != b.start) return a.start < b.start;
    return (a.end - a.start) > (b.end - b.start);
  });
  std::vector<NerSpan> kept;
  std::size_t last_end = 0;
  bool any = false;
  for (auto& s : spans) {
    if (s.end == s.start) continue;
    if (!any || s.start >= last_end) {
      kept.push_back(s);
      last_end = s.end;
      any = true;
    }
  }
  auto slice = [&](std::size_t b, std::size_t e) {
    return encode(std::vector<char32_t>(cps.begin() + static_cast<long>(b), cps.begin() + static_cast<long>(e)));
  };
  NerApplied out;
  std::vector<char32_t> result = cps;
  int counter = 0;
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
    std::string surface = slice(it->start, it->end);
    if (surface.rfind("[[", 0) == 0) continue;   // already an alias or mask token
    ++counter;
    std::string type = it->type.empty() ? std::string() : upper_first(to_lower(it->type));
    std::string token = "[[Unknown" + type + std::to_string(counter) + "]]";
    auto tok = decode(token);
    result.erase(result.begin() + static_cast<long>(it->start), result.begin() + static_cast<long>(it->end));
    result.insert(result.begin() + static_cast<long>(it->start), tok.begin(), tok.end());
    std::size_t cb = it->start >= 40 ? it->start - 40 : 0;
    std::size_t ce = std::min(n, it->end + 40);
    out.finds.push_back({surface, it->type, slice(cb, ce)});
  }
  out.text = encode(result);
  return out;
}

// ---- Rehydration -----------------------------------------------------------

namespace {
const Regex& rehydrate_re() {
  // A bracketed alias, or a bare letters-then-digits token that a model wrote
  // without its brackets. One pass, so restored values are never re-read.
  static const Regex re(std::string(ALIAS_RE) + "|(?<![\\p{L}\\p{N}_\\[])([A-Za-z]+[0-9]+)(?![\\p{L}\\p{N}_\\]])");
  return re;
}
const Regex& alias_shape_re() {
  static const Regex re("^\\[\\[([A-Za-z]+)([0-9]+)\\]\\]$");
  return re;
}
}  // namespace

RehydrateMaps build_rehydrate_maps(const std::vector<std::pair<std::string, std::string>>& alias_to_real) {
  RehydrateMaps maps;
  static const Regex bracketed("^\\[\\[(.*)\\]\\]$", Regex::DotAll);
  for (const auto& [alias, real] : alias_to_real) {
    maps.alias[alias] = real;
    maps.aliases.push_back(alias);
    Match m;
    if (bracketed.search(valid_utf8(alias), m)) maps.bare[casefold(m.str(1))] = real;
  }
  return maps;
}

std::string rehydrate_text(const RehydrateMaps& maps, std::string_view input) {
  const std::string text = valid_utf8(input);
  if (maps.alias.empty() && maps.bare.empty()) return text;
  return rehydrate_re().replace(text, [&maps](const Match& m) {
    if (m.has(1)) {
      auto it = maps.alias.find(std::string(m.str()));
      return it == maps.alias.end() ? std::string(m.str()) : it->second;
    }
    if (!maps.bare.empty()) {
      auto it = maps.bare.find(casefold(m.str(2)));
      if (it != maps.bare.end()) return it->second;
    }
    return std::string(m.str());
  });
}

std::unique_ptr<Regex> build_alias_residue(const std::vector<std::string>& aliases) {
  std::vector<std::string> stems;
  for (const auto& a : aliases) {
    Match m;
    std::string clean = valid_utf8(a);
    if (!alias_shape_re().search(clean, m)) continue;
    std::string stem(m.str(1));
    if (std::find(stems.begin(), stems.end(), stem) == stems.end()) stems.push_back(stem);
  }
  std::stable_sort(stems.begin(), stems.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::string pattern = "\\[\\[[A-Za-z0-9_]+\\]\\]";
  if (!stems.empty()) {
    std::string alt;
    for (std::size_t i = 0; i < stems.size(); ++i) {
      if (i) alt.push_back('|');
      alt += stems[i];   // ASCII letters only
    }
    pattern += "|(?<![\\p{L}\\p{N}_\\[])(?:" + alt + ")\\s?\\d+(?![\\p{L}\\p{N}_\\]])";
  }
  return std::make_unique<Regex>(pattern, Regex::Caseless);
}

std::string display_short_text(const RehydrateMaps& maps, const Regex& residue, std::string_view text) {
  if (text.empty()) return "";
  std::string out = rehydrate_text(maps, text);
  if (residue.search(out)) return "";
  return out;
}

}  // namespace kavio::privacy
