#include "views/inside.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "capabilities/check_seams.hpp"
#include "connectors/messages/imap/mime.hpp"
#include "intake/extract.hpp"
#include "privacy/scrub.hpp"
#include "store/db.hpp"
#include "util/json_values.hpp"
#include "util/text.hpp"

#include <iconv.h>
#include <libxml/HTMLparser.h>

namespace kavio::views::inside {

namespace {

namespace mime = connectors::messages::imap;

constexpr int MAX_NODES = 60;
constexpr int MAX_PROMISES = 20;
constexpr int NODES_PER_PROMISE = 5;
constexpr int MAX_EDGES = 80;
constexpr int MAX_CHANGES = 80;
constexpr int MAX_DECISIONS = 30;
constexpr int STEPS_PER_DECISION = 12;
constexpr int MAX_ACTIONS = 30;
constexpr int MAX_PLANS = 30;
constexpr std::size_t DEGREE_CHUNK = 400;

Json value_of(const store::Row& r, const char* col) {
  const store::Value* v = r.find(col);
  if (!v) return Json();
  if (const auto* i = std::get_if<std::int64_t>(v)) return *i;
  if (const auto* d = std::get_if<double>(v)) return *d;
  if (const auto* t = std::get_if<std::string>(v)) return *t;
  return Json();
}

std::string text_col(const store::Row& r, const char* col) {
  if (!r.has(col) || r.is_null(col)) return {};
  return r.opt_text(col).value_or("");
}

Json decoded(const std::string& text, const Json& fallback) {
  Json v = Json::parse(text, nullptr, false);
  if (v.is_discarded()) return fallback;
  if (fallback.is_object() && !v.is_object()) return fallback;
  if (fallback.is_array() && !v.is_array()) return fallback;
  return v;
}

Json object_of(const std::string& text) { return decoded(text, Json::object()); }
Json list_of(const std::string& text) { return decoded(text, Json::array()); }

std::optional<std::string> base64(std::string_view in) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  int bits = 0, acc = 0;
  std::size_t i = 0;
  for (; i < in.size() && in[i] != '='; ++i) {
    const int v = val(in[i]);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  for (; i < in.size(); ++i)
    if (in[i] != '=') return std::nullopt;
  return out;
}

std::optional<std::string> quoted(std::string_view in) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '_') {
      out += ' ';
    } else if (in[i] == '=') {
      if (i + 2 >= in.size()) return std::nullopt;
      const int a = hex(in[i + 1]), b = hex(in[i + 2]);
      if (a < 0 || b < 0) return std::nullopt;
      out += static_cast<char>(a * 16 + b);
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

// Bytes in `charset` as UTF-8, undecodable bytes replaced; none for a
// character set iconv does not know.
std::optional<std::string> to_utf8(const std::string& charset, const std::string& bytes) {
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  char buf[1024];
  char* in = const_cast<char*>(bytes.data());
  std::size_t left = bytes.size();
  while (left > 0) {
    char* o = buf;
    std::size_t room = sizeof buf;
    const std::size_t r = iconv(cd, &in, &left, &o, &room);
    out.append(buf, static_cast<std::size_t>(o - buf));
    if (r == static_cast<std::size_t>(-1)) {
      if (errno == E2BIG) continue;
      out += "\xEF\xBF\xBD";  // an undecodable byte
      ++in;
      --left;
    }
  }
  iconv_close(cd);
  return mime::valid_utf8(out);
}

// Every `=?charset?B?...?=` and `=?charset?Q?...?=` replaced by its text;
// a word that does not decode stays as written.
std::string decode_words(const std::string& s) {
  std::string out;
  std::size_t pos = 0;
  while (pos < s.size()) {
    const auto start = s.find("=?", pos);
    if (start == std::string::npos) break;
    out.append(s, pos, start - pos);
    const auto q1 = s.find('?', start + 2);
    const auto q2 = q1 == std::string::npos ? q1 : s.find('?', q1 + 1);
    const auto end = q2 == std::string::npos ? q2 : s.find("?=", q2 + 1);
    if (end == std::string::npos || q2 != q1 + 2) {
      out.append(s, start, 2);
      pos = start + 2;
      continue;
    }
    std::string charset = s.substr(start + 2, q1 - start - 2);
    if (const auto star = charset.find('*'); star != std::string::npos) charset.erase(star);  // RFC 2231 language
    const char enc = s[q1 + 1];
    const std::string_view payload(s.data() + q2 + 1, end - q2 - 1);
    std::optional<std::string> bytes;
    if (enc == 'B' || enc == 'b') bytes = base64(payload);
    else if (enc == 'Q' || enc == 'q') bytes = quoted(payload);
    std::optional<std::string> text;
    if (bytes && payload.find(' ') == std::string_view::npos)
      text = to_utf8(charset.empty() ? "UTF-8" : charset, *bytes);
    if (text) {
      out += *text;
    } else {
      out.append(s, start, end + 2 - start);
    }
    pos = end + 2;
  }
  if (pos < s.size()) out.append(s, pos, std::string::npos);
  return out;
}

// The visible text of stored HTML: head, style and script content dropped
// (nesting counted), a blank before every p, br, li, tr and div and after
// every end tag, character references resolved.
struct Walk {
  std::string text;
  int hidden = 0;
};

// Lowered by the C library's tolower, which follows the process locale; the kit's lowering is ASCII only.
std::string lower_name(const xmlChar* name) {
  std::string s = name ? reinterpret_cast<const char*>(name) : "";
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool hidden_tag(const std::string& n) { return n == "head" || n == "style" || n == "script"; }

void walk_start(void* ctx, const xmlChar* name, const xmlChar**) {
  auto* w = static_cast<Walk*>(ctx);
  const std::string n = lower_name(name);
  if (hidden_tag(n)) ++w->hidden;
  else if (n == "p" || n == "br" || n == "li" || n == "tr" || n == "div") w->text += ' ';
}

void walk_end(void* ctx, const xmlChar* name) {
  auto* w = static_cast<Walk*>(ctx);
  if (hidden_tag(lower_name(name)) && w->hidden > 0) --w->hidden;
  if (w->hidden == 0) w->text += ' ';  // words on either side of a tag stay apart
}

void walk_text(void* ctx, const xmlChar* ch, int len) {
  auto* w = static_cast<Walk*>(ctx);
  if (w->hidden == 0) w->text.append(reinterpret_cast<const char*>(ch), static_cast<std::size_t>(len));
}

std::string html_text(const std::string& html) {
  if (html.empty()) return "";
  htmlSAXHandler sax{};
  sax.startElement = walk_start;
  sax.endElement = walk_end;
  sax.characters = walk_text;
  sax.cdataBlock = walk_text;
  Walk w;
  htmlParserCtxtPtr ctx = htmlCreatePushParserCtxt(&sax, &w, nullptr, 0, nullptr, XML_CHAR_ENCODING_UTF8);
  if (!ctx) return html;
  htmlCtxtUseOptions(ctx, HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET);
  constexpr std::size_t slice = 64 * 1024;  // one huge text node is never asked for at once
  for (std::size_t pos = 0; pos < html.size(); pos += slice)
    htmlParseChunk(ctx, html.data() + pos, static_cast<int>(std::min(slice, html.size() - pos)), 0);
  htmlParseChunk(ctx, nullptr, 0, 1);
  htmlFreeParserCtxt(ctx);
  return mime::valid_utf8(w.text);
}

// "(instr(col, ?) > 0 OR ...)" over quoted references, bound by the caller.
std::string contains_any(const char* col, std::size_t n, std::vector<store::Param>& params,
                         const std::vector<std::string>& refs) {
  std::string sql = "(";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) sql += " OR ";
    sql += "instr(";
    sql += col;
    sql += ", ?) > 0";
    params.emplace_back(Json(refs[i]).dump());  // the reference as a quoted JSON string
  }
  return sql + ")";
}

bool all_digits(const std::string& s) {
  return !s.empty() && s.size() <= 18 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::size_t code_points(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

Json node_of(const store::Row& r) {
  Json n = Json::object();
  n["id"] = r.get_int("id");
  n["type"] = text_col(r, "type");
  n["label"] = text_col(r, "label");
  n["confidence"] = value_of(r, "confidence");
  n["status"] = text_col(r, "status");
  n["confirmed"] = r.int_or("user_confirmed") != 0;
  n["at"] = text_col(r, "created_at");
  n["degree"] = 0;
  return n;
}

Json display_strings(store::Db& con, const Json& v) {
  if (v.is_string()) return privacy::rehydrate(con, v.get<std::string>());
  if (v.is_array() || v.is_object()) {
    Json out = v;
    for (auto it = out.begin(); it != out.end(); ++it) *it = display_strings(con, *it);
    return out;
  }
  return v;
}

void display_key(store::Db& con, Json& o, const char* key) {
  if (o.is_object() && o.contains(key) && o[key].is_string()) o[key] = privacy::rehydrate(con, o[key].get<std::string>());
}

struct ItemRef {
  std::string table, kind;
  std::int64_t id = 0;
};

std::optional<ItemRef> parse_ref(const std::string& ref) {
  const auto colon = ref.find(':');
  if (colon == std::string::npos) return std::nullopt;
  const std::string table = ref.substr(0, colon), id = ref.substr(colon + 1);
  if (!all_digits(id)) return std::nullopt;
  for (const auto& [t, k] : ITEM_SOURCES())
    if (t == table) {
      return ItemRef{t, k, std::stoll(id)};
    }
  return std::nullopt;
}

std::optional<Json> received_of(store::Db& con, const ItemRef& item) {
  Json r = Json::object();
  r["recorded"] = true;
  if (item.table == "messages") {
    const auto row = con.query_one("SELECT * FROM messages WHERE id = ?", {item.id});
    if (!row) return std::nullopt;
    std::string who = text_col(*row, "sender_alias");
    if (who.empty()) who = text_col(*row, "sender_name");
    r["kind"] = "message";
    r["source"] = text_col(*row, "source");
    r["at"] = text_col(*row, "ts");
    r["who"] = who;
    r["text"] = snippet(con, text_col(*row, "body"), 600);
    r["processed"] = row->int_or("processed") != 0;
    r["ingested_at"] = text_col(*row, "ingested_at");
    r["bulk"] = row->int_or("is_bulk") != 0;
    r["bulk_reason"] = text_col(*row, "bulk_reason");
    // A reading that failed waits or is held; its failure kind says why.
    r["reading"] = Json();
    if (const auto st = intake::extract::retry_state(con, item.id))
      r["reading"] = Json{{"status", st->status},
                          {"failure", st->failure},
                          {"attempts", st->attempts},
                          {"checked_at", st->checked_at},
                          {"retry_at", st->retry_at ? Json(*st->retry_at) : Json()}};
  } else if (item.table == "events") {
    const auto row = con.query_one("SELECT * FROM events WHERE id = ?", {item.id});
    if (!row) return std::nullopt;
    const Json p = object_of(text_col(*row, "payload"));
    std::string title = util::text_of(p, "title");
    if (title.empty()) title = util::text_of(p, "summary");
    if (title.empty()) title = text_col(*row, "type");
    r["kind"] = "event";
    r["source"] = text_col(*row, "source");
    r["at"] = text_col(*row, "ts");
    r["who"] = util::text_of(p, "calendar");
    r["text"] = snippet(con, title, 300);
    r["processed"] = true;
    r["ingested_at"] = text_col(*row, "ingested_at");
    r["bulk"] = false;
    r["bulk_reason"] = "";
  } else {
    const auto row = con.query_one("SELECT * FROM browser_visits WHERE id = ?", {item.id});
    if (!row) return std::nullopt;
    std::string title = text_col(*row, "title");
    if (title.empty()) title = text_col(*row, "url");
    r["kind"] = "browser";
    r["source"] = "browser";
    r["at"] = text_col(*row, "ts");
    r["who"] = text_col(*row, "browser");
    r["text"] = snippet(con, title, 300);
    r["processed"] = true;
    r["ingested_at"] = text_col(*row, "ingested_at");
    r["bulk"] = false;
    r["bulk_reason"] = "";
  }
  return r;
}

// Active edges touching each id, in chunks under the parameter limit.
std::map<std::int64_t, long long> degrees(store::Db& con, const std::vector<std::int64_t>& ids) {
  std::map<std::int64_t, long long> out;
  for (std::size_t at = 0; at < ids.size(); at += DEGREE_CHUNK) {
    const std::size_t n = std::min(DEGREE_CHUNK, ids.size() - at);
    std::string marks;
    std::vector<store::Param> params;
    for (std::size_t i = 0; i < n; ++i) {
      marks += i ? ", ?" : "?";
      params.emplace_back(ids[at + i]);
    }
    std::vector<store::Param> both = params;
    both.insert(both.end(), params.begin(), params.end());
    for (const auto& r : con.query("SELECT id, COUNT(*) AS n FROM (SELECT src_id AS id FROM graph_edges WHERE status = "
                                   "'active' AND src_id IN (" + marks + ") UNION ALL SELECT dst_id FROM graph_edges "
                                   "WHERE status = 'active' AND dst_id IN (" + marks + ")) GROUP BY id",
                                   both))
      out[r.get_int("id")] = r.get_int("n");
  }
  return out;
}

void push_unique(std::vector<std::string>& refs, std::set<std::string>& seen, const std::string& r) {
  if (seen.insert(r).second) refs.push_back(r);
}

}  // namespace

const std::vector<std::string>& STAGES() {
  static const std::vector<std::string> s = {"Received", "Anchored", "Connected", "Judged", "Effect"};
  return s;
}

const std::vector<std::pair<std::string, std::string>>& ITEM_SOURCES() {
  static const std::vector<std::pair<std::string, std::string>> s = {
      {"messages", "message"}, {"events", "event"}, {"browser_visits", "browser"}};
  return s;
}

std::string snippet(store::Db& con, const std::string& raw, std::size_t limit) {
  std::string text = raw.find("=?") != std::string::npos ? decode_words(raw) : raw;
  text = util::collapse(html_text(text));
  text = privacy::rehydrate(con, text);
  if (code_points(text) <= limit) return text;
  std::string cut = mime::cut_chars(text, limit > 0 ? limit - 1 : 0);
  const auto blank = cut.rfind(' ');
  if (blank != std::string::npos) cut.erase(blank);
  return cut + "\u2026";
}

Json recent_items(store::Db& con, int limit, const std::string& source) {
  limit = std::clamp(limit, 1, 200);
  std::vector<Json> all;
  if (source != "event" && source != "calendar" && source != "browser") {
    // Each message source is its own group: a busy chat must not hide the mail.
    std::vector<std::string> kinds;
    if (source.empty() || source == "message") {
      for (const auto& r : con.query("SELECT DISTINCT source FROM messages LIMIT 64")) kinds.push_back(r.get_text("source"));
    } else {
      kinds.push_back(source);
    }
    std::vector<store::Row> rows;
    for (const auto& k : kinds)
      for (auto& r : con.query("SELECT id, source, ts, sender_alias, sender_name, body, processed, is_bulk "
                               "FROM messages WHERE source = ? ORDER BY ts DESC, id DESC LIMIT ?",
                               {k, limit}))
        rows.push_back(std::move(r));
    for (const auto& r : rows) {
      std::string who = text_col(r, "sender_alias");
      if (who.empty()) who = text_col(r, "sender_name");
      all.push_back(Json{{"ref", "messages:" + std::to_string(r.get_int("id"))},
                         {"kind", "message"},
                         {"source", text_col(r, "source")},
                         {"at", text_col(r, "ts")},
                         {"who", who},
                         {"title", snippet(con, text_col(r, "body"), 90)},
                         {"processed", r.int_or("processed") != 0},
                         {"bulk", r.int_or("is_bulk") != 0}});
    }
  }
  if (source.empty() || source == "event" || source == "calendar") {
    for (const auto& r : con.query("SELECT id, ts, type, payload, ingested_at FROM events WHERE source = 'calendar' "
                                   "ORDER BY ingested_at DESC, id DESC LIMIT ?",
                                   {limit})) {
      const Json p = object_of(text_col(r, "payload"));
      std::string title = util::text_of(p, "title");
      if (title.empty()) title = util::text_of(p, "summary");
      if (title.empty()) title = text_col(r, "type");
      std::string at = text_col(r, "ingested_at");
      if (at.empty()) at = text_col(r, "ts");
      all.push_back(Json{{"ref", "events:" + std::to_string(r.get_int("id"))},
                         {"kind", "event"},
                         {"source", "calendar"},
                         {"at", at},
                         {"when", text_col(r, "ts")},
                         {"who", util::text_of(p, "calendar")},
                         {"title", snippet(con, title, 90)},
                         {"processed", true},
                         {"bulk", false}});
    }
  }
  if (source.empty() || source == "browser") {
    for (const auto& r : con.query("SELECT id, ts, browser, url, title FROM browser_visits ORDER BY ts DESC, id DESC "
                                   "LIMIT ?",
                                   {limit})) {
      std::string title = text_col(r, "title");
      if (title.empty()) title = text_col(r, "url");
      all.push_back(Json{{"ref", "browser_visits:" + std::to_string(r.get_int("id"))},
                         {"kind", "browser"},
                         {"source", "browser"},
                         {"at", text_col(r, "ts")},
                         {"who", text_col(r, "browser")},
                         {"title", snippet(con, title, 90)},
                         {"processed", true},
                         {"bulk", false}});
    }
  }
  std::stable_sort(all.begin(), all.end(),
                   [](const Json& a, const Json& b) { return util::text_of(a, "at") > util::text_of(b, "at"); });
  // One from each source in turn, so the busiest source cannot crowd out the rest.
  std::vector<std::string> order;
  std::map<std::string, std::vector<Json*>> groups;
  for (auto& item : all) {
    const std::string s = util::text_of(item, "source");
    if (!groups.count(s)) order.push_back(s);
    groups[s].push_back(&item);
  }
  Json out = Json::array();
  for (std::size_t round = 0; static_cast<int>(out.size()) < limit; ++round) {
    bool any = false;
    for (const auto& s : order) {
      if (static_cast<int>(out.size()) >= limit) break;
      auto& g = groups[s];
      if (round < g.size()) {
        out.push_back(*g[round]);
        any = true;
      }
    }
    if (!any) break;
  }
  return out;
}

Json graph_state(store::Db& con) {
  const auto built = con.scalar_text("SELECT value FROM sys_kv WHERE key = 'job.last_ok.graph-sync'");
  const auto error = con.scalar_text("SELECT value FROM sys_kv WHERE key = 'job.last_error.graph-sync'");
  auto count = [&](const char* where) {
    return con.scalar_int(std::string("SELECT COUNT(*) FROM graph_nodes WHERE status = 'active'") + where).value_or(0);
  };
  Json g = Json::object();
  g["built_at"] = built.value_or("");
  g["failed"] = error && !error->empty();
  g["nodes"] = count("");
  g["worked_out"] = count(" AND type IN ('obligation', 'recommendation')");
  g["facts"] = count(" AND type = 'claim'");
  g["people"] = count(" AND type IN ('person', 'contact')");
  return g;
}

namespace {

// The journey of one received item through the house, stage by stage, each
// read from the records it left.
struct JourneyTrace {
  store::Db& con;
  const ItemRef& item;
  std::vector<std::string> refs;
  std::set<std::string> seen;

  Json nodes = Json::array(), promises = Json::array();
  std::set<std::int64_t> anchored;
  std::vector<std::int64_t> promise_ids, all_ids;
  Json edges = Json::array(), neighbours = Json::array();
  Json changes = Json::array(), decisions = Json::array();
  long long queued = 0;
  bool considered = false;
  std::vector<std::string> effect_refs;
  std::vector<std::int64_t> action_ids;
  Json actions = Json::array(), plans = Json::array();
  long long executed = 0, pending = 0, failed = 0;

  JourneyTrace(store::Db& c, const ItemRef& i) : con(c), item(i) {
    push_unique(refs, seen, item.table + ":" + std::to_string(item.id));
    push_unique(refs, seen, item.kind + ":" + std::to_string(item.id));
  }

  void find_anchored_nodes();
  void find_promises();
  void find_connections();
  void add_node_refs();
  void find_changes();
  void find_decisions();
  void widen_effect_refs();
  void find_actions();
  void find_plans();
  Json result(const std::string& ref, Json received);
};

void JourneyTrace::find_anchored_nodes() {
  std::vector<store::Param> params;
  const std::string where = contains_any("evidence", refs.size(), params, refs);
  params.emplace_back(MAX_NODES);
  for (const auto& r : con.query("SELECT * FROM graph_nodes WHERE " + where + " ORDER BY created_at, id LIMIT ?", params))
    if (anchored.insert(r.get_int("id")).second) nodes.push_back(node_of(r));
}

// A message's promises, and the nodes anchored on each.
void JourneyTrace::find_promises() {
  if (item.table != "messages") return;
  const std::vector<std::string> prov = {"message:" + std::to_string(item.id)};
  std::vector<store::Param> params;
  const std::string where = contains_any("provenance", 1, params, prov);
  params.emplace_back(MAX_PROMISES);
  for (const auto& r : con.query("SELECT * FROM promises WHERE " + where + " ORDER BY id LIMIT ?", params)) {
    const auto pid = r.get_int("id");
    promise_ids.push_back(pid);
    promises.push_back(Json{{"id", pid},
                            {"what", text_col(r, "what")},
                            {"status", text_col(r, "status")},
                            {"due_by", value_of(r, "due_by")},
                            {"confidence", value_of(r, "confidence")},
                            {"quote", text_col(r, "evidence_quote")}});
    const std::vector<std::string> prefs = {"promises:" + std::to_string(pid), "promise:" + std::to_string(pid)};
    std::vector<store::Param> p2;
    const std::string w2 = contains_any("evidence", 2, p2, prefs);
    p2.emplace_back(NODES_PER_PROMISE);
    for (const auto& n : con.query("SELECT * FROM graph_nodes WHERE " + w2 + " ORDER BY created_at, id LIMIT ?", p2))
      if (anchored.insert(n.get_int("id")).second) nodes.push_back(node_of(n));
  }
}

// The active edges of the anchored nodes, and the neighbours they reach.
void JourneyTrace::find_connections() {
  all_ids.assign(anchored.begin(), anchored.end());
  if (anchored.empty()) return;
  std::string marks;
  std::vector<store::Param> params;
  for (std::size_t i = 0; i < all_ids.size(); ++i) marks += i ? ", ?" : "?";
  for (int side = 0; side < 2; ++side)
    for (auto id : all_ids) params.emplace_back(id);
  params.emplace_back(MAX_EDGES);
  std::set<std::int64_t> seen_nb;
  for (const auto& r : con.query(
           "SELECT e.id, e.src_id, e.dst_id, e.type, e.confidence, e.user_confirmed, e.created_at, "
           "s.type AS s_type, s.label AS s_label, d.type AS d_type, d.label AS d_label "
           "FROM graph_edges e JOIN graph_nodes s ON s.id = e.src_id JOIN graph_nodes d ON d.id = e.dst_id "
           "WHERE e.status = 'active' AND (e.src_id IN (" + marks + ") OR e.dst_id IN (" + marks + ")) "
           "ORDER BY (s.type IN ('person', 'contact') AND d.type IN ('person', 'contact')) DESC, "
           "e.confidence DESC, e.created_at, e.id LIMIT ?",
           params)) {
    edges.push_back(Json{{"id", r.get_int("id")},
                         {"src", r.get_int("src_id")},
                         {"dst", r.get_int("dst_id")},
                         {"type", text_col(r, "type")},
                         {"confidence", value_of(r, "confidence")},
                         {"confirmed", r.int_or("user_confirmed") != 0},
                         {"at", text_col(r, "created_at")}});
    for (const char* side : {"src", "dst"}) {
      const std::int64_t id = r.get_int(std::string(side) + "_id");
      if (anchored.count(id) || !seen_nb.insert(id).second) continue;
      const std::string p = side[0] == 's' ? "s_" : "d_";
      neighbours.push_back(Json{{"id", id}, {"type", text_col(r, (p + "type").c_str())},
                                {"label", text_col(r, (p + "label").c_str())}, {"degree", 0}});
    }
  }
  std::vector<std::int64_t> ids = all_ids;
  for (const auto& n : neighbours) ids.push_back(n["id"].get<std::int64_t>());
  const auto deg = degrees(con, ids);
  for (auto* list : {&nodes, &neighbours})
    for (auto& n : *list) {
      const auto it = deg.find(n["id"].get<std::int64_t>());
      n["degree"] = it == deg.end() ? 0 : it->second;
    }
}

void JourneyTrace::add_node_refs() {
  for (auto pid : promise_ids) {
    push_unique(refs, seen, "promise:" + std::to_string(pid));
    push_unique(refs, seen, "promises:" + std::to_string(pid));
  }
  for (auto id : all_ids)
    for (const char* p : {"node:", "graph_nodes:", "graph_node:"}) push_unique(refs, seen, p + std::to_string(id));
}

void JourneyTrace::find_changes() {
  if (all_ids.empty()) return;
  std::string marks;
  std::vector<store::Param> params;
  for (std::size_t i = 0; i < all_ids.size(); ++i) {
    marks += i ? ", ?" : "?";
    params.emplace_back(all_ids[i]);
  }
  params.emplace_back(MAX_CHANGES);
  for (const auto& r : con.query("SELECT * FROM graph_changes WHERE node_id IN (" + marks + ") ORDER BY at DESC LIMIT ?",
                                 params)) {
    const bool done = !r.is_null("considered_at");
    if (!done) ++queued;
    if (done && text_col(r, "outcome") != "skipped") considered = true;
    changes.push_back(Json{{"node_id", r.get_int("node_id")},
                           {"at", text_col(r, "at")},
                           {"reason", text_col(r, "reason")},
                           {"considered_at", value_of(r, "considered_at")},
                           {"outcome", value_of(r, "outcome")}});
  }
}

void JourneyTrace::find_decisions() {
  std::vector<store::Param> params;
  std::string where = contains_any("evidence", refs.size(), params, refs);
  if (!all_ids.empty()) {
    where += " OR source_node_id IN (";
    for (std::size_t i = 0; i < all_ids.size(); ++i) {
      where += i ? ", ?" : "?";
      params.emplace_back(all_ids[i]);
    }
    where += ")";
  }
  params.emplace_back(MAX_DECISIONS);
  for (const auto& r : con.query("SELECT * FROM responsibilities WHERE " + where + " ORDER BY updated_at DESC, id DESC "
                                 "LIMIT ?",
                                 params)) {
    const auto rid = r.get_int("id");
    Json steps = Json::array();
    for (const auto& s : con.query("SELECT seq, created_at, tool, result FROM agent_steps WHERE responsibility_id = ? "
                                   "ORDER BY seq DESC LIMIT ?",
                                   {rid, STEPS_PER_DECISION}))
      steps.push_back(Json{{"seq", s.get_int("seq")},
                           {"at", text_col(s, "created_at")},
                           {"tool", text_col(s, "tool")},
                           {"result", object_of(text_col(s, "result"))}});
    decisions.push_back(Json{{"id", rid},
                             {"source_node_id", value_of(r, "source_node_id")},
                             {"judgment", text_col(r, "judgment")},
                             {"rationale", text_col(r, "rationale")},
                             {"evidence", list_of(text_col(r, "evidence"))},
                             {"evidence_semantics", "recorded_decision_basis"},
                             {"state", text_col(r, "state")},
                             {"operation", text_col(r, "operation")},
                             {"action_id", value_of(r, "action_id")},
                             {"at", text_col(r, "created_at")},
                             {"result", object_of(text_col(r, "result"))},
                             {"next_wakeup", value_of(r, "next_wakeup")},
                             {"observed_at", value_of(r, "observed_at")},
                             {"correction", list_of(text_col(r, "correction"))},
                             {"steps", std::move(steps)}});
  }
}

// The decisions' evidence and actions, each ref in its singular and plural spelling.
void JourneyTrace::widen_effect_refs() {
  effect_refs = refs;
  std::set<std::string> effect_seen(refs.begin(), refs.end());
  for (const auto& d : decisions) {
    for (const auto& e : d["evidence"])
      if (e.is_string()) push_unique(effect_refs, effect_seen, e.get<std::string>());
    if (d["action_id"].is_number_integer()) action_ids.push_back(d["action_id"].get<std::int64_t>());
  }
  for (std::size_t i = 0, n = effect_refs.size(); i < n; ++i) {
    const std::string r = effect_refs[i];
    for (const char* p : {"events:", "messages:", "promises:"})
      if (r.rfind(p, 0) == 0) push_unique(effect_refs, effect_seen, std::string(p, std::strlen(p) - 2) + r.substr(std::strlen(p) - 1));
  }
}

void JourneyTrace::find_actions() {
  std::vector<store::Param> params;
  std::string where = contains_any("source_refs", effect_refs.size(), params, effect_refs);
  if (!action_ids.empty()) {
    where += " OR id IN (";
    for (std::size_t i = 0; i < action_ids.size(); ++i) {
      where += i ? ", ?" : "?";
      params.emplace_back(action_ids[i]);
    }
    where += ")";
  }
  params.emplace_back(MAX_ACTIONS);
  for (const auto& r : con.query("SELECT * FROM action_outbox WHERE " + where + " ORDER BY id DESC LIMIT ?", params)) {
    const std::string status = text_col(r, "status");
    if (status == "executed") ++executed;
    if (status == "draft" || status == "approved" || status == "proposed" || status == "executing") ++pending;
    if (status == "failed") ++failed;
    actions.push_back(Json{{"id", r.get_int("id")},
                           {"type", text_col(r, "action_type")},
                           {"status", status},
                           {"disposition", text_col(r, "disposition")},
                           {"at", text_col(r, "created_at")},
                           {"target", text_col(r, "target")},
                           {"source_refs", list_of(text_col(r, "source_refs"))},
                           {"executed_at", value_of(r, "executed_at")},
                           {"result", object_of(text_col(r, "result"))}});
  }
}

void JourneyTrace::find_plans() {
  std::vector<store::Param> params;
  const std::string where = contains_any("evidence_json", effect_refs.size(), params, effect_refs);
  params.emplace_back(MAX_PLANS);
  for (const auto& r : con.query("SELECT * FROM agenda_blocks WHERE kind = 'suggestion' AND evidence_json IS NOT NULL "
                                 "AND " + where + " ORDER BY start_at DESC, id DESC LIMIT ?",
                                 params))
    plans.push_back(Json{{"id", r.get_int("id")},
                         {"title", text_col(r, "title")},
                         {"reason", text_col(r, "reason")},
                         {"start_at", value_of(r, "start_at")},
                         {"end_at", value_of(r, "end_at")},
                         {"status", value_of(r, "status")},
                         {"evidence", list_of(text_col(r, "evidence_json"))}});
}

Json JourneyTrace::result(const std::string& ref, Json received) {
  Json revisited = Json::array();
  for (const auto& n : nodes)
    if (n["status"] != "active") revisited.push_back(n);
  for (const auto& p : promises) {
    const std::string s = util::text_of(p, "status");
    if (s == "rejected" || s == "renegotiated" || s == "broken")
      revisited.push_back(Json{{"promise", p["id"]}, {"status", s}, {"what", p["what"]}});
  }

  Json out = Json::object();
  out["ref"] = ref;
  out["stages"] = STAGES();
  out["trace_basis"] = "reconstructed_records";
  out["graph"] = graph_state(con);
  out["received"] = std::move(received);
  const bool any_anchor = !nodes.empty() || !promises.empty();
  out["anchored"] = Json{{"recorded", any_anchor}, {"nodes", std::move(nodes)}, {"promises", std::move(promises)}};
  const bool any_edge = !edges.empty();
  out["connected"] = Json{{"recorded", any_edge}, {"edges", std::move(edges)}, {"neighbours", std::move(neighbours)}};
  const bool judged = considered || !decisions.empty();
  out["judged"] = Json{
      {"recorded", judged}, {"changes", std::move(changes)}, {"queued_count", queued}, {"decisions", std::move(decisions)}};
  const bool effect = !actions.empty() || !plans.empty();
  out["effect"] = Json{{"recorded", effect},       {"actions", std::move(actions)}, {"plans", std::move(plans)},
                       {"executed_count", executed}, {"pending_count", pending},     {"failed_count", failed}};
  const bool again = !revisited.empty();
  out["revisited"] = Json{{"recorded", again}, {"items", std::move(revisited)}};
  return out;
}

}  // namespace

std::optional<Json> journey(store::Db& con, const std::string& ref) {
  const auto item = parse_ref(ref);
  if (!item) return std::nullopt;
  auto received = received_of(con, *item);
  if (!received) return std::nullopt;
  JourneyTrace t(con, *item);
  t.find_anchored_nodes();
  t.find_promises();
  t.find_connections();
  t.add_node_refs();
  t.find_changes();
  t.find_decisions();
  t.widen_effect_refs();
  t.find_actions();
  t.find_plans();
  return t.result(ref, std::move(*received));
}

Json display_journey(store::Db& con, const Json& result) {
  privacy::DisplayBatch batch;
  Json out = result;
  display_key(con, out["received"], "text");
  display_key(con, out["received"], "who");
  for (auto& n : out["anchored"]["nodes"]) display_key(con, n, "label");
  for (auto& p : out["anchored"]["promises"]) {
    display_key(con, p, "what");
    display_key(con, p, "quote");
  }
  for (auto& n : out["connected"]["neighbours"]) display_key(con, n, "label");
  for (auto& c : out["judged"]["changes"]) display_key(con, c, "reason");
  for (auto& d : out["judged"]["decisions"]) {
    display_key(con, d, "judgment");
    display_key(con, d, "rationale");
    d["result"] = display_strings(con, d["result"]);
    for (auto& s : d["steps"]) s["result"] = display_strings(con, s["result"]);
  }
  for (auto& a : out["effect"]["actions"]) {
    a["target"] = display_strings(con, a["target"]);
    a["result"] = display_strings(con, a["result"]);
  }
  for (auto& p : out["effect"]["plans"]) {
    display_key(con, p, "title");
    display_key(con, p, "reason");
  }
  for (auto& i : out["revisited"]["items"]) {
    display_key(con, i, "label");
    display_key(con, i, "what");
  }
  return out;
}

Json held_list(store::Db& con, int limit) {
  Json held = Json::array();
  for (const auto& h : intake::extract::held_messages(con, limit)) {
    const auto row = con.query_one("SELECT sender_alias, sender_name, sender_raw, ts FROM messages WHERE id = ?",
                                   {h.message_id});
    if (!row) continue;
    std::string who = text_col(*row, "sender_alias");
    if (who.empty()) who = text_col(*row, "sender_name");
    if (who.empty()) who = text_col(*row, "sender_raw");
    held.push_back(Json{{"ref", "messages:" + std::to_string(h.message_id)},
                        {"source", h.source},
                        {"who", who},
                        {"at", text_col(*row, "ts")},
                        {"why", intake::extract::failure_words(h.state.failure)},
                        {"attempts", h.state.attempts}});
  }
  return Json{{"count", intake::extract::held_count(con)}, {"held", std::move(held)}};
}

}  // namespace kavio::views::inside
