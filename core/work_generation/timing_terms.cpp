#include "work_generation/timing_terms.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <set>
#include <unordered_map>

#include "privacy/regex.hpp"
#include "privacy/text.hpp"
#include "util/json_values.hpp"

namespace kavio::work_generation {

using nlohmann::ordered_json;
using privacy::Match;
using privacy::Regex;

namespace {

constexpr const char* TT_DELIMS = R"([.!?;,|\n:])";
constexpr const char* TT_NON_DELIMS = R"([^.!?;,|\n:])";
constexpr std::size_t TT_LEAD_WINDOW = 256;

const char* const TT_NUMBER_WORDS =
    "(?:twenty|thirty|forty|fifty)[ -](?:one|two|three|four|five|six|seven|eight|nine)"
    "|thirteen|fourteen|fifteen|sixteen|seventeen|eighteen|nineteen|twenty|thirty|forty|fifty"
    "|eleven|twelve|three|seven|eight|four|five|nine|one|two|six|ten|an|a";

std::string tt_relations() { return "after|once|following|from|before|of|since|until"; }

// Every pattern here runs with a match limit of its own, far below the
// library's default, so a hostile text fails fast instead of running long.
struct TtRegex : Regex {
  explicit TtRegex(const std::string& pattern, std::uint32_t flags = Regex::None)
      : Regex("(*LIMIT_MATCH=1000000)" + pattern, flags) {}
};

struct TtPatterns {
  TtRegex duration;
  TtRegex leading;
  TtRegex negation;
  TtRegex range_end;
  TtRegex signoff;
  TtRegex clause_split;
  TtRegex bold_label;
  TtRegex speaker_name;
  TtRegex label_name;
  TtRegex row_phrase;

  TtPatterns()
      : duration(std::string(R"((?<![\w.])(?:(within|up\s+to|no\s+more\s+than|at\s+most|at\s+least|less\s+than|more\s+than|about|around|approximately|roughly)\s+)?)") +
                     "(\\d{1,4}(?:[.,]\\d{1,3})?|" + TT_NUMBER_WORDS + ")" +
                     R"((?:\s+|[\-\x{2013}\x{2011}])((?:(?:working|business|calendar)\s+)?days?|weeks?|hours?|minutes?)\b)" +
                     // The tail milestone is read in a lookahead, so that a duration inside
                     // an anchor is still found on its own: the clock-start form first,
                     // failing that the milestone form.
                     R"((?=(?:[ \t]*,[ \t]*(?:the\s+)?clock\s+starts\s+(on|at|after|before|once|from|when|until)\s+()" +
                     TT_NON_DELIMS + "{1,90})(?=" + TT_DELIMS + "|$)|\\s+(" + tt_relations() + ")\\s+(" +
                     TT_NON_DELIMS + "{1,90})(?=" + TT_DELIMS + "|$))?)",
                 Regex::Caseless),
        leading(std::string("\\b(") + tt_relations() + ")\\s+(" + TT_NON_DELIMS + "{1,90}),(" + TT_NON_DELIMS + "*)$",
                Regex::Caseless),
        negation(R"((?<!\w)(?:not|never|no|unless|except|without)(?!\w)|n['\x{2019}]t(?!\w))", Regex::Caseless),
        range_end(std::string(R"((?:(?:\d|(?<!\w)(?:)") + TT_NUMBER_WORDS +
                      R"())\s*(?:to|or|[\-\x{2013}])|[<>]=?|(?<!\w)half)\s*$)",
                  Regex::Caseless),
        signoff(R"((?<!\w)sign(?:s|ed|ing)?[ \-\x{2013}\x{2011}]off(?!\w))", Regex::Caseless),
        clause_split(R"((?<=[.!?])\s+|\n|;)"),
        bold_label(R"(^(?:[\-*] )?\*\*\p{L}[\p{L} \-]{0,30}:\*\*\s+)"),
        speaker_name(R"(^\w[\w .'\-]{2,60}$)"),
        label_name(R"(^\p{L}[\w .'\-]{2,60}$)"),
        row_phrase(R"(^[\p{L}\p{Nd} ,.\-\x{2013}\x{2011}]+$)") {}
};

const TtPatterns& TT() {
  static const TtPatterns p;
  return p;
}

// Most texts here are ASCII; only others need the full lowering.
std::string tt_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) >= 0x80) return privacy::to_lower(s);
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Byte classes of the cleaning and delimiter scans: most bytes are neither.
enum : std::uint8_t { TT_DROPPED = 1, TT_HIGH = 2, TT_DELIM = 4 };
constexpr std::array<std::uint8_t, 256> TT_BYTE_CLASS = [] {
  std::array<std::uint8_t, 256> t{};
  t['*'] = t['`'] = TT_DROPPED;
  for (std::size_t c = 0x80; c < 256; ++c) t[c] = TT_HIGH;
  for (unsigned char c : {'.', '!', '?', ';', ',', '|', '\n', ':'}) t[c] = TT_DELIM;
  return t;
}();

