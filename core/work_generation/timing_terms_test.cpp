/*
 * Checks how durations and their conditions are read from prose, and how those readings are then
 * tied to sources and speakers. Text first goes through _timing_terms alone; later tests wrap it
 * in a packet from tt_packet and follow the terms into comparison sentences, facts, rows and the
 * check on a written candidate. The last part reads long generated bodies and compares each
 * reading, turned into text and hashed, with a recorded table. Those bodies come from a fixed
 * pseudo-random sequence, so the word lists, the order of draws and the recorded table have to
 * change together.
 */
#include "work_generation/timing_terms.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kavio::work_generation {
namespace {

using json = nlohmann::ordered_json;
using Kind = Duration::Kind;

// Rows of kind Unchecked or NoCondition can stop after kind, because the remaining fields have
// defaults and are compared just for Checked rows. An empty actor means that the text names nobody
// as doing the action.
struct PhraseCase {
  std::string text;
  Kind kind;
  long quantity = 0;
  std::string unit{}, qualifier{}, relation{}, action{};
  std::vector<std::string> objects{};
  std::optional<std::string> actor{};
};

// Each row but the last must give exactly one reading, even where the text holds two numbers: "3
// to 5 days after delivery" is a single Unchecked entry. Checked rows pin the normalised form:
// "twenty-one" becomes 21, "a week" becomes 1 week, "business days" becomes the unit "working
// day", "you" the actor "recipient" and "we" the actor "speaker".
TEST(timing_terms, PhraseCorpus) {
  // The condition may stand on either side of the amount: "once approved, delivery takes 5 days"
  // still gives 5, "after" and "approve". Near misses are listed beside accepted forms, so "the
  // clock starts on signature" is Checked while "the clock starts after signature" is Unchecked. A
  // range, a fraction, a negation or a second milestone also leaves the reading Unchecked.
  const std::vector<PhraseCase> cases = {
      {"5 working days after the drawings are approved", Kind::Checked, 5, "working day", "stated", "after", "approve",
       {"drawings"}, std::nullopt},
      {"within 2 business days once you confirm", Kind::Checked, 2, "working day", "at_most", "after", "confirm", {},
       "recipient"},
      {"3 to 5 days after delivery", Kind::Unchecked},
      {"1.5 days after approval", Kind::Unchecked},
      {"not within 3 days after signing", Kind::Unchecked},
      {"3 days after approval and inspection", Kind::Unchecked},
      {"3 days", Kind::NoCondition},
      {"2 days of approval", Kind::Unchecked},
      {"10 days, the clock starts on signature", Kind::Checked, 10, "day", "stated", "after", "sign", {},
       std::nullopt},
      {"10 days, the clock starts after signature", Kind::Unchecked},
      {"once approved, delivery takes 5 days", Kind::Checked, 5, "day", "stated", "after", "approve", {},
       std::nullopt},
      {"at least twenty-one calendar days before completion", Kind::Checked, 21, "calendar day", "at_least",
       "before", "complete", {}, std::nullopt},
      {"about a week after we sign off", Kind::Checked, 1, "week", "approximate", "after", "sign_off", {}, "speaker"},
      {"less than 4 hours from receipt of the order", Kind::Checked, 4, "hour", "less_than", "after",
       "receive", {"order"}, std::nullopt},
      {"more than thirty minutes after the inspection", Kind::Checked, 30, "minute", "more_than", "after", "inspect",
       {}, std::nullopt},
      {"3-5 days after delivery", Kind::Unchecked},
      {"half a day after approval", Kind::Unchecked},
      {"< 3 days after approval", Kind::Unchecked},
      {"unless urgent 3 days after approval", Kind::Unchecked},
      {"we can't do 3 days after approval", Kind::Unchecked},
      {"3 days after the big red shiny metal door delivery", Kind::Unchecked},
      {"3 days after lunch", Kind::Unchecked},
      {"5 **working days** after `approval`", Kind::Checked, 5, "working day", "stated", "after", "approve", {},
       std::nullopt},
      {"x3 days after approval", Kind::NoCondition},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto found = _timing_terms(c.text);
    // The digit is part of the word "x3" here, so the reader must find no duration at all. The
    // kind given in this row is not compared.
    if (c.text == "x3 days after approval") {
      EXPECT_TRUE(found.empty());
      continue;
    }
    // This must be ASSERT and not EXPECT, since found[0] is read next and an empty result has no
    // such element. A failure ends the whole test, so later rows do not run.
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].kind, c.kind);
    if (c.kind != Kind::Checked) continue;
    const TimingTerm& t = found[0].term;
    EXPECT_EQ(t.quantity, c.quantity);
    EXPECT_EQ(t.unit, c.unit);
    EXPECT_EQ(t.qualifier, c.qualifier);
    EXPECT_EQ(t.relation, c.relation);
    EXPECT_EQ(t.milestone.action, c.action);
    EXPECT_EQ(t.milestone.objects, c.objects);
    EXPECT_EQ(t.milestone.actor, c.actor);
  }
}

