#include "llm/transport_errors.hpp"

#include <nlohmann/json.hpp>

#include "llm/http_client.hpp"
#include "privacy/text.hpp"

namespace kavio::llm {

namespace {

const char* standard_reason(int status) {
  switch (status) {
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 529: return "Overloaded";
    default: return "";
  }
}

std::string first(std::string_view text) { return privacy::cut_chars(text, DETAIL_CHARS); }

// Leading and trailing ":" and spaces, then white space.
std::string trim_joined(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && (s[b] == ':' || s[b] == ' ')) ++b;
  while (e > b && (s[e - 1] == ':' || s[e - 1] == ' ')) --e;
  return privacy::strip(std::string_view(s).substr(b, e - b));
}

// Not util::text_of: a value of another kind reads as its JSON text, not as the fallback.
std::string text_member(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

}  // namespace

std::string status_line(int status, std::string_view reason) {
  std::string r(reason);
  if (r.empty()) r = standard_reason(status);
  auto nl = r.find_first_of("\r\n");
  if (nl != std::string::npos) r.resize(nl);
  std::string out = "HTTP " + std::to_string(status);
  if (!r.empty()) out += " " + r;
  return out;
}

std::string failure_detail(std::string_view raw) {
  const std::string body = privacy::valid_utf8(raw);
  const std::string stripped = privacy::strip(body);
  nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
  if (parsed.is_discarded()) return first(stripped);
  if (parsed.is_object()) {
    auto err = parsed.find("error");
    if (err != parsed.end() && err->is_object()) {
      std::string joined = trim_joined(text_member(*err, "type") + ": " + text_member(*err, "message"));
      if (!joined.empty()) return first(joined);
    }
    auto errors = parsed.find("errors");
    if (errors != parsed.end() && errors->is_array() && !errors->empty() && (*errors)[0].is_object()) {
      auto msg = (*errors)[0].find("message");
      if (msg != (*errors)[0].end() && !msg->is_null()) {
        std::string m = msg->is_string() ? msg->get<std::string>() : msg->dump();
        if (!m.empty()) return first(m);
      }
    }
  }
  return first(stripped);
}

void raise_for_status(const HttpResponse& reply) {
  // Redirects are never followed for model text, so a 3xx is a failure of
  // the call like any other status outside 2xx, not a reply to parse.
  if (reply.status >= 200 && reply.status < 300) return;
  const std::string line = status_line(reply.status, reply.reason);
  const std::string detail = failure_detail(reply.body);
  if (detail.empty()) throw HttpStatusError(line, reply.status, reply.body);
  throw HttpStatusError(line + " \u2014 " + detail, reply.status, reply.body);
}

}  // namespace kavio::llm
