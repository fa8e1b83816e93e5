// Test support for the calendar room: a fresh database with calendar
// collection granted, and small readers of the mirror.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "accounts/source_permissions.hpp"
#include "calendar/raw_occurrence.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"

namespace kavio::calendar::testing {

// The members initialise in the order they are declared: the directory, the database copy in it,
// then the connection to that copy. Pass false to start from a database where this fixture has
// made no calendar decision.
struct TempDb {
  std::filesystem::path dir = store::testing::make_temp_dir("kavio-calendar");
  std::string path = store::testing::fresh_db_copy(dir);
  store::Db con = store::Db::open(path);
  explicit TempDb(bool grant = true) {
    if (grant) {
      accounts::grant_if_undecided(con, "calendar");
      con.commit();
    }
  }
  ~TempDb() {
    // The connection closes before its file is deleted, and the error_code overload keeps a failed
    // removal from throwing out of the destructor.
    con.close();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// The start is joined to the uid, so occurrences of one series stay distinct: "a" at "2025-01-01"
// becomes "a:2025-01-01".
inline RawOccurrence raw(const std::string& uid, const std::string& start, const std::string& end,
                         const std::string& calendar, const std::string& summary = "Meeting") {
  RawOccurrence r;
  r.uid = uid + ":" + start;
  r.summary = summary;
  r.start = start;
  // An empty end leaves the field at its default.
  if (!end.empty()) r.end = end;
  r.calendar_name = calendar;
  return r;
}

struct MirrorRow {
  std::int64_t id;
  std::string ts;
  std::string uid;
  std::string calendar;
};

// A payload without one of the two keys reads as an empty string, while one that is not valid JSON
// throws.
inline std::vector<MirrorRow> mirror_rows(store::Db& con) {
  std::vector<MirrorRow> out;
  for (const auto& r : con.query("SELECT id, ts, payload FROM events WHERE source = 'calendar' ORDER BY id")) {
    const auto p = nlohmann::ordered_json::parse(r.get_text("payload"));
    out.push_back({r.get_int("id"), r.get_text("ts"), p.value("source_record_id", ""), p.value("calendar", "")});
  }
  return out;
}

}  // namespace kavio::calendar::testing
