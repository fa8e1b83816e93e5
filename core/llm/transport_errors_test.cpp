#include "llm/transport_errors.hpp"

#include <gtest/gtest.h>

#include "llm/http_client.hpp"

namespace kavio::llm {
namespace {

std::string failure_text(int status, const std::string& body, const std::string& reason = "") {
  try {
    raise_for_status(HttpResponse{status, reason, body});
  } catch (const HttpStatusError& e) {
    EXPECT_EQ(e.status(), status);
    EXPECT_EQ(e.body(), body);
    return e.what();
  }
  return "<none>";
}

TEST(RaiseForStatus, KeepsTheProvidersBoundedExplanation) {
  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {400, R"({"error": {"type": "invalid_request_error", "message": "max_tokens too large"}})",
       "HTTP 400 Bad Request \u2014 invalid_request_error: max_tokens too large"},
      {400, R"({"error": {"message": "only a message"}})", "HTTP 400 Bad Request \u2014 only a message"},
      {429, R"({"error": {"type": "kavio_cloud_error", "message": "This Kavio connection has reached its daily allowance."}})",
       "HTTP 429 Too Many Requests \u2014 kavio_cloud_error: This Kavio connection has reached its daily allowance."},
      {422, R"({"errors": [{"message": "bad field"}]})", "HTTP 422 Unprocessable Entity \u2014 bad field"},
      {500, std::string(1000, 'x'), "HTTP 500 Internal Server Error \u2014 " + std::string(300, 'x')},
      {503, "  down  \n", "HTTP 503 Service Unavailable \u2014 down"},
      {500, "", "HTTP 500 Internal Server Error"},
      {502, R"({"error": {}})", "HTTP 502 Bad Gateway \u2014 {\"error\": {}}"},
      {302, "", "HTTP 302 Found"},
      {301, "<a href=\"/v2\">Moved</a>", "HTTP 301 Moved Permanently \u2014 <a href=\"/v2\">Moved</a>"},
      {307, R"({"choices": []})", "HTTP 307 Temporary Redirect \u2014 {\"choices\": []}"},
      {308, "", "HTTP 308 Permanent Redirect"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_text(c.status, c.body), c.want) << c.body;
  EXPECT_EQ(failure_text(418, "", "I'm a teapot"), "HTTP 418 I'm a teapot");
  EXPECT_NO_THROW(raise_for_status(HttpResponse{200, "OK", "{}"}));
  EXPECT_NO_THROW(raise_for_status(HttpResponse{204, "No Content", ""}));
  EXPECT_EQ(failure_text(399, ""), "HTTP 399");
}

}  // namespace
}  // namespace kavio::llm
