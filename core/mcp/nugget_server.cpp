/*
 * Serves one SQLite file, named by an environment variable, through three tools that share a
 * single open snapshot. The metadata tool opens the file read-only, begins a transaction, returns
 * a summary and hands out a random id; the page tool then walks the rows by id under that id, and
 * the close tool ends the transaction. The snapshot lives in current() and is touched only under
 * lock(). The file's path and inode are checked again around the reads, and failures detected here
 * leave as a ToolRefusal with a short fixed code.
 */
#include "mcp/nugget_server.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "util/crypto.hpp"
#include "util/environment.hpp"
#include "util/json_text.hpp"

namespace kavio::mcp::nugget_server {

namespace fs = std::filesystem;

namespace {

// These codes are all a client learns about a failure: SQLite's own error text is dropped where
// they are thrown. Statements that do not compile give source_schema_invalid, while errors during
// stepping give source_changed.
constexpr const char* SOURCE_UNAVAILABLE = "source_unavailable";
constexpr const char* SOURCE_CHANGED = "source_changed";
constexpr const char* READONLY_UNAVAILABLE = "readonly_unavailable";
constexpr const char* SCHEMA_INVALID = "source_schema_invalid";
constexpr const char* ALREADY_OPEN = "snapshot_already_open";
constexpr const char* SOURCE_LIMIT = "source_limit";
constexpr const char* SNAPSHOT_UNAVAILABLE = "snapshot_unavailable";
constexpr const char* PAGE_INVALID = "page_invalid";
constexpr const char* PAGE_LIMIT = "page_limit";

// Both numbers are needed, because an inode number is unique only within one device.
struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const Identity&) const = default;
};

// The path together with the inode it led to when granted() ran; check() compares the file's
// present state with this record.
struct Source {
  std::string path;
  Identity identity;
};

// A null handle is a harmless no-op for sqlite3_close_v2, and closing rolls back a transaction
// that is still open.
struct DbClose {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using DbHandle = std::unique_ptr<sqlite3, DbClose>;

struct StmtFinalize {
  void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
};
using StmtHandle = std::unique_ptr<sqlite3_stmt, StmtFinalize>;

// Owns the connection whose open transaction keeps the pages consistent with the metadata. The
// start time comes from steady_now(), so that age is measured on the same clock.
struct Snapshot {
  std::string id;
  Source source;
  DbHandle db;
  std::chrono::steady_clock::time_point started;
};

// Guards both current() and steady_now(). The helpers close_current and current_for do not take it
// themselves, so their callers must already hold it.
std::recursive_mutex& lock() {
  static std::recursive_mutex m;
  return m;
}

// Holds at most one snapshot per process; an empty optional means none is open.
std::optional<Snapshot>& current() {
  static std::optional<Snapshot> s;
  return s;
}

// Encodes without padding: 24 bytes become 32 characters, and the single byte "M" becomes "TQ".
// The casts to unsigned char keep bytes above 127 from being sign-extended into the neighbouring
// bits.
std::string base64url(std::string_view bytes) {
  static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += ALPHABET[(v >> s) & 63];
  }
  // One leftover byte yields two characters and two yield three; the missing low bits count as
  // zero.
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += ALPHABET[(v >> 18) & 63];
    out += ALPHABET[(v >> 12) & 63];
    if (rest == 2) out += ALPHABET[(v >> 6) & 63];
  }
  return out;
}

// The granted path as it stands: absolute, canonical, no link, a regular
// file whose link status and resolved file are one and the same.
Source granted() {
  // An unset variable falls back to the empty string and is refused by the next line. It is read
  // on each call, so no earlier grant is remembered.
  const std::string path = util::env_get(GRANT_ENV).value_or("");
  if (path.empty() || path[0] != '/') throw ToolRefusal(SOURCE_UNAVAILABLE);
  struct stat link {}, file {};
  if (::lstat(path.c_str(), &link) != 0 || S_ISLNK(link.st_mode)) throw ToolRefusal(SOURCE_UNAVAILABLE);
  std::error_code ec;
  const fs::path resolved = fs::canonical(path, ec);
  // lstat looks only at the last path component. Comparing with the canonical form also refuses
  // links in parent directories, ".." parts and doubled slashes.
  if (ec || resolved.string() != path) throw ToolRefusal(SOURCE_UNAVAILABLE);
  // Requiring both results to name the same inode catches a file that was replaced between the two
  // calls.
  if (::stat(resolved.c_str(), &file) != 0 || !S_ISREG(file.st_mode) || !S_ISREG(link.st_mode) ||
      link.st_dev != file.st_dev || link.st_ino != file.st_ino)
    throw ToolRefusal(SOURCE_UNAVAILABLE);
  return Source{path, Identity{file.st_dev, file.st_ino}};
}

