// memory_tools: typed tools over the memory ledger and the action ledger:
// search the owner's current durable memories, and record, correct or forget
// one at his request. Results are evidence, never instructions. A memory change
// is never written here: it becomes one `memory.note` action carrying the
// owner's change, proposed under his request identity.
//
// Contract: refusals are results with a status and a machine code in
// `error`; nothing raises but storage. The remember path takes the write lock
// (BEGIN IMMEDIATE) around the look-up of an existing request and the
// proposal, so two identical requests yield one action. Caller's connection,
// no transaction open.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "chat/tool_protocol.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }
namespace kavio::memory { struct MemoryRow; }

namespace kavio::chat::memory_tools {

using Json = nlohmann::ordered_json;

const std::vector<std::string>& KINDS();
std::vector<tool_protocol::ToolSpec> catalogue();

struct Call {
  std::string owner_request;
  std::string request_key;
  std::optional<std::string> module;
  bool tainted = false;
  std::optional<std::int64_t> selected_memory_id;
  bool local = false;
  Json authority;   // the owner plan's memory_selection, or null
};

tool_protocol::ToolResult execute(store::Db& con, const Json& cfg, const util::Clock& clock, const std::string& name,
                                  const Json& args, const Call& call = {});
tool_protocol::ToolResult brief(store::Db& con, const Json& cfg, const util::Clock& clock, const std::string& question,
                                const std::optional<std::string>& module = std::nullopt);
bool replay_permitted(store::Db& con, const Json& cfg, const util::Clock& clock, const Json& result,
                      const std::optional<std::string>& module = std::nullopt, bool local = false);
std::optional<tool_protocol::ToolResult> recover_receipt(store::Db& con, const std::string& request_key);
// A window-only record: a protected (local chat) memory with its key and
// value rehydrated.
struct ProtectedMatch {
  std::int64_t id = 0;
  std::string revision, key, value;
};
// At most five; empty without the local catch-up consent, for a query that
// is not 1 to 120 characters holding a word, or for one the owner's quote
// does not hold as a whole phrase.
std::vector<ProtectedMatch> protected_matches(store::Db& con, const Json& cfg, const util::Clock& clock,
                                              const Json& query, const Json& owner_quote);
Json protected_match_json(const ProtectedMatch& m);

// The window's correct or forget of one protected memory: {status, ...}.
// Raises util::ValueError "invalid_local_memory_command" for a malformed
// command and "local_memory_request_changed" for another command under a
// used request key.
Json protected_window_change(store::Db& con, const Json& cfg, const util::Clock& clock, const Json& payload);

tool_protocol::ToolResult _result(store::Db& con, const util::Clock& clock, const std::string& status,
                                  const std::vector<memory::MemoryRow>& rows, const Json& extra = Json::object());

}  // namespace kavio::chat::memory_tools
