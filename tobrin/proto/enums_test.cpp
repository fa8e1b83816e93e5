#include <gtest/gtest.h>

#include <climits>

#include "tobrin/proto/proto.h"
#include "waCommon/WACommon.pb.h"
#include "waWa6/WAWebProtobufsWa6.pb.h"

namespace tobrin::proto {
namespace {

constexpr const char* PLATFORM = "WAWebProtobufsWa6.ClientPayload.UserAgent.Platform";
constexpr const char* COMMAND = "WACommon.Command.CommandType";

TEST(Enums, NamesBothWays) {
  EXPECT_EQ(enum_number(PLATFORM, "WEB"), 14);
  EXPECT_EQ(enum_name(PLATFORM, 14), "WEB");
  EXPECT_EQ(enum_number(PLATFORM, "MACOS"), 24);
  EXPECT_EQ(enum_number(PLATFORM, "NOPE"), std::nullopt);
  EXPECT_EQ(enum_name("WAAdv.ADVEncryptionType", 1), "HOSTED");
  EXPECT_EQ(enum_name("WAAdv.ADVEncryptionType", 2), "2");
  EXPECT_EQ(enum_name("WACommon.LimitSharing.Trigger", 7), "7");
  EXPECT_THROW(enum_name("WACommon.Nothing", 1), std::out_of_range);
}

TEST(Enums, FieldKnowsItsEnum) {
  const auto* f = WACommon::Command::descriptor()->FindFieldByName("commandType");
  ASSERT_NE(enum_of(f), nullptr);
  EXPECT_EQ(enum_of(f)->full_name(), COMMAND);
  EXPECT_EQ(enum_of(WACommon::Command::descriptor()->FindFieldByName("offset")), nullptr);
}

TEST(Enums, JsonReaderTakesANameOrANumber) {
  struct Case {
    const char* json;
    std::optional<int32_t> want;
  };
  const Case cases[] = {
      {R"("SILENT")", 2}, {"2", 2}, {"9", 9}, {"-1", -1},
      {R"("NOPE")", std::nullopt}, {"true", std::nullopt}, {"2.5", std::nullopt},
      {"null", std::nullopt}, {"[1]", std::nullopt}, {"4294967296", std::nullopt}, {"{", std::nullopt},
      // Integral values in any JSON spelling; fractions are refused.
      {"2.0", 2}, {"2e0", 2}, {"20E-1", 2}, {"0.2e+1", 2}, {"-1.000", -1}, {"-0.0", 0}, {" 3 ", 3},
      {"-2147483648", INT32_MIN}, {"2147483647.0", INT32_MAX}, {"2147483648", std::nullopt},
      {"2.0000000000000001", std::nullopt}, {"1e-400", std::nullopt}, {"1e400", std::nullopt},
      {"0.5", std::nullopt}, {"02", std::nullopt}, {"2.", std::nullopt}, {"+2", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    if (c.want) {
      EXPECT_EQ(enum_from_json(COMMAND, c.json), *c.want);
    } else {
      try {
        enum_from_json(COMMAND, c.json);
        ADD_FAILURE() << "accepted";
      } catch (const EnumJsonError& e) {
        EXPECT_EQ(e.code(), "proto_enum_json");
        EXPECT_NE(std::string(e.what()).find(COMMAND), std::string::npos);
        EXPECT_NE(std::string(e.what()).find(c.json), std::string::npos);
      }
    }
  }
}

TEST(Enums, TextFormShowsNamesAndDigits) {
  WAWebProtobufsWa6::ClientPayload p;
  p.mutable_useragent()->set_platform(14);
  EXPECT_NE(to_text(p).find("platform: WEB"), std::string::npos) << to_text(p);
  WACommon::Command c;
  c.set_commandtype(9);
  EXPECT_NE(to_text(c).find("commandType: 9"), std::string::npos) << to_text(c);
  EXPECT_EQ(to_text(c).find('\n'), std::string::npos);
}

}  // namespace
}  // namespace tobrin::proto