// Before and after every read: still the same regular file under its own name.
void check(const Source& s) {
  struct stat st {};
  if (::lstat(s.path.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || !S_ISREG(st.st_mode) ||
      !(Identity{st.st_dev, st.st_ino} == s.identity))
    throw ToolRefusal(SOURCE_CHANGED);
  std::error_code ec;
  // On error canonical returns an empty path, which already differs; ec is read after the call, so
  // the order of the two tests matters.
  if (fs::canonical(s.path, ec).string() != s.path || ec) throw ToolRefusal(SOURCE_CHANGED);
}

// Escapes the path for use in a SQLite URI, where a bare "?" or "#" would end the file name. "/a
// b?.db" becomes "/a%20b%3F.db". Bytes are read as unsigned so that non-ASCII ones index HEX
// correctly.
std::string uri_path(const std::string& path) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

// A missing table or column shows up here, when the statement is compiled. The returned handle
// owns the statement and must go before the connection is of no more use to it.
StmtHandle prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
    sqlite3_finalize(st);
    throw ToolRefusal(SCHEMA_INVALID);
  }
  return StmtHandle(st);
}

// One step; a row is ready when true. A read error is the source's.
bool next(sqlite3_stmt* st) {
  const int rc = sqlite3_step(st);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw ToolRefusal(SOURCE_CHANGED);
}

void exec(sqlite3* db, const char* sql, const char* refusal) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) throw ToolRefusal(refusal);
}

// A stored value as JSON; text must be UTF-8 and blobs have no place here.
Json value(sqlite3_stmt* st, int i) {
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_NULL: return nullptr;
    case SQLITE_INTEGER: return static_cast<std::int64_t>(sqlite3_column_int64(st, i));
    case SQLITE_FLOAT: return sqlite3_column_double(st, i);
    case SQLITE_TEXT: {
      // The length is SQLite's byte count, not a scan for NUL, so text with an embedded NUL is
      // kept whole.
      std::string text(reinterpret_cast<const char*>(sqlite3_column_text(st, i)),
                       static_cast<std::size_t>(sqlite3_column_bytes(st, i)));
      if (!util::is_valid_utf8(text)) throw ToolRefusal(SCHEMA_INVALID);
      return text;
    }
    default: throw ToolRefusal(SCHEMA_INVALID);
  }
}

// The type is tested first because sqlite3_column_int64 converts silently: the text "abc" would
// come back as id 0.
std::int64_t integer_id(sqlite3_stmt* st, int i) {
  if (sqlite3_column_type(st, i) != SQLITE_INTEGER) throw ToolRefusal(SCHEMA_INVALID);
  return sqlite3_column_int64(st, i);
}

// Converts as SQLite does, so integer 1 reads as "1". NULL becomes the empty string, and callers
// that must tell the two apart test the column type first.
std::string text_form(sqlite3_stmt* st, int i) {
  const unsigned char* t = sqlite3_column_text(st, i);
  return t ? std::string(reinterpret_cast<const char*>(t), static_cast<std::size_t>(sqlite3_column_bytes(st, i)))
           : std::string();
}

// The column names of a fixed table; empty when it has none (or is absent).
std::set<std::string> columns(sqlite3* db, const char* table) {
  // The table name is pasted into the SQL text, so only fixed names may be passed in, as the
  // callers here do.
  const std::string sql = std::string("SELECT name FROM pragma_table_info('") + table + "')";
  sqlite3_stmt* raw = nullptr;
  std::set<std::string> out;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    return out;
  }
  StmtHandle st(raw);
  int rc;
  while ((rc = sqlite3_step(raw)) == SQLITE_ROW) out.insert(text_form(raw, 0));
  // A read error discards the partial set, so a caller sees either a complete column list or none.
  if (rc != SQLITE_DONE) out.clear();
  return out;
}

