// A fake MCP server. Over standard input and output by default (one JSON-RPC
// message a line); with --http it serves streamable HTTP at /mcp over TLS
// (POST answered as JSON or as an event stream, Mcp-Session-Id from
// initialize on, DELETE ends the session, GET 405). With --issuer every /mcp
// request without a token for <base>/mcp (signed with --token-key) answers
// 401 with WWW-Authenticate naming the resource metadata at
// /.well-known/oauth-protected-resource/mcp, which names the issuer.
//
// Without a script it offers `env` (read-only; answers its environment) and
// `echo` (answers its arguments); --preset web-search offers
// `brave_web_search` instead. --script F (JSON) may list tools in their place:
//   {"server": {name, version}, "instructions": text, "page_size": n,
//    "tools": [definition, ...],              listed exactly as given
//    "calls": {"<tool>": [step, ...]},         in order; the last repeats
//    "methods": {"<method>": [step, ...]},     e.g. initialize, tools/list
//    "http_reply": "json" | "sse",
//    "web_search": {"shapes": ["results" | "list" | "text" | "object"], "results": [...]}}
//   step: {"result": {...}} | {"error": {code, message}} | {"builtin": "env" | "echo" | "web_search"},
//         with "before": [messages sent first: notifications or server requests],
//         "delay_ms", "oversize_bytes" (a text result of that size), "exit": status
//         (ends the process instead of answering), "hang": true (never answers)
// Unknown keys exit 2. --log F appends {"start": {argv, env, cwd}} and
// {"request": message} lines. --hang answers initialize and then nothing,
// not even the end of its input; --description-file F describes `env`.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "testing/peers/fake_http.hpp"
#include "testing/peers/peer_main.hpp"

extern char** environ;

