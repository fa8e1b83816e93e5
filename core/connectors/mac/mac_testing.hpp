// Test support for the Mac readers: fixture stores with the tables and
// columns the readers read, built under a home folder, and a serialised
// attributed-string builder. Not for production code.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/mac/imessage.hpp"
#include "store/db.hpp"
#include "util/clock.hpp"

namespace kavio::connectors::mac::testing {

// The cast drops the fraction of a second, so an instant 1.9 s after APPLE_EPOCH gives 1.
inline std::int64_t apple_seconds(util::Instant t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count() - imessage::APPLE_EPOCH;
}
// Works in microseconds and scales up only after the epoch is subtracted, so the result is a
// multiple of 1000. An instant 1.5 s after APPLE_EPOCH gives 1500000 microseconds, then
// 1500000000.
inline std::int64_t apple_nanoseconds(util::Instant t) {
  return (std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count() -
          imessage::APPLE_EPOCH * 1000000LL) *
         1000LL;
}

// The length head of the serialised string: one byte below 0x80, else 0x81,
// 0x82 or 0x83 and 2, 3 or 4 little-endian bytes.
inline std::string length_head(std::size_t n) {
  std::string out;
  std::size_t width = 0;
  // The count constructor keeps a zero byte, so an empty text still gets a head of one byte, 0x00.
  if (n < 0x80) return std::string(1, static_cast<char>(n));
  if (n < 0x10000) {
    out.push_back(static_cast<char>(0x81));
    width = 2;
  } else if (n < 0x1000000) {
    out.push_back(static_cast<char>(0x82));
    width = 3;
  } else {
    out.push_back(static_cast<char>(0x83));
    width = 4;
  }
  // Low byte first: a length of 300 (0x12c) takes the 0x81 branch with width 2 and gives 81 2c 01.
  for (std::size_t k = 0; k < width; ++k) out.push_back(static_cast<char>((n >> (8 * k)) & 0xff));
  return out;
}

// A serialised attributed string holding `text` under `class_name`.
inline std::string attributed_body(std::string_view text, std::string_view class_name = "NSString") {
  std::string out = "\x04\x0bstreamtyped\x81\xe8\x03\x84\x01@\x84\x84\x84";
  out += "\x12NSAttributedString";
  // Zero bytes are pushed on their own because appending a C string literal stops at its first
  // zero and would lose them.
  out.push_back('\0');
  out += "\x84\x84\x08NSObject";
  out.push_back('\0');
  out += "\x85\x92\x84\x84\x84";
  out += class_name;
  out += "\x01\x94\x84\x01+";
  // The length counts bytes, not characters: a UTF-8 "é" adds 2. It must describe exactly the
  // bytes appended next.
  out += length_head(text.size());
  out += text;
  out += "\x86\x84\x02iI\x01";
  return out;
}

// One message as a test describes it. MessagesStore::add turns the handle and chat_guid strings
// into row ids and writes the other fields as given.
struct MessageRow {
  std::string guid;
  // text and attributed are independent: neither is derived from the other, so a row can carry
  // either, both or neither.
  std::optional<std::string> text;
  std::optional<std::string> attributed;
  std::string handle;          // "" for none
  // Written without conversion, so the caller picks the unit, for example with apple_nanoseconds
  // or apple_seconds. It is null unless set.
  store::Value date = nullptr;
  bool from_me = false;
  std::optional<std::string> account;
  std::int64_t associated_message_type = 0;
  std::int64_t item_type = 0;
  std::string chat_guid;       // "" for none
  std::optional<std::string> rooms;
};

// A Messages store at <home>/Library/Messages/chat.db.
class MessagesStore {
 public:
  // The CREATE statements have no IF NOT EXISTS, so the database must not hold these tables yet:
  // build one store per home folder. With optional_columns false the message table lacks the
  // account, destination_caller_id, associated_message_type and item_type columns.
  explicit MessagesStore(const std::filesystem::path& home, bool optional_columns = true)
      : path_(home / imessage::STORE) {
    std::filesystem::create_directories(path_.parent_path());
    auto db = store::Db::open(path_.string());
    db.execute_script(
        "CREATE TABLE handle (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL);"
        "CREATE TABLE chat (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT NOT NULL);"
        "CREATE TABLE chat_message_join (chat_id INTEGER, message_id INTEGER, PRIMARY KEY (chat_id, message_id));"
        "CREATE INDEX chat_message_join_message ON chat_message_join (message_id);");
    std::string message =
        "CREATE TABLE message (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT NOT NULL, text TEXT,"
        " attributedBody BLOB, handle_id INTEGER DEFAULT 0, date INTEGER, is_from_me INTEGER DEFAULT 0,"
        " cache_roomnames TEXT";
    // The column list is still open here; the closing bracket is added when the script runs, so
    // both layouts share one ending.
    if (optional_columns)
      message += ", account TEXT, destination_caller_id TEXT, associated_message_type INTEGER DEFAULT 0,"
                 " item_type INTEGER DEFAULT 0";
    db.execute_script(message + ");");
    optional_columns_ = optional_columns;
  }
  const std::filesystem::path& path() const { return path_; }

