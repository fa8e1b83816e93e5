/*
 * Runs the configured Signal program once and stores the messages it prints in the signal spool.
 * Its output is split into lines, parse_envelope turns them into records, and these are written as
 * one batch. A run without records only touches the heartbeat. Nothing is written when the program
 * is missing, times out or fails.
 */
#include <sys/stat.h>

#include <string>
#include <vector>

#include "connectors/messages/signal.hpp"
#include "connectors/messages/spool.hpp"
#include "mcp/native/context.hpp"
#include "mcp/native/handlers.hpp"
#include "util/files.hpp"
#include "util/json_values.hpp"
#include "util/process.hpp"

namespace kavio::mcp::native_server::handlers {

namespace signal = connectors::messages::signal;
namespace spool = connectors::messages::spool;

namespace {

}  // namespace

Json signal_receive(const Json&) {
  Json cfg = call_config();
  const std::string path = util::expand_user(util::text_at(cfg, {"messages", "signal", "signal_cli_path"}));
  const std::string account = util::text_at(cfg, {"messages", "signal", "account"});
  struct stat st {};
  // Missing settings or a missing program are a normal answer, not a refusal. stat follows links,
  // so a link to the program is accepted.
  if (path.empty() || account.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return Json{{"received", 0}, {"configured", false}};

  util::ProcessOptions options;
  options.env = std::map<std::string, std::string>{{"HOME", util::home_dir()},
                                                   {"PATH", util::env_nonempty("PATH").value_or("/usr/bin:/bin")},
                                                   {"LANG", util::env_nonempty("LANG").value_or("C.UTF-8")}};
  options.timeout = signal::RECEIVE_TIMEOUT;
  options.own_process_group = true;
  const auto r = util::run_process(signal::receive_argv(path, account), options);
  // Both tests come before parsing, so the output of a failed run is dropped and the heartbeat is
  // left alone.
  if (r.timed_out) throw ToolRefusal("Signal receive timed out");
  if (r.exit_code != 0) throw ToolRefusal("Signal receive failed");

  std::vector<Json> records;
  std::size_t start = 0;
  while (start < r.output.size()) {
    std::size_t end = r.output.find('\n', start);
    if (end == std::string::npos) end = r.output.size();
    // Lines that give no record are skipped, so "received" counts records and not lines.
    if (auto rec = signal::parse_envelope(r.output.substr(start, end - start))) records.push_back(std::move(*rec));
    start = end + 1;
  }
  // The batch writer works under messages.spool_dir; the server's root may differ.
  cfg["messages"]["spool_dir"] = spool_root(cfg).string();
  // A quiet run still leaves a sign of success, which message_batches reports as last_ok.
  if (records.empty())
    spool::touch_heartbeat(connectors::messages::read_spool_settings(cfg), "signal");
  else
    spool::write_batch(connectors::messages::read_spool_settings(cfg), "signal", records);
  return Json{{"received", records.size()}, {"configured", true}};
}

}  // namespace kavio::mcp::native_server::handlers