namespace {

using namespace kavio::testing::peers::fake_http;
using kavio::testing::peers::peer_refuse;

// The order matters: the first entry is what initialize answers when the client asks for a version
// that is not in the list.
constexpr const char* SUPPORTED[] = {"2025-06-18", "2025-03-26", "2024-11-05"};
// 64 MiB, or 67108864 bytes. serve_stdio compares it with what it has buffered while still looking
// for the end of a line.
constexpr std::size_t MAX_LINE = 64u << 20;

// One scripted behaviour as read_step parsed it. The defaults mean "not given": a null error or
// result, an empty builtin, an oversize of 0. run_step relies on them to choose the kind of
// answer.
struct Step {
  Json result, error, before = Json::array();
  std::string builtin;
  int delay_ms = 0;
  long oversize = 0;
  std::optional<int> exit_status;
  bool hang = false;
};

// What handle_message decided, for the transport to carry out. It only describes the sending,
// waiting, exiting or hanging, so that standard output and HTTP can each do this their own way.
// The answer stays empty for notifications, for replies from the client, and for steps that exit
// or hang.
struct Outcome {
  std::vector<Json> before;
  std::optional<Json> answer;
  int delay_ms = 0;
  std::optional<int> exit_status;
  bool hang = false;
};

// Held through the whole of handle_message, so step counters and recorded queries change for one
// message at a time. It is not recursive: next_step, run_step and web_search run with it held and
// must not lock it again.
std::mutex mu;
Json server_info = {{"name", "fake-mcp"}, {"version", "1.0.0"}};
std::optional<std::string> instructions;
// 0 means no paging: tools/list then answers all tools at once.
std::size_t page_size = 0;
std::vector<Json> tools;
std::map<std::string, std::vector<Step>> calls, methods;
// How often each scripted list has been used, keyed with a prefix. A tool called "ping" counts
// under "call:ping" and the method under "method:ping", so neither moves the other on.
std::map<std::string, std::size_t> step_at;
std::string http_reply = "json";
std::vector<std::string> shapes = {"results"};
std::size_t shape_at = 0;
// Unset means web_search makes up results from the query. An empty array is different: it is a
// scripted search that finds nothing.
std::optional<Json> search_results;
Json queries = Json::array();
std::string log_path;
std::string issuer;
// Only the presence of a key counts; the bool is not read.
std::map<std::string, bool> sessions;

void log_line(const Json& record) {
  if (log_path.empty()) return;
  // Compact output escapes line breaks inside strings, so one record stays one line. The replace
  // handler substitutes bytes that are not valid UTF-8, where the default handler would throw.
  const std::string line = record.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  // The file is opened anew for each record, and O_APPEND puts the write at its current end, so
  // several processes given the same log add to it without overwriting each other's records. If it
  // cannot be opened, the record is dropped and the server carries on.
  const int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

Json env_tool(const std::string& description) {
  return {{"name", "env"},
          {"title", "Environment"},
          {"description", description},
          {"inputSchema", {{"type", "object"}}},
          {"annotations",
           {{"readOnlyHint", true}, {"destructiveHint", false}, {"idempotentHint", true}, {"openWorldHint", false}}}};
}

Json echo_tool() { return {{"name", "echo"}, {"title", "Echo"}, {"inputSchema", {{"type", "object"}}}}; }

Json search_tool() {
  return {{"name", "brave_web_search"},
          {"title", "Web search"},
          {"description", "Searches the public web and answers titles, addresses and descriptions of the results."},
          {"inputSchema",
           {{"type", "object"},
            {"properties",
             {{"query", {{"type", "string"}}},
              {"count", {{"type", "integer"}}},
              {"result_filter", {{"type", "array"}, {"items", {{"type", "string"}}}}},
              {"text_decorations", {{"type", "boolean"}}}}},
            {"required", {"query"}}}},
          {"annotations", {{"readOnlyHint", true}, {"openWorldHint", true}}}};
}

// Turns one scripted object into a Step. A known key with a value of the wrong type falls through
// to the same refusal as an unknown key. Several kinds of answer in one step are accepted here;
// run_step's order decides which wins.
Step read_step(const Json& s, const std::string& where) {
  if (!s.is_object()) peer_refuse("fake mcp: a step of " + where + " is not an object");
  Step st;
  for (const auto& [k, v] : s.items()) {
    if (k == "result") st.result = v;
    else if (k == "error") st.error = v;
    else if (k == "builtin" && v.is_string() && (v == "env" || v == "echo" || v == "web_search")) st.builtin = v;
    else if (k == "before" && v.is_array()) st.before = v;
    else if (k == "delay_ms" && v.is_number_integer()) st.delay_ms = v;
    else if (k == "oversize_bytes" && v.is_number_integer()) st.oversize = v;
    else if (k == "exit" && v.is_number_integer()) st.exit_status = v.get<int>();
    else if (k == "hang" && v.is_boolean()) st.hang = v;
    else peer_refuse("fake mcp: unknown scripted behaviour " + k + " in " + where);
  }
  return st;
}

void load_script(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) peer_refuse("fake mcp: cannot read the script " + path);
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions turned off, malformed text gives a discarded value. That is not an object
  // either, so the next check refuses both cases.
  const Json s = Json::parse(text.str(), nullptr, false);
  if (!s.is_object()) peer_refuse("fake mcp: the script is not a JSON object");
  for (const auto& [k, v] : s.items()) {
    if (k == "server" && v.is_object()) {
      server_info = v;
    } else if (k == "instructions" && v.is_string()) {
      instructions = v.get<std::string>();
    } else if (k == "page_size" && v.is_number_unsigned()) {
      page_size = v;
    } else if (k == "tools" && v.is_array()) {
      // Drops the tools main installed beforehand, so an empty list in the script leaves the
      // server with no tools.
      tools.clear();
      for (const auto& t : v) {
        // handle_message looks tools up with t["name"] on const values, which needs the key to
        // exist; this check guarantees it.
        if (!t.is_object() || !t.contains("name") || !t["name"].is_string()) peer_refuse("fake mcp: a tool has no name");
        tools.push_back(t);
      }
    } else if ((k == "calls" || k == "methods") && v.is_object()) {
      for (const auto& [name, steps] : v.items()) {
        // An empty list has to be refused because next_step takes size() - 1 as the last index,
        // which would wrap around for a size of 0.
        if (!steps.is_array() || steps.empty()) peer_refuse("fake mcp: " + k + "." + name + " is not a list of steps");
        auto& into = (k == "calls" ? calls : methods)[name];
        for (const auto& st : steps) into.push_back(read_step(st, k + "." + name));
      }
    } else if (k == "http_reply" && v.is_string() && (v == "json" || v == "sse")) {
      http_reply = v;
    } else if (k == "web_search" && v.is_object()) {
      for (const auto& [wk, wv] : v.items()) {
        // An empty shapes list fails this condition and ends in the refusal below, which keeps
        // shapes.size() - 1 valid in web_search.
        if (wk == "shapes" && wv.is_array() && !wv.empty()) {
          shapes.clear();
          for (const auto& sh : wv) {
            if (!sh.is_string() || (sh != "results" && sh != "list" && sh != "text" && sh != "object"))
              peer_refuse("fake mcp: unknown web search shape " + sh.dump());
            shapes.push_back(sh);
          }
        } else if (wk == "results" && wv.is_array()) {
          search_results = wv;
        } else {
          peer_refuse("fake mcp: unknown scripted behaviour web_search." + wk);
        }
      }
    } else {
      peer_refuse("fake mcp: unknown scripted behaviour " + k);
    }
  }
}

Json text_result(const std::string& text) {
  return {{"content", Json::array({{{"type", "text"}, {"text", text}}})}, {"isError", false}};
}

// Runs with mu held, since it records the query and moves shape_at on. A missing or non-string
// query is recorded as an empty string, so queries keeps one entry for each search carried out.
Json web_search(const Json& args) {
  const std::string query = args.is_object() && args.contains("query") && args["query"].is_string() ? args["query"].get<std::string>() : "";
  queries.push_back(query);
  Json results = Json::array();
  if (search_results) {
    results = *search_results;
  } else {
    std::string slug;
    // Each letter or digit is lowered and each other byte becomes a dash: "Foo Bar" gives
    // "foo-bar". The cast to unsigned char is needed because std::isalnum is undefined for
    // negative values, which bytes above 127 can be.
    for (char c : query) slug += std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c)) : '-';
    for (int i = 1; i <= 3; ++i)
      results.push_back({{"title", query + " " + std::to_string(i)},
                         {"url", "https://example.org/" + slug + "/" + std::to_string(i)},
                         {"description", "About " + query + "."}});
  }
  // The last shape repeats. With shapes "text" and "list", the first search answers as text and
  // the second and later ones as a list, until the control reset sets shape_at back to 0.
  const std::string shape = shapes[std::min(shape_at++, shapes.size() - 1)];
  if (shape == "list") return text_result(results.dump());
  // This shape carries only the first result, as a bare object without a list around it.
  if (shape == "object") return text_result(results.empty() ? "{}" : results[0].dump());
  if (shape == "text") {
    std::string text;
    // One JSON object a line, so the text as a whole is not a single JSON document.
    for (const auto& r : results) text += r.dump() + "\n";
    return text_result(text);
  }
  return text_result(Json{{"results", results}}.dump());
}

