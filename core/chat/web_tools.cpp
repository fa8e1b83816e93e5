/*
 * Decides, from the text alone, whether a search query or page address may go to the public web. A
 * query is first brought to one normal form and refused on shape, length or private wording; it
 * must then either appear in the owner's own request or be built from a known subject plus listed
 * qualifiers. An address is taken apart and checked piece by piece. Both paths end in the same
 * privacy check against the database. Refusals come back as nullopt or false, and the only shared
 * state is constant word lists and patterns.
 */
#include "chat/web_tools.hpp"

#include <algorithm>
#include <cctype>
#include <set>

#include "privacy/regex.hpp"
#include "privacy/scrub.hpp"
#include "privacy/text.hpp"

namespace kavio::chat::web_tools {

namespace {

using privacy::Regex;

// Query and owner request both pass through here, so a line break or double space in one does not
// spoil the later substring search.
std::string wb_collapse(const std::string& text) {
  static const Regex space(R"(\s+)");
  return privacy::strip(space.replace(text, " "));
}

// An inner apostrophe, straight or curly, keeps a word whole, while a hyphen splits it:
// "Children's opening-hours" gives "children's", "opening" and "hours".
std::vector<std::string> wb_words(const std::string& text) {
  static const Regex word(R"([\p{L}\p{N}_]+(?:['\x{2019}][\p{L}\p{N}_]+)*)");
  std::vector<std::string> out;
  word.scan(privacy::casefold(text), [&](const privacy::Match& m) { out.emplace_back(m.str()); });
  return out;
}

// The caller folds the haystack; the needle is used as given. Bytes from 0x80 up count as word
// characters, so a match cannot end in the middle of a UTF-8 letter. "my" is not found in
// "mystery", but the search moves on and finds it in "mystery of my".
bool wb_whole_word(const std::string& haystack, const std::string& needle) {
  // Case-folded, bounded by non-word characters.
  std::size_t at = 0;
  auto is_word = [](unsigned char c) { return std::isalnum(c) || c == '_' || c >= 0x80; };
  while ((at = haystack.find(needle, at)) != std::string::npos) {
    const bool before = at == 0 || !is_word(static_cast<unsigned char>(haystack[at - 1]));
    const std::size_t end = at + needle.size();
    const bool after = end == haystack.size() || !is_word(static_cast<unsigned char>(haystack[end]));
    if (before && after) return true;
    ++at;
  }
  return false;
}

// Decodes one level only: "%252F" becomes "%2F". On a cut-off or non-hex escape it returns the
// part decoded so far with `ok` false, so callers must test `ok` before using the result.
std::string wb_decode(const std::string& s, bool& ok) {
  std::string out;
  ok = true;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      ok = false;
      return out;
    }
    out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
    i += 2;
  }
  return out;
}

bool wb_has(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// Names that resolve to the address embedded in them.
const std::vector<std::string>& wb_wildcard_dns() {
  static const std::vector<std::string> hosts = {"nip.io", "sslip.io", "xip.io", "traefik.me", "localtest.me",
                                                 "lvh.me", "vcap.me", "lacolhost.com", "fuf.me"};
  return hosts;
}

}  // namespace

// Matched against case-folded text, so entries must be lower case. Phrases work because the
// query's whitespace is already collapsed to single spaces.
const std::vector<std::string>& PRIVATE_QUERY_WORDS() {
  static const std::vector<std::string> w = {"my", "mine", "me", "our", "ours", "inbox", "journal", "password",
                                             "passport", "phone number", "street address"};
  return w;
}
// Compared with whole, lowercased path segments: "/Login/" is refused, while "/login-help" does
// not match this list.
const std::vector<std::string>& PROTECTED_SEGMENTS() {
  static const std::vector<std::string> w = {"private", "token", "password", "reset", "invite", "login", "oauth", "signin"};
  return w;
}
const std::vector<std::string>& PRIVATE_TOP_LEVEL() {
  static const std::vector<std::string> w = {"lan",     "arpa",     "corp",     "home",      "test",       "local",
                                             "onion",   "invalid",  "internal", "localhost", "localdomain"};
  return w;
}
// tactical_query looks up single case-folded words here, so an entry with a space or a capital
// would never match.
const std::vector<std::string>& PUBLIC_QUALIFIERS() {
  static const std::vector<std::string> w = {
      "official", "website", "information", "guide", "guidance", "comparison", "timetable", "schedule", "opening",
      "hours", "times", "dates", "availability", "price", "prices", "costs", "rates", "fee", "fees", "tickets",
      "admissions", "admission", "accessibility", "requirements", "rules", "standards", "documents", "instructions",
      "policy", "contact", "address", "location", "directions", "transport", "route", "travel", "train", "bus",
      "cycle", "walking", "reviews", "publication", "public", "research", "source", "current"};
  return w;
}

