#include "lib/url.hpp"

#include <gtest/gtest.h>

namespace kavio::desktop {
namespace {

TEST(Url, LoopbackRule) {
  struct Case {
    const char* url;
    bool loopback;
  } cases[] = {
      {"http://127.0.0.1:63372/", true},
      {"http://localhost:9/", true},
      {"http://LOCALHOST:9/x?y", true},
      {"http://[::1]:63372/", true},
      {"http://[0:0:0:0:0:0:0:1]/", true},
      {"HTTP://127.0.0.1/", true},
      {"https://127.0.0.1:63372/", false},
      {"http://127.0.0.2/", false},
      {"http://0.0.0.0/", false},
      {"http://example.com/", false},
      {"http://localhost.example.com/", false},
      {"http://user@evil.com:80@127.0.0.1/", true},  // userinfo is not the host
      {"ftp://127.0.0.1/", false},
      {"not a url", false},
      {"", false},
      {"http://127.0.0.1:99999/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_loopback_core_url(c.url), c.loopback) << c.url;
}

TEST(Url, CorePageRule) {
  const char* core = "http://127.0.0.1:63372/";
  EXPECT_TRUE(is_core_page("http://127.0.0.1:63372/?surface=settings", core));
  EXPECT_TRUE(is_core_page("http://127.0.0.1:63372/auth?token=x#y", core));
  EXPECT_FALSE(is_core_page("http://127.0.0.1:63373/", core));
  EXPECT_FALSE(is_core_page(recovery_url("kavio-app"), core));
  EXPECT_FALSE(is_core_page("https://127.0.0.1:63372/", core));
  EXPECT_TRUE(is_core_page("http://localhost/", "http://localhost:80/"));  // default port
  EXPECT_FALSE(is_core_page("about:blank", core));
}

TEST(Url, RecoveryUrl) {
  EXPECT_EQ(recovery_url("kavio-app"), "kavio-app://localhost/core-unavailable.html?state=unavailable");
  EXPECT_EQ(start_page_url("kavio-app"), "kavio-app://localhost/core-unavailable.html");
  auto u = parse_url(recovery_url("kavio-app"));
  ASSERT_TRUE(u);
  EXPECT_EQ(u->host, "localhost");
}

}  // namespace
}  // namespace kavio::desktop
