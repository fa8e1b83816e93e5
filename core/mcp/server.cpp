#include "mcp/server.hpp"

#include <charconv>

#include "mcp/framing.hpp"
#include "mcp/jsonrpc.hpp"
#include "util/json_text.hpp"

namespace kavio::mcp {

namespace {

constexpr std::string_view PROTOCOL_VERSION = "2025-06-18";
constexpr std::string_view SUPPORTED_VERSIONS[] = {"2025-06-18", "2025-03-26", "2024-11-05"};

std::string initialize_reply(const ServerSpec& spec, const jsonrpc::Message& m) {
  std::string version(PROTOCOL_VERSION);
  if (m.params.is_object()) {
    auto asked = m.params.find("protocolVersion");
    if (asked != m.params.end() && asked->is_string())
      for (auto v : SUPPORTED_VERSIONS)
        if (asked->get_ref<const std::string&>() == v) version = v;
  }
  Json result = {{"protocolVersion", version},
                 {"capabilities", Json{{"tools", Json{{"listChanged", false}}}}},
                 {"serverInfo", Json{{"name", spec.name}, {"version", spec.version}}}};
  return jsonrpc::result(m.id, std::move(result));
}

std::string list_reply(const ServerSpec& spec, const jsonrpc::Message& m) {
  std::size_t start = 0;
  if (m.params.is_object()) {
    auto cursor = m.params.find("cursor");
    if (cursor != m.params.end() && !cursor->is_null()) {
      const std::string* text = cursor->is_string() ? &cursor->get_ref<const std::string&>() : nullptr;
      auto [end, ec] = text ? std::from_chars(text->data(), text->data() + text->size(), start)
                            : std::from_chars_result{nullptr, std::errc::invalid_argument};
      if (!text || text->empty() || ec != std::errc() || end != text->data() + text->size() ||
          start >= spec.tools.size())
        return jsonrpc::error(m.id, jsonrpc::INVALID_PARAMS, "Invalid cursor");
    }
  }
  std::size_t count = spec.page_size ? spec.page_size : spec.tools.size();
  std::size_t stop = std::min(spec.tools.size(), start + count);
  Json tools = Json::array();
  for (std::size_t i = start; i < stop; ++i) tools.push_back(tool_definition(spec.tools[i]));
  Json result = {{"tools", std::move(tools)}};
  if (stop < spec.tools.size()) result["nextCursor"] = std::to_string(stop);
  return jsonrpc::result(m.id, std::move(result));
}

Json text_content(std::string text) { return Json::array({Json{{"type", "text"}, {"text", std::move(text)}}}); }

// Roughly the bytes of a value's compact text: its strings and a few bytes
// per value, an eighth more for escapes. Room for the reply, without a
// second pass over every character.
std::size_t rough_text_size(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: {
      const std::size_t n = v.get_ref<const std::string&>().size();
      return n + n / 8 + 3;
    }
    case Json::value_t::array: {
      std::size_t n = 2;
      for (const auto& item : v) n += rough_text_size(item) + 1;
      return n;
    }
    case Json::value_t::object: {
      std::size_t n = 2;
      for (auto it = v.begin(); it != v.end(); ++it) n += it.key().size() + 4 + rough_text_size(it.value());
      return n;
    }
    default: return 24;
  }
}

// The reply to a call that answered. An object goes out once, as the
// structured content, which is what the core's client reads: a second copy
// as text would double the bytes and the parsing of a multi-megabyte batch
// read. Anything else has no structured form and goes out as text.
std::string success_line(const Json& id, const Json& value) {
  constexpr auto COMPACT = util::JsonForm::Compact;
  constexpr auto KEEP = util::NonAscii::Keep;
  std::string line;
  line += R"({"jsonrpc":"2.0","id":)";
  util::append_json_text(line, id, COMPACT, KEEP);
  if (value.is_object()) {
    line.reserve(line.size() + rough_text_size(value) + 64);
    line += R"(,"result":{"content":[],"structuredContent":)";
    util::append_json_text(line, value, COMPACT, KEEP);
  } else {
    line += R"(,"result":{"content":[{"type":"text","text":)";
    util::append_json_string(line, util::json_text(value, COMPACT, KEEP), KEEP);
    line += "}]";
  }
  line += R"(,"isError":false}})";
  return line;
}

std::string call_reply(const ServerSpec& spec, const jsonrpc::Message& m) {
  const Json* name = nullptr;
  if (m.params.is_object() && m.params.contains("name")) name = &m.params["name"];
  if (!name || !name->is_string()) return jsonrpc::error(m.id, jsonrpc::INVALID_PARAMS, "Invalid params");
  const ServerTool* tool = nullptr;
  for (const auto& t : spec.tools)
    if (t.name == name->get_ref<const std::string&>()) tool = &t;
  if (!tool) return jsonrpc::error(m.id, jsonrpc::INVALID_PARAMS, "Unknown tool");
  Json args = Json::object();
  if (auto a = m.params.find("arguments"); a != m.params.end() && !a->is_null()) {
    if (!a->is_object()) return jsonrpc::error(m.id, jsonrpc::INVALID_PARAMS, "Invalid params");
    args = *a;
  }
  Json result;
  try {
    return success_line(m.id, tool->call(args));
  } catch (const ToolRefusal& e) {
    result = {{"content", text_content(e.what())}, {"isError", true}};
  } catch (const std::exception&) {
    // An unexpected fault's text may carry local detail; the caller gets a fixed one.
    result = {{"content", text_content("Tool failed")}, {"isError", true}};
  }
  return jsonrpc::result(m.id, std::move(result));
}

}  // namespace

Json read_only_annotations() {
  return Json{{"readOnlyHint", true}, {"destructiveHint", false}, {"idempotentHint", true}, {"openWorldHint", false}};
}

Json tool_definition(const ServerTool& tool) {
  Json d = {{"name", tool.name}, {"title", tool.title}};
  if (tool.description) d["description"] = *tool.description;
  d["inputSchema"] = tool.input_schema;
  if (!tool.annotations.is_null()) d["annotations"] = tool.annotations;
  return d;
}

std::optional<std::string> handle_line(const ServerSpec& spec, std::string_view line, ServerSession& session) {
  auto m = jsonrpc::parse_line(line);
  if (auto refusal = jsonrpc::refusal_for(m)) return refusal;
  if (m.kind != jsonrpc::Kind::Request) return std::nullopt;
  if (m.method == "initialize") {
    session.initialized = true;
    return initialize_reply(spec, m);
  }
  if (m.method == "ping") return jsonrpc::result(m.id, Json::object());
  if (!session.initialized) return jsonrpc::error(m.id, SERVER_NOT_INITIALIZED, "server not initialized");
  if (m.method == "tools/list") return list_reply(spec, m);
  if (m.method == "tools/call") return call_reply(spec, m);
  return jsonrpc::error(m.id, jsonrpc::METHOD_NOT_FOUND, "Method not found");
}

int serve(const ServerSpec& spec, int in_fd, int out_fd) {
  LineReader reader(in_fd);
  ServerSession session;
  std::string line;
  for (;;) {
    auto status = reader.next(line);
    if (status == LineReader::Status::End) return 0;
    std::optional<std::string> reply;
    if (status == LineReader::Status::TooLong)
      reply = jsonrpc::error(nullptr, jsonrpc::PARSE_ERROR, "Parse error");
    else if (line.find_first_not_of(" \t\r") == std::string::npos)
      continue;
    else
      reply = handle_line(spec, line, session);
    if (reply && !write_line(out_fd, *reply)) return 0;
  }
}

}  // namespace kavio::mcp