std::string tt_clean(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t run = 0;   // text[run, i) is kept and not yet copied
  bool ascii = true;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (!(TT_BYTE_CLASS[c] & (TT_DROPPED | TT_HIGH))) continue;
    if (c == '*' || c == '`') {
      out.append(text.substr(run, i - run));
      run = i + 1;
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xA0) {
      out.append(text.substr(run, i - run));
      out.push_back(' ');
      run = ++i + 1;
    } else {
      ascii = false;
    }
  }
  out.append(text.substr(run));
  return ascii ? out : privacy::valid_utf8(out);
}

// The relations of the milestone form and the leading milestone that start
// a checkable term.
bool tt_accepted_relation(std::string_view r) {
  return r == "from" || r == "once" || r == "after" || r == "before" || r == "following";
}

bool tt_is_delim(char c) { return TT_BYTE_CLASS[static_cast<unsigned char>(c)] & TT_DELIM; }

// Whether a text may end in a range or comparison: before its closing
// blanks, "to", "or", "half" (any case), a hyphen, <, > or =, or a
// character outside ASCII (an en dash). The pattern decides; this only
// spares it the texts that cannot match.
bool tt_may_end_in_range(std::string_view s) {
  std::size_t i = s.size();
  while (i > 0 && (s[i - 1] == ' ' || (s[i - 1] >= '\t' && s[i - 1] <= '\r'))) --i;
  if (i == 0) return false;
  auto lower_at = [&](std::size_t back) { return i >= back ? static_cast<char>(s[i - back] | 0x20) : '\0'; };
  switch (s[i - 1]) {
    case 'o': case 'O': return lower_at(2) == 't';
    case 'r': case 'R': return lower_at(2) == 'o';
    case 'f': case 'F': return lower_at(2) == 'l' && lower_at(3) == 'a' && lower_at(4) == 'h';
    case '-': case '<': case '>': case '=': return true;
    default: return static_cast<unsigned char>(s[i - 1]) >= 0x80;
  }
}

long tt_word_value(const std::string& w) {
  static const std::map<std::string, long> units = {
      {"a", 1},        {"an", 1},        {"one", 1},      {"two", 2},        {"three", 3},     {"four", 4},
      {"five", 5},     {"six", 6},       {"seven", 7},    {"eight", 8},      {"nine", 9},      {"ten", 10},
      {"eleven", 11},  {"twelve", 12},   {"thirteen", 13}, {"fourteen", 14}, {"fifteen", 15},  {"sixteen", 16},
      {"seventeen", 17}, {"eighteen", 18}, {"nineteen", 19}, {"twenty", 20},  {"thirty", 30},   {"forty", 40},
      {"fifty", 50}};
  auto it = units.find(w);
  if (it != units.end()) return it->second;
  const auto sep = w.find_first_of(" -");
  if (sep == std::string::npos) return -1;
  auto a = units.find(w.substr(0, sep)), b = units.find(w.substr(sep + 1));
  if (a == units.end() || b == units.end()) return -1;
  return a->second + b->second;
}

