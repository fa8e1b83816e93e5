// The private living preview as the real program: its command line, the
// auth entry it refuses, its entry files and modes, the request table
// behind its token, and the clean-up on SIGTERM.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>

#include "store/testing/store_testing.hpp"
#include "util/testing.hpp"
#include "webserver/test_client.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Without KAVIO_BUILD_DIR the path is empty, so execve fails in the child and the test sees exit
// status 127.
std::string preview_program() {
  const char* build = std::getenv("KAVIO_BUILD_DIR");
  return build ? std::string(build) + "/core/kavio-living-preview" : std::string();
}

// The program on pipes; killed on destruction if still running.
class PreviewProcess {
 public:
  // Both pipes are close-on-exec, and dup2 clears that flag on its copies, so the program inherits
  // its output ends as descriptors 1 and 2 and none of the others. The parent closes its write
  // ends after the fork; if it kept them, reads here would never reach end of file.
  explicit PreviewProcess(const std::vector<std::string>& args) {
    int out[2], err[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      // The argv pointers point into these strings, so the vector must not change once argv is
      // filled.
      std::vector<std::string> all = {preview_program()};
      all.insert(all.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (auto& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      // The child gets PATH and nothing else, so variables such as KAVIO_INSTALLED_APP in the
      // tester's shell cannot change the result.
      char path[] = "PATH=/usr/bin:/bin";
      char* envp[] = {path, nullptr};
      ::execve(argv[0], argv.data(), envp);
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  // The pid is killed only while it has not been waited for; after wait() the number may belong to
  // another process.
  ~PreviewProcess() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    ::close(err_);
  }
  // One line of standard output, waiting at most `limit`.
  std::string line(std::chrono::seconds limit = std::chrono::seconds(60)) {
    // The deadline is fixed once and the remaining time worked out on each round, so output
    // arriving in small pieces cannot stretch the wait beyond the limit.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
      // One read may bring both start-up lines at once. The first is cut off here and the rest
      // stays in buf_ for the next call or for all_output().
      if (const auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      // An empty string stands for a timeout, a closed pipe or a failed read alike, so callers
      // check the first line before taking it apart.
      if (left.count() <= 0) return "";
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char b[4096];
      const auto n = ::read(out_, b, sizeof b);
      if (n <= 0) return "";
      buf_.append(b, static_cast<std::size_t>(n));
    }
  }
  // Exit status and standard error once the program ends.
  std::pair<int, std::string> wait() {
    // Standard error is drained to its end before waitpid, because a child blocked on a full pipe
    // would never exit. Call this once for each process.
    std::string err;
    char b[4096];
    ssize_t n;
    while ((n = ::read(err_, b, sizeof b)) > 0) err.append(b, static_cast<std::size_t>(n));
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    // A normal exit gives its own status; death by a signal gives 128 plus its number, so an
    // unhandled SIGTERM (15) would show as 143 and not as 0.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), err};
  }
  void signal(int sig) { ::kill(pid_, sig); }
  std::string all_output() {
    // Starts with what line() read but did not hand out, then reads to end of file. It blocks
    // while the program runs, so call it after wait().
    std::string rest = buf_;
    char b[4096];
    ssize_t n;
    while ((n = ::read(out_, b, sizeof b)) > 0) rest.append(b, static_cast<std::size_t>(n));
    return rest;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  bool reaped_ = false;
  std::string buf_;
};

// Gives each test its own profile, assets and private folder path. The private folder is not
// created here, so the program has to make it and set its mode.
class LivingPreviewProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    profile_ = dir_ / "profile";
    fs::create_directories(profile_);
    const std::string db = kavio::store::testing::fresh_db_copy(profile_);
    // The server opens the database as quendo.db inside the profile, so a copy under another name
    // would not be found.
    ASSERT_EQ(fs::path(db).filename(), "quendo.db");
    std::ofstream(profile_ / "config.yaml") << "timezone: Europe/London\n";
    priv_ = dir_ / "private";
    assets_ = dir_ / "assets";
    fs::create_directories(assets_ / "canvas");
    // The one page file that exists; the other names in the server's page table would answer 404
    // in these tests.
    std::ofstream(assets_ / "canvas" / "preview.html") << "<!doctype html><title>preview</title>";
  }
  std::string auth_file(const std::string& url, mode_t mode) {
    // The counter keeps several files in one test apart: auth-0.json, auth-1.json and so on.
    const auto p = dir_ / ("auth-" + std::to_string(n_++) + ".json");
    // The temporary stream closes at the end of this statement, so the content is on file before
    // the mode is set. The explicit chmod makes the mode independent of the umask.
    std::ofstream(p) << ordered_json{{"url", url}}.dump();
    ::chmod(p.c_str(), mode);
    return p.string();
  }
  std::vector<std::string> base() {
    // Port 0 lets the system pick a free port, so tests can run side by side; the real number is
    // read from the first output line.
    return {"--profile", profile_.string(), "--private-dir", priv_.string(), "--port", "0", "--assets", assets_.string()};
  }
  kavio::util::testing::TempDir dir_;
  fs::path profile_, priv_, assets_;
  int n_ = 0;
};

TEST_F(LivingPreviewProcess, RefusesBadStarts) {
  {
    // Status 2 is the command line refusal, raised before the private folder is touched.
    PreviewProcess p({"--profile", profile_.string(), "--private-dir", priv_.string(), "--live"});
    const auto [code, err] = p.wait();
    EXPECT_EQ(code, 2);
    EXPECT_NE(err.find("--live requires --live-auth-file"), std::string::npos) << err;
  }
  // Each entry breaks one rule: a mode readable by others, a host name in place of the literal
  // address, no port, and a semicolon in the token, which would end a cookie value early.
  const std::vector<std::string> refused = {auth_file("http://127.0.0.1:7000/auth?token=abc", 0644),
                                            auth_file("http://localhost:7000/auth?token=abc", 0600),
                                            auth_file("http://127.0.0.1/auth?token=abc", 0600),
                                            auth_file("http://127.0.0.1:7000/auth?token=a;b", 0600)};
  for (const auto& f : refused) {
    auto args = base();
    args.insert(args.end(), {"--live-auth-file", f});
    PreviewProcess p(args);
    const auto [code, err] = p.wait();
    EXPECT_NE(code, 0) << f;
    EXPECT_NE(err.find("Expected the local Kavio authentication entry"), std::string::npos) << f << ": " << err;
    // The auth file is read while the server object is built, before the entry files are written,
    // so a refused start must leave none behind.
    EXPECT_FALSE(fs::exists(priv_ / "entry.json")) << f;
  }
}

TEST_F(LivingPreviewProcess, ServesBehindItsToken) {
  auto args = base();
  // Without --live this entry enables the settings but not the conversation, which is why the
  // conversation cases below expect 503. No permission case in the table gets as far as calling
  // the core on port 7000.
  args.insert(args.end(), {"--live-auth-file", auth_file("http://127.0.0.1:7000/auth?token=core-token", 0600)});
  PreviewProcess p(args);
  const std::string first = p.line();
  ASSERT_EQ(first.rfind("http://127.0.0.1:", 0), 0u) << first;
  ASSERT_EQ(first.substr(first.size() - 15), "/canvas-preview");
  const int port = std::stoi(first.substr(17, first.size() - 17 - 15));
  EXPECT_EQ(p.line(), "Snapshot ready. Authentication launcher: " + (priv_ / "open.html").string());

  struct stat st{};
  ASSERT_EQ(::stat(priv_.c_str(), &st), 0);
  // Set by an explicit chmod, so it holds whatever umask the program inherited.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const char* f : {"entry.json", "open.html"}) {
    ASSERT_EQ(::stat((priv_ / f).c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  std::ifstream in(priv_ / "entry.json");
  const auto entry = ordered_json::parse(in);
  const std::string url = entry["url"];
  const std::string prefix = "http://127.0.0.1:" + std::to_string(port) + "/auth?token=";
  ASSERT_EQ(url.rfind(prefix, 0), 0u);
  const std::string token = url.substr(prefix.size());
  // 32 random bytes make 44 base64 characters, the last of them padding, which is stripped to
  // leave 43.
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);

  const std::string host = "Host: 127.0.0.1:" + std::to_string(port);
  const std::string cookie = "Cookie: kavio_session=" + token;
  const std::string origin = "Origin: http://127.0.0.1:" + std::to_string(port);
  // One request and the refusal it must get; error is the text of the "error" member in the JSON
  // reply.
  struct Case {
    std::string method, target;
    std::vector<std::string> headers;
    std::string body;
    int status;
    std::string error;
  };
  // Also not valid JSON, so the expected 413 shows that the size is judged before the content is
  // parsed.
  const std::string big(65537, 'x');
  // The cases pin the order of the checks. A wrong host is refused even with a good cookie, and
  // /api/product passes without a cookie but has no resource. Broken JSON gets 400 before the
  // missing conversation is noticed, while valid JSON gets 503. The string "yes" is no boolean, so
  // it matches neither form of permission change.
  const std::vector<Case> cases = {
      {"GET", "/api/preview", {host}, "", 401, "authentication required"},
      {"GET", "/canvas-preview", {host}, "", 401, "authentication required"},
      {"GET", "/auth?token=wrong", {host}, "", 401, "bad token"},
      {"GET", "/api/preview", {"Host: evil.test", cookie}, "", 403, "forbidden host"},
      {"GET", "/api/product", {host}, "", 404, "No preview resource"},
      {"GET", "/nothing", {host, cookie}, "", 404, "No preview resource"},
      {"POST", "/api/preview", {host, cookie, origin}, "{}", 405, "Preview is read-only"},
      {"POST", "/api/preview/refresh", {host, cookie}, "{}", 403, "forbidden origin"},
      {"POST", "/api/preview/refresh", {host, cookie, "Origin: http://localhost:" + std::to_string(port)}, "{}", 403,
       "forbidden origin"},
      {"POST", "/api/preview/permissions", {host, cookie, origin}, big, 413, "body too large"},
      {"GET", "/api/preview/conversation", {host, cookie}, "", 503, "Live conversation is not connected"},
      {"POST", "/api/preview/conversation", {host, cookie, origin}, R"({"message": "hi"})", 503,
       "Live conversation is not connected"},
      {"POST", "/api/preview/conversation/cancel", {host, cookie, origin}, "not json", 400,
       "Expected a conversation request"},
      {"POST", "/api/preview/permissions", {host, cookie, origin}, R"({"calendar_without_asking": "yes"})", 400,
       "Unsupported permission change"},
      {"POST", "/api/preview/permissions", {host, cookie, origin}, "[", 400, "Expected a permission change"},
  };
  for (const auto& c : cases) {
    // A new connection for each case, since some refusals mark the connection to be closed.
    kavio::webserver::testing::Client cl(port);
    auto headers = c.headers;
    if (c.method == "POST") headers.push_back("Content-Length: " + std::to_string(c.body.size()));
    cl.send(kavio::webserver::testing::request(c.method, c.target, headers, c.body));
    const auto r = cl.read_response();
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(ordered_json::parse(r.body, nullptr, false).value("error", ""), c.error) << c.method << " " << c.target;
  }
  {
    kavio::webserver::testing::Client cl(port);
    // Sent without a cookie: /auth is where a browser obtains one, so it has to answer before a
    // session exists.
    cl.send(kavio::webserver::testing::request("GET", url.substr(url.find("/auth")), {host}, ""));
    const auto r = cl.read_response();
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.header("Location").value_or(""), "/canvas-preview");
    // The cookie carries the same token as the link, which is why the cookie built by hand above
    // works too.
    EXPECT_EQ(r.header("Set-Cookie").value_or(""), "kavio_session=" + token + "; HttpOnly; SameSite=Lax; Path=/");
  }
  {
    kavio::webserver::testing::Client cl(port);
    cl.send(kavio::webserver::testing::request("GET", "/api/preview", {host, cookie}, ""));
    const auto r = cl.read_response();
    ASSERT_EQ(r.status, 200);
    const auto scene = ordered_json::parse(r.body);
    // An auth entry alone does not make the scene live; the flag follows --live.
    EXPECT_EQ(scene["live"], false);
    // An empty object here means the capture of the copied database reported no errors.
    EXPECT_EQ(scene["errors"], ordered_json::object());
  }
  {
    kavio::webserver::testing::Client cl(port);
    cl.send(kavio::webserver::testing::request("GET", "/canvas-preview", {host, cookie}, ""));
    const auto r = cl.read_response();
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Security-Policy").value_or(""),
              "default-src 'self'; connect-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
              "font-src 'self'; img-src 'self' data:; frame-ancestors 'none'");
    EXPECT_EQ(r.header("X-Content-Type-Options").value_or(""), "nosniff");
    EXPECT_EQ(r.header("Cache-Control").value_or(""), "no-store");
  }
  p.signal(SIGTERM);
  const auto [code, err] = p.wait();
  EXPECT_EQ(code, 0) << err;
  // The files are removed before the process exits, so once wait() has returned there is no race
  // in looking for them.
  EXPECT_FALSE(fs::exists(priv_ / "entry.json"));
  EXPECT_FALSE(fs::exists(priv_ / "open.html"));
  // The token may be found in the private folder but must not reach a terminal or a log through
  // either output stream.
  EXPECT_EQ(p.all_output().find(token), std::string::npos);
  EXPECT_EQ(err.find(token), std::string::npos);
}

// Without --live-auth-file there is no settings object, so the route answers 503 even to a request
// with a valid session.
TEST_F(LivingPreviewProcess, PermissionsNeedAnAuthEntry) {
  PreviewProcess p(base());
  const std::string first = p.line();
  ASSERT_FALSE(first.empty());
  const int port = std::stoi(first.substr(17, first.size() - 17 - 15));
  p.line();
  // The entry files are written before the first line is printed, so they can be read as soon as
  // that line has arrived.
  std::ifstream in(priv_ / "entry.json");
  const std::string url = ordered_json::parse(in)["url"];
  // The token follows the 6 characters of "token=".
  const std::string token = url.substr(url.find("token=") + 6);
  kavio::webserver::testing::Client cl(port);
  cl.send(kavio::webserver::testing::request(
      "GET", "/api/preview/permissions", {"Host: 127.0.0.1:" + std::to_string(port), "Cookie: kavio_session=" + token},
      ""));
  const auto r = cl.read_response();
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(ordered_json::parse(r.body, nullptr, false).value("error", ""), "Connect Kavio to edit permissions");
  // SIGINT has to clean up just as SIGTERM does in the test above.
  p.signal(SIGINT);
  EXPECT_EQ(p.wait().first, 0);
  EXPECT_FALSE(fs::exists(priv_ / "entry.json"));
}

// A running core's loopback API as the preview sees it, recording requests.
class FakeCore {
 public:
  FakeCore() {
    // The module list and the plain setting come from two routes, which the preview joins into one
    // permissions reply.
    svr_.Get("/api/settings/modules", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"modules": [{"id": "calendar", "actions": [{"action_type": "calendar.create"}]}]})",
                      "application/json");
    });
    svr_.Get("/api/settings", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"calendar_without_asking": false})", "application/json");
    });
    svr_.Post("/api/chat", [this](const httplib::Request& req, httplib::Response& res) {
      // The handler runs on a server thread, so the recorded strings are written under mu_ and the
      // test must hold it to read them.
      std::lock_guard lock(mu_);
      chat_body_ = req.body;
      cookie_ = req.get_header_value("Cookie");
      origin_ = req.get_header_value("Origin");
      accept_ = req.get_header_value("Accept");
      // 2000102 bytes, over the preview's bound of 2000000. The spaces leave it valid JSON, so
      // nothing but its size can make it fail.
      if (huge_) res.set_content(std::string(2000100, ' ') + "{}", "application/json");
      else res.set_content(R"({"reply": "noted"})", "application/json");
    });
    // Binding comes before the thread starts, so port() is already right when the constructor
    // returns.
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    // Waits up to 6000 times 10 ms, one minute, for the listening loop, so that requests and
    // stop() meet a running server.
    for (int i = 0; i < 6000 && !svr_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~FakeCore() {
    // stop() makes listen_after_bind return; without it the join would wait for ever.
    svr_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  std::mutex mu_;
  std::string chat_body_, cookie_, origin_, accept_;
  // Atomic because the test sets it while the handler may read it on another thread.
  std::atomic<bool> huge_{false};

 private:
  httplib::Server svr_;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(LivingPreviewProcess, ForwardsTheOwnersRequestsToTheCore) {
  FakeCore core;
  // Replaces the file from SetUp and adds a scope list, which must turn up in the permissions
  // reply.
  std::ofstream(profile_ / "config.yaml") << "timezone: Europe/London\nactions:\n  taint_auto_scopes: [memory.note]\n";
  auto args = base();
  args.insert(args.end(), {"--live", "--live-auth-file",
                           auth_file("http://127.0.0.1:" + std::to_string(core.port()) + "/auth?token=core-token", 0600)});
  PreviewProcess p(args);
  const std::string first = p.line();
  ASSERT_FALSE(first.empty());
  const int port = std::stoi(first.substr(17, first.size() - 17 - 15));
  p.line();
  std::ifstream in(priv_ / "entry.json");
  const std::string url = ordered_json::parse(in)["url"];
  const std::string token = url.substr(url.find("token=") + 6);
  // Sends one request on its own connection with the headers a signed-in page would send. The
  // Origin goes with GET as well, where it is optional but must be right if present.
  auto call = [&](const std::string& method, const std::string& path, const std::string& body) {
    kavio::webserver::testing::Client cl(port);
    std::vector<std::string> h = {"Host: 127.0.0.1:" + std::to_string(port), "Cookie: kavio_session=" + token,
                                  "Origin: http://127.0.0.1:" + std::to_string(port)};
    if (method == "POST") h.push_back("Content-Length: " + std::to_string(body.size()));
    cl.send(kavio::webserver::testing::request(method, path, h, body));
    return cl.read_response();
  };
  auto r = call("GET", "/api/preview/permissions", "");
  ASSERT_EQ(r.status, 200) << r.body;
  auto perms = ordered_json::parse(r.body);
  EXPECT_EQ(perms["calendar_without_asking"], false);
  // No receipt was given on the command line, so the policy cannot count as ready.
  EXPECT_EQ(perms["calendar_policy_ready"], false);
  EXPECT_EQ(perms["taint_auto_scopes"], ordered_json::array({"memory.note"}));
  // The fake core does not send allowed_modes; the preview adds it to each action.
  EXPECT_TRUE(perms["modules"][0]["actions"][0]["allowed_modes"].is_array());

  // All but the last are refused from the body alone. The last has the right shape and an allowed
  // mode, so the preview fetches the module list and finds "calendar" but no "nowhere".
  // "threads:1" fails because a reference must start with "thread:". A channel sent by the page is
  // refused because the preview sets it itself.
  const std::vector<std::tuple<std::string, std::string, std::string>> refusals = {
      {"/api/preview/conversation", R"({"turn_id": "a b", "message": "hi"})", "Expected a valid conversation turn"},
      {"/api/preview/conversation", R"({"turn_id": "t1", "message": "hi", "channel": "text"})",
       "Unsupported conversation fields"},
      {"/api/preview/conversation", R"({"turn_id": "t1", "message": "   "})", "Write a message of up to 16000 characters"},
      {"/api/preview/conversation", R"({"turn_id": "t1", "message": "hi", "handover_ref": "threads:1", )"
                                    R"("handover_revision": "r"})",
       "Reopen this matter before discussing it"},
      {"/api/preview/conversation/cancel", R"({"turn_id": "t1", "stop": "yes"})", "Expected a boolean stop"},
      {"/api/preview/permissions", R"({"mode": "auto", "module": "nowhere", "operation": "policy", )"
                                   R"("action_type": "calendar.create"})",
       "Choose an existing work area and category"},
  };
  for (const auto& [path, body, text] : refusals) {
    const auto a = call("POST", path, body);
    EXPECT_EQ(a.status, 400) << body << " " << a.body;
    EXPECT_EQ(ordered_json::parse(a.body, nullptr, false).value("error", ""), text) << body;
  }
  r = call("POST", "/api/preview/conversation", R"({"turn_id": "t-1", "message": "  hello  "})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(ordered_json::parse(r.body)["reply"], "noted");
  {
    std::lock_guard lock(core.mu_);
    // ordered_json compares members in order, so this also fixes the order in which the preview
    // builds the body. The message arrives without its outer spaces.
    EXPECT_EQ(ordered_json::parse(core.chat_body_),
              ordered_json({{"turn_id", "t-1"}, {"message", "hello"}, {"channel", "text"}}));
    // The core gets its own token and origin, not the preview's token or port that the page used.
    EXPECT_EQ(core.cookie_, "kavio_session=core-token");
    EXPECT_EQ(core.origin_, "http://127.0.0.1:" + std::to_string(core.port()));
    EXPECT_EQ(core.accept_, "application/json");
  }
  core.huge_ = true;  // a reply over the bound is never read whole
  r = call("POST", "/api/preview/conversation", R"({"turn_id": "t-2", "message": "again"})");
  // 503 and not 400: a reply that cannot be used counts as an unavailable core, not as a mistake
  // in the request.
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(ordered_json::parse(r.body, nullptr, false).value("error", ""),
            "Kavio is unavailable. Check the running app before retrying.");
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait().first, 0);
}

}  // namespace
