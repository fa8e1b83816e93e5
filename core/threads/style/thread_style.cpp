/*
 * Screens and rewrites short texts that are shown to the owner. The checks return the code of the
 * first problem found, or nothing; headings and summaries first pass through broad combined
 * patterns, and only a hit runs the ordered checks that name the code. The rewriters drop relative
 * time from titles, turn mentions of the owner into "your", and move day words between relative
 * and dated form. absolute_days writes dates in the forms render_days reads back, so the wording
 * of one and the patterns of the other must change together. The patterns share one table,
 * compiled piece by piece on demand.
 */
#include "threads/style/thread_style.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "privacy/regex.hpp"
#include "privacy/text.hpp"

namespace kavio::threads::style {

namespace {

using privacy::Match;
using privacy::Regex;
namespace chr = std::chrono;

// Patterns built without this flag rely on capitals, as the German ones do to tell morgen
// (tomorrow) from Morgen (morning).
constexpr std::uint32_t CI = Regex::Caseless;

// A pattern compiled on its first use, once, from any thread: a process
// reads a few of the table's patterns, and compiling them all (with JIT) was
// a good part of a short job's run.
class LazyRegex {
 public:
  // Only stores the source, so a malformed pattern shows up at its first use and not when the
  // table is built.
  LazyRegex(std::string pattern, std::uint32_t flags = Regex::None) : pattern_(std::move(pattern)), flags_(flags) {}
  const Regex& operator*() const {
    // If compiling throws, call_once leaves the flag unset and the exception reaches the caller;
    // the next use tries again.
    std::call_once(once_, [this] { regex_.emplace(pattern_, flags_); });
    return *regex_;
  }
  const Regex* operator->() const { return &**this; }

