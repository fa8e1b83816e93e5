/*
 * Works out whether mail is bulk, at two levels. For one message, headers_of picks and cleans the
 * headers, classify reads them, and record_fields and fields_from_record carry the verdict through
 * JSON to column values. For a sender, recompute gathers the stored mail, asks classify_sender for
 * a class and stores it in mail_sender_class beside any class the owner chose. A cursor in the
 * key-value store lets recompute skip work already done, and class_of puts the owner's choice
 * first when reading.
 */
#include "intake/bulk.hpp"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "privacy/regex.hpp"
#include "privacy/text.hpp"
#include "store/db.hpp"
#include "util/errors.hpp"
#include "util/text.hpp"

namespace kavio::intake::bulk {

using nlohmann::ordered_json;

const std::vector<std::string>& CAPTURED_HEADERS() {
  static const std::vector<std::string> h = {"List-Unsubscribe", "List-Unsubscribe-Post", "List-Id", "Precedence",
                                             "Auto-Submitted"};
  return h;
}

const std::vector<std::string>& CLASSES() {
  static const std::vector<std::string> c = {"correspondence", "broadcast", "triggered"};
  return c;
}

namespace {

std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + v[i];
  return out;
}

// Folds each run of whitespace, line breaks included, into one space and drops it at both ends:
// "a\r\n\t b " becomes "a b".
std::string unfold(const std::string& v) {
  std::string out;
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

// Drops parameters after the first ';', so "Auto-Replied; x=1" compares as "auto-replied".
std::string first_token(const std::string& v) {
  return util::ascii_lower(util::trim(v.substr(0, v.find(';')), " \t"));
}

// Names match without regard to case and the first match wins. The pointer leads into h, so it
// holds only while h is alive and unchanged; null means the header is absent.
const std::string* header(const std::vector<std::pair<std::string, std::string>>& h, const char* name) {
  const std::string want = util::ascii_lower(name);
  for (const auto& [k, v] : h)
    if (util::ascii_lower(k) == want) return &v;
  return nullptr;
}

// Only s is lowered, so prefix must be given in lower case.
bool starts_ci(const std::string& s, const char* prefix) {
  const std::string p = prefix;
  return s.size() >= p.size() && util::ascii_lower(s.substr(0, p.size())) == p;
}

}  // namespace

// The longest text classify can produce, "list_id,precedence_bulk,auto_submitted", has 38
// characters, so the cut doesn't touch its codes.
std::string BulkVerdict::reason_text() const { return privacy::cut_chars(join(reasons), 120); }
std::string MailClassVerdict::reason_text() const { return join(reasons); }

std::vector<std::pair<std::string, std::string>> headers_of(const std::vector<std::pair<std::string, std::string>>& raw) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& name : CAPTURED_HEADERS()) {
    if (const std::string* v = header(raw, name.c_str())) {
      std::string u = unfold(*v);
      if (!u.empty()) out.emplace_back(name, std::move(u));
    }
  }
  return out;
}

// Only List-Id, Precedence and Auto-Submitted can make a message bulk. is_bulk is fixed before
// List-Unsubscribe is read, so a message with nothing but an unsubscribe address keeps is_bulk
// false while its address is still recorded for the sender's class.
BulkVerdict classify(const std::vector<std::pair<std::string, std::string>>& h) {
  BulkVerdict v;
  if (const auto* id = header(h, "List-Id"); id && !util::trim(*id, "<> \t").empty()) v.reasons.push_back("list_id");
  if (const auto* p = header(h, "Precedence")) {
    const std::string t = first_token(*p);
    if (t == "bulk" || t == "junk" || t == "list") v.reasons.push_back("precedence_" + t);
  }
  if (const auto* a = header(h, "Auto-Submitted")) {
    const std::string t = first_token(*a);
    if (!t.empty() && t != "no") v.reasons.push_back("auto_submitted");
  }
  v.is_bulk = !v.reasons.empty();
  if (const auto* lu = header(h, "List-Unsubscribe")) {
    std::vector<std::string> uris;
    std::size_t pos = 0;
    // Takes the text between each pair of angle brackets, so a comma inside an address doesn't
    // split it.
    while (true) {
      const auto open = lu->find('<', pos);
      if (open == std::string::npos) break;
      const auto close = lu->find('>', open + 1);
      if (close == std::string::npos) break;
      uris.push_back(lu->substr(open + 1, close - open - 1));
      pos = close + 1;
    }
    // Without a complete bracket pair the value is split at commas instead. Stray brackets are
    // trimmed off, which also covers a '<' that is never closed.
    if (uris.empty()) {
      std::size_t start = 0;
      while (start <= lu->size()) {
        auto comma = lu->find(',', start);
        if (comma == std::string::npos) comma = lu->size();
        uris.push_back(util::trim(lu->substr(start, comma - start), " \t<>"));
        start = comma + 1;
      }
    }
    // The first web address and the first mailto address win; entries with other schemes are
    // ignored. The limit of 500 matches the one in fields_from_record.
    for (auto& u : uris) {
      u = privacy::cut_chars(privacy::strip(u), 500);
      if (u.empty()) continue;
      if (!v.http_uri && (starts_ci(u, "https://") || starts_ci(u, "http://"))) v.http_uri = u;
      if (!v.mailto_uri && starts_ci(u, "mailto:")) v.mailto_uri = u;
    }
  }
  if (const auto* post = header(h, "List-Unsubscribe-Post"))
    v.one_click = util::ascii_lower(*post).find("list-unsubscribe=one-click") != std::string::npos;
  return v;
}

