#include "KavioCloudKit/helper.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <set>
#include <sstream>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "testing/fixtures.hpp"

namespace kavio::cloudkit {
namespace {

using nlohmann::ordered_json;
using namespace std::chrono_literals;
using testing::env;
using testing::phone_put;

const char* const C1 = "iCloud.one";
const char* const C2 = "iCloud.two";

ordered_json as_json(const WireEnvelope& e) { return ordered_json::parse(encode(e)); }

// Timers of the tests: a bound of 100 s or more never fires before the test
// ends; a shorter one sleeps for real.
struct TestTimers {
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  void close() {
    {
      std::lock_guard l(mu);
      closed = true;
    }
    cv.notify_all();
  }
  void sleep(double seconds) {
    if (seconds < 100) return boot_sleep(seconds);
    std::unique_lock l(mu);
    cv.wait(l, [&] { return closed; });
  }
};

constexpr double NEVER = 1000;

// The core's side of the four calls, in process.
struct FakeCore {
  std::mutex mu;
  ordered_json envelopes = ordered_json::array();
  ordered_json pairs = ordered_json::array();
  std::optional<std::string> exportBody;   // replaces the reply when set
  int exportStatus = 200;
  bool statusFails = false;
  std::vector<std::string> paths;
  std::vector<WireEnvelope> posted;              // inbound, in order
  std::vector<std::string> delivered;            // ids handed to the owner, once each
  std::vector<ordered_json> receipts;
  std::vector<bool> statuses;
  std::function<std::string(const WireEnvelope&)> reply;   // inbound reply; default "done"

  void pair(const std::string& id, const std::string& container) {
    pairs.push_back({{"id", id}, {"container", container}, {"state", "paired"}});
  }

  Requester requester() {
    return [this](const std::string& path, const std::optional<std::string>& body) -> std::string {
      std::lock_guard l(mu);
      paths.push_back(path);
      if (path == "/api/companion/export") {
        EXPECT_FALSE(body);
        if (exportStatus != 200) throw Failure(HTTP_DOMAIN, exportStatus, "status");
        return exportBody ? *exportBody : ordered_json{{"envelopes", envelopes}, {"pairs", pairs}}.dump();
      }
      EXPECT_TRUE(body);
      if (path == "/api/companion/uploaded") {
        receipts.push_back(ordered_json::parse(*body));
        return R"({"ok":true})";
      }
      if (path == "/api/companion/inbound") {
        auto e = decode_envelope(*body);
        EXPECT_TRUE(e);
        posted.push_back(*e);
        if (reply) return reply(*e);
        // The owner sees each message once; a repeat is answered "done" again.
        if (std::find(delivered.begin(), delivered.end(), e->id) == delivered.end()) delivered.push_back(e->id);
        return R"({"state":"done"})";
      }
      if (path == "/api/companion/transport-status") {
        statuses.push_back(ordered_json::parse(*body).at("ok").get<bool>());
        if (statusFails) throw Failure(HTTP_DOMAIN, 500, "status");
        return R"({"ok":true})";
      }
      throw Failure(HTTP_DOMAIN, 404, "status");
    };
  }
};

std::vector<std::string> names(ck::SqlBackend& b, const std::string& container, const std::string& zone) {
  std::vector<std::string> out;
  for (const auto& r : b.records(container, zone)) out.push_back(r.id.name);
  return out;
}

struct HelperTest : ::testing::Test {
  std::shared_ptr<ck::MemoryBackend> backend = ck::MemoryBackend::create();
  std::shared_ptr<TestTimers> timers = std::make_shared<TestTimers>();
  FakeCore core;
  std::ostringstream err;
  std::unique_ptr<CloudKitHelper> helper;

