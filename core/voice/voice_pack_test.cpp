// The voice pack against a loopback HTTPS file server with the test CA.
#include "voice/voice_pack.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "components/components.hpp"
#include "testing/peers/https_file_server.hpp"
#include "util/crypto.hpp"
#include "util/errors.hpp"
#include "voice/runtime.hpp"
#include "voice/tts.hpp"
#include "util/files.hpp"
#include "util/process.hpp"
#include "util/testing.hpp"

namespace kavio::voice::voice_pack {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// A file that can't be read comes back as an empty string, so a check on its contents fails with
// an ordinary mismatch instead of an exception.
std::string slurp(const fs::path& p) { return util::read_file(p).value_or(""); }

// Writes a tar.gz of (name, bytes, kind) entries with Python's tarfile, which
// writes any name we ask for (the hostile ones included).
void make_tar(const fs::path& out, const json& entries) {
  // The spec stays beside the archive, as in pack.tar.gz.json. The unnamed stream on the next line
  // is destroyed at the end of its statement, so the JSON is flushed and closed before Python
  // opens it.
  const fs::path spec = out.string() + ".json";
  std::ofstream(spec) << entries.dump();
  // Entries are added in array order and nothing is merged, so a repeated name becomes two members
  // of the archive. Modes arrive as plain JSON numbers: 0755 in C++ is dumped as 493, which Python
  // uses unchanged.
  const std::string script =
      "import io,json,sys,tarfile\n"
      "entries=json.load(open(sys.argv[1]))\n"
      "with tarfile.open(sys.argv[2],'w:gz') as t:\n"
      "  for e in entries:\n"
      "    i=tarfile.TarInfo(e['name'])\n"
      "    k=e.get('kind','file')\n"
      "    if k=='dir':\n"
      "      i.type=tarfile.DIRTYPE; i.mode=0o755; t.addfile(i)\n"
      "    elif k=='symlink':\n"
      "      i.type=tarfile.SYMTYPE; i.linkname=e['target']; t.addfile(i)\n"
      "    else:\n"
      "      b=e['data'].encode(); i.size=len(b); i.mode=e.get('mode',0o644); t.addfile(i,io.BytesIO(b))\n";
  const auto r = util::run_process({"python3", "-c", script, spec.string(), out.string()}, {});
  // A fatal assertion returns only from this helper, which must be void for that. The calling test
  // records the failure but runs on.
  ASSERT_EQ(r.exit_code, 0) << r.output;
}

// A pack that passes verification: the four required files, one preset,
// and a manifest listing them all.
json pack_entries(const std::string& version, const std::string& arch) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"bin/ffmpeg", "#!/bin/sh\n"},
      {"models/whisper/base.pt", "whisper"},
      {"models/kokoro/config.json", "{}"},
      {"models/kokoro/kokoro-v1_0.safetensors", "kokoro-weights"},
      {"models/kokoro/voices/af_heart.safetensors", "heart"},
  };
  json manifest_files = json::object();
  json entries = json::array({{{"name", "voice"}, {"kind", "dir"}}});
  for (const auto& [path, data] : files) {
    // Size and digest come from the same bytes that go into the archive, so the two agree:
    // config.json is listed with 2 bytes and the SHA-256 of "{}".
    manifest_files[path] = {{"bytes", data.size()}, {"sha256", util::sha256_hex(data)}};
    json e = {{"name", "voice/" + path}, {"data", data}};
    // Without an explicit mode the script writes 0644, and the resume test's check for the owner's
    // execute bit on ffmpeg would fail.
    if (path == "bin/ffmpeg") e["mode"] = 0755;
    entries.push_back(e);
  }
  const json manifest = {{"schema", 1},
                         {"version", version},
                         {RUNTIME_VERSION_KEY, RUNTIME_VERSION},
                         {"architecture", arch},
                         {"files", manifest_files}};
  // The manifest is built after the loop because it needs every file's digest. It does not list
  // itself, since it cannot contain its own digest.
  entries.push_back({{"name", "voice/voice-pack.json"}, {"data", manifest.dump()}});
  return entries;
}

