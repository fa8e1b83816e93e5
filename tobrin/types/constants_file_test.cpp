#include "tobrin/types/constants_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

namespace tobrin::types {
namespace {

namespace fs = std::filesystem;
using S = ConstantsFileState;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string t = (fs::temp_directory_path() / "tobrin-constants-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

bool loopback(const std::string& url) {
  return url.rfind("ws://127.0.0.1:", 0) == 0 || url.rfind("ws://localhost/", 0) == 0;
}

void write(const fs::path& file, const std::string& text, mode_t mode) {
  fs::remove(file);
  std::ofstream(file) << text;
  ::chmod(file.c_str(), mode);
}

const std::string HEX_KEY = "00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff";
// The same 32 bytes in standard base64.
const std::string B64_KEY = "ABEiM0RVZneImaq7zN3u/wARIjNEVWZ3iJmqu8zd7v8=";

TEST(ServiceConstantsFile, ChecksFormRolesEndpointAndRootKey) {
  TempDir d;
  const fs::path file = d.path / "wa.json";
  struct Case {
    const char* name;
    std::optional<std::string> text;   // none: no file
    mode_t mode;
    S state;
    std::string detail;
  };
  const std::string endpoint_refused = "ChatEndpoint: expected a wss:// address (ws:// only to this machine)";
  const std::string key_refused = "WACertPubKey: expected 32 bytes as 64 hexadecimal digits or base64";
  const Case cases[] = {
      {"missing", std::nullopt, 0600, S::Missing, ""},
      {"sound", R"({"PhoneServer": "p.example", "ChatEndpoint": "wss://chat.example/ws", "BotJIDMap": {"1": "2"}})",
       0600, S::Loaded, ""},
      {"loopback ws", R"({"ChatEndpoint": "ws://127.0.0.1:4000/ws/chat"})", 0400, S::Loaded, ""},
      {"hex key", R"({"WACertPubKey": ")" + HEX_KEY + R"("})", 0600, S::Loaded, ""},
      {"base64 key", R"({"WACertPubKey": ")" + B64_KEY + R"("})", 0600, S::Loaded, ""},
      {"group may write", R"({"PhoneServer": "p.example"})", 0620, S::Refused,
       "others may write it; allow writing by its owner only (chmod 600)"},
      {"others may write", R"({"PhoneServer": "p.example"})", 0602, S::Refused,
       "others may write it; allow writing by its owner only (chmod 600)"},
      {"no object", "[1]", 0600, S::Unreadable, "expected a JSON object of role to value"},
      {"not JSON", "{", 0600, S::Unreadable, "expected a JSON object of role to value"},
      {"unknown role", R"({"Nope": "x"})", 0600, S::Unreadable, "unknown service role Nope"},
      {"number", R"({"PhoneServer": 5})", 0600, S::Unreadable, "PhoneServer: expected a text value"},
      {"empty text", R"({"MediaHost": ""})", 0600, S::Unreadable, "MediaHost: expected a text value"},
      {"bot map not an object", R"({"BotJIDMap": []})", 0600, S::Unreadable,
       "BotJIDMap: expected an object of bot user to phone user"},
      {"plain ws elsewhere", R"({"ChatEndpoint": "ws://chat.example/ws"})", 0600, S::Unreadable, endpoint_refused},
      {"https endpoint", R"({"ChatEndpoint": "https://chat.example/ws"})", 0600, S::Unreadable, endpoint_refused},
      {"bare wss", R"({"ChatEndpoint": "wss://"})", 0600, S::Unreadable, endpoint_refused},
      {"key of 31 bytes in hex", R"({"WACertPubKey": ")" + HEX_KEY.substr(2) + R"("})", 0600, S::Unreadable,
       key_refused},
      {"key not hex", R"({"WACertPubKey": ")" + std::string(63, '0') + R"(g"})", 0600, S::Unreadable, key_refused},
      {"base64 of 16 bytes", R"({"WACertPubKey": "ABEiM0RVZneImaq7zN3u/w=="})", 0600, S::Unreadable, key_refused},
      {"too large", std::string(MAX_CONSTANTS_FILE_BYTES + 1, ' '), 0600, S::Unreadable,
       "it is not a readable file of at most 64 KiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(file);
    if (c.text) write(file, *c.text, c.mode);
    const ConstantsFile got = ReadServiceConstantsFile(file.string(), loopback);
    EXPECT_EQ(got.state, c.state);
    EXPECT_EQ(got.detail, c.detail);
    EXPECT_EQ(got.path, file.string());
    EXPECT_EQ(got.table.has_value(), c.state == S::Loaded);
    // A refusal never carries the value.
    if (c.text && c.state != S::Loaded && c.text->size() < 200)
      EXPECT_EQ(got.detail.find("example"), std::string::npos);
  }
  EXPECT_EQ(ReadServiceConstantsFile("relative.json", loopback).state, S::Unreadable);
  EXPECT_EQ(ReadServiceConstantsFile(d.path.string(), loopback).state, S::Unreadable);

  // Without a loopback rule plain ws:// is refused everywhere.
  write(file, R"({"ChatEndpoint": "ws://127.0.0.1:4000/ws/chat"})", 0600);
  EXPECT_EQ(ReadServiceConstantsFile(file.string(), {}).detail, endpoint_refused);

  // Both key forms land as the table's lower-case hex; other roles keep their placeholders.
  std::string lower = HEX_KEY;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  for (const std::string& key : {HEX_KEY, B64_KEY}) {
    write(file, R"({"WACertPubKey": ")" + key + R"(", "PhoneServer": "p.example"})", 0600);
    const auto got = ReadServiceConstantsFile(file.string(), loopback);
    ASSERT_TRUE(got.table);
    EXPECT_EQ((*got.table)[ServiceRole::WACertPubKey], lower);
    EXPECT_EQ((*got.table)[ServiceRole::PhoneServer], "p.example");
    EXPECT_EQ((*got.table)[ServiceRole::GroupChatServer], DefaultServiceConstants()[ServiceRole::GroupChatServer]);
  }
}

TEST(ServiceConstantsFile, IsReadLikeAKey) {
  TempDir d;
  const std::string sound = R"({"PhoneServer": "p.example"})";
  const fs::path own = d.path / "own";
  fs::create_directory(own);
  ::chmod(own.c_str(), 0700);
  for (mode_t mode : {0600, 0644, 0400}) {
    write(own / "wa.json", sound, mode);
    EXPECT_EQ(ReadServiceConstantsFile((own / "wa.json").string(), loopback).state, S::Loaded) << mode;
  }
  struct Case {
    const char* name;
    fs::path file;
    std::string detail_has;
  };
  std::vector<Case> cases;
  // Another user's file.
  const fs::path theirs = own / "theirs.json";
  write(theirs, sound, 0600);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    cases.push_back({"owned by another uid", theirs, theirs.string() + " is owned by uid 65534"});
  } else {
    cases.push_back({"owned by root", "/etc/hostname", "/etc/hostname is owned by uid 0"});
  }
  // A link to a sound file elsewhere.
  const fs::path link = own / "link.json";
  fs::create_symlink(own / "wa.json", link);
  cases.push_back({"a symlink", link, link.string() + " is a symbolic link"});
  // A sound file in a folder others may write.
  const fs::path open = d.path / "open";
  fs::create_directory(open);
  ::chmod(open.c_str(), 0777);
  write(open / "wa.json", sound, 0644);
  cases.push_back({"a folder of mode 0777", open / "wa.json", "others may write the folder " + open.string()});
  const fs::path group = d.path / "group";
  fs::create_directory(group);
  ::chmod(group.c_str(), 0770);
  write(group / "wa.json", sound, 0600);
  cases.push_back({"a group-writable folder", group / "wa.json", "others may write the folder " + group.string()});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = ReadServiceConstantsFile(c.file.string(), loopback);
    EXPECT_EQ(got.state, S::Refused);
    EXPECT_NE(got.detail.find(c.detail_has), std::string::npos) << got.detail;
    EXPECT_FALSE(got.table);
  }
  // A sticky folder such as /tmp is fine: no one else can swap the file.
  const fs::path sticky = d.path / "sticky";
  fs::create_directory(sticky);
  ::chmod(sticky.c_str(), 01777);
  write(sticky / "wa.json", sound, 0600);
  EXPECT_EQ(ReadServiceConstantsFile((sticky / "wa.json").string(), loopback).state, S::Loaded);
}

TEST(ServiceConstantsFile, PlaceholderRolesAreTheUnchangedOnes) {
  ServiceConstants c = DefaultServiceConstants();
  EXPECT_EQ(PlaceholderRoles(c).size(), SERVICE_ROLE_COUNT);
  c[ServiceRole::PhoneServer] = "p.example";
  c[ServiceRole::ChatEndpoint] = "wss://chat.example/ws";
  const auto left = PlaceholderRoles(c);
  EXPECT_EQ(left.size(), SERVICE_ROLE_COUNT - 2);
  EXPECT_EQ(left.front(), ServiceRole::GroupChatServer);
  for (size_t k = 0; k < SERVICE_ROLE_COUNT; ++k) c.values[k] = "x" + std::to_string(k);
  EXPECT_TRUE(PlaceholderRoles(c).empty());
  EXPECT_EQ(PlaceholderRoleNames(c), "");
  c[ServiceRole::MediaHost] = DefaultServiceConstants()[ServiceRole::MediaHost];
  c[ServiceRole::ShortLinkHost] = DefaultServiceConstants()[ServiceRole::ShortLinkHost];
  EXPECT_EQ(PlaceholderRoleNames(c), "MediaHost, ShortLinkHost");
}

// In child processes, so that each starts with a fresh table.
TEST(ServiceConstantsFile, AProgramInstallsTheNamedFileAndConnectsOnlyWithIt) {
  // Each child re-runs this program, so it starts from a fresh table.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir d;
  const fs::path file = d.path / "wa.json";
  write(file, R"({"ChatEndpoint": "wss://chat.example/ws", "PhoneServer": "p.example"})", 0600);
  auto env_of = [](std::map<std::string, std::string> vars) -> EnvLookup {
    return [vars](std::string_view name) -> std::optional<std::string> {
      auto it = vars.find(std::string(name));
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  };
  // Loaded: the table is the file's once read, and the program may connect.
  EXPECT_EXIT(
      {
        const auto got = LoadProgramServiceConstants(loopback, env_of({{SERVICE_CONSTANTS_FILE_ENV, file.string()}}));
        const bool ok = got.state == S::Loaded && !ServiceConnectRefusal(got) &&
                        service_constant(ServiceRole::PhoneServer) == "p.example" &&
                        service_constant(ServiceRole::ChatEndpoint) == "wss://chat.example/ws";
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // No variable, or a refused file: placeholders stay and the program may not connect.
  EXPECT_EXIT(
      {
        const auto got = LoadProgramServiceConstants(loopback, env_of({}));
        const bool ok = got.state == S::Missing && ServiceConnectRefusal(got) == SERVICE_CONSTANTS_NOT_PROVIDED &&
                        service_constant(ServiceRole::PhoneServer) == "phone.invalid";
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  write(d.path / "bad.json", R"({"ChatEndpoint": "ws://chat.example/ws"})", 0600);
  EXPECT_EXIT(
      {
        const auto got = LoadProgramServiceConstants(
            loopback, env_of({{SERVICE_CONSTANTS_FILE_ENV, (d.path / "bad.json").string()}}));
        const bool ok = got.state == S::Unreadable && ServiceConnectRefusal(got) == SERVICE_CONSTANTS_NOT_PROVIDED &&
                        service_constant(ServiceRole::ChatEndpoint) == "wss://chat.invalid/ws/chat";
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // Beside the loopback test server a missing file is no obstacle; a refused one still is.
  EXPECT_EXIT(
      {
        const auto env = env_of({{"TOBRIN_TEST_SERVER_URL", "ws://127.0.0.1:4000/ws/chat"},
                                 {SERVICE_CONSTANTS_FILE_ENV, (d.path / "none.json").string()}});
        if (ApplyServiceTestOverrides(loopback, env)) std::exit(2);
        const auto missing = LoadProgramServiceConstants(loopback, env);
        ConstantsFile refused = missing;
        refused.state = S::Refused;
        std::exit(missing.state == S::Missing && !ServiceConnectRefusal(missing) && ServiceConnectRefusal(refused) ? 0
                                                                                                                 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  GTEST_FLAG_SET(death_test_style, "fast");
}

}  // namespace
}  // namespace tobrin::types
