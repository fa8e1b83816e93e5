// A scriptable loopback fake of the model servers the core talks to: the
// Anthropic Messages, OpenAI-compatible chat-completions and Ollama shapes.
// It records every request it receives (method, path, query, headers, body
// bytes) and answers from a per-path script: any status and body, slowly, or
// streamed in chunks. Prints "PORT <n>" once listening on 127.0.0.1; exits
// when its standard input closes (the test that started it is gone).
//
// Control: POST /_peer/script {"path", "responses": [...], "match"} (the
// last response repeats; with "match", a text or a list of texts, the script
// answers only requests whose body holds all of them; scripts of more texts
// are tried first, those of as many in the order given, the path's unmatched
// script last), POST
// /_peer/reset, GET /_peer/requests, POST /_peer/release {"name"}.
// A response: {"status", "body" | "json", "content_type", "headers",
//              "delay_ms", "hold", "slow_ms", "chunks", "chunk_delay_ms"}.
// "hold": a name; the answer waits until that name is released (a release
// that came first counts), at most two minutes. A test that must act while
// a call is at the model holds it there instead of racing a delay.
// "slow_ms": a slow model; the answer's body trickles one blank (JSON's
// leading white space) every 100 ms for that long before its content, so
// that a client that gives up is seen at once: the request's record then
// says "client_closed": true.
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>

#include "testing/peers/peer_main.hpp"
#include "util/crypto.hpp"

using json = nlohmann::ordered_json;