ordered_json record_fields(const BulkVerdict& v) {
  ordered_json r = ordered_json::object();
  r["is_bulk"] = v.is_bulk;
  r["bulk_reason"] = v.reason_text();
  r["unsubscribe_http"] = v.http_uri ? ordered_json(*v.http_uri) : ordered_json();
  r["unsubscribe_mailto"] = v.mailto_uri ? ordered_json(*v.mailto_uri) : ordered_json();
  r["unsubscribe_one_click"] = v.one_click;
  return r;
}

Columns fields_from_record(const ordered_json& record) {
  Columns c;
  if (!record.is_object()) return c;
  // Only a JSON true counts: the number 1 or the string "true" is stored as 0.
  auto is_true = [&](const char* k) {
    auto it = record.find(k);
    return it != record.end() && it->is_boolean() && it->get<bool>();
  };
  auto text = [&](const char* k) -> std::optional<std::string> {
    auto it = record.find(k);
    if (it == record.end() || !it->is_string()) return std::nullopt;
    return privacy::cut_chars(privacy::strip(privacy::valid_utf8(it->get<std::string>())), 500);
  };
  c.is_bulk = is_true("is_bulk") ? 1 : 0;
  // text() allows 500 characters, so the reason is cut again to the limit that reason_text uses.
  c.bulk_reason = privacy::cut_chars(text("bulk_reason").value_or(""), 120);
  c.unsubscribe_http = text("unsubscribe_http");
  if (c.unsubscribe_http && c.unsubscribe_http->empty()) c.unsubscribe_http.reset();
  c.unsubscribe_mailto = text("unsubscribe_mailto");
  if (c.unsubscribe_mailto && c.unsubscribe_mailto->empty()) c.unsubscribe_mailto.reset();
  c.unsubscribe_one_click = is_true("unsubscribe_one_click") ? 1 : 0;
  return c;
}

// Splits what join put together, but also accepts blanks and empty pieces: "list_id,
// ,auto_submitted" gives two codes.
std::vector<std::string> reason_codes(const std::string& bulk_reason) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= bulk_reason.size()) {
    auto comma = bulk_reason.find(',', start);
    if (comma == std::string::npos) comma = bulk_reason.size();
    std::string code = util::trim(bulk_reason.substr(start, comma - start), " \t");
    if (!code.empty()) out.push_back(std::move(code));
    start = comma + 1;
  }
  return out;
}

// A missing column, a null or a value that isn't an integer means not bulk, without an exception.
bool row_is_bulk(const store::Row& row) {
  if (!row.has("is_bulk")) return false;
  const auto& v = row["is_bulk"];
  return std::holds_alternative<std::int64_t>(v) && std::get<std::int64_t>(v) != 0;
}

std::vector<std::string> row_reasons(const store::Row& row) {
  if (!row.has("bulk_reason")) return {};
  const auto& v = row["bulk_reason"];
  return std::holds_alternative<std::string>(v) ? reason_codes(std::get<std::string>(v)) : std::vector<std::string>{};
}

std::string local_part(const std::string& sender) {
  return privacy::casefold(privacy::strip(sender.substr(0, sender.find('@'))));
}

