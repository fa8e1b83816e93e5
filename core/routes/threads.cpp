/*
 * Turns HTTP requests about threads into calls to the threads functions and turns their answers or
 * ValueErrors back into HTTP. Each handler checks the request's form first, then opens a
 * connection, makes one call, closes the connection and answers. Rules about threads themselves,
 * such as whether one exists, are left to the called function, whose error text reaches the
 * client. The index keeps a cache, which the update handler clears when it refuses a request
 * early.
 */
#include "routes/threads.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <set>

#include "chat/tools/read_tools.hpp"
#include "commitments/obligations.hpp"
#include "config/config.hpp"
#include "inbox/inbox.hpp"
#include "preparation/documents.hpp"
#include "preparation/replies.hpp"
#include "privacy/text.hpp"
#include "promises/promises.hpp"
#include "store/db.hpp"
#include "threads/views/operations.hpp"
#include "threads/views/thread_detail.hpp"
#include "threads/views/thread_index.hpp"
#include "threads/thread_inputs.hpp"
#include "threads/thread_seams.hpp"
#include "threads/threads.hpp"
#include "util/errors.hpp"
#include "util/json_text.hpp"
#include "util/json_values.hpp"
#include "http/frame.hpp"
#include "http/route_host.hpp"
#include "http/routes.hpp"
#include "http/query.hpp"
#include "views/work_view.hpp"

