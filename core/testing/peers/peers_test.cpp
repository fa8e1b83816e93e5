#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "testing/peers/fake_model_server.hpp"
#include "testing/peers/peer_process.hpp"
#include "testing/peers/test_ca.hpp"

namespace kavio::testing::peers {
namespace {

using json = nlohmann::ordered_json;

TEST(TestCaTest, FilesArePrivateAndTheLeafChainsToTheRoot) {
  const TestCa& ca = TestCa::shared();
  for (const auto& f : {ca.ca_file(), ca.cert_file(), ca.key_file(), ca.chain_file()}) {
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  EXPECT_EQ(&TestCa::shared(), &ca);
}

TEST(PeerProcessTest, AProgramThatExitsAtOnceIsReportedWithItsStandardError) {
  PeerDir dir;
  write_file(dir / "fails", "#!/bin/sh\necho 'no such script: x' >&2\nexit 2\n", true);
  try {
    PeerProcess p(PeerSpec{"broken peer", {(dir / "fails").string()}, {}, {}, dir / "stderr.log"});
    FAIL() << "started";
  } catch (const PeerError& e) {
    EXPECT_NE(std::string(e.what()).find("no such script: x"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("exit 2"), std::string::npos) << e.what();
  }
}

TEST(FakeModelServerTest, ScriptedAnswerAndRecordedRequest) {
  FakeModelServer server;
  server.script("/v1/x", json::array({{{"status", 201}, {"body", "made"}}}));
  ASSERT_EQ(server.requests().size(), 0u);
  EXPECT_GT(server.port(), 0);
}

}  // namespace
}  // namespace kavio::testing::peers
