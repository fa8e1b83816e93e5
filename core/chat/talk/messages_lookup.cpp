/*
 * Turns a command or a plain chat line about messages into ready-to-show text read from the
 * messages table. The entry points meet in messages_context, which settles the source and then
 * picks one of two renderings: ml_active for the recent list, ml_search for words or names. Both
 * first select threads with one grouped query and then load the rows of each through
 * ml_thread_rows. The two steps must share THREAD_KEY, since a key built differently in either
 * would find no rows. Aliases are restored to real names while the text is built, so the result
 * has to stay out of model prompts.
 */
#include "chat/talk/messages_lookup.hpp"

#include <cstdio>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "agenda/store.hpp"
#include "chat/talk/talk_pattern.hpp"
#include "intake/sources.hpp"
#include "privacy/regex.hpp"
#include "privacy/scrub.hpp"
#include "privacy/text.hpp"
#include "privacy/vault.hpp"
#include "store/db.hpp"
#include "util/json_text.hpp"
#include "util/text.hpp"

namespace kavio::chat::messages_lookup {

using nlohmann::ordered_json;
using privacy::Match;
using privacy::Regex;

namespace {

// The Unicode strip over repaired UTF-8, as owner lines arrive from any keyboard.
std::string ml_trim(const std::string& s) { return privacy::strip(privacy::valid_utf8(s)); }

// The thread key of a message, in SQL: its chat id, else its raw sender, else its id.
constexpr const char* THREAD_KEY = "COALESCE(NULLIF(chat_id, ''), NULLIF(sender_raw, ''), CAST(id AS TEXT))";

struct Msg {
  std::int64_t id = 0;
  std::string ts, body, sender_alias;
  bool from_me = false;
};

// The key is the value THREAD_KEY produced in the grouping query, so it has meaning only together
// with the source. Threads are kept only when rows is non-empty, which is what lets the renderers
// call back() and front() without a check.
struct Thread {
  std::string source, key;
  std::vector<Msg> rows;   // oldest first
};

std::string ml_label(const std::string& source) { return intake::sources::label(source); }

// A blank alias is caught before the vault is asked, so a message without one gets a neutral
// phrase and its raw sender is not printed.
std::string ml_speaker(store::Db& con, const Msg& m) {
  if (m.from_me) return "you";
  if (!ml_trim(m.sender_alias).empty()) return privacy::rehydrate(con, m.sender_alias);
  return "an unnamed contact";
}

// The thread is named after its newest message that the owner did not send, found by walking the
// rows backwards. In a group this is the last other person to write. If all loaded rows are the
// owner's, there is nobody to name and the fixed phrase is used.
std::string ml_person(store::Db& con, const Thread& t) {
  for (auto it = t.rows.rbegin(); it != t.rows.rend(); ++it)
    if (!it->from_me) return ml_speaker(con, *it);
  return "a conversation without a saved name";
}

// Names are restored first and line breaks replaced after, so a break inside a restored value is
// flattened too and a message stays on one output line. A "\r\n" pair becomes two spaces.
std::string ml_flat_body(store::Db& con, const std::string& body) {
  std::string out = privacy::rehydrate(con, body);
  for (auto& c : out)
    if (c == '\n' || c == '\r') c = ' ';
  return out;
}

// A timestamp that does not parse is returned as stored, so one odd row cannot spoil the whole
// answer. The others are converted to the configured zone before the day is taken, because the
// local date can differ from the UTC one.
std::string ml_when(const std::string& ts, const std::string& zone) {
  const auto t = util::parse_iso_instant(ts, true);
  if (!t) return ts;
  const auto wall = std::chrono::floor<std::chrono::minutes>(util::to_local(*t, zone).wall);
  const auto day = std::chrono::floor<std::chrono::days>(wall);
  const std::chrono::year_month_day ymd(day);
  static const char* const WEEKDAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Minutes since local midnight, split again below: 845 gives 845 / 60 = 14 and 845 % 60 = 5,
  // printed as 14:05.
  const long long mins = (wall - day).count();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s %02u %s %02lld:%02lld",
                WEEKDAYS[std::chrono::weekday(std::chrono::sys_days(day.time_since_epoch())).c_encoding()],
                static_cast<unsigned>(ymd.day()), MONTHS[static_cast<unsigned>(ymd.month()) - 1], mins / 60, mins % 60);
  return buf;
}

// The query sorts newest first so that LIMIT cuts off the old end, and the reversal then restores
// reading order. Sorting ascending in SQL would keep the first messages of the thread instead of
// the latest. The id breaks ties between equal timestamps. There is no date condition, so a thread
// chosen for a recent message may also show older ones.
std::vector<Msg> ml_thread_rows(store::Db& con, const std::string& source, const std::string& key) {
  std::vector<Msg> rows;
  for (const auto& r : con.query(std::string("SELECT id, ts, body, COALESCE(sender_alias, '') AS alias, is_from_me"
                                             " FROM messages WHERE source = ? AND ") +
                                     THREAD_KEY + " = ? ORDER BY ts DESC, id DESC LIMIT ?",
                                 {source, key, static_cast<std::int64_t>(MESSAGES_PER_THREAD)})) {
    // NULL columns get plain defaults: a missing body reads as empty text and a missing is_from_me
    // as a message from the other side.
    Msg m;
    m.id = r.get_int("id");
    m.ts = r.get_text("ts");
    m.body = r.opt_text("body").value_or("");
    m.sender_alias = r.get_text("alias");
    m.from_me = r.opt_int("is_from_me").value_or(0) != 0;
    rows.push_back(std::move(m));
  }
  std::reverse(rows.begin(), rows.end());
  return rows;
}

// The cutoff is a rolling span and not a local midnight: 7 days means 168 hours before now. SQL
// compares it with ts directly, so both must be in a form that sorts by time.
std::string ml_since(const util::Clock& clock, int days) {
  return util::iso_utc(clock.now() - std::chrono::hours(24 * days));
}

std::string ml_active(store::Db& con, const ordered_json& cfg, const util::Clock& clock, const std::string& source) {
  const std::string zone = agenda::configured_zone(cfg);
  std::vector<Thread> threads;
  // An empty ?2 switches the source filter off, so one statement serves both the overall list and
  // the per-source list. Grouping by source as well as key keeps equal keys from two sources
  // apart.
  for (const auto& r :
       con.query(std::string("SELECT source, ") + THREAD_KEY +
                     " AS tk, MAX(ts) AS latest FROM messages WHERE ts >= ?1 AND (?2 = '' OR source = ?2)"
                     " GROUP BY source, tk ORDER BY latest DESC LIMIT ?3",
                 {ml_since(clock, ACTIVE_DAYS), source, static_cast<std::int64_t>(THREADS_LISTED)})) {
    Thread t{r.get_text("source"), r.get_text("tk"), {}};
    t.rows = ml_thread_rows(con, t.source, t.key);
    if (!t.rows.empty()) threads.push_back(std::move(t));
  }
  const std::string label = source.empty() ? "" : ml_label(source) + " ";
  if (threads.empty()) return "I do not have any active " + label + "message threads from the last 7 days.";
  std::vector<std::string> lines = {"Here are the " + label + "conversations active this week:"};
  for (const auto& t : threads) {
    // Rows are oldest first, so the last one is the latest message and becomes the preview.
    const Msg& last = t.rows.back();
    std::string line = "- " + ml_person(con, t);
    // The source is named per line only when the list mixes sources; otherwise the heading already
    // carries it.
    if (source.empty()) line += " \xc2\xb7 " + ml_label(t.source);
    const std::string speaker = last.from_me ? "You" : ml_speaker(con, last);
    line += " \xe2\x80\x94 " + ml_when(last.ts, zone) + ". " + speaker + ": " +
            privacy::cut_chars(ml_flat_body(con, last.body), BODY_CUT);
    lines.push_back(line);
  }
  lines.push_back(
      "Ask naturally for more, for example: \xe2\x80\x9cWhat did we decide?\xe2\x80\x9d or \xe2\x80\x9cShow me the "
      "conversation with Sam.\xe2\x80\x9d");
  std::string out;
  for (const auto& l : lines) out += (out.empty() ? "" : "\n") + l;
  return out;
}

// Words too common to search for. Source names are in the set because messages_context strips the
// source word only when it detects the source itself: "Sam on whatsapp" passed with a given source
// still holds the name, and searching bodies for it would add noise.
const std::set<std::string>& ml_stop_words() {
  static const std::set<std::string> s = {
      "the",    "a",       "an",      "my",     "our",    "his",    "her",     "their",  "this",   "that",
      "these",  "those",   "it",      "its",    "and",    "or",     "for",     "to",     "in",     "on",
      "at",     "of",      "with",    "from",   "about",  "details", "detail", "info",   "information",
      "event",  "events",  "message", "messages", "text", "texts",  "thread",  "threads", "chat", "whatsapp",
      "signal", "mail",    "email",   "check",  "look",   "see",    "find",    "search", "tell",   "me",
      "what",   "did",     "say",     "said",   "says"};
  return s;
}

// The vault aliases whose real value, variants or alias hold the query.
std::vector<std::string> ml_aliases(store::Db& con, const std::string& query) {
  const std::string q = util::ascii_lower(query);
  std::vector<std::string> out;
  // An empty needle is found at position 0 of any string, so without this return an empty query
  // would match every vault entity.
  if (q.empty()) return out;
  for (const auto& e : privacy::list_entities(con)) {
    bool hit = util::ascii_lower(e.real_value).find(q) != std::string::npos ||
               util::ascii_lower(e.alias).find(q) != std::string::npos;
    for (const auto& v : e.variants) hit = hit || util::ascii_lower(v).find(q) != std::string::npos;
    if (hit) out.push_back(e.alias);
  }
  return out;
}

// A thread qualifies when the whole phrase occurs in its chat id, raw sender or a body, when a
// single search word occurs in a body, or when a sender alias belongs to a matching vault entity.
// The query must not be empty, as an empty phrase would match nearly everything; messages_context
// sends that case to ml_active.
std::string ml_search(store::Db& con, const ordered_json& cfg, const util::Clock& clock, const std::string& query,
                      const std::string& source) {
  const std::string lowered = util::ascii_lower(query);
  ordered_json words = ordered_json::array();
  // The query is cut into runs of three or more letters, digits or apostrophes, and stop words are
  // dropped. "What did Sam say about rent" leaves "sam" and "rent", and either one in a body is
  // enough to match.
  talk_pattern(R"([\p{L}\p{N}']{3,})", Regex::None).scan(privacy::casefold(query), [&](const Match& m) {
    const std::string w(m.str());
    if (!ml_stop_words().count(w)) words.push_back(w);
  });
  // Senders are stored by alias, so a real name typed by the owner is first translated into
  // aliases. Both lists travel as JSON arrays because their length varies while the statement
  // keeps a fixed number of parameters.
  ordered_json aliases = ordered_json::array();
  for (const auto& a : ml_aliases(con, query)) aliases.push_back(a);
  std::vector<Thread> threads;
  for (const auto& r : con.query(
           std::string("SELECT source, ") + THREAD_KEY +
               " AS tk, MAX(ts) AS latest FROM messages WHERE ts >= ?1 AND (?2 = '' OR source = ?2) AND ("
               " instr(lower(COALESCE(chat_id, '')), ?3) > 0 OR instr(lower(sender_raw), ?3) > 0"
               " OR instr(lower(body), ?3) > 0"
               " OR EXISTS (SELECT 1 FROM json_each(?4) w WHERE instr(lower(body), w.value) > 0)"
               " OR sender_alias IN (SELECT value FROM json_each(?5)))"
               " GROUP BY source, tk ORDER BY latest DESC LIMIT ?6",
           {ml_since(clock, SEARCH_DAYS), source, lowered, util::compact_json(words), util::compact_json(aliases),
            static_cast<std::int64_t>(THREADS_FOUND)})) {
    Thread t{r.get_text("source"), r.get_text("tk"), {}};
    t.rows = ml_thread_rows(con, t.source, t.key);
    if (!t.rows.empty()) threads.push_back(std::move(t));
  }
  if (threads.empty())
    return "I looked back a year through your " + (source.empty() ? "" : ml_label(source) + " ") +
           "messages and found nothing matching '" + query + "'.";
  const std::string zone = agenda::configured_zone(cfg);
  std::vector<std::string> blocks;
  for (const auto& t : threads) {
    std::vector<std::string> lines = {ml_label(t.source) + " with " + ml_person(con, t) + " \xe2\x80\x94 latest " +
                                      std::to_string(t.rows.size()) + " messages:"};
    for (const auto& m : t.rows)
      lines.push_back(ml_when(m.ts, zone) + " " + ml_speaker(con, m) + ": " + ml_flat_body(con, m.body));
    // A full page means the limit was reached, so earlier messages may exist. If the oldest one
    // shown opens with a word such as "but" or "yes", it probably answers something further back,
    // and the stronger notice is used.
    if (static_cast<int>(t.rows.size()) == MESSAGES_PER_THREAD) {
      const std::string oldest = privacy::casefold(ml_trim(t.rows.front().body));
      if (talk_pattern(R"(^(?:and|also|but|so|yeah|yes|no|ok|okay|that|this|it|the)\b)", Regex::None).search(oldest))
        lines.push_back(
            "I read back 20 messages and may still be mid-thread; I am showing what I have, but the earlier context "
            "may matter.");
      else
        lines.push_back("I capped this at the latest 20 messages.");
    }
    std::string b;
    for (const auto& l : lines) b += (b.empty() ? "" : "\n") + l;
    blocks.push_back(b);
  }
  std::string out;
  for (const auto& b : blocks) out += (out.empty() ? "" : "\n\n") + b;
  return out;
}

// The text after the first cue word, up to ".", "?" or "!".
std::optional<std::string> ml_after(const std::string& line, const char* pattern) {
  Match m;
  // The capture runs to the end of the sentence, not to the next cue: "messages from Sam about
  // rent" yields "Sam about rent". A cue with nothing behind it yields an empty string, which
  // callers must tell apart from no match.
  if (!talk_pattern(pattern).search(line, m)) return std::nullopt;
  return ml_trim(std::string(m.str(1)));
}

std::size_t ml_word_count(const std::string& s) {
  std::size_t n = 0;
  talk_pattern(R"(\S+)", Regex::None).scan(s, [&](const Match&) { ++n; });
  return n;
}

}  // namespace