  // Inserts the rows in one transaction and returns their message ROWIDs in input order. Handles
  // and chats are looked up first and created only when absent, so repeated names share a row,
  // within a call and across calls.
  std::vector<std::int64_t> add(const std::vector<MessageRow>& rows) {
    auto db = store::Db::open(path_.string());
    std::vector<std::int64_t> ids;
    db.begin();
    for (const auto& m : rows) {
      std::optional<std::int64_t> handle;
      if (!m.handle.empty()) {
        handle = db.scalar_int("SELECT ROWID FROM handle WHERE id = ?", {m.handle});
        if (!handle) {
          db.exec("INSERT INTO handle (id) VALUES (?)", {m.handle});
          handle = db.last_insert_rowid();
        }
      }
      std::optional<store::Blob> blob;
      if (m.attributed) blob = store::Blob{*m.attributed};
      // The column list must match the table the constructor built, since SQLite rejects an INSERT
      // that names a column the table lacks. In the shorter layout, account,
      // associated_message_type and item_type from the row are ignored. A message without a handle
      // gets handle_id 0.
      if (optional_columns_) {
        db.exec("INSERT INTO message (guid, text, attributedBody, handle_id, date, is_from_me, cache_roomnames, account,"
                " associated_message_type, item_type) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                {m.guid, m.text, blob, handle.value_or(0), store::Param(m.date), m.from_me, m.rooms, m.account,
                 m.associated_message_type, m.item_type});
      } else {
        db.exec("INSERT INTO message (guid, text, attributedBody, handle_id, date, is_from_me, cache_roomnames)"
                " VALUES (?, ?, ?, ?, ?, ?, ?)",
                {m.guid, m.text, blob, handle.value_or(0), store::Param(m.date), m.from_me, m.rooms});
      }
      // Read before the chat is handled, because an insert into chat would change the last
      // inserted rowid.
      const std::int64_t id = db.last_insert_rowid();
      ids.push_back(id);
      if (!m.chat_guid.empty()) {
        auto chat = db.scalar_int("SELECT ROWID FROM chat WHERE guid = ?", {m.chat_guid});
        if (!chat) {
          db.exec("INSERT INTO chat (guid) VALUES (?)", {m.chat_guid});
          chat = db.last_insert_rowid();
        }
        db.exec("INSERT INTO chat_message_join (chat_id, message_id) VALUES (?, ?)", {*chat, id});
      }
    }
    db.commit();
    return ids;
  }

 private:
  std::filesystem::path path_;
  bool optional_columns_ = true;
};

// One event with its occurrences, as CalendarStore::add writes them.
struct CalendarRow {
  std::string summary;
  store::Value start = nullptr, end = nullptr;   // seconds after 2001-01-01
  bool all_day = false;
  std::string calendar;                          // "" for none
  std::string location;                          // "" for none
  std::string uid;
  std::string start_tz = "UTC";
  // On the same scale as start. The event's own start is not added for it, so an empty list leaves
  // the event with no OccurrenceCache rows.
  std::vector<double> occurrences;               // occurrence starts
};

// A Calendar store at the second candidate, <home>/Library/Calendars/Calendar.sqlitedb.
class CalendarStore {
 public:
  explicit CalendarStore(const std::filesystem::path& home) : path_(home / "Library/Calendars/Calendar.sqlitedb") {
    std::filesystem::create_directories(path_.parent_path());
    auto db = store::Db::open(path_.string());
    db.execute_script(
        "CREATE TABLE Calendar (ROWID INTEGER PRIMARY KEY, title TEXT);"
        "CREATE TABLE Location (ROWID INTEGER PRIMARY KEY, title TEXT);"
        "CREATE TABLE CalendarItem (ROWID INTEGER PRIMARY KEY, summary TEXT, start_date REAL, end_date REAL,"
        " all_day INTEGER, calendar_id INTEGER, location_id INTEGER, unique_identifier TEXT, start_tz TEXT);"
        "CREATE TABLE OccurrenceCache (ROWID INTEGER PRIMARY KEY, event_id INTEGER, occurrence_date REAL,"
        " occurrence_start_date REAL, occurrence_end_date REAL);");
  }
  const std::filesystem::path& path() const { return path_; }

