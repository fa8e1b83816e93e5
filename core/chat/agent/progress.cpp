/*
 * Turns a run's status and its steps into the single line the window shows. A stopped or finished
 * status decides the line at once; otherwise the newest step still at intent picks a label from
 * the table, and a general phrase covers the rest.
 */
#include "chat/agent/progress.hpp"

namespace kavio::chat::progress {

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid. Names must match the tool names exactly.
const std::vector<std::pair<std::string, std::string>>& _LABELS() {
  static const std::vector<std::pair<std::string, std::string>> labels = {
      {"memory_search", "Looking up what I remember"},
      {"memory_brief", "Checking relevant memories"},
      {"memory_remember", "Saving your memory change"},
      {"conversation_context", "Looking back through our conversation"},
      {"graph_search", "Looking up what I know"},
      {"graph_follow", "Checking related information"},
      {"source_search", "Finding the relevant source"},
      {"source_read", "Reading the selected source"},
      {"general_search", "Finding relevant information"},
      {"general_read", "Reading the selected information"},
      {"thread_search", "Finding the right thread"},
      {"thread_read", "Reading the thread"},
      {"plan_prepare", "Preparing your plan"},
      {"plan_compose", "Putting your day together"},
      {"plan_publish", "Adding your plan to the calendar"},
      {"plan_read", "Checking your saved plan"},
      {"plan_revise", "Updating your plan"},
      {"plan_undo", "Undoing the plan change"},
      {"calendar_create", "Adding the calendar entry"},
      {"calendar_update", "Updating the calendar entry"},
      {"calendar_cancel", "Requesting the calendar cancellation"},
      {"calendar_verify", "Checking the calendar result"},
      {"calendar_resolve_time", "Checking the date and time"},
      {"general_time", "Checking the timing"},
      {"web_search", "Searching public sources"},
      {"web_read", "Reading the public page"},
      {"work_prepare", "Preparing the work"},
      {"work_status", "Checking your saved work"},
      {"work_park", "Saving the work for later"},
      {"work_resume", "Resuming the saved work"},
  };
  return labels;
}

std::string tool_label(const std::string& name) {
  for (const auto& [tool, label] : _LABELS())
    if (tool == name) return label;
  return "Working on your request";
}

// For a status not named below, such as "running", the steps decide. With graph_search completed
// and web_read at intent the line is "Reading the public page…".
std::string progress_words(const std::string& status, const nlohmann::ordered_json& steps,
                           const std::optional<std::string>& completed_update) {
  if (status == "waiting") return "Paused. Your progress is saved.";
  if (status == "cancelled" || status == "interrupted") return "Stopped. Any saved work is still available.";
  if (status == "failed") return "This turn could not finish. Any saved work is still available.";
  if (status == "finished") return completed_update ? *completed_update : std::string("Finished.");
  const bool any = steps.is_array() && !steps.empty();
  if (any)
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
      // Searches from the newest step back, so with two open intents the later one is shown.
      if (!it->is_object()) continue;
      const auto result = it->find("result");
      // A null result counts as missing here; the status test below is what rules out a completed
      // step whose result is null.
      if (result != it->end() && !result->is_null()) continue;
      if (it->value("status", std::string()) != "intent") continue;
      const auto name = it->find("name");
      // A missing name becomes empty text, which gets the fallback label.
      return tool_label(name != it->end() && name->is_string() ? name->get<std::string>() : std::string()) + "\u2026";
    }
  // Reached with no open intent: either there are steps, all passed over, or none yet.
  return any ? "Considering what I found\u2026" : "Thinking through your request\u2026";
}

}  // namespace kavio::chat::progress
