#include "connectors/mac/imessage.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "connectors/mac/access.hpp"
#include "connectors/mac/snapshot.hpp"
#include "connectors/messages/spool.hpp"
#include "privacy/text.hpp"

namespace kavio::connectors::mac::imessage {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view OBJECT_REPLACEMENT = "\xEF\xBF\xBC";   // U+FFFC

util::Instant after_epoch(std::chrono::microseconds d) {
  return util::Instant{std::chrono::seconds(APPLE_EPOCH)} + d;
}

// Text of a column that may hold text or bytes; "" for NULL, numbers and
// absent columns.
std::string text_of(const store::Row& row, std::string_view name) {
  const store::Value* v = row.find(name);
  if (!v) return "";
  if (const auto* s = std::get_if<std::string>(v)) return *s;
  if (const auto* b = std::get_if<store::Blob>(v)) return b->bytes;
  return "";
}

bool only_blanks_and_replacements(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const char32_t cp = privacy::next_cp(text, i);
    if (cp != 0xFFFC && !privacy::is_space(cp)) return false;
  }
  return true;
}

std::string without_replacements(std::string text) {
  for (std::size_t at; (at = text.find(OBJECT_REPLACEMENT)) != std::string::npos;)
    text.erase(at, OBJECT_REPLACEMENT.size());
  return text;
}

std::string body_of(const store::Row& row) {
  std::string text = text_of(row, "text");
  if (only_blanks_and_replacements(text)) {
    const store::Value* blob = row.find("attributedBody");
    std::string bytes;
    if (blob) {
      if (const auto* b = std::get_if<store::Blob>(blob)) bytes = b->bytes;
      else if (const auto* s = std::get_if<std::string>(blob)) bytes = *s;
    }
    text = decode_attributed_body(bytes);
  }
  return privacy::strip(privacy::valid_utf8(without_replacements(std::move(text))));
}

std::string owner_handle(const store::Row& row) {
  for (const char* column : {"destination_caller_id", "account"}) {
    std::string v = privacy::strip(privacy::valid_utf8(text_of(row, column)));
    if (v.empty()) continue;
    if (v.size() >= 2 && v[1] == ':' && (v[0] == 'e' || v[0] == 'E' || v[0] == 'p' || v[0] == 'P')) v.erase(0, 2);
    if (!v.empty()) return v;
  }
  return "me";
}

std::string stamp_of(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return "-";
  const long long ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  return std::to_string(ns) + ":" + std::to_string(static_cast<long long>(st.st_size));
}

// The cursor and the stamp, in one read.
struct Saved {
  std::optional<std::int64_t> cursor;
  std::optional<std::string> stamp;
};

Saved saved_state(store::Db& con) {
  Saved out;
  for (const auto& r : con.query("SELECT key, value FROM sys_kv WHERE key IN (?, ?)", {CURSOR_KEY, STAMP_KEY})) {
    const auto value = r.opt_text("value");
    if (!value) continue;
    if (r.get_text("key") == STAMP_KEY) {
      out.stamp = *value;
      continue;
    }
    try {
      std::size_t used = 0;
      const long long n = std::stoll(*value, &used);
      if (used == value->size() && n >= 0) out.cursor = n;
    } catch (const std::exception&) {
      // An unreadable cursor reads as none: the next read is a first read.
    }
  }
  return out;
}

}  // namespace

std::optional<util::Instant> apple_time(const store::Value& value) {
  if (const auto* i = std::get_if<std::int64_t>(&value)) {
    if (*i <= 0) return std::nullopt;
    if (*i > NANOSECOND_THRESHOLD) return after_epoch(std::chrono::microseconds(*i / 1000));
    return after_epoch(std::chrono::seconds(*i));
  }
  if (const auto* d = std::get_if<double>(&value)) {
    if (!(*d > 0)) return std::nullopt;
    const double seconds = *d > static_cast<double>(NANOSECOND_THRESHOLD) ? *d / 1e9 : *d;
    if (seconds > 1e11) return std::nullopt;   // beyond any calendar the store can mean
    return after_epoch(std::chrono::microseconds(static_cast<std::int64_t>(seconds * 1e6)));
  }
  return std::nullopt;
}

