// Handlers of the native sources server, one source file each. Every handler
// takes the call's arguments and returns the structured result, or throws
// ToolRefusal with its fixed text. Handlers keep no state between calls: the
// configuration and the spool root are read afresh each time.
#pragma once

#include "mcp/server.hpp"

namespace kavio::mcp::native_server::handlers {

Json message_batches(const Json& args);
Json signal_receive(const Json& args);
Json whatsapp_contacts(const Json& args);
Json calendar_snapshot(const Json& args);
Json ingress_batch(const Json& args);
Json sensor_files(const Json& args);
Json mail_page(const Json& args);
Json mail_message(const Json& args);
Json google_list_calendars(const Json& args);
Json google_list_events(const Json& args);
Json microsoft_mail_page(const Json& args);
Json microsoft_calendar(const Json& args);
Json google_get_event(const Json& args);
Json google_instance_id(const Json& args);
Json device_reading(const Json& args);
Json presence_reading(const Json& args);
Json browser_history(const Json& args);
Json corpus_index(const Json& args);
Json corpus_file(const Json& args);
Json corpus_paths(const Json& args);

}  // namespace kavio::mcp::native_server::handlers
