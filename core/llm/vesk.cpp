/*
 * Checks a packet of typed questions, builds the form the service expects, sends it over HTTP and
 * checks the reply against the questions asked. wire_packet is the shared gate: batches uses it to
 * reject a bad packet and to measure sizes, and complete runs it again on the packet it receives.
 * Batches therefore come out without the system text, which would otherwise be prefixed twice. In
 * complete, a reply is unwrapped and matched answer by answer before the caller gets it, so a
 * partly valid reply is refused as a whole.
 */
#include "llm/vesk.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>

#include "llm/api_keys.hpp"
#include "llm/http_client.hpp"
#include "net/reply_caps.hpp"
#include "config/managed_cloud.hpp"
#include "llm/managed_limit.hpp"
#include "llm/providers/providers.hpp"
#include "llm/transport_errors.hpp"
#include "llm/usage.hpp"
#include "util/errors.hpp"
#include "util/files.hpp"

namespace kavio::llm::vesk {

namespace {
using json = nlohmann::ordered_json;

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx): a two-byte "é" counts once,
// so the name and instruction limits are in characters, not bytes.
std::size_t chars(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The JSON library writes NaN and infinity as null, which would silently change the evidence, so
// they are refused at any depth before a dump.
void refuse_non_finite(const json& v) {
  if (v.is_number_float() && !std::isfinite(v.get<double>())) throw util::ValueError("Vesk packet holds a non-finite number");
  if (v.is_structured())
    for (const auto& item : v) refuse_non_finite(item);
}

// True for an empty container as well, so callers test the size themselves. For an object it looks
// at the values, not the keys.
bool strings_only(const json& v) {
  for (const auto& item : v)
    if (!item.is_string()) return false;
  return true;
}

bool finite_number(const json& v) {
  return v.is_number() && !v.is_boolean() && std::isfinite(v.get<double>());
}

// Exactly two keys with both names present means that no extra key can travel along.
void check_packet_shape(const json& packet) {
  if (!packet.is_object() || packet.size() != 2 || !packet.contains("state") || !packet.contains("questions"))
    throw util::ValueError("Vesk requires a state/questions packet");
}

const char* BAD_REPLY = "Cloudflare Vesk returned an invalid typed response";

}  // namespace

json wire_packet(const std::string& system, const json& packet) {
  check_packet_shape(packet);
  const json& questions = packet["questions"];
  if (!questions.is_object() || questions.empty()) throw util::ValueError("Vesk requires typed questions");
  json wire = json::object();
  for (const auto& [name, q] : questions.items()) {
    if (!q.is_object() || !q.contains("type") || !(q["type"] == "noul" || q["type"] == "score" || q["type"] == "choice"))
      throw util::ValueError("Invalid Vesk question type");
    // Working on a copy keeps the question's other fields on the wire unchanged and leaves the
    // caller's packet as it was.
    json w = q;
    std::string own;
    if (q.contains("instructions") && q["instructions"].is_string()) own = q["instructions"];
    // The character limit below applies to this joined text, so a long system text leaves less for
    // the question: 11,000 characters of it plus the two newlines leave 998 of 12,000.
    w["instructions"] = system + "\n\n" + own;
    if (name.empty() || chars(name) > MAX_NAME_CHARS) throw util::ValueError("Vesk question name is empty or too long");
    if (chars(w["instructions"].get_ref<const std::string&>()) > MAX_INSTRUCTION_CHARS)
      throw util::ValueError("Vesk question instructions exceed the request size limit");
    // Missing criteria become null, which fails both the array test and the object test below.
    const json criteria = q.value("criteria", json());
    if (q["type"] == "score") {
      if (!criteria.is_array() || criteria.size() < 2 || criteria.size() > 32 || !strings_only(criteria))
        throw util::ValueError("Vesk score criteria must be 2 to 32 strings");
    } else {
      if (!criteria.is_object() || criteria.empty() || criteria.size() > 32 || !strings_only(criteria))
        throw util::ValueError("Vesk choice criteria must be 1 to 32 named strings");
      if (q["type"] == "noul" && (!criteria.contains("true") || !criteria.contains("false")))
        throw util::ValueError("Vesk noul criteria need true and false");
    }
    wire[name] = std::move(w);
  }
  return json{{"state", packet["state"]}, {"questions", wire}};
}

// Uses the same dump settings as the managed request body, so the count equals the bytes sent
// there. Invalid UTF-8 is replaced instead of throwing.
std::size_t byte_size(const json& packet) {
  refuse_non_finite(packet);
  return packet.dump(-1, ' ', false, json::error_handler_t::replace).size();
}

// Fills each batch until the next question would break a limit, then starts a new one with that
// question: 130 small questions give 64, 64 and 2. Sizes are taken from the wire form because the
// system text is repeated in each question there.
std::vector<json> batches(const std::string& system, const json& packet) {
  // Called only for its checks; they also refuse an empty question set, so a successful split
  // yields at least one batch.
  wire_packet(system, packet);
  const json& state = packet["state"];
  auto wire_size = [&](const json& qs) { return byte_size(wire_packet(system, json{{"state", state}, {"questions", qs}})); };
  std::vector<json> out;
  json current = json::object();
  for (const auto& [name, q] : packet["questions"].items()) {
    if (!current.empty()) {
      json grown = current;
      grown[name] = q;
      if (grown.size() > MAX_QUESTIONS || wire_size(grown) > MAX_REQUEST_BYTES) {
        out.push_back(json{{"state", state}, {"questions", current}});
        current = json::object();
      }
    }
    current[name] = q;
    // A question that opens a batch has not been measured yet. If it is too large with the state
    // alone, no further split can help.
    if (wire_size(current) > MAX_REQUEST_BYTES) throw util::ValueError(TOO_LARGE);
  }
  if (!current.empty()) out.push_back(json{{"state", state}, {"questions", current}});
  return out;
}

std::string complete(const std::string& system, const std::string& user, const json& cfg) {
  const json& seat = providers::seat_of(cfg);
  const std::string account = seat.value("account_id", json("")).is_string() ? seat.value("account_id", "") : "";
  const bool managed = seat.contains("managed") && seat["managed"].is_boolean() && seat["managed"].get<bool>();
  if (managed && !config::managed_cloud::configured()) throw privacy::ModelNotSetUp();
  if (!managed) {
    // The account id becomes part of the URL path, so nothing but 32 hex digits may pass.
    const bool hex = account.size() == 32 && std::all_of(account.begin(), account.end(), [](char c) {
      return std::isxdigit(static_cast<unsigned char>(c)) != 0;
    });
    if (!hex) throw util::ValueError("Vesk requires a Cloudflare account_id");
  }
  const json packet = json::parse(user, nullptr, false);
  if (packet.is_discarded()) throw util::ValueError("Vesk requires a state/questions packet");
  check_packet_shape(packet);
  if (!packet["questions"].is_object() || packet["questions"].empty() || packet["questions"].size() > MAX_QUESTIONS)
    throw util::ValueError("Vesk requires 1\u201364 questions");
  const json wire = wire_packet(system, packet);
  if (managed && byte_size(wire) > MAX_REQUEST_BYTES) throw util::ValueError("Vesk request exceeds the managed body limit");
  const auto credential = api_keys::resolve(seat, managed ? DEFAULT_SERVICE : OWN_ACCOUNT_SERVICE);
  if (!credential) throw util::ValueError("Vesk requires a Cloudflare credential");

  HttpRequest req;
  req.method = "POST";
  if (managed) {
    req.url = config::managed_cloud::base_url() + "/vesk";
    req.body = wire.dump(-1, ' ', false, json::error_handler_t::replace);
  } else {
    const auto override_host = util::env_nonempty(WORKERS_AI_BASE_URL_ENV);
    const std::string host = providers::strip_slash(override_host.value_or(WORKERS_AI_BASE_URL));
    if (override_host)
      if (auto ca = util::env_nonempty(WORKERS_AI_CA_FILE_ENV)) req.ca_file = *ca;
    req.url = host + "/client/v4/accounts/" + account + "/ai/run";
    // This endpoint takes the model name in the body with the packet under "input"; the managed
    // route gets the bare packet.
    req.body = json{{"model", VESK_MODEL}, {"input", wire}}.dump(-1, ' ', false, json::error_handler_t::replace);
  }
  req.headers = {{"Authorization", "Bearer " + *credential},
                 {"cf-aig-collect-log", "false"},
                 {"Content-Type", "application/json"}};
  req.timeout_seconds = TIMEOUT_SECONDS;
  req.connect_timeout_seconds = CONNECT_TIMEOUT_SECONDS;
  // Not following a redirect keeps the credential and the evidence from being resent to another
  // address.
  req.follow_redirects = false;
  req.max_body_bytes = net::VESK_REPLY_MAX_BYTES;
  HttpResponse reply;
  try {
    reply = http_request(req);
  } catch (const HttpError&) {
    throw std::runtime_error("Cloudflare Vesk connection failed");
  }
  if (!reply.ok()) {
    const std::string text = "Cloudflare Vesk HTTP " + std::to_string(reply.status);
    // Only the managed service's own refusal text marks a used-up allowance. Another 429 ends as a
    // plain runtime_error, like a 503, while a 403 becomes RequestRefused.
    if (managed && reply.status == 429) {
      const json body = json::parse(reply.body, nullptr, false);
      if (body.is_object() && body.contains("error") && body["error"].is_object() &&
          body["error"].value("message", json()) == managed_limit::REFUSAL_MESSAGE)
        throw DailyAllowanceExceeded();
    }
    if (reply.status >= 400 && reply.status < 500 && reply.status != 429) throw RequestRefused(text, reply.status);
    throw std::runtime_error(text);
  }
  const json body = json::parse(reply.body, nullptr, false);
  if (!body.is_object() || body.value("success", json()) == json(false)) throw std::runtime_error(BAD_REPLY);
  // Up to two wrappers are removed: an outer "result", then a job record whose "state" must be
  // "Completed". A reply without them is taken as the result itself.
  json result = body.contains("result") ? body["result"] : body;
  if (result.is_object() && result.contains("state")) {
    if (result["state"] != "Completed" || !result.contains("result")) throw std::runtime_error(BAD_REPLY);
    json inner = result["result"];
    result = std::move(inner);
  }
  if (!result.is_object()) throw std::runtime_error(BAD_REPLY);
  // Runs before the answers are checked, so it also receives a result that is rejected below.
  usage::openai(result);
  const json& asked = packet["questions"];
  auto answers = result.find("answers");
  // Equal counts here, plus finding each asked name in the loop, prove that the reply has no
  // missing and no extra answers.
  if (answers == result.end() || !answers->is_object() || answers->size() != asked.size())
    throw std::runtime_error(BAD_REPLY);
  for (const auto& [name, q] : asked.items()) {
    auto a = answers->find(name);
    if (a == answers->end() || !a->is_object() || a->value("type", json()) != q["type"]) throw std::runtime_error(BAD_REPLY);
    const std::string type = q["type"];
    // The value sits under a key named after the type, as in {"type": "score", "score": 2}.
    auto v = a->find(type);
    if (v == a->end()) throw std::runtime_error(BAD_REPLY);
    bool ok = false;
    if (type == "choice") {
      ok = v->is_string() && q["criteria"].contains(v->get<std::string>());
    } else if (type == "noul") {
      ok = finite_number(*v) && v->get<double>() >= 0 && v->get<double>() <= 1;
    } else {
      // A score is a position on the criteria list counted from 0, fractions included: five
      // criteria allow 0 to 4, so 2.5 passes and 5 fails.
      ok = finite_number(*v) && v->get<double>() >= 0 &&
           v->get<double>() <= static_cast<double>(q["criteria"].size()) - 1;
    }
    if (!ok) throw std::runtime_error(BAD_REPLY);
  }
  return result.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace kavio::llm::vesk
