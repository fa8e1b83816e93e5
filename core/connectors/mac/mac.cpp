/*
 * Runs the Mac readers from one table, READERS, so grants, runs, summaries and the job line share
 * names and order. scheduled checks the switch and Full Disk Access and then calls run; run checks
 * the collect grant alone, so a direct caller gets no switch check. Outcomes go to LAST_KEY as
 * JSON, which summary later reads back and combines with current table counts. A reader without an
 * entry in that JSON did not run or found no store, and both summary and scheduled pass over it.
 */
#include "connectors/mac/mac.hpp"

#include <iostream>

#include <nlohmann/json.hpp>

#include "accounts/source_permissions.hpp"
#include "connectors/mac/access.hpp"
#include "connectors/mac/calendar.hpp"
#include "connectors/mac/contacts.hpp"
#include "connectors/mac/imessage.hpp"
#include "connectors/mac/snapshot.hpp"
#include "connectors/messages/spool.hpp"
#include "context/heartbeats.hpp"
#include "util/json_text.hpp"

namespace kavio::connectors::mac {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

struct Reader {
  const char* name;
  const char* source;
  const char* shown;
};
// The order matters when run ingests: Messages rows are inserted before the contacts pass looks
// for senders to name.
constexpr Reader READERS[] = {{"messages", imessage::SOURCE, "Messages"},
                              {"calendar", calendar::SOURCE, "Calendar"},
                              {"contacts", contacts::SOURCE, "Contacts"}};

// The count is a table total for messages and calendar, not the number of new rows; for contacts
// it is the number read. A name that matches neither branch falls through to contacts.
long long run_reader(const Reader& r, store::Db& con, const ordered_json& cfg, const util::Clock& clock,
                     const std::optional<fs::path>& home, bool ingest) {
  const std::string name = r.name;
  if (name == "messages") {
    // Left empty without ingest, so the records wait in their spool batch and the count covers
    // rows taken in earlier.
    imessage::OnRecords insert;
    if (ingest)
      insert = [&](const std::vector<ordered_json>& records) {
        messages::spool::ingest_records(con, imessage::SOURCE, records, clock);
      };
    imessage::collect(con, cfg, clock, home, imessage::FIRST_READ_DAYS, imessage::MAX_ROWS, insert);
    return message_count(con);
  }
  if (name == "calendar") {
    calendar::sync(con, cfg, clock, home);
    return calendar::count(con);
  }
  const auto read = contacts::read_contacts(home, {}, std::nullopt, &clock);
  contacts::apply(con, read);
  return static_cast<long long>(read.size());
}

std::string counted(long long n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

// A missing key compares unequal to "1", so readers start switched off.
bool enabled(store::Db& con) { return store::kv_get(con, ENABLED_KEY) == "1"; }

void set_enabled(store::Db& con, bool on) {
  store::kv_set(con, ENABLED_KEY, on ? "1" : "0");
  if (!on) store::kv_delete(con, LAST_KEY);
  con.commit();
}

void grant(store::Db& con) {
  for (const auto& r : READERS) accounts::switch_on(con, r.source);
  con.commit();
}

void revoke(store::Db& con, const std::optional<fs::path>& spool_root) {
  for (const auto& r : READERS) accounts::switch_off(con, r.source);
  context::heartbeats::reset(con, imessage::SOURCE);
  if (spool_root) {
    // With an error code, remove does not throw, and an absent heartbeat file is no error.
    std::error_code ec;
    fs::remove(*spool_root / imessage::SOURCE / ".heartbeat", ec);
  }
  con.commit();
}

ordered_json run(store::Db& con, const ordered_json& cfg, const util::Clock& clock, const std::optional<fs::path>& home,
                 bool ingest) {
  ordered_json result = ordered_json::object();
  for (const auto& r : READERS) {
    const auto permission = accounts::read(con, r.source);
    if (!permission || !permission->collect) continue;
    try {
      const long long count = run_reader(r, con, cfg, clock, home, ingest);
      result[r.name] = ordered_json{{"ok", true}, {"count", count}};
    } catch (const NotFound&) {
      con.rollback();   // nothing of this reader on this Mac
    } catch (const std::exception& e) {
      // Undoes this reader's uncommitted work before the next one starts on the same connection.
      con.rollback();
      const std::string cls = failure_class(e);
      std::cerr << "quendo: mac " << r.name << " failed: " << cls << ": " << e.what() << std::endl;
      result[r.name] = ordered_json{{"ok", false}, {"count", 0}, {"error", cls}};
    }
  }
  nlohmann::json stored = nlohmann::json::parse(result.dump());   // keys sorted
  // The time goes into the stored copy alone; the returned result holds nothing but reader
  // entries.
  stored["ran_at"] = util::iso_utc(clock.now());
  store::kv_set(con, LAST_KEY, util::json_text(stored));
  con.commit();
  return result;
}

std::optional<ordered_json> last_result(store::Db& con) {
  const auto text = store::kv_get(con, LAST_KEY);
  if (!text) return std::nullopt;
  // Parsing without exceptions turns damaged text into a discarded value, reported as no result.
  ordered_json v = ordered_json::parse(*text, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  return v;
}

long long message_count(store::Db& con) {
  return con.scalar_int("SELECT COUNT(*) FROM messages WHERE source = ?", {imessage::SOURCE}).value_or(0);
}

std::optional<ordered_json> summary(store::Db& con) {
  const auto last = last_result(con);
  if (!last) return std::nullopt;
  const auto ok = [&](const char* name) {
    const auto it = last->find(name);
    return it != last->end() && it->is_object() && it->value("ok", false) == true;
  };
  ordered_json brings = ordered_json::array();
  for (const auto& r : READERS)
    if (ok(r.name)) brings.push_back(r.shown);
  std::vector<std::string> parts;
  if (ok("messages"))
    if (const long long n = message_count(con)) parts.push_back(counted(n, "message", "messages"));
  if (ok("contacts")) {
    // The contact count comes from the stored run, while messages and events are counted now. A
    // count of 0 is left out of the detail.
    const ordered_json& entry = (*last)["contacts"];
    const long long n = entry.contains("count") && entry["count"].is_number_integer() ? entry["count"].get<long long>() : 0;
    if (n) parts.push_back(counted(n, "contact", "contacts"));
  }
  if (ok("calendar"))
    if (const long long n = calendar::count(con)) parts.push_back(counted(n, "event", "events"));
  ordered_json out = ordered_json::object();
  out["brings"] = brings;
  if (parts.empty()) {
    out["detail"] = nullptr;
  } else {
    std::string detail;
    for (const auto& p : parts) detail += (detail.empty() ? "" : ", ") + p;
    out["detail"] = detail;
  }
  return out;
}

std::string scheduled(store::Db& con, const ordered_json& cfg, const util::Clock& clock,
                      const std::optional<fs::path>& home) {
  if (!enabled(con)) return "off";
  if (!access::full_disk_access(home)) return "waiting for Full Disk Access";
  // Without ingest, new messages reach their table when the spool stage runs.
  const ordered_json result = run(con, cfg, clock, home, false);
  std::string line;
  for (const auto& r : READERS) {
    const auto it = result.find(r.name);
    if (it == result.end()) continue;
    line += (line.empty() ? "" : ", ") + std::string(r.name) + ((*it)["ok"] == true ? " ok" : " failed");
  }
  return line.empty() ? "nothing granted" : line;
}

}  // namespace kavio::connectors::mac