  void make(bool syncOnce = false, double putBound = NEVER, double fetchBound = NEVER) {
    HelperOptions o;
    o.putBound = putBound;
    o.fetchBound = fetchBound;
    o.removeBound = NEVER;
    o.backend = backend;
    o.requester = core.requester();
    o.syncOnce = syncOnce;
    auto t = timers;
    o.timer = [t](double s) { t->sleep(s); };
    o.pause = [](double) {};
    o.err = &err;
    helper = std::make_unique<CloudKitHelper>(std::move(o));
  }
  void SetUp() override {
    core.pair("p1", C1);
    make();
  }
  void TearDown() override { timers->close(); }
  std::string takeErr() {
    auto s = err.str();
    err.str("");
    return s;
  }
};

TEST_F(HelperTest, UploadsEachPairsBatchPostsReceiptsAndASecondPassSavesNothing) {
  core.pair("p2", C1);
  core.envelopes = {as_json(env("d1", 2)), as_json(env("d2", 1, "down", "p2")), as_json(env("d3", 1, "down", "nobody"))};
  helper->pass();
  EXPECT_EQ(names(*backend, C1, "Kavio-p1"), (std::vector<std::string>{"down-d1"}));
  EXPECT_EQ(names(*backend, C1, "Kavio-p2"), (std::vector<std::string>{"down-d2"}));
  ASSERT_EQ(core.receipts.size(), 2u);
  EXPECT_EQ(core.receipts[0].dump(), R"({"pair_id":"p1","delivery_id":"d1","revision":2,"status":"uploaded"})");
  EXPECT_EQ(core.statuses, std::vector<bool>{true});
  EXPECT_EQ(takeErr(), "");
  const auto before = backend->calls().back().seq;
  helper->pass();
  for (const auto& c : backend->calls(before)) EXPECT_EQ(c.save, 0) << c.op;
  EXPECT_EQ(core.receipts.size(), 4u);   // receipts are posted again; the core keeps them idempotent
}

TEST_F(HelperTest, PostsPendingInIdOrderAndRemovesWhatIsDone) {
  for (const char* id : {"hb-b", "hb-a", "hb-c"}) phone_put(*backend, C1, env(id, 1, "up"));
  helper->pass();
  std::vector<std::string> order;
  for (const auto& e : core.posted) order.push_back(e.id);
  EXPECT_EQ(order, (std::vector<std::string>{"hb-a", "hb-b", "hb-c"}));
  EXPECT_TRUE(names(*backend, C1, "Kavio-p1").empty());
  EXPECT_EQ(helper->pending("p1"), 0u);
}

TEST_F(HelperTest, ARemoveIsCalledAlsoWithNothingAcknowledged) {
  helper->pass();
  const auto calls = backend->calls();
  EXPECT_EQ(calls.back().op, "fetch-changes");   // an empty removal makes no store call
  EXPECT_EQ(core.statuses, std::vector<bool>{true});
}

TEST_F(HelperTest, MergeRulesForPendingEnvelopes) {
  // Nothing is "done": every envelope stays pending.
  core.reply = [](const WireEnvelope&) { return std::string(R"({"state":"queued"})"); };
  phone_put(*backend, C1, env("a", 5, "up"));
  phone_put(*backend, C1, env("neg", -1, "up"));
  helper->pass();
  EXPECT_EQ(helper->pending("p1"), 1u);   // the negative revision never enters
  for (std::int64_t rev : {4, 5, 6}) {
    core.posted.clear();
    phone_put(*backend, C1, env("a", rev, "up"));
    helper->pass();
    ASSERT_EQ(core.posted.size(), 1u);
    EXPECT_EQ(core.posted[0].revision, rev == 4 ? 5 : rev) << rev;   // lower dropped, equal or higher replaces
  }
  EXPECT_EQ(core.statuses, (std::vector<bool>{true, true, true, true}));
  EXPECT_EQ(takeErr(), "");
}

TEST_F(HelperTest, NonDoneRepliesLeaveTheEnvelopePendingWithoutAReport) {
  for (const char* reply : {R"({"state":"queued"})", R"([1,2])", R"({"state":"DONE"})", R"({"state":true})", R"({})"}) {
    core.reply = [reply](const WireEnvelope&) { return std::string(reply); };
    core.posted.clear();
    phone_put(*backend, C1, env("x", 1, "up"));
    helper->pass();
    EXPECT_EQ(core.posted.size(), 1u) << reply;
    EXPECT_EQ(helper->pending("p1"), 1u) << reply;
    EXPECT_EQ(core.statuses.back(), true) << reply;
  }
  // Posted again next pass, even with nothing new fetched.
  core.posted.clear();
  helper->pass();
  EXPECT_EQ(core.posted.size(), 1u);
  EXPECT_EQ(takeErr(), "");
}

TEST_F(HelperTest, AnInboundReplyThatIsNotJsonIsReportedAndTheNextEnvelopeGoesOn) {
  core.reply = [](const WireEnvelope& e) { return std::string(e.id == "a" ? "<html>" : R"({"state":"done"})"); };
  phone_put(*backend, C1, env("a", 1, "up"));
  phone_put(*backend, C1, env("b", 1, "up"));
  helper->pass();
  EXPECT_EQ(takeErr(), "Kavio sync inbound: KavioCloudKit.DecodingError:1\n");
  EXPECT_EQ(helper->pending("p1"), 1u);
  EXPECT_EQ(names(*backend, C1, "Kavio-p1"), (std::vector<std::string>{"up-a"}));
  EXPECT_EQ(core.statuses, std::vector<bool>{false});
}

TEST_F(HelperTest, ExportFailuresMakeNoStoreCallAndSendOkFalse) {
  const std::pair<std::optional<std::string>, int> cases[] = {
      {R"({"envelopes":[]})", 200},
      {R"({"pairs":[]})", 200},
      {"", 200},
      {R"({"envelopes":[],"pairs":[{"id":"p1","container":"c"}]})", 200},
      {R"({"envelopes":[{"version":1,"pair_id":"p1","id":"m","revision":"3","direction":"down","ciphertext":""}],"pairs":[]})", 200},
      {R"({"envelopes":[{"version":1,"pair_id":"p1","id":"m","revision":1.5,"direction":"down","ciphertext":""}],"pairs":[]})", 200},
      {std::nullopt, 401},
  };
  for (const auto& [body, status] : cases) {
    core.exportBody = body;
    core.exportStatus = status;
    make(true);
    helper->pass();
    EXPECT_TRUE(backend->calls().empty());
    EXPECT_EQ(core.statuses.back(), false);
    const std::string want = status == 401 ? "Kavio sync export: KavioCoreHTTP:401\n"
                                           : "Kavio sync export: KavioCloudKit.DecodingError:1\n";
    EXPECT_EQ(takeErr(), "Sync: core export\n" + want) << body.value_or("");
  }
}

TEST_F(HelperTest, AFailingRunIsReportedOnceAndAgainAfterAGoodPass) {
  backend->fail("account", ck::NETWORK_UNAVAILABLE);
  core.envelopes = {as_json(env("d1"))};
  helper->pass();
  EXPECT_EQ(takeErr(),
            "Kavio sync upload: CKErrorDomain:3\nCloudKit: The network is unavailable.\n"
            "Kavio sync fetch: CKErrorDomain:3\nCloudKit: The network is unavailable.\n");
  helper->pass();
  EXPECT_EQ(takeErr(), "");
  core.statusFails = true;   // a failing status call is not reported
  helper->pass();
  EXPECT_EQ(takeErr(), "");
  EXPECT_EQ(core.statuses, (std::vector<bool>{false, false, false}));
  core.statusFails = false;
  backend->clear("account");
  helper->pass();
  EXPECT_EQ(core.statuses.back(), true);
  EXPECT_EQ(takeErr(), "");
  backend->fail("modify", ck::NETWORK_FAILURE);
  core.envelopes = {as_json(env("d2"))};
  helper->pass();
  EXPECT_EQ(takeErr(), "Kavio sync upload: CKErrorDomain:4\nCloudKit: The network connection failed.\n");
  EXPECT_EQ(core.statuses.back(), false);
}

TEST_F(HelperTest, WithSyncOnceEveryFailurePrintsAndTheStagesAreNamed) {
  make(true);
  backend->fail("fetch-changes", ck::NETWORK_FAILURE);
  core.envelopes = {as_json(env("d1"))};
  set_process_arguments({"--sync-once"});
  set_narration_sink([this](const std::string& line) { err << line; });
  helper->run({});
  set_narration_sink({});
  set_process_arguments({});
  EXPECT_EQ(takeErr(),
            "Sync: core export\nSync: upload batch\nMailbox: account\nMailbox: zone\nMailbox: subscription\n"
            "Mailbox: ready\nSync: fetch\nKavio sync fetch: CKErrorDomain:4\nCloudKit: The network connection "
            "failed.\nSync: finished\n");
}

TEST_F(HelperTest, APutThatTimesOutReportsCodeFiveAndThePairGetsANewMailboxOnTheSameTokens) {
  make(true, 0.5);
  core.envelopes = {as_json(env("d1"))};
  helper->pass();   // prepares; the token is stored
  const auto first = helper->mailbox("p1");
  takeErr();
  backend->hang("modify");
  core.envelopes = {as_json(env("d1", 2))};
  helper->pass();
  EXPECT_EQ(takeErr(), "Sync: core export\nSync: upload batch\nKavio sync upload: KavioCloudKit.SyncError:5\n"
                       "Sync: fetch\n");
  EXPECT_NE(helper->mailbox("p1"), first);
  EXPECT_EQ(core.statuses.back(), false);
  EXPECT_EQ(core.receipts.size(), 1u);   // no receipt for the timed-out batch
  backend->release("modify");
  // The abandoned put was stopped; the new mailbox goes on (incremental fetch).
  phone_put(*backend, C1, env("u1", 1, "up"));
  helper->pass();
  EXPECT_EQ(core.statuses.back(), true);
  EXPECT_EQ(core.posted.size(), 1u);
  const auto recs = backend->records(C1, "Kavio-p1");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(std::get<std::int64_t>(*recs[0].field("revision")), 2);
}

// Mend: a later page's failure leaves the token where it was, so the next
// pass reads those pages again and posts every envelope.
TEST_F(HelperTest, APageFailureThenAGoodPassPostsEveryUpEnvelope) {
  backend->setPageSize(2);
  helper->pass();   // mailbox ready, token at the empty zone's end
  for (int i = 0; i < 5; ++i) phone_put(*backend, C1, env("u" + std::to_string(i), 1, "up"));
  backend->fail("fetch-changes", ck::NETWORK_FAILURE, 1, 1);   // the second page fails
  helper->pass();
  EXPECT_TRUE(core.posted.empty());
  EXPECT_EQ(core.statuses.back(), false);
  helper->pass();
  std::vector<std::string> ids;
  for (const auto& e : core.posted) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"u0", "u1", "u2", "u3", "u4"}));
  EXPECT_TRUE(names(*backend, C1, "Kavio-p1").empty());
}