std::string tt_unit(std::string_view raw) {
  std::string u = privacy::collapse_ws(tt_lower(raw));
  if (!u.empty() && u.back() == 's') u.pop_back();
  if (u == "business day") u = "working day";
  return u;
}

std::string tt_qualifier(std::string_view bound) {
  const std::string b = privacy::collapse_ws(tt_lower(bound));
  if (b.empty()) return "stated";
  if (b == "within" || b == "up to" || b == "no more than" || b == "at most") return "at_most";
  if (b == "at least") return "at_least";
  if (b == "less than") return "less_than";
  if (b == "more than") return "more_than";
  return "approximate";
}

void tt_add_unique(std::vector<std::string>& v, const std::string& s) {
  if (std::find(v.begin(), v.end(), s) == v.end()) v.push_back(s);
}

// The speaker with a leading "sender:" removed and trimmed (not lowercased).
std::string tt_speaker(const ordered_json& src) {
  std::string s = util::text_of(src, "speaker");
  if (s.rfind("sender:", 0) == 0) s = s.substr(7);
  return privacy::strip(s);
}

// The whole-word pattern of a speaker's name. Callers ask for the same few
// names clause after clause, so each thread keeps the last ones compiled.
const Regex& tt_name_pattern(const std::string& name) {
  thread_local std::unordered_map<std::string, std::unique_ptr<TtRegex>> compiled;
  if (auto it = compiled.find(name); it != compiled.end()) return *it->second;
  auto pattern = std::make_unique<TtRegex>("(?<!\\w)" + privacy::regex_literal(name) + "(?!\\w)", Regex::Caseless);
  if (compiled.size() >= 64) compiled.clear();
  return *compiled.emplace(name, std::move(pattern)).first->second;
}

bool tt_anonymous(const std::string& lowered) {
  return lowered == "me" || lowered == "owner" || lowered == "unknown_sender";
}

}  // namespace