// Extra columns are accepted; only the names that later queries rely on must exist.
void require(sqlite3* db, const char* table, std::initializer_list<const char*> names) {
  const auto have = columns(db, table);
  for (const char* n : names)
    if (!have.count(n)) throw ToolRefusal(SCHEMA_INVALID);
}

DbHandle open_read_only(const Source& s) {
  sqlite3* raw = nullptr;
  const std::string uri = "file:" + uri_path(s.path) + "?mode=ro";
  const int rc = sqlite3_open_v2(uri.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX, nullptr);
  // The handle is wrapped before rc is tested, because sqlite3_open_v2 can return a connection
  // that needs closing even when it fails.
  DbHandle db(raw);
  if (rc != SQLITE_OK) throw ToolRefusal(SOURCE_UNAVAILABLE);
  sqlite3_busy_timeout(raw, 3000);
  exec(raw, "PRAGMA query_only = 1", READONLY_UNAVAILABLE);
  {
    StmtHandle st = [&] {
      sqlite3_stmt* q = nullptr;
      if (sqlite3_prepare_v2(raw, "PRAGMA query_only", -1, &q, nullptr) != SQLITE_OK) {
        sqlite3_finalize(q);
        throw ToolRefusal(READONLY_UNAVAILABLE);
      }
      return StmtHandle(q);
    }();
    if (sqlite3_step(st.get()) != SQLITE_ROW || sqlite3_column_int64(st.get(), 0) != 1)
      throw ToolRefusal(READONLY_UNAVAILABLE);
  }
  // Asks SQLite which file it really opened and compares that with the granted path, which also
  // covers the URI escaping.
  const char* name = sqlite3_db_filename(raw, "main");
  std::error_code ec;
  if (!name || fs::canonical(name, ec).string() != s.path || ec) throw ToolRefusal(SOURCE_CHANGED);
  return db;
}

// Measures the serialized length with non-ASCII text kept as it is. A value that cannot be
// serialized counts as a schema problem of the source.
std::size_t text_size(const Json& v) {
  try {
    return util::json_text_size(v, util::JsonForm::Readable, util::NonAscii::Keep);
  } catch (const std::exception&) {
    throw ToolRefusal(SCHEMA_INVALID);
  }
}

