/*
 * Turns a written reply into text for a listener by passing it through a fixed chain of pattern
 * replacements. for_speech first swaps whole constructs such as links, identifiers and dates for
 * phrases, then folds lines and lists into sentences, strips leftover marks, spells long numbers
 * and tidies the punctuation. The order matters, because later patterns would match pieces of what
 * earlier ones need whole. The compiled patterns are the one object shared between calls; the rest
 * works on local strings. clip_for_speech applies the length limit at the end and can also be
 * called alone.
 */
#include "voice/verbalize.hpp"

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "privacy/regex.hpp"
#include "util/errors.hpp"
#include "util/utf8.hpp"
#include "util/text.hpp"

namespace kavio::voice::verbalize {
namespace {

using privacy::Match;
using privacy::Regex;

constexpr const char* CODE_PHRASE = "I included code in the written reply.";
constexpr const char* LINK_PHRASE = "the link in the written reply";
constexpr const char* EMAIL_PHRASE = "the email address in the written reply";
constexpr const char* ID_PHRASE = "an identifier shown in the written reply";
constexpr const char* ALIAS_PHRASE = "an unnamed contact";

// The held-back answers of the chat's response policy and their spoken forms.
constexpr std::array<std::pair<const char*, const char*>, 5> FIXED = {{
    {"I nearly gave you an answer I couldn't back up, so I've dropped it and changed nothing. Ask me to show the "
     "evidence and we'll go from there.",
     "I lost the thread of that answer. Ask me again."},
    {"I had an answer and couldn't stand behind it, so I've held it back. Nothing was changed \xe2\x80\x94 your plan "
     "and personal model are as they were. Ask again, or ask me what I actually know.",
     "That one fell apart on me. Ask me again."},
    {"My records disagree about this, so I'm not advising from them. Nothing was changed. Tell me which version is "
     "right.",
     "My records disagree about that. Tell me which version is right."},
    {"I don't know this well enough to answer. Nothing was changed. Ask me what I do have, or give me the missing "
     "piece.",
     "I don't know yet. Ask me what I do have."},
    {"That needs a sense of mine that isn't working right now. Nothing was changed. Settings shows the fix.",
     "A sense I need for that isn't working right now."},
}};

constexpr std::array<const char*, 10> DIGIT_WORDS = {"zero", "one", "two", "three", "four",
                                                     "five", "six", "seven", "eight", "nine"};
constexpr std::array<const char*, 12> MONTHS = {"January", "February", "March",     "April",   "May",      "June",
                                                "July",    "August",   "September", "October", "November", "December"};

struct Patterns {
  Regex plural{R"((?<=\w)\((es|s)\))", Regex::Caseless};
  std::vector<std::pair<Regex, std::string>> fixed;
  Regex fence{"```[\\s\\S]*?```"};
  Regex md_link{R"(\[([^\]\n]*)\]\([^)\s]*\))"};
  Regex url{R"(https?://[^\s<>()]+)"};
  Regex email{R"([A-Za-z0-9_.+-]+@[A-Za-z0-9-]+(?:\.[A-Za-z0-9-]+)*\.[A-Za-z]{2,})"};
  Regex uuid{R"(\b[0-9a-f]{8}-[0-9a-f]{4}-[1-5][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\b)", Regex::Caseless};
  Regex alias{R"(\[\[\p{L}+(?:[_-]?\d+)?\]\])"};
  Regex raw_id{R"(\b\p{L}{1,12}[-_]\d{5,}\b)"};
  Regex date{R"(\b(20\d\d)-(0[1-9]|1[0-2])-([0-2]\d|3[01])\b)"};
  Regex time{R"(\b([01]?\d|2[0-3]):([0-5]\d)\b)"};
  Regex heading{R"(^ {0,3}#{1,6}(?=\s|$))"};
  Regex bullet{R"(^(?:[-+*\x{2022}]|\d+[.)])\s+(.*)$)"};
  Regex inline_code{"`([^`]*)`"};
  // A marker goes when a non-word character or a text end is on one side of it. The underscore in
  // snake_case has letters on both sides, so it stays here and for_speech later turns it into a
  // blank.
  Regex emphasis{R"((?<!\w)[*_~]{1,3}+|[*_~]{1,3}+(?!\w))"};
  Regex ampersand{R"((?<=\w)[ \t]*&[ \t]*(?=\w))"};
  Regex slash{R"((?<=\w)/(?=\w))"};
  // The first form needs at least seven characters from first to last digit, so "14 05" is left as
  // it is while "555-0100" is spelled. A number glued to a letter or preceded by a stray plus is
  // skipped.
  Regex number{R"((?<![\w+])(?:\+?\d[\d \t().-]{5,}\d|\d{7,})(?!\w))"};
  Regex digit_run{R"(\d+)"};
  Regex brackets{R"([{}\[\]<>])"};
  Regex bar{R"([ \t]+\|[ \t]+)"};
  Regex line_break{R"([ \t]*\r?\n[ \t]*)"};
  Regex punct_run{R"(([,.!?])(?:[ \t]*[,.!?])+)"};
  Regex blanks{R"([ \t]+)"};
  Regex blank_before_punct{R"( +(?=[,.!?]))"};

