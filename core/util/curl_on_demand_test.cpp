/*
 * Proves that libcurl stays out of the process until its first call and that calls then reach it
 * with their arguments intact. A snapshot of the process's mappings is taken before the tests run,
 * and the first test compares against it. That test then posts to a small loopback server running
 * on its own thread, so both the request as sent and the answer as received can be checked. The
 * second test does the same for the URL parser, with no network.
 */
#include "util/curl_on_demand.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>

namespace kavio::util {
namespace {

bool curl_mapped() {
  // The kernel lists each mapped file with its path, so a loaded shared library shows up by its
  // file name.
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find("libcurl") != std::string::npos) return true;
  return false;
}

// One HTTP exchange on a loopback port: records the request, answers 201.
class OneShotServer {
 public:
  OneShotServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port was left at zero, so the kernel picks a free one and parallel runs do not collide;
    // getsockname below reads back which.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 1) != 0)
      throw std::runtime_error("loopback listen failed");
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last: the socket already listens and port_ is set, so a client may connect before
    // serve reaches accept.
    thread_ = std::thread([this] { serve(); });
  }
  ~OneShotServer() {
    // Waits for serve, which blocks in accept until a client connects, so one connection has to
    // arrive in the object's lifetime. The socket is closed only after the thread has stopped
    // using it.
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  const std::string& request() const { return request_; }

 private:
  void serve() {
    const int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    // The request ends with its 5-byte body after the header block.
    while (true) {
      // Searched again from the start after each read, because the blank line may be split over
      // two reads. With it at offset 100, the loop ends once 100 + 4 + 5 = 109 bytes are in.
      const auto head = request_.find("\r\n\r\n");
      if (head != std::string::npos && request_.size() >= head + 4 + 5) break;
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      request_.append(buf, static_cast<size_t>(n));
    }
    // Content-Length has to match the body "pong"; change the two together.
    const std::string reply = "HTTP/1.1 201 Created\r\nContent-Length: 4\r\nConnection: close\r\n\r\npong";
    (void)!::write(c, reply.data(), reply.size());
    ::close(c);
  }
  int fd_ = -1;
  int port_ = 0;
  std::string request_;
  std::thread thread_;
};

// Whether libcurl was mapped once the program had started, read before any
// test runs: a test that uses the library may run first.
bool mapped_at_start = true;
struct StartMap : ::testing::Environment {
  // Runs before the first test. The flag starts out true, so the check fails if this never ran.
  void SetUp() override { mapped_at_start = curl_mapped(); }
};
// GoogleTest takes ownership of the object and deletes it.
[[maybe_unused]] ::testing::Environment* const START_MAP = ::testing::AddGlobalTestEnvironment(new StartMap);

// libcurl may deliver a body in several pieces, hence the append. Returning anything but the byte
// count offered makes it abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// The library is not in the process until the first call, and then every kind
// of option argument (long, pointer, function, offset) and answer reaches it.
TEST(CurlOnDemand, LoadsOnFirstUseAndForwardsEveryArgumentKind) {
  ASSERT_FALSE(mapped_at_start) << "libcurl was loaded at program start";

  OneShotServer server;
  // Declared after the server, so on an early return the handle is cleaned up before the server's
  // destructor joins its thread.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), &curl_easy_cleanup);
  ASSERT_TRUE(h) << curl_load_error();
  EXPECT_TRUE(curl_mapped());
  EXPECT_TRUE(curl_available());
  EXPECT_EQ(curl_load_error(), "");

  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/ping";
  const std::string body = "hello";
  std::string answer;
  curl_slist* headers = curl_slist_append(nullptr, "X-Probe: seven");
  ASSERT_NE(headers, nullptr);
  EXPECT_EQ(curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str()), CURLE_OK);
  // "*" turns proxies off for every host, so a proxy set in the environment cannot divert the
  // loopback request.
  EXPECT_EQ(curl_easy_setopt(h.get(), CURLOPT_NOPROXY, "*"), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, 60000L), CURLE_OK);
  // libcurl keeps this pointer without copying the bytes, so body must live until the transfer is
  // over.
  EXPECT_EQ(curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, body.data()), CURLE_OK);
  // The option arguments are variadic and get no conversion, so the cast must give exactly the
  // type this option reads.
  EXPECT_EQ(curl_easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())),
            CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &collect), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &answer), CURLE_OK);
  // An option number libcurl does not know is its refusal, not ours.
  EXPECT_EQ(curl_easy_setopt(h.get(), static_cast<CURLoption>(9999), 1L), CURLE_UNKNOWN_OPTION);

  const CURLcode rc = curl_easy_perform(h.get());
  // The list is not copied by libcurl, so it is freed only after the transfer, and before the
  // assertion that could return early.
  curl_slist_free_all(headers);
  ASSERT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);
  long status = 0;
  EXPECT_EQ(curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status), CURLE_OK);
  EXPECT_EQ(status, 201);
  EXPECT_EQ(answer, "pong");
  h.reset();

  EXPECT_NE(server.request().find("POST /ping HTTP/1.1\r\n"), std::string::npos) << server.request();
  EXPECT_NE(server.request().find("X-Probe: seven\r\n"), std::string::npos);
  EXPECT_EQ(server.request().substr(server.request().size() - 5), "hello");
  EXPECT_STREQ(curl_easy_strerror(CURLE_COULDNT_CONNECT), "Couldn't connect to server");
}

TEST(CurlOnDemand, UrlApiReachesTheLibrary) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  ASSERT_TRUE(u);
  // The user and port around the host make sure the answer below comes from real parsing.
  ASSERT_EQ(curl_url_set(u.get(), CURLUPART_URL, "http://user@127.0.0.1:11434/x", 0), CURLUE_OK);
  char* host = nullptr;
  ASSERT_EQ(curl_url_get(u.get(), CURLUPART_HOST, &host, 0), CURLUE_OK);
  EXPECT_STREQ(host, "127.0.0.1");
  // libcurl allocated the string, so it goes back through libcurl's own free.
  curl_free(host);
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> bad(curl_url(), &curl_url_cleanup);
  // The bracket of the IPv6 host is never closed, so parsing must fail.
  const CURLUcode rc = curl_url_set(bad.get(), CURLUPART_URL, "http://[::1", 0);
  EXPECT_NE(rc, CURLUE_OK);
  EXPECT_STRNE(curl_url_strerror(rc), "No error");
}

}  // namespace
}  // namespace kavio::util