// Shared setup: serve() publishes an archive and its descriptor, then run() installs it. Members
// are destroyed in reverse order, so env goes before the server, and the temporary folder that
// holds everything goes last.
struct PackFixture : ::testing::Test {
  kavio::util::testing::TempDir dir;
  testing::peers::HttpsFileServer server;
  kavio::util::testing::ScopedEnv env;
  fs::path comps;
  std::string version = "1.2.0";

  void SetUp() override {
    comps = dir.path() / "components";
    fs::create_directories(comps);
    env.set("QUENDO_COMPONENTS", comps.string());
    env.set(CA_FILE_ENV, server.ca_file().string());
    // Clears what an earlier test in the same process left in the module, once the environment
    // names this test's own folder.
    reset_for_testing();
    components::set_pack_verifier(verify_installed);   // as the program wires it at start
  }
  void TearDown() override {
    reset_for_testing();
    components::reset_for_testing();
  }
  // Serves the archive and points the descriptor at it; returns its digest.
  std::string serve(const json& entries, std::int64_t unpacked = 1000) {
    const fs::path archive = dir.path() / "pack.tar.gz";
    make_tar(archive, entries);
    const std::string bytes = slurp(archive);
    server.put("voice/pack.tar.gz", bytes);
    // The descriptor's digest and size describe the compressed bytes exactly as served, so an
    // unaltered descriptor matches the download. Tests that need a mismatch edit descriptor.json
    // afterwards.
    const std::string digest = util::sha256_hex(bytes);
    const json d = {{"url", server.url("/voice/pack.tar.gz")},
                    {"sha256", digest},
                    {"version", version},
                    {"size", bytes.size()},
                    {"unpacked_size", unpacked},
                    {RUNTIME_VERSION_KEY, RUNTIME_VERSION},
                    {"architecture", machine_architecture()}};
    std::ofstream(dir.path() / "descriptor.json") << d.dump();
    env.set(DESCRIPTOR_ENV, (dir.path() / "descriptor.json").string());
    archive_bytes = bytes;
    return digest;
  }
  json run() {
    // retry() hands the work to the background thread. Reading the status before
    // wait_for_testing() returns could catch a state in the middle of the work instead of its
    // outcome.
    retry();
    wait_for_testing();
    return status();
  }
  std::string archive_bytes;
};

