// A push server of the ntfy kind on loopback: JSON publishing (POST / with
// the topic in the body), plain publishing (POST or PUT /<topic>, title and
// priority in headers), and polling (GET /<topic>/json?poll=1&since=<id |
// duration | unix time | all>) as JSON lines. Control routes under /_peer:
// queue a subscriber message, script failures, replay a topic on every poll,
// read the requests, reset.
//
//   kavio_fake_ntfy [--cert F --key F]
#include <httplib.h>

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/peers/peer_main.hpp"

using json = nlohmann::ordered_json;
using kavio::testing::peers::peer_refuse;

namespace {

// Guards all the state below, since handlers run on several pool threads. The handlers take it
// once and hold it to their end; record, scripted_failure, store and since expect it held and must
// not lock it again.
std::mutex mu;
json received = json::array();
std::vector<json> messages;   // every published or queued message, in order
// Not set back by a reset, so an id is never handed out twice in one process.
long next_id = 1;
// One scripted answer: count is the number of requests it still has to serve, and an empty body
// selects the generated error object.
struct Failure {
  std::string path;
  int status;
  int count;
  std::string body;
};
std::deque<Failure> failures;
std::set<std::string> replaying;   // topics whose polls ignore `since`

long now() {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Gives "m" and eleven padded digits, so the first id is m00000000001. The leading letter keeps an
// id from being read as a unix time in since().
std::string new_id() {
  char buf[16];
  std::snprintf(buf, sizeof buf, "m%011ld", next_id++);
  return buf;
}

// Accepts the same topics as the route patterns in main: 1 to 64 letters, digits, "-" or "_". JSON
// publishing needs this check because its topic comes in the body, where no pattern has tested it.
bool valid_topic(const std::string& t) {
  if (t.empty() || t.size() > 64) return false;
  for (char c : t)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  return true;
}

// Called before scripted_failure in the publishing and polling handlers, so requests that are made
// to fail are recorded too. Headers and parameters become object keys, so a repeated name keeps
// one value.
void record(const httplib::Request& req) {
  json headers = json::object();
  for (const auto& [k, v] : req.headers) headers[k] = v;
  json query = json::object();
  for (const auto& [k, v] : req.params) query[k] = v;
  received.push_back({{"method", req.method}, {"path", req.path}, {"query", query}, {"headers", headers},
                      {"body", req.body}});
}

// A scripted failure for this path, consumed; false when none applies.
bool scripted_failure(const httplib::Request& req, httplib::Response& res) {
  // The oldest matching entry wins, and "*" matches every path. With a status of 503 and a count
  // of 2, two requests get 503 with code 50300, then the entry is gone. Erasing inside the loop is
  // sound only because the function returns at once.
  for (auto it = failures.begin(); it != failures.end(); ++it) {
    if (it->path != "*" && it->path != req.path) continue;
    res.status = it->status;
    res.set_content(it->body.empty() ? json{{"code", it->status * 100}, {"http", it->status}, {"error", "scripted"}}.dump()
                                     : it->body,
                    "application/json");
    if (--it->count <= 0) failures.erase(it);
    return true;
  }
  return false;
}

// Builds the message as a poll will show it, appends it and returns it. The given fields are
// copied last, so one with the same name as a default replaces it. Times are in seconds, which
// puts the expiry twelve hours ahead.
json store(const std::string& topic, json fields) {
  json m = {{"id", new_id()}, {"time", now()}, {"expires", now() + 43200}, {"event", "message"}, {"topic", topic}};
  for (auto& [k, v] : fields.items()) m[k] = v;
  messages.push_back(m);
  return m;
}

void publish_json(const httplib::Request& req, httplib::Response& res) {
  std::lock_guard lock(mu);
  record(req);
  // A scripted failure ends the request here, so the message is not stored and no later poll sees
  // it.
  if (scripted_failure(req, res)) return;
  // Parsing without exceptions yields a discarded value for bad JSON; that is not an object, so it
  // gets the same 400 as a missing or invalid topic.
  json body = json::parse(req.body, nullptr, false);
  if (!body.is_object() || !body.contains("topic") || !body["topic"].is_string() ||
      !valid_topic(body["topic"].get<std::string>())) {
    res.status = 400;
    res.set_content(R"({"code":40001,"http":400,"error":"invalid request: topic invalid"})", "application/json");
    return;
  }
  json fields = json::object();
  // The other fields pass through unchecked; the topic is left out because store() sets it.
  for (auto& [k, v] : body.items())
    if (k != "topic") fields[k] = v;
  if (!fields.contains("message")) fields["message"] = "triggered";
  res.set_content(store(body["topic"].get<std::string>(), fields).dump(), "application/json");
}

void publish_plain(const httplib::Request& req, httplib::Response& res) {
  std::lock_guard lock(mu);
  record(req);
  if (scripted_failure(req, res)) return;
  // Already limited to valid characters and length by the route pattern, so valid_topic is not
  // called.
  const std::string topic = req.matches[1];
  json fields = {{"message", req.body.empty() ? std::string("triggered") : req.body}};
  // Later names override earlier ones: with both Title and X-Title sent, X-Title is kept.
  for (const char* h : {"Title", "X-Title", "t"})
    if (req.has_header(h)) fields["title"] = req.get_header_value(h);
  for (const char* h : {"Priority", "X-Priority", "p"})
    if (req.has_header(h)) fields["priority"] = std::atoi(req.get_header_value(h).c_str());
  res.set_content(store(topic, fields).dump(), "application/json");
}

// Messages of a topic after `since`.
std::vector<json> since(const std::string& topic, const std::string& s) {
  std::vector<json> out;
  // Two separate filters: start skips by position when an id is given, after_time by age when a
  // time or duration is given; -1 means no time limit.
  std::size_t start = 0;
  long after_time = -1;
  if (s.empty() || s == "all") {
  } else if (s.find_first_not_of("0123456789") == std::string::npos) {
    // Digits alone are a unix time, tested before the duration form, which needs a unit letter at
    // the end.
    after_time = std::stol(s);
  } else if (s.size() > 1 && std::string("smhd").find(s.back()) != std::string::npos &&
             s.substr(0, s.size() - 1).find_first_not_of("0123456789") == std::string::npos) {
    // For "10m", n is 10 and the unit 60, so messages from the last 600 seconds are kept.
    const long n = std::stol(s.substr(0, s.size() - 1));
    const long unit = s.back() == 's' ? 1 : s.back() == 'm' ? 60 : s.back() == 'h' ? 3600 : 86400;
    after_time = now() - n * unit;
  } else {
    // Anything else is taken as a message id, and reading starts just after it: a match at index 1
    // gives start 2. An unknown id, such as one from before a reset, leaves start at 0 and returns
    // the whole topic.
    for (std::size_t i = 0; i < messages.size(); ++i)
      if (messages[i]["id"] == s) start = i + 1;
  }
  for (std::size_t i = start; i < messages.size(); ++i) {
    const json& m = messages[i];
    if (m["topic"] != topic) continue;
    // Messages stamped exactly at the limit are included.
    if (after_time >= 0 && m["time"].get<long>() < after_time) continue;
    out.push_back(m);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  kavio::testing::peers::peer_init();
  auto opt = kavio::testing::peers::peer_options(argc, argv, "fake ntfy", {"--cert", "--key"});
  const std::string &cert = opt["--cert"], &key = opt["--key"];
  // Held by the base type so that the routes below are registered once for both HTTP and HTTPS.
  std::unique_ptr<httplib::Server> svr;
  if (!cert.empty()) {
    auto s = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    if (!s->is_valid()) peer_refuse("fake ntfy: cannot load the certificate");
    svr = std::move(s);
  } else {
    svr = std::make_unique<httplib::Server>();
  }
  svr->new_task_queue = [] { return new httplib::ThreadPool(8); };
  // Stores through the same path as publishing but is not recorded and cannot be failed by a
  // script, like the other control routes. A test's own control calls therefore never show among
  // the requests it reads.
  svr->Post("/_peer/queue", [](const httplib::Request& req, httplib::Response& res) {
    json body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("topic") || !body.contains("message")) {
      res.status = 400;
      return;
    }
    std::lock_guard lock(mu);
    res.set_content(store(body["topic"].get<std::string>(), {{"message", body["message"]}}).dump(), "application/json");
  });
  svr->Post("/_peer/fail", [](const httplib::Request& req, httplib::Response& res) {
    json body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("path") || !body.contains("status")) {
      res.status = 400;
      return;
    }
    // Unknown keys are rejected so that a misspelt one fails the test's call instead of being
    // ignored.
    for (auto& [k, v] : body.items())
      if (k != "path" && k != "status" && k != "count" && k != "body") {
        res.status = 400;
        res.set_content("unknown scripted behaviour: " + k, "text/plain");
        return;
      }
    std::lock_guard lock(mu);
    // Appended last, so earlier scripts for the same path are used up first; count defaults to 1.
    failures.push_back({body["path"], body["status"], body.value("count", 1), body.value("body", std::string())});
    res.set_content("{}", "application/json");
  });
  // A misbehaving or restarted server: every poll of the topic answers all
  // its messages, whatever `since` says.
  svr->Post("/_peer/replay", [](const httplib::Request& req, httplib::Response& res) {
    json body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("topic") || !body["topic"].is_string()) {
      res.status = 400;
      return;
    }
    std::lock_guard lock(mu);
    replaying.insert(body["topic"].get<std::string>());
    res.set_content("{}", "application/json");
  });
  svr->Get("/_peer/requests", [](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu);
    res.set_content(received.dump(), "application/json");
  });
  svr->Post("/_peer/reset", [](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu);
    received = json::array();
    messages.clear();
    failures.clear();
    replaying.clear();
    res.set_content("{}", "application/json");
  });
  svr->Post("/", publish_json);
  svr->Put("/", publish_json);
  // The pattern admits no further slash, so a control path such as /_peer/queue cannot be taken
  // for a topic.
  svr->Post(R"(/([-_A-Za-z0-9]{1,64}))", publish_plain);
  svr->Put(R"(/([-_A-Za-z0-9]{1,64}))", publish_plain);
  svr->Get(R"(/([-_A-Za-z0-9]{1,64})/json)", [](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    record(req);
    // Comes before the poll check, so a scripted failure answers even a request without poll=1.
    if (scripted_failure(req, res)) return;
    if (req.get_param_value("poll") != "1") {
      res.status = 400;   // only polling; a streaming subscription would never end
      return;
    }
    std::string out;
    const std::string topic = req.matches[1];
    // A replayed topic is read as "all" whatever the client sent. With no messages the answer is
    // 200 with an empty body.
    for (const auto& m : since(topic, replaying.count(topic) ? "all" : req.get_param_value("since")))
      out += m.dump() + "\n";
    res.set_content(out, "application/x-ndjson");
  });
  // The system picks the port here, so it can be announced only afterwards; listen_after_bind then
  // blocks while the server runs.
  const int port = svr->bind_to_any_port("127.0.0.1");
  if (port <= 0) peer_refuse("fake ntfy: could not bind");
  kavio::testing::peers::announce_port(port);
  svr->listen_after_bind();
  return 0;
}