std::optional<Milestone> _event(std::string_view anchor_in) {
  using Sv = std::string_view;
  // What each known word of an anchor is: an event (with its name), an
  // actor, a filler, or a word that refuses the anchor. Others are objects.
  enum class Role { Event, Recipient, Speaker, Filler, Refused };
  struct Word {
    Role role;
    Sv event;
  };
  static const std::unordered_map<Sv, Word> words_known = [] {
    std::unordered_map<Sv, Word> m;
    const std::vector<std::pair<Sv, std::vector<Sv>>> events = {
        {"approve", {"approve", "approves", "approved", "approval"}},
        {"confirm", {"confirm", "confirms", "confirmed", "confirmation"}},
        {"sign", {"sign", "signs", "signed", "signing", "signature"}},
        {"sign_off", {"signoff"}},
        {"submit", {"submit", "submits", "submitted", "submission"}},
        {"receive", {"receive", "receives", "received", "receipt"}},
        {"complete", {"complete", "completes", "completed", "completion"}},
        {"deliver", {"deliver", "delivers", "delivered", "delivery"}},
        {"inspect", {"inspect", "inspects", "inspected", "inspection"}},
        {"accept", {"accept", "accepts", "accepted", "acceptance"}},
        {"start", {"start", "starts", "started", "commencement"}}};
    for (const auto& [name, list] : events)
      for (const auto& w : list) m[w] = {Role::Event, name};
    for (Sv w : {"a", "an", "is", "of", "are", "has", "our", "the", "been", "have", "your"}) m[w] = {Role::Filler, {}};
    m["you"] = {Role::Recipient, {}};
    m["we"] = m["i"] = {Role::Speaker, {}};
    for (Sv w : {"and", "or", "not", "never", "no", "unless", "except", "without"}) m[w] = {Role::Refused, {}};
    return m;
  }();
  auto is_event = [](Sv w) {
    auto it = words_known.find(w);
    return it != words_known.end() && it->second.role == Role::Event;
  };
  // Only letters, blanks and the joiners of "sign off" can survive the
  // checks below, so anything else is refused before any pattern runs.
  bool ascii = true;
  for (unsigned char c : anchor_in) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == ' ' || c == '-' || c >= 0x80)) return std::nullopt;
    if (c >= 0x80) ascii = false;
  }
  bool may_sign_off = false;
  if (ascii) {
    for (std::size_t i = 0; i + 3 <= anchor_in.size() && !may_sign_off; ++i)
      may_sign_off = (anchor_in[i] | 0x20) == 'o' && (anchor_in[i + 1] | 0x20) == 'f' && (anchor_in[i + 2] | 0x20) == 'f';
  } else {
    may_sign_off = tt_lower(anchor_in).find("off") != std::string::npos;
  }
  std::string lowered = may_sign_off ? TT().signoff.replace(anchor_in, Sv("signoff")) : std::string(anchor_in);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    } else if (!((c >= 'a' && c <= 'z') || c == ' ')) {
      return std::nullopt;
    }
  }
  Milestone m;
  int event_count = 0, actor_count = 0;
  Sv first_word, last_word;   // the first and last words that are not filler
  for (std::size_t i = 0; i < lowered.size();) {
    const std::size_t j = std::min(lowered.find(' ', i), lowered.size());
    const Sv w = Sv(lowered).substr(i, j - i);
    i = j + 1;
    if (w.empty()) continue;
    const auto known = words_known.find(w);
    if (known == words_known.end()) {
      m.objects.emplace_back(w);
    } else {
      switch (known->second.role) {
        case Role::Refused: return std::nullopt;
        case Role::Filler: continue;
        case Role::Recipient:
          ++actor_count;
          m.actor = "recipient";
          continue;
        case Role::Speaker:
          ++actor_count;
          m.actor = "speaker";
          continue;
        case Role::Event:
          ++event_count;
          m.action = std::string(known->second.event);
          break;
      }
    }
    if (first_word.empty()) first_word = w;
    last_word = w;
  }
  if (event_count != 1 || actor_count > 1 || m.objects.size() > 4) return std::nullopt;
  if (!m.actor && !is_event(first_word) && !is_event(last_word)) return std::nullopt;
  return m;
}

namespace {

// One scan of a text for its durations, in stages: each duration the scan
// meets is read for a milestone, checked for a negation or a range before
// it and for a quantity, and recorded; the results are laid out at the end.
class TermScan {
 public:
  explicit TermScan(std::string_view raw) : cleaned_(tt_clean(raw)), text_(cleaned_), p_(TT()) {
    for (std::size_t i = 0; i < text_.size(); ++i)
      if (tt_is_delim(text_[i])) delims_.push_back(i);
  }
  TermScan(const TermScan&) = delete;
  TermScan& operator=(const TermScan&) = delete;

  std::vector<Duration> run() {
    p_.duration.scan(text_, [&](const Match& dm) { take(dm); });
    return laid_out();
  }

 private:
  static constexpr std::size_t NONE = std::string_view::npos;

  // Durations are gathered small and laid out once at the end: most carry
  // no term, and growing a vector of full results costs more than the scan.
  struct Found {
    std::size_t start, end;
    Duration::Kind kind;
  };
  // The leading milestone of a duration depends only on the comma that
  // ends its anchor (nothing but non-delimiters follows that comma up to
  // the duration), so it is read once per comma, from the clause up to and
  // including the comma.
  struct Lead {
    std::size_t comma = NONE;
    std::optional<std::string> rel;
    std::string_view anchor;
    std::size_t start = 0;
    bool accepted = false;
  };
  // The tail milestone, read by the scan's lookahead.
  struct Tail {
    std::optional<std::string> rel;
    std::string_view anchor;
    std::size_t end = 0;
    bool accepted = false;
  };