// The literals join into one pattern, so the bar ending a piece is needed. The lookbehind stops a
// prefix from matching inside a longer word, as "sk-" in "task-", and the minimum lengths let a
// bare mention of a prefix pass.
bool credential_shaped(const std::string& text) {
  static const Regex token(
      R"((?i)(?<![A-Za-z0-9_-])(?:(?:ghp|gho|ghu|ghs|ghr)_[A-Za-z0-9_]{16,}|github_pat_[A-Za-z0-9_]{16,}|)"
      R"(sk-(?:ant|proj|svcacct|admin)-[A-Za-z0-9_-]{16,}|sk-[A-Za-z0-9]{32,}|(?:sk|rk|pk)_(?:live|test)_[A-Za-z0-9]{16,}|)"
      R"(AIza[A-Za-z0-9_-]{16,}))");
  return token.search(text);
}

// Without a database only the credential patterns are applied. A LeakError means refusal; other
// exceptions reach the caller.
bool public_text(store::Db* con, const std::string& text) {
  if (credential_shaped(text)) return false;
  if (!con) return true;
  try {
    privacy::leak_check(*con, text);
  } catch (const privacy::LeakError&) {
    return false;
  }
  // The scrubbed text is not passed on as a substitute: a single replacement makes the whole text
  // non-public.
  return privacy::scrub(*con, text, false) == text;
}

// Callers should use the returned form, since the checks ran on that and not on the raw input.
// Length is measured after collapsing, so padding does not count.
std::optional<std::string> query_normal_form(store::Db* con, const nlohmann::ordered_json& query) {
  if (!query.is_string()) return std::nullopt;
  const std::string q = wb_collapse(query.get<std::string>());
  const std::size_t n = privacy::char_count(q);
  if (n < 3 || n > 160) return std::nullopt;
  static const Regex allowed(R"(^[\p{L}\p{N}_\s'\x{2019}.,+()&-]+$)");
  static const Regex letter(R"(\p{L})");
  static const Regex domain(R"((?i)(?:[\p{L}\p{N}-]+\.)+\p{L}{2,})");
  static const Regex phone(R"(\d[\d\s.()-]{6,}\d)");
  // The allowed set has no colon, slash, quote or at sign, which keeps out addresses and operators
  // such as "site:". A dotted name like "example.com" is refused, but "St. Albans" passes because
  // of the space. The phone pattern needs at least eight characters from digit to digit, so
  // "10-12" passes and a full date such as "2025-03-01" is refused too.
  if (!allowed.search(q) || !letter.search(q) || domain.search(q) || phone.search(q)) return std::nullopt;
  static const Regex blank(R"(\s)");
  if (blank.split(q).size() > 24) return std::nullopt;
  const std::string folded = privacy::casefold(q);
  for (const auto& w : PRIVATE_QUERY_WORDS())
    if (wb_whole_word(folded, w)) return std::nullopt;
  if (!public_text(con, q)) return std::nullopt;
  return q;
}

// The proposal must stand word for word, in the same case, inside the owner's request. For "Find
// train times to Leeds", "train times" is accepted, "Train times" differs in case, and "rain
// times" fails because a letter precedes it.
std::optional<std::string> authorize_owner_query(store::Db* con, const std::string& owner_request,
                                                 const nlohmann::ordered_json& proposed_public_query) {
  const auto q = query_normal_form(con, proposed_public_query);
  if (!q) return std::nullopt;
  const std::string owner = wb_collapse(owner_request);
  std::size_t at = 0;
  auto is_word = [](unsigned char c) { return std::isalnum(c) || c == '_' || c >= 0x80; };
  while ((at = owner.find(*q, at)) != std::string::npos) {
    const std::size_t end = at + q->size();
    if ((at == 0 || !is_word(static_cast<unsigned char>(owner[at - 1]))) &&
        (end == owner.size() || !is_word(static_cast<unsigned char>(owner[end]))))
      return q;
    ++at;
  }
  return std::nullopt;
}

