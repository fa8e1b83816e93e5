// A stand-in for the bridge reader: `tarvel -session <store file> -spool
// <folder> [-pair]`. The store counts as paired when it is an SQLite file
// whose tobrin_device table has a row with a JID (or as the script's
// "paired" says); a successful pairing writes such a store. Spool files go straight into
// the -spool folder: each record as message-<digits>.part, renamed to
// .ndjson, then .heartbeat touched; .needs-pairing marks a logged-out
// session. Script: "paired", "open_fails", "qr" (codes shown when pairing),
// "pairing_wait_ms" (how long the codes stay up before the events),
// "pairing_gate" (a file: the events wait for it to appear, up to two minutes),
// "pairing_events" (default ["success"]), "pair_exit" (exit status when the
// events end without success), "messages" (spool records),
// "record_delay_ms", "heartbeat_ms" (default 60000), "logout" (after the
// messages), "exit_after_ms" (the reader otherwise runs until killed).
// Each run logs its arguments and the names of its environment variables.
// "outlive_parent" drops the peers' watch on their parent, as the real bridge
// has none: only whoever started it can end it then.
#include <sqlite3.h>
#include <csignal>
#include <sys/stat.h>

#include <chrono>
#include <iostream>
#include <random>
#include <thread>

#include "testing/peers/fake_tool_main.hpp"

extern char** environ;

using namespace kavio::testing::peers;
using tool::json;
namespace fs = std::filesystem;

namespace {

void touch(const fs::path& p) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::futimens(fd, nullptr);
    ::close(fd);
  }
}

// Device rows with a JID, as the real store keeps them; an unreadable file has none.
bool store_paired(const std::string& path) {
  if (!fs::exists(path)) return false;
  sqlite3* db = nullptr;
  bool paired = false;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM tobrin_device WHERE jid IS NOT NULL", -1, &st, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      paired = sqlite3_column_int64(st, 0) > 0;
    sqlite3_finalize(st);
  }
  sqlite3_close_v2(db);
  return paired;
}

// A store with one linked device (only the columns anyone outside reads).
void write_paired_store(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) == SQLITE_OK) {
    sqlite3_exec(db,
                 "CREATE TABLE IF NOT EXISTS tobrin_device (jid TEXT PRIMARY KEY, registration_id BIGINT NOT NULL, "
                 "push_name TEXT NOT NULL DEFAULT '');"
                 "INSERT OR REPLACE INTO tobrin_device (jid, registration_id) VALUES ('15550001111.0:1@fixture', 1);",
                 nullptr, nullptr, nullptr);
  }
  sqlite3_close_v2(db);
  ::chmod(path.c_str(), 0600);
}

void write_record(const fs::path& spool, const json& record) {
  static std::mt19937_64 rng(std::random_device{}());
  const std::string stem = "message-" + std::to_string(rng() % 1000000000000ULL);
  const fs::path part = spool / (stem + ".part");
  {
    std::ofstream out(part, std::ios::binary);
    out << record.dump() << "\n";
  }
  fs::permissions(part, fs::perms::owner_read | fs::perms::owner_write);
  fs::rename(part, spool / (stem + ".ndjson"));
  touch(spool / ".heartbeat");
}

}  // namespace

int main(int argc, char** argv) {
  json script = tool::load_script("tarvel", {"paired", "open_fails", "qr", "pairing_wait_ms", "pairing_gate", "pairing_events", "pair_exit", "messages",
                                             "record_delay_ms", "heartbeat_ms", "logout", "exit_after_ms", "outlive_parent"});
  // A run that must outlive its starter does not watch its parent.
  if (script.value("outlive_parent", false)) ::signal(SIGPIPE, SIG_IGN);
  else peer_init();
  std::vector<std::string> args(argv + 1, argv + argc);
  json env_names = json::array();
  for (char** e = environ; e && *e; ++e) {
    const std::string entry = *e;
    env_names.push_back(entry.substr(0, entry.find('=')));
  }
  tool::log_run("tarvel", {{"run", tool::next_run("tarvel")}, {"argv", args}, {"env", env_names}});
  std::string session, spool_arg;
  bool pair = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-session" && i + 1 < args.size()) session = args[++i];
    else if (args[i] == "-spool" && i + 1 < args.size()) spool_arg = args[++i];
    else if (args[i] == "-pair") pair = true;
    else {
      std::cerr << "flag provided but not defined: " << args[i] << "\n";
      return 2;
    }
  }
  if (session.empty() || spool_arg.empty()) {
    std::cerr << "usage: tarvel -session <store file> -spool <folder> [-pair]\n";
    return 2;
  }
  if (script.value("open_fails", false)) {
    std::cerr << "failed to open store: unable to open database file\n";
    return 1;
  }
  const fs::path spool = spool_arg;
  fs::create_directories(spool);
  bool paired = script.contains("paired") ? script["paired"].get<bool>() : store_paired(session);
  if (pair && !paired) {
    for (auto& code : script.value("qr", json::array({"2@fixture-qr-1,aGVsbG8gd29ybGQ=,c29tZSBrZXk="}))) {
      std::cout << "Scan with WhatsApp > Linked Devices:\n" << code.get<std::string>() << "\n";
      std::cout << "█▀▀▀▀▀█ ▄▄ █▀▀▀▀▀█\n█ ███ █ ▀▄ █ ███ █\n▀▀▀▀▀▀▀ ▀▀ ▀▀▀▀▀▀▀\n" << std::flush;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(script.value("pairing_wait_ms", 0L)));
    if (script.contains("pairing_gate")) {
      const fs::path gate = script["pairing_gate"].get<std::string>();
      const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
      while (!fs::exists(gate) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (auto& e : script.value("pairing_events", json::array({"success"}))) {
      const std::string event = e.get<std::string>();
      // The linked device is in the store before the event is told.
      if (event == "success") write_paired_store(session);
      std::cout << "pairing: " << event << "\n" << std::flush;
      if (event == "success") {
        fs::remove(spool / ".needs-pairing");
        std::cout << "paired — the background bridge will pick this up\n" << std::flush;
        return 0;
      }
    }
    return script.value("pair_exit", 0);
  }
  const auto start = std::chrono::steady_clock::now();
  const long exit_after = script.value("exit_after_ms", -1L);
  auto past_exit = [&] {
    return exit_after >= 0 && std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(exit_after);
  };
  if (!paired) {
    // Never re-checks the store: it must be restarted after pairing.
    touch(spool / ".needs-pairing");
    while (!past_exit()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return 0;
  }
  fs::remove(spool / ".needs-pairing");
  touch(spool / ".heartbeat");
  const long gap = script.value("record_delay_ms", 0L);
  for (auto& record : script.value("messages", json::array())) {
    if (gap > 0) std::this_thread::sleep_for(std::chrono::milliseconds(gap));
    write_record(spool, record);
  }
  if (script.value("logout", false)) {
    touch(spool / ".needs-pairing");
    while (!past_exit()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return 0;
  }
  const auto beat = std::chrono::milliseconds(script.value("heartbeat_ms", 60000L));
  auto last = std::chrono::steady_clock::now();
  while (!past_exit()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (std::chrono::steady_clock::now() - last >= beat) {
      touch(spool / ".heartbeat");
      last = std::chrono::steady_clock::now();
    }
  }
  return 0;
}
