/*
 * Reads and writes single JSON-RPC 2.0 messages as lines of text. parse_line sorts a line into
 * request, notification, result, error or one of two refused kinds, and refusal_for turns those
 * two into the reply to send. The builders produce compact JSON through one shared writer.
 */
#include "mcp/jsonrpc.hpp"

#include "util/json_text.hpp"
#include "util/strict_json.hpp"

namespace kavio::mcp::jsonrpc {

namespace {

std::string wire(const Json& v) { return util::json_text(v, util::JsonForm::Compact, util::NonAscii::Keep); }

// Null, fractional and boolean ids are refused.
bool valid_id(const Json& id) { return id.is_string() || id.is_number_integer() || id.is_number_unsigned(); }

// Keeps a usable id so that the refusal can still be matched to its request; otherwise the id is
// null.
Message invalid(Json id) {
  Message m;
  m.kind = Kind::Invalid;
  m.id = valid_id(id) ? std::move(id) : Json(nullptr);
  return m;
}

}  // namespace

Message parse_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  auto parsed = util::try_parse_strict_json(line);
  if (!parsed) return Message{};
  Json& v = *parsed;
  if (!v.is_object()) return invalid(nullptr);
  Json id = v.contains("id") ? v["id"] : Json(nullptr);
  auto version = v.find("jsonrpc");
  if (version == v.end() || !version->is_string() || version->get_ref<const std::string&>() != "2.0")
    return invalid(id);
  bool has_id = v.contains("id");
  if (has_id && !valid_id(id)) return invalid(nullptr);

  // A method marks a request or notification, so a result or error beside it is contradictory.
  // Without a method the message must be a response.
  if (auto method = v.find("method"); method != v.end()) {
    if (!method->is_string() || v.contains("result") || v.contains("error")) return invalid(id);
    Message m;
    m.method = method->get<std::string>();
    if (auto p = v.find("params"); p != v.end()) {
      if (!p->is_object() && !p->is_array()) return invalid(id);
      m.params = std::move(*p);
    }
    m.kind = has_id ? Kind::Request : Kind::Notification;
    m.id = id;
    return m;
  }
  if (!has_id) return invalid(nullptr);
  bool has_result = v.contains("result"), has_error = v.contains("error");
  // Equal flags mean both or neither are present; a response needs exactly one.
  if (has_result == has_error) return invalid(id);
  Message m;
  m.id = id;
  if (has_result) {
    m.kind = Kind::Result;
    m.result = std::move(v["result"]);
    return m;
  }
  const Json& e = v["error"];
  auto code = e.is_object() ? e.find("code") : e.end();
  // The object test comes first, so code is never dereferenced for a non-object. Only the code is
  // kept from the error.
  if (!e.is_object() || code == e.end() || !code->is_number_integer()) return invalid(id);
  m.kind = Kind::Error;
  m.error_code = code->get<int>();
  return m;
}

std::string request(const Json& id, std::string_view method, const Json& params) {
  Json m = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  // Null params are left out, since parse_line accepts only an object or an array there.
  if (!params.is_null()) m["params"] = params;
  return wire(m);
}

std::string notification(std::string_view method, const Json& params) {
  Json m = {{"jsonrpc", "2.0"}, {"method", method}};
  if (!params.is_null()) m["params"] = params;
  return wire(m);
}

std::string result(const Json& id, Json value) {
  Json m = Json::object();
  m["jsonrpc"] = "2.0";
  m["id"] = id;
  m["result"] = std::move(value);  // a large result is moved, not copied
  return wire(m);
}

std::string error(const Json& id, int code, std::string_view message) {
  return wire(
      Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", Json{{"code", code}, {"message", message}}}});
}

// Gives nullopt for every well-formed kind, meaning there is nothing to refuse.
std::optional<std::string> refusal_for(const Message& m) {
  switch (m.kind) {
    case Kind::Unparsable: return error(nullptr, PARSE_ERROR, "Parse error");
    case Kind::Invalid: return error(m.id, INVALID_REQUEST, "Invalid Request");
    default: return std::nullopt;
  }
}

}  // namespace kavio::mcp::jsonrpc