std::string messages_context(store::Db& con, const ordered_json& cfg, const util::Clock& clock,
                             const std::string& raw_query, const std::string& given_source) {
  std::string query = ml_trim(raw_query);
  std::string source = given_source;
  if (source.empty()) {
    if (const auto hit = intake::sources::match_text(query)) {
      source = hit->first;
      const std::string word = hit->second;
      // The lowered copy keeps the byte length of the query, so an offset found in one is valid in
      // the other, and both are cut together. If the word occurs only inside a longer word, the
      // query stays whole while the source remains set.
      std::string lowered = util::ascii_lower(query);
      // The source word as a whole word, case-insensitively.
      for (std::size_t at = lowered.find(word); at != std::string::npos; at = lowered.find(word, at + 1)) {
        const bool left = at == 0 || !std::isalnum(static_cast<unsigned char>(lowered[at - 1]));
        const std::size_t end = at + word.size();
        const bool right = end >= lowered.size() || !std::isalnum(static_cast<unsigned char>(lowered[end]));
        if (left && right) {
          query.erase(at, word.size());
          lowered.erase(at, word.size());
          break;
        }
      }
      query = ml_trim(privacy::collapse_ws(query));
    }
  }
  const std::string folded = privacy::casefold(query);
  // A query that was just a source word is empty by now, so "/messages signal" lists that source's
  // active threads. The bare generic words lead to the same list.
  if (query.empty() || folded == "recent" || folded == "thread" || folded == "context" || folded == "threads")
    return ml_active(con, cfg, clock, source);
  return ml_search(con, cfg, clock, query, source);
}