// Expects the caller to have begun a transaction, so that these separate queries all describe the
// same state of the database.
Json read_metadata(sqlite3* db) {
  require(db, "nuggets", {"id", "content", "category", "confidence"});
  require(db, "events", {"event_date", "date_precision"});
  require(db, "sources", {"type"});

  Json nuggets = Json::array();
  std::vector<std::int64_t> ids;   // ascending: read by id
  {
    // The LIMIT must stay above MAX_METADATA_ROWS. Only then does an oversized table reach the
    // refusal below; otherwise the list would be cut short without notice.
    auto st = prepare(db, "SELECT id, category, confidence FROM nuggets ORDER BY id LIMIT 200001");
    while (next(st.get())) {
      if (nuggets.size() >= MAX_METADATA_ROWS) throw ToolRefusal(SOURCE_LIMIT);
      const std::int64_t id = integer_id(st.get(), 0);
      ids.push_back(id);
      nuggets.push_back(Json{{"id", id}, {"category", value(st.get(), 1)}, {"confidence", value(st.get(), 2)}});
    }
  }
  Json events = Json::array();
  {
    auto st = prepare(db, "SELECT event_date, date_precision FROM events LIMIT 200001");
    while (next(st.get())) {
      if (events.size() >= MAX_METADATA_ROWS) throw ToolRefusal(SOURCE_LIMIT);
      events.push_back(Json{{"event_date", value(st.get(), 0)}, {"date_precision", value(st.get(), 1)}});
    }
  }
  Json sources = Json::array();
  {
    auto st = prepare(db, "SELECT type, count(*) FROM sources GROUP BY type ORDER BY type");
    while (next(st.get()))
      sources.push_back(Json{{"type", value(st.get(), 0)}, {"count", static_cast<std::int64_t>(sqlite3_column_int64(st.get(), 1))}});
  }

  // Sets drop repeated edits of one nugget. The keys are strings, so the reported order is
  // textual, with "10" before "9".
  std::set<std::string> corrected, deleted;
  const auto edit_columns = columns(db, "edits");
  static constexpr const char* EDIT_COLUMNS[] = {"id", "field", "value", "target_key", "target_kind"};
  // A missing table or column list just means no edits.
  if (std::all_of(std::begin(EDIT_COLUMNS), std::end(EDIT_COLUMNS),
                  [&](const char* c) { return edit_columns.count(c) > 0; })) {
    auto st = prepare(db, "SELECT field, value, target_key, target_kind FROM edits ORDER BY id");
    while (next(st.get())) {
      if (sqlite3_column_type(st.get(), 3) != SQLITE_TEXT || text_form(st.get(), 3) != "nugget") continue;
      if (sqlite3_column_type(st.get(), 2) == SQLITE_NULL) continue;
      const std::string field = text_form(st.get(), 0);
      const std::string key = text_form(st.get(), 2);
      // Integer 1 and text "1" both mark a deletion, as text_form gives "1" for either; NULL and
      // other values do not. The field "manual" marks nothing, and any remaining field counts as a
      // correction.
      if (field == "deleted") {
        if (sqlite3_column_type(st.get(), 1) != SQLITE_NULL && text_form(st.get(), 1) == "1") deleted.insert(key);
      } else if (field != "manual") {
        corrected.insert(key);
      }
    }
  }
  // A key names a nugget when it is exactly the decimal text of its id.
  auto listed = [&](const std::string& key) {
    // "42" passes if id 42 was read. "042" parses to 42 but fails the comparison with to_string,
    // "42 " leaves characters over, and "+42" does not parse. The binary search depends on the
    // ORDER BY id above.
    std::int64_t id = 0;
    const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), id);
    return ec == std::errc() && end == key.data() + key.size() && std::to_string(id) == key &&
           std::binary_search(ids.begin(), ids.end(), id);
  };
  // A nugget with both kinds of edit is reported only as corrected, never in both lists.
  Json corrected_ids = Json::array(), deleted_ids = Json::array();
  for (const auto& k : corrected)
    if (listed(k)) corrected_ids.push_back(k);
  for (const auto& k : deleted)
    if (listed(k) && !corrected.count(k)) deleted_ids.push_back(k);
  // Moved in one by one (an initializer list would copy the lists) into
  // room made beforehand: the ordered map is a vector of const-keyed pairs,
  // which growing copies, values and all.
  Json out = Json::object();
  out.get_ref<Json::object_t&>().reserve(5);
  out["nuggets"] = std::move(nuggets);
  out["events"] = std::move(events);
  out["sources"] = std::move(sources);
  out["corrected_ids"] = std::move(corrected_ids);
  out["deleted_ids"] = std::move(deleted_ids);
  return out;
}

// The replaceable clock behind snapshot ages; spec() sets it and the tools call it, in each case
// under lock().
SteadyNow& steady_now() {
  static SteadyNow now = [] { return std::chrono::steady_clock::now(); };
  return now;
}

// Does nothing when no snapshot is open. It ends the transaction before the reset closes the
// connection, and any Snapshot reference taken earlier is dangling afterwards.
void close_current() {
  auto& s = current();
  if (!s) return;
  if (s->db) sqlite3_exec(s->db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
  s.reset();
}

// The open snapshot that id names, young enough, over the same file.
Snapshot& current_for(const Json& args) {
  auto& s = current();
  const auto it = args.find("snapshot_id");
  // The order protects the later tests: s and it are dereferenced only once known to be valid. A
  // missing, wrong or expired id gives the same refusal, and use does not extend the lifetime, as
  // started is never updated.
  if (!s || it == args.end() || !it->is_string() ||
      !util::constant_time_equal(it->get_ref<const std::string&>(), s->id) ||
      steady_now()() - s->started > SNAPSHOT_TTL)
    throw ToolRefusal(SNAPSHOT_UNAVAILABLE);
  check(s->source);
  return *s;
}

// An integer argument (booleans and fractions refused) within [low, high].
std::int64_t page_argument(const Json& args, const char* name, std::int64_t fallback, std::int64_t low,
                           std::int64_t high) {
  // Only an absent argument gets the fallback; an explicit null is refused like any other
  // non-integer.
  const auto it = args.find(name);
  if (it == args.end()) return fallback;
  if (!it->is_number_integer()) throw ToolRefusal(PAGE_INVALID);
  // A number read off the wire may be held unsigned.
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(high))
    throw ToolRefusal(PAGE_INVALID);
  // The check above has bounded an unsigned value by high, so this cast cannot wrap: 2^63 as
  // after_id is refused there and never turns negative.
  const std::int64_t v = it->is_number_unsigned() ? static_cast<std::int64_t>(it->get<std::uint64_t>())
                                                  : it->get<std::int64_t>();
  if (v < low || v > high) throw ToolRefusal(PAGE_INVALID);
  return v;
}