  void take(const Match& dm) {
    const std::size_t before = previous_;
    previous_ = dm.start();
    Found d{dm.start(), dm.end(), Duration::Kind::NoCondition};
    while (delims_before_ < delims_.size() && delims_[delims_before_] < d.start) ++delims_before_;
    const std::size_t pd = delims_before_ > 0 ? delims_[delims_before_ - 1] : NONE;
    const Tail tail = tail_milestone(dm);
    const bool has_lead = leading_milestone(pd);
    if (tail.rel || has_lead)
      d.kind = checked(dm, d, pd, before, tail, has_lead) ? Duration::Kind::Checked : Duration::Kind::Unchecked;
    found_.push_back(d);
  }

  static Tail tail_milestone(const Match& dm) {
    Tail t;
    if (dm.has(4)) {
      t.rel = tt_lower(dm.str(4));
      t.anchor = dm.str(5);
      t.end = dm.groups[5].second;
      t.accepted = std::string_view(*t.rel) == "on" || std::string_view(*t.rel) == "at";
    } else if (dm.has(6)) {
      t.rel = tt_lower(dm.str(6));
      t.anchor = dm.str(7);
      t.end = dm.groups[7].second;
      t.accepted = tt_accepted_relation(*t.rel);
    }
    return t;
  }

  // The leading milestone: a relation word, an anchor, a comma, then no
  // further delimiter up to the duration.
  bool leading_milestone(std::size_t pd) {
    if (pd == NONE || text_[pd] != ',') return false;
    if (lead_.comma != pd) read_lead(pd, delims_before_ > 1 ? delims_[delims_before_ - 2] : NONE);
    return lead_.rel.has_value();
  }

  void read_lead(std::size_t comma, std::size_t before_comma) {
    lead_ = Lead{};
    lead_.comma = comma;
    std::size_t from = before_comma == NONE ? 0 : before_comma + 1;
    if (comma - from > TT_LEAD_WINDOW) {
      from = comma - TT_LEAD_WINDOW;
      while (from < comma && (static_cast<unsigned char>(text_[from]) & 0xC0) == 0x80) ++from;
    }
    const std::string_view region = text_.substr(from, comma + 1 - from);
    Match lm;
    std::size_t pos = 0;
    while (pos <= region.size() && p_.leading.search_valid(region, lm, pos)) {
      const std::size_t abs = from + lm.start();
      const bool boundary = abs == 0 || !privacy::is_word_char(static_cast<unsigned char>(text_[abs - 1]) < 0x80
                                                                    ? static_cast<char32_t>(text_[abs - 1])
                                                                    : U'a');
      if (boundary) {
        lead_.rel = tt_lower(lm.str(1));
        lead_.anchor = text_.substr(from + lm.groups[2].first, lm.groups[2].second - lm.groups[2].first);
        lead_.start = abs;
        lead_.accepted = tt_accepted_relation(*lead_.rel);
        break;
      }
      pos = lm.start() + 1;
      while (pos < region.size() && (static_cast<unsigned char>(region[pos]) & 0xC0) == 0x80) ++pos;
    }
  }

  // A duration with one accepted milestone, no negation or range before it
  // in its clause and a whole quantity is checked, and its term recorded.
  bool checked(const Match& dm, const Found& d, std::size_t pd, std::size_t before, const Tail& tail, bool has_lead) {
    const bool both = tail.rel && has_lead;
    const bool accepted = tail.rel ? tail.accepted : lead_.accepted;
    if (both || !accepted) return false;
    std::optional<Milestone> milestone = _event(tail.rel ? tail.anchor : lead_.anchor);
    if (!milestone) return false;
    const std::size_t ps = pd == NONE ? 0 : pd + 1;
    const std::string_view prefix = text_.substr(ps, d.start - ps);
    if (negated(prefix, ps, d.start) || ranged(prefix, ps, before)) return false;
    const long quantity = quantity_of(dm);
    if (quantity < 0) return false;
    record(dm, d, tail, quantity, std::move(*milestone));
    return true;
  }

