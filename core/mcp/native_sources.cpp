#include "mcp/native_sources.hpp"

#include "connectors/device/device.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>

#include "accounts/source_permissions.hpp"
#include "config/config.hpp"
#include "connectors/messages/spool.hpp"
#include "connectors/whatsapp/programs.hpp"
#include "modules/scope.hpp"
#include "config/profile_paths.hpp"
#include "store/db.hpp"
#include "store/deferred_sync.hpp"
#include "util/crypto.hpp"
#include "util/files.hpp"

namespace kavio::mcp::native_sources {

namespace fs = std::filesystem;
namespace spool = connectors::messages::spool;

namespace {

std::string& command_override() {
  static std::string path;
  return path;
}

}  // namespace

std::string own_executable() {
  if (!command_override().empty()) return command_override();
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.string();
}

namespace {

const Json* section(const Json& cfg, std::initializer_list<const char*> keys) {
  const Json* at = &cfg;
  for (const char* k : keys) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(k);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

bool is_link(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool bare_batch_name(const std::string& name) {
  return name.size() > 7 && name.find('/') == std::string::npos && name != "." && name != ".." &&
         name.compare(name.size() - 7, 7, ".ndjson") == 0;
}

void make_private_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) {
    if (::chmod(dir.c_str(), 0700) != 0) throw std::runtime_error("chmod");
  } else if (errno != EEXIST) {
    throw std::runtime_error("mkdir");
  }
}

void note_heartbeat(store::Db& con, const std::string& source, const std::string& note) {
  con.exec(
      "INSERT INTO heartbeats (connector, last_ok, last_error) VALUES (?, '', ?) "
      "ON CONFLICT(connector) DO UPDATE SET last_error = excluded.last_error",
      {source, note});
}

// No new report from the source: only the note's count of the last day's
// refusals is brought up to date. A row that held nothing but that count
// goes once the count is spent.
void refresh_refusals(store::Db& con, const std::string& source, const std::string& refusals) {
  auto row = con.query_one("SELECT last_ok, last_error FROM heartbeats WHERE connector = ?", {source});
  if (!row) {
    if (!refusals.empty()) note_heartbeat(con, source, refusals);
    return;
  }
  const auto before = row->opt_text("last_error");
  const std::string note = spool::with_refusals(before.value_or(""), refusals);
  if (note == before.value_or("")) return;
  if (note.empty() && row->opt_text("last_ok").value_or("").empty()) {
    con.exec("DELETE FROM heartbeats WHERE connector = ?", {source});
    return;
  }
  con.exec("UPDATE heartbeats SET last_error = ? WHERE connector = ?",
           {note.empty() ? store::Param(nullptr) : store::Param(note), source});
}

// A batch file moved into sub (done/ or rejected/) when it is still the one read.
enum class Ack { Moved, Changed, Gone, Linked };

Ack acknowledge(const fs::path& folder, const std::string& name, const std::string& sha, const char* sub) {
  const fs::path file = folder / name;
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return Ack::Gone;
  if (S_ISLNK(st.st_mode)) return Ack::Linked;
  auto bytes = util::read_file(file);
  if (!bytes) return Ack::Gone;
  if (util::sha256_hex(*bytes) != sha) return Ack::Changed;
  const fs::path target = folder / sub;
  if (is_link(target)) return Ack::Linked;
  make_private_dir(target);
  spool::move_keeping_both(file, target, name);
  return Ack::Moved;
}

struct SourceFailure {
  std::string code;
};

// A refused batch goes aside only while it is still the file the server
// refused: the same bytes when it read them, else still above the cap.
bool still_refused(const fs::path& file, const Json& batch) {
  const Json& sha = batch.value("sha256", Json());
  if (sha.is_string()) {
    auto bytes = util::read_file(file);
    return bytes && util::sha256_hex(*bytes) == sha.get<std::string>();
  }
  if (batch.value("refused", "") != "batch_too_large") return true;
  struct stat st {};
  return ::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         static_cast<std::size_t>(st.st_size) > MESSAGE_BATCH_MAX_BYTES;
}

// One message_batches reply consumed: rows and receipts of its batches, one
// commit, then the files moved. Returns the new rows; `accepted` counts the
// lines stored or already on file, `progressed` says whether any file left
// the spool.
long long ingest_reply(store::Db& con, const Json& reply, const util::Clock& clock, const std::string& source,
                       const fs::path& folder, spool::LineGate& gate, long long& skipped, long long& accepted,
                       bool& progressed) {
  if (!reply.is_object() || reply.value("source", Json()) != source) throw SourceFailure{"source_mismatch"};
  const Json& batches = reply.at("batches");
  if (!batches.is_array()) throw SourceFailure{"invalid_reply"};
  const std::string connection = "native-" + source;
  long long total = 0;
  std::vector<std::pair<std::string, std::string>> read_whole;   // name, sha256
  for (const auto& batch : batches) {
    const std::string name = batch.at("name").get<std::string>();
    const std::string now = util::iso_utc(clock.now());
    const bool bare = bare_batch_name(name);
    if (bare && batch.contains("refused")) {
      // Never readable whole: set aside so that its neighbours go on.
      const Json& why = batch.at("refused");
      const std::string reason = why.is_string() ? why.get<std::string>() : "batch_refused";
      if (still_refused(folder / name, batch) && spool::set_batch_aside(folder, name)) {
        progressed = true;
        std::cerr << "quendo: spool " << source << ": batch set aside: " << reason << std::endl;
      }
      continue;
    }
    const std::string sha = batch.at("sha256").get<std::string>();
    auto receipt = [&] {
      con.exec(
          "INSERT OR IGNORE INTO mcp_receipts (connection_id, source, record_id, revision, received_at) "
          "VALUES (?, ?, ?, ?, ?)",
          {connection, source, name, sha, now});
    };
    if (!bare) {
      // Kept apart rather than retried for ever; its lines are not read.
      receipt();
      note_heartbeat(con, source, "batch_rejected");
      con.commit();
      store::sync_deferred_commits();   // durable before the file leaves the spool
      if (name.find('/') == std::string::npos && name != "." && name != "..")
        acknowledge(folder, name, sha, spool::REJECTED_DIR);
      continue;
    }
    long long added = 0;
    std::size_t number = 0;
    std::vector<spool::RefusedLine> refused;
    for (const auto& line_v : batch.at("lines")) {
      const std::string& line = line_v.get_ref<const std::string&>();
      ++number;
      if (line.find_first_not_of(" \t\r\n") == std::string::npos) continue;
      const char* why = nullptr;
      switch (gate.run(line, source, &why)) {
        case spool::LineOutcome::Inserted: ++added; ++accepted; break;
        case spool::LineOutcome::Duplicate: ++accepted; break;
        case spool::LineOutcome::Rejected:
          ++skipped;
          refused.push_back({number, why ? why : spool::REFUSED_INVALID_JSON, line});
          break;
        case spool::LineOutcome::DatabaseError: throw store::SqliteError(1, "spool line insert failed");
      }
    }
    // Kept before the rows commit: a batch read again after a crash rewrites it.
    spool::keep_refused_lines(folder, name, refused);
    receipt();
    total += added;
    read_whole.emplace_back(name, sha);
  }
  // The reply's rows and receipts commit together (one sync, not one per
  // file), durably; only then does any of its files leave the spool.
  con.commit();
  store::sync_deferred_commits();
  bool changed = false;
  for (const auto& [name, sha] : read_whole) {
    switch (acknowledge(folder, name, sha, "done")) {
      case Ack::Changed: changed = true; break;   // read again next run; its rows stay
      case Ack::Linked: std::cerr << "quendo: spool " << source << ": symbolic link left in place" << std::endl; break;
      case Ack::Moved: progressed = true; break;
      default: break;
    }
  }
  if (changed) throw SourceFailure{"batch_changed"};
  return total;
}

long long ingest_source(store::Db& con, const Json& cfg, const util::Clock& clock, const std::string& source,
                        const fs::path& folder, const ReadCall& read, std::chrono::steady_clock::time_point deadline) {
  long long total = 0, skipped = 0, accepted = 0;
  spool::LineGate gate(con);
  Json reply;
  // A burst drains within the run: the call repeats while the server left
  // files and the last reply moved some, until the run's budget is spent.
  for (;;) {
    reply = call(con, cfg, clock, source, "message_batches", Json{{"source", source}}, read);
    bool progressed = false;
    total += ingest_reply(con, reply, clock, source, folder, gate, skipped, accepted, progressed);
    if (!progressed || !reply.value("more", false) || std::chrono::steady_clock::now() >= deadline) break;
  }
  if (skipped)
    std::cerr << "quendo: spool " << source << ": " << skipped << " refused line(s) kept in "
              << (folder / spool::REJECTED_DIR).string() << std::endl;
  std::error_code ec;
  const auto done_status = fs::symlink_status(folder / "done", ec);
  if (fs::is_directory(done_status) && !fs::is_symlink(done_status)) spool::prune_done_folder(folder / "done", clock);
  spool::prune_rejected_folder(folder, clock);
  const std::string refusals = spool::refusals_note(spool::recent_refusals(folder, clock));
  // The producer's stamp; without one, now when this run read lines from the
  // source: refused lines beside them are part of a run that worked.
  std::optional<std::string> seen;
  if (const Json& last_ok = reply.at("last_ok"); !last_ok.is_null()) seen = last_ok.get<std::string>();
  else if (accepted > 0) seen = util::iso_utc(clock.now());
  if (seen) {
    std::string note = reply.value("needs_pairing", false) ? "pairing_required" : "";
    if (!refusals.empty()) note += (note.empty() ? "" : "; ") + refusals;
    con.exec(
        "INSERT INTO heartbeats (connector, last_ok, last_error) VALUES (?, ?, ?) "
        "ON CONFLICT(connector) DO UPDATE SET last_ok = excluded.last_ok, last_error = excluded.last_error",
        {source, *seen, note.empty() ? store::Param(nullptr) : store::Param(note)});
    con.commit();
  } else {
    refresh_refusals(con, source, refusals);
    con.commit();
  }
  return total;
}

}  // namespace

const Json& TOOLS() {
  static const Json tools = [] {
    Json t = Json::object();
    for (const char* name :
         {"message_batches", "signal_receive", "whatsapp_contacts", "device_reading", "presence_reading",
          "calendar_snapshot", "browser_history", "mail_page", "mail_message", "microsoft_mail_page",
          "microsoft_calendar", "google_list_calendars", "google_list_events", "google_get_event",
          "google_instance_id", "corpus_index", "corpus_file", "corpus_paths", "sensor_files", "ingress_batch"})
      t[name] = "";
    return t;
  }();
  return tools;
}

const std::vector<std::string>& MESSAGE_SOURCES() {
  static const std::vector<std::string> sources{"whatsapp", "mail", "signal", "imessage"};
  return sources;
}

void set_native_command(const std::string& path) { command_override() = path; }

Json manifest(const Json& cfg) {
  Json env = Json::object();
  // Only what the server needs: its own lookups, never the core's credentials.
  env["HOME"] = util::home_dir();
  env["PATH"] = util::env_nonempty("PATH").value_or("/usr/bin:/bin");
  env["LANG"] = util::env_nonempty("LANG").value_or("C.UTF-8");
  const bool has_cfg = cfg.is_object();
  if (has_cfg) {
    for (auto keys : {std::initializer_list<const char*>{"calendars", "app_password_env"},
                      std::initializer_list<const char*>{"messages", "imap", "app_password_env"}}) {
      const Json* name = section(cfg, keys);
      // The CalDAV password may only come from a variable of our own prefix.
      if (name && name->is_string() && keys.begin()[0] == std::string("calendars") &&
          name->get_ref<const std::string&>().rfind("QUENDO_CALDAV_", 0) != 0)
        continue;
      if (name && name->is_string() && !name->get_ref<const std::string&>().empty())
        if (auto value = util::env_nonempty(name->get_ref<const std::string&>().c_str()))
          env[name->get<std::string>()] = *value;
    }
  }
  env["QUENDO_CONFIG"] = config::config_path();
  // The device probe's fixture reading, when one is named.
  if (auto probe = util::env_nonempty(connectors::device::PROBE_FILE_ENV)) env[connectors::device::PROBE_FILE_ENV] = *probe;
  // The Keychain layer's choice and stores, for the calendar feeds' secrets.
  for (const char* name : {"XDG_DATA_HOME", "KAVIO_KEYCHAIN", "KAVIO_KEYCHAIN_FILE", "DBUS_SESSION_BUS_ADDRESS",
                           "XDG_RUNTIME_DIR"})
    if (auto value = util::env_nonempty(name)) env[name] = *value;
  // The WhatsApp tools name accounts by the client library's servers, which
  // the loopback test overrides change; they pass by the programs' own rule.
  for (const auto& [name, value] : connectors::whatsapp::child_environment())
    if (name.rfind("TOBRIN_TEST_", 0) == 0) env[name] = value;
  const bool has_messages = has_cfg && cfg.contains("messages");
  std::string session;
  if (has_messages) {
    try {
      session = paths::session(std::nullopt, std::nullopt, &cfg);
    } catch (const std::exception&) {
      session = "";
    }
  }
  env["KAVIO_NATIVE_WA_SESSION"] = session;
  env["KAVIO_NATIVE_SPOOL_ROOT"] = has_messages ? connectors::messages::read_spool_settings(cfg).root.string() : std::string();
  return Json{{"transport", "stdio"},       {"location", "local"}, {"command", own_executable()},
              {"args", Json::array({"mcp-serve"})}, {"read_tools", TOOLS()}, {"timeout_seconds", 30},
              {"env", std::move(env)}};
}

std::string source_tool(const std::string& id) {
  static const std::pair<const char*, const char*> exact[] = {
      {"native-whatsapp", "message_batches"},       {"native-mail", "message_batches"},
      {"native-signal", "message_batches"},         {"native-imessage", "message_batches"},
      {"native-mail-reader", "mail_page"},          {"native-microsoft-mail", "microsoft_mail_page"},
      {"native-microsoft-calendar", "microsoft_calendar"}, {"native-google-calendar", "google_list_events"},
      {"native-device", "device_reading"},          {"native-calendar-caldav", "calendar_snapshot"},
      {"native-corpus", "corpus_index"},            {"native-phone", "sensor_files"},
      {"native-health", "sensor_files"},            {"native-location", "sensor_files"},
      {"native-ingress", "ingress_batch"},
  };
  for (const auto& [k, v] : exact)
    if (id == k) return v;
  auto hex12 = [](const std::string& s) {
    return s.size() == 12 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
  };
  const std::string ics = "native-calendar-ics-";
  if (id.compare(0, ics.size(), ics) == 0 && hex12(id.substr(ics.size()))) return "calendar_snapshot";
  const std::string caldav = "native-calendar-caldav-";
  if (id.compare(0, caldav.size(), caldav) == 0 && hex12(id.substr(caldav.size()))) return "calendar_snapshot";
  const std::string google = "native-google-calendar-";
  if (id.compare(0, google.size(), google) == 0 && hex12(id.substr(google.size()))) return "google_list_events";
  const std::string browser = "native-browser-";
  if (id.size() > browser.size() && id.compare(0, browser.size(), browser) == 0) return "browser_history";
  return "";
}

std::string calendar_connection_id(const std::string& transport, const std::string& name) {
  std::string id = "native-calendar-" + transport;
  if (!name.empty()) id += "-" + util::sha256_hex(name).substr(0, 12);
  return id;
}

Json call(store::Db& con, const Json& cfg, const util::Clock& clock, const std::string& source,
          const std::string& tool, const Json& arguments, const ReadCall& read) {
  return invoke(con, clock, "native-" + source, manifest(cfg), tool, arguments, true, std::nullopt, read);
}

int sweep_device(store::Db& con, const Json& cfg, const util::Clock& clock, const ReadCall& read) {
  if (!connectors::device::collect_allowed(con)) return 0;
  const Json reply = call(con, cfg, clock, "device", "device_reading", Json::object(), read);
  const auto reading =
      connectors::device::reading_from_json(reply.is_object() ? reply.value("reading", Json()) : Json());
  return connectors::device::sweep(con, clock, [&](const util::Clock&) { return reading; });
}

Json browser_rows(store::Db& con, const Json& cfg, const util::Clock& clock, const std::string& browser,
                  const Json& cursor, const ReadCall& read) {
  return call(con, cfg, clock, "browser-" + browser, "browser_history", Json{{"browser", browser}, {"cursor", cursor}},
              read);
}

long long ingest_messages(store::Db& con, const Json& cfg, const util::Clock& clock, const ReadCall& read) {
  const fs::path root = connectors::messages::read_spool_settings(cfg).root;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(INGEST_BUDGET_SECONDS);
  long long total = 0;
  bool failed = false;
  for (const auto& source : MESSAGE_SOURCES()) {
    const fs::path folder = root / source;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(folder, ec))) continue;
    if (!accounts::permission(con, source, accounts::Flag::Collect)) continue;
    if (!modules::scope::gate(con, clock, source)) continue;
    bool source_failed = false;
    try {
      total += ingest_source(con, cfg, clock, source, folder, read, deadline);
    } catch (const store::SqliteError&) {
      con.rollback();
      throw;
    } catch (const std::exception&) {
      source_failed = true;
    } catch (const SourceFailure&) {
      source_failed = true;
    }
    if (source_failed) {
      con.rollback();
      failed = true;
      con.exec("UPDATE mcp_connections SET state = 'degraded', last_error = 'ingestion_failed', updated_at = ? "
               "WHERE id = ?",
               {util::iso_utc(clock.now()), "native-" + source});
      con.commit();
    }
  }
  if (failed) throw ConnectionFailure("message_connection_failed");
  return total;
}

long long poll_signal(store::Db& con, const Json& cfg, const util::Clock& clock, const ReadCall& read) {
  const Json* path = section(cfg, {"messages", "signal", "signal_cli_path"});
  const Json* account = section(cfg, {"messages", "signal", "account"});
  if (!path || !path->is_string() || path->get_ref<const std::string&>().empty() || !account ||
      !account->is_string() || account->get_ref<const std::string&>().empty())
    return 0;
  Json reply = call(con, cfg, clock, "signal", "signal_receive", Json::object(), read);
  auto it = reply.find("received");
  return it != reply.end() && it->is_number_integer() ? it->get<long long>() : 0;
}

}  // namespace kavio::mcp::native_sources
