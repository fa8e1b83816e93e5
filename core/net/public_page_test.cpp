/*
 * Checks the address classifier against a table, then drives the page read against a local peer
 * that plays the outside hosts. The fixture's resolver returns whatever `addresses` holds, so a
 * test changes what a host resolves to by assigning that field. The peer's list of requests serves
 * as evidence: a refusal that must come before the connection may not add to it. Most failure
 * cases assert only that PageUnavailable is thrown, not which code word it carries.
 */
#include "net/public_page.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/public_address.hpp"
#include "testing/peers/public_page_peer.hpp"

namespace kavio::net {
namespace {

using testing::peers::PageAnswer;
using testing::peers::PublicPagePeer;

TEST(PublicAddressTest, SpecialPurposeBlocksAndThePageReadsStricterRefusals) {
  const struct {
    const char* address;
    bool special;   // the shared rule (one-click endpoints)
    bool is_public; // the page read's rule
  } cases[] = {
      {"93.184.216.34", false, true},      {"8.8.8.8", false, true},
      {"10.1.2.3", true, false},           {"172.16.0.1", true, false},        {"172.32.0.1", false, true},
      {"192.168.1.4", true, false},        {"127.0.0.1", true, false},         {"0.0.0.0", true, false},
      {"100.64.0.1", true, false},         {"169.254.169.254", true, false},   {"192.0.0.9", true, false},
      {"192.0.2.1", true, false},          {"198.18.0.1", true, false},        {"198.51.100.7", true, false},
      {"203.0.113.5", true, false},        {"224.0.0.1", true, false},         {"240.0.0.1", true, false},
      {"255.255.255.255", true, false},    {"192.88.99.1", true, false},
      {"2606:4700::1111", false, true},    {"2a00:1450:4009:80b::200e", false, true},
      {"::1", true, false},                {"::", true, false},                {"::ffff:10.0.0.1", true, false},
      {"::ffff:8.8.8.8", true, false},     {"fe80::1", true, false},           {"fc00::1", true, false},
      {"ff02::1", true, false},            {"2001:db8::1", true, false},       {"2001:4::1", true, false},
      {"2002:c000:204::1", true, false},   {"3fff::1", true, false},           {"64:ff9b:1::1", true, false},
      // Outside 2000::/3 yet not in the shared table: refused by the page read only.
      {"100:1::1", false, false},          {"64:ff9b::808:808", true, false},
      // ISATAP interface identifiers embed an IPv4 address.
      {"2a00:1::5efe:c000:201", false, false}, {"2a00:1::200:5efe:c000:201", false, false},
      {"2a00:1::5eff:c000:201", false, true},
      // A zone, a name or a bracketed literal is no literal.
      {"fe80::1%eth0", false, false},      {"example.org", false, false},      {"[2606:4700::1111]", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    // The address is streamed into the message so that a failure names its row.
    EXPECT_EQ(public_address::special_purpose(c.address), c.special) << c.address;
    EXPECT_EQ(public_address::is_public(c.address), c.is_public) << c.address;
  }
}

// A new fixture is built for each test, so the answers, the peer's request list and `addresses` do
// not carry over from one to the next.
class PublicPageRead : public ::testing::Test {
 protected:
  PublicPagePeer peer{{"museum.example.org", "tickets.example.org"}};
  std::vector<std::string> addresses = {"93.184.216.34"};
  public_page::Resolver resolver() {
    // Captures the fixture, not a copy of the list, and reads the field on the read's worker
    // thread when a host is resolved. Assign `addresses` between reads, not during one.
    return [this](const std::string&) { return addresses; };
  }
  // Turns down only addresses containing "/login". It accepts http, odd ports and queries, so
  // refusals of those prove the read's own checks.
  static bool rule(const std::string& url) { return url.find("/login") == std::string::npos; }
  public_page::Page read(const std::string& url, const public_page::HtmlText& html = {}) {
    return public_page::read(url, &rule, resolver(), html);
  }
  // Only PageUnavailable counts as a refusal; another exception type escapes and fails the test.
  bool unavailable(const std::string& url) {
    try {
      read(url);
    } catch (const public_page::PageUnavailable&) {
      return true;
    }
    return false;
  }
  static PageAnswer redirect(const std::string& to) { return {302, {{"Location", to}}, ""}; }
};

TEST_F(PublicPageRead, ReadsAPinnedPageWithIdentityEncodingAndFollowsRedirectsHopByHop) {
  // The literal is split after \x93 because a hex escape takes in as many hex digits as follow,
  // and "18" would become part of it. E2 80 93 is a valid dash that must come through unchanged,
  // while the lone FF must be replaced.
  peer.answer("/hours", {200, {{"Content-Type", "text/plain; charset=utf-8"}}, "Open 10\xE2\x80\x93" "18 \xFF daily"});
  const auto page = read("https://museum.example.org/hours");
  EXPECT_EQ(page.url, "https://museum.example.org/hours");
  EXPECT_EQ(page.media_type, "text/plain");
  EXPECT_EQ(page.text, "Open 10\xE2\x80\x93" "18 \xEF\xBF\xBD daily");   // invalid bytes replaced
  const auto seen = peer.requests();
  ASSERT_EQ(seen.size(), 1u);
  // The connection goes to the local peer, yet the request must still name the outside host.
  EXPECT_EQ(seen[0].host, "museum.example.org");
  EXPECT_EQ(seen[0].accept_encoding, "identity");
  EXPECT_EQ(seen[0].accept, "text/html,text/plain,text/markdown");

  // Three redirects are followed (relative, absolute, another host); a fourth is not.
  peer.answer("/r1", redirect("/r2"));
  peer.answer("/r2", redirect("https://tickets.example.org/r3"));
  peer.answer("/r3", redirect("https://museum.example.org/hours"));
  // The path is /r1, /r2, /r3, /hours: three redirects and four requests, the most that
  // MAX_REDIRECTS permits.
  EXPECT_EQ(read("https://museum.example.org/r1").url, "https://museum.example.org/hours");
  // Putting /r0 in front makes /hours the fifth address, so the read stops with hop at 4 although
  // the page itself is readable.
  peer.answer("/r0", redirect("/r1"));
  EXPECT_TRUE(unavailable("https://museum.example.org/r0"));

  // HTML goes through the caller's visible-text reduction.
  peer.answer("/page", {200, {{"Content-Type", "text/html"}}, "<p>Hours</p>"});
  // The function ignores its input and returns a fixed text without tags, so a match shows that
  // its result replaced the body.
  EXPECT_EQ(read("https://museum.example.org/page", [](std::string_view) { return std::string("Hours"); }).text,
            "Hours");
}

TEST_F(PublicPageRead, EveryRefusedReplyOrHopIsUnavailable) {
  // Exactly the limit must pass here; "/big" below adds one byte and must fail.
  const std::string big(public_page::MAX_PAGE_BYTES, 'a');
  peer.answer("/exact", {200, {{"Content-Type", "text/markdown"}}, big});
  EXPECT_EQ(read("https://museum.example.org/exact").text.size(), public_page::MAX_PAGE_BYTES);

  // The rows stop at different steps: some on the reply's type, encoding, size or status, others
  // on a Location that is missing or malformed, and the rest on a redirect target refused at the
  // top of the next hop.
  const struct {
    const char* path;
    PageAnswer answer;
  } cases[] = {
      {"/big", {200, {{"Content-Type", "text/plain"}}, big + "a"}},
      {"/gzip", {200, {{"Content-Type", "text/plain"}, {"Content-Encoding", "gzip"}}, "x"}},
      {"/json", {200, {{"Content-Type", "application/json"}}, "{}"}},
      {"/missing-type", {200, {{"Content-Type", ""}}, "x"}},
      {"/gone", {404, {{"Content-Type", "text/plain"}}, "gone"}},
      {"/to-http", redirect("http://museum.example.org/hours")},
      {"/to-query", redirect("https://museum.example.org/hours?x=1")},
      {"/to-port", redirect("https://museum.example.org:8443/hours")},
      {"/to-login", redirect("/login")},
      {"/no-location", {302, {}, ""}},
      {"/spaced-location", redirect("/a b")},
  };
  for (const auto& c : cases) {
    peer.answer(c.path, c.answer);
    EXPECT_TRUE(unavailable(std::string("https://museum.example.org") + c.path)) << c.path;
  }
  // The page is made readable first, so the refusals below cannot be put down to a missing answer.
  peer.answer("/hours", {200, {{"Content-Type", "text/plain"}}, "open"});
  // Earlier cases have already sent requests, so the count is compared with this value rather than
  // with zero.
  const auto before = peer.requests().size();
  // Refused before any connection: the caller's rule, the read's own address
  // checks, and a host with any address that is not public.
  for (const char* url : {"https://museum.example.org/login", "http://museum.example.org/hours",
                          "https://museum.example.org/hours?x", "https://museum.example.org/hours#top",
                          "https://u@museum.example.org/hours", "https://museum.example.org:8443/hours"})
    EXPECT_TRUE(unavailable(url)) << url;
  // In the mixed list the public address comes first, which shows that the later ones are examined
  // too and not just the one that would be pinned.
  for (const std::vector<std::string>& a : std::vector<std::vector<std::string>>{
           {"127.0.0.1"}, {"93.184.216.34", "10.0.0.7"}, {}, {"fe80::1%eth0"}}) {
    addresses = a;
    EXPECT_TRUE(unavailable("https://museum.example.org/hours"));
  }
  EXPECT_EQ(peer.requests().size(), before);
  // A resolver that fails is unavailable too.
  EXPECT_THROW(public_page::read("https://museum.example.org/hours", &rule,
                                 [](const std::string&) -> std::vector<std::string> { throw std::runtime_error("x"); }),
               public_page::PageUnavailable);
  // A redirect to a host that resolves privately stops before that hop.
  peer.answer("/away", redirect("https://tickets.example.org/hours"));
  addresses = {"93.184.216.34"};
  int calls = 0;
  EXPECT_THROW(public_page::read("https://museum.example.org/away", &rule,
                                 [&](const std::string& host) {
                                   ++calls;
                                   return host == "tickets.example.org" ? std::vector<std::string>{"192.168.1.9"}
                                                                        : addresses;
                                 }),
               public_page::PageUnavailable);
  // One lookup for each of the two hosts: the second hop was resolved and then refused. The last
  // path seen by the peer confirms that no request followed.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(peer.requests().back().path, "/away");
}

TEST_F(PublicPageRead, TheDeadlineAbandonsAHangingResolverAndEndsASlowReply) {
  // A resolver that answers only once released: the read gives up at its
  // deadline and leaves the worker behind.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
  };
  // Shared by value with the resolver, because the abandoned worker still uses the mutex and
  // condition variable after the read has returned.
  auto gate = std::make_shared<Gate>();
  const public_page::Resolver hanging = [gate](const std::string&) {
    std::unique_lock lock(gate->mu);
    gate->cv.wait(lock, [&] { return gate->open; });
    return std::vector<std::string>{"93.184.216.34"};
  };
  const auto t0 = std::chrono::steady_clock::now();
  // Both limits are one second; the total is what ends the wait, as it also covers resolving.
  EXPECT_THROW(public_page::read("https://museum.example.org/hours", &rule, hanging, {}, {1.0, 1.0}),
               public_page::PageUnavailable);
  // The bound is 5 seconds against a limit of 1, which leaves room for a slow machine and still
  // catches a read that waits for the gate.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(static_cast<int>(public_page::REQUEST_SECONDS)));
  {
    // Opens the gate so that the worker left behind can finish instead of waiting forever.
    std::lock_guard lock(gate->mu);
    gate->open = true;
  }
  gate->cv.notify_all();
  // Resolving comes before the request, so a read that gives up there must have sent nothing.
  EXPECT_TRUE(peer.requests().empty());

  // A reply slower than the request's time-out.
  peer.answer("/slow", {200, {{"Content-Type", "text/plain"}}, "late", 2000});
  // With 5 seconds in total and 0.5 per request, the smaller value becomes the time-out, so this
  // read ends through the request's own limit and not the overall deadline.
  EXPECT_THROW(public_page::read("https://museum.example.org/slow", &rule, resolver(), {}, {5.0, 0.5}),
               public_page::PageUnavailable);
}

}  // namespace
}  // namespace kavio::net