std::string whatsapp_context(store::Db& con, const ordered_json& cfg, const util::Clock& clock,
                             const std::string& query) {
  return messages_context(con, cfg, clock, query, "whatsapp");
}

std::string messages_command(store::Db& con, const ordered_json& cfg, const util::Clock& clock,
                             const std::string& rest) {
  return messages_context(con, cfg, clock, rest, "");
}

// Returns none for a line that is not clearly a message lookup, leaving it to other handlers. The
// tests run from specific to general: a person, then a topic, then a generic word.
std::optional<std::string> message_question(store::Db& con, const ordered_json& cfg, const util::Clock& clock,
                                            const std::string& raw) {
  const std::string line = ml_trim(raw);
  if (ml_word_count(line) > static_cast<std::size_t>(LOOKUP_WORDS)) return std::nullopt;
  // The declared sources are fixed for the process: compiled once.
  static const Regex mention = [] {
    std::string source_words;
    for (const auto& a : intake::sources::aliases()) source_words += "|" + a;
    return Regex("\\b(?:text|texts|message|messages|thread|threads|chat" + source_words +
                     ")\\b|\\blast\\s+(?:thing|text|message|said|sent)\\b|\\bwhat\\s+did\\s+i\\s+(?:say|send)\\b|"
                     "\\bi\\s+said\\s+messages\\b",
                 Regex::Caseless);
  }();
  if (!mention.search(line)) return std::nullopt;
  const auto hit = intake::sources::match_text(line);
  const std::string source = hit ? hit->first : "";
  const bool generic = talk_pattern(R"(\b(?:last|recent|thread|threads|messages|texts|chat)\b)").search(line);
  // Once a person cue matches, this block decides the outcome and the topic test below is not
  // reached. A name that is empty, a placeholder such as "someone", or longer than the word limit
  // falls back to the thread list if the line has a generic word.
  if (const auto who = ml_after(line, R"(\b(?:with|from|to)\s+([^.?!]*))")) {
    static const std::set<std::string> nobody = {"a person", "some person", "anyone", "someone", "somebody"};
    const std::string folded = privacy::casefold(privacy::collapse_ws(*who));
    if (!who->empty() && !nobody.count(folded) && ml_word_count(*who) <= static_cast<std::size_t>(CORRESPONDENT_WORDS))
      return messages_context(con, cfg, clock, *who, source);
    if (generic) return messages_context(con, cfg, clock, "", source);
    return std::nullopt;
  }
  if (const auto topic = ml_after(line, R"(\b(?:about|regarding|re|re:|concerning|on|of)\s+([^.?!]*))")) {
    // A topic cue such as "on" or "of" is common in ordinary speech, so it counts only when a
    // source or a generic word backs it up.
    if (!source.empty() || generic) return messages_context(con, cfg, clock, *topic, source);
  }
  if (generic) return messages_context(con, cfg, clock, "", source);
  return std::nullopt;
}

}  // namespace kavio::chat::messages_lookup