TEST_F(PackFixture, ResumesAPartialDownloadAndSwitchesTheLinkIn) {
  const std::string digest = serve(pack_entries(version, machine_architecture()));
  const fs::path state = comps / ".voice-pack";
  fs::create_directories(state);
  // The partial file is named after the archive's digest, which is how the download finds it. Its
  // 40 bytes are offsets 0 to 39, so the one request must ask for "bytes=40-".
  std::ofstream(state / (digest + ".partial"), std::ios::binary) << archive_bytes.substr(0, 40);
  const json s = run();
  EXPECT_EQ(s["state"], "ready") << s.dump();
  EXPECT_EQ(s["installed_version"], version);
  EXPECT_EQ(s["ready"], true);
  EXPECT_EQ(s["active"], false);
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("Range"), "bytes=40-");
  EXPECT_EQ(reqs[0].header("User-Agent"), "KavioVoicePack/1");
  ASSERT_TRUE(fs::is_symlink(comps / "voice"));
  // The folder name joins the version and the first 16 hex digits of the archive digest, so two
  // archives with the same version but different bytes normally get separate folders.
  EXPECT_EQ(fs::read_symlink(comps / "voice"), state / "packs" / (version + "-" + digest.substr(0, 16)));
  EXPECT_EQ(slurp(comps / "voice/models/kokoro/config.json"), "{}");
  EXPECT_EQ(fs::status(comps / "voice/bin/ffmpeg").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  // The folder was created above with default permissions, so this also shows that an existing
  // state folder is narrowed to its owner (0700).
  EXPECT_EQ(fs::status(state).permissions() & fs::perms::all, fs::perms::owner_all);
  // Status file: sorted keys, written whole.
  const json raw = json::parse(slurp(state / "status.json"));
  // ordered_json keeps keys in the order they were parsed. The plain json type would sort them
  // itself, and the check would then pass for any file.
  std::vector<std::string> keys;
  for (const auto& [k, v] : raw.items()) keys.push_back(k);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(components::voice_resource("kokoro"), (comps / "voice/models/kokoro").string());
  // The activation trusted the verified pack; its pass is remembered.
  EXPECT_EQ(components::module_search_path(), std::vector<std::string>{(comps / "voice").string()});
  EXPECT_TRUE(verify_installed((comps / "voice").string()));
  EXPECT_TRUE(fs::exists(state / "verified"));
  // With the pack, a preset must have its file in the pack.
  EXPECT_THROW(tts::synth_wav("Hello.", "bm_lewis"), util::ValueError);
  // The refused preset above also counts as a failed synthesis in the runtime status. The next
  // successful call has to clear it back to ready with a null code.
  EXPECT_EQ(runtime::tts_status().to_dict(),
            (json{{"readiness", "failed"}, {"failure_code", "synthesis_failed"}}));
  EXPECT_EQ(tts::synth_wav("Hello.", "af_heart").substr(0, 4), "RIFF");
  EXPECT_EQ(runtime::tts_status().to_dict(), (json{{"readiness", "ready"}, {"failure_code", nullptr}}));
  EXPECT_THROW(tts::synth_wav("Hello.", "zz_nobody"), util::ValueError);

  // A damaged installed file is repaired by one retry; the damaged copy is
  // kept aside.
  std::ofstream(comps / "voice/models/kokoro/config.json") << "tampered";
  // The write went through the link into the installed folder. The file grew from 2 to 8 bytes, so
  // its fingerprint no longer matches the remembered pass and the pack is hashed again.
  EXPECT_FALSE(verify_installed((comps / "voice").string()));
  const json again = run();
  EXPECT_EQ(again["state"], "ready") << again.dump();
  EXPECT_EQ(slurp(comps / "voice/models/kokoro/config.json"), "{}");
  int damaged = 0;
  for (const auto& e : fs::directory_iterator(state))
    if (e.path().filename().string().rfind("damaged-", 0) == 0) ++damaged;
  EXPECT_EQ(damaged, 1);
}

TEST_F(PackFixture, AnEscapingEntryIsRefusedBeforeAnythingIsWritten) {
  json entries = pack_entries(version, machine_architecture());
  // The bad entry comes last, after a complete valid pack. Unpacking in a single pass would
  // already have written the good files before reaching it.
  entries.push_back({{"name", "voice/../x"}, {"data", "escape"}});
  serve(entries);
  const json s = run();
  EXPECT_EQ(s["state"], "error");
  EXPECT_EQ(s["error_code"], "unsafe_archive_path");
  // "voice/../x" resolves to a file x next to voice, so the whole temporary folder is searched,
  // not just the components folder.
  for (const auto& e : fs::recursive_directory_iterator(dir.path()))
    EXPECT_NE(e.path().filename(), "x") << e.path();
  EXPECT_FALSE(fs::exists(comps / "voice"));
  // The verified archive is kept for the next attempt.
  EXPECT_TRUE(fs::exists(comps / ".voice-pack" / (util::sha256_hex(archive_bytes) + ".partial")));
}