// Mend: a fetch abandoned by its time-out stores no position either.
TEST_F(HelperTest, AnAbandonedFetchStoresNoToken) {
  make(false, NEVER, 1);
  helper->pass();
  phone_put(*backend, C1, env("u1", 1, "up"));
  backend->hang("fetch-changes");
  helper->pass();
  // The stopped fetch may answer its cancellation before the timer's timedOut.
  const auto report = takeErr();
  EXPECT_TRUE(report == "Kavio sync fetch: KavioCloudKit.SyncError:5\n" ||
              report == "Kavio sync fetch: CKErrorDomain:20\nCloudKit: The operation was cancelled.\n")
      << report;
  backend->release("fetch-changes");
  EXPECT_TRUE(core.posted.empty());
  helper->pass();
  ASSERT_EQ(core.posted.size(), 1u);
  EXPECT_EQ(core.posted[0].id, "u1");
}

// Mend: acknowledged envelopes whose removal failed are removed by a later pass.
TEST_F(HelperTest, AFailedRemovalIsRetriedNextPass) {
  phone_put(*backend, C1, env("u1", 1, "up"));
  backend->fail("modify", ck::NETWORK_FAILURE, 0, 1);
  helper->pass();
  EXPECT_EQ(takeErr(), "Kavio sync fetch: CKErrorDomain:4\nCloudKit: The network connection failed.\n");
  EXPECT_EQ(helper->acknowledged("p1"), 1u);
  EXPECT_EQ(names(*backend, C1, "Kavio-p1"), (std::vector<std::string>{"up-u1"}));
  helper->pass();
  EXPECT_TRUE(names(*backend, C1, "Kavio-p1").empty());
  EXPECT_EQ(helper->acknowledged("p1"), 0u);
  EXPECT_EQ(core.posted.size(), 1u);   // not posted again
  EXPECT_EQ(core.statuses, (std::vector<bool>{false, true}));
}