namespace kavio::routes::thread_routes {

using http::Headers;
using http::MAX_FILE_BODY;
using http::MAX_JSON_BODY;
using http::Request;
using http::RouteHost;
using http::parse_query;
using http::percent_decode;

using nlohmann::ordered_json;

namespace {

// Picks the status by comparing the message text, so these two strings must match the thrown ones
// exactly; a reworded "Thread not found" would become a 400.
void thread_refusal(Exchange& ex, const util::ValueError& e) {
  const std::string message = e.what();
  ex.deny(message == "Thread not found" || message == "Input not found" ? 404 : 400, message);
}

// Stricter than thread_whole_number: no sign is accepted. The limit of 18 digits keeps the later
// std::stoll within 64 bits.
bool thread_digits(const std::string& s) {
  if (s.empty() || s.size() > 18) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The header percent-decoded; none when the bytes are not UTF-8.
std::optional<std::string> thread_header_text(const std::string& raw) {
  std::string decoded = percent_decode(raw, false);
  // Checked after decoding, since the raw header can be plain ASCII and still hide bad bytes:
  // "a%FF.txt" decodes to a byte that UTF-8 doesn't allow.
  if (!util::is_valid_utf8(decoded)) return std::nullopt;
  return decoded;
}

// The first value of each parameter; the frame's parser already drops empty
// values, so an empty one counts as absent.
std::map<std::string, std::string> thread_query_values(const std::string& query) {
  std::map<std::string, std::string> out;
  // Skipping empty values before the first one is kept means "state=&state=closed" yields closed,
  // while "state=all&state=closed" yields all.
  for (const auto& [k, v] : parse_query(query))
    if (!v.empty() && !out.count(k)) out.emplace(k, v);
  return out;
}

// A whole number with an optional sign; none when the text is anything else.
std::optional<long long> thread_whole_number(const std::string& text) {
  std::size_t i = 0;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) i = 1;
  // Catches an empty text and a lone sign, since in both no digits follow position i. "-5" passes
  // with i = 1; 19 digits are refused because they might not fit.
  if (i == text.size() || text.size() - i > 18) return std::nullopt;
  for (std::size_t j = i; j < text.size(); ++j)
    if (text[j] < '0' || text[j] > '9') return std::nullopt;
  return std::stoll(text);
}

std::string thread_not_a_number(const char* name) { return std::string(name) + " must be a whole number"; }

}  // namespace

void get_threads(RouteHost& server, Exchange& ex) {
  const auto params = thread_query_values(ex.request().query);
  const auto value = [&params](const char* k) -> std::optional<std::string> {
    auto it = params.find(k);
    return it == params.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  const auto cfg = server.cfg();
  if (ex.request().path == "/api/threads/detail") {
    // Without node_id the lookup runs with 0, which ends in the 404 for a missing thread, not in a
    // 400.
    long long node = 0;
    if (auto raw = value("node_id")) {
      auto n = thread_whole_number(*raw);
      if (!n) return ex.deny(400, thread_not_a_number("node_id"));
      node = *n;
    }
    store::Db con = server.con();
    ordered_json reply;
    try {
      reply = threads::detail(con, *cfg, server.clock(), node);
    } catch (const util::ValueError& e) {
      con.close();
      return thread_refusal(ex, e);
    }
    con.close();
    return ex.json(reply);
  }
  threads::IndexRequest req;
  const std::string state = value("state").value_or("open");
  static const std::set<std::string> STATES{"open", "recent", "closed", "all", "trash", "iced"};
  // Checked before the store is opened; the set is built once, on the first index request.
  if (!STATES.count(state)) return ex.deny(400, "Choose open, recent, closed, all, trash, or iced threads");
  req.state = state;
  // Passed on unchecked: an unknown module is refused by index_text and comes back as a 400.
  req.module = value("module").value_or("");
  // A longer search text is cut, not refused.
  req.query = privacy::cut_chars(value("q").value_or(""), 200);
  if (auto raw = value("offset")) {
    auto n = thread_whole_number(*raw);
    if (!n) return ex.deny(400, thread_not_a_number("offset"));
    // A negative offset starts at the first row: -5 becomes 0.
    req.offset = std::max(0LL, *n);
  }
  if (auto raw = value("limit")) {
    auto n = thread_whole_number(*raw);
    if (!n) return ex.deny(400, thread_not_a_number("limit"));
    // Out-of-range limits are moved to the nearest bound: 500 becomes 100 and 0 becomes 1. Without
    // the parameter the request keeps its own default.
    req.limit = std::clamp(*n, 1LL, 100LL);
  }
  req.timezone = util::configured_zone(*cfg);
  req.stall_days = threads::stall_days(*cfg);
  store::Db con = server.con();
  std::string reply;
  try {
    reply = threads::index_text(con, server.clock(), req);
  } catch (const util::ValueError& e) {
    con.close();
    return ex.deny(400, e.what());
  }
  con.close();
  // index_text already returns JSON text, so it is sent as it stands, without parsing and writing
  // it again.
  ex.send(200, reply, "application/json");
}

// The exits before threads::update each clear the index cache, so the next index request after
// such a refusal is built afresh.
void post_thread_update(RouteHost& server, Exchange& ex) {
  auto raw = ex.read_body(MAX_JSON_BODY);
  if (!raw) {
    threads::clear_index_cache();
    return;
  }
  ordered_json body;
  try {
    // An empty body is a parse error too, so it gets a 400 with the parser's text.
    body = ordered_json::parse(*raw);
  } catch (const nlohmann::json::parse_error& e) {
    threads::clear_index_cache();
    ex.deny(400, e.what());
    return;
  }
  if (!body.is_object()) {
    threads::clear_index_cache();
    return ex.deny(400, "Expected a thread request");
  }
  store::Db con = server.con();
  ordered_json reply;
  try {
    const auto cfg = server.cfg();
    reply = threads::update(con, server.clock(), body, *cfg);
  } catch (const util::ValueError& e) {
    con.close();
    return thread_refusal(ex, e);
  }
  con.close();
  ex.json(reply);
}

void post_thread_input(RouteHost& server, Exchange& ex) {
  auto raw = ex.read_body(MAX_JSON_BODY);
  if (!raw) return;
  ordered_json body;
  // An empty body skips the parser and leaves body null, so the refusal comes from the inputs
  // function ("Expected an input") instead of the parser.
  if (!raw->empty()) {
    try {
      body = ordered_json::parse(*raw);
    } catch (const nlohmann::json::parse_error& e) {
      ex.deny(400, e.what());
      return;
    }
  }
  store::Db con = server.con();
  ordered_json reply;
  try {
    const auto cfg = server.cfg();
    // Both input routes end here; the exact path decides between removing and adding.
    const bool removing = ex.request().path == "/api/threads/inputs/remove";
    reply = removing ? threads::inputs::remove(con, server.clock(), body)
                     : threads::inputs::add(con, server.clock(), body, *cfg);
  } catch (const util::ValueError& e) {
    con.close();
    return thread_refusal(ex, e);
  }
  con.close();
  ex.json(reply);
}

void post_thread_instruct(RouteHost& server, Exchange& ex) {
  auto raw = ex.read_body(MAX_JSON_BODY);
  if (!raw) return;
  ordered_json body;
  try {
    body = ordered_json::parse(*raw);
  } catch (const nlohmann::json::parse_error& e) {
    ex.deny(400, e.what());
    return;
  }
  if (!body.is_object()) return ex.deny(400, "Expected a thread request");
  store::Db con = server.con();
  ordered_json reply;
  try {
    reply = threads::instruct(con, server.clock(), body);
  } catch (const util::ValueError& e) {
    con.close();
    return thread_refusal(ex, e);
  }
  con.close();
  ex.json(reply);
}

void post_thread_file(RouteHost& server, Exchange& ex) {
  auto raw = ex.read_body(MAX_FILE_BODY, 413, "Files can be up to 25 MB");
  if (!raw) return;
  const Request& req = ex.request();
  std::string node_text;
  // The first node_id counts even when a later one is valid: "node_id=abc&node_id=7" is refused.
  for (const auto& [k, v] : parse_query(req.query)) {
    if (k == "node_id") {
      node_text = v;
      break;
    }
  }
  if (!thread_digits(node_text)) return ex.deny(400, "Select a thread");
  // A missing name header becomes an empty name, which add_file refuses with its own message; only
  // undecodable bytes leave name unset.
  const auto name = thread_header_text(req.header("X-File-Name").value_or(""));
  std::optional<std::string> title;
  // The title is optional: without the header it is passed as null, but one that doesn't decode
  // refuses the whole upload.
  if (auto t = req.header("X-Title")) {
    title = thread_header_text(*t);
    if (!title) return ex.deny(400, "The file name must be UTF-8");
  }
  if (!name) return ex.deny(400, "The file name must be UTF-8");
  const auto key = req.header("X-Request-Key");
  store::Db con = server.con();
  ordered_json reply;
  try {
    // thread_digits has limited node_text to 18 digits, so this conversion can't throw.
    reply = threads::inputs::add_file(con, server.clock(), ordered_json(std::stoll(node_text)), *raw, ordered_json(*name),
                                      req.header("Content-Type").value_or(""),
                                      title ? ordered_json(*title) : ordered_json(),
                                      key ? ordered_json(*key) : ordered_json());
  } catch (const util::ValueError& e) {
    con.close();
    return thread_refusal(ex, e);
  }
  con.close();
  ex.json(reply);
}

void get_thread_file(RouteHost& server, Exchange& ex) {
  const std::string& path = ex.request().path;
  // Takes the text after the last slash; a path that ends in a slash gives an empty id, which the
  // digit check refuses.
  const std::string id = path.substr(path.rfind('/') + 1);
  if (!thread_digits(id)) return ex.deny(400, "Select a file");
  std::optional<threads::inputs::ServedFile> file;
  {
    // The block ends the connection's life before the file's bytes are sent, so a slow download
    // doesn't hold it.
    store::Db con = server.con();
    file = threads::inputs::open_file(con, std::stoll(id));
    con.close();
  }
  if (!file) return ex.deny(404, "File not found");
  std::string type;
  Headers extra;
  for (const auto& [k, v] : file->headers) {
    // send takes the content type as its own argument, so it is split from the headers that are
    // passed through.
    if (k == "Content-Type") type = v;
    else extra.emplace_back(k, v);
  }
  ex.send(200, file->bytes, type, extra);
}


void register_thread_routes() {
  http::register_route("GET", "/api/threads", get_threads);
  http::register_route("GET", "/api/threads/detail", get_threads);
  // The path ends in a slash because the id follows it; get_thread_file reads that id from the
  // path itself.
  http::register_route("GET", "/api/threads/files/", get_thread_file);
  http::register_route("POST", "/api/threads/update", post_thread_update);
  http::register_route("POST", "/api/threads/instruct", post_thread_instruct);
  http::register_route("POST", "/api/threads/inputs", post_thread_input);
  http::register_route("POST", "/api/threads/inputs/remove", post_thread_input);
  http::register_route("POST", "/api/threads/files", post_thread_file);
}
}  // namespace kavio::routes::thread_routes