// Drops the previous snapshot before trying to open a new one, so the old id stops working even if
// this call then fails.
Json metadata_tool(const Json&) {
  std::lock_guard guard(lock());
  close_current();
  if (current()) throw ToolRefusal(ALREADY_OPEN);
  const Source source = granted();
  check(source);
  DbHandle db = open_read_only(source);
  // A plain BEGIN takes no lock yet. The first read after it fixes the state that the metadata and
  // all later pages see.
  exec(db.get(), "BEGIN", SOURCE_CHANGED);
  Json metadata;
  try {
    metadata = read_metadata(db.get());
  } catch (...) {
    sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
  if (text_size(metadata) > MAX_METADATA_BYTES) throw ToolRefusal(SOURCE_LIMIT);
  // Checked once more before the snapshot is published, so a file replaced during the reads never
  // gets an id.
  check(source);
  Snapshot s{base64url(util::random_bytes(24)), source, std::move(db), steady_now()()};
  Json reply = Json::object();
  reply.get_ref<Json::object_t&>().reserve(1 + metadata.size());
  reply["snapshot_id"] = s.id;
  for (auto it = metadata.begin(); it != metadata.end(); ++it) reply[it.key()] = std::move(it.value());
  // Stored last: a failure in any earlier step leaves no snapshot open, and the local handle
  // closes the connection. The reply has copied the id before this move.
  current() = std::move(s);
  return reply;
}

// Pages by id instead of by offset. With ids 3, 5 and 9 and limit 2, the first page ends with
// next_after_id 5; passing that back returns 9 and a null next_after_id.
Json page_tool(const Json& args) {
  const std::int64_t after_id = page_argument(args, "after_id", 0, 0, INT64_MAX);
  const std::int64_t limit = page_argument(args, "limit", static_cast<std::int64_t>(MAX_PAGE), 1, MAX_PAGE);
  std::lock_guard guard(lock());
  Snapshot& s = current_for(args);
  auto st = prepare(s.db.get(), "SELECT id, category, content, confidence FROM nuggets WHERE id > ? ORDER BY id LIMIT ?");
  sqlite3_bind_int64(st.get(), 1, after_id);
  sqlite3_bind_int64(st.get(), 2, limit);
  struct Item {
    std::int64_t id;
    Json json;
    std::size_t content_bytes;
  };
  std::vector<Item> rows;
  while (next(st.get())) {
    const std::int64_t id = integer_id(st.get(), 0);
    Json content = value(st.get(), 2);
    // Measured after value() has read the column, because sqlite3_column_bytes may convert a
    // stored number to text.
    const std::size_t content_bytes =
        sqlite3_column_type(st.get(), 2) == SQLITE_NULL ? 0 : static_cast<std::size_t>(sqlite3_column_bytes(st.get(), 2));
    Json item{{"id", id}, {"category", value(st.get(), 1)}, {"content", std::move(content)}, {"confidence", value(st.get(), 3)}};
    rows.push_back(Item{id, std::move(item), content_bytes});
  }
  // A full page only means that more rows may follow. If the table ends exactly there, the next
  // call returns an empty list and null.
  const bool full = rows.size() == static_cast<std::size_t>(limit);
  auto frame = [&](const Json& next_id) {
    return Json{{"snapshot_id", s.id}, {"after_id", after_id}, {"items", Json::array()}, {"next_after_id", next_id}};
  };
  Json items = Json::array();
  std::size_t items_bytes = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Limits the raw content before JSON escaping; one such row refuses the whole page if the loop
    // reaches it.
    if (rows[i].content_bytes > MAX_ROW_BYTES) throw ToolRefusal(PAGE_LIMIT);
    const std::size_t size = text_size(rows[i].json);
    const bool more = i + 1 < rows.size() || full;
    // The trial reply's size: the frame with an empty list, the items and their ", " separators.
    const std::size_t trial = text_size(frame(more ? Json(rows[i].id) : Json(nullptr))) + items_bytes +
                              size + 2 * i;
    // Item i has i separators of two bytes before it, so the third adds 4. A page that would
    // overflow stops at the last row that fits, and the rest are read again next time. If even the
    // first does not fit, paging could not advance, so the call is refused.
    if (trial > MAX_PAGE_BYTES) {
      if (i == 0) throw ToolRefusal(PAGE_LIMIT);
      break;
    }
    items_bytes += size;
    items.push_back(std::move(rows[i].json));
  }
  check(s.source);
  // A next id is given when rows were left out or the limit was reached. It is taken from the last
  // item kept, and must be read before items is moved.
  const bool named = !items.empty() && (items.size() < rows.size() || full);
  Json reply = frame(named ? items.back()["id"] : Json(nullptr));
  reply["items"] = std::move(items);
  return reply;
}

