/*
 * Runs the client side of an MCP session over a Transport and turns what the server sends into
 * size-limited JSON. Requests go out one at a time: request() sends and await() reads until the
 * matching answer arrives. initialize() has to come first, because inventory() decides what to ask
 * from the capabilities it stores. The deadline given at construction is checked before each
 * request and handed to each read. list_all() adds to counters kept in the session, so its limits
 * cover all listings together. Failures leave as a ConnectionFailure with a short code.
 */
#include "mcp/client.hpp"

#include <algorithm>
#include <vector>

#include "mcp/jsonrpc.hpp"
#include "util/json_text.hpp"
#include "util/strict_json.hpp"

namespace kavio::mcp {

namespace {

constexpr std::string_view CLIENT_PROTOCOL_VERSION = "2025-06-18";

std::size_t utf8_size(const Json& v) {
  return util::json_text_size(v, util::JsonForm::Compact, util::NonAscii::Keep);
}

// Being noreturn lets the switch cases in await() end in a call to this without a break or return.
[[noreturn]] void fail(const char* code) { throw ConnectionFailure(code); }

// The items of result.<key> in one JSON-RPC line and a lower bound of their
// compact JSON size (every value at least one character, a string its UTF-8
// bytes and quotes, a member its key, quotes and colon), read without
// building the tree: what a page would cost is known before it is paid for.
class ListingMeasure : public nlohmann::json_sax<Json> {
 public:
  explicit ListingMeasure(const std::string& key) : key_(key) {}
  std::size_t items = 0, bytes = 0;