 private:
  std::string pattern_;
  std::uint32_t flags_;
  // Mutable because the table is const and compiling happens behind a const dereference. A
  // once_flag can be neither copied nor moved, so each LazyRegex has to be built in place.
  mutable std::once_flag once_;
  mutable std::optional<Regex> regex_;
};

// Holds one capturing group, which counts in the group numbers of english_stored each time it is
// spliced in. The spellings must agree with _MONTHS, or dates written by english_date are not
// recognised again.
const char* const MONTH_ALT = "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)";

// Joins sources as alternatives, so a and b become (?:a)|(?:b). The wrappers do not capture, so
// they leave group numbers alone. An empty list gives an empty pattern, which would match
// everywhere.
std::string any_of(std::initializer_list<std::string> sources) {
  std::string out;
  for (const auto& src : sources) {
    if (!out.empty()) out += "|";
    out += "(?:" + src + ")";
  }
  return out;
}

// Families that can only match where no word character precedes, behind
// one shared guard, then the others.
std::string guarded(std::initializer_list<std::string> at_word_start, std::initializer_list<std::string> others) {
  // A source that begins with punctuation must go in the second list: in "Done. Checking the bill"
  // the stop follows a word character, so the shared guard would reject it.
  std::string out = "(?<!\\w)(?:" + any_of(at_word_start) + ")";
  for (const auto& src : others) out += "|(?:" + src + ")";
  return out;
}

// Families read only from the start of the text, anchored there.
std::string at_start(std::initializer_list<std::string> sources) { return "\\A(?:" + any_of(sources) + ")"; }

// Members are initialised in declaration order, and many patterns are assembled from the _src
// strings above them, so a source string must stay ahead of each pattern that uses it.
struct StylePatterns {
  // Digits must not run into a word character, so "message 3" is a reference while "message 3pm"
  // is not. Some forms also accept an opening [[ in place of the number.
  const std::string internal_reference_src = R"((?<!\w)(?:draft_id|prepared_draft_id|responsibility_id|source_node_id|action_id|agenda_id|comparison_id|thread_id|gate_id|message_id|memory_item_id)\s*(?:[:=#]\s*)?(?:\d+(?!\w)|\[\[))"
      R"(|(?<!\w)(?:msg|message)\s+(?:id\s*)?\d+(?!\w))"
      R"(|(?<!\w)obligation\s+id\s*[:=#]?\s*\d+(?!\w))"
      R"(|(?<!\w)(?:responsibilit(?:y|ies)|graph_nodes?|prepared_drafts?|intake_reasoning|memory_items?|inbox_questions?|action_outbox|messages?|draft|thread|agenda|event)\s*:\s*(?:\d+(?!\w)|\[\[))"
      R"(|(?<!\w)(?:responsibility|graph_node|prepared_draft|inbox_question)\d+(?!\w))"
      R"(|(?<!\w)(?:obligation|promise|responsibility|draft|message)\s+ID\s*[:=#]?\s*\d+(?!\w))"
      R"(|(?<!\w)msg\.?\s*[:=#]?\s*\d+(?!\w))";
  LazyRegex internal_reference{internal_reference_src, CI};
  // A fence that is never closed runs to the end of the text, while a single-backtick span must
  // close on its own line.
  LazyRegex code_spans{R"(```[^\n]*(?:\n[\s\S]*?(?:```|\z)|\z)|~~~[^\n]*(?:\n[\s\S]*?(?:~~~|\z)|\z)|`[^`\n]*`)"};
  const std::string generic_heading_src = R"((?<!\w)(?:something|promises?|promised|without\s+a\s+named\s+(?:recipient|requester))(?!\w))";
  LazyRegex generic_heading{generic_heading_src, CI};
  LazyRegex imperative{
      R"(\A\s*(?:attend|join|go\s+to|visit|reply\s+to|respond\s+to|send|book|schedule|confirm|follow\s+up\s+on|prepare|pay|buy|pick\s+up|ask|remind|contact|arrange|organise|organize|sort\s+out|submit|complete|bring|finish)\s)",
      CI};
  const std::string generic_summary_words_src =
      R"((?<!\w)something\s+(?:promised|requested)(?!\w)|(?<!\w)without\s+a\s+named\s+(?:recipient|requester)(?!\w))"
      R"(|(?<!\w)(?:a|an|the|this|that|your|his|her|their|open|new|unconfirmed|tentative)\s+promises?(?!\w))";
  // Relies on the Multiline flag to match at each line start. It is kept apart from the word list
  // because the combined summary patterns below use a looser form without the line anchor.
  const std::string generic_summary_lines_src = R"(^[ \t]*promises?[ \t]*:)";
  const std::string generic_summary_src = generic_summary_words_src + "|" + generic_summary_lines_src;
  LazyRegex generic_summary{generic_summary_src, CI | Regex::Multiline};
  const std::string read_phrases_src =
      R"((?<!\w)(?:no\s+(?:current\s+work|active\s+work|original\s+request|linked\s+(?:request|engagement))"
      R"(|separate\s+(?:request|engagement)|follow-up\s+warranted)|subject\s+unclear|source\s+(?:retained|reference))"
      R"(|person\s+reference|saved\s+activity|needs?\s+review|review\s+needed|history\s+available|context\s+retained)"
      R"(|not\s+(?:recorded|established)|the\s+(?:owner|user)|owner|without\s+a\s+named)(?!\w))";
  LazyRegex read_phrases{read_phrases_src, CI};
  // Each phrase here is also in read_phrases, so the read mode is the stricter one: "owner" or
  // "review needed" is refused there and passes here.
  const std::string ruling_phrases_src = R"((?<!\w)(?:no\s+current\s+work|no\s+active\s+work|no\s+original\s+request|subject\s+unclear|source\s+retained|person\s+reference)(?!\w))";
  LazyRegex ruling_phrases{ruling_phrases_src, CI};
  // Anchored at both ends, so "Budget thread" is caught and "Budget planning thread" is not.
  const std::string one_word_thread_src = R"(\A[\p{L}\p{N}_-]+\s+thread\z)";
  LazyRegex one_word_thread{one_word_thread_src, CI};
  const std::string machinery_src = R"((?<!\w)(?:grounded\s+work|no\s+outcome\s+is\s+recorded|no\s+result\s+is\s+recorded|set\s+out\s+to)"
      R"(|waiting\s+to\s+see\s+what\s+happen(?:ed|s)|needs?\s+attention|needs?\s+one\s+answer|planning\s+needs)"
      R"(|existing\s+work|in\s+hand,\s*not\s+started)(?!\w)|(?<!\w)per\s+\S*['’]s\s+constraints?(?!\w))";
  LazyRegex machinery{machinery_src, CI};
  // Carries no anchor, so it can be reused both at the start of a text and after a sentence stop.
  // In the last branch "Checking the bill" and "Checking your bill" match, but "Checking you are
  // free" does not, because the lookahead refuses the whole word you.
  const std::string process_body_src =
      R"((?:(?:kavio|she|the\s+assistant|the\s+system|this\s+thread|this\s+case|the\s+thread|the\s+case|the\s+loop)\s+)"
      R"((?:has|have|had|needs?|will|should|must|can|is|am|are|was|were|plans?|prepares?|drafts?|monitors?|reviews?)"
      R"(|tracks?|checks?|considers?|decides?|watches|waits?|notes?|records?|gathers?)(?!\w))"
      R"(|(?:tomorrow|today|the\s+day|the\s+plan|planning|preparation|the\s+review)\s+)"
      R"((?:has|have|needs?|requires?|is|are|will|remains?|stays?)(?!\w))"
      R"(|(?:drafting|gathering|checking|reviewing|monitoring|tracking|preparing|investigating|considering|noting|recording)\s+(?!you(?!\w))\w))";
  // The body counts only as the opening of a sentence; the same words in the middle of one are
  // left alone.
  const std::string process_subject_src = R"((?:\A|[.!?]\s+)(?:)" + process_body_src + ")";
  LazyRegex process_subject{process_subject_src, CI};
  const std::string channel_start_src =
      R"(\A(?:an?\s+)?(?:\w+\s+)?(?:chat|conversation|messages?|thread|exchange)\s+(?:with|from|between)(?!\w))"
      R"(|\A(?:an?\s+)?(?:chat|conversation|exchange)\s+with\s+\w+(?:\s+\w+)?\z)";
  // Catches a label at the very end, as in "Garden - casual chat". The hyphen stands first in the
  // bracket so that it is read literally and not as a range.
  const std::string channel_end_src =
      R"([-–—:,]\s*(?:an?\s+)?(?:informal|casual|general|short|brief|friendly|ongoing)\s+(?:conversation|chat|exchange)\z)";
  const std::string channel_src = channel_start_src + "|" + channel_end_src;
  LazyRegex channel{channel_src, CI};
  const std::string placeholder_src = R"(\A(?:message\s+requiring\s+consideration|a\s+proposed\s+act|person\s+reference|source\s+reference)\z)";
  LazyRegex placeholder{placeholder_src, CI};
  // Two searches that find nothing for a passing text (one anchored at
  // the start, so nearly free); a hit runs the ordered checks to name the
  // code. Run on the trimmed text; each is a superset of its checks.
  const std::string after_stop_src = R"([.!?]\s+(?:)" + process_body_src + ")";
  // A phrase added to one of the ordered checks must also reach these combined patterns, usually
  // by extending the shared _src string. Otherwise heading_problem returns before the new check
  // runs and the phrase is never reported.
  LazyRegex heading_read_any{guarded({internal_reference_src, generic_heading_src, read_phrases_src, machinery_src},
                                 {after_stop_src, channel_end_src}),
                         CI};
  LazyRegex heading_read_start{at_start({channel_start_src, placeholder_src, one_word_thread_src, process_body_src}), CI};
  LazyRegex heading_any{guarded({internal_reference_src, generic_heading_src, ruling_phrases_src, machinery_src},
                            {after_stop_src}),
                    CI};
  // Serves headings outside read mode and summaries in both modes, since none of these run the
  // channel or placeholder checks.
  LazyRegex plain_start{at_start({one_word_thread_src, process_body_src}), CI};
  // The promise-colon form is wider here than in generic_summary. "Two promises: call and write"
  // hits this pattern, then passes that check; a false hit costs time and does not change the
  // answer.
  LazyRegex summary_read_any{guarded({internal_reference_src, generic_summary_words_src, R"(promises?[ \t]*:)",
                                  read_phrases_src, machinery_src},
                                 {after_stop_src}),
                         CI};
  LazyRegex summary_any{guarded({internal_reference_src, generic_summary_words_src, R"(promises?[ \t]*:)",
                             ruling_phrases_src, machinery_src},
                            {after_stop_src}),
                    CI};
  // The word guards keep "compromise" out, while "promising" is refused along with promise and
  // promised.
  LazyRegex banned_title{R"((?<!\w)(?:promises?|promised|promising)(?!\w))", CI};
  LazyRegex words{R"([\w'’]+)"};