// The phrase runs from the condition or the duration, whichever comes first, to the end of the
// other. Lead-in words such as "Delivery is" and "Note:" stay outside, as does the closing full
// stop, while the words between the comma and the amount are kept.
TEST(timing_terms, PhraseSpansTheMilestone) {
  const auto a = _timing_terms("Delivery is 5 working days after the drawings are approved. Thanks");
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].term.phrase, "5 working days after the drawings are approved");
  const auto b = _timing_terms("Note: once approved, delivery takes 5 days.");
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].term.phrase, "once approved, delivery takes 5 days");
}

// Builds the packet shape that the source functions read. is_from_me is derived from the speaker,
// so the value "me" alone marks the owner. conv starts as an explicit array, so a packet without
// sources holds [] and not null.
json tt_packet(const std::vector<std::tuple<std::string, std::string, std::string>>& sources) {
  json conv = json::array();
  for (const auto& [ref, speaker, body] : sources)
    conv.push_back({{"ref", ref}, {"speaker", speaker}, {"is_from_me", speaker == "me"}, {"body", body}});
  return {{"request", "Compare the lead times"}, {"original_conversation", conv}};
}

// In these rows a sentence appears when both terms share unit, qualifier and the relation "after"
// but differ in amount: 5 - 3 gives "2 working days", 4 - 3 the singular "1 working day". Equal
// amounts, working days against plain days, "within" against a stated amount, and "before" give no
// sentence.
TEST(timing_terms, ComparisonSentence) {
  struct C {
    std::string a, b;
    std::optional<std::string> sentence;
  };
  const std::string lead = "If both durations cover the same work and start at the same milestone, the stated durations differ by ";
  const std::vector<C> cases = {
      {"3 working days after approval", "5 working days after approval", lead + "2 working days."},
      {"3 working days after approval", "4 working days after approval", lead + "1 working day."},
      {"3 working days after approval", "3 working days after approval", std::nullopt},
      {"3 working days after approval", "5 days after approval", std::nullopt},
      {"within 3 working days after approval", "5 working days after approval", std::nullopt},
      {"3 working days before approval", "5 working days before approval", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    // Each text gets its own ref and speaker, so the comparison is between two sources and not
    // between two terms of one message.
    const json p = tt_packet({{"messages:1", "sender:Ann Lee", c.a}, {"messages:2", "sender:Bo Chan", c.b}});
    const auto st = _source_timing(p, {"messages:1", "messages:2"});
    EXPECT_EQ(_timing_comparison(st.terms), c.sentence);
  }
}

// The fourth message carries a ref that is absent from refs, so its "1 day after approval" must
// not show up in the results below.
TEST(timing_terms, SourcesAndSpeakers) {
  const json p = tt_packet({{"messages:1", "sender:Ann Lee", "We deliver 5 working days after the drawings are approved."},
                            {"messages:2", "me", "Thanks, noted."},
                            {"messages:3", "unknown_sender", "3 to 5 days after delivery. Also 2 days after approval."},
                            {"messages:9", "sender:Not Offered", "1 day after approval"}});
  const std::vector<std::string> refs = {"messages:1", "messages:2", "messages:3"};
  EXPECT_EQ(attributed_originals(p, refs).size(), 3u);
  const auto named = named_originals(attributed_originals(p, refs));
  // "me" and "unknown_sender" yield no name, which leaves one entry. The name comes out in lower
  // case and without its "sender:" prefix.
  ASSERT_EQ(named.size(), 1u);
  EXPECT_EQ(named[0].first, "ann lee");
  EXPECT_EQ(named_refs("Ann Lee offers", named), std::vector<std::string>{"messages:1"});
  // A shared beginning is not enough: "Annabel" starts like "Ann" but must not be tied to that
  // speaker's message.
  EXPECT_TRUE(named_refs("Annabel offers", named).empty());
  const auto st = _source_timing(p, refs);
  // messages:3 counts on both sides: its range "3 to 5 days" makes the source unparsed, while "2
  // days after approval" still gives a term. The two terms therefore come from messages:1 and
  // messages:3.
  ASSERT_EQ(st.terms.size(), 2u);
  EXPECT_EQ(st.unparsed, std::vector<std::string>{"messages:3"});
  const auto [any, terms] = source_timing_terms(p, refs);
  EXPECT_TRUE(any);
  // ordered_json keeps insertion order and compares objects in that order, so the order of the
  // keys is pinned too. The one object is written as a plain string, and an absent actor leaves no
  // actor key.
  EXPECT_EQ(_timing_fact(terms[0].first, terms[0].second),
            json::parse(R"({"source_ref":"messages:1","quantity":5,"unit":"working day","qualifier":"stated",)"
                        R"("relation":"after","milestone":{"action":"approve","object":"drawings"}})"));
  // A row shows the speaker's name in its original case where there is one, and "Source 3" for the
  // unknown sender. Just the checked term of that source is listed; its range is left out.
  const auto rows = local_timing_rows(p, refs, {"messages:1", "messages:3"});
  EXPECT_EQ(rows, (std::vector<std::string>{"- Ann Lee: 5 working days after the drawings are approved.",
                                            "- Source 3: 2 days after approval."}));
}

TEST(timing_terms, CandidateCheck) {
  const json p = tt_packet({{"messages:1", "sender:Ann Lee", "We start 3 working days after approval."},
                            {"messages:2", "sender:Bo Chan", "We start 5 working days after approval."}});
  const std::vector<std::string> refs = {"messages:1", "messages:2"};
  // The two sources differ in amount alone, 3 against 5 working days after approval, so the
  // optional holds a sentence and can be dereferenced.
  const auto comparison = *_timing_comparison(_source_timing(p, refs).terms);
  struct C {
    std::string name, body;
    std::optional<std::string> problem;
    std::vector<std::string> evidence, unstated;
  };
  // An amount must belong to the speaker whom the body names: "3 working days" passes for Ann Lee
  // and fails for Bo Chan. With nobody named, 5 working days is matched by the term itself and
  // points to messages:2. Quoting the comparison makes both sources evidence, yet both stay in
  // unstated, because neither term is written out.
  const std::vector<C> cases = {
      {"right speaker", "Ann Lee starts 3 working days after approval.", std::nullopt, {"messages:1"}, {"messages:2"}},
      {"wrong speaker", "Bo Chan starts 3 working days after approval.", UNVERIFIED_CONDITIONAL_TIMING, {}, {}},
      {"nobody named", "One starts 5 working days after approval.", std::nullopt, {"messages:2"}, {"messages:1"}},
      {"unknown number", "Ann Lee starts 4 days after approval.", UNVERIFIED_CONDITIONAL_TIMING, {}, {}},
      {"bare duration", "It takes 4 days.", UNVERIFIED_CONDITIONAL_TIMING, {}, {}},
      {"comparison only", "- **Difference:** " + comparison, std::nullopt, {"messages:1", "messages:2"},
       {"messages:1", "messages:2"}},
      {"no timing", "Both quotes are fine.", std::nullopt, {}, {"messages:1", "messages:2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json cand = {{"title", "Quote comparison"}, {"body", c.body}, {"rationale", ""}, {"next_step", ""}};
    const CheckedTiming ct = candidate_timing_evidence(p, cand, refs);
    EXPECT_EQ(ct.problem, c.problem);
    // A row with a problem stops here, so its empty evidence and unstated lists are placeholders
    // and not expectations.
    if (c.problem) continue;
    EXPECT_EQ(ct.evidence, c.evidence);
    EXPECT_EQ(ct.unstated_refs, c.unstated);
  }
}

// Bo Chan's one timing is a range, which gives no checked term. A claim about his timing is
// therefore reported as UNPARSED_SOURCE_TIMING together with his ref, where CandidateCheck, whose
// sources can be read, expects UNVERIFIED_CONDITIONAL_TIMING.
TEST(timing_terms, UnparsedSourceTiming) {
  const json p = tt_packet({{"messages:1", "sender:Ann Lee", "We start 3 working days after approval."},
                            {"messages:2", "sender:Bo Chan", "We start 3 to 5 days after delivery."}});
  const std::vector<std::string> refs = {"messages:1", "messages:2"};
  const json cand = {{"body", "Bo Chan starts 4 days after delivery."}};
  const CheckedTiming ct = candidate_timing_evidence(p, cand, refs);
  EXPECT_EQ(ct.problem, UNPARSED_SOURCE_TIMING);
  EXPECT_EQ(ct.unparsed_refs, std::vector<std::string>{"messages:2"});
  // The same candidate passes when the source holds no duration at all, although its body states 4
  // days.
  EXPECT_FALSE(candidate_timing_evidence(tt_packet({{"messages:1", "me", "hello"}}), cand, {"messages:1"}).problem);
}

// One reading as text: kind, byte range and, for a checked term, its parts
// and phrase, one duration a line.
std::string tt_reading(const std::vector<Duration>& found) {
  std::string out;
  for (const Duration& d : found) {
    // The kind is written as its number, and the recorded readings rely on 0 for NoCondition, 1
    // for Unchecked and 2 for Checked. Reordering the enum would break the recorded lines and
    // digests.
    out += std::to_string(static_cast<int>(d.kind)) + " " + std::to_string(d.start) + "-" + std::to_string(d.end);
    if (d.kind == Kind::Checked) {
      const TimingTerm& t = d.term;
      out += " " + std::to_string(t.quantity) + " " + t.unit + "|" + t.qualifier + "|" + t.relation + "|" +
             t.milestone.action + "|";
      // Each object is followed by "+", so a term without objects leaves an empty field:
      // "approve||-|" has neither object nor actor, while "drawings+" is one object.
      for (const auto& w : t.milestone.objects) out += w + "+";
      out += "|" + t.milestone.actor.value_or("-") + "|" + t.phrase;
    }
    out += "\n";
  }
  return out;
}

std::uint64_t tt_digest(std::string_view s) {
  std::uint64_t h = 14695981039346656037ull;   // FNV-1a
  // Reading the bytes as unsigned char keeps those above 127 positive. A signed char would be
  // sign-extended before the XOR and give another hash. The product wraps modulo 2^64, which is
  // defined for unsigned types, so a digest is the same on every platform.
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

// Cuts at an exact byte count, so the last unit may be partial. After the 29-byte opening "Once
// the order is confirmed, ", 6000 bytes hold 271 units of 22 bytes and 9 bytes more, "2 days an",
// which makes the 272 durations of the recorded table. unit must not be empty when head is shorter
// than size, or the loop would not end.
std::string tt_repeat(std::string head, std::string_view unit, std::size_t size) {
  while (head.size() < size) head += unit;
  return head.substr(0, size);
}

// Bodies of the shapes that stress the reading: many durations behind one
// comma, long clauses, tails near a delimiter, and a mixed soup of the
// grammar's words, delimiters and characters outside ASCII.
std::vector<std::pair<std::string, std::string>> tt_long_bodies() {
  // The recorded table is matched to these bodies by position and name, so a new body needs its
  // row at the same place.
  std::vector<std::pair<std::string, std::string>> out;
  std::string ordinary;
  while (ordinary.size() < 2000)
    ordinary += "We can deliver 3 working days after the drawings are approved; installation is included. Thanks. ";
  // 2000 bytes hold 20 whole units of 97 bytes and 60 bytes of the next one, which breaks off at
  // "are approve". The 21 checked terms on record include that cut one.
  out.emplace_back("ordinary", ordinary.substr(0, 2000));
  out.emplace_back("adversarial", tt_repeat("", "within 3 days after within 4 days of once 5-6 days, 7 days ", 24000));
  // After the 15-byte opening, the remaining 5985 bytes hold exactly 855 units of 7 bytes. All 855
  // are recorded as Checked, since the one leading condition covers each of them.
  out.emplace_back("one comma, many durations", tt_repeat("once approved, ", "5 days ", 6000));
  out.emplace_back("one comma, words between",
                   tt_repeat("Once the order is confirmed, ", "2 days and more words ", 6000));
  out.emplace_back("tails near the end", tt_repeat("", "5 days after approval 6 days before signing ", 6000) + ".");
  out.emplace_back("no delimiters", tt_repeat("", "within 3 days after within 4 days of once 5-6 days 7 days ", 6000));
  out.emplace_back("short clauses",
                   tt_repeat("", "after approval, 3 days, not 4 days; 5 to 6 days after signing. ", 6000));
  // Pseudo-random bodies: duration phrases in the grammar's parts, and loose
  // words, delimiters and characters outside ASCII between them.
  static const std::vector<std::vector<std::string>> parts = {
      {"", "", "once approved, ", "After signing, ", "not after approval, ", "of approval, "},
      {"", "", "within ", "at least ", "about ", "no more than "},
      {"5", "3", "1.5", "a", "an", "twenty-one", "Two", "3 to 5", "3-5", "< 3", "half a", "fifty"},
      {" ", " ", "-", "\xE2\x80\x93", "  "},
      {"days", "working days", "business  day", "weeks", "hour", "minutes", "calendar days", "day\xC5\xBF"},
      {"", "", " after ", " once ", " following ", " from ", " before ", " of ", " since ", ", the clock starts on ",
       ", the clock starts after "},
      {"the drawings are approved", "approval", "you confirm", "we sign off", "signing-off", "delivery of the order",
       "the big red shiny metal door delivery", "lunch", "approval and inspection", "I sign", "caf\xC3\xA9 approval"},
      {". ", "; ", ", ", " ", " and ", "\n", " not ", ": ", " | "}};
  // Among these are a typographic apostrophe, a no-break space, an em space, the long s that
  // case-folds to "s", and the lone byte 0xFF, which is never valid UTF-8. They test that byte
  // ranges stay right around such characters.
  static const std::vector<std::string> words = {
      "the", "order", "never", "can't", "don\xE2\x80\x99t", "to", "or", "-", "<", ",", ".", ";", "\n", "  ", "*", "`",
      "\xC2\xA0", "x3", "\xC5\xBF" "ix", "\xE2\x80\x83", "\xFF", "Sam Reed", "lunch", "5", "days"};
  // A fixed seed and a hand-written linear congruential generator give the same bodies on every
  // platform, which the standard library's distributions do not promise. Each draw advances x, so
  // one more draw or list entry changes the bodies that follow and their digests.
  std::uint64_t x = 60;
  auto pick = [&x](std::size_t n) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    // The upper 31 bits are used because the low bits of a generator modulo a power of two repeat
    // in short cycles. n must not be zero.
    return static_cast<std::size_t>((x >> 33) % n);
  };
  for (int body = 0; body < 24; ++body) {
    std::string text;
    // The bodies grow from 10 pieces in the first to 194 in the last.
    const int n = 10 + body * 8;
    for (int k = 0; k < n; ++k) {
      if (pick(3) == 0) {
        text += words[pick(words.size())] + " ";
        continue;
      }
      // One draw from each of the eight columns builds a phrase from left to right. Where a column
      // lists the same entry twice, that entry is twice as likely.
      for (const auto& choices : parts) text += choices[pick(choices.size())];
    }
    out.emplace_back("mixed " + std::to_string(body), text);
  }
  return out;
}

// Readings of these bodies as the plain reading gave them (a pattern search
// per duration over its whole clause): a reading that takes shortcuts must
// give every kind, byte range and term the same.
TEST(timing_terms, ReadingsMatchTheRecordedTable) {
  // Each line of a reading gives kind, byte range and, for a checked term, its parts. In the first
  // body "Delivery is " fills bytes 0 to 11, so "5 working days" is 12-26 with the end exclusive.
  // Offsets count bytes, so an accented letter takes two. A literal is split where a hex escape
  // meets a letter such as the "a" of "after", which the escape would otherwise take in as a
  // digit.
  const std::vector<std::pair<std::string, std::string>> whole = {
      {"Delivery is 5 working days after the drawings are approved. Thanks",
       "2 12-26 5 working day|stated|after|approve|drawings+|-|5 working days after the drawings are approved\n"},
      {"once approved, delivery takes 5 days, 6 days and 7 days",
       "2 30-36 5 day|stated|after|approve||-|once approved, delivery takes 5 days\n0 38-44\n0 49-55\n"},
      {"Once approved, we need 3 days and 4 days after signing",
       "2 23-29 3 day|stated|after|approve||-|Once approved, we need 3 days\n1 34-40\n"},
      {"Note: once approved, 3 days; not once signed, 4 days. After signing, 2 to 3 days or 5 days",
       "2 21-27 3 day|stated|after|approve||-|once approved, 3 days\n2 46-52 4 day|stated|after|sign||-|once "
       "signed, 4 days\n1 74-80\n2 84-90 5 day|stated|after|sign||-|After signing, 2 to 3 days or 5 days\n"},
      {"within 2 business days once you confirm, 3 days after delivery and 10 days, the clock starts on "
       "signature.",
       "2 0-22 2 working day|at_most|after|confirm||recipient|within 2 business days once you confirm\n1 "
       "41-47\n1 67-74\n"},
      {"3 - 5 days after approval | half 2 days after approval | 4 to 6 days after approval: < 3 days after "
       "approval",
       "1 4-10\n1 33-39\n1 62-68\n1 87-93\n"},
      {"3 days 4 to 5 days after approval; 3 days 4 days after approval",
       "0 0-6\n1 12-18\n0 35-41\n2 42-48 4 day|stated|after|approve||-|4 days after approval\n"},
      {"no 3 days 4 days after approval; 3 days 4 days after approval, never mind",
       "0 3-9\n1 10-16\n0 33-39\n2 40-46 4 day|stated|after|approve||-|4 days after approval\n"},
      {"We can't do 3 days after approval, but 4 days after approval works; never 5 days after approval",
       "1 12-18\n1 39-45\n1 74-80\n"},
      {"Apr\xC3\xA8s signature, 5 days\xC2\xA0" "after approval; 3 Days AFTER the Drawings are APPROVED. "
       "\xC5\xBFix days after approval. 2 days after approval \xE2\x80\x93 4 days after sign\xE2\x80\x93off",
       "2 18-24 5 day|stated|after|approve||-|5 days after approval\n2 41-47 3 "
       "day|stated|after|approve|drawings+|-|3 Days AFTER the Drawings are APPROVED\n1 81-90\n1 107-113\n2 "
       "133-139 4 day|stated|after|sign_off||-|4 days after sign\xE2\x80\x93off\n"},
      {"after approval" + std::string(300, ' ') + "x, 5 days; after approval, " + std::string(120, 'y') + " 6 days",
       "0 317-323\n2 462-468 6 day|stated|after|approve||-|after approval, " + std::string(120, 'y') + " 6 days\n"},
      {"* bold *5* working days** after `approval`",
       "2 6-20 5 working day|stated|after|approve||-|5 working days after approval\n"},
      {"\xFF 5 days after approval. 6 days after \xC3 approval",
       "2 4-10 5 day|stated|after|approve||-|5 days after approval\n1 27-33\n"},
      {"about a week after we sign off, at least twenty-one calendar days before completion, 1.5 days after "
       "approval",
       "2 0-12 1 week|approximate|after|sign_off||speaker|about a week after we sign off\n1 32-65\n1 85-93\n"},
      {"once approved, no more than 3 days or 4 days",
       "2 15-34 3 day|at_most|after|approve||-|once approved, no more than 3 days\n1 38-44\n"},
      {"after signing, 3 days and not 4 days or 5 days",
       "2 15-21 3 day|stated|after|sign||-|after signing, 3 days\n1 30-36\n1 40-46\n"},
      {"once approved, 2 days 3 to 5 days and 6 days",
       "2 15-21 2 day|stated|after|approve||-|once approved, 2 days\n1 27-33\n2 38-44 6 "
       "day|stated|after|approve||-|once approved, 2 days 3 to 5 days and 6 days\n"},
      {"once approved, 2 days 3 \xE2\x80\x93 4 weeks",
       "2 15-21 2 day|stated|after|approve||-|once approved, 2 days\n1 28-35\n"},
      {"3 or 4 days after approval. 3 OR 4 days after approval. 3 TO 5 days after approval. >= 3 days after "
       "approval. 3 -  5 days after approval. a motor 3 days after approval. Half 2 days after approval. "
       "behalf 2 days after approval",
       "1 5-11\n1 33-39\n1 61-67\n1 87-93\n1 115-121\n2 146-152 3 day|stated|after|approve||-|3 days after "
       "approval\n1 174-180\n2 204-210 2 day|stated|after|approve||-|2 days after approval\n"}};
  for (const auto& [body, reading] : whole) {
    SCOPED_TRACE(body);
    EXPECT_EQ(tt_reading(_timing_terms(body)), reading);
  }
  // The counts show which kind has shifted when a digest no longer matches; the digest also covers
  // ranges and terms.
  struct Recorded {
    std::string name;
    std::size_t no_condition, unchecked, checked;
    std::uint64_t digest;
  };
  const std::vector<Recorded> recorded = {
      {"ordinary", 0, 0, 21, 0x0c3fba85e8b52252ull},
      {"adversarial", 1, 1625, 0, 0x7333232a8881b34eull},
      {"one comma, many durations", 0, 0, 855, 0xd58f64d047c85801ull},
      {"one comma, words between", 0, 0, 272, 0x2b4171ad4c75eb08ull},
      {"tails near the end", 269, 4, 0, 0x5a61be070b35bbf3ull},
      {"no delimiters", 410, 3, 0, 0x805aef59ceafc6fbull},
      {"short clauses", 95, 95, 95, 0x6231dccfd5bb27f9ull},
      {"mixed 0", 0, 6, 1, 0x2e23f7f5f6eadf42ull},
      {"mixed 1", 0, 10, 0, 0x58dbf8c9239600baull},
      {"mixed 2", 0, 13, 0, 0x78bd435162e5aa48ull},
      {"mixed 3", 0, 18, 0, 0x24c66268065389a6ull},
      {"mixed 4", 0, 25, 0, 0x039695aed65c9f78ull},
      {"mixed 5", 0, 30, 1, 0x54d5568866d57d88ull},
      {"mixed 6", 0, 34, 1, 0x44a410397432c554ull},
      {"mixed 7", 0, 38, 4, 0x31c101972413e352ull},
      {"mixed 8", 0, 42, 1, 0xe3d315c3c7f4428aull},
      {"mixed 9", 1, 46, 1, 0xca21fb77933db3adull},
      {"mixed 10", 0, 52, 2, 0x5502a49989c76041ull},
      {"mixed 11", 0, 58, 2, 0x5f2ebbda1257afe9ull},
      {"mixed 12", 0, 47, 1, 0x9fee8501ce84fb06ull},
      {"mixed 13", 0, 63, 2, 0x76d179fc13f53044ull},
      {"mixed 14", 0, 61, 4, 0xc9ead1eb0fa32f92ull},
      {"mixed 15", 1, 67, 4, 0x4ecdfa4703619f43ull},
      {"mixed 16", 0, 70, 6, 0xc3acbf1ce9fcd999ull},
      {"mixed 17", 1, 69, 6, 0x4bf60e0efe3e0b52ull},
      {"mixed 18", 1, 82, 1, 0x0ca825acc122c5c2ull},
      {"mixed 19", 1, 75, 4, 0x23c2b0fa463c5572ull},
      {"mixed 20", 0, 82, 6, 0x2269059974b86acfull},
      {"mixed 21", 1, 102, 3, 0x2ba22a5fc03ea099ull},
      {"mixed 22", 0, 94, 3, 0xed9a8d442bd403f0ull},
      {"mixed 23", 0, 107, 7, 0x8d848eb0e2a994c8ull}};
  const auto bodies = tt_long_bodies();
  // recorded is indexed with the position in bodies below, so a difference in length has to stop
  // the test before the loop.
  ASSERT_EQ(bodies.size(), recorded.size());
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    SCOPED_TRACE(bodies[i].first);
    ASSERT_EQ(bodies[i].first, recorded[i].name);
    const auto found = _timing_terms(bodies[i].second);
    std::size_t kinds[3] = {0, 0, 0};
    // The enum value serves as the index, so this array needs one slot for each value of Kind.
    for (const Duration& d : found) ++kinds[static_cast<int>(d.kind)];
    EXPECT_EQ(kinds[0], recorded[i].no_condition);
    EXPECT_EQ(kinds[1], recorded[i].unchecked);
    EXPECT_EQ(kinds[2], recorded[i].checked);
    const std::string reading = tt_reading(found);
    // A digest says nothing about the cause of a mismatch, so the start of the reading is printed
    // with it, cut to 2000 bytes because the long bodies give long readings.
    EXPECT_EQ(tt_digest(reading), recorded[i].digest) << reading.substr(0, 2000);
  }
}

TEST(timing_terms, AdversarialBodyStaysBounded) {
  std::string body;
  while (body.size() < 24000) body += "within 3 days after within 4 days of once ";
  const auto found = _timing_terms(body);
  // The 42-byte unit is appended 572 times to reach 24000 bytes, with two durations in each. The
  // floor of 100 leaves the exact reading open and shows that the reader does not give up early on
  // such text.
  EXPECT_GT(found.size(), 100u);
}

}  // namespace
}  // namespace kavio::work_generation