// Mend: a pair moved to another container gets a mailbox there, read from its start.
TEST_F(HelperTest, AContainerChangeReplacesTheMailboxAndEmptiesItsTokens) {
  phone_put(*backend, C1, env("old", 1, "up"));
  helper->pass();
  const auto first = helper->mailbox("p1");
  EXPECT_EQ(first->containerID(), C1);
  core.pairs = ordered_json::array();
  core.pair("p1", C2);
  core.envelopes = {as_json(env("d1"))};
  backend->privateDatabase(C2)->saveZone("Kavio-p1", {});
  phone_put(*backend, C2, env("new", 1, "up"));
  helper->pass();
  EXPECT_EQ(helper->mailbox("p1")->containerID(), C2);
  EXPECT_EQ(names(*backend, C2, "Kavio-p1"), (std::vector<std::string>{"down-d1"}));
  ASSERT_EQ(core.posted.size(), 2u);
  EXPECT_EQ(core.posted[1].id, "new");
  EXPECT_EQ(core.statuses.back(), true);
}

TEST_F(HelperTest, AnExpiredTokenResetDeliversNothingTwiceToTheOwner) {
  phone_put(*backend, C1, env("u1", 1, "up"));
  core.reply = [this](const WireEnvelope& e) {
    if (std::find(core.delivered.begin(), core.delivered.end(), e.id) == core.delivered.end())
      core.delivered.push_back(e.id);
    return std::string(R"({"state":"done"})");
  };
  // The removal fails, so the record is still there when the zone is read again.
  backend->fail("modify", ck::NETWORK_FAILURE);
  helper->pass();
  backend->expireTokens(C1);
  auto f = helper->mailbox("p1")->fetchChanges("up", {});
  EXPECT_TRUE(f.tokenReset);
  helper->pass();   // read again from the start: u1 is posted again, answered "done" again
  EXPECT_EQ(core.posted.size(), 2u);
  EXPECT_EQ(core.delivered, std::vector<std::string>{"u1"});
  backend->clear("modify");
  helper->pass();
  EXPECT_TRUE(names(*backend, C1, "Kavio-p1").empty());
}