// Word order and repeats do not matter, but the subject must be complete and extra words must be
// qualifiers. For the subject "City Museum", "city museum opening hours" fits, "museum hours"
// lacks a word and "city museum tonight" adds one.
bool tactical_query(store::Db* con, const nlohmann::ordered_json& query, const std::string& subject) {
  const auto q = query_normal_form(con, query);
  if (!q) return false;
  const auto words = wb_words(*q), subject_words = wb_words(subject);
  const std::set<std::string> have(words.begin(), words.end());
  for (const auto& w : subject_words)
    if (!have.count(w)) return false;
  for (const auto& w : have)
    if (!wb_has(subject_words, w) && !wb_has(PUBLIC_QUALIFIERS(), w)) return false;
  return true;
}

bool address_allowed(store::Db* con, const nlohmann::ordered_json& url) {
  if (!url.is_string()) return false;
  const std::string u = url.get<std::string>();
  if (u.rfind("https://", 0) != 0 || u.size() > 800) return false;
  // With "?" and "#" ruled out here, the first slash after the scheme is the only thing that can
  // end the authority, which the split below relies on.
  for (unsigned char c : u)
    if (c <= 0x20 || c == 0x7f || c == '\\' || c == '?' || c == '#') return false;
  const std::string rest = u.substr(8);
  const std::size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash), path = slash == std::string::npos ? "/" : rest.substr(slash);
  if (authority.find('@') != std::string::npos) return false;
  if (const auto colon = authority.rfind(':'); colon != std::string::npos) {
    if (authority.substr(colon + 1) != "443") return false;
    authority = authority.substr(0, colon);
  }
  std::string host = authority;
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  if (host.empty() || host.size() > 253) return false;
  std::vector<std::string> labels;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = host.find('.', start);
    labels.push_back(host.substr(start, dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  // Single names such as "printer" stop here. A trailing dot, as in "example.com.", yields an
  // empty last label and fails in the loop below.
  if (labels.size() < 2) return false;
  for (const auto& l : labels) {
    if (l.empty() || l.size() > 63 || l.front() == '-' || l.back() == '-') return false;
    for (char c : l)
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  const std::string& top = labels.back();
  if (top.size() < 2 || !std::all_of(top.begin(), top.end(), [](char c) { return c >= 'a' && c <= 'z'; }) ||
      wb_has(PRIVATE_TOP_LEVEL(), top))
    return false;
  // The dot is part of the compared suffix, so "10.0.0.1.nip.io" is refused while "snip.io" is not
  // caught.
  for (const auto& w : wb_wildcard_dns())
    if (host == w || (host.size() > w.size() && host.compare(host.size() - w.size() - 1, w.size() + 1, "." + w) == 0))
      return false;
  bool ok = true;
  const std::string decoded_path = wb_decode(path, ok);
  if (!ok) return false;
  // A percent sign left after decoding means the path was encoded twice, and its segments could
  // not be judged as they stand.
  for (unsigned char c : decoded_path)
    if (c < 0x20 || c == 0x7f || c == '\\' || c == '%') return false;
  std::size_t s = 0;
  // Segments are cut from the decoded path, so "%6Cogin" is seen as "login" and an encoded slash
  // separates too. The bound includes size() because a path ending in a slash has an empty last
  // segment.
  while (s <= decoded_path.size()) {
    const std::size_t e = decoded_path.find('/', s);
    std::string seg = decoded_path.substr(s, e == std::string::npos ? std::string::npos : e - s);
    std::transform(seg.begin(), seg.end(), seg.begin(), [](unsigned char c) { return std::tolower(c); });
    if (wb_has(PROTECTED_SEGMENTS(), seg)) return false;
    if (e == std::string::npos) break;
    s = e + 1;
  }
  // The privacy check sees the lowercased host and decoded path, so percent-encoding cannot hide
  // private text from it.
  return public_text(con, "https://" + host + decoded_path);
}

}  // namespace kavio::chat::web_tools