// Tests the folded part before '@' against the whole pattern, since it is anchored at both ends.
// "alerts-eu" matches but "alertsmith" doesn't, because a suffix needs a separator. Likewise
// "news-noreply" matches and "newsnoreply" doesn't.
bool is_no_human_mailbox(const std::string& sender) {
  static const privacy::Regex re(
      "^(?:no[-_.]?reply[-_.a-z0-9]*|do[-_.]?not[-_.]?reply[-_.a-z0-9]*|nichtantworten|alerts?(?:[-_.][-_.a-z0-9]*)?"
      "|notifications?(?:[-_.][-_.a-z0-9]*)?|notify|bounce|mailer-daemon|automated?|auto|postmaster"
      "|[-_.a-z0-9]*[-_.]no[-_.]?reply)$");
  return re.search(privacy::valid_utf8(local_part(sender)));
}

// The first rule that fits decides. Broadcast needs an unsubscribe address plus either enough
// distinct days or enough messages, so volume alone never makes a sender broadcast. Below both
// limits, an automatic header or a no-human mailbox gives triggered, even if there is an
// unsubscribe address. The rest is correspondence, with a reason only if such an address was seen.
MailClassVerdict classify_sender(const std::string& sender, int distinct_days, bool ever_unsubscribable,
                                 bool auto_submitted, int message_count) {
  if (ever_unsubscribable && distinct_days >= RECURS_DAYS)
    return {"broadcast", {"unsub_endpoint", "recurs_" + std::to_string(distinct_days) + "d"}};
  if (ever_unsubscribable && message_count >= RECURS_COUNT)
    return {"broadcast", {"unsub_endpoint", "volume_" + std::to_string(message_count)}};
  std::vector<std::string> machine;
  if (auto_submitted) machine.push_back("auto_submitted");
  if (is_no_human_mailbox(sender)) machine.push_back("no_human_mailbox");
  if (!machine.empty()) return {"triggered", machine};
  if (ever_unsubscribable) return {"correspondence", {"unsub_endpoint_only"}};
  return {"correspondence", {}};
}

double confidence(const MailClassVerdict& v, int distinct_days) {
  // Each day past RECURS_DAYS adds 0.02: five days past gives 0.80, and from 13 days past the cap
  // of 0.95 holds. A sender that became broadcast by volume on fewer days stays at 0.7.
  if (v.cls == "broadcast") return std::min(0.95, 0.7 + 0.02 * std::max(0, distinct_days - RECURS_DAYS));
  if (v.cls == "triggered") return 0.75;
  return v.reasons.empty() ? 0.4 : 0.55;
}

namespace {

constexpr const char* CLASS_CURSOR_KEY = "messages.classify.cursor";

// The id of the newest message the stored classes account for; none when a
// change other than a new message (a class row, a stored mail row) forgot it.
std::optional<std::int64_t> class_cursor(store::Db& con) {
  const auto text = store::kv_get(con, CLASS_CURSOR_KEY);
  // Anything but plain digits is treated as no cursor. Eighteen digits always fit in 64 bits, so
  // stoll can't overflow.
  if (!text || text->empty() || text->find_first_not_of("0123456789") != std::string::npos || text->size() > 18)
    return std::nullopt;
  return std::stoll(*text);
}

}  // namespace