  // Relative time removal.
  LazyRegex german_strip{
      R"(\s*(?<!\w)(?:(?:heute|Heute|morgen)\s+(?:Morgen|Vormittag|Nachmittag|Abend|Nacht)|morgen(?:\s+früh)?)(?!\w))"};
  // The match takes in the blanks and comma before the time phrase and a possessive after it, so
  // "Call Sam, tomorrow" becomes "Call Sam" and "Tomorrow's plan" leaves just the plan.
  LazyRegex relative{
      R"(\s*,?\s*(?<!\w)(?:)"
      R"((?:in|within)\s+(?:(?:about|around|roughly)\s+)?(?:\d+|a\s+couple\s+of|a\s+few|few|several|an?|one|two|three|four|five|ten|fifteen|twenty|thirty)\s+(?:seconds?|secs?|minutes?|mins?|hours?|hrs?|days?|weeks?|months?))"
      R"(|(?:\d+|a\s+few|few|several|an?)\s+(?:minutes?|mins?|hours?|hrs?|days?|weeks?|months?)\s+(?:ago|from\s+now|later))"
      R"(|in\s+a\s+(?:bit|moment|minute|sec|second|while))"
      R"(|any\s+(?:minute|moment)(?:\s+now)?)"
      R"(|very\s+soon|soon|shortly|right\s+away|straight\s+away|later\s+today|later\s+tonight|later\s+on|asap)"
      R"(|(?:today|tomorrow|yesterday)(?:\s+(?:morning|afternoon|evening|night))?)"
      R"(|this\s+(?:morning|afternoon|evening|weekend|week)|tonight|last\s+night)"
      R"(|(?:next|last)\s+(?:week|weekend|month|year))"
      R"(|heute|gestern|übermorgen|bald)"
      R"(|in\s+(?:\d+|eine|einer|zwei|drei|ein\s+paar)\s+(?:Minuten?|Stunden?|Tagen?|Wochen?))"
      R"()(?!\w)(?:['’]s)?)",
      CI};
  LazyRegex blank_before_punct{R"(\s+([,.;:!?]))"};
  LazyRegex blank_runs{R"(\s{2,})"};
  // Removes a chain of prepositions left without an object. After "tomorrow" is cut from "Report
  // due by tomorrow", the remaining "due by" goes too and "Report" is left.
  LazyRegex dangling{
      R"((?:\A|\s+)(?:at|on|by|from|until|till|for|in|starting|due)(?:\s+(?:at|on|by|from|until|till|for|in|starting|due))*\z)",
      CI};