TEST_F(PackFixture, HostileArchivesAreRefusedByCode) {
  const auto good = pack_entries(version, machine_architecture());
  struct Case {
    json extra;
    const char* code;
  };
  // In order: an absolute path, a name outside the voice folder, a backslash in a name, a symbolic
  // link, and a second entry for a path already in the pack. The first three are path errors, the
  // last two entry errors.
  const Case cases[] = {
      {{{"name", "/voice/x"}, {"data", "a"}}, "unsafe_archive_path"},
      {{{"name", "other/x"}, {"data", "a"}}, "unsafe_archive_path"},
      {{{"name", "voice\\x"}, {"data", "a"}}, "unsafe_archive_path"},
      {{{"name", "voice/link"}, {"kind", "symlink"}, {"target", "/etc/passwd"}}, "unsafe_archive_entry"},
      {{{"name", "voice/bin/ffmpeg"}, {"data", "again"}}, "unsafe_archive_entry"},
  };
  Descriptor d;
  d.unpacked_size = 1000;
  for (const auto& c : cases) {
    json entries = good;
    entries.push_back(c.extra);
    const fs::path archive = dir.path() / "case.tar.gz";
    make_tar(archive, entries);
    // Each case gets a new folder, so the emptiness check below can't be affected by another case.
    const fs::path dest = dir.path() / ("out-" + util::random_hex(6));
    fs::create_directories(dest);
    try {
      unpack(archive, dest, d);
      ADD_FAILURE() << c.extra.dump();
    } catch (const PackError& e) {
      EXPECT_EQ(e.code(), c.code) << c.extra.dump();
    }
    EXPECT_TRUE(fs::is_empty(dest)) << c.extra.dump();
  }
  // unpacked_size + 32 MiB is the ceiling, inclusive.
  const fs::path archive = dir.path() / "size.tar.gz";
  make_tar(archive, json::array({{{"name", "voice/a"}, {"data", std::string(100, 'a')}}}));
  // The field goes negative on purpose: 100 - 33554432 is -33554332, and adding the slack back
  // gives a ceiling of exactly 100 bytes, which the 100-byte file just meets. With 99 it is one
  // byte over.
  d.unpacked_size = 100 - UNPACK_SLACK;
  EXPECT_NO_THROW(unpack(archive, dir.path() / "ok1", d));
  d.unpacked_size = 99 - UNPACK_SLACK;
  try {
    fs::create_directories(dir.path() / "ok2");
    unpack(archive, dir.path() / "ok2", d);
    ADD_FAILURE();
  } catch (const PackError& e) {
    EXPECT_EQ(e.code(), "archive_size_limit");
  }
}

TEST_F(PackFixture, VerificationNamesWhatIsWrong) {
  const fs::path archive = dir.path() / "v.tar.gz";
  make_tar(archive, pack_entries(version, machine_architecture()));
  Descriptor d;
  d.unpacked_size = 1000;
  d.version = version;
  d.runtime_version = RUNTIME_VERSION;
  d.architecture = machine_architecture();
  fs::create_directories(dir.path() / "u");
  unpack(archive, dir.path() / "u", d);
  const fs::path pack = dir.path() / "u/voice";
  EXPECT_NO_THROW(verify_pack(pack, d, true));
  // The lambda captures d by reference, so changes made to the descriptor between calls take
  // effect. Each defect below is undone before the next, so a code can come from one cause only.
  const auto code = [&](bool check_version = true) {
    try {
      verify_pack(pack, d, check_version);
    } catch (const PackError& e) {
      return e.code();
    }
    return std::string("ok");
  };
  d.version = "9";
  EXPECT_EQ(code(), "invalid_pack_manifest");
  // With check_version off, a differing version is accepted. An installed pack is judged this way,
  // because it may be older than the current descriptor.
  EXPECT_EQ(code(false), "ok");
  d.version = version;
  // Every listed file is still intact here; one file that the manifest does not list is enough to
  // fail the pack.
  std::ofstream(pack / "extra.txt") << "x";
  EXPECT_EQ(code(), "pack_integrity_error");
  fs::remove(pack / "extra.txt");
  fs::create_symlink("/etc/hostname", pack / "models/link");
  EXPECT_EQ(code(), "unsafe_pack_link");
  fs::remove(pack / "models/link");
  // Python may write bytecode caches into an installed pack, so unlisted files under __pycache__
  // must not make it count as damaged.
  fs::create_directories(pack / "models/__pycache__");
  std::ofstream(pack / "models/__pycache__/c.pyc") << "cache";
  EXPECT_EQ(code(), "ok");
}