// The real client against a loopback server.
struct RequestTest : ::testing::Test {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::vector<httplib::Request> seen;
  std::mutex mu;
  void SetUp() override {
    server.Get("/api/companion/export", [this](const httplib::Request& r, httplib::Response& res) {
      std::lock_guard l(mu);
      seen.push_back(r);
      res.set_content(R"({"envelopes":[],"pairs":[]})", "application/json");
    });
    server.Post(R"(/status/(\d+))", [this](const httplib::Request& r, httplib::Response& res) {
      std::lock_guard l(mu);
      seen.push_back(r);
      res.status = std::stoi(r.matches[1]);
      if (res.status != 204) res.set_content("{\"state\":\"done\"}", "application/json");
    });
    server.Post("/api/companion/inbound", [this](const httplib::Request& r, httplib::Response& res) {
      std::lock_guard l(mu);
      seen.push_back(r);
      res.set_content(R"({"state":"done","id":"x"})", "application/json");
    });
    server.set_keep_alive_max_count(1);   // each connection closes: stop() waits for none
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(1ms);
  }
  void TearDown() override {
    server.stop();
    thread.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
};

TEST_F(RequestTest, GetCarriesTheCookieExactlyAndNoBody) {
  const std::string token = "t0k=en; x_-.~";
  EXPECT_EQ(CloudKitHelper::request(base(), token, "/api/companion/export", std::nullopt),
            R"({"envelopes":[],"pairs":[]})");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].get_header_value("Cookie"), "kavio_session=" + token);
  EXPECT_FALSE(seen[0].has_header("Content-Type"));
  EXPECT_EQ(seen[0].body, "");
}