  Patterns() {
    // A held-back answer matches in any letter case, but only when blanks or the ends of the text
    // surround it.
    for (const auto& [written, spoken] : FIXED)
      fixed.emplace_back(Regex("(?<!\\S)" + privacy::regex_literal(written) + "(?!\\S)", Regex::Caseless), spoken);
  }
};

const Patterns& P() {
  // Built on the first call, while other threads calling at that moment wait; afterwards the
  // patterns are only read.
  static const Patterns p;
  return p;
}

// Plain comparisons also work for the negative char values of UTF-8 bytes, which std::isspace does
// not accept.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Checks the length of the month, leap years included: 2024-02-29 passes, 2026-02-30 and a day of
// 00 do not.
bool real_date(int y, int m, int d) {
  using namespace std::chrono;
  return year_month_day{year{y}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}}.ok();
}

// The characters must be ASCII digits, because c - '0' is used directly as the index into the ten
// words.
std::string spell_group(std::string_view digits) {
  std::string out;
  for (char c : digits) {
    if (!out.empty()) out += ' ';
    out += DIGIT_WORDS[static_cast<std::size_t>(c - '0')];
  }
  return out;
}

// Groups the writer made are kept, so "010-9999" is read as three digits and then four. Only a
// single unbroken run is regrouped here.
std::string spell_number(std::string_view written) {
  const bool plus = !written.empty() && written[0] == '+';
  std::vector<std::string> groups;
  P().digit_run.scan(written, [&](const Match& m) { groups.emplace_back(m.str()); });
  if (groups.size() == 1) {
    const std::string run = groups[0];
    groups.clear();
    const std::size_t n = run.size();
    if (n <= 4) {
      groups.push_back(run);
    } else if (n == 7 || n == 8) {
      // A short first group keeps the rest in threes: 1234567 becomes 1, 234, 567 and 12345678
      // becomes 12, 345, 678.
      groups.push_back(run.substr(0, n - 6));
      groups.push_back(run.substr(n - 6, 3));
      groups.push_back(run.substr(n - 3));
    } else {
      // Threes from the left; the last group takes what remains, so ten digits give 3, 3, 3 and 1.
      for (std::size_t i = 0; i < n; i += 3) groups.push_back(run.substr(i, 3));
    }
  }
  std::string out = plus ? "plus, " : "";
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (i) out += ", ";
    out += spell_group(groups[i]);
  }
  return out;
}

std::vector<std::string> split_lines(const std::string& s) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = s.find('\n', start);
    std::string line = s.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return lines;
}

// Gathers consecutive bullet lines and releases them, capped, when a blank or ordinary line or the
// end of the text is reached. The cap therefore counts for each list separately.
std::string flatten_lines(const std::string& s, int max_items) {
  std::vector<std::string> parts;
  std::vector<std::string> list;
  const auto end_list = [&] {
    if (list.empty()) return;
    // max_items must not be negative, since the cast would turn it into a huge limit; for_speech
    // rejects values below 1.
    const std::size_t keep = std::min(list.size(), static_cast<std::size_t>(max_items));
    for (std::size_t i = 0; i < keep; ++i) parts.push_back(list[i]);
    if (list.size() > keep)
      parts.push_back("There are " + std::to_string(list.size() - keep) + " more items in the written reply");
    list.clear();
  };
  for (const std::string& raw : split_lines(s)) {
    // Trimming first lets indented bullets match a pattern anchored at the line start, so nested
    // items join the same flat list.
    const std::string line = util::trim(P().heading.replace(raw, ""));
    Match m;
    if (line.empty()) {
      end_list();
    } else if (P().bullet.search(line, m)) {
      list.emplace_back(util::trim(m.str(1)));
    } else {
      end_list();
      parts.push_back(line);
    }
  }
  end_list();
  std::string out;
  for (const auto& p : parts) {
    // Final dots are dropped because the join adds its own; a "!" stays, and the "!." this can
    // produce is reduced to "!" later by punct_run.
    const std::string part = util::trim_end(p, " \t.");
    if (part.empty()) continue;
    if (!out.empty()) out += ". ";
    out += part;
  }
  return out;
}

std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Byte length of the first n code points.
std::size_t prefix_bytes(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  while (i < s.size() && n > 0) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    --n;
  }
  return i;
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