std::string decode_attributed_body(std::string_view blob) {
  if (blob.empty()) return "";
  std::size_t at = blob.find("NSString");
  std::size_t name_len = 8;
  if (at == std::string_view::npos) {
    at = blob.find("NSMutableString");
    name_len = 15;
  }
  if (at == std::string_view::npos) return "";
  const std::size_t from = at + name_len;
  const std::size_t plus = blob.substr(from, 16).find('+');
  if (plus == std::string_view::npos) return "";
  std::size_t i = from + plus + 1;
  if (i >= blob.size()) return "";
  const auto byte = [&](std::size_t k) { return static_cast<std::uint64_t>(static_cast<unsigned char>(blob[k])); };
  const unsigned head = static_cast<unsigned>(byte(i++));
  std::uint64_t length = 0;
  std::size_t width = 0;
  if (head < 0x80) length = head;
  else if (head == 0x81) width = 2;
  else if (head == 0x82) width = 3;
  else if (head == 0x83) width = 4;
  else return "";
  if (width) {
    if (i + width > blob.size()) return "";
    for (std::size_t k = 0; k < width; ++k) length |= byte(i + k) << (8 * k);
    i += width;
  }
  if (length == 0 || length > blob.size() - i) return "";
  return privacy::valid_utf8(blob.substr(i, static_cast<std::size_t>(length)));
}

std::optional<ordered_json> to_record(const store::Row& row) {
  for (const char* column : {"associated_message_type", "item_type"})
    if (auto v = row.find_whole(column); v && *v != 0) return std::nullopt;
  const store::Value* date = row.find("date");
  const std::optional<util::Instant> at = date ? apple_time(*date) : std::nullopt;
  if (!at) return std::nullopt;
  const std::string guid = privacy::strip(privacy::valid_utf8(text_of(row, "guid")));
  if (guid.empty()) return std::nullopt;
  const std::string body = body_of(row);
  if (body.empty()) return std::nullopt;
  const bool from_me = row.find_whole("is_from_me").value_or(0) != 0;
  const std::string handle = privacy::strip(privacy::valid_utf8(text_of(row, "handle")));
  const std::string sender = from_me ? owner_handle(row) : handle;
  if (sender.empty()) return std::nullopt;

  std::string chat = privacy::valid_utf8(text_of(row, "chat_guid"));
  if (chat.empty()) {
    const std::string rooms = privacy::valid_utf8(text_of(row, "cache_roomnames"));
    chat = rooms.empty() ? "any;-;" + handle : "any;+;" + rooms;
  }
  ordered_json r = ordered_json::object();
  r["source"] = SOURCE;
  r["source_record_id"] = guid;
  r["chat_id"] = chat;
  r["sender_raw"] = sender;
  r["ts"] = util::iso_utc(*at);
  r["body"] = body;
  r["is_from_me"] = from_me;
  r["attachments_meta"] = ordered_json::array();
  return r;
}

