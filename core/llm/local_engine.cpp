/*
 * Talks to the model engine over HTTP and turns its replies into JSON or exceptions. Each
 * operation builds its URL on base_of() and passes guard_bundled() before anything is sent. The
 * short calls do so through checked_request(); pull() streams, so it calls the guard itself and
 * feeds the chunks to a LineReader, which hands finished lines to the caller's callback.
 * parameter_count(), capabilities() and chat_payload() do no I/O and only read or build JSON.
 */
#include "llm/local_engine.hpp"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "llm/http_client.hpp"
#include "llm/port_owner.hpp"
#include "llm/providers/providers.hpp"
#include "llm/transport_errors.hpp"
#include "llm/usage.hpp"
#include "privacy/text.hpp"
#include "util/files.hpp"
#include "util/json_text.hpp"

namespace kavio::llm::local_engine {

namespace {

using json = nlohmann::ordered_json;

// The length test must come first: for a string shorter than the tail the subtraction would wrap
// around.
bool ends_with(const std::string& s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The published engine's port is only picked, never reserved: a listener
// there that another user opened gets nothing from us.
void guard_bundled(const std::string& url) {
  const auto published = util::env_nonempty("KAVIO_BUNDLED_MODEL_URL");
  const std::string prefix = "http://127.0.0.1:";
  // Nothing is checked unless the variable is set and starts with exactly this prefix.
  if (!published || published->rfind(prefix, 0) != 0) return;
  const std::string base = providers::strip_slash(*published);
  if (url.compare(0, base.size(), base) != 0) return;
  // The base must end where the URL does or at a slash. Otherwise a published port 1234 would also
  // match a URL on port 12345.
  if (url.size() > base.size() && url[base.size()] != '/') return;
  int port = 0;
  try {
    // stoi throws when there are no digits or the number overflows an int. A port that cannot be
    // read counts as not ours, so the request is not sent.
    port = std::stoi(base.substr(prefix.size()));
  } catch (const std::exception&) {
    throw EngineNotOurs();
  }
  if (!port_owner::owned_by_me(port)) throw EngineNotOurs();
}

// EngineNotOurs leaves from here before a connection is made. It is an HttpError, so callers
// handle it like an engine that does not answer.
HttpResponse checked_request(const HttpRequest& req) {
  guard_bundled(req.url);
  return http_request(req);
}

HttpRequest post(const std::string& url, const json& body, double timeout_seconds) {
  HttpRequest req;
  req.url = url;
  req.headers = {{"content-type", "application/json"}};
  req.body = util::readable_json(body);
  req.timeout_seconds = timeout_seconds;
  return req;
}

json parsed_object(const HttpResponse& reply) {
  // The status goes first, so that a failed reply with an odd body is reported as a status error
  // and not as a parse error.
  raise_for_status(reply);
  json body = providers::parse_reply(reply.body);
  if (!body.is_object()) throw std::runtime_error("engine reply is not a JSON object");
  return body;
}

// Splits the streamed body into lines and hands each complete one on.
class LineReader {
 public:
  explicit LineReader(const PullLine& on_line) : on_line_(on_line) {}

  // Takes chunks cut at arbitrary places. `{"a":1}` newline `{"b"` delivers one line and keeps
  // `{"b"`; a next chunk of `:2}` and a newline completes the second. Returns false once the
  // callback asks to stop.
  bool feed(std::string_view chunk) {
    pending_.append(chunk);
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (!line(std::string_view(pending_).substr(start, nl - start))) {
        // Remembered because pull() must later tell a stop by the callback from the ordinary end
        // of the stream.
        stopped_ = true;
        return false;
      }
    }
    // Erased once after the loop: the views given to line() point into pending_, and `start`
    // counts from its beginning.
    pending_.erase(0, start);
    return true;
  }
  // The last line may lack its newline.
  bool finish() {
    // After a stop the callback must not be called again, even if text is left over. With nothing
    // left, line() sees a blank and returns true.
    if (stopped_) return false;
    const std::string rest = std::move(pending_);
    pending_.clear();
    return line(rest);
  }
  bool stopped() const { return stopped_; }

 private:
  // Trims the line, which also takes off the '\r' of a CRLF ending, and skips it when blank. An
  // `error` is thrown before the callback runs, so the callback gets progress lines only.
  bool line(std::string_view text) {
    while (!text.empty() && (text.back() == '\r' || text.back() == ' ' || text.back() == '\t'))
      text.remove_suffix(1);
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    if (text.empty()) return true;
    // The false argument turns parse exceptions off; bad text comes back as a discarded value and
    // becomes an HttpError below.
    json step = json::parse(text, nullptr, false);
    if (step.is_discarded() || !step.is_object()) throw HttpError("HTTP request failed: unreadable progress line");
    auto err = step.find("error");
    // A null `error` counts as no error. One that is empty or not a text still fails the pull,
    // with the fallback wording.
    if (err != step.end() && !err->is_null()) {
      std::string why = err->is_string() ? err->get<std::string>() : std::string();
      if (why.empty()) why = "model pull failed";
      throw PullFailed(privacy::cut_chars(why, DETAIL_CHARS));
    }
    return on_line_(step);
  }

  // A reference, not a copy: the callback must outlive the reader. In pull() it does, being the
  // function's own parameter.
  const PullLine& on_line_;
  std::string pending_;
  bool stopped_ = false;
};

}  // namespace

std::string base_of(const std::string& base_url) {
  std::string base = providers::strip_slash(base_url);
  // Tested after stripping, so an address made only of slashes gives the default too.
  return base.empty() ? std::string(providers::OLLAMA_BASE_URL) : base;
}

bool engine_up(const std::string& base_url, double timeout_seconds) {
  HttpRequest req;
  req.method = "GET";
  req.url = base_of(base_url) + "/api/tags";
  req.timeout_seconds = timeout_seconds;
  try {
    // There is no raise_for_status() here, so a 500 still means up. Time-outs and other exceptions
    // outside HttpError's family would pass through the catch.
    checked_request(req);
    return true;
  } catch (const HttpError&) {
    return false;
  }
}

json tags(const std::string& base_url, double timeout_seconds) {
  HttpRequest req;
  req.method = "GET";
  req.url = base_of(base_url) + "/api/tags";
  req.timeout_seconds = timeout_seconds;
  return parsed_object(checked_request(req));
}

bool pull(const std::string& base_url, const std::string& model, const PullLine& on_line, double timeout_seconds) {
  HttpRequest req = post(base_of(base_url) + "/api/pull", json{{"model", model}, {"stream", true}}, timeout_seconds);
  req.connect_timeout_seconds = PULL_CONNECT_TIMEOUT_SECONDS;
  LineReader reader(on_line);
  guard_bundled(req.url);
  const HttpResponse reply = http_request_stream(req, [&](std::string_view chunk) { return reader.feed(chunk); });
  // Comes before finish(), which could otherwise take leftover text of a failed reply for a last
  // progress line and hide the status.
  raise_for_status(reply);
  if (reader.stopped()) return false;
  return reader.finish();
}

json show(const std::string& base_url, const std::string& model, double timeout_seconds,
          const std::vector<std::string>& resolve) {
  HttpRequest req = post(base_of(base_url) + "/api/show", json{{"model", model}}, timeout_seconds);
  req.resolve = resolve;
  req.max_body_bytes = SHOW_MAX_BYTES;
  return parsed_object(checked_request(req));
}

std::int64_t parameter_count(const json& show_reply) {
  if (!show_reply.is_object()) return 0;
  auto info = show_reply.find("model_info");
  if (info == show_reply.end() || !info->is_object()) return 0;
  std::int64_t best = 0;
  for (const auto& [key, value] : info->items()) {
    if (!ends_with(key, ".parameter_count")) continue;
    std::int64_t n = 0;
    // Must stand before the is_number_integer() branch, which is true for unsigned values as well.
    // Values above the int64 maximum are held at that maximum instead of wrapping negative.
    if (value.is_number_unsigned()) {
      const auto u = value.get<std::uint64_t>();
      n = u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
              ? std::numeric_limits<std::int64_t>::max()
              : static_cast<std::int64_t>(u);
    } else if (value.is_number_integer()) {
      n = value.get<std::int64_t>();
    } else if (value.is_number_float()) {
      const double d = value.get<double>();
      // Only whole floats count: 1.72e9 is taken, 2.5 is skipped. The 9.0e18 bound lies below the
      // int64 maximum of about 9.22e18, so the cast cannot overflow.
      if (!std::isfinite(d) || d != std::floor(d) || std::fabs(d) > 9.0e18) continue;
      n = static_cast<std::int64_t>(d);
    } else {
      continue;   // booleans and texts are no counts
    }
    // `best` starts at 0, so negative values never win.
    if (n > best) best = n;
  }
  return best;
}

std::vector<std::string> capabilities(const json& show_reply) {
  std::vector<std::string> out;
  if (!show_reply.is_object()) return out;
  auto caps = show_reply.find("capabilities");
  if (caps == show_reply.end() || !caps->is_array()) return out;
  for (const auto& c : *caps)
    if (c.is_string()) out.push_back(c.get<std::string>());
  return out;
}

json chat_payload(const std::string& model, const std::string& system, const std::string& user, const json& options,
                  const json* think, const json* format) {
  // ordered_json keeps insertion order, so the optional fields added below follow `options` in the
  // text that is sent.
  json payload = {{"model", model},
                  {"messages", json::array({json{{"role", "system"}, {"content", system}},
                                            json{{"role", "user"}, {"content", user}}})},
                  {"stream", false},
                  {"options", options}};
  if (think) payload["think"] = *think;
  if (format) payload["format"] = *format;
  return payload;
}

json chat(const std::string& base_url, const json& payload, double timeout_seconds,
          const std::vector<std::string>& resolve) {
  json body = payload;
  body["stream"] = false;   // one reply object, never a stream of them
  HttpRequest req = post(base_of(base_url) + "/api/chat", body, timeout_seconds);
  req.resolve = resolve;
  const HttpResponse r = checked_request(req);
  raise_for_status(r);
  const json reply = providers::parse_reply(r.body);
  // Reported before the shape check, so the reply reaches the usage receipt even when it is then
  // rejected for lacking a message.
  usage::ollama(reply);
  // The order matters: operator[] on a const object requires the key to exist, so contains() has
  // to go first.
  if (!reply.is_object() || !reply.contains("message") || !reply["message"].is_object())
    throw std::runtime_error("model reply lacks message");
  return reply;
}

}  // namespace kavio::llm::local_engine
