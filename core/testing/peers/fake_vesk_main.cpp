// A fake of the typed-judgement service on its two routes:
//   POST /kavio/v1/vesk                          body: the wire packet
//   POST /client/v4/accounts/<32 hex>/ai/run     body: {model, input: the packet}
// Each needs a bearer credential. Every question asked is answered, by the
// answer scripted for its name or by its type's default (choice: its first
// criterion, score: 0, noul: 0.5), with OpenAI-shaped usage. The managed
// route answers the result itself; the run route wraps it as
// {result, success, errors, messages}.
//
// Control (POST /_peer/<route>):
//   answers   {<name>: <value> | <answer object>}: a value is wrapped as
//             {type, <type>: value}; an object is sent as it is
//   behaviour {drop: [names], mistype: [names], state: "<text>",
//              success: false, daily_allowance: true}: until reset
//
//   kavio_fake_vesk --cert F --key F
#include <mutex>
#include <set>

#include "testing/peers/fake_http.hpp"
#include "testing/peers/peer_main.hpp"

namespace {

using namespace kavio::testing::peers::fake_http;

// Guards the scripted state below: judge() reads it while answering, control() and the reset
// change it.
std::mutex mu;
// Merged name by name, so a later call adds to or replaces earlier answers and leaves the other
// names alone.
Json answers = Json::object();
std::set<std::string> dropped, mistyped;
// When set, the result is wrapped as {state, result} on both routes.
std::optional<std::string> async_state;
bool unsuccessful = false, daily_allowance = false;

// Returns nothing, so that a handler can refuse and leave in one return statement.
void cf_error(Response& res, int status, int code, const std::string& message) {
  res.json(status, {{"result", nullptr},
                    {"success", false},
                    {"errors", Json::array({{{"code", code}, {"message", message}}})},
                    {"messages", Json::array()}});
}

// Takes both letter cases. The cast matters because isxdigit is undefined for a negative char.
bool hex32(const std::string& s) {
  if (s.size() != 32) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// Criteria that are missing, empty or not an object give an empty choice. The last return stands
// for noul without a check, because judge() lets only the three known types get this far.
Json default_answer(const std::string& type, const Json& question) {
  if (type == "choice") {
    const Json& c = question.value("criteria", Json());
    const std::string first = c.is_object() && !c.empty() ? c.begin().key() : "";
    return {{"type", "choice"}, {"choice", first}};
  }
  if (type == "score") return {{"type", "score"}, {"score", 0}};
  return {{"type", "noul"}, {"noul", 0.5}};
}

// The packet must hold exactly the two keys, so an extra one is refused just as a missing one is.
// The lock is taken after these checks and held until the response is filled in, so one answer
// never mixes two scripted states.
void judge(const Json& packet, Response& res, bool managed) {
  if (!packet.is_object() || packet.size() != 2 || !packet.contains("state") || !packet.contains("questions") ||
      !packet["questions"].is_object() || packet["questions"].empty())
    return cf_error(res, 400, 5006, "Vesk requires a state/questions packet");
  Json out = Json::object();
  // A rough token count from the packet's length: 400 bytes of JSON count as 101 tokens. The added
  // one keeps it above zero.
  std::size_t prompt = packet.dump().size() / 4 + 1;
  std::lock_guard lock(mu);
  // Comes after the packet check, so a malformed packet still gets its 400. The body is a bare
  // error object on both routes, not the envelope of cf_error().
  if (daily_allowance)
    return res.json(429, {{"error", {{"code", "daily_allowance"}, {"message", "This Kavio connection has reached its daily allowance."}}}});
  for (const auto& [name, q] : packet["questions"].items()) {
    const std::string type = q.is_object() ? q.value("type", "") : "";
    if (type != "choice" && type != "score" && type != "noul")
      return cf_error(res, 400, 5006, "Invalid Vesk question type");
    // The type is checked first, so even a dropped question must have a valid one. A single bad
    // type refuses the whole packet, whatever was answered before it.
    if (dropped.count(name)) continue;
    Json a;
    if (answers.contains(name)) {
      const Json& s = answers[name];
      // A scripted 3 for a score question becomes {"type": "score", "score": 3}. An object skips
      // the wrapping, which lets a script send any shape, even one that doesn't fit the question.
      a = s.is_object() ? s : Json{{"type", type}, {type, s}};
    } else {
      a = default_answer(type, q);
    }
    // Overrides a scripted answer as well as a default one. A choice question gets score 0; score
    // and noul questions get the choice "unclear".
    if (mistyped.count(name)) {
      const std::string other = type == "choice" ? "score" : "choice";
      a = {{"type", other}, {other, other == "score" ? Json(0) : Json("unclear")}};
    }
    out[name] = a;
  }
  // Completion tokens follow the answers sent, not the questions asked: three questions with one
  // dropped count 16.
  Json result = {{"answers", out},
                 {"usage", {{"prompt_tokens", prompt}, {"completion_tokens", 8 * out.size()}, {"total_tokens", prompt + 8 * out.size()}}}};
  if (async_state) result = {{"state", *async_state}, {"result", result}};
  // Only a successful managed answer goes out bare. A scripted failure uses the envelope on both
  // routes, with HTTP status 200, so a caller has to look at the success field.
  if (managed && !unsuccessful) return res.json(200, result);
  res.json(200, {{"result", unsuccessful ? Json(nullptr) : result},
                 {"success", !unsuccessful},
                 {"errors", unsuccessful ? Json::array({{{"code", 3040}, {"message", "Capacity temporarily exceeded"}}})
                                         : Json::array()},
                 {"messages", Json::array()}});
}

// The order of the checks decides which error a request with several faults gets: route, method,
// account id, credential, then body. A GET without a credential is answered 405, not 401. The
// credential only has to be present; its value is not compared with anything.
void handle(const Request& req, Response& res) {
  const auto& seg = req.segments;
  const bool managed = req.path == "/kavio/v1/vesk";
  const bool run = seg.size() == 6 && seg[0] == "client" && seg[1] == "v4" && seg[2] == "accounts" && seg[4] == "ai" &&
                   seg[5] == "run";
  if (!managed && !run) return cf_error(res, 404, 7000, "No route for that URI");
  if (req.method != "POST") return cf_error(res, 405, 10405, "Method not allowed");
  if (run && !hex32(seg[3])) return cf_error(res, 400, 7003, "Could not route to " + req.path + ", perhaps your object identifier is invalid?");
  if (req.bearer().empty()) return cf_error(res, 401, 10000, "Authentication error");
  // Parsing without exceptions turns bad JSON into a discarded value, which the next line answers
  // with a 400.
  const Json body = Json::parse(req.body, nullptr, false);
  if (body.is_discarded()) return cf_error(res, 400, 5006, "Could not parse the request body as JSON");
  if (managed) return judge(body, res, true);
  if (!body.is_object() || !body.contains("model") || !body["model"].is_string() || !body.contains("input"))
    return cf_error(res, 400, 5006, "Type mismatch of '/model' or missing '/input'");
  judge(body["input"], res, false);
}

// Replaces the set instead of adding to it: ["a"] followed by ["b"] leaves only b, and an empty
// list clears it.
bool string_list(const Json& v, std::set<std::string>& out) {
  if (!v.is_array()) return false;
  out.clear();
  for (const auto& s : v) {
    if (!s.is_string()) return false;
    out.insert(s.get<std::string>());
  }
  return true;
}

// The result tells whether the route is known here, not whether the request succeeded. A refusal
// therefore also returns true, since the response is already written; only an unknown route
// returns false.
bool control(const std::string& route, const Json& body, Response& res) {
  if (route == "answers") {
    if (!body.is_object()) return refuse_field("body", res), true;
    std::lock_guard lock(mu);
    for (const auto& [k, v] : body.items()) answers[k] = v;
    res.json(200, Json::object());
    return true;
  }
  if (route != "behaviour") return false;
  if (!refuse_unknown_fields(body, {"drop", "mistype", "state", "success", "daily_allowance"}, res)) return true;
  // A field left out of the body keeps its earlier setting, so behaviours add up over several
  // calls until the reset.
  std::lock_guard lock(mu);
  if (body.contains("drop") && !string_list(body["drop"], dropped)) return refuse_field("drop", res), true;
  if (body.contains("mistype") && !string_list(body["mistype"], mistyped)) return refuse_field("mistype", res), true;
  if (body.contains("state")) {
    if (!body["state"].is_string()) return refuse_field("state", res), true;
    async_state = body["state"].get<std::string>();
  }
  if (body.contains("success")) {
    if (!body["success"].is_boolean()) return refuse_field("success", res), true;
    // Stored inverted, so that false is the normal state for both flags and the reset can clear
    // them together.
    unsuccessful = !body["success"].get<bool>();
  }
  if (body.contains("daily_allowance")) {
    if (!body["daily_allowance"].is_boolean()) return refuse_field("daily_allowance", res), true;
    daily_allowance = body["daily_allowance"];
  }
  res.json(200, Json::object());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  kavio::testing::peers::peer_init();
  auto opts = options(argc, argv, "fake vesk", {});
  Service s;
  s.name = "fake vesk";
  s.handle = handle;
  s.control = control;
  // Has the same envelope as cf_error(), with a code derived from the status: 503 gives 5030.
  s.error_body = [](int status) {
    return Json{{"result", nullptr},
                {"success", false},
                {"errors", Json::array({{{"code", status * 10}, {"message", "scripted failure"}}})},
                {"messages", Json::array()}};
  };
  // Must cover each piece of scripted state above; one left out would carry over into whatever is
  // tested after the reset.
  s.reset = [] {
    std::lock_guard lock(mu);
    answers = Json::object();
    dropped.clear();
    mistyped.clear();
    async_state.reset();
    unsuccessful = daily_allowance = false;
  };
  run(std::move(s), opts);
}