std::vector<store::Row> read_rows(store::Db& db, std::int64_t after_rowid, const std::optional<util::Instant>& since,
                                  int limit) {
  using snapshot::columns;
  using snapshot::has;
  const auto message = columns(db, "message");
  if (message.empty()) throw DatabaseFailure("no message table");
  const auto handle = columns(db, "handle");
  const auto join = columns(db, "chat_message_join");
  const auto chat = columns(db, "chat");

  // Column names come from this list, never from the store.
  std::string sql = "SELECT m.ROWID AS rowid";
  for (const char* c : {"guid", "text", "attributedBody", "date", "is_from_me", "cache_roomnames"})
    sql += has(message, c) ? std::string(", m.") + c + " AS " + c : std::string(", NULL AS ") + c;
  const bool with_handle = has(message, "handle_id") && has(handle, "id");
  const bool with_chat = has(join, "chat_id") && has(join, "message_id") && has(chat, "guid");
  sql += with_handle ? ", h.id AS handle" : ", NULL AS handle";
  sql += with_chat ? ", c.guid AS chat_guid" : ", NULL AS chat_guid";
  for (const char* c : {"account", "destination_caller_id", "associated_message_type", "item_type"})
    if (has(message, c)) sql += std::string(", m.") + c + " AS " + c;
  sql += " FROM message m";
  if (with_handle) sql += " LEFT JOIN handle h ON h.ROWID = m.handle_id";
  // The first chat met, so that a message of several chats is read once.
  if (with_chat)
    sql += " LEFT JOIN chat c ON c.ROWID = (SELECT j.chat_id FROM chat_message_join j WHERE j.message_id = m.ROWID"
           " ORDER BY j.chat_id LIMIT 1)";
  sql += " WHERE m.ROWID > ?1";
  std::vector<store::Param> params{after_rowid};
  if (since && has(message, "date")) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(*since - after_epoch({})).count();
    sql += " AND (m.date >= ?3 OR (m.date < ?4 AND m.date >= ?5))";
    params.push_back(static_cast<long long>(limit));
    params.push_back(static_cast<long long>(secs) * 1000000000LL);
    params.push_back(static_cast<long long>(NANOSECOND_THRESHOLD));
    params.push_back(static_cast<long long>(secs));
  } else {
    params.push_back(static_cast<long long>(limit));
  }
  sql += " ORDER BY m.ROWID LIMIT ?2";
  return db.query(sql, params);
}

std::string store_stamp(const fs::path& store) {
  return stamp_of(store) + "|" + stamp_of(fs::path(store.string() + "-wal"));
}

long long collect(store::Db& con, const ordered_json& cfg, const util::Clock& clock, const std::optional<fs::path>& home,
                  int since_days, int max_rows, const OnRecords& on_records) {
  const fs::path store = access::home_or_default(home) / STORE;
  const std::string stamp = store_stamp(store);
  const Saved saved = saved_state(con);
  const std::optional<std::int64_t>& cursor = saved.cursor;
  if (cursor && saved.stamp == stamp) {
    messages::spool::touch_heartbeat(messages::read_spool_settings(cfg), SOURCE);
    return 0;
  }
  std::optional<util::Instant> since;
  if (!cursor) since = clock.now() - std::chrono::hours(24) * since_days;

  std::int64_t after = cursor.value_or(0);
  long long examined = 0;
  std::vector<ordered_json> records;
  {
    auto copy = snapshot::opened_copy(store);
    while (examined < max_rows) {
      const int page = static_cast<int>(std::min<long long>(PAGE_ROWS, max_rows - examined));
      const std::vector<store::Row> rows = read_rows(copy->db(), after, since, page);
      if (rows.empty()) break;
      examined += static_cast<long long>(rows.size());
      after = rows.back().get_int("rowid");
      for (const auto& row : rows)
        if (auto r = to_record(row)) records.push_back(std::move(*r));
    }
    // Nothing recent on a first read: the next read starts after everything present.
    if (!cursor && examined == 0) after = copy->db().scalar_int("SELECT COALESCE(MAX(ROWID), 0) FROM message").value_or(0);
  }
  if (!records.empty()) messages::spool::write_batch(messages::read_spool_settings(cfg), SOURCE, records);
  else messages::spool::touch_heartbeat(messages::read_spool_settings(cfg), SOURCE);
  store::kv_set(con, CURSOR_KEY, std::to_string(after));
  if (examined < max_rows) store::kv_set(con, STAMP_KEY, stamp);
  con.commit();
  if (!records.empty() && on_records) on_records(records);
  return static_cast<long long>(records.size());
}

}  // namespace kavio::connectors::mac::imessage
