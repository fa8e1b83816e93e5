/*
 * Decides what a chat request may send to or read from the public web, carries out permitted
 * searches and page reads, and judges whether an earlier answer may be used again. Control enters
 * at execute, which checks the selection, ties the query to the owner's words and hands over to a
 * search, a search-result read or a named-address read. Query text goes through query_normal_form
 * and addresses through address_allowed before anything is sent. Answers record the grants they
 * relied on and a hash of the request key. A result read needs the receipt of an ok search made
 * under the same key, and replay_permitted compares recorded grants with present ones.
 */
#include "chat/tools/web_tools.hpp"

#include <algorithm>
#include <cctype>
#include <set>
#include <sstream>

#include "store/db.hpp"
#include "util/crypto.hpp"
#include "util/json_text.hpp"
#include "util/strict_json.hpp"

#include "connectors/messages/imap/mime.hpp"
#include "mcp/client.hpp"
#include "mcp/connections.hpp"
#include "mcp/invoke.hpp"
#include "mcp/session.hpp"
#include "privacy/regex.hpp"
#include "privacy/scrub.hpp"
#include "privacy/text.hpp"

namespace kavio::chat::web_tools {

namespace {

using privacy::Regex;

// Unicode white space, not only ASCII: page text carries no-break and wide spaces.
std::string wb_collapse(const std::string& text) {
  static const Regex space(R"(\s+)");
  return privacy::strip(space.replace(text, " "));
}

// Splits case-folded text into words for tactical_query. An inner apostrophe stays in its word, so
// "children's" is one word, while a hyphen separates, so "opening-times" gives "opening" and
// "times".
std::vector<std::string> wb_words(const std::string& text) {
  static const Regex word(R"([\p{L}\p{N}_]+(?:['\x{2019}][\p{L}\p{N}_]+)*)");
  std::vector<std::string> out;
  word.scan(privacy::casefold(text), [&](const privacy::Match& m) { out.emplace_back(m.str()); });
  return out;
}

// Compares bytes as they stand, so the caller must fold both arguments first. "my" is found in
// "my-house" but not in "army".
bool wb_whole_word(const std::string& haystack, const std::string& needle) {
  // Case-folded, bounded by non-word characters.
  std::size_t at = 0;
  // Bytes from 0x80 up belong to multi-byte UTF-8 characters and count as word characters, so a
  // match touching an accented letter is not taken for a whole word.
  auto is_word = [](unsigned char c) { return std::isalnum(c) || c == '_' || c >= 0x80; };
  while ((at = haystack.find(needle, at)) != std::string::npos) {
    const bool before = at == 0 || !is_word(static_cast<unsigned char>(haystack[at - 1]));
    const std::size_t end = at + needle.size();
    const bool after = end == haystack.size() || !is_word(static_cast<unsigned char>(haystack[end]));
    if (before && after) return true;
    // Moves on by one byte so that a later occurrence still gets its turn: in "army my" the hit at
    // 2 is rejected and the one at 5 accepted.
    ++at;
  }
  return false;
}

// Percent-decodes in a single pass, so "%252e" becomes "%2e" and not "."; address_allowed then
// refuses the percent sign that is left. On a malformed escape ok turns false and the returned
// text is partial, so ok must be read before the result is used.
std::string wb_decode(const std::string& s, bool& ok) {
  std::string out;
  ok = true;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Two hex digits must follow the percent sign. For "%41" the size is 3 and i + 2 is 2, which
    // just fits; "%4" fails here before s[i + 2] is read.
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

// Looked up in case-folded text by wb_whole_word, so entries must be lower case. Phrases work as
// well, because white space in the query has already been collapsed to single spaces.
const std::vector<std::string>& PRIVATE_QUERY_WORDS() {
  static const std::vector<std::string> w = {"my", "mine", "me", "our", "ours", "inbox", "journal", "password",
                                             "passport", "phone number", "street address"};
  return w;
}
// Compared with whole path segments after decoding and lower-casing: "/Reset" is refused,
// "/resettlement" is not.
const std::vector<std::string>& PROTECTED_SEGMENTS() {
  static const std::vector<std::string> w = {"private", "token", "password", "reset", "invite", "login", "oauth", "signin"};
  return w;
}
// Compared with the last label of a lower-cased host name, so entries carry no dot.
const std::vector<std::string>& PRIVATE_TOP_LEVEL() {
  static const std::vector<std::string> w = {"lan",     "arpa",     "corp",     "home",      "test",       "local",
                                             "onion",   "invalid",  "internal", "localhost", "localdomain"};
  return w;
}
// The words a tactical query may add to its subject. wb_words yields single folded words, so an
// entry holding a space or a capital letter would not match anything.
const std::vector<std::string>& PUBLIC_QUALIFIERS() {
  static const std::vector<std::string> w = {
      "official", "website", "information", "guide", "guidance", "comparison", "timetable", "schedule", "opening",
      "hours", "times", "dates", "availability", "price", "prices", "costs", "rates", "fee", "fees", "tickets",
      "admissions", "admission", "accessibility", "requirements", "rules", "standards", "documents", "instructions",
      "policy", "contact", "address", "location", "directions", "transport", "route", "travel", "train", "bus",
      "cycle", "walking", "reviews", "publication", "public", "research", "source", "current"};
  return w;
}

namespace {
// One pattern serves two purposes: credential_shaped refuses outgoing text that matches it, and
// bounded_text redacts matches in incoming text. A change here alters both.
const Regex& wb_credential() {
  static const Regex token(
      R"((?i)(?<![A-Za-z0-9_-])(?:(?:ghp|gho|ghu|ghs|ghr)_[A-Za-z0-9_]{16,}|github_pat_[A-Za-z0-9_]{16,}|)"
      R"(sk-(?:ant|proj|svcacct|admin)-[A-Za-z0-9_-]{16,}|sk-[A-Za-z0-9]{32,}|(?:sk|rk|pk)_(?:live|test)_[A-Za-z0-9]{16,}|)"
      R"(AIza[A-Za-z0-9_-]{16,}))");
  return token;
}
}  // namespace

bool credential_shaped(const std::string& text) { return wb_credential().search(text); }

// True when the text holds nothing the privacy rules object to: no credential shape, no leak
// reported, and nothing that scrubbing would alter.
bool public_text(store::Db* con, const std::string& text) {
  if (credential_shaped(text)) return false;
  // Without a database there are no stored private details to compare with, so the credential test
  // alone decides.
  if (!con) return true;
  try {
    privacy::leak_check(*con, text);
  } catch (const privacy::LeakError&) {
    return false;
  }
  // Scrubbing serves as a test here. If it changes the text at all, the text held something
  // private and is refused as a whole instead of being sent in altered form.
  return privacy::scrub(*con, text, false) == text;
}

// Returns the query with white space collapsed and ends stripped, or nothing if a rule fails.
// Callers must go on with the returned text and not their input, since the checks were made on the
// collapsed form.
std::optional<std::string> query_normal_form(store::Db* con, const nlohmann::ordered_json& query) {
  if (!query.is_string()) return std::nullopt;
  const std::string q = wb_collapse(query.get<std::string>());
  const std::size_t n = privacy::char_count(q);
  // Counted in characters, not bytes, so accented or non-Latin text has the same limits. The
  // web_search schema in catalogue repeats 3 and 160.
  if (n < 3 || n > 160) return std::nullopt;
  static const Regex allowed(R"(^[\p{L}\p{N}_\s'\x{2019}.,+()&-]+$)");
  static const Regex letter(R"(\p{L})");
  // Refuses anything shaped like a host name, such as "example.org", so addresses have to go
  // through address_allowed instead.
  static const Regex domain(R"((?i)(?:[\p{L}\p{N}-]+\.)+\p{L}{2,})");
  // A digit, six or more digits or separators, and a closing digit: eight characters at least.
  // "555 0123" matches, while the seven digits "5550123" do not.
  static const Regex phone(R"(\d[\d\s.()-]{6,}\d)");
  if (!allowed.search(q) || !letter.search(q) || domain.search(q) || phone.search(q)) return std::nullopt;
  static const Regex blank(R"(\s)");
  // Runs of white space are already single spaces, so the pieces are the words; 24 pass and 25 do
  // not.
  if (blank.split(q).size() > 24) return std::nullopt;
  const std::string folded = privacy::casefold(q);
  for (const auto& w : PRIVATE_QUERY_WORDS())
    if (wb_whole_word(folded, w)) return std::nullopt;
  if (!public_text(con, q)) return std::nullopt;
  return q;
}

// Accepts a proposal only if its normal form stands word for word in the owner's request, with the
// same letter case and with word boundaries at both ends. From "find opening times for the
// museum", "opening times" passes, while "Opening times" and "pening times" fail. Both sides are
// collapsed first, so line breaks in the request make no difference.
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

// Two-way test that keeps a query on its subject, whatever the word order. For the subject
// "Harbour Museum", "harbour museum opening times" passes; "museum opening times" lacks a subject
// word; "harbour museum parking" adds a word that is neither in the subject nor a listed
// qualifier.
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

// Judges an address by its text, without any name lookup. It accepts https on port 443 with a
// dotted public host name and no user part, query string or fragment. Callers keep using the
// address they passed in; the lower-cased and decoded forms serve the checks alone.
bool address_allowed(store::Db* con, const nlohmann::ordered_json& url) {
  if (!url.is_string()) return false;
  const std::string u = url.get<std::string>();
  if (u.rfind("https://", 0) != 0 || u.size() > 800) return false;
  // Query strings and fragments could carry data outward, so both marks are refused outright. An
  // encoded "%3F" is not caught here, as it is part of the path.
  for (unsigned char c : u)
    if (c <= 0x20 || c == 0x7f || c == '\\' || c == '?' || c == '#') return false;
  const std::string rest = u.substr(8);
  const std::size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash), path = slash == std::string::npos ? "/" : rest.substr(slash);
  if (authority.find('@') != std::string::npos) return false;
  // An explicit ":443" is accepted and cut off before the host is checked; another port, or a
  // colon with nothing after it, is refused.
  if (const auto colon = authority.rfind(':'); colon != std::string::npos) {
    if (authority.substr(colon + 1) != "443") return false;
    authority = authority.substr(0, colon);
  }
  std::string host = authority;
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  if (host.empty() || host.size() > 253) return false;
  std::vector<std::string> labels;
  std::size_t start = 0;
  // Splits the host at its dots. A leading, trailing or doubled dot leaves an empty label, which
  // the loop over labels refuses.
  for (;;) {
    const std::size_t dot = host.find('.', start);
    labels.push_back(host.substr(start, dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  // Single names such as "intranet" are refused, since they can resolve inside a local network.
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
  // Matches the name itself or a subdomain of it. The dot put before the name matters:
  // "10.0.0.1.nip.io" ends in ".nip.io" and is refused, while "notnip.io" is a different domain.
  for (const auto& w : wb_wildcard_dns())
    if (host == w || (host.size() > w.size() && host.compare(host.size() - w.size() - 1, w.size() + 1, "." + w) == 0))
      return false;
  bool ok = true;
  const std::string decoded_path = wb_decode(path, ok);
  if (!ok) return false;
  // Applied again after decoding, because escapes can bring in bytes the first check did not see.
  // A remaining percent sign means the path was encoded twice.
  for (unsigned char c : decoded_path)
    if (c < 0x20 || c == 0x7f || c == '\\' || c == '%') return false;
  // Splits the decoded path, so an encoded slash separates too: "/a%2FLogin" yields the segments
  // "a" and "login" and is refused.
  std::size_t s = 0;
  while (s <= decoded_path.size()) {
    const std::size_t e = decoded_path.find('/', s);
    std::string seg = decoded_path.substr(s, e == std::string::npos ? std::string::npos : e - s);
    std::transform(seg.begin(), seg.end(), seg.begin(), [](unsigned char c) { return std::tolower(c); });
    if (wb_has(PROTECTED_SEGMENTS(), seg)) return false;
    if (e == std::string::npos) break;
    s = e + 1;
  }
  // The privacy test sees the decoded path, so private text cannot pass merely by being
  // percent-encoded.
  return public_text(con, "https://" + host + decoded_path);
}

// ---- execution ----

namespace {

using Json = nlohmann::ordered_json;
namespace conn = mcp::connections;

// Gives the exact bytes hashed by result_id and request_scope. Changing the JSON form would change
// the ids and scopes, and receipts issued before would no longer match.
std::string wb_json_string(const std::string& text) {
  return util::json_text(Json(text), util::JsonForm::Compact, util::NonAscii::Keep);
}

// Lets lookups be chained without checks: a missing key or a non-object gives a shared null, on
// which the next lookup gives null again. Otherwise the reference points into obj, so obj must
// outlive it.
const Json& wb_get(const Json& obj, const char* key) {
  static const Json none;
  if (!obj.is_object()) return none;
  auto it = obj.find(key);
  return it == obj.end() ? none : *it;
}

bool wb_holds(const Json& list, const std::string& name) {
  if (!list.is_array()) return false;
  for (const auto& v : list)
    if (v == name) return true;
  return false;
}

// Builds an answer without data. A null reason is left out, and the two statuses that concern the
// connection or its settings also carry the settings path.
tool_protocol::ToolResult wb_refusal(const char* status, const char* reason) {
  auto r = tool_protocol::result(status);
  r["untrusted"] = true;
  if (reason) r["reason"] = reason;
  if (std::string(status) == "unavailable" || std::string(status) == "not_configured") r["settings_path"] = SETTINGS_PATH;
  return r;
}

// The grants and the scope stored here are what wb_result_read and replay_permitted check later,
// so the key names must agree with theirs.
tool_protocol::ToolResult wb_answer(const char* status, Json data, Json refs, Json grants, const std::string& key) {
  auto r = tool_protocol::result(status);
  r["data"] = std::move(data);
  r["evidence_refs"] = std::move(refs);
  r["untrusted"] = true;
  r["binding_receipt"] = std::move(grants);
  r["request_scope"] = request_scope(key);
  return r;
}

// The named HTML character references a page commonly holds; numeric ones
// are read in full.
std::string wb_decode_references(const std::string& s) {
  static const std::pair<const char*, const char*> named[] = {
      {"amp", "&"},  {"lt", "<"},  {"gt", ">"},  {"quot", "\""},  {"apos", "'"},  {"nbsp", "\xC2\xA0"},
      {"ndash", "\xE2\x80\x93"}, {"mdash", "\xE2\x80\x94"}, {"hellip", "\xE2\x80\xA6"}, {"rsquo", "\xE2\x80\x99"},
      {"lsquo", "\xE2\x80\x98"}, {"ldquo", "\xE2\x80\x9C"}, {"rdquo", "\xE2\x80\x9D"}, {"copy", "\xC2\xA9"}};
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    const std::size_t semi = s.find(';', i + 1);
    // A reference longer than 11 characters between the ampersand and the semicolon is treated as
    // plain text, so a lone "&" does not swallow the text up to some distant semicolon.
    if (semi == std::string::npos || semi - i > 12) {
      out += s[i];
      continue;
    }
    const std::string ref = s.substr(i + 1, semi - i - 1);
    std::string decoded;
    if (ref.size() > 1 && ref[0] == '#') {
      const bool hex = ref[1] == 'x' || ref[1] == 'X';
      const std::string digits = ref.substr(hex ? 2 : 1);
      const bool ok = !digits.empty() && std::all_of(digits.begin(), digits.end(), [&](unsigned char c) {
        return hex ? std::isxdigit(c) != 0 : std::isdigit(c) != 0;
      });
      if (ok) {
        const unsigned long cp = std::stoul(digits, nullptr, hex ? 16 : 10);
        // Zero, surrogates and values above 0x10FFFF are not encodable characters and become
        // U+FFFD. An ordinary one such as "&#x41;" gives 65, the letter A.
        decoded = (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) ? "\xEF\xBF\xBD"
                                                                                : privacy::encode(static_cast<char32_t>(cp));
      }
    } else {
      for (const auto& [n, v] : named)
        if (ref == n) decoded = v;
    }
    // An unknown or malformed reference stays as written: the ampersand is copied here and the
    // loop copies the rest.
    if (decoded.empty()) {
      out += s[i];
      continue;
    }
    out += decoded;
    // Continues after the semicolon, so decoded text is not decoded again: "&amp;lt;" becomes
    // "&lt;", not "<".
    i = semi;
  }
  return out;
}

// The current grant of each binding a receipt names, for comparison.
Json wb_grants(store::Db& con, bool search, bool fetch) {
  Json g = Json::object();
  if (search)
    if (auto s = grant(con, conn::WEB_SEARCH_ID, conn::WEB_SEARCH_TOOL)) g[conn::WEB_SEARCH_ID] = *s;
  if (fetch)
    if (auto f = grant(con, conn::WEB_FETCH_ID, FETCH_TOOL)) g[conn::WEB_FETCH_ID] = *f;
  return g;
}

bool wb_valid_key(const Json& key) {
  if (!key.is_string()) return false;
  const std::size_t n = privacy::char_count(key.get_ref<const std::string&>());
  return n >= 8 && n <= 100;
}

// A page read with the address rule on every hop; none when it fails.
std::optional<net::public_page::Page> wb_read_page(store::Db& con, const std::string& url,
                                                   const net::public_page::Resolver& resolve) {
  try {
    // The address test runs inside the reader, so a redirect cannot lead to an address that would
    // have been refused at the start. HTML is reduced to its visible text on the way.
    return net::public_page::read(
        url, [&](const std::string& hop) { return address_allowed(&con, Json(hop)); }, resolve,
        [](std::string_view html) { return connectors::messages::imap::visible_text(html); });
  } catch (const net::public_page::PageUnavailable&) {
    return std::nullopt;
  }
}

// The id comes from the requested address, while "url" is the one the page finally came from. A
// null subject is left out, as for reads of search results. replay_permitted reads these fields
// again.
Json wb_page_data(store::Db& con, const std::string& requested, const net::public_page::Page& page, Json subject,
                  const char* mode) {
  Json d = {{"result_id", result_id(requested)}, {"requested_url", requested}, {"url", page.url},
            {"text", bounded_text(con, Json(page.text), PAGE_CHARS)}};
  if (!subject.is_null()) d["subject"] = std::move(subject);
  d["fetch_mode"] = mode;
  return d;
}

// Reads an address given in the arguments. It needs a public subject and the page-read setting,
// but no connection grant. Arguments holding both "url" and "result_id" are refused by the size
// test.
tool_protocol::ToolResult wb_named_read(store::Db& con, const Json& cfg, const Json& args, const std::string& key,
                                        const std::optional<std::string>& subject,
                                        const net::public_page::Resolver& resolve) {
  if (!subject) return wb_refusal("permission_denied", "public_subject_required");
  if (!args.is_object() || args.size() != 1 || !args.contains("url") || !address_allowed(&con, args["url"]))
    return wb_refusal("permission_denied", "public_url_required");
  if (!page_reads_enabled(cfg)) return wb_refusal("not_configured", "direct_public_page_reads_disabled");
  const std::string url = args["url"].get<std::string>();
  const auto page = wb_read_page(con, url, resolve);
  if (!page) return wb_refusal("unavailable", "public_page_unavailable");
  // The read takes time, so the setting and both addresses are checked once more before any page
  // text is handed out. The final address may differ from the requested one after a redirect.
  if (!page_reads_enabled(cfg)) return wb_refusal("permission_denied", "web_connection_grant_changed");
  if (!address_allowed(&con, Json(url)) || !address_allowed(&con, Json(page->url)))
    return wb_refusal("permission_denied", "protected_public_page");
  Json data = wb_page_data(con, url, *page, Json(*subject), FETCH_MODE_URL);
  // Taken before data is moved into the answer; afterwards the text would be gone.
  const bool empty = data["text"].get_ref<const std::string&>().empty();
  return wb_answer(empty ? "empty" : "ok", std::move(data), Json::array({"web_result:" + result_id(url)}),
                   Json{{PAGE_READS_GRANT, FETCH_MODE_URL}}, key);
}

// The search reply's entries: a list, {results: [...]}, {text: JSON values
// one after another}, or one object.
std::vector<Json> wb_entries(const Json& reply) {
  std::vector<Json> out;
  auto take = [&](const Json& list) {
    for (const auto& e : list) {
      // Caps the number of entries taken, whatever the reply's length. Entries are not validated
      // here; wb_search skips those it cannot use.
      if (out.size() >= 20) break;
      out.push_back(e);
    }
  };
  if (reply.is_array()) {
    take(reply);
  } else if (reply.is_object() && reply.contains("results") && reply["results"].is_array()) {
    take(reply["results"]);
  } else if (reply.is_object() && reply.contains("text") && reply["text"].is_string()) {
    const std::string text = privacy::cut_chars(reply["text"].get_ref<const std::string&>(), 80000);
    // One value after another off a stream, which stops right after each.
    std::istringstream in(text);
    while (out.size() < 20) {
      in >> std::ws;
      if (in.eof() || !in.good()) break;
      Json value;
      try {
        in >> value;
      } catch (const nlohmann::json::exception&) {
        // A value that does not parse, for instance one cut off at the character limit, ends the
        // reading. The values before it are kept.
        break;
      }
      out.push_back(std::move(value));
    }
  } else if (reply.is_object()) {
    out.push_back(reply);
  }
  return out;
}

tool_protocol::ToolResult wb_search(store::Db& con, const util::Clock& clock, const Json& args, const std::string& key,
                                    const std::optional<std::string>& clause,
                                    const std::optional<std::string>& subject, const std::string& search_grant) {
  if (!args.is_object()) return wb_refusal("invalid_arguments", nullptr);
  for (const auto& [k, _] : args.items())
    if (k != "query") return wb_refusal("invalid_arguments", nullptr);
  // Without a query argument the clause is used, else the subject. Dereferencing the subject
  // relies on execute having refused requests that have neither.
  Json proposed = args.contains("query") ? args["query"] : clause ? Json(*clause) : Json(*subject);
  // The owner's own exact clause always passes (it was frozen from his
  // words); anything else must be a tactical query about his subject.
  std::optional<std::string> query;
  if (const auto q = query_normal_form(&con, proposed); q && clause && *q == *clause)
    query = q;
  else if (subject && tactical_query(&con, proposed, *subject))
    query = query_normal_form(&con, proposed);
  if (!query) return wb_refusal("permission_denied", "query_outside_public_subject");
  const Json payload = {{"query", *query}, {"count", RESULTS_PER_SEARCH}, {"result_filter", Json::array({"web"})},
                        {"text_decorations", false}};
  try {
    // Checks the whole serialized payload, not just the query, because that is what leaves the
    // program.
    privacy::leak_check(con, util::json_text(payload, util::JsonForm::Compact, util::NonAscii::Keep));
  } catch (const privacy::LeakError&) {
    return wb_refusal("permission_denied", "protected_outbound_payload");
  }
  Json reply;
  try {
    // The grant read at the start goes along with the call, so the call is tied to the permission
    // that was checked.
    reply = mcp::invoke(con, clock, conn::WEB_SEARCH_ID, Json::object(), conn::WEB_SEARCH_TOOL, payload, false,
                        search_grant);
  } catch (const mcp::AuthorityError&) {
    return wb_refusal("permission_denied", "web_connection_grant_changed");
  } catch (const std::exception&) {
    return wb_refusal("unavailable", "web_connection_unavailable");
  }
  // A grant withdrawn during the call is empty and a changed one differs; either way the reply is
  // dropped.
  if (grant(con, conn::WEB_SEARCH_ID, conn::WEB_SEARCH_TOOL) != search_grant)
    return wb_refusal("permission_denied", "web_connection_grant_changed");
  Json results = Json::array(), refs = Json::array();
  std::set<std::string> seen;
  for (const auto& e : wb_entries(reply)) {
    if (results.size() >= RESULTS_PER_SEARCH) break;
    // An entry without an acceptable address is skipped and the rest are still used, so fewer
    // results than requested may come back.
    if (!e.is_object() || !e.contains("url") || !address_allowed(&con, e["url"])) continue;
    const std::string url = e["url"].get<std::string>();
    // Repeated addresses keep their first entry, so ids do not repeat within one answer.
    if (!seen.insert(url).second) continue;
    const std::string id = result_id(url);
    results.push_back({{"result_id", id},
                       {"url", url},
                       {"title", bounded_text(con, wb_get(e, "title"), TITLE_CHARS)},
                       {"snippet", bounded_text(con, wb_get(e, "description"), SNIPPET_CHARS)}});
    refs.push_back("web_result:" + id);
  }
  // Must be read before the results are moved into the answer on the next line.
  const bool empty = results.empty();
  return wb_answer(empty ? "empty" : "ok", Json{{"results", std::move(results)}}, std::move(refs),
                   Json{{conn::WEB_SEARCH_ID, search_grant}}, key);
}

// Reads a page by the id that a search in the same request gave out. The address is taken from the
// receipt and not from the arguments, so the caller can choose among found results but cannot
// supply an address.
tool_protocol::ToolResult wb_result_read(store::Db& con, const Json& cfg, const util::Clock& clock, const Json& args,
                                         const std::string& key, const Json& receipt, const std::string& search_grant,
                                         const net::public_page::Resolver& resolve) {
  static const Regex hex24("^[0-9a-f]{24}$");
  const bool id_ok = args.is_object() && args.size() == 1 && args.contains("result_id") && args["result_id"].is_string() &&
                     hex24.search(args["result_id"].get_ref<const std::string&>());
  // The receipt must carry this request's scope, have status "ok" and still pass replay_permitted,
  // which also confirms that the results are a list.
  if (!id_ok || !receipt.is_object() || wb_get(receipt, "request_scope") != request_scope(key) ||
      wb_get(receipt, "status") != "ok" || !replay_permitted(con, cfg, clock, "web_search", receipt))
    return wb_refusal("permission_denied", "current_search_result_required");
  const std::string id = args["result_id"].get<std::string>();
  std::optional<std::string> url;
  const Json& results = wb_get(wb_get(receipt, "data"), "results");
  for (std::size_t i = 0; i < results.size() && i < RESULTS_PER_SEARCH; ++i)
    if (wb_get(results[i], "result_id") == id && wb_get(results[i], "url").is_string()) {
      url = results[i]["url"].get<std::string>();
      break;
    }
  // Recomputing the id from the address shows that the two belong together in the receipt.
  if (!url || !address_allowed(&con, Json(*url)) || result_id(*url) != id)
    return wb_refusal("permission_denied", "public_search_result_required");
  if (!page_reads_enabled(cfg)) return wb_refusal("not_configured", "direct_public_page_reads_disabled");
  // Unlike a named read, this path needs the fetch connection's grant besides the setting, and the
  // search grant is already in hand.
  const auto fetch_grant = grant(con, conn::WEB_FETCH_ID, FETCH_TOOL);
  if (!fetch_grant) return wb_refusal("not_configured", "review_and_enable_public_page_fetch");
  const auto page = wb_read_page(con, *url, resolve);
  if (!page) return wb_refusal("unavailable", "public_page_unavailable");
  // Everything the read relied on is compared again after the page has arrived; a change in either
  // grant or in the setting discards the page.
  if (grant(con, conn::WEB_SEARCH_ID, conn::WEB_SEARCH_TOOL) != search_grant ||
      grant(con, conn::WEB_FETCH_ID, FETCH_TOOL) != fetch_grant || !page_reads_enabled(cfg))
    return wb_refusal("permission_denied", "web_connection_grant_changed");
  if (!address_allowed(&con, Json(*url)) || !address_allowed(&con, Json(page->url)))
    return wb_refusal("permission_denied", "protected_public_page");
  Json data = wb_page_data(con, *url, *page, nullptr, FETCH_MODE_RESULT);
  const bool empty = data["text"].get_ref<const std::string&>().empty();
  return wb_answer(empty ? "empty" : "ok", std::move(data), Json::array({"web_result:" + id}),
                   Json{{conn::WEB_SEARCH_ID, search_grant}, {conn::WEB_FETCH_ID, *fetch_grant}}, key);
}

}  // namespace

// The first 24 hex digits of the hash of the address as a quoted JSON string. The length is also
// fixed in the pattern in wb_result_read and in the web_read schema.
std::string result_id(const std::string& url) { return util::sha256_hex(wb_json_string(url)).substr(0, 24); }

// Lets a receipt be matched to its request without holding the key itself.
std::string request_scope(const std::string& request_key) { return util::sha256_hex(wb_json_string(request_key)); }

// Turns outside text into a short, single-line, scrubbed form. The order matters: references are
// decoded before redaction, so a credential written with character references is still recognized.
// A value that is not a string gives empty text.
std::string bounded_text(store::Db& con, const nlohmann::ordered_json& value, std::size_t cap) {
  if (!value.is_string()) return "";
  // Cutting to twice the cap first bounds the later work, yet leaves room for what decoding and
  // space collapsing take away.
  std::string text = privacy::cut_chars(privacy::valid_utf8(value.get_ref<const std::string&>()), 2 * cap);
  text = wb_decode_references(text);
  text = wb_credential().replace(text, "[[Redacted]]");
  static const Regex space(R"(\s+)");
  text = space.replace(text, " ");
  std::string kept;
  kept.reserve(text.size());
  for (unsigned char c : text)
    if (c >= 0x20 && c != 0x7f) kept += static_cast<char>(c);
  text = privacy::strip(kept);
  text = privacy::scrub(con, text, false);
  // The second cut is needed because redaction and scrubbing can make the text longer.
  return privacy::cut_chars(text, cap);
}

// Returns the binding of a connection's tool if every condition holds at this moment, else
// nothing. Callers read it before and after outside work and compare the two, so a change in
// between is noticed.
std::optional<std::string> grant(store::Db& con, const std::string& connection_id, const std::string& tool) {
  try {
    auto row = con.query_one("SELECT enabled, manifest, inventory FROM mcp_connections WHERE id = ?", {connection_id});
    if (!row || row->opt_int("enabled").value_or(0) != 1) return std::nullopt;
    // Being enabled is not enough: the source must also be permitted for both collecting and
    // deriving.
    auto consent = con.query_one("SELECT collect, derive FROM source_permissions WHERE source = ?", {"mcp_" + connection_id});
    if (!consent || consent->opt_int("collect").value_or(0) != 1 || consent->opt_int("derive").value_or(0) != 1)
      return std::nullopt;
    const auto stored = util::try_parse_strict_json(row->opt_text("manifest").value_or(""));
    const auto inventory = util::try_parse_strict_json(row->opt_text("inventory").value_or(""));
    if (!stored || !inventory) return std::nullopt;
    const Json manifest = conn::validate(*stored);
    const Json& tools = wb_get(*inventory, "tools");
    const Json& entry = wb_get(tools, tool.c_str());
    if (!entry.is_object() || wb_get(manifest, "reviewed") != true) return std::nullopt;
    const Json& digest = wb_get(wb_get(manifest, "read_tools"), tool.c_str());
    if (!digest.is_string() || wb_get(wb_get(entry, "annotations"), "readOnlyHint") != true) return std::nullopt;
    // The digest in the manifest must match the tool's present inventory entry. If the tool's
    // definition changes, the grant lapses until the manifest holds the new digest.
    if (digest.get<std::string>() != mcp::fingerprint(entry)) return std::nullopt;
    if (connection_id == conn::WEB_FETCH_ID && wb_get(manifest, "adapter") != conn::WEB_FETCH_ADAPTER) return std::nullopt;
    return conn::web_binding(connection_id, tool, manifest);
  } catch (const conn::InvalidRequest&) {
    // An invalid manifest or a JSON type error counts as no grant. Database errors are not caught
    // here and reach the caller.
    return std::nullopt;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

bool page_reads_enabled(const nlohmann::ordered_json& cfg) {
  const Json& section = wb_get(cfg, "web_lookup");
  // A missing or null section means enabled. Once the section exists, reads need
  // "public_page_reads" to be exactly true, so an empty object or the text "true" disables them.
  if (!section.is_object() || !section.contains("public_page_reads")) return section.is_null();
  return section["public_page_reads"] == true;
}

// The schemas tell the model what to send, but execute does not rely on them. Their limits repeat
// query_normal_form, address_allowed and the id pattern, and the number of results is written out
// in the description, so these have to be changed together.
std::vector<tool_protocol::ToolSpec> catalogue() {
  return {
      tool_protocol::tool_spec(
          "web_search",
          "Search the public web for the frozen owner-selected public clause, or for a bounded query about the frozen "
          "public subject. Answers at most five results.",
          Json{{"type", "object"},
               {"properties", {{"query", {{"type", "string"}, {"minLength", 3}, {"maxLength", 160}}}}},
               {"required", Json::array()},
               {"additionalProperties", false}}),
      tool_protocol::tool_spec(
          "web_read",
          "Read one public page, when enabled: a result of this request's search, or a public https address without "
          "query string about the frozen public subject.",
          Json{{"type", "object"},
               {"properties",
                {{"result_id", {{"type", "string"}, {"pattern", "^[0-9a-f]{24}$"}}},
                 {"url", {{"type", "string"}, {"pattern", "^https://"}, {"maxLength", 800}}}}},
               {"minProperties", 1},
               {"maxProperties", 1},
               {"additionalProperties", false}}),
  };
}

// The gate refuses unless the selection has the expected authority source and lists this tool and
// the request key is valid. A selection that is not an object yields nulls and fails there too.
tool_protocol::ToolResult execute(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                                  const std::string& name, const nlohmann::ordered_json& args,
                                  const nlohmann::ordered_json& request_key, const nlohmann::ordered_json& owner_request,
                                  const nlohmann::ordered_json& selection, const nlohmann::ordered_json& search_receipt,
                                  const net::public_page::Resolver& resolve) {
  // The gate.
  if ((name != "web_read" && name != "web_search") || !args.is_object() ||
      wb_get(selection, "authority_source") != "source_free_owner_plan" ||
      !wb_holds(wb_get(selection, "authorized_tools"), name) || !wb_valid_key(request_key))
    return wb_refusal("permission_denied", "explicit_public_research_request_required");
  const std::string key = request_key.get<std::string>();
  const std::string owner = owner_request.is_string() ? owner_request.get<std::string>() : "";
  // A named-address read.
  if (name == "web_read" && args.contains("url")) {
    std::optional<std::string> subject;
    // A subject chosen by the model needs just the normal form and its privacy checks; from
    // another source it must also stand word for word in the owner's request.
    if (wb_get(selection, "web_subject_source") == "model")
      subject = query_normal_form(&con, wb_get(selection, "web_subject"));
    else
      subject = authorize_owner_query(&con, owner, wb_get(selection, "web_subject"));
    return wb_named_read(con, cfg, args, key, subject, resolve);
  }
  // The owner's own clause and subject.
  const auto clause = authorize_owner_query(&con, owner, wb_get(selection, "web_query"));
  const auto subject = authorize_owner_query(&con, owner, wb_get(selection, "web_subject"));
  // Past this point at least one of the two is set, which wb_search depends on. Reads by result id
  // need it as well.
  if (!clause && !subject) return wb_refusal("permission_denied", "public_query_clause_required");
  // A reviewed search connection.
  const auto search_grant = grant(con, conn::WEB_SEARCH_ID, conn::WEB_SEARCH_TOOL);
  if (!search_grant) return wb_refusal("not_configured", "review_and_enable_brave_web_search");
  // A read with "url" has already returned above, so what is left must name a search result. The
  // one grant read above is handed on, so later comparisons refer to the same value.
  if (name == "web_read") return wb_result_read(con, cfg, clock, args, key, search_receipt, *search_grant, resolve);
  return wb_search(con, clock, args, key, clause, subject, *search_grant);
}

// Judges a stored receipt by the present rules and not those in force when it was made: its
// addresses, the setting and the grants are checked again, and one failure refuses the whole
// receipt.
bool replay_permitted(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock&, const std::string& name,
                      const nlohmann::ordered_json& receipt) {
  if (!receipt.is_object()) return false;
  const Json& status = wb_get(receipt, "status");
  if (status != "ok" && status != "empty") return false;
  const Json& grants = wb_get(receipt, "binding_receipt");
  const Json& data = wb_get(receipt, "data");
  if (!grants.is_object() || !data.is_object()) return false;
  auto passes = [&](const Json& url) { return address_allowed(&con, url); };
  if (name == "web_read") {
    if (!page_reads_enabled(cfg) || !passes(wb_get(data, "requested_url")) || !passes(wb_get(data, "url")))
      return false;
    const Json& mode = wb_get(data, "fetch_mode");
    // A named read used no connection, so its recorded grant is the fixed mode mark. Its subject
    // must still equal its own normal form, which fails if the privacy rules now object to it.
    if (mode == FETCH_MODE_URL) {
      const Json& subject = wb_get(data, "subject");
      const auto normal = query_normal_form(&con, subject);
      return wb_get(grants, PAGE_READS_GRANT) == FETCH_MODE_URL && normal && subject == *normal;
    }
    if (mode == FETCH_MODE_RESULT) {
      const Json now = wb_grants(con, true, true);
      // The presence tests come first because indexing a const object requires the key to exist. A
      // grant that was since withdrawn therefore gives false.
      return now.contains(conn::WEB_SEARCH_ID) && now.contains(conn::WEB_FETCH_ID) &&
             wb_get(grants, conn::WEB_SEARCH_ID) == now[conn::WEB_SEARCH_ID] &&
             wb_get(grants, conn::WEB_FETCH_ID) == now[conn::WEB_FETCH_ID];
    }
    return false;
  }
  if (name == "web_search") {
    const Json& results = wb_get(data, "results");
    if (!results.is_array()) return false;
    // One address that is no longer allowed refuses the entire list; results are not filtered
    // here. An empty list passes this step and depends on the grant alone.
    for (const auto& r : results)
      if (!r.is_object() || !passes(wb_get(r, "url"))) return false;
    const auto now = grant(con, conn::WEB_SEARCH_ID, conn::WEB_SEARCH_TOOL);
    return now && wb_get(grants, conn::WEB_SEARCH_ID) == *now;
  }
  return false;
}

}  // namespace kavio::chat::web_tools