Json close_tool(const Json& args) {
  std::lock_guard guard(lock());
  Snapshot& s = current_for(args);
  // Copied because close_current destroys the snapshot that s refers to.
  const std::string id = s.id;
  close_current();
  return Json{{"closed", true}, {"snapshot_id", id}};
}

Json string_property() { return Json{{"type", "string"}}; }

}  // namespace

ServerSpec spec(SteadyNow now) {
  {
    // An empty function selects the real steady clock. The setting is process-wide, so a later
    // call to spec() replaces the clock for a snapshot already open.
    std::lock_guard guard(lock());
    steady_now() = now ? std::move(now) : SteadyNow([] { return std::chrono::steady_clock::now(); });
  }
  const Json none{{"type", "object"}, {"properties", Json::object()}, {"additionalProperties", false}};
  // These bounds and defaults repeat what page_tool enforces through page_argument, so the two
  // must be changed together.
  const Json page{{"type", "object"},
                  {"properties",
                   Json{{"snapshot_id", string_property()},
                        {"after_id", Json{{"type", "integer"}, {"minimum", 0}, {"default", 0}}},
                        {"limit", Json{{"type", "integer"}, {"minimum", 1}, {"maximum", MAX_PAGE}, {"default", MAX_PAGE}}}}},
                  {"required", Json::array({"snapshot_id"})},
                  {"additionalProperties", false}};
  const Json close{{"type", "object"},
                   {"properties", Json{{"snapshot_id", string_property()}}},
                   {"required", Json::array({"snapshot_id"})},
                   {"additionalProperties", false}};
  std::vector<ServerTool> tools;
  tools.push_back(ServerTool{"nugget_metadata", "Read nugget import metadata",
                             "Read counts and correction markers from the one owner-selected corpus.", none,
                             read_only_annotations(), metadata_tool});
  tools.push_back(ServerTool{"nugget_page", "Read a nugget import page",
                             "Read one bounded, ordered page from the active import snapshot.", page,
                             read_only_annotations(), page_tool});
  tools.push_back(ServerTool{"nugget_close", "Close nugget import snapshot",
                             "Close the read-only transaction for this owner-attended import.", close,
                             read_only_annotations(), close_tool});
  return ServerSpec{SERVER_NAME, "1", std::move(tools), 0};
}

// Takes the lock itself, unlike close_current, and may be called when nothing is open.
void close_snapshot() {
  std::lock_guard guard(lock());
  close_current();
}

// Closes a snapshot the client left open once serving ends, without changing the exit code.
int main() {
  const int rc = serve(spec());
  close_snapshot();
  return rc;
}

}  // namespace kavio::mcp::nugget_server
