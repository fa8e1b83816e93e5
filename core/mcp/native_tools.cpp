/*
 * Builds a fixed catalogue of tool definitions as plain data: small helpers produce JSON Schema
 * fragments, object_schema joins them into one argument schema, and tool wraps that with its
 * localized texts, the shared annotations and a placeholder handler. tool_list is the only way in
 * from outside, and it builds the list afresh on each call, so a caller may change its copy.
 * Nothing here reads a source or checks arguments; a call to an entry left as built ends in a
 * ToolRefusal.
 */
#include "mcp/native_tools.hpp"

#include <optional>
#include <string>

#include "words/platform_words.hpp"

namespace kavio::mcp::native_server {

namespace {

// One argument of a tool, as a row in the tables below. The required flag and a default inside the
// schema are independent: nothing here derives one from the other, so each row must keep them
// consistent by hand.
struct Arg {
  const char* name;
  Json schema;
  bool required;
};

// Splits the rows into a properties map and a list of required names. For message_batches, source
// is marked true and limit false, so both land in properties while required becomes ["source"].
// Unknown argument names are not ruled out, since additionalProperties is never set.
Json object_schema(std::initializer_list<Arg> args) {
  Json properties = Json::object();
  Json required = Json::array();
  for (const auto& a : args) {
    properties[a.name] = a.schema;
    if (a.required) required.push_back(a.name);
  }
  Json s = {{"type", "object"}, {"properties", std::move(properties)}};
  // The key is left out altogether when no argument is required, so a tool without arguments
  // yields just {"type":"object","properties":{}}.
  if (!required.empty()) s["required"] = std::move(required);
  return s;
}

Json type(const char* t) { return Json{{"type", t}}; }
// The default is only advertised to the client here. A handler that receives no value has to apply
// the same one itself, so a change to the number in the list must be matched there.
Json type_default(const char* t, Json d) { return Json{{"type", t}, {"default", std::move(d)}}; }
// Accepts the given type or an explicit null, with null as the default. nullable("number") gives
// {"anyOf":[{"type":"number"},{"type":"null"}],"default":null}, as used for the browser_history
// cursor.
Json nullable(const char* t) { return Json{{"anyOf", Json::array({type(t), type("null")})}, {"default", nullptr}}; }
Json text_list() { return Json{{"type", "array"}, {"items", type("string")}}; }

// Each entry passes through here, which is what gives them all the same annotations and the same
// starting handler. A tool that must not be announced as read-only cannot be added through this
// helper unchanged.
ServerTool tool(const char* name, const char* title, std::optional<std::string> description, Json schema) {
  ServerTool t;
  t.name = name;
  // Titles and descriptions name this platform's computer: the owner reads them in Settings.
  t.title = platform::words::localize(title);
  // An absent description stays absent and does not become an empty string; the two Microsoft
  // tools rely on this.
  if (description) description = platform::words::localize(std::move(*description));
  t.description = std::move(description);
  t.input_schema = std::move(schema);
  t.annotations = read_only_annotations();
  // The stub ignores its arguments and throws when called, not when the list is built. Being one
  // lambda expression, it has the same closure type in every entry, and the test compares that
  // type to find tools whose stub was never replaced.
  t.call = [](const Json&) -> Json { throw ToolRefusal(NOT_BUILT); };
  return t;
}

}  // namespace

// The order of the entries is the listing order, and the tests pin the count of 20 along with the
// first and last names. Adding, removing or moving an entry at either end means updating them, and
// the served list has to follow the same order.
std::vector<ServerTool> tool_list() {
  // One empty schema shared by the tools that take no arguments; each entry gets its own copy,
  // because tool takes the schema by value.
  const Json none = object_schema({});
  return {
      tool("message_batches", "Read incoming messages", "Read new messages from a connected messaging or email source.",
           object_schema({{"source", type("string"), true}, {"limit", type_default("integer", 16), false}})),
      tool("signal_receive", "Receive Signal messages",
           "Receive incoming Signal messages into a durable local spool; never sends.", none),
      tool("whatsapp_contacts", "Read WhatsApp contact labels",
           "Read contact names and LID mappings from the configured local session store.", none),
      tool("device_reading", "Read Mac activity", "Read the active application, time since input and screen lock state.",
           none),
      tool("presence_reading", "Read Mac availability sensors", "Read only the Mac screen-lock and audio-active categories.",
           none),
      tool("calendar_snapshot", "Read calendar entries", "Read entries from a connected calendar within a date range.",
           object_schema({{"transport", type("string"), true},
                          {"start", type("string"), true},
                          {"end", type("string"), true},
                          {"name", type_default("string", ""), false}})),
      tool("browser_history", "Read browsing history", "Read new visits from a connected browser profile.",
           object_schema({{"browser", type("string"), true}, {"cursor", nullable("number"), false}})),
      tool("mail_page", "Read email", "Read messages and attachment metadata from a connected mailbox.",
           object_schema({{"folder", type("string"), true},
                          {"cursor", type("integer"), true},
                          {"validity", type("string"), true},
                          {"now", type("string"), true},
                          {"since", type_default("string", ""), false},
                          {"header_uids", Json{{"anyOf", Json::array({text_list(), type("null")})}, {"default", nullptr}},
                           false}})),
      tool("mail_message", "Read one email message",
           "Read one message by its stable mailbox UID without changing mailbox state.",
           object_schema({{"folder", type("string"), true},
                          {"uid", type("integer"), true},
                          {"validity", type("string"), true},
                          {"now", type("string"), true}})),
      tool("microsoft_mail_page", "Read Microsoft inbox", std::nullopt,
           object_schema({{"since", type("string"), true}, {"cursor", type_default("string", ""), false}})),
      tool("microsoft_calendar", "Read Microsoft calendar", std::nullopt,
           object_schema({{"start", type("string"), true}, {"end", type("string"), true}})),
      tool("google_list_calendars", "List Google calendars", "Read calendars this connected account can view and write to.",
           object_schema({{"account", type("string"), true}})),
      tool("google_list_events", "Read Google Calendar events",
           "Read events within a bounded time window from a connected calendar.",
           object_schema({{"account", type("string"), true},
                          {"calendar_id", type("string"), true},
                          {"time_min", type("string"), true},
                          {"time_max", type("string"), true}})),
      tool("google_get_event", "Read one Google Calendar event", "Read a single event by its connected calendar and event ids.",
           object_schema({{"account", type("string"), true},
                          {"calendar_id", type("string"), true},
                          {"event_id", type("string"), true}})),
      tool("google_instance_id", "Resolve recurring Google event",
           "Resolve the occurrence id for a recurring event at its original start.",
           object_schema({{"account", type("string"), true},
                          {"calendar_id", type("string"), true},
                          {"event_id", type("string"), true},
                          {"original_start", nullable("string"), false}})),
      tool("corpus_index", "Index designated documents", "List files under owner-designated roots for local processing.",
           object_schema({{"roots", text_list(), true},
                          {"after", type_default("string", ""), false},
                          {"limit", type_default("integer", 2000), false}})),
      tool("corpus_file", "Read a designated document", "Read one bounded document inside an owner-designated root.",
           object_schema({{"path", type("string"), true},
                          {"roots", text_list(), true},
                          {"max_bytes", type_default("integer", 262144), false}})),
      tool("corpus_paths", "Check designated document paths",
           "Confirm which recorded document paths remain inside designated roots.",
           object_schema({{"paths", text_list(), true}, {"roots", text_list(), true}})),
      tool("sensor_files", "Read sensor spool files", "Read pending JSON envelopes from an approved local sensor spool.",
           object_schema({{"source", type("string"), true},
                          {"roots", text_list(), true},
                          {"recursive", type_default("boolean", false), false},
                          {"limit", type_default("integer", 128), false}})),
      tool("ingress_batch", "Read a committed ingress attempt",
           "Read one exact immutable local ingress envelope by its kind and batch id.",
           object_schema({{"kind", type("string"), true}, {"batch_id", type("string"), true}})),
  };
}

}  // namespace kavio::mcp::native_server