namespace {

std::mutex mu;
// Per path: (match, responses), matched scripts first in the order given.
std::map<std::string, std::vector<std::pair<std::string, std::deque<json>>>> scripts;
json received = json::array();
std::condition_variable released_changed;
std::set<std::string> released;

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

json default_response(const httplib::Request& req) {
  json body = json::parse(req.body, nullptr, false);
  const std::string model = body.is_object() && body.contains("model") && body["model"].is_string()
                                ? body["model"].get<std::string>()
                                : "fake-model";
  if (ends_with(req.path, "/v1/messages"))
    return {{"status", 200},
            {"json",
             {{"id", "msg_fake"},
              {"type", "message"},
              {"role", "assistant"},
              {"model", model},
              {"content", json::array({{{"type", "text"}, {"text", "fake reply"}}})},
              {"usage", {{"input_tokens", 12}, {"output_tokens", 5}}}}}};
  if (ends_with(req.path, "/chat/completions"))
    return {{"status", 200},
            {"json",
             {{"id", "chatcmpl-fake"},
              {"model", model},
              {"choices", json::array({{{"index", 0}, {"message", {{"role", "assistant"}, {"content", "fake reply"}}}}})},
              {"usage", {{"prompt_tokens", 12}, {"completion_tokens", 5}}}}}};
  if (req.path == "/api/chat")
    return {{"status", 200},
            {"json",
             {{"model", model},
              {"message", {{"role", "assistant"}, {"content", "fake reply"}}},
              {"done", true},
              {"prompt_eval_count", 12},
              {"eval_count", 5}}}};
  if (req.path == "/api/tags") return {{"status", 200}, {"json", {{"models", json::array()}}}};
  if (req.path == "/api/show")
    return {{"status", 200},
            {"json", {{"model_info", {{"general.parameter_count", 2000000000}}}, {"capabilities", {"completion"}}}}};
  if (req.path == "/api/pull")
    return {{"status", 200},
            {"content_type", "application/x-ndjson"},
            {"chunks", {"{\"status\":\"pulling manifest\"}\n", "{\"status\":\"success\"}\n"}}};
  return {{"status", 404}, {"json", {{"error", {{"type", "not_found"}, {"message", "no such route"}}}}}};
}

void answer(const httplib::Request& req, httplib::Response& res) {
  json spec;
  std::size_t index = 0;
  {
    std::lock_guard<std::mutex> lock(mu);
    index = received.size();
    json headers = json::array();
    for (const auto& [k, v] : req.headers) headers.push_back(json::array({k, v}));
    std::string query;
    for (const auto& [k, v] : req.params) query += (query.empty() ? "" : "&") + k + "=" + v;
    received.push_back(json{{"method", req.method},
                            {"path", req.path},
                            {"query", query},
                            {"headers", headers},
                            {"body_hex", kavio::util::hex_encode(req.body)}});
    auto it = scripts.find(req.path);
    std::deque<json>* queue = nullptr;
    if (it != scripts.end()) {
      auto holds_all = [&](const std::string& match) {
        for (std::size_t at = 0; at <= match.size();) {
          const auto end = std::min(match.find('\0', at), match.size());
          if (req.body.find(match.substr(at, end - at)) == std::string::npos) return false;
          at = end + 1;
        }
        return true;
      };
      for (auto& [match, q] : it->second)
        if (!match.empty() && holds_all(match)) {
          queue = &q;
          break;
        }
      if (!queue)
        for (auto& [match, q] : it->second)
          if (match.empty()) queue = &q;
    }
    if (queue && !queue->empty()) {
      spec = queue->front();
      if (queue->size() > 1) queue->pop_front();
    }
  }
  if (spec.is_null()) spec = default_response(req);
  // The model servers answer uncompressed whatever the client accepts;
  // httplib would otherwise compress JSON (brotli, gzip) for a curl client.
  // The request is recorded above with the header; the object is the
  // server's own, so dropping the header here only changes the answer.
  const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
  if (spec.contains("delay_ms"))
    std::this_thread::sleep_for(std::chrono::milliseconds(spec["delay_ms"].get<long>()));
  if (spec.contains("hold") && spec["hold"].is_string()) {
    const std::string name = spec["hold"].get<std::string>();
    std::unique_lock<std::mutex> lock(mu);
    released_changed.wait_for(lock, std::chrono::minutes(2), [&] { return released.count(name) > 0; });
  }
  res.status = spec.value("status", 200);
  if (spec.contains("headers"))
    for (const auto& [k, v] : spec["headers"].items()) res.set_header(k, v.get<std::string>());
  const std::string type = spec.value("content_type", std::string("application/json"));
  if (spec.contains("slow_ms")) {
    const auto content = std::make_shared<std::string>(spec.contains("json") ? spec["json"].dump()
                                                                              : spec.value("body", std::string()));
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(spec["slow_ms"].get<long>());
    res.set_chunked_content_provider(type, [content, until, index](size_t, httplib::DataSink& sink) {
      const auto gone = [index] {
        std::lock_guard<std::mutex> lock(mu);
        received[index]["client_closed"] = true;
        return false;
      };
      while (std::chrono::steady_clock::now() < until) {
        if (!sink.write(" ", 1) || !sink.is_writable()) return gone();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (!sink.write(content->data(), content->size())) return gone();
      sink.done();
      return true;
    });
    return;
  }
  if (spec.contains("chunks")) {
    auto chunks = std::make_shared<std::vector<std::string>>();
    for (const auto& c : spec["chunks"]) chunks->push_back(c.get<std::string>());
    const long gap = spec.value("chunk_delay_ms", 0L);
    res.set_chunked_content_provider(type, [chunks, gap](size_t, httplib::DataSink& sink) {
      for (const auto& c : *chunks) {
        if (gap > 0) std::this_thread::sleep_for(std::chrono::milliseconds(gap));
        if (!sink.write(c.data(), c.size())) return false;
      }
      sink.done();
      return true;
    });
    return;
  }
  if (spec.contains("json")) {
    res.set_content(spec["json"].dump(), type.c_str());
  } else {
    res.set_content(spec.value("body", std::string()), type.c_str());
  }
}

}  // namespace

int main() {
  kavio::testing::peers::peer_init();
  httplib::Server svr;
  svr.new_task_queue = [] { return new httplib::ThreadPool(16); };
  svr.set_payload_max_length(64 * 1024 * 1024);
  svr.Post("/_peer/script", [](const httplib::Request& req, httplib::Response& res) {
    json body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("path") || !body.contains("responses")) {
      res.status = 400;
      return;
    }
    // A match of several texts wants all of them; they are kept joined by NUL.
    std::string match;
    if (body.contains("match") && body["match"].is_string()) match = body["match"].get<std::string>();
    if (body.contains("match") && body["match"].is_array())
      for (const auto& m : body["match"])
        if (m.is_string()) match += (match.empty() ? "" : std::string(1, '\0')) + m.get<std::string>();
    std::lock_guard<std::mutex> lock(mu);
    auto& list = scripts[body["path"].get<std::string>()];
    auto at = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.first == match; });
    if (at == list.end()) {
      // The script of more texts (the narrower one) is tried first; the
      // unmatched one comes last and catches the rest.
      auto texts = [](const std::string& m) { return m.empty() ? 0 : 1 + std::count(m.begin(), m.end(), '\0'); };
      const auto mine = texts(match);
      auto before = match.empty() ? list.end() : std::find_if(list.begin(), list.end(), [&](const auto& e) {
        return texts(e.first) < mine;
      });
      at = list.insert(before, {match, {}});
    }
    at->second.clear();
    for (const auto& r : body["responses"]) at->second.push_back(r);
    res.set_content("{}", "application/json");
  });
  svr.Post("/_peer/reset", [](const httplib::Request&, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu);
    scripts.clear();
    received = json::array();
    released.clear();
    res.set_content("{}", "application/json");
  });
  svr.Post("/_peer/release", [](const httplib::Request& req, httplib::Response& res) {
    json body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("name") || !body["name"].is_string()) {
      res.status = 400;
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mu);
      released.insert(body["name"].get<std::string>());
    }
    released_changed.notify_all();
    res.set_content("{}", "application/json");
  });
  svr.Get("/_peer/requests", [](const httplib::Request&, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu);
    res.set_content(received.dump(), "application/json");
  });
  svr.Get(".*", answer);
  svr.Post(".*", answer);
  svr.Put(".*", answer);
  svr.Delete(".*", answer);

  const int port = svr.bind_to_any_port("127.0.0.1");
  if (port <= 0) kavio::testing::peers::peer_refuse("fake model server: could not bind");
  kavio::testing::peers::announce_port(port);
  svr.listen_after_bind();
  return 0;
}
