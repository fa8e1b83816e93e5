/*
 * Runs the remote sign-in flow end to end against fake identity and MCP servers, with an in-memory
 * keychain and a temporary database. The fixture wires a Host to those fakes, and a test then
 * picks a link opener that stands in for the browser and decides how the sign-in goes. Sign-ins
 * finish on a worker thread, so the tests poll status() until it leaves "pending" before they
 * check the stored tokens and the enabled flag. Diagnostics arrive from that worker too, which is
 * why they are collected under a mutex.
 */
#include "mcp/signin.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "connectors/messages/testing/spool_testing.hpp"
#include "mcp/connections.hpp"
#include "net/http_client.hpp"
#include "store/db.hpp"
#include "testing/peers/fake_services.hpp"
#include "testing/peers/peer_process.hpp"

namespace kavio::mcp::signin {
namespace {

namespace kc = platform::keychain;
namespace peers = testing::peers;

class McpSignin : public connectors::messages::testing::SpoolFixture {
 protected:
  // Brings up the fakes in dependency order: the identity server takes the key, and the MCP server
  // takes the key and the issuer. The consent is granted in advance, so fetching the authorization
  // URL is enough to be sent back with a result.
  void SetUp() override {
    SpoolFixture::SetUp();
    key_.emplace(dir_);
    id_.emplace(*key_);
    mcp_.emplace(&*key_, id_->issuer());
    id_->consent({{"face", "as"}, {"allow", true}, {"account", "owner@example.org"}});
    host_ = std::make_unique<Host>();
    host_->open_db = [this] { return open(); };
    host_->clock = &clock_;
    host_->runner = kc::security_compat_runner(store_);
    host_->ca_file = id_->ca_file();
    host_->seconds = 60;
    host_->diagnostic = [this](const std::string& line) {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
    };
  }
  // Destroying the Host first cancels and joins its workers while the database, clock and fake
  // servers they use still exist. Leaving it to member destruction would be too late: lines_ and
  // mu_ are declared after host_ and would be gone before the last diagnostic.
  void TearDown() override {
    host_.reset();
    SpoolFixture::TearDown();
  }

  // Registers an HTTP connection whose OAuth callback listens on the given loopback port. The
  // client id is empty and dcr is on, so the client has to be registered with the issuer during
  // the sign-in. The account becomes "mcp-" plus the id, so "remote" keeps its tokens under
  // "mcp-remote", the name the tests look up.
  void add(const std::string& cid, int port) {
    auto con = open();
    connections::register_connection(
        con, clock_, cid,
        Json{{"transport", "http"},
             {"location", "provider"},
             {"url", mcp_->mcp_url()},
             {"upstream_hosts", {"127.0.0.1", "127.0.0.1:" + std::to_string(id_->port())}},
             {"oauth",
              {{"client_id", ""},
               {"redirect_uri", "http://127.0.0.1:" + std::to_string(port) + "/callback"},
               {"scope", "read"},
               {"account", "mcp-" + cid},
               {"dcr", true}}}});
  }

  // Follows the consent page's redirect back to the listener.
  oauth::Opener follower() const {
    // Plays the browser: the first request fetches the consent page and needs the fake issuer's CA
    // file, the second delivers the redirect to the plain HTTP listener. It depends on the first
    // response still carrying its Location header, so the redirect must not be followed
    // automatically. The empty return value reports that the link opened; a non-empty one is an
    // error code.
    return [this](const std::string& url) -> std::string {
      net::HttpRequest consent;
      consent.method = "GET";
      consent.url = url;
      consent.ca_file = id_->ca_file();
      consent.timeout_seconds = 20;
      net::HttpRequest back;
      back.method = "GET";
      back.url = net::http_request(consent).header("Location");
      back.timeout_seconds = 20;
      net::http_request(back);
      return "";
    };
  }

  std::string state(const std::string& cid) { return status(*host_, cid)["state"]; }

