#include "mcp/native/registry.hpp"

#include <stdexcept>
#include <utility>

#include "mcp/native/handlers.hpp"
#include "mcp/native_tools.hpp"

namespace kavio::mcp::native_server {

namespace {

struct Binding {
  const char* name;
  Json (*call)(const Json&);
};

// One line per built tool; the others keep the listing's "not built" reply.
constexpr Binding BUILT[] = {
    {"message_batches", handlers::message_batches},
    {"signal_receive", handlers::signal_receive},
    {"whatsapp_contacts", handlers::whatsapp_contacts},
    {"calendar_snapshot", handlers::calendar_snapshot},
    {"ingress_batch", handlers::ingress_batch},
    {"sensor_files", handlers::sensor_files},
    {"mail_page", handlers::mail_page},
    {"mail_message", handlers::mail_message},
    {"google_list_calendars", handlers::google_list_calendars},
    {"google_list_events", handlers::google_list_events},
    {"google_get_event", handlers::google_get_event},
    {"google_instance_id", handlers::google_instance_id},
    {"device_reading", handlers::device_reading},
    {"presence_reading", handlers::presence_reading},
    {"browser_history", handlers::browser_history},
    {"corpus_index", handlers::corpus_index},
    {"corpus_file", handlers::corpus_file},
    {"corpus_paths", handlers::corpus_paths},
    {"microsoft_mail_page", handlers::microsoft_mail_page},
    {"microsoft_calendar", handlers::microsoft_calendar},
};

}  // namespace

std::vector<ServerTool> served_tools() {
  auto tools = tool_list();
  for (const auto& b : BUILT) {
    bool found = false;
    for (auto& t : tools)
      if (t.name == b.name) {
        t.call = b.call;
        found = true;
      }
    if (!found) throw std::logic_error(std::string("handler for an unlisted tool: ") + b.name);
  }
  return tools;
}

}  // namespace kavio::mcp::native_server
