#include "assistant/context.hpp"

#include <algorithm>

#include "chat/grants.hpp"
#include "chat/read_tools.hpp"
#include "llm/caretaker_judgement.hpp"
#include "store/db.hpp"

namespace kavio::assistant::context {

using nlohmann::ordered_json;

namespace {

constexpr const char* CONTEXT_INTERPRETATION =
    "Automatic assessments and cancelled proposals are revisable model decisions, not evidence that the owner "
    "dismissed the matter; read attributed owner instructions and current sources before concluding so.";

ordered_json context_denied(const char* reason) { return {{"status", "permission_denied"}, {"reason", reason}}; }

// The node's newest eight cases and how to read them.
ordered_json context_decision_provenance(store::Db& con, std::int64_t node_id) {
  ordered_json history = ordered_json::array();
  for (const auto& r : con.query("SELECT id, state, source_reason, result FROM responsibilities"
                                 " WHERE source_node_id = ? ORDER BY updated_at DESC, id DESC LIMIT 8",
                                 {node_id})) {
    ordered_json reason = nullptr;
    if (const auto text = r.opt_text("result")) {
      const auto parsed = ordered_json::parse(*text, nullptr, false);
      if (parsed.is_object() && parsed.contains("reason")) reason = parsed["reason"];
    }
    const std::string state = r.get_text("state");
    history.push_back({{"responsibility_id", r.get_int("id")},
                       {"state", state},
                       {"trigger", r.get_text("source_reason")},
                       {"outcome_reason", reason},
                       {"automatic_cancellation", state == "cancelled" && reason == "engagement_not_warranted"}});
  }
  return {{"history", history}, {"interpretation", CONTEXT_INTERPRETATION}};
}

}  // namespace

const std::vector<std::string>& BACKGROUND_READ_TOOLS() {
  static const std::vector<std::string> names = [] {
    static const std::vector<std::string> offered = {"source_read",    "thread_read",     "graph_follow",
                                                     "graph_search",   "context_today",   "source_search",
                                                     "thread_search",  "work_receipts",   "preference_read",
                                                     "preference_search", "capabilities_inspect"};
    std::vector<std::string> ordered;
    for (const auto& spec : chat::read_tools::catalogue())
      if (std::find(offered.begin(), offered.end(), spec.name) != offered.end()) ordered.push_back(spec.name);
    return ordered;
  }();
  return names;
}

bool proactive_refs_allowed(store::Db& con, const std::vector<std::string>& refs, const util::Clock* clock) {
  return chat::grants::_refs_allowed(chat::grants::proactive_view(con), refs, std::nullopt, clock);
}

void install_caretaker_check() {
  llm::caretaker::set_proactive_reads_check(
      [](store::Db& con, const std::vector<std::string>& refs, const util::Clock* clock) {
        return proactive_refs_allowed(con, refs, clock);
      });
}

ordered_json read(store::Db& con, const ordered_json& cfg, const util::Clock& clock, std::string_view name,
                  const ordered_json& args) {
  if (!chat::grants::_remote(cfg)) return context_denied("current_private_text_consent_required");
  const auto& offered = BACKGROUND_READ_TOOLS();
  if (std::find(offered.begin(), offered.end(), name) == offered.end())
    return {{"status", "invalid_arguments"}, {"data", nullptr}, {"evidence_refs", ordered_json::array()},
            {"untrusted", true}, {"error", "unknown_tool"}};
  const auto view = chat::grants::proactive_view(con);
  ordered_json result = chat::read_tools::execute(view, cfg, clock, name, args);
  ordered_json refs = result.contains("evidence_refs") ? result["evidence_refs"] : ordered_json::array();
  if (name == "capabilities_inspect" && refs == ordered_json::array({"capabilities:snapshot"})) {
    // A capabilities snapshot grounds nothing.
    result["evidence_refs"] = ordered_json::array();
    result["metadata_ref"] = "capabilities:snapshot";
    refs = ordered_json::array();
  }
  if (refs.is_array() && !refs.empty()) {
    try {
      if (!chat::grants::_refs_allowed(view, refs, std::nullopt, &clock)) return context_denied("background_source_permission");
    } catch (const store::SqliteError&) {
      return {{"status", "unavailable"}, {"data", nullptr}, {"evidence_refs", ordered_json::array()},
              {"untrusted", true}, {"error", chat::read_tools::STORAGE_UNAVAILABLE}};
    }
  }
  if ((name == "thread_read" || name == "work_receipts") && result.value("status", std::string()) == "ok") {
    try {
      result["work_decision_provenance"] = context_decision_provenance(con, args.at("node_id").get<std::int64_t>());
    } catch (const store::SqliteError&) {
      return {{"status", "unavailable"}, {"data", nullptr}, {"evidence_refs", ordered_json::array()},
              {"untrusted", true}, {"error", chat::read_tools::STORAGE_UNAVAILABLE}};
    }
  }
  return result;
}

}  // namespace kavio::assistant::context