  std::shared_ptr<kc::MemoryKeychain> store_ = std::make_shared<kc::MemoryKeychain>();
  std::optional<peers::TokenKey> key_;
  std::optional<peers::FakeIdentity> id_;
  std::optional<peers::FakeMcpHttp> mcp_;
  std::unique_ptr<Host> host_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Covers an unknown id and a connection without OAuth. The helper returns "no refusal" when
// nothing is thrown, so a missing exception shows up as a text mismatch.
TEST_F(McpSignin, RefusalsComeBeforeAnythingStarts) {
  auto refusal = [&](const std::function<void()>& f) -> std::string {
    try {
      f();
    } catch (const connections::InvalidRequest& e) {
      return e.what();
    }
    return "no refusal";
  };
  auto con = open();
  connections::register_connection(con, clock_, "local",
                                   Json{{"transport", "stdio"}, {"location", "local"}, {"command", "/usr/bin/true"}});
  EXPECT_EQ(refusal([&] { start(*host_, "nowhere"); }), "Unknown connection");
  EXPECT_EQ(refusal([&] { start(*host_, "local"); }), NO_OAUTH);
  EXPECT_EQ(refusal([&] { signout(*host_, "local"); }), NO_OAUTH);
  // The catalogue's sign-in entries are listed, never on while unregistered.
  const Json all = statuses(*host_);
  EXPECT_EQ(all["notion"]["state"], "off");
  // A registered connection without an oauth block is left out of the listing altogether and does
  // not appear as "off".
  EXPECT_FALSE(all.contains("local"));
}

TEST_F(McpSignin, ASignInEnablesTheReadOnlyToolsAndASignOutForgetsTheGrant) {
  add("remote", peers::free_loopback_port());
  host_->link_opener = follower();
  const Json started = start(*host_, "remote");
  EXPECT_EQ(started["state"], "pending");
  ASSERT_TRUE(peers::wait_until([&] { return state("remote") != "pending"; }, std::chrono::seconds(60)));
  const Json on = status(*host_, "remote");
  // Comparing the whole object also proves that pending_url and last_error are gone once the
  // sign-in has succeeded.
  EXPECT_EQ(on, (Json{{"state", "on"}, {"account", "mcp-remote"}}));
  auto con = open();
  EXPECT_EQ(con.scalar_int("SELECT enabled FROM mcp_connections WHERE id = 'remote'"), 1);
  EXPECT_EQ(statuses(*host_)["remote"]["state"], "on");

  const Json off = signout(*host_, "remote");
  EXPECT_EQ(off, (Json{{"state", "off"}}));
  EXPECT_FALSE(oauth::has_tokens("mcp-remote", host_->runner));
  EXPECT_EQ(con.scalar_int("SELECT enabled FROM mcp_connections WHERE id = 'remote'"), 0);
}

TEST_F(McpSignin, ASignOutDuringTheConsentWinsAndAFailureReadsFailed) {
  add("slow", peers::free_loopback_port());
  // Atomic because the opener runs on the sign-in worker while the test thread polls the flag.
  std::atomic<bool> asked{false};
  // Claims success but visits nothing, so no callback arrives and the sign-in stays pending until
  // it is cancelled.
  host_->link_opener = [&](const std::string&) {
    asked = true;
    return std::string();
  };
  start(*host_, "slow");
  ASSERT_TRUE(peers::wait_until([&] { return asked.load(); }, std::chrono::seconds(30)));
  const Json pending = status(*host_, "slow");
  EXPECT_EQ(pending["state"], "pending");
  // The S256 challenge method shows that the link uses PKCE. Defaulting to an empty string turns a
  // missing pending_url into a failed expectation.
  EXPECT_NE(pending.value("pending_url", std::string()).find("code_challenge_method=S256"), std::string::npos);
  EXPECT_EQ(start(*host_, "slow")["state"], "pending") << "a second start joins the first";
  EXPECT_EQ(signout(*host_, "slow"), (Json{{"state", "off"}}));
  // Waits for the cancelled worker to end, so the checks below see the state after its last chance
  // to store tokens. It also means no worker is using link_opener when the test replaces it.
  host_->slots["slow"]->thread.join();
  EXPECT_EQ(state("slow"), "off");
  EXPECT_FALSE(oauth::has_tokens("mcp-slow", host_->runner));

  // A browser that cannot open ends in the fixed line.
  host_->link_opener = [](const std::string&) { return std::string("browser_unavailable"); };
  start(*host_, "slow");
  ASSERT_TRUE(peers::wait_until([&] { return state("slow") != "pending"; }, std::chrono::seconds(60)));
  EXPECT_EQ(status(*host_, "slow"), (Json{{"state", "error"}, {"last_error", FAILED}}));
  std::lock_guard lock(mu_);
  ASSERT_FALSE(lines_.empty());
  // The owner sees the fixed FAILED text in the status, while the error type and code go to the
  // diagnostic line alone.
  EXPECT_EQ(lines_.back(), "quendo: mcp sign-in slow failed: ConnectionFailure oauth_connection_failed");
}

}  // namespace
}  // namespace kavio::mcp::signin