  std::int64_t add(const CalendarRow& c) {
    auto db = store::Db::open(path_.string());
    std::optional<std::int64_t> cal, loc;
    if (!c.calendar.empty()) {
      // Calendars are shared by title, whereas each event with a location gets a Location row of
      // its own, even when the title repeats.
      cal = db.scalar_int("SELECT ROWID FROM Calendar WHERE title = ?", {c.calendar});
      if (!cal) {
        db.exec("INSERT INTO Calendar (title) VALUES (?)", {c.calendar});
        cal = db.last_insert_rowid();
      }
    }
    if (!c.location.empty()) {
      db.exec("INSERT INTO Location (title) VALUES (?)", {c.location});
      loc = db.last_insert_rowid();
    }
    db.exec("INSERT INTO CalendarItem (summary, start_date, end_date, all_day, calendar_id, location_id,"
            " unique_identifier, start_tz) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
            {c.summary, store::Param(c.start), store::Param(c.end), c.all_day, cal, loc, c.uid, c.start_tz});
    // Taken before the occurrence inserts, which change the last inserted rowid; each occurrence
    // needs the event's id.
    const std::int64_t id = db.last_insert_rowid();
    // Reads either numeric form of a Value as a double; null or any other type gives no value.
    const auto as_double = [](const store::Value& v) -> std::optional<double> {
      if (const auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
      if (const auto* d = std::get_if<double>(&v)) return *d;
      return std::nullopt;
    };
    const auto s = as_double(c.start), e = as_double(c.end);
    for (double o : c.occurrences) {
      std::optional<double> end;
      // Each occurrence keeps the event's length: with start 1000 and end 4600, an occurrence at
      // 87400 ends at 91000. If start or end is not a number, the occurrence has no end.
      if (s && e) end = o + (*e - *s);
      db.exec("INSERT INTO OccurrenceCache (event_id, occurrence_date, occurrence_start_date, occurrence_end_date)"
              " VALUES (?, ?, ?, ?)",
              {id, o, o, end});
    }
    db.commit();
    return id;
  }
  // Occurrences must be deleted too: no foreign key links them to the event, and SQLite can reuse
  // the freed ROWID, which would tie leftovers to a later event. Calendar and Location rows stay.
  void remove(std::int64_t id) {
    auto db = store::Db::open(path_.string());
    db.exec("DELETE FROM OccurrenceCache WHERE event_id = ?", {id});
    db.exec("DELETE FROM CalendarItem WHERE ROWID = ?", {id});
    db.commit();
  }

 private:
  std::filesystem::path path_;
};

struct ContactRow {
  std::optional<std::string> first, last, organization, nickname;
  std::vector<std::string> phones, emails;
};

// An address book at <home>/Library/Application Support/AddressBook/<rel>.
class ContactsStore {
 public:
  // rel may include subfolders, which are created as needed. With with_records false there is no
  // ZABCDRECORD table, so add cannot be used on that store; the phone and email tables exist
  // either way.
  ContactsStore(const std::filesystem::path& home, const std::string& rel = "AddressBook-v22.abcddb",
                bool with_records = true)
      : path_(home / "Library/Application Support/AddressBook" / rel) {
    std::filesystem::create_directories(path_.parent_path());
    auto db = store::Db::open(path_.string());
    if (with_records)
      db.execute_script(
          "CREATE TABLE ZABCDRECORD (Z_PK INTEGER PRIMARY KEY, ZFIRSTNAME TEXT, ZLASTNAME TEXT, ZORGANIZATION TEXT,"
          " ZNICKNAME TEXT);");
    db.execute_script(
        "CREATE TABLE ZABCDPHONENUMBER (Z_PK INTEGER PRIMARY KEY, ZOWNER INTEGER, ZFULLNUMBER TEXT);"
        "CREATE TABLE ZABCDEMAILADDRESS (Z_PK INTEGER PRIMARY KEY, ZOWNER INTEGER, ZADDRESS TEXT,"
        " ZADDRESSNORMALIZED TEXT);");
  }
  const std::filesystem::path& path() const { return path_; }

  void add(const ContactRow& c) {
    auto db = store::Db::open(path_.string());
    db.exec("INSERT INTO ZABCDRECORD (ZFIRSTNAME, ZLASTNAME, ZORGANIZATION, ZNICKNAME) VALUES (?, ?, ?, ?)",
            {c.first, c.last, c.organization, c.nickname});
    // Kept in a variable because each phone or email insert changes the last inserted rowid, while
    // all of them need the contact's key as ZOWNER.
    const std::int64_t id = db.last_insert_rowid();
    for (const auto& p : c.phones) db.exec("INSERT INTO ZABCDPHONENUMBER (ZOWNER, ZFULLNUMBER) VALUES (?, ?)", {id, p});
    // ZADDRESSNORMALIZED is not given a value, so it stays NULL and only ZADDRESS holds the
    // address.
    for (const auto& e : c.emails) db.exec("INSERT INTO ZABCDEMAILADDRESS (ZOWNER, ZADDRESS) VALUES (?, ?)", {id, e});
    db.commit();
  }

 private:
  std::filesystem::path path_;
};

}  // namespace kavio::connectors::mac::testing