std::string clip_for_speech(std::string_view spoken, std::size_t max_chars) {
  const std::string text = util::trim(spoken);
  // A text that already carries the tail may exceed the limit, so it is returned before a second
  // cut could happen.
  if (code_points(text) <= max_chars || ends_with(text, "The rest is on screen.")) return text;
  const std::string head = text.substr(0, prefix_bytes(text, max_chars));
  std::size_t cut = std::string::npos;
  // Remembers the last sentence mark followed by a blank. A mark on the final byte of head does
  // not count, as the next character is not in view.
  for (std::size_t i = 0; i + 1 < head.size(); ++i)
    if ((head[i] == '.' || head[i] == '!' || head[i] == '?') && is_blank(head[i + 1])) cut = i + 1;
  if (cut != std::string::npos) return util::trim(head.substr(0, cut)) + CLIPPED_TAIL;
  const std::size_t last_blank = head.find_last_of(" \t\n\r");
  std::string kept = last_blank == std::string::npos ? std::string() : head.substr(0, last_blank);
  // Trailing blanks, commas, semicolons, colons, dashes and hyphens.
  while (!kept.empty()) {
    if (std::string_view(" \t\n\r,;:-").find(kept.back()) != std::string_view::npos) {
      kept.pop_back();
    } else if (ends_with(kept, "\xe2\x80\x94") || ends_with(kept, "\xe2\x80\x93")) {
      kept.resize(kept.size() - 3);
    } else {
      break;
    }
  }
  // One long word has no blank to cut at, so it is cut hard at the limit and gets no tail.
  if (kept.empty()) return head;
  return kept + "\xe2\x80\xa6" + CLIPPED_TAIL;
}

std::string for_speech(std::string_view text, int max_list_items, bool clip) {
  if (max_list_items < 1) throw util::ValueError("max_list_items must be at least 1");
  if (util::trim(text).empty()) return "";
  const Patterns& p = P();
  std::string s(text);
  s = p.plural.replace(s, [](const Match& m) { return std::string(m.str(1)); });
  for (const auto& [re, spoken] : p.fixed) s = re.replace(s, spoken);
  s = p.fence.replace(s, CODE_PHRASE);
  // Has to precede the URL step: the link phrase contains blanks, and md_link does not accept
  // blanks between its parentheses.
  s = p.md_link.replace(s, [](const Match& m) { return std::string(m.str(1)); });
  s = p.url.replace(s, LINK_PHRASE);
  s = p.email.replace(s, EMAIL_PHRASE);
  // Identifiers go from the most specific to the loosest. raw_id would otherwise bite into a UUID
  // with a letters-only group before a digits-only one, or into the inside of [[Contact_12345]].
  s = p.uuid.replace(s, ID_PHRASE);
  s = p.alias.replace(s, ALIAS_PHRASE);
  s = p.raw_id.replace(s, ID_PHRASE);
  s = p.date.replace(s, [](const Match& m) {
    const int y = std::stoi(std::string(m.str(1))), mo = std::stoi(std::string(m.str(2))),
              d = std::stoi(std::string(m.str(3)));
    // An impossible date is kept as written, and the number step then spells it digit by digit.
    if (!real_date(y, mo, d)) return std::string(m.str());
    return std::to_string(d) + " " + MONTHS[static_cast<std::size_t>(mo - 1)] + " " + std::to_string(y);
  });
  s = p.time.replace(s, [](const Match& m) {
    return std::to_string(std::stoi(std::string(m.str(1)))) + " " + std::string(m.str(2));
  });
  // Runs before the emphasis step, which would remove the "*" of a bullet and hide the list.
  s = flatten_lines(s, max_list_items);
  s = p.inline_code.replace(s, [](const Match& m) { return std::string(m.str(1)); });
  s = p.emphasis.replace(s, "");
  {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
      if (s.compare(i, 3, "\xe2\x86\x92") == 0) {
        out += " to ";
        i += 3;
      } else if (s.compare(i, 3, "\xe2\x86\x90") == 0) {
        out += " from ";
        i += 3;
      } else {
        out += s[i++];
      }
    }
    s = std::move(out);
  }
  s = p.ampersand.replace(s, " and ");
  s = p.slash.replace(s, " or ");
  for (char& c : s)
    if (c == '_') c = ' ';
  s = p.number.replace(s, [](const Match& m) { return spell_number(m.str()); });
  s = p.brackets.replace(s, " ");
  s = p.bar.replace(s, ". ");
  s = p.line_break.replace(s, ". ");
  // Keeps the first mark of a run, so "?!" becomes "?" and "..." becomes ".".
  s = p.punct_run.replace(s, [](const Match& m) { return std::string(m.str(1)); });
  s = p.blanks.replace(s, " ");
  s = p.blank_before_punct.replace(s, "");
  s = util::trim(s, " \t\r\n.");
  // Clipping comes last so that the limit counts spoken characters rather than markup.
  if (clip) s = clip_for_speech(s);
  return s;
}

}  // namespace kavio::voice::verbalize