  bool null() override { return value(1); }
  bool boolean(bool) override { return value(1); }
  bool number_integer(number_integer_t) override { return value(1); }
  bool number_unsigned(number_unsigned_t) override { return value(1); }
  bool number_float(number_float_t, const string_t&) override { return value(1); }
  bool string(string_t& s) override { return value(s.size() + 2); }
  bool binary(binary_t&) override { return value(1); }
  bool start_object(std::size_t) override { return open(false); }
  bool start_array(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  // The 3 stands for two quotes and a colon. As a list item, {"a":"xy"} measures 2 for the braces,
  // 4 for the key and 4 for the text: 10, its exact size. Commas and escapes are not counted,
  // which keeps the figure a lower bound. Only at the top and in the result can a key decide what
  // the next container is, so only there is it remembered.
  bool key(string_t& k) override {
    const Frame f = frames_.empty() ? Frame::other : frames_.back();
    if (f == Frame::inside) bytes += k.size() + 3;
    if (f == Frame::top || f == Frame::result) pending_ = k;
    return true;
  }
  // Stops the parse, so sax_parse returns false, the measure is ignored and jsonrpc::parse_line
  // judges the line.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // The outer object, its `result`, the wanted array, anything nested within that array's items,
  // and everything else, which is not counted.
  enum class Frame { top, result, list, inside, other };

  bool value(std::size_t n) {
    const Frame f = frames_.empty() ? Frame::other : frames_.back();
    if (f == Frame::list) ++items;
    if (f == Frame::list || f == Frame::inside) bytes += n;
    return true;
  }
  bool open(bool array) {
    Frame f = Frame::other;
    if (frames_.empty()) {
      f = array ? Frame::other : Frame::top;
    } else if (frames_.back() == Frame::list || frames_.back() == Frame::inside) {
      // Must run before the new frame is pushed: with the list still on top, the container counts
      // as one item, and its two brackets are added.
      value(2);
      f = Frame::inside;
    } else if (frames_.back() == Frame::top && !array && pending_ == "result") {
      f = Frame::result;
    } else if (frames_.back() == Frame::result && array && pending_ == key_) {
      bytes += 2;
      f = Frame::list;
    }
    // Untracked containers get a frame too, so that each close() removes the frame its own open()
    // made.
    frames_.push_back(f);
    return true;
  }
  bool close() {
    if (!frames_.empty()) frames_.pop_back();
    return true;
  }

  // A reference, so the string given to the constructor must outlive the parse.
  const std::string& key_;
  std::string pending_;
  std::vector<Frame> frames_;
};

}  // namespace

ClientSession::ClientSession(int in_fd, int out_fd, Clock::time_point deadline)
    : ClientSession(std::make_unique<FdTransport>(in_fd, out_fd), deadline) {}

ClientSession::ClientSession(std::unique_ptr<Transport> transport, Clock::time_point deadline)
    : transport_(std::move(transport)), deadline_(deadline) {}

// Returns the result object of the answer to `id`. Notifications, blank lines and answers to other
// ids are passed over, and all of them use up the same deadline.
Json ClientSession::await(const Json& id, const std::string* listing_key) {
  std::string line;
  for (;;) {
    switch (transport_->next(line, deadline_)) {
      case LineReader::Status::Line: break;
      case LineReader::Status::TooLong: fail("result_limit");
      case LineReader::Status::End:
      case LineReader::Status::Timeout: fail("connection_failed");
    }
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    // Long lines are measured before parse_line builds their tree, so a page that would break the
    // session's limits is refused early. The figures are lower bounds, so passing here is not
    // final: list_all() checks again with exact ones.
    if (listing_key && line.size() > LISTING_MEASURE_BYTES) {
      ListingMeasure measure(*listing_key);
      if (Json::sax_parse(line.begin(), line.end(), &measure, nlohmann::detail::input_format_t::json, false) &&
          (listed_items_ + measure.items > MAX_LIST_ITEMS || listed_bytes_ + measure.bytes > MAX_RESULT_BYTES))
        fail("discovery_limit");
    }
    auto m = jsonrpc::parse_line(line);
    switch (m.kind) {
      case jsonrpc::Kind::Request:
        // Sampling, elicitation and the rest: the client grants a server nothing.
        if (!transport_->send(jsonrpc::error(m.id, jsonrpc::METHOD_NOT_FOUND, "Method not found")))
          fail("connection_failed");
        continue;
      case jsonrpc::Kind::Notification: continue;
      case jsonrpc::Kind::Result:
        if (m.id != id) continue;
        if (!m.result.is_object()) fail("connection_failed");
        return std::move(m.result);
      case jsonrpc::Kind::Error:
        if (m.id != id) continue;
        fail("connection_failed");
      case jsonrpc::Kind::Invalid:
      case jsonrpc::Kind::Unparsable: fail("connection_failed");
    }
  }
}

Json ClientSession::request(const std::string& method, const Json& params) { return request(method, params, nullptr); }

Json ClientSession::request(const std::string& method, const Json& params, const std::string* listing_key) {
  if (Clock::now() >= deadline_) fail("connection_failed");
  // Each request gets a new number, so a late answer to an earlier one cannot be taken for this
  // one.
  Json id = next_id_++;
  if (!transport_->send(jsonrpc::request(id, method, params))) fail("connection_failed");
  return await(id, listing_key);
}

void ClientSession::initialize() {
  Json params = {{"protocolVersion", CLIENT_PROTOCOL_VERSION},
                 {"capabilities", Json::object()},
                 {"clientInfo", Json{{"name", "kavio"}, {"version", "1"}}}};
  Json result = request("initialize", params);
  auto caps = result.find("capabilities");
  if (caps == result.end() || !caps->is_object()) fail("connection_failed");
  // Stored only after the type check, as inventory() calls contains() on it. The notification
  // comes last because the protocol has the client confirm after the server's answer.
  capabilities_ = *caps;
  if (!transport_->send(jsonrpc::notification("notifications/initialized", nullptr))) fail("connection_failed");
}

Json ClientSession::list_all(const std::string& method, const std::string& key) {
  Json items = Json::array();
  Json cursor;
  for (int page = 0;; ++page) {
    // Page numbers start at 0, so at most MAX_LIST_PAGES requests go out, even to a server that
    // returns a cursor for ever.
    if (page >= MAX_LIST_PAGES) fail("discovery_limit");
    Json params = Json::object();
    if (!cursor.is_null()) params["cursor"] = cursor;
    Json result = request(method, params, &key);
    auto list = result.find(key);
    if (list == result.end() || !list->is_array()) fail("connection_failed");
    listed_items_ += list->size();
    // Has to be measured before the loop below moves the items out, which leaves nulls behind.
    // Reaching a limit exactly is still accepted.
    listed_bytes_ += utf8_size(*list);
    if (listed_items_ > MAX_LIST_ITEMS || listed_bytes_ > MAX_RESULT_BYTES) fail("discovery_limit");
    for (auto& item : *list) items.push_back(std::move(item));
    auto next = result.find("nextCursor");
    if (next == result.end() || next->is_null()) return items;
    if (!next->is_string()) fail("connection_failed");
    cursor = *next;
  }
}

// A missing field keeps the default of ToolCallResult. `content` and `isError` must have the right
// type, while `structuredContent` is taken as it comes.
ToolCallResult ClientSession::call_tool(const std::string& name, const Json& arguments) {
  Json result = request("tools/call", Json{{"name", name}, {"arguments", arguments}});
  ToolCallResult out;
  if (auto c = result.find("content"); c != result.end()) {
    if (!c->is_array()) fail("connection_failed");
    out.content = std::move(*c);
  }
  if (auto s = result.find("structuredContent"); s != result.end()) out.structured = std::move(*s);
  if (auto e = result.find("isError"); e != result.end()) {
    if (!e->is_boolean()) fail("connection_failed");
    out.is_error = e->get<bool>();
  }
  return out;
}

// Asks only for what the server announced. `tools` and `resources` are present even when empty,
// but `resource_templates` and `prompts` are left out if not announced.
Json inventory(ClientSession& session) {
  const Json& caps = session.capabilities();
  Json inv = Json::object();
  Json tools = Json::object();
  if (caps.contains("tools")) {
    for (auto& tool : session.list_all("tools/list", "tools")) {
      if (!tool.is_object() || !tool.contains("name") || !tool["name"].is_string()) fail("connection_failed");
      // The name is copied before the tool is moved away. If two tools share a name, the later one
      // replaces the earlier.
      std::string name = tool["name"].get<std::string>();
      tools[name] = std::move(tool);
    }
  }
  inv["tools"] = std::move(tools);
  inv["resources"] = caps.contains("resources") ? session.list_all("resources/list", "resources") : Json::array();
  inv["capabilities"] = caps;
  if (caps.contains("resources"))
    inv["resource_templates"] = session.list_all("resources/templates/list", "resourceTemplates");
  if (caps.contains("prompts")) inv["prompts"] = session.list_all("prompts/list", "prompts");
  // The totals in list_all() cover the items alone; this check also counts the capabilities and
  // the surrounding keys.
  if (utf8_size(inv) > MAX_RESULT_BYTES) fail("discovery_limit");
  return inv;
}

// Structured content wins over text. Otherwise the text items are joined by newlines and parsed: a
// single item {"n":1} becomes that object, while "a" and "b" become {"text": "a\nb"}. Items of
// other types are skipped.
Json result_value(ToolCallResult result) {
  if (result.is_error) fail("tool_failed");
  Json value;
  if (!result.structured.is_null()) {
    value = std::move(result.structured);
  } else {
    std::string text;
    bool first = true;
    for (const auto& item : result.content) {
      if (!item.is_object() || item.value("type", "") != "text" || !item.contains("text") || !item["text"].is_string())
        continue;
      if (!first) text.push_back('\n');
      first = false;
      text += item["text"].get_ref<const std::string&>();
      // Checked inside the loop so that the joined text stops growing once it is over the limit;
      // the check at the end measures the finished value, wrapper and escapes included.
      if (text.size() > MAX_RESULT_BYTES) fail("result_limit");
    }
    auto parsed = util::try_parse_strict_json(text);
    value = parsed ? std::move(*parsed) : Json{{"text", text}};
  }
  if (utf8_size(value) > MAX_RESULT_BYTES) fail("result_limit");
  return value;
}

// Doubles from 15 seconds: 0 failures give 15, 1 gives 30, 5 give 480, and 6 would give 960 but
// are capped at 900. The clamp treats negative counts as 0 and keeps the shift small however large
// the count grows.
int retry_delay_seconds(int failures) {
  int n = std::clamp(failures, 0, 6);
  return std::min(900, 15 * (1 << n));
}

}  // namespace kavio::mcp
