/*
 * Resolves the configuration, the spool root and text arguments for native tool calls, keeping
 * nothing here between calls.
 */
#include "mcp/native/context.hpp"

#include "config/config.hpp"
#include "connectors/messages/spool.hpp"
#include "util/files.hpp"
#include "util/json_values.hpp"

namespace kavio::mcp::native_server {

Json call_config() { return config::load_config(); }

std::filesystem::path spool_root(const Json& cfg) {
  if (auto env = util::env_nonempty("KAVIO_NATIVE_SPOOL_ROOT")) return util::expand_user(*env);
  return connectors::messages::read_spool_settings(cfg).root;
}

std::filesystem::path spool_root() {
  // Tested before the configuration is loaded, so a configuration that fails to load cannot stop a
  // call whose root the environment names.
  if (auto env = util::env_nonempty("KAVIO_NATIVE_SPOOL_ROOT")) return util::expand_user(*env);
  return spool_root(call_config());
}

const std::string& text_arg(const Json& args, const char* name, const char* refusal) {
  return util::required_text(args, name, [&] { throw ToolRefusal(refusal); });
}

}  // namespace kavio::mcp::native_server
