/*
 * Keeps one row per connector with its last working time and last error note, and turns such rows
 * into a staleness answer and a label for the owner. The write forms differ in which of the two
 * columns an existing row keeps, so choosing the wrong one loses a note or a time. Writers leave
 * the commit to the caller. The label lookup doesn't touch the table; its only state is a locked
 * set of ids already logged.
 */
#include "context/heartbeats.hpp"

#include <iostream>
#include <mutex>
#include <set>
#include <utility>

#include "store/db.hpp"
#include "util/iso_time.hpp"

namespace kavio::context::heartbeats {

void success(store::Db& con, const util::Clock& clock, std::string_view connector) {
  con.exec("INSERT INTO heartbeats (connector, last_ok, last_error) VALUES (?1, ?2, NULL)"
           " ON CONFLICT(connector) DO UPDATE SET last_ok = excluded.last_ok, last_error = NULL",
           {connector, util::iso_utc(clock.now())});
}

// The epoch or empty text matters only on insert. On conflict just the note changes, so a
// connector that worked at 12:00 and then fails still shows 12:00.
void failure(store::Db& con, std::string_view connector, std::string_view note, bool empty_first_ok) {
  con.exec("INSERT INTO heartbeats (connector, last_ok, last_error) VALUES (?1, ?2, ?3)"
           " ON CONFLICT(connector) DO UPDATE SET last_error = excluded.last_error",
           {connector, empty_first_ok ? "" : EPOCH, note});
}

// An absent note is bound as null and clears the earlier one, unlike touch, which doesn't name
// that column in its update.
void run(store::Db& con, std::string_view connector, std::string_view at, const std::optional<std::string>& note) {
  con.exec("INSERT INTO heartbeats (connector, last_ok, last_error) VALUES (?1, ?2, ?3)"
           " ON CONFLICT(connector) DO UPDATE SET last_ok = excluded.last_ok, last_error = excluded.last_error",
           {connector, at, note});
}

void touch(store::Db& con, std::string_view connector, std::string_view at) {
  con.exec("INSERT INTO heartbeats (connector, last_ok) VALUES (?1, ?2)"
           " ON CONFLICT(connector) DO UPDATE SET last_ok = excluded.last_ok",
           {connector, at});
}

void reset(store::Db& con, std::string_view connector) {
  con.exec("DELETE FROM heartbeats WHERE connector = ?", {connector});
}

namespace {
Heartbeat from_row(const store::Row& r) {
  // A null last_ok becomes the empty text, which stale reads as never seen.
  return Heartbeat{r.get_text("connector"), r.opt_text("last_ok").value_or(""), r.opt_text("last_error")};
}
}  // namespace

std::optional<Heartbeat> get(store::Db& con, std::string_view connector) {
  auto r = con.query_one("SELECT connector, last_ok, last_error FROM heartbeats WHERE connector = ?", {connector});
  if (!r) return std::nullopt;
  return from_row(*r);
}

std::vector<Heartbeat> all(store::Db& con) {
  std::vector<Heartbeat> out;
  for (const auto& r : con.query("SELECT connector, last_ok, last_error FROM heartbeats ORDER BY connector"))
    out.push_back(from_row(r));
  return out;
}

bool stale(const std::optional<Heartbeat>& row, const util::Clock& clock) {
  if (!row || row->last_ok.empty()) return true;
  const auto t = util::read_iso_instant(row->last_ok);
  if (!t) return true;
  // Strictly more than 24 hours, so exactly 24 hours is not stale. A last_ok later than now gives
  // a negative age and isn't stale either.
  return clock.now() - *t > std::chrono::hours(24);
}

std::string label(std::string_view connector) {
  static constexpr std::pair<std::string_view, std::string_view> LABELS[] = {
      {"mail", "Mail"},
      {"whatsapp", "WhatsApp"},
      {"signal", "Signal"},
      {"imessage", "Messages"},
      {"microsoft", "Microsoft"},
      {"calendar", "Calendar"},
      {"google-calendar", "Google Calendar"},
      {"mac_calendar", "Calendar on this computer"},
      {"mac_contacts", "Contacts"},
      {"plan_calendar", "Kavio's plan calendar"},
      {"location", "Location"},
      {"health", "Health"},
      {"phone", "Phone"},
      {"browser", "Browsing"},
      {"device", "Computer activity"},
      {"corpus", "Imported files"},
      {"feedback", "Phone replies"},
      {"actions", "Kavio's actions"},
  };
  auto known = [](std::string_view id) -> std::optional<std::string> {
    for (const auto& [key, text] : LABELS)
      if (key == id) return std::string(text);
    return std::nullopt;
  };
  if (auto l = known(connector)) return *l;
  constexpr std::string_view NATIVE = "mcp:native-";
  // Only the exact prefix is stripped, and the rest must be a known id: mcp:native-whatsapp gives
  // "WhatsApp tools", while mcp:stub and mcp:native-nothing fall through to the shared wording.
  if (connector.substr(0, NATIVE.size()) == NATIVE)
    if (auto l = known(connector.substr(NATIVE.size()))) return *l + " tools";
  static std::mutex mu;
  static std::set<std::string, std::less<>> logged;
  {
    // The lock covers both the insert and the print, so two threads asking for the same unknown id
    // produce one line.
    std::lock_guard lock(mu);
    if (logged.insert(std::string(connector)).second)
      std::cerr << "kavio: no owner-facing label for connector " << connector << "\n";
  }
  return UNLABELLED;
}

}  // namespace kavio::context::heartbeats