  // Within one clause the prefixes of later durations extend those of
  // earlier ones. A negation word ends in a letter, and the character before
  // a duration is no word character, so a negation found in one prefix stays
  // in the longer ones, and one not found lies wholly past the start of the
  // duration it was looked for: each clause is searched for one only once.
  bool negated(std::string_view prefix, std::size_t ps, std::size_t start) {
    if (neg_clause_ != ps) {
      neg_clause_ = ps;
      neg_clean_to_ = ps;
      neg_found_ = false;
    }
    if (!neg_found_) {
      neg_found_ = p_.negation.search_valid(prefix, neg_clean_to_ - ps);
      neg_clean_to_ = start;
    }
    return neg_found_;
  }

  // A range or comparison ending a prefix is a number, blanks and a joiner:
  // it cannot hold the unit word of an earlier duration, so it is looked for
  // only from the start of the previous duration.
  bool ranged(std::string_view prefix, std::size_t ps, std::size_t before) const {
    return tt_may_end_in_range(prefix) &&
           p_.range_end.search_valid(prefix, before != NONE && before >= ps ? before - ps : 0);
  }

  // Digits without a decimal mark or a number word; -1 for anything else.
  static long quantity_of(const Match& dm) {
    const std::string amount = tt_lower(dm.str(2));
    long quantity = -1;
    if (!amount.empty() && amount[0] >= '0' && amount[0] <= '9') {
      if (amount.find_first_of(".,") == std::string::npos) quantity = std::stol(amount);
    } else {
      quantity = tt_word_value(amount);
    }
    return quantity;
  }

  void record(const Match& dm, const Found& d, const Tail& tail, long quantity, Milestone milestone) {
    TimingTerm& term = terms_.emplace_back();
    term.quantity = quantity;
    term.unit = tt_unit(dm.str(3));
    term.qualifier = tt_qualifier(dm.str(1));
    const std::string& rel = tail.rel ? *tail.rel : *lead_.rel;
    term.relation = std::string_view(rel) == "before" ? "before" : "after";
    term.milestone = std::move(milestone);
    term.phrase = tail.rel ? privacy::strip(text_.substr(d.start, tail.end - d.start))
                           : privacy::strip(text_.substr(lead_.start, d.end - lead_.start));
  }

  std::vector<Duration> laid_out() {
    std::vector<Duration> out;
    out.reserve(found_.size());
    auto next_term = terms_.begin();
    for (const Found& f : found_) {
      Duration& d = out.emplace_back();
      d.kind = f.kind;
      d.start = f.start;
      d.end = f.end;
      if (f.kind == Duration::Kind::Checked) d.term = std::move(*next_term++);
    }
    return out;
  }

  const std::string cleaned_;
  const std::string_view text_;
  const TtPatterns& p_;
  std::vector<Found> found_;
  std::vector<TimingTerm> terms_;   // of the checked durations, in order
  // Positions of clause delimiters, for the prefix and the leading milestone;
  // durations come in text order, so a cursor finds the last one before each.
  std::vector<std::size_t> delims_;
  std::size_t delims_before_ = 0;   // delimiters before the current duration
  Lead lead_;
  std::size_t neg_clause_ = NONE, neg_clean_to_ = 0;
  bool neg_found_ = false;
  std::size_t previous_ = NONE;   // the start of the previous duration
};

}  // namespace

std::vector<Duration> _timing_terms(std::string_view raw) { return TermScan(raw).run(); }

std::vector<ordered_json> attributed_originals(const ordered_json& packet, const std::vector<std::string>& refs) {
  std::vector<ordered_json> out;
  if (!packet.is_object()) return out;
  auto it = packet.find("original_conversation");
  if (it == packet.end() || !it->is_array()) return out;
  const std::set<std::string> offered(refs.begin(), refs.end());
  for (const auto& item : *it) {
    if (!item.is_object()) continue;
    auto r = item.find("ref");
    auto b = item.find("body");
    if (r == item.end() || !r->is_string() || b == item.end() || !b->is_string()) continue;
    if (!offered.count(r->get<std::string>())) continue;
    out.push_back(item);
  }
  return out;
}

