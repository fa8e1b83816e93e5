/*
 * Builds the table of MCP tools that carry out approved actions: mail, one-click unsubscribe,
 * CalDAV and Google calendars, and WhatsApp. ns_tool wraps each tool's callback in ns_guarded,
 * which turns the known error types into mcp::ToolRefusal. The effect callbacks share one path:
 * take action_id, check arguments, read the configuration afresh, call the transport or executor,
 * and return a result, in most cases with the id added here. No state is kept between calls; the
 * schema fragments shared by the tools are constants.
 */
#include "actions/native_mcp_server.hpp"

#include <nlohmann/json.hpp>

#include "actions/executors/calendar.hpp"
#include "actions/executors/calendar_google.hpp"
#include "actions/microsoft_mcp_server.hpp"
#include "actions/native_transports.hpp"
#include "config/config.hpp"
#include "connectors/whatsapp/sender.hpp"
#include "mcp/server.hpp"
#include "util/errors.hpp"
#include "util/json_values.hpp"

using nlohmann::ordered_json;

namespace kavio::actions::native_mcp_server {

namespace {

// Builds an object schema from name and schema pairs. ordered_json keeps the properties in the
// order they are written, so the listing comes out the same on each run.
ordered_json ns_schema(std::initializer_list<std::pair<const char*, ordered_json>> properties,
                       std::initializer_list<const char*> required) {
  ordered_json props = ordered_json::object();
  for (const auto& [name, schema] : properties) props[name] = schema;
  // Starts as an explicit array so that an empty list, as whatsapp_status passes, comes out as []
  // and not null.
  ordered_json req = ordered_json::array();
  for (const char* r : required) req.push_back(r);
  return ordered_json{{"type", "object"}, {"properties", props}, {"required", req}};
}

// Built once on first use and then shared by reference; a schema that uses it takes its own copy.
const ordered_json& ns_text() {
  static const ordered_json t{{"type", "string"}};
  return t;
}
const ordered_json& ns_integer() {
  static const ordered_json t{{"type", "integer"}};
  return t;
}
const ordered_json& ns_object() {
  static const ordered_json t{{"type", "object"}};
  return t;
}

// The hints for tools with an outside effect: not read-only, and not idempotent, so a client is
// told that a second call may act a second time. ns_tool gives them to each tool it makes.
ordered_json ns_effect_annotations() {
  return ordered_json{
      {"readOnlyHint", false}, {"destructiveHint", false}, {"idempotentHint", false}, {"openWorldHint", true}};
}

// The claimed row's id, echoed in the receipt exactly as the caller gave it.
ordered_json ns_action_id(const ordered_json& args) {
  auto it = args.find("action_id");
  // Refuses a missing id, the text "7" and the number 7.0 alike; only a JSON integer passes.
  // Arguments that are not an object end here too, since find then returns end().
  if (it == args.end() || !it->is_number_integer()) throw mcp::ToolRefusal("action_id must be an integer");
  return *it;
}

// Not util::text_of: a missing or non-text value is refused, not read as a fallback.
std::string ns_arg_text(const ordered_json& args, const char* key, bool required = true) {
  // A value of the wrong type is refused even when the argument is optional; optional covers
  // absence alone, which reads as an empty string.
  auto text = util::text_or_refused(args, key, [&] { throw mcp::ToolRefusal(std::string(key) + " must be a string"); });
  if (!text && required) throw mcp::ToolRefusal(std::string(key) + " is required");
  return text.value_or("");
}

// Each call reads the configuration afresh: the server keeps nothing.
ordered_json ns_config() { return config::load_config(); }

// A transport's or the sender's fixed text becomes the tool's error text.
template <typename F>
ordered_json ns_guarded(F&& f) {
  try {
    return f();
  } catch (const mcp::ToolRefusal&) {
    // Thrown on unchanged, since the text was already written for the caller.
    throw;
  } catch (const native_transports::TransportError& e) {
    throw mcp::ToolRefusal(e.what());
  } catch (const util::DomainError& e) {
    // A DomainError passes on its code and not its message, unlike the other types here. Exception
    // types not listed leave this function as they are and go to the server.
    throw mcp::ToolRefusal(e.code());
  } catch (const util::ValueError& e) {
    throw mcp::ToolRefusal(e.what());
  } catch (const executors::calendar::CalendarExecutionError& e) {
    throw mcp::ToolRefusal(e.what());
  } catch (const executors::calendar_google::GoogleCalendarError& e) {
    throw mcp::ToolRefusal(e.what());
  }
}

// Each tool in tools() must be made here, or its callback would run without ns_guarded and the
// transports' own exceptions would not become tool errors.
mcp::ServerTool ns_tool(const char* name, const char* title, const char* description, ordered_json schema,
                        std::function<ordered_json(const ordered_json&)> call) {
  mcp::ServerTool t;
  t.name = name;
  t.title = title;
  t.description = description;
  t.input_schema = std::move(schema);
  t.annotations = ns_effect_annotations();
  // The callback is moved into the outer lambda, which owns it for as long as the tool exists; the
  // inner lambda borrows args and call just for the length of one call.
  t.call = [call = std::move(call)](const ordered_json& args) { return ns_guarded([&] { return call(args); }); };
  return t;
}

// Hands back a copy, so ns_google can add a field without touching the caller's arguments.
ordered_json ns_params(const ordered_json& args) {
  auto it = args.find("params");
  if (it == args.end() || !it->is_object()) throw mcp::ToolRefusal("params must be an object");
  return *it;
}

// The CalDAV tools take their fields as the core sent them; a missing
// required field is a tool error before anything is read.
ordered_json ns_caldav_args(const ordered_json& args, std::initializer_list<const char*> required) {
  // Copies named fields into a new object, so other arguments, action_id among them, do not reach
  // the CalDAV executor this way. The first field that is missing or not text ends the call.
  ordered_json out = ordered_json::object();
  for (const char* key : required) out[key] = ns_arg_text(args, key);
  // These two are set for each CalDAV call, as empty strings when absent, even for update and
  // cancel, whose schemas do not list them.
  for (const char* key : {"location", "description"}) out[key] = ns_arg_text(args, key, false);
  return out;
}

ordered_json ns_caldav_receipt(const ordered_json& args, const ordered_json& id) {
  // The uid is the one the caller sent, not one read back from the calendar server. The callers
  // build this receipt after the executor has returned without throwing.
  return ordered_json{{"accepted", true}, {"uid", ns_arg_text(args, "uid")}, {"action_id", id}};
}

ordered_json ns_google(const ordered_json& args, bool with_event) {
  ordered_json params = ns_params(args);
  // Called for its refusal alone: a missing or non-text calendar_id stops the call before the
  // configuration is read. The callers read the value again for themselves.
  ns_arg_text(args, "calendar_id");
  // The checked event_id replaces any event_ref already in params, so the event acted on is the
  // one named at the top level.
  if (with_event) params["event_ref"] = ns_arg_text(args, "event_id");
  return params;
}

}  // namespace

// Builds the table anew on each call, in the order in which the tools are to be listed. A new tool
// should take its arguments apart before the outside call, as these do, because a refusal after
// that call would report a failure for something already done.
std::vector<mcp::ServerTool> tools() {
  std::vector<mcp::ServerTool> out;
  const ordered_json to_list{{"type", "array"}, {"items", ns_text()}};
  out.push_back(ns_tool(
      "smtp_send", "Send approved email", "Sends one approved plain-text email over SMTP.",
      ns_schema({{"to", to_list}, {"subject", ns_text()}, {"body", ns_text()}, {"action_id", ns_integer()},
                 {"in_reply_to", ns_text()}, {"references", ns_text()}},
                {"to", "subject", "body", "action_id"}),
      [](const ordered_json& args) {
        // Read before the mail goes out: a bad id found while building the receipt would turn a
        // sent mail into an error, and invite a second send.
        const ordered_json id = ns_action_id(args);
        // smtp_send gets the whole argument object, so the recipients, subject, body and threading
        // fields are not checked here.
        const std::string reply = native_transports::smtp_send(read_smtp_settings(ns_config()), args);
        ordered_json receipt{{"accepted", true}, {"action_id", id}};
        // The field is left out when the transport returned no text, so a client must not count on
        // it.
        if (!reply.empty()) receipt["server_reply"] = reply;
        return receipt;
      }));
  out.push_back(ns_tool(
      "unsubscribe_one_click", "Complete one-click unsubscribe",
      "Sends one approved one-click unsubscribe request to the list's endpoint.",
      ns_schema({{"endpoint", ns_text()}, {"action_id", ns_integer()}}, {"endpoint", "action_id"}),
      [](const ordered_json& args) {
        const ordered_json id = ns_action_id(args);
        // The settings and the endpoint are both evaluated before the post starts, though C++ does
        // not set which comes first; a refused endpoint therefore posts nothing.
        const std::string result = native_transports::unsubscribe_post(read_unsubscribe_settings(ns_config()), ns_arg_text(args, "endpoint"));
        return ordered_json{{"result", result}, {"action_id", id}};
      }));
  out.push_back(ns_tool("caldav_create", "Create approved CalDAV event", "Saves one approved new event in a CalDAV calendar.",
                        ns_schema({{"calendar", ns_text()},
                                   {"uid", ns_text()},
                                   {"summary", ns_text()},
                                   {"start", ns_text()},
                                   {"end", ns_text()},
                                   {"location", ordered_json{{"type", "string"}, {"default", ""}}},
                                   {"description", ordered_json{{"type", "string"}, {"default", ""}}},
                                   {"action_id", ordered_json{{"type", "integer"}, {"default", 0}}}},
                                  {"calendar", "uid", "summary", "start", "end"}),
                        [](const ordered_json& args) {
                          ordered_json id = 0;
                          // Unlike the other effect tools, this one lets action_id be absent and
                          // then echoes the schema's default of 0. An id that is present must
                          // still be an integer, so null or "5" is refused.
                          if (args.contains("action_id")) id = ns_action_id(args);
                          // The five names match the schema's required list; the two must be
                          // changed together, or a field could be listed as optional and still be
                          // refused.
                          ordered_json a = ns_caldav_args(args, {"calendar", "uid", "summary", "start", "end"});
                          executors::calendar::caldav_create(read_caldav_write_settings(ns_config()), a);
                          return ns_caldav_receipt(args, id);
                        }));
  out.push_back(ns_tool("caldav_update", "Update approved CalDAV event", "Edits one existing event in a CalDAV calendar as approved.",
                        ns_schema({{"calendar", ns_text()},
                                   {"uid", ns_text()},
                                   {"start", ns_text()},
                                   {"end", ns_text()},
                                   {"changes", ns_object()},
                                   {"action_id", ns_integer()}},
                                  {"calendar", "uid", "start", "end", "changes", "action_id"}),
                        [](const ordered_json& args) {
                          const ordered_json id = ns_action_id(args);
                          ordered_json a = ns_caldav_args(args, {"calendar", "uid", "start", "end"});
                          auto changes = args.find("changes");
                          // Only the outer type is checked; what the object holds is passed on as
                          // it came to caldav_update.
                          if (changes == args.end() || !changes->is_object())
                            throw mcp::ToolRefusal("changes must be an object");
                          // Added separately because ns_caldav_args takes text fields only and
                          // would refuse an object.
                          a["changes"] = *changes;
                          executors::calendar::caldav_update(read_caldav_write_settings(ns_config()), a);
                          return ns_caldav_receipt(args, id);
                        }));
  out.push_back(ns_tool("caldav_cancel", "Cancel approved CalDAV event", "Deletes one existing event from a CalDAV calendar as approved.",
                        ns_schema({{"calendar", ns_text()},
                                   {"uid", ns_text()},
                                   {"start", ns_text()},
                                   {"end", ns_text()},
                                   {"action_id", ns_integer()}},
                                  {"calendar", "uid", "start", "end", "action_id"}),
                        [](const ordered_json& args) {
                          const ordered_json id = ns_action_id(args);
                          // All four fields are needed even for a deletion: a uid without start
                          // and end is refused before the executor is called.
                          executors::calendar::caldav_cancel(read_caldav_write_settings(ns_config()),
                                                             ns_caldav_args(args, {"calendar", "uid", "start", "end"}));
                          return ns_caldav_receipt(args, id);
                        }));
  out.push_back(ns_tool("google_create", "Create approved Google Calendar event",
                        "Creates one approved event in a Google calendar.",
                        ns_schema({{"params", ns_object()}, {"calendar_id", ns_text()}, {"action_id", ns_integer()}},
                                  {"params", "calendar_id", "action_id"}),
                        [](const ordered_json& args) {
                          const ordered_json id = ns_action_id(args);
                          // Without an event id, the params object goes on as the caller sent it.
                          const ordered_json params = ns_google(args, false);
                          ordered_json event = executors::calendar_google::create_event(
                              ns_config(), params, ns_arg_text(args, "calendar_id"));
                          // The event is what create_event returned, moved in to spare a copy; the
                          // id stands beside it so that the caller can match the answer to its
                          // row.
                          return ordered_json{{"event", std::move(event)}, {"action_id", id}};
                        }));
  out.push_back(ns_tool("google_update", "Update approved Google Calendar event",
                        "Changes one existing Google Calendar event as approved.",
                        ns_schema({{"params", ns_object()},
                                   {"calendar_id", ns_text()},
                                   {"event_id", ns_text()},
                                   {"action_id", ns_integer()}},
                                  {"params", "calendar_id", "event_id", "action_id"}),
                        [](const ordered_json& args) {
                          const ordered_json id = ns_action_id(args);
                          // Here params also gains event_ref, which is how the event id reaches
                          // update_event: the call below passes no separate argument for it.
                          const ordered_json params = ns_google(args, true);
                          ordered_json event = executors::calendar_google::update_event(
                              ns_config(), params, ns_arg_text(args, "calendar_id"));
                          return ordered_json{{"event", std::move(event)}, {"action_id", id}};
                        }));
  out.push_back(ns_tool("google_cancel", "Cancel approved Google Calendar event",
                        "Deletes one existing Google Calendar event as approved.",
                        ns_schema({{"params", ns_object()},
                                   {"calendar_id", ns_text()},
                                   {"event_id", ns_text()},
                                   {"action_id", ns_integer()}},
                                  {"params", "calendar_id", "event_id", "action_id"}),
                        [](const ordered_json& args) {
                          const ordered_json id = ns_action_id(args);
                          const ordered_json params = ns_google(args, true);
                          // Works like the update above, with params again carrying the event id;
                          // the answer holds whatever cancel_event returned under "event".
                          ordered_json event = executors::calendar_google::cancel_event(
                              ns_config(), params, ns_arg_text(args, "calendar_id"));
                          return ordered_json{{"event", std::move(event)}, {"action_id", id}};
                        }));
  out.push_back(ns_tool(
      "whatsapp_send", "Send approved WhatsApp reply", "Sends one approved WhatsApp text from the sender's own device.",
      ns_schema({{"account_id", ns_text()},
                 {"recipient_jid", ns_text()},
                 {"body", ns_text()},
                 {"request_id", ns_text()},
                 {"action_id", ns_integer()}},
                {"account_id", "recipient_jid", "body", "request_id", "action_id"}),
      [](const ordered_json& args) {
        const ordered_json id = ns_action_id(args);
        // The sender's own result is returned as it is, with no receipt built here. The action id
        // is handed to it as a 64-bit integer together with the caller's request_id.
        return connectors::whatsapp::sender::send(ns_config(), ns_arg_text(args, "account_id"),
                                                  ns_arg_text(args, "recipient_jid"), ns_arg_text(args, "body"),
                                                  ns_arg_text(args, "request_id"), id.get<std::int64_t>());
      }));
  // Held in a variable, not pushed at once, because its annotations have to be replaced first. It
  // takes no action_id, as it acts on no outbox row.
  auto status = ns_tool("whatsapp_status", "Check WhatsApp sender status",
                        "Reports whether the WhatsApp sender is ready for an account; never starts pairing.",
                        ns_schema({{"account_id", ordered_json{{"type", "string"}, {"default", ""}}}}, {}),
                        [](const ordered_json& args) {
                          // An absent account_id reaches the sender as an empty string, in line
                          // with the default in the schema.
                          return connectors::whatsapp::sender::status(ns_config(),
                                                                      ns_arg_text(args, "account_id", false));
                        });
  // Without this line the tool would keep the effect hints from ns_tool, and a client would treat
  // a plain status query as an action.
  status.annotations = mcp::read_only_annotations();
  out.push_back(std::move(status));
  return out;
}

// Serves the whole table under one server name and returns what mcp::serve returns; the
// configuration is first read when a tool is called, not at start-up.
int main() {
  mcp::ServerSpec spec{"kavio_native_actions", "1", tools(), 0};
  return mcp::serve(spec);
}

int microsoft_main(const std::vector<std::string>& arguments) { return microsoft_mcp_server::main(arguments); }

}  // namespace kavio::actions::native_mcp_server
