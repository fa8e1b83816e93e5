/*
 * Runs an external command once and turns each line of its JSON output into a spool record.
 * poll_signal checks the settings first, then hands the argument list and a three-variable
 * environment to the runner, splits the output at newlines and passes each line to parse_envelope.
 * Lines that yield a record go to the spool as one write_batch call; a good run without records
 * only stamps the heartbeat. Nothing is stored in the database here: the batches are picked up by
 * the spool reader.
 */
#include "connectors/messages/signal.hpp"

#include <sys/stat.h>

#include <iostream>

#include <nlohmann/json.hpp>

#include "connectors/messages/spool.hpp"
#include "privacy/text.hpp"
#include "util/files.hpp"
#include "util/json_text.hpp"
#include "util/json_values.hpp"
#include "util/strict_json.hpp"

namespace kavio::connectors::messages::signal {

using nlohmann::ordered_json;

namespace {

// The text under a key of the Signal settings, its Unicode white space stripped.
std::string setting(const ordered_json& cfg, const char* key) {
  return privacy::strip(util::text_at(cfg, {"messages", "signal", key}));
}

// The only environment signal-cli sees.
std::map<std::string, std::string> minimal_environment() {
  std::map<std::string, std::string> env;
  env["HOME"] = util::home_dir();
  env["PATH"] = util::env_nonempty("PATH").value_or("/usr/bin:/bin");
  env["LANG"] = util::env_nonempty("LANG").value_or("C.UTF-8");
  return env;
}

// The pointer points into obj, so it must not outlive it. A value that is no object gives null
// too, which lets parse_envelope walk down without testing that first.
const ordered_json* member(const ordered_json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// The time-out is asked first because a timed-out run also carries an exit code (124 in the
// tests), which would otherwise be reported as a plain exit status.
std::string failure_of(const util::ProcessResult& r) {
  if (r.timed_out) return "signal-cli timed out after 120 s";
  if (r.exit_code == 127) return "signal-cli could not be started";
  return "signal-cli exited with status " + std::to_string(r.exit_code);
}

}  // namespace

std::map<std::string, std::string> cli_environment() { return minimal_environment(); }

std::vector<std::string> receive_argv(const std::string& path, const std::string& account) {
  return {path, "-a", account, "-o", "json", "receive", "--timeout", "5"};
}

// Each missing or mistyped part ends in none, not in an error, so receipts, typing notices and
// stray output lines are passed over while the rest of the output is still read.
std::optional<ordered_json> parse_envelope(const std::string& raw) {
  const std::string line = privacy::strip(raw);
  if (line.empty()) return std::nullopt;
  auto parsed = util::try_parse_strict_json(line, nullptr, 64);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const ordered_json* env = member(*parsed, "envelope");
  if (!env || !env->is_object()) return std::nullopt;
  const ordered_json* data = member(*env, "dataMessage");
  if (!data || !data->is_object()) return std::nullopt;
  const ordered_json* message = member(*data, "message");
  if (!message || !message->is_string() || message->get<std::string>().empty()) return std::nullopt;
  const ordered_json* number = member(*env, "sourceNumber");
  if (!number || !number->is_string() || number->get<std::string>().empty()) return std::nullopt;
  const ordered_json* stamp = member(*env, "timestamp");
  if (!stamp || !stamp->is_number_integer()) return std::nullopt;
  const std::int64_t ms = stamp->get<std::int64_t>();
  const std::string sender = number->get<std::string>();
  // A direct message uses the sender's number as its chat; a non-empty text groupId replaces it,
  // so that all senders of a group share one chat_id.
  std::string chat = sender;
  if (const ordered_json* group = member(*data, "groupInfo"))
    if (const ordered_json* id = member(*group, "groupId"); id && id->is_string() && !id->get<std::string>().empty())
      chat = id->get<std::string>();
  const util::Instant at{std::chrono::milliseconds(ms)};
  ordered_json rec = ordered_json::object();
  rec["source"] = "signal";
  // Number and milliseconds together form the key the spool's insert finds duplicates by:
  // "+4915111111" at 1772366400123 gives "+4915111111:1772366400123". Changing the form would make
  // known messages look new.
  rec["source_record_id"] = sender + ":" + std::to_string(ms);
  rec["chat_id"] = chat;
  rec["sender_raw"] = sender;
  rec["ts"] = util::iso_utc(at);
  rec["body"] = message->get<std::string>();
  rec["is_from_me"] = false;
  rec["attachments_meta"] = ordered_json::array();
  return rec;
}

long long poll_signal(store::Db& con, const ordered_json& cfg, const util::Clock& clock, const Runner& runner) {
  (void)con;
  (void)clock;
  try {
    const std::string path = util::expand_user(setting(cfg, "signal_cli_path"));
    const std::string account = setting(cfg, "account");
    if (path.empty() || account.empty()) return 0;
    struct stat st {};
    // stat follows links, so a link to the program is accepted, while a folder or a missing path
    // ends in silence.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    util::ProcessOptions options;
    options.env = minimal_environment();
    options.timeout = RECEIVE_TIMEOUT;
    options.own_process_group = true;
    const util::ProcessResult r = runner(receive_argv(path, account), options);
    // Thrown before the output is looked at, so a failed run spools none of its lines; the catch
    // below turns it into one line and 0.
    if (r.timed_out || r.exit_code != 0) throw std::runtime_error(failure_of(r));
    std::vector<ordered_json> records;
    std::size_t start = 0;
    while (start < r.output.size()) {
      std::size_t end = r.output.find('\n', start);
      // A last line without a newline still counts as a line.
      if (end == std::string::npos) end = r.output.size();
      if (auto rec = parse_envelope(r.output.substr(start, end - start))) records.push_back(std::move(*rec));
      start = end + 1;
    }
    if (records.empty()) {
      spool::touch_heartbeat(read_spool_settings(cfg), "signal");
    } else {
      spool::write_batch(read_spool_settings(cfg), "signal", records);
    }
    return static_cast<long long>(records.size());
  } catch (const std::exception& e) {
    std::cerr << "quendo: signal poll failed: " << e.what() << std::endl;
    return 0;
  }
}

}  // namespace kavio::connectors::messages::signal