NamedOriginals named_originals(const std::vector<ordered_json>& originals) {
  NamedOriginals out;
  for (const auto& src : originals) {
    const std::string name = tt_lower(tt_speaker(src));
    if (tt_anonymous(name) || !TT().speaker_name.search(name)) continue;
    const std::string ref = util::text_of(src, "ref");
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == name; });
    if (it == out.end()) {
      out.push_back({name, {ref}});
    } else {
      tt_add_unique(it->second, ref);
    }
  }
  return out;
}

std::vector<std::string> named_refs(std::string_view text, const NamedOriginals& attributed) {
  std::vector<std::string> out;
  const std::string t = privacy::valid_utf8(text);
  for (const auto& [name, refs] : attributed) {
    if (!tt_name_pattern(name).search(t)) continue;
    for (const auto& r : refs) tt_add_unique(out, r);
  }
  return out;
}

SourceTiming _source_timing(const ordered_json& packet, const std::vector<std::string>& refs) {
  SourceTiming st;
  for (const auto& src : attributed_originals(packet, refs)) {
    const std::string ref = util::text_of(src, "ref");
    for (const Duration& d : _timing_terms(util::text_of(src, "body"))) {
      if (d.kind == Duration::Kind::Unchecked) {
        tt_add_unique(st.unparsed, ref);
      } else if (d.kind == Duration::Kind::Checked) {
        const bool seen = std::any_of(st.terms.begin(), st.terms.end(),
                                      [&](const auto& e) { return e.first == ref && e.second == d.term; });
        if (!seen) st.terms.push_back({ref, d.term});
      }
    }
  }
  return st;
}

std::pair<bool, std::vector<std::pair<std::string, TimingTerm>>> source_timing_terms(const ordered_json& packet,
                                                                                     const std::vector<std::string>& refs) {
  SourceTiming st = _source_timing(packet, refs);
  const bool any = !st.terms.empty() || !st.unparsed.empty();
  return {any, std::move(st.terms)};
}

std::optional<std::string> _timing_comparison(const std::vector<std::pair<std::string, TimingTerm>>& terms) {
  if (terms.size() != 2) return std::nullopt;
  const auto& [ra, a] = terms[0];
  const auto& [rb, b] = terms[1];
  if (ra == rb || a.unit != b.unit || a.qualifier != "stated" || b.qualifier != "stated" || a.relation != "after" ||
      b.relation != "after" || a.milestone.action != b.milestone.action || a.milestone.objects != b.milestone.objects)
    return std::nullopt;
  if (a.milestone.actor && b.milestone.actor && *a.milestone.actor != *b.milestone.actor) return std::nullopt;
  if (a.quantity == b.quantity) return std::nullopt;
  const long diff = a.quantity > b.quantity ? a.quantity - b.quantity : b.quantity - a.quantity;
  return "If both durations cover the same work and start at the same milestone, the stated durations differ by " +
         std::to_string(diff) + " " + a.unit + (diff == 1 ? "" : "s") + ".";
}

ordered_json _timing_fact(const std::string& ref, const TimingTerm& term) {
  std::string object;
  for (const auto& w : term.milestone.objects) object += (object.empty() ? "" : " ") + w;
  ordered_json milestone = {{"action", term.milestone.action}, {"object", object}};
  if (term.milestone.actor) milestone["actor"] = *term.milestone.actor;
  return {{"source_ref", ref},          {"quantity", term.quantity},       {"unit", term.unit},
          {"qualifier", term.qualifier}, {"relation", term.relation},        {"milestone", milestone}};
}

