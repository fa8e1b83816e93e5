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
      // The host is read as a browser reads it: numbers in every IPv4 form,
      // percent-escapes, case, slashes.
      {"http://127.1/", true},
      {"http://0x7f.0.0.1/", true},
      {"http://0177.0.0.1/", true},
      {"http://2130706433/", true},
      {"http://0x7f000001/", true},
      {"http://127.0.0.1./", true},
      {"http://%6cocalhost/", true},
      {"http://%31%32%37.0.0.1/", true},
      {"http:\\\\127.0.0.1\\x", true},
      {"http:127.0.0.1/", true},
      {" \thttp://loc\nalhost/ ", true},
      {"http://[0::0:1]:8/", true},
      {"http://127.0.0.1.5/", false},     // ends in a number, but no address
      {"http://2130706434/", false},      // 127.0.0.2
      {"http://0x7f.0.0.1.1/", false},
      {"http://256.0.0.1/", false},
      {"http://4294967296/", false},
      {"http://08.0.0.1/", false},        // 8 is no octal digit
      {"http://foo.127/", false},
      {"http://127.0.0.1%2f@x/", false},
      {"http://loc%00alhost/", false},
      {"http://[::1%25lo]/", false},      // zone identifiers are not URL syntax
      {"http://[::ffff:127.0.0.1]/", false},
      {"http://localhost%2eexample.com/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_loopback_core_url(c.url), c.loopback) << c.url;
}

TEST(Url, NormalisedText) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: does not parse
  } cases[] = {
      {"HTTP://LOCALHOST:9/x?y#z", "http://localhost:9/x?y#z"},
      {"http://127.1", "http://127.0.0.1/"},
      {"http://127.0.0.1:80/a", "http://127.0.0.1/a"},
      {"http://127.0.0.1:/a", "http://127.0.0.1/a"},
      {"http://0x7f.1:63372/auth?token=ab", "http://127.0.0.1:63372/auth?token=ab"},
      {"http://[0:0:0:0:0:0:0:1]:63372/", "http://[::1]:63372/"},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
      {"http://[1:0:0:2:0:0:3:4]/", "http://[1::2:0:0:3:4]/"},
      {"http://[::ffff:1.2.3.4]/", "http://[::ffff:102:304]/"},
      {"http://b%C3%BCcher.de/", "http://xn--bcher-kva.de/"},
      {"http://user@evil.com:80@127.0.0.1/", "http://user%40evil.com:80@127.0.0.1/"},
      {"kavio-app://localhost/core-unavailable.html?state=unavailable",
       "kavio-app://localhost/core-unavailable.html?state=unavailable"},
      {"http://exa mple/", nullptr},
      {"http://", nullptr},
      {"http://127.0.0.1:65536/", nullptr},
      {"://x", nullptr},
  };
  for (const auto& c : cases) {
    auto got = normalize_url(c.in);
    if (c.out) {
      EXPECT_EQ(got, std::optional<std::string>(c.out)) << c.in;
    } else {
      EXPECT_FALSE(got) << c.in << " -> " << got.value_or("");
    }
  }
  auto u = parse_url("http://me:pw@127.1:4555/p?q#f");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->href(false), "http://127.0.0.1:4555/p?q#f");
  EXPECT_EQ(u->port, 4555);
  EXPECT_EQ(parse_url("http://127.0.0.1/")->port, 80);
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
