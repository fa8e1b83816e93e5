#include "responsibility/local_message_context.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <nlohmann/json.hpp>
#include <set>
#include <unordered_map>

#include "privacy/text.hpp"
#include "store/db.hpp"
#include "util/crypto.hpp"
#include "util/json_text.hpp"
#include "util/json_values.hpp"
#include "util/refs.hpp"

namespace kavio::local_message_context {

using nlohmann::ordered_json;
namespace adm = intake::admission;

namespace {

// Canonical reference kind (refs::parse folds the spellings of messages,
// graph nodes and memory items) -> the table whose row carries provenance.
const std::map<std::string, std::string>& PROVENANCE_TABLES() {
  static const std::map<std::string, std::string> m = {
      {"intake_reasoning", "intake_reasoning"}, {"memory_items", "memory_items"}, {"graph_nodes", "graph_nodes"},
      {"promise", "promises"},                  {"promises", "promises"},         {"obligation", "obligations"},
      {"obligations", "obligations"},           {"intake_decisions", "intake_decisions"},
  };
  return m;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The number of an all-digit identifier; none when it overflows.
std::optional<std::int64_t> number_of(std::string_view s) {
  if (!all_digits(s)) return std::nullopt;
  std::int64_t n = 0;
  for (char c : s) {
    if (n > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

std::string text_col(const store::Row& row, const char* col) {
  if (!row.has(col)) return "";
  const auto& v = row[col];
  if (std::holds_alternative<std::string>(v)) return std::get<std::string>(v);
  if (std::holds_alternative<std::int64_t>(v)) return std::to_string(std::get<std::int64_t>(v));
  return "";
}

// Tables are fixed names from PROVENANCE_TABLES, never outside text.
std::optional<store::Row> read_row(store::Db& con, std::map<std::string, bool>& present, const std::string& table,
                                   std::int64_t id) {
  auto it = present.find(table);
  if (it == present.end()) it = present.emplace(table, con.has_table(table)).first;
  if (!it->second) return std::nullopt;
  return con.query_one("SELECT * FROM " + table + " WHERE id = ?", {id});
}

std::optional<store::Row> message_row(store::Db& con, std::int64_t id) {
  return con.query_one("SELECT * FROM messages WHERE id = ?", {id});
}

// The message id of a "message:<n>" / "messages:<n>" reference.
std::optional<std::int64_t> target_id(const std::string& ref) { return util::refs::id_of(ref, "messages"); }

struct Gate {
  store::Db& con;
  const adm::SuppressedFn& suppressed;
  std::unordered_map<std::string, bool> derive;   // by source

  bool may_derive(const std::string& source) {
    auto it = derive.find(source);
    if (it != derive.end()) return it->second;
    auto v = con.scalar_int("SELECT derive FROM source_permissions WHERE source = ?", {source});
    return derive.emplace(source, !v || *v != 0).first->second;
  }
  bool source_only(const store::Row& msg) { return adm::for_message(con, msg, suppressed).source_only; }
};

std::string two(int v) {
  char b[16];
  std::snprintf(b, sizeof b, "%02d", v);
  return b;
}

std::string date_text(std::chrono::year_month_day d) {
  char b[16];
  std::snprintf(b, sizeof b, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                static_cast<unsigned>(d.day()));
  return b;
}

// ISO text with offset, seconds always, a fraction only when there is one.
std::string local_iso(const util::LocalTime& lt) {
  using namespace std::chrono;
  const auto day = floor<days>(lt.wall);
  const year_month_day ymd{day};
  const hh_mm_ss<microseconds> tod{lt.wall - day};
  std::string out = date_text(ymd) + "T" + two(static_cast<int>(tod.hours().count())) + ":" +
                    two(static_cast<int>(tod.minutes().count())) + ":" + two(static_cast<int>(tod.seconds().count()));
  if (tod.subseconds().count()) {
    char b[16];
    std::snprintf(b, sizeof b, ".%06lld", static_cast<long long>(tod.subseconds().count()));
    out += b;
  }
  const int off = lt.offset_minutes;
  out += off < 0 ? "-" : "+";
  out += two(std::abs(off) / 60) + ":" + two(std::abs(off) % 60);
  return out;
}

bool from_me(const store::Row& m) { return m.opt_int("is_from_me").value_or(0) != 0; }

std::string speaker_of(const store::Row& m) {
  if (from_me(m)) return "owner";
  if (auto a = text_col(m, "sender_alias"); !a.empty()) return a;
  if (auto n = text_col(m, "sender_name"); !n.empty()) return n;
  if (auto r = text_col(m, "sender_raw"); !r.empty()) return "sender:" + r;
  return "unknown_sender";
}

std::string body_of(const store::Row& m) { return privacy::cut_chars(text_col(m, "body"), BODY_CHARS); }

ordered_json item_of(const store::Row& m, const Options& opt) {
  ordered_json it = util::object_with_room(11);
  it["ref"] = "messages:" + std::to_string(m.get_int("id"));
  it["channel"] = text_col(m, "source");
  it["speaker"] = speaker_of(m);
  it["is_from_me"] = from_me(m);
  const std::string ts = text_col(m, "ts");
  it["sent_at"] = ts;
  it["body"] = body_of(m);
  it["source_revision"] = m.opt_int("source_revision").value_or(1);
  it["source_fingerprint"] = source_fingerprint(m);
  const auto sent = util::parse_iso_instant(ts, false);
  if (sent) {
    const auto lt = util::to_local(*sent, opt.time_zone);
    it["sent_local_at"] = local_iso(lt);
    const auto day = std::chrono::floor<std::chrono::days>(lt.wall);
    ordered_json basis = ordered_json::object();
    basis["yesterday"] = date_text(std::chrono::year_month_day{day - std::chrono::days(1)});
    basis["today"] = date_text(std::chrono::year_month_day{day});
    basis["tomorrow"] = date_text(std::chrono::year_month_day{day + std::chrono::days(1)});
    it["relative_date_basis"] = basis;
  }
  if (opt.clock) {
    if (sent) {
      const auto mins = std::chrono::floor<std::chrono::minutes>(opt.clock->now() - *sent);
      it["age_minutes"] = static_cast<std::int64_t>(mins.count());
    } else {
      it["age_minutes"] = nullptr;
    }
  }
  return it;
}

// Items are listed by (ts, id).
bool oldest_first(const store::Row& a, const store::Row& b) {
  const std::string ta = text_col(a, "ts"), tb = text_col(b, "ts");
  return ta != tb ? ta < tb : a.get_int("id") < b.get_int("id");
}

bool has_chat(const store::Row& m) { return m.has("chat_id") && !m.is_null("chat_id"); }

// The chat window queries (here and in `earlier`), written for their plan:
// - `source = +?1`: compared bare with the partial index on mail
//   (`WHERE source = 'mail'`), the parameter would make SQLite compile the
//   statement again for every new value bound to it, each time it is run;
// - the bound `ts >= ?3` (`ts <= ?3`) is implied by the tie test after it;
//   written out, it lets the index seek to the message instead of walking
//   the whole chat (SQLite does not combine two comparisons of one column
//   with parameters).
std::vector<store::Row> later(store::Db& con, const store::Row& m, bool newest_first, int n) {
  return con.query(std::string("SELECT * FROM messages WHERE source = +?1 AND chat_id = ?2"
                               " AND ts >= ?3 AND (ts > ?3 OR id > ?4) ORDER BY ") +
                       (newest_first ? "ts DESC, id DESC" : "ts, id") + " LIMIT ?5",
                   {text_col(m, "source"), text_col(m, "chat_id"), text_col(m, "ts"), m.get_int("id"), n});
}

// The newest `n` messages of the chat up to and including `message`, oldest
// first; the message alone when it has no chat.
std::vector<store::Row> earlier(store::Db& con, const store::Row& message, int n) {
  if (!has_chat(message)) return {message};
  auto rows = con.query(
      "SELECT * FROM messages WHERE source = +?1 AND chat_id = ?2 AND ts <= ?3 AND (ts < ?3 OR id <= ?4)"
      " ORDER BY ts DESC, id DESC LIMIT ?5",
      {text_col(message, "source"), text_col(message, "chat_id"), text_col(message, "ts"), message.get_int("id"), n});
  std::reverse(rows.begin(), rows.end());
  return rows;
}

IndexReads::Windows read_windows(store::Db& con, const store::Row& target) {
  IndexReads::Windows w;
  // The last BEFORE rows of the chat window, read alone.
  w.before = earlier(con, target, static_cast<int>(BEFORE));
  if (has_chat(target)) {
    w.after = later(con, target, false, AFTER);
    w.latest = later(con, target, true, LATEST);
  }
  return w;
}

// The first targets of a reference list: existing messages whose source may
// be derived from and which admission keeps personal.
std::vector<store::Row> targets_of(store::Db& con, Gate& gate, const std::vector<std::string>& refs, std::size_t most) {
  std::vector<store::Row> out;
  std::set<std::int64_t> seen;
  for (const auto& ref : refs) {
    if (out.size() >= most) break;
    auto id = target_id(ref);
    if (!id || seen.count(*id)) continue;
    auto m = message_row(con, *id);
    if (!m || !gate.may_derive(text_col(*m, "source")) || gate.source_only(*m)) continue;
    seen.insert(*id);
    out.push_back(std::move(*m));
  }
  return out;
}

}  // namespace

std::vector<store::Row> message_window(store::Db& con, const store::Row& message) {
  return earlier(con, message, CHAT_WINDOW);
}

std::string source_fingerprint(const store::Row& m) {
  ordered_json a = ordered_json::array();
  a.push_back(text_col(m, "source"));
  a.push_back(m.has("chat_id") && !m.is_null("chat_id") ? ordered_json(text_col(m, "chat_id")) : ordered_json());
  a.push_back(m.has("sender_alias") && !m.is_null("sender_alias") ? ordered_json(text_col(m, "sender_alias"))
                                                                  : ordered_json());
  a.push_back(m.opt_int("is_from_me").value_or(0) != 0);
  a.push_back(text_col(m, "ts"));
  a.push_back(text_col(m, "body"));
  a.push_back(m.opt_int("source_revision").value_or(1));
  return util::sha256_hex(util::json_text(a, util::JsonForm::Readable, util::NonAscii::Keep));
}

std::vector<std::string> message_refs(store::Db& con, const std::vector<std::string>& refs, const RowLookup& lookup) {
  std::vector<std::string> out;
  std::set<std::string> found, examined;
  std::deque<std::string> work(refs.begin(), refs.end());
  std::map<std::string, bool> present;
  while (!work.empty() && examined.size() < MAX_WALK) {
    const std::string ref = work.front();
    work.pop_front();
    if (!examined.insert(ref).second) continue;
    const auto parsed = util::refs::parse(ref);
    if (!parsed || !parsed->number) continue;
    const std::string& kind = parsed->kind;
    const auto n = parsed->number;
    if (kind == "messages" || kind == "phone_conversations") {
      const std::string canon = kind + ":" + std::to_string(*n);
      if (found.insert(canon).second) out.push_back(canon);
      continue;
    }
    auto table = PROVENANCE_TABLES().find(kind);
    if (table == PROVENANCE_TABLES().end()) continue;
    auto row = lookup ? lookup(table->second, *n) : read_row(con, present, table->second, *n);
    if (!row) continue;
    if (auto s = text_col(*row, "source_ref"); !s.empty()) work.push_back(s);
    if (row->has("opened_by") && !row->is_null("opened_by")) work.push_back("messages:" + text_col(*row, "opened_by"));
    for (const char* col : {"evidence", "provenance"}) {
      const auto v = ordered_json::parse(text_col(*row, col), nullptr, false);
      if (v.is_discarded() || !v.is_array()) continue;
      for (const auto& e : v) {
        if (e.is_string()) work.push_back(e.get<std::string>());
      }
    }
  }
  return out;
}

namespace {

// The messages for_message_refs shows, by time.
std::vector<store::Row> selected_messages(store::Db& con, const std::vector<std::string>& refs, const Options& opt) {
  const std::size_t limit = static_cast<std::size_t>(std::max(0, opt.limit));
  Gate gate{con, opt.suppressed, {}};
  auto targets = targets_of(con, gate, refs, limit);
  std::vector<store::Row> selected;
  std::set<std::int64_t> ids;
  for (auto& t : targets) {
    ids.insert(t.get_int("id"));
    selected.push_back(t);
  }
  for (std::size_t i = 0; i < targets.size() && i < WINDOW_TARGETS; ++i) {
    const IndexReads::Windows w = opt.reads ? opt.reads->windows_of(con, targets[i]) : read_windows(con, targets[i]);
    std::vector<const store::Row*> order;
    for (const auto& r : w.after) order.push_back(&r);
    for (const auto& r : w.latest) order.push_back(&r);
    for (auto it = w.before.rbegin(); it != w.before.rend(); ++it) order.push_back(&*it);
    for (const store::Row* r : order) {
      if (selected.size() >= limit) break;
      const std::int64_t id = r->get_int("id");
      if (ids.count(id) || gate.source_only(*r)) continue;
      ids.insert(id);
      selected.push_back(*r);
    }
  }
  std::sort(selected.begin(), selected.end(), oldest_first);
  return selected;
}

}  // namespace

std::vector<ordered_json> for_message_refs(store::Db& con, const std::vector<std::string>& refs, const Options& opt) {
  const auto selected = selected_messages(con, refs, opt);
  std::vector<ordered_json> out;
  out.reserve(selected.size());
  for (const auto& m : selected) out.push_back(item_of(m, opt));
  return out;
}

std::vector<ordered_json> target_items(store::Db& con, const std::vector<std::string>& refs, const Options& opt) {
  Gate gate{con, opt.suppressed, {}};
  auto targets = targets_of(con, gate, refs, static_cast<std::size_t>(std::max(0, opt.limit)));
  std::sort(targets.begin(), targets.end(), oldest_first);
  std::vector<ordered_json> out;
  out.reserve(targets.size());
  for (const auto& m : targets) {
    ordered_json it = util::object_with_room(4);
    it["ref"] = "messages:" + std::to_string(m.get_int("id"));
    it["speaker"] = speaker_of(m);
    it["is_from_me"] = from_me(m);
    it["body"] = body_of(m);
    out.push_back(std::move(it));
  }
  return out;
}

std::vector<std::string> message_item_refs(store::Db& con, const std::vector<std::string>& refs, const Options& opt) {
  std::vector<std::string> out;
  for (const auto& m : selected_messages(con, message_refs(con, refs), opt))
    out.push_back("messages:" + std::to_string(m.get_int("id")));
  return out;
}

std::vector<ordered_json> for_refs(store::Db& con, const std::vector<std::string>& refs, const Options& opt) {
  const auto resolved = message_refs(con, refs);
  auto items = for_message_refs(con, resolved, opt);
  auto perm = con.query_one("SELECT collect, derive FROM source_permissions WHERE source = 'phone_conversation'");
  if (!perm || !perm->opt_int("collect").value_or(0) || !perm->opt_int("derive").value_or(0)) return items;
  if (!con.has_table("phone_conversations")) return items;
  const std::size_t limit = static_cast<std::size_t>(std::max(0, opt.limit));
  for (const auto& ref : resolved) {
    if (items.size() >= limit) break;
    if (ref.rfind("phone_conversations:", 0) != 0) continue;
    auto n = number_of(std::string_view(ref).substr(std::string("phone_conversations:").size()));
    if (!n) continue;
    auto row = con.query_one("SELECT * FROM phone_conversations WHERE id = ? AND state = 'kept'", {*n});
    if (!row) continue;
    ordered_json it = ordered_json::object();
    it["ref"] = ref;
    it["channel"] = "phone_conversation";
    it["speaker"] = "unknown; on-device transcription has no attribution";
    it["is_from_me"] = false;
    it["sent_at"] = text_col(*row, "started_at");
    it["body"] = privacy::cut_chars(text_col(*row, "transcript"), TRANSCRIPT_CHARS);
    it["source_revision"] = row->opt_int("revision").value_or(1);
    it["source_fingerprint"] = text_col(*row, "source_sha256");
    items.push_back(std::move(it));
  }
  return items;
}

void prime_windows(store::Db& con, IndexReads& reads, const std::vector<std::vector<std::string>>& ref_sets) {
  adm::SuppressedFn none;
  Gate gate{con, none, {}};
  for (const auto& refs : ref_sets) {
    // Suppression is judged again at read time; the windows hold raw rows.
    reads.prime_targets(con, targets_of(con, gate, refs, WINDOW_TARGETS));
  }
}

IndexReads::Windows IndexReads::windows_of(store::Db& con, const store::Row& target) {
  if (auto it = windows.find(target.get_int("id")); it != windows.end()) return it->second;
  return read_windows(con, target);
}

void IndexReads::prime_targets(store::Db& con, const std::vector<store::Row>& targets) {
  for (const auto& t : targets) {
    const std::int64_t id = t.get_int("id");
    if (!windows.count(id)) windows.emplace(id, read_windows(con, t));
  }
}

std::vector<std::pair<std::string, std::string>> signature(const std::vector<ordered_json>& items) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& it : items)
    out.emplace_back(it.value("ref", std::string()), it.value("source_fingerprint", std::string()));
  return out;
}

}  // namespace kavio::local_message_context