CheckedTiming candidate_timing_evidence(const ordered_json& packet, const ordered_json& candidate,
                                        const std::vector<std::string>& refs) {
  CheckedTiming out;
  const SourceTiming st = _source_timing(packet, refs);
  if (st.terms.empty() && st.unparsed.empty()) return out;
  const auto comparison = _timing_comparison(st.terms);
  const NamedOriginals named = named_originals(attributed_originals(packet, refs));
  const TtPatterns& p = TT();
  std::vector<std::string> matched, stated;
  out.unparsed_refs = st.unparsed;
  auto finish = [&]() {
    out.evidence = matched;
    for (const auto& [ref, term] : st.terms)
      if (std::find(stated.begin(), stated.end(), ref) == stated.end()) tt_add_unique(out.unstated_refs, ref);
    return out;
  };
  for (const char* field : {"title", "body", "rationale", "next_step"}) {
    if (!candidate.is_object() || !candidate.contains(field) || !candidate[field].is_string()) continue;
    const bool in_body = std::string_view(field) == "body";
    for (const std::string& piece : p.clause_split.split(privacy::valid_utf8(candidate[field].get<std::string>()))) {
      std::string clause = privacy::strip(piece);
      clause = p.bold_label.replace(clause, std::string_view(""));
      if (comparison) {
        std::string bare;
        for (char c : clause)
          if (c != '*') bare.push_back(c);
        if (privacy::strip(bare) == *comparison) {
          for (const auto& [ref, term] : st.terms) tt_add_unique(matched, ref);
          continue;
        }
      }
      const std::vector<std::string> names = named_refs(clause, named);
      for (const Duration& d : _timing_terms(clause)) {
        if (d.kind != Duration::Kind::Checked) {
          out.problem = UNVERIFIED_CONDITIONAL_TIMING;
          return finish();
        }
        std::vector<std::string> supplying;
        for (const auto& [ref, term] : st.terms) {
          if (!names.empty() && std::find(names.begin(), names.end(), ref) == names.end()) continue;
          const TimingTerm& c = d.term;
          if (term.quantity != c.quantity || term.unit != c.unit || term.qualifier != c.qualifier ||
              term.relation != c.relation || term.milestone.action != c.milestone.action ||
              term.milestone.objects != c.milestone.objects)
            continue;
          if (c.milestone.actor && term.milestone.actor != c.milestone.actor) continue;
          tt_add_unique(supplying, ref);
        }
        if (supplying.empty()) {
          bool names_unparsed = names.empty();
          for (const auto& r : names)
            if (std::find(st.unparsed.begin(), st.unparsed.end(), r) != st.unparsed.end()) names_unparsed = true;
          out.problem = !st.unparsed.empty() && names_unparsed ? UNPARSED_SOURCE_TIMING : UNVERIFIED_CONDITIONAL_TIMING;
          return finish();
        }
        for (const auto& r : supplying) {
          tt_add_unique(matched, r);
          if (in_body) tt_add_unique(stated, r);
        }
      }
    }
  }
  return finish();
}

std::vector<std::string> local_timing_rows(const ordered_json& packet, const std::vector<std::string>& refs,
                                           const std::vector<std::string>& required_refs) {
  std::vector<std::string> rows;
  const TtPatterns& p = TT();
  int number = 0;
  for (const auto& src : attributed_originals(packet, refs)) {
    ++number;
    const std::string ref = util::text_of(src, "ref");
    if (std::find(required_refs.begin(), required_refs.end(), ref) == required_refs.end()) continue;
    const std::string speaker = tt_speaker(src);
    const std::string label = !tt_anonymous(tt_lower(speaker)) && p.label_name.search(speaker)
                                  ? speaker
                                  : "Source " + std::to_string(number);
    std::vector<TimingTerm> seen;
    for (const Duration& d : _timing_terms(util::text_of(src, "body"))) {
      if (d.kind != Duration::Kind::Checked) continue;
      if (std::find(seen.begin(), seen.end(), d.term) != seen.end()) continue;
      seen.push_back(d.term);
      if (privacy::char_count(d.term.phrase) > 160 || !p.row_phrase.search(d.term.phrase)) continue;
      std::string phrase = d.term.phrase;
      while (!phrase.empty() && phrase.back() == '.') phrase.pop_back();
      tt_add_unique(rows, "- " + label + ": " + phrase + ".");
    }
  }
  return rows;
}

}  // namespace kavio::work_generation