  // Day wording.
  LazyRegex english_days{
      R"((?<!\w)(?:(until|till|by|from|since|before|after|through|for)(\s+))?(?<!\w))"
      R"((?:(today|tomorrow|yesterday)\s+(morning|afternoon|evening|night)|this\s+(morning|afternoon|evening)|(tonight)|(last\s+night))"
      R"(|(this|next|last)\s+week|(today|tomorrow|yesterday))(['’]s)?(?!\w))",
      CI};
  // Groups: 1 and 2 preposition and blank, 3 and 4 day and part, 5 morgen früh, 6 week, 7 bare
  // day. Only the preposition ignores case, and a bare capitalised Morgen is left out because it
  // may mean the morning.
  LazyRegex german_days{
      R"((?<!\w)(?:((?i:bis|ab|seit|vor|nach|für))(\s+))?(?<!\w))"
      R"((?:(heute|Heute|morgen|Morgen|gestern|Gestern)\s+(Morgen|Vormittag|Nachmittag|Abend|Nacht)|(morgen\s+früh))"
      R"(|(diese|Diese|nächste|Nächste|letzte|Letzte)\s+Woche|(heute|Heute|morgen|gestern|Gestern))(?!\w))"};
  // Groups for render_days: 1 to 4 are lead, day, month and year of a week; 5 to 9 are lead, part,
  // day, month and year; 10 to 13 are lead, day, month and year of a plain date; 14 is the
  // possessive.
  LazyRegex english_stored{std::string(R"((?<!\w)(?:(in |In )?the week of (\d{1,2}) )") + MONTH_ALT +
                       R"( (\d{4})|(on |On )?the (morning|afternoon|evening|night) of (\d{1,2}) )" + MONTH_ALT +
                       R"( (\d{4})|(on |On )?(\d{1,2}) )" + MONTH_ALT + R"( (\d{4})(['’]s)?)(?!\w))"};
  // Groups run as in english_stored, without the possessive. The guards refuse a start just after
  // a dot or word character and a year followed by another digit, so a piece of a longer dotted
  // number is not taken for a date.
  LazyRegex german_stored{
      R"((?<![\w.])(?:(in |In )?der Woche vom (\d{1,2})\.(\d{1,2})\.(\d{4}))"
      R"(|(am |Am )(Morgen|Vormittag|Nachmittag|Abend|Nacht) des (\d{1,2})\.(\d{1,2})\.(\d{4}))"
      R"(|(am |Am )?(\d{1,2})\.(\d{1,2})\.(\d{4}))(?!\d))"};
  // Meant for the text before a word, not the word itself. It matches when that text is blank or
  // ends in a stop and white space.
  LazyRegex sentence_start{R"((?:\A\s*|[.!?]\s+)\z)"};
};

// A local static is built once even when several threads arrive together. Building it assembles
// strings; compiling waits for each pattern's first use.
const StylePatterns& P() {
  static const StylePatterns patterns;
  return patterns;
}

// Entries must be lower case, because thin_subject looks up the casefolded word.
const std::set<std::string>& THIN_LEADS() {
  static const std::set<std::string> leads = {"be",    "is",    "to",    "are",   "can",   "may",
                                              "was",   "must",  "were",  "will",  "could", "going",
                                              "gonna", "might", "shall", "would", "should"};
  return leads;
}

// Match offsets refer to the string returned here, so callers keep it in a local and slice that,
// not their own argument.
std::string valid(std::string_view text) { return privacy::valid_utf8(text); }

Problem code(const char* c) { return std::string(c); }

bool is_blank_cp(char32_t cp) { return privacy::is_space(cp); }

// Trims the given code points (and white space) from both ends.
std::string trim_set(std::string_view text, std::u32string_view extra) {
  // Works on code points because the extra characters include dashes that take several bytes in
  // UTF-8. If everything is dropped, both ends meet and the result is empty.
  const auto cps = privacy::decode(text);
  auto drop = [&](char32_t cp) { return is_blank_cp(cp) || extra.find(cp) != std::u32string_view::npos; };
  std::size_t b = 0, e = cps.size();
  while (b < e && drop(cps[b])) ++b;
  while (e > b && drop(cps[e - 1])) --e;
  return privacy::encode(std::vector<char32_t>(cps.begin() + static_cast<long>(b), cps.begin() + static_cast<long>(e)));
}

// Changing a single byte is enough here, as the replacement wordings that get a capital all start
// with an ASCII letter, "nächste" included.
std::string upper_ascii_first(std::string s) {
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

bool begins_upper(std::string_view s) { return !s.empty() && s[0] >= 'A' && s[0] <= 'Z'; }

// ---- dates ----

chr::sys_days local_date(util::Instant t, const std::string& zone) {
  if (!zone.empty()) {
    try {
      const auto lt = util::to_local(t, zone);
      // The wall-clock day is relabelled as sys_days so that zoned and UTC days share one type.
      // For example, 23:30 UTC on 1 March is 00:30 on 2 March in Berlin, and 2 March is returned.
      return chr::sys_days(chr::floor<chr::days>(lt.wall).time_since_epoch());
    } catch (const std::exception&) {
      // An unknown zone reads as UTC.
    }
  }
  return chr::floor<chr::days>(t);
}

chr::sys_days monday_of(chr::sys_days d) {
  // c_encoding counts Sunday as 0, so the shift gives Monday 0 and Sunday 6. Sunday 2 March 2025
  // therefore goes back six days to 24 February.
  const unsigned since_monday = (chr::weekday(d).c_encoding() + 6) % 7;
  return d - chr::days(since_monday);
}

// Writes day and month without leading zeros and always with the year, as in "1 Mar 2025", because
// render_days only recognises dates that carry one.
std::string english_date(chr::sys_days d) {
  const chr::year_month_day ymd(d);
  return std::to_string(static_cast<unsigned>(ymd.day())) + " " + _MONTHS[static_cast<unsigned>(ymd.month()) - 1] +
         " " + std::to_string(static_cast<int>(ymd.year()));
}

std::string german_date(chr::sys_days d) {
  const chr::year_month_day ymd(d);
  return std::to_string(static_cast<unsigned>(ymd.day())) + "." + std::to_string(static_cast<unsigned>(ymd.month())) +
         "." + std::to_string(static_cast<int>(ymd.year()));
}

// Words for today fall through to 0. Lower-casing makes Morgen count as tomorrow, which fits the
// one place the pattern admits the capital: in front of a part of the day, as in "Morgen Abend".
int day_offset(std::string_view word) {
  const std::string w = privacy::to_lower(word);
  if (w == "tomorrow" || w == "morgen") return 1;
  if (w == "yesterday" || w == "gestern") return -1;
  return 0;
}

int week_offset(std::string_view word) {
  const std::string w = privacy::to_lower(word);
  if (w == "next" || w == "nächste") return 7;
  if (w == "last" || w == "letzte") return -7;
  return 0;
}

std::optional<chr::sys_days> read_date(int day, int month, int year) {
  // The range test comes first because chrono's month and day types hold only small values. ok()
  // then rejects days the month lacks, such as 31.2.2025, and the caller leaves that text as it
  // was.
  if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  const chr::year_month_day ymd{chr::year(year), chr::month(static_cast<unsigned>(month)),
                                chr::day(static_cast<unsigned>(day))};
  if (!ymd.ok()) return std::nullopt;
  return chr::sys_days(ymd);
}

// Counts from 1 and returns 0 for an unknown name, which read_date refuses as a month.
int month_index(std::string_view abbr) {
  for (std::size_t i = 0; i < _MONTHS.size(); ++i)
    if (abbr == _MONTHS[i]) return static_cast<int>(i) + 1;
  return 0;
}

// std::stoi throws on text that is not a number; callers pass captured runs of one to four digits,
// which fit an int.
int num(std::string_view s) { return std::stoi(std::string(s)); }

// A group that took no part in the match reads as empty, so callers can join or test optional
// parts without asking first.
std::string g(const Match& m, std::size_t i) { return m.has(i) ? std::string(m.str(i)) : std::string(); }

// The owner-mention patterns of one surface list, kept for the last list
// seen on this thread (display batches ask with the same list again and again).
struct OwnerPatterns {
  std::vector<std::string> surfaces;   // as given, the cache key
  // A null any means no usable surface. The other three may then still hold patterns of an earlier
  // list, so a reader must test any before touching them.
  std::unique_ptr<Regex> any, parenthesised, possessive, only_party;
};

// The reference points into storage of the calling thread and its content changes on the next call
// there with a different list, so it should not be kept.
const OwnerPatterns& owner_patterns(const std::vector<std::string>& surfaces) {
  thread_local OwnerPatterns cached;
  thread_local bool built = false;
  if (built && cached.surfaces == surfaces) return cached;
  // Surfaces of at least two characters once trimmed, without repeats,
  // longest first; none usable leaves the patterns empty.
  std::vector<std::string> kept;
  for (const auto& s : surfaces) {
    std::string v = privacy::strip(privacy::valid_utf8(s));
    // A one-letter surface would match far too much; "A", for instance, would hit the article in
    // any sentence.
    if (privacy::char_count(v) < 2) continue;
    if (std::find(kept.begin(), kept.end(), v) == kept.end()) kept.push_back(std::move(v));
  }
  // Alternation takes the first branch that fits. With "Sam" ahead of "Sam Lee", the text "Sam
  // Lee" would match on the first name and leave the second behind.
  std::stable_sort(kept.begin(), kept.end(), [](const std::string& a, const std::string& b) {
    return privacy::char_count(a) > privacy::char_count(b);
  });
  built = false;   // stays so if a pattern fails to build
  cached.any.reset();
  cached.surfaces = surfaces;
  if (kept.empty()) {
    built = true;
    return cached;
  }
  std::string alt;
  for (const auto& s : kept) {
    if (!alt.empty()) alt += "|";
    alt += privacy::regex_literal(s);
  }
  const std::string mention = "(?<!\\w)(?:" + alt + ")(?!\\w)";
  cached.any = std::make_unique<Regex>(mention, CI);
  cached.parenthesised = std::make_unique<Regex>("\\s*\\(\\s*" + mention + "\\s*\\)", CI);
  cached.possessive = std::make_unique<Regex>("(?<!\\w)(?:" + alt + ")['’]s(?!\\w)", CI);
  // The lookahead skips a mention followed by a comma, &, "and" or "or". In "Lunch with Sam and
  // Kim" the owner is one of several, and cutting the mention would break the list.
  cached.only_party =
      std::make_unique<Regex>("\\s+with\\s+" + mention + "(?!\\s*(?:,|&|and(?!\\w)|or(?!\\w)))", CI);
  built = true;
  return cached;
}

// Stored day forms all carry a four-digit year.
bool has_four_digits(std::string_view t) {
  // Any other character resets the run, so "12.3.2025" counts 2, then 1, then reaches 4 in the
  // year. It is a cheap test that spares most texts the two date searches.
  int run = 0;
  for (char c : t) {
    run = (c >= '0' && c <= '9') ? run + 1 : 0;
    if (run == 4) return true;
  }
  return false;
}

}  // namespace

// ---- checks ----

Problem user_text_problem(std::string_view text) {
  if (P().internal_reference->search(valid(text))) return code("internal_reference_in_user_text");
  return std::nullopt;
}

Problem artifact_text_problem(std::string_view text) {
  // Each code span becomes a blank, so an identifier inside code passes while the words on either
  // side of it do not run together.
  return user_text_problem(P().code_spans->replace(valid(text), std::string_view(" ")));
}

Problem machinery_problem(std::string_view text) {
  const std::string t = valid(text);
  if (P().machinery->search(t)) return code("machinery_phrase_in_user_text");
  // Stripped first, since this pattern is anchored at the start and leading blanks would hide a
  // match. The machinery pattern is unanchored and needs no such step.
  if (P().process_subject->search(privacy::strip(t))) return code("process_subject_in_user_text");
  return std::nullopt;
}

Problem system_phrase_problem(std::string_view text, bool read) {
  const std::string t = valid(text);
  // read selects the longer phrase list; the thread label and the machinery checks apply in both
  // modes.
  const Regex& list = read ? *P().read_phrases : *P().ruling_phrases;
  if (list.search(t) || P().one_word_thread->search(privacy::strip(t))) return code("system_phrase_in_user_text");
  return machinery_problem(t);
}

Problem screen_text_problem(std::string_view text) {
  const std::string t = valid(text);
  // The reference check goes first, so a text with both faults reports the internal reference.
  if (auto p = user_text_problem(t)) return p;
  return system_phrase_problem(t, false);
}

Problem heading_problem(std::string_view text, bool read) {
  const std::string t = valid(text);
  {
    const std::string trimmed = privacy::strip(t);
    // Both searches must miss for the text to pass at once. A hit proves nothing yet, as the
    // checks below may still all pass.
    if (!(read ? *P().heading_read_any : *P().heading_any).search(trimmed) &&
        !(read ? *P().heading_read_start : *P().plain_start).search(trimmed))
      return std::nullopt;
  }
  if (auto p = user_text_problem(t)) return p;
  if (P().generic_heading->search(t)) return code("generic_label_in_heading");
  if (read) {
    const std::string trimmed = privacy::strip(t);
    if (P().channel->search(trimmed)) return code("channel_label_in_heading");
    // Has to precede the phrase check: "Person reference" is on both lists and gets the
    // placeholder code because it is tested here first.
    if (P().placeholder->search(trimmed)) return code("placeholder_label_in_heading");
  }
  return system_phrase_problem(t, read);
}

Problem summary_problem(std::string_view text, bool read) {
  const std::string t = valid(text);
  {
    const std::string trimmed = privacy::strip(t);
    if (!(read ? *P().summary_read_any : *P().summary_any).search(trimmed) && !P().plain_start->search(trimmed))
      return std::nullopt;
  }
  if (auto p = user_text_problem(t)) return p;
  if (P().generic_summary->search(t)) return code("generic_label_in_summary");
  return system_phrase_problem(t, read);
}

bool imperative_heading(std::string_view text) { return P().imperative->search(valid(text)); }

bool thin_subject(std::string_view text) {
  const std::string t = valid(text);
  std::vector<std::string> words;
  Match m;
  std::size_t pos = 0;
  // Stops at the third word, because two or fewer is all the verdict depends on. The pattern needs
  // at least one character, so the position moves on each round.
  while (words.size() < 3 && P().words->search(t, m, pos)) {
    words.emplace_back(m.str());
    pos = m.end();
  }
  if (words.empty()) return true;
  // "Will go" is thin, "Call Sam" is not, and "Going to Berlin" passes on its third word. A text
  // with no words at all was already judged thin.
  return words.size() <= 2 && THIN_LEADS().count(privacy::casefold(words[0])) > 0;
}

// ---- titles ----

std::string strip_relative_time(std::string_view text) {
  std::string t = valid(text);
  bool removed = false;
  auto drop = [&removed](const Match&) {
    removed = true;
    return std::string();
  };
  // The German pairs go first because the next pattern also takes a lone "heute". In the other
  // order "Essen heute Abend" would be left as "Essen Abend".
  t = P().german_strip->replace(t, drop);
  t = P().relative->replace(t, drop);
  // Without a removal the text is only stripped, so a title's own double blanks or closing
  // preposition are kept.
  if (!removed) return privacy::strip(t);
  t = P().blank_before_punct->replace(t, [](const Match& m) { return std::string(m.str(1)); });
  t = P().blank_runs->replace(t, std::string_view(" "));
  t = privacy::strip(t);
  // Must follow the strip, since the pattern looks for prepositions at the very end. The final
  // trim then takes separators: "Lunch - tomorrow" becomes "Lunch -" and then "Lunch".
  t = P().dangling->replace(t, std::string_view(""));
  return trim_set(t, U",;:–—-");
}

std::string finish_title(std::string_view text) {
  const std::string t = valid(text);
  if (privacy::strip(t).empty()) return "";
  std::string stripped = strip_relative_time(t);
  // An empty result tells the caller there is no usable title. "Tomorrow" ends here because
  // nothing is left, and "Promised cake" because of its wording.
  if (stripped.empty() || P().banned_title->search(stripped)) return "";
  return stripped;
}

// ---- owner voice ----

std::pair<std::string, bool> second_person(std::string_view text, const std::vector<std::string>& surfaces) {
  // The second value returned is true when no mention of the owner is left. The rewrites run from
  // the most specific form to the loosest: parenthesised, possessive, then "with" the owner.
  std::string t = valid(text);
  const OwnerPatterns& pats = owner_patterns(surfaces);
  if (!pats.any) return {t, true};
  const Regex& any = *pats.any;
  const Regex& parenthesised = *pats.parenthesised;
  const Regex& possessive = *pats.possessive;
  const Regex& only_party = *pats.only_party;
  // Without a mention there is nothing to rewrite.
  if (!any.search(t)) return {t, true};

  t = parenthesised.replace(t, std::string_view(""));
  {
    std::string out;
    std::size_t copied = 0;
    Match m;
    std::size_t pos = 0;
    while (possessive.search(t, m, pos)) {
      out.append(t, copied, m.start() - copied);
      // The capital depends on the output written so far, which already includes the text before
      // this mention: "Your" at a sentence start, "your" elsewhere.
      out += P().sentence_start->search(out) ? "Your" : "your";
      copied = m.end();
      pos = m.end() > m.start() ? m.end() : m.end() + 1;
    }
    out.append(t, copied, std::string::npos);
    t = std::move(out);
  }

  Match m;
  // Searches afresh each round because the previous one changed the text and its offsets. The
  // bound ends the loop whatever the text.
  for (int guard = 0; guard < 1000 && only_party.search(t, m); ++guard) {
    std::string head = t.substr(0, m.start());
    const std::string tail = t.substr(m.end());
    std::size_t clause_start = 0;
    for (std::size_t i = 0; i < head.size(); ++i) {
      const char c = head[i];
      // A dot or colon followed by a digit does not end a clause, so "10:30" and "3.5" stay whole.
      const bool next_digit = i + 1 < head.size() && head[i + 1] >= '0' && head[i + 1] <= '9';
      if (c == ';' || c == '!' || c == '?' || c == ',' || ((c == '.' || c == ':') && !next_digit))
        clause_start = i + 1;
    }
    struct Word {
      std::size_t at, len;
    };
    std::vector<Word> words;
    for (std::size_t i = clause_start; i < head.size();) {
      while (i < head.size() && std::isspace(static_cast<unsigned char>(head[i]))) ++i;
      const std::size_t b = i;
      while (i < head.size() && !std::isspace(static_cast<unsigned char>(head[i]))) ++i;
      if (i > b) words.push_back({b, i - b});
    }
    // Only the last six words of the clause are considered, read from right to left, so the
    // article nearest to the mention is the one replaced.
    const std::size_t first_window = words.size() > 6 ? words.size() - 6 : 0;
    std::optional<std::size_t> article;
    for (std::size_t k = words.size(); k-- > first_window;) {
      const std::string w = privacy::to_lower(head.substr(words[k].at, words[k].len));
      if (w == "a" || w == "an" || w == "the") {
        article = k;
        break;
      }
    }
    if (article) {
      const Word& w = words[*article];
      // "Move the call with Sam to Friday" turns into "Move your call to Friday": the article
      // gives way and the mention, already outside head and tail, disappears.
      head.replace(w.at, w.len, begins_upper(head.substr(w.at, 1)) ? "Your" : "your");
    } else if (!words.empty()) {
      const std::size_t k = words.size() - 1;
      const std::string w = head.substr(words[k].at, words[k].len);
      bool alphabetic = true;
      for (char32_t cp : privacy::decode(w))
        alphabetic = alphabetic && privacy::is_letter_or_digit(cp) && !privacy::is_decimal_digit(cp) &&
                     !(cp >= '0' && cp <= '9');
      const bool first = k == 0;
      // A capitalised word that is not first in its clause may be a name, so "Visit Berlin with
      // Sam" becomes "Visit Berlin" without a "your". "Plan dinner with Sam" becomes "Plan your
      // dinner".
      if (alphabetic && (privacy::to_lower(w) == w || first)) {
        std::string word = w;
        std::string lead = "your ";
        if (first) {
          // First in the clause is not always first in the sentence: "Lunch with Sam" gives "Your
          // lunch", but after a comma the lead stays lower case.
          if (P().sentence_start->search(head.substr(0, words[k].at))) lead = "Your ";
          const auto cps = privacy::decode(word);
          if (!cps.empty()) {
            const std::string one = privacy::encode(cps[0]);
            // Skips the byte length of the first code point, not one byte, so an opening umlaut is
            // lowered whole.
            word = privacy::to_lower(one) + word.substr(one.size());
          }
        }
        head.replace(words[k].at, words[k].len, lead + word);
      }
    }
    t = head + tail;
  }
  // Mentions that no rule covers, as in "Call Sam", stay in the text and make this false.
  const bool clean = !any.search(t);
  return {t, clean};
}

Problem owner_voice_problem(std::string_view text, const std::vector<std::string>& surfaces) {
  // The rewritten text is dropped here. "Lunch with Sam" raises no problem, because second_person
  // can resolve it; only a mention that survives does.
  if (!second_person(text, surfaces).second) return code("owner_named_as_third_party");
  return std::nullopt;
}

// ---- day wording ----

std::string absolute_days(std::string_view text, std::optional<util::Instant> produced, const std::string& zone) {
  std::string t = valid(text);
  if (t.empty() || !produced) return t;
  // Day words are counted from the day the text was produced in the given zone, not from the day
  // it is read.
  const chr::sys_days base = local_date(*produced, zone);

  t = P().english_days->replace(t, [&](const Match& m) {
    const std::string prep = g(m, 1) + g(m, 2);
    const std::string poss = g(m, 10);
    std::string word;   // the matched day word, for its capital
    std::string out;
    if (m.has(8)) {
      word = g(m, 8);
      // For a text produced on Saturday 1 March 2025 the Monday is 24 February, so "next week"
      // becomes "in the week of 3 Mar 2025" and "by next week" becomes "by the week of 3 Mar
      // 2025".
      const std::string d = english_date(monday_of(base) + chr::days(week_offset(word)));
      out = prep.empty() ? "in the week of " + d : prep + "the week of " + d;
    } else {
      chr::sys_days day = base;
      std::string part;
      if (m.has(3)) {
        word = g(m, 3);
        day = base + chr::days(day_offset(word));
        part = privacy::to_lower(g(m, 4));
      } else if (m.has(5)) {
        // This branch captures only the part of the day, so the first letter of "this" is taken
        // from the whole match, just past the preposition.
        word = std::string(m.str(0)).substr(prep.size(), 1);
        part = privacy::to_lower(g(m, 5));
      } else if (m.has(6)) {
        word = g(m, 6);
        part = "night";
      } else if (m.has(7)) {
        word = g(m, 7);
        // Last night is filed under the previous day: produced on 1 March, it becomes "on the
        // night of 28 Feb 2025".
        day = base - chr::days(1);
        part = "night";
      } else {
        word = g(m, 9);
        day = base + chr::days(day_offset(word));
      }
      const std::string d = english_date(day);
      // A possessive comes before the part of the day and drops it, along with the "on": "tomorrow
      // morning's call" produced on 1 March reads "2 Mar 2025's call".
      if (!poss.empty()) {
        out = prep + d + poss;
      } else if (!part.empty()) {
        out = prep.empty() ? "on the " + part + " of " + d : prep + "the " + part + " of " + d;
      } else {
        out = prep.empty() ? "on " + d : prep + d;
      }
    }
    // With a preposition the capital is already in the copied prefix, so only a match that began
    // with the day word needs one.
    if (prep.empty() && begins_upper(word)) out = upper_ascii_first(out);
    return out;
  });

  t = P().german_days->replace(t, [&](const Match& m) {
    const std::string prep = g(m, 1) + g(m, 2);
    std::string word;
    std::string out;
    if (m.has(6)) {
      word = g(m, 6);
      out = prep + "in der Woche vom " + german_date(monday_of(base) + chr::days(week_offset(word)));
    } else if (m.has(3)) {
      word = g(m, 3);
      out = prep + "am " + g(m, 4) + " des " + german_date(base + chr::days(day_offset(word)));
    } else if (m.has(5)) {
      word = g(m, 5);
      // Fixed at one day ahead, as the pattern for this group knows only "morgen früh".
      out = prep + "am Morgen des " + german_date(base + chr::days(1));
    } else {
      word = g(m, 7);
      const std::string d = german_date(base + chr::days(day_offset(word)));
      // A captured preposition replaces "am": "bis morgen" produced on 1 March gives "bis
      // 2.3.2025", and a bare "morgen" gives "am 2.3.2025".
      out = prep.empty() ? "am " + d : prep + d;
    }
    if (prep.empty() && begins_upper(word)) out = upper_ascii_first(out);
    return out;
  });
  return t;
}

std::string render_days(std::string_view text, std::optional<util::Instant> now, const std::string& zone) {
  std::string t = valid(text);
  // Without a reading time, or without a four-digit year in the text, there is nothing to convert.
  if (t.empty() || !now || !has_four_digits(t)) return t;
  const chr::sys_days today = local_date(*now, zone);
  const chr::sys_days tomorrow = today + chr::days(1);
  const chr::sys_days this_monday = monday_of(today);
  const int this_year = static_cast<int>(chr::year_month_day(today).year());

  auto short_en = [&](chr::sys_days d) {
    const chr::year_month_day ymd(d);
    std::string s = std::to_string(static_cast<unsigned>(ymd.day())) + " " +
                    _MONTHS[static_cast<unsigned>(ymd.month()) - 1];
    // The year is shown only when it differs from the reader's current one.
    if (static_cast<int>(ymd.year()) != this_year) s += " " + std::to_string(static_cast<int>(ymd.year()));
    return s;
  };
  auto short_de = [&](chr::sys_days d) {
    const chr::year_month_day ymd(d);
    std::string s = std::to_string(static_cast<unsigned>(ymd.day())) + "." +
                    std::to_string(static_cast<unsigned>(ymd.month())) + ".";
    // The dot after the month belongs to the short German form, so the current year gives "2.3."
    // and another year is appended directly, as in "2.3.2024".
    if (static_cast<int>(ymd.year()) != this_year) s += std::to_string(static_cast<int>(ymd.year()));
    return s;
  };
  // Used where the relative wording swallows the lead, so "In the week of" can turn into "This
  // week" with its capital kept.
  auto cap_if = [](std::string s, bool cap) { return cap ? upper_ascii_first(std::move(s)) : s; };

  t = P().english_stored->replace(t, [&](const Match& m) {
    const std::string whole(m.str());
    // The day group tells which of the three forms matched. In each, an impossible date returns
    // the whole match unchanged.
    if (m.has(2)) {
      const auto d = read_date(num(m.str(2)), month_index(m.str(3)), num(m.str(4)));
      if (!d) return whole;
      const std::string lead = g(m, 1);
      // Compares with the Monday itself, which is what absolute_days writes. A week named by
      // another day keeps its dated form.
      if (*d == this_monday) return cap_if("this week", lead == "In ");
      if (*d == this_monday + chr::days(7)) return cap_if("next week", lead == "In ");
      return lead + "the week of " + short_en(*d);
    }
    if (m.has(7)) {
      const auto d = read_date(num(m.str(7)), month_index(m.str(8)), num(m.str(9)));
      if (!d) return whole;
      const std::string lead = g(m, 5), part = g(m, 6);
      // "on the night of 1 Mar 2025" reads "tonight" on that day, "tomorrow night" the day before,
      // and "on the night of 1 Mar" on later days of that year.
      if (*d == today) return cap_if(part == "night" ? "tonight" : "this " + part, lead == "On ");
      if (*d == tomorrow) return cap_if("tomorrow " + part, lead == "On ");
      return lead + "the " + part + " of " + short_en(*d);
    }
    const auto d = read_date(num(m.str(11)), month_index(m.str(12)), num(m.str(13)));
    if (!d) return whole;
    const std::string lead = g(m, 10), poss = g(m, 14);
    // A preposition such as "by" lies outside the match and stays in place, so "by 1 Mar 2025"
    // becomes "by today". The possessive is put back: "today's".
    if (*d == today) return cap_if("today", lead == "On ") + poss;
    if (*d == tomorrow) return cap_if("tomorrow", lead == "On ") + poss;
    return lead + short_en(*d) + poss;
  });

  t = P().german_stored->replace(t, [&](const Match& m) {
    const std::string whole(m.str());
    if (m.has(2)) {
      const auto d = read_date(num(m.str(2)), num(m.str(3)), num(m.str(4)));
      if (!d) return whole;
      const std::string lead = g(m, 1);
      if (*d == this_monday) return cap_if("diese Woche", lead == "In ");
      if (*d == this_monday + chr::days(7)) return cap_if("nächste Woche", lead == "In ");
      return lead + "der Woche vom " + short_de(*d);
    }
    if (m.has(7)) {
      const auto d = read_date(num(m.str(7)), num(m.str(8)), num(m.str(9)));
      if (!d) return whole;
      const std::string lead = g(m, 5), part = g(m, 6);
      if (*d == today) return cap_if("heute " + part, lead == "Am ");
      // The morning needs its own wording, since "morgen" followed by "Morgen" would repeat the
      // word. It is also the phrase absolute_days turns into "am Morgen des".
      if (*d == tomorrow) return cap_if(part == "Morgen" ? "morgen früh" : "morgen " + part, lead == "Am ");
      return lead + part + " des " + short_de(*d);
    }
    const auto d = read_date(num(m.str(11)), num(m.str(12)), num(m.str(13)));
    if (!d) return whole;
    const std::string lead = g(m, 10);
    if (*d == today) return cap_if("heute", lead == "Am ");
    if (*d == tomorrow) return cap_if("morgen", lead == "Am ");
    // Past days, yesterday included, and days beyond tomorrow fall through to the short date with
    // their lead kept.
    return lead + short_de(*d);
  });
  return t;
}

}  // namespace kavio::threads::style