TEST_F(RequestTest, PostCarriesJsonAndOnlyStatus200Counts) {
  EXPECT_TRUE(inbound_done(CloudKitHelper::request(base(), "t", "/api/companion/inbound", std::string(R"({"a":1})"))));
  EXPECT_EQ(seen.back().method, "POST");
  EXPECT_EQ(seen.back().get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(seen.back().body, R"({"a":1})");
  for (int status : {201, 204, 401, 503}) {
    try {
      CloudKitHelper::request(base(), "t", "/status/" + std::to_string(status), std::string("{}"));
      ADD_FAILURE() << status;
    } catch (const Failure& f) {
      EXPECT_EQ(f.domain(), "KavioCoreHTTP");
      EXPECT_EQ(f.code(), status);
    }
  }
}

TEST_F(RequestTest, NothingListeningIsTheClientsOwnFailure) {
  server.stop();
  thread.join();
  thread = std::thread([] {});
  try {
    CloudKitHelper::request(base(), "t", "/api/companion/export", std::nullopt);
    ADD_FAILURE();
  } catch (const Failure& f) {
    EXPECT_EQ(f.domain(), "CURLE");
    EXPECT_EQ(f.code(), 7);   // could not connect
  }
}

TEST(HelperRules, PortTextAndInboundReplies) {
  for (const char* ok : {"8080", "+8080", "-1", "0", "9223372036854775807", "-9223372036854775808"})
    EXPECT_TRUE(valid_port_text(ok)) << ok;
  for (const char* bad : {"", "+", "-", "12a", " 80", "80 ", "9223372036854775808", "0x50", "1.5"})
    EXPECT_FALSE(valid_port_text(bad)) << bad;
  EXPECT_TRUE(inbound_done(R"({"state":"done","id":"x"})"));
  EXPECT_FALSE(inbound_done(R"({"state":"DONE"})"));
  EXPECT_FALSE(inbound_done(R"(["done"])"));
  EXPECT_THROW(inbound_done("nope"), Failure);
}

TEST(HelperRules, PlistContainer) {
  EXPECT_EQ(plist_container("<plist><dict><key>A</key><string>x</string><key>CloudKitContainer</key>"
                            "<string>iCloud.c</string></dict></plist>"),
            "iCloud.c");
  EXPECT_FALSE(plist_container("<plist><dict><key>CloudKitContainer</key><integer>3</integer></dict></plist>"));
  EXPECT_FALSE(plist_container("<plist><dict><key>Other</key><string>x</string></dict></plist>"));
  EXPECT_FALSE(plist_container("not xml"));
  EXPECT_FALSE(plist_container(""));
}

}  // namespace
}  // namespace kavio::cloudkit