long long recompute(store::Db& con, const util::Clock& clock) {
  const auto newest = [&] { return con.scalar_int("SELECT MAX(id) FROM messages").value_or(0); };
  // No message since the classes were last written and nothing else changed.
  if (auto c = class_cursor(con); c && *c == newest()) return 0;

  // Commits whatever the caller had pending on this connection, since a transaction can't be begun
  // inside another. The newest id and the cursor are then read again under the write lock, as
  // another connection may have changed them since the quick check above.
  con.commit();
  con.begin_immediate();
  const std::int64_t through = newest();
  const std::optional<std::int64_t> cursor = class_cursor(con);
  const std::string aggregate =
      "SELECT lower(sender_raw) AS sender, COUNT(*) AS n, COUNT(DISTINCT substr(ts, 1, 10)) AS days,"
      " MAX(COALESCE(unsubscribe_http, '') <> '' OR COALESCE(unsubscribe_mailto, '') <> '') AS unsub,"
      " MAX(instr(bulk_reason, 'auto_submitted') > 0) AS auto_sub"
      " FROM messages WHERE source = 'mail' AND sender_raw <> ''";
  std::vector<store::Row> groups;
  // With the cursor at 100 and the newest id at 120, only senders of messages 101 to 120 are
  // judged. With no cursor, or one beyond the newest id, as after the latest messages were
  // deleted, all senders are.
  if (cursor && *cursor <= through) {
    // Only the senders of the new mail can have another class: each is
    // judged again over all of its stored mail.
    for (const auto& r : con.query("SELECT DISTINCT lower(sender_raw) AS sender FROM messages"
                                   " WHERE id > ? AND source = 'mail' AND sender_raw <> '' ORDER BY 1",
                                   {*cursor})) {
      for (auto& g : con.query(aggregate + " AND lower(sender_raw) = ?1 GROUP BY lower(sender_raw)",
                               {r.get_text("sender")}))
        groups.push_back(std::move(g));
    }
  } else {
    groups = con.query(aggregate + " GROUP BY lower(sender_raw)");
  }
  const std::string now = util::iso_utc(clock.now());
  // On conflict user_confirmed and owner_class are left out of the update, so recomputing doesn't
  // overwrite the owner's choice.
  auto upsert = con.prepare(
      "INSERT INTO mail_sender_class (sender, class, reasons, confidence, message_count, distinct_days,"
      " ever_unsubscribable, computed_at, user_confirmed, owner_class) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 0, NULL)"
      " ON CONFLICT(sender) DO UPDATE SET class = excluded.class, reasons = excluded.reasons,"
      " confidence = excluded.confidence, message_count = excluded.message_count,"
      " distinct_days = excluded.distinct_days, ever_unsubscribable = excluded.ever_unsubscribable,"
      " computed_at = excluded.computed_at");
  for (const auto& g : groups) {
    const std::string sender = g.get_text("sender");
    const int n = static_cast<int>(g.get_int("n")), days = static_cast<int>(g.get_int("days"));
    const bool unsub = g.get_int("unsub") != 0, auto_sub = g.get_int("auto_sub") != 0;
    const MailClassVerdict v = classify_sender(sender, days, unsub, auto_sub, n);
    // The statement is reused for each sender and must be reset before new values can be bound.
    upsert.reset();
    upsert.bind_all({sender, v.cls, v.reason_text(), confidence(v, days), n, days, unsub, now});
    upsert.run();
  }
  // Written after the upserts, whose own writes forget the cursor.
  store::kv_set(con, CLASS_CURSOR_KEY, std::to_string(through));
  con.commit();
  return static_cast<long long>(groups.size());
}

std::string sender_key(const std::string& sender) { return privacy::casefold(privacy::strip(sender)); }

// The owner's class comes before the computed one; an unknown sender, or a row with both empty,
// counts as correspondence.
std::string class_of(store::Db& con, const std::string& sender) {
  auto r = con.query_one("SELECT class, owner_class FROM mail_sender_class WHERE sender = ?", {sender_key(sender)});
  if (!r) return "correspondence";
  if (auto o = r->opt_text("owner_class"); o && !o->empty()) return *o;
  if (auto c = r->opt_text("class"); c && !c->empty()) return *c;
  return "correspondence";
}

// Rejects an unknown class before writing. A sender without a row gets one with the class in both
// columns and zero counts; an existing row keeps its computed class and counts. The commit also
// ends any transaction the caller had open on this connection.
void set_owner_class(store::Db& con, const util::Clock& clock, const std::string& sender, const std::string& cls) {
  const auto& all = CLASSES();
  if (std::find(all.begin(), all.end(), cls) == all.end())
    throw util::ValueError("class must be one of correspondence, broadcast, triggered");
  con.exec("INSERT INTO mail_sender_class (sender, class, reasons, confidence, message_count, distinct_days,"
           " ever_unsubscribable, computed_at, user_confirmed, owner_class) VALUES (?1, ?2, 'owner', 1.0, 0, 0, 0, ?3, 1, ?2)"
           " ON CONFLICT(sender) DO UPDATE SET user_confirmed = 1, owner_class = excluded.owner_class",
           {sender_key(sender), cls, util::iso_utc(clock.now())});
  con.commit();
}

// An empty or unknown class counts as not machine.
bool is_machine(const std::string& cls) { return cls == "broadcast" || cls == "triggered"; }

}  // namespace kavio::intake::bulk