TEST_F(PackFixture, DigestMismatchDeletesTheArchiveAndRedirectsAreRefused) {
  const std::string digest = serve(pack_entries(version, machine_architecture()));
  json d = json::parse(slurp(dir.path() / "descriptor.json"));
  // A well-formed digest that the served bytes do not have. The size still matches, so the failure
  // comes from the digest check, and the partial file takes its name from this value.
  d["sha256"] = std::string(64, 'a');
  std::ofstream(dir.path() / "descriptor.json") << d.dump();
  const json s = run();
  EXPECT_EQ(s["error_code"], "download_digest_mismatch");
  EXPECT_FALSE(fs::exists(comps / ".voice-pack" / (std::string(64, 'a') + ".partial")));
  EXPECT_EQ(server.requests().size(), 3u);   // three attempts

  d["sha256"] = digest;
  std::ofstream(dir.path() / "descriptor.json") << d.dump();
  server.script("/voice/pack.tar.gz", {{"status", 302}, {"headers", {{"Location", server.url("/elsewhere")}}}});
  EXPECT_EQ(run()["error_code"], "distribution_redirect_rejected");
  server.script("/voice/pack.tar.gz", {{"status", 206}, {"headers", {{"Content-Range", "bytes 0-3/4"}}}, {"body", "abcd"}});
  // The 40 saved bytes make the client ask for "bytes=40-". The scripted answer claims bytes 0-3
  // of 4, and appending it would corrupt the file.
  std::ofstream(comps / ".voice-pack" / (digest + ".partial"), std::ios::binary) << archive_bytes.substr(0, 40);
  EXPECT_EQ(run()["error_code"], "invalid_download_range");
}

TEST_F(PackFixture, StatusWithoutDescriptorOrWorker) {
  unsetenv(DESCRIPTOR_ENV);
  EXPECT_EQ(status()["state"], "unavailable");
  EXPECT_EQ(retry()["state"], "unavailable");
  serve(pack_entries(version, machine_architecture()));
  EXPECT_EQ(status()["state"], "idle");
  EXPECT_EQ(status()["version"], version);
  fs::create_directories(comps / ".voice-pack");
  // Simulates a process that died during a download: the file says downloading, but no worker is
  // running. status() must report the interruption instead of repeating the stored state.
  std::ofstream(comps / ".voice-pack/status.json") << R"({"state": "downloading", "downloaded_bytes": 5})";
  const json s = status();
  EXPECT_EQ(s["state"], "error");
  EXPECT_EQ(s["error_code"], "download_interrupted");
  EXPECT_EQ(s["active"], false);
  // A symlinked state folder is refused.
  fs::remove_all(comps / ".voice-pack");
  // The link's target is a real, usable folder, so the refusal is due to the link itself and not
  // to a missing path.
  fs::create_directories(dir.path() / "elsewhere");
  fs::create_directory_symlink(dir.path() / "elsewhere", comps / ".voice-pack");
  EXPECT_EQ(retry()["error_code"], "unsafe_component_path");
  // A descriptor for a host other than loopback is not honoured.
  json d = json::parse(slurp(dir.path() / "descriptor.json"));
  d["url"] = "https://voice.example.com/voice/pack.tar.gz";
  std::ofstream(dir.path() / "descriptor.json") << d.dump();
  EXPECT_THROW(load_descriptor(), PackError);
}

}  // namespace
}  // namespace kavio::voice::voice_pack