// Puts the value in structuredContent and leaves content empty, unlike text_result, which puts
// everything in a text item.
Json structured(const Json& value) { return {{"content", Json::array()}, {"structuredContent", value}, {"isError", false}}; }

Json environment() {
  Json out = Json::object();
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    // Splits at the first equals sign only, so "A=b=c" gives A the value "b=c". Entries without
    // one are left out.
    auto eq = kv.find('=');
    if (eq != std::string::npos) out[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  return out;
}

Json rpc_result(const Json& id, const Json& result) { return {{"jsonrpc", "2.0"}, {"id", id}, {"result", result}}; }
Json rpc_error(const Json& id, int code, const std::string& message) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

// Carries out a scripted step for a request: what is sent, and how.
Outcome run_step(const Step& st, const Json& id, const Json& args) {
  Outcome o;
  for (Json m : st.before) {
    // Scripts may leave out the protocol version in messages sent first; one they do give is kept,
    // even a wrong one.
    if (m.is_object() && !m.contains("jsonrpc")) m["jsonrpc"] = "2.0";
    o.before.push_back(m);
  }
  o.delay_ms = st.delay_ms;
  o.exit_status = st.exit_status;
  o.hang = st.hang;
  // Returns before an answer is built, so a step that exits or hangs does not run its builtin: a
  // web_search there records no query and uses up no shape.
  if (st.exit_status || st.hang) return o;
  // The order is the precedence when a step gives several kinds: oversize, then error, then
  // builtin, then result. A step with none of them, such as one with only delay_ms, answers an
  // empty object.
  if (st.oversize > 0) o.answer = rpc_result(id, text_result(std::string(static_cast<std::size_t>(st.oversize), 'x')));
  else if (!st.error.is_null()) o.answer = Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", st.error}};
  else if (st.builtin == "env") o.answer = rpc_result(id, structured(environment()));
  else if (st.builtin == "echo") o.answer = rpc_result(id, structured(args.is_object() ? args : Json::object()));
  else if (st.builtin == "web_search") o.answer = rpc_result(id, web_search(args));
  else o.answer = rpc_result(id, st.result.is_null() ? Json::object() : st.result);
  return o;
}

// Picks the scripted step for this use of key and counts the use; null means nothing is scripted
// and the caller falls back to built-in behaviour. With two steps, uses 1, 2 and 3 get indexes 0,
// 1 and 1. The pointer leads into the table, which is filled by load_script before serving starts.
const Step* next_step(std::map<std::string, std::vector<Step>>& table, const std::string& key, const std::string& prefix) {
  auto it = table.find(key);
  if (it == table.end()) return nullptr;
  std::size_t& at = step_at[prefix + key];
  const Step* st = &it->second[std::min(at, it->second.size() - 1)];
  ++at;
  return st;
}

// Decides the outcome of one JSON-RPC message for both transports. It takes mu itself, so callers
// must not hold it, and it leaves delays to them, so no scripted wait happens under the lock.
Outcome handle_message(const Json& m) {
  std::lock_guard lock(mu);
  // Logged before any check, so malformed messages, notifications and requests that will hang or
  // exit appear in the log too.
  log_line({{"request", m}});
  Outcome o;
  if (!m.is_object() || m.value("jsonrpc", "") != "2.0") {
    // The id is null because a message that fails this check gives no id to rely on.
    o.answer = rpc_error(nullptr, -32600, "Invalid Request");
    return o;
  }
  if (!m.contains("method")) return o;   // an answer to a server request, or a stray one
  if (!m["method"].is_string()) {
    o.answer = rpc_error(m.value("id", Json()), -32600, "Invalid Request");
    return o;
  }
  if (!m.contains("id")) return o;       // a notification
  const std::string method = m["method"];
  const Json& id = m["id"];
  const Json params = m.value("params", Json::object());
  // Scripted methods come before the built-in ones, so a script can replace initialize or even the
  // whole of tools/call. An echo step here answers the method's full params, whereas under calls
  // it answers only the tool's arguments.
  if (const Step* st = next_step(methods, method, "method:")) return run_step(*st, id, params);
  if (method == "initialize") {
    // A requested version found in SUPPORTED is answered back unchanged; anything else, or no
    // version, gets the first entry.
    std::string version = SUPPORTED[0];
    if (params.is_object() && params.contains("protocolVersion"))
      for (const char* v : SUPPORTED)
        if (params["protocolVersion"] == v) version = v;
    Json r = {{"protocolVersion", version}, {"capabilities", {{"tools", {{"listChanged", false}}}}}, {"serverInfo", server_info}};
    if (instructions) r["instructions"] = *instructions;
    o.answer = rpc_result(id, r);
  } else if (method == "ping") {
    o.answer = rpc_result(id, Json::object());
  } else if (method == "tools/list") {
    std::size_t start = 0;
    // A null cursor counts as none and starts at the first tool.
    if (params.is_object() && params.contains("cursor") && !params["cursor"].is_null()) {
      try {
        start = std::stoul(params["cursor"].get<std::string>());
      } catch (const std::exception&) {
        // A cursor that is not a string, or does not start with a number, throws above. This value
        // lies past the end, so the next check answers it as an invalid cursor.
        start = tools.size() + 1;
      }
      // Tested only when a cursor was sent. Without one, an empty tool list gives an empty page,
      // not an error.
      if (start >= tools.size()) {
        o.answer = rpc_error(id, -32602, "Invalid cursor");
        return o;
      }
    }
    // The cursor is the index of the next tool. With 5 tools and a page_size of 2, the pages are
    // 0-1 with cursor "2", 2-3 with cursor "4", and 4 with no cursor, which ends the listing.
    const std::size_t stop = std::min(tools.size(), start + (page_size ? page_size : tools.size()));
    Json list = Json::array();
    for (std::size_t i = start; i < stop; ++i) list.push_back(tools[i]);
    Json r = {{"tools", list}};
    if (stop < tools.size()) r["nextCursor"] = std::to_string(stop);
    o.answer = rpc_result(id, r);
  } else if (method == "tools/call") {
    const std::string name = params.is_object() && params.contains("name") && params["name"].is_string() ? params["name"].get<std::string>() : "";
    const Json args = params.is_object() ? params.value("arguments", Json::object()) : Json::object();
    // The tool must be listed before its scripted steps are looked at: steps under calls for a
    // name not in tools are not reached, and the client gets the unknown tool error.
    auto tool = std::find_if(tools.begin(), tools.end(), [&](const Json& t) { return t["name"] == name; });
    if (tool == tools.end()) {
      o.answer = rpc_error(id, -32602, "Unknown tool: " + name);
      return o;
    }
    if (const Step* st = next_step(calls, name, "call:")) return run_step(*st, id, args);
    Step builtin;
    // A listed tool with neither steps nor a known name echoes its arguments, so a script can add
    // tools by definition alone.
    builtin.builtin = name == "env" ? "env" : name == "brave_web_search" ? "web_search" : "echo";
    return run_step(builtin, id, args);
  } else {
    o.answer = rpc_error(id, -32601, "Method not found");
  }
  return o;
}

// Loops because write may take only part of a long line. False means the output can no longer be
// written, and serve_stdio then ends with status 0.
bool write_line(const Json& m) {
  const std::string line = m.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  std::size_t off = 0;
  while (off < line.size()) {
    const ssize_t n = ::write(1, line.data() + off, line.size() - off);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

[[noreturn]] void hang_forever() {
  // pause returns after each handled signal, hence the loop.
  for (;;) ::pause();
}

// Reads and answers one message at a time, so a delayed step also holds up the messages behind it.
// With hang set, messages are answered as usual until initialize has been; later ones are read and
// dropped.
int serve_stdio(bool hang) {
  std::string buf;
  char chunk[65536];
  bool initialized = false;
  while (true) {
    std::size_t eol;
    // One read may bring part of a line or several lines. For "A\nB", A is handled at once and B
    // stays in buf until its line break arrives; text still unfinished at the end of input is
    // dropped.
    while ((eol = buf.find('\n')) == std::string::npos) {
      const ssize_t n = ::read(0, chunk, sizeof chunk);
      if (n <= 0) {
        if (hang) hang_forever();
        return 0;
      }
      buf.append(chunk, static_cast<std::size_t>(n));
      if (buf.size() > MAX_LINE) {
        write_line(rpc_error(nullptr, -32700, "Parse error"));
        buf.clear();
      }
    }
    std::string line = buf.substr(0, eol);
    buf.erase(0, eol + 1);
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    const Json m = Json::parse(line, nullptr, false);
    if (m.is_discarded()) {
      if (!hang) write_line(rpc_error(nullptr, -32700, "Parse error"));
      continue;
    }
    // Skipped before handle_message, so these messages are not logged either and use up no
    // scripted steps.
    if (hang && initialized) continue;
    Outcome o = handle_message(m);
    for (const auto& b : o.before)
      if (!write_line(b)) return 0;
    // The order is part of the script's meaning: a step with before, a delay_ms of 50 and an exit
    // of 3 sends its messages, waits 50 ms and then ends with status 3, without an answer.
    if (o.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(o.delay_ms));
    // _Exit runs no destructors or exit handlers. Nothing already sent is lost, as write_line does
    // not buffer.
    if (o.exit_status) std::_Exit(*o.exit_status);
    if (o.hang) hang_forever();
    if (o.answer && !write_line(*o.answer)) return 0;
    if (hang && m.value("method", "") == "initialize") initialized = true;
  }
}

// The compact dump holds no raw line break, so one data line is enough; the blank line ends the
// event.
std::string event(const Json& m) { return "event: message\ndata: " + m.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n\n"; }

// A request without a token only learns where the metadata is; one whose token was refused also
// gets the invalid_token error, which lets a client tell the two cases apart.
void unauthorized(Response& res, bool had_token) {
  std::string challenge = "Bearer resource_metadata=\"" + base_url() + "/.well-known/oauth-protected-resource/mcp\"";
  if (had_token) challenge += ", error=\"invalid_token\"";
  res.header("WWW-Authenticate", challenge);
  res.json(401, {{"error", had_token ? "invalid_token" : "unauthorized"},
                 {"error_description", had_token ? "The token is not valid for this resource." : "A bearer token is required."}});
}

void handle_http(const Request& req, Response& res) {
  // Comes before the token check, because a client needs this document to find out where to get a
  // token. Without an issuer the path answers 404 like any other unknown one.
  if (req.path == "/.well-known/oauth-protected-resource/mcp" && !issuer.empty()) {
    return res.json(200, {{"resource", base_url() + "/mcp"},
                          {"authorization_servers", Json::array({issuer})},
                          {"bearer_methods_supported", Json::array({"header"})}});
  }
  if (req.path != "/mcp") return res.json(404, {{"error", "not found"}});
  if (!issuer.empty()) {
    auto claims = valid_token(req.bearer());
    // A valid signature is not enough: the token's resource claim must be this server's /mcp
    // address, so a token issued for another resource also answers 401.
    if (!claims || claims->value("resource", "") != base_url() + "/mcp") return unauthorized(res, !req.bearer().empty());
  }
  const std::string sid = req.header("mcp-session-id");
  if (req.method == "GET") {
    res.header("Allow", "POST, DELETE");
    return res.json(405, rpc_error(nullptr, -32000, "Method not allowed."));
  }
  if (req.method == "DELETE") {
    std::lock_guard lock(mu);
    // An absent session id answers 404 here, as does an unknown or already ended one; POST answers
    // 400 when the id is absent.
    if (sid.empty() || !sessions.erase(sid)) return res.json(404, rpc_error(nullptr, -32001, "Session not found"));
    res.status = 200;
    return;
  }
  if (req.method != "POST") return res.json(405, rpc_error(nullptr, -32000, "Method not allowed."));
  const Json m = Json::parse(req.body, nullptr, false);
  if (m.is_discarded()) return res.json(400, rpc_error(nullptr, -32700, "Parse error"));
  // An array of messages ends here too, so batches are refused over HTTP.
  if (!m.is_object()) return res.json(400, rpc_error(nullptr, -32600, "Invalid Request"));
  const bool initialize = m.value("method", "") == "initialize";
  std::string session = sid;
  {
    std::lock_guard lock(mu);
    // Each initialize opens a new session, whatever id the request carried, and does so before the
    // message is handled, so the session exists even if a scripted step answers with an error.
    if (initialize) {
      session = random_id(16);
      sessions[session] = true;
    } else if (sid.empty()) {
      return res.json(400, rpc_error(nullptr, -32000, "Bad Request: No valid session ID provided"));
    } else if (!sessions.count(sid)) {
      return res.json(404, rpc_error(nullptr, -32001, "Session not found"));
    }
  }
  // The block above has released mu by now; handle_message locks it again, and calling it inside
  // that block would deadlock.
  Outcome o = handle_message(m);
  res.header("Mcp-Session-Id", session);
  // Exit and hang are acted on before anything is put in the response, so messages under before
  // are not sent and delay_ms is not waited for.
  if (o.exit_status) std::_Exit(*o.exit_status);
  if (o.hang) {
    std::this_thread::sleep_for(std::chrono::minutes(10));
    return;
  }
  // Notifications and the client's answers to server requests end here: accepted, with an empty
  // body.
  if (!o.answer && o.before.empty()) {
    res.status = 202;
    return;
  }
  bool sse = false;
  {
    std::lock_guard lock(mu);
    sse = http_reply == "sse";
  }
  // A JSON reply has room for one message only, so a step with before is sent as an event stream
  // even when http_reply is "json". The answer is certain to exist inside this branch, as the case
  // with neither was returned above.
  if (!sse && o.before.empty()) {
    if (o.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(o.delay_ms));
    return res.json(200, *o.answer);
  }
  res.status = 200;
  res.header("Content-Type", "text/event-stream");
  res.header("Cache-Control", "no-cache");
  for (const auto& b : o.before) res.body += event(b);
  // Only the answer carries the delay; the earlier messages are already in the body.
  if (o.answer) res.pieces.emplace_back(event(*o.answer), o.delay_ms);
}

bool http_control(const std::string& route, const Json&, Response& res) {
  // False tells the caller that the route is not handled here. The one known route gives the
  // search queries in call order since the start or the last reset.
  if (route != "queries") return false;
  std::lock_guard lock(mu);
  res.json(200, queries);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  kavio::testing::peers::peer_init();
  bool http = false, hang = false;
  std::string preset, script, description = "Lists the environment.";
  std::map<std::string, std::string> opts;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--http") {
      http = true;
    } else if (a == "--hang") {
      hang = true;
    } else if (a == "--script" || a == "--log" || a == "--preset" || a == "--issuer" || a == "--cert" || a == "--key" ||
               a == "--token-key" || a == "--description-file") {
      if (i + 1 >= argc) peer_refuse("fake mcp: " + a + " needs a value");
      // A repeated option keeps its last value.
      opts[a] = argv[++i];
    } else {
      peer_refuse("fake mcp: unknown argument " + a);
    }
  }
  // operator[] adds an empty string for an option that was not given, so below, "absent" and
  // "given as empty" mean the same.
  log_path = opts["--log"];
  preset = opts["--preset"];
  issuer = opts["--issuer"];
  if (!preset.empty() && preset != "web-search") peer_refuse("fake mcp: unknown preset " + preset);
  if (!opts["--description-file"].empty()) {
    std::ifstream in(opts["--description-file"]);
    if (!in) peer_refuse("fake mcp: cannot read " + opts["--description-file"]);
    std::stringstream text;
    text << in.rdbuf();
    description = text.str();
  }
  // The default tools must be in place before load_script, which replaces them only if the script
  // has a tools list.
  if (preset == "web-search") tools = {search_tool()};
  else tools = {env_tool(description), echo_tool()};
  if (!opts["--script"].empty()) load_script(opts["--script"]);
  {
    Json args = Json::array(), names = Json::array();
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    const Json env = environment();
    // Only the names of the variables are logged, not their values.
    for (const auto& [k, v] : env.items()) names.push_back(k);
    std::error_code ec;
    // The error_code overload does not throw when the working directory cannot be determined; cwd
    // is then logged as an empty string.
    log_line({{"start", {{"argv", args}, {"env", names}, {"cwd", std::filesystem::current_path(ec).string()}}}});
  }
  if (!http) {
    if (!issuer.empty() || !opts["--cert"].empty()) peer_refuse("fake mcp: --issuer and --cert need --http");
    return serve_stdio(hang);
  }
  if (hang) peer_refuse("fake mcp: --hang is for standard input and output");
  if (!issuer.empty() && opts["--token-key"].empty()) peer_refuse("fake mcp: --issuer needs --token-key");
  std::map<std::string, std::string> http_opts = {{"--cert", opts["--cert"]}, {"--key", opts["--key"]},
                                                  {"--token-key", opts["--token-key"]}};
  if (http_opts["--cert"].empty() || http_opts["--key"].empty()) peer_refuse("fake mcp: --http needs --cert and --key");
  Service s;
  s.name = "fake mcp";
  s.handle = handle_http;
  s.control = http_control;
  s.error_body = [](int status) { return rpc_error(nullptr, -32000, "scripted failure " + std::to_string(status)); };
  // Returns scripted steps, shapes, queries and sessions to their starting state, while the loaded
  // script and tools stay. Clients have to initialize again afterwards, as their session ids are
  // forgotten.
  s.reset = [] {
    std::lock_guard lock(mu);
    step_at.clear();
    shape_at = 0;
    queries = Json::array();
    sessions.clear();
  };
  run(std::move(s), http_opts);
}
