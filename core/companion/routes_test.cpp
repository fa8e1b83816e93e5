/*
 * Drives handle against a fresh database copy, a fixed clock and an in-memory key store, while a
 * Python script plays the phone and zbarimg reads the QR codes, so sealing and drawing are checked
 * by independent code. The Routes fixture holds the shared state, and its host callables read cfg
 * and db_path when called, so a test can change cfg between requests. HelperSupervision runs the
 * real Helper on a script copied into a temporary bundle and watches the JSON files that appear
 * beside it. python3 and zbarimg must be installed for these tests.
 */
#include "companion/routes.hpp"

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "companion/envelope.hpp"
#include "companion/helper.hpp"
#include "companion/keys.hpp"
#include "deliver/companion_queue.hpp"
#include "feedback/signals.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "testing/peers/peer_process.hpp"
#include "util/crypto.hpp"
#include "util/process.hpp"
#include "util/testing.hpp"

namespace kavio::companion::routes {

namespace queue = deliver::companion_queue;
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

const fs::path TESTDATA = fs::path(KAVIO_SOURCE_DIR) / "core/companion/testdata";

// The phone's own sealing and opening, on python3-cryptography.
json fake_phone(const json& request) {
  // Each call starts a new process, with the request as JSON on its input and the answer as JSON
  // on its output. The exit code check does not stop the function, so a script that dies without
  // output also makes the parse below throw, which fails the test.
  util::ProcessOptions o;
  o.stdin_mode = util::StdinMode::Text;
  o.stdin_text = request.dump();
  o.timeout = std::chrono::seconds(60);
  const auto r = util::run_process({"python3", (TESTDATA / "fake_phone.py").string()}, o);
  EXPECT_EQ(r.exit_code, 0) << r.error_output;
  return json::parse(r.output);
}

// The number after `name` in `text` from `pos` on; pos moves past it.
int svg_number(const std::string& text, std::size_t& pos) {
  std::size_t end = pos;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  // With no digit at pos the text is empty and stoi throws, so a malformed path fails the test and
  // does not read as 0.
  const int n = std::stoi(text.substr(pos, end - pos));
  pos = end;
  return n;
}

// The dark modules of our SVG ("M<x> <y>h<w>v<h>h-<w>z" runs) as a PGM image
// for the decoder.
std::string svg_to_pgm(const std::string& svg) {
  // Skips the seven characters of the attribute's opening. The first match is the pixel width on
  // the svg element, which comes before the rectangle's 100%.
  std::size_t pos = svg.find("width=\"") + 7;
  const int side = svg_number(svg, pos);
  // Starts white, so whatever no rectangle covers stays light. Pixels are stored row after row,
  // one byte each.
  std::string pixels(static_cast<std::size_t>(side) * side, '\xff');
  // The blank before d keeps the search from stopping inside a longer attribute name that ends in
  // d.
  pos = svg.find(" d=\"") + 4;
  // M16 16h28v4h-28z reads as x 16, y 16, w 28 and h 4 and blackens columns 16 to 43 of rows 16 to
  // 19. The loop ends at the quote that closes the path.
  while (pos < svg.size() && svg[pos] == 'M') {
    ++pos;
    const int x = svg_number(svg, pos);
    ++pos;   // blank
    const int y = svg_number(svg, pos);
    ++pos;   // h
    const int w = svg_number(svg, pos);
    ++pos;   // v
    const int h = svg_number(svg, pos);
    pos += 2;   // h-
    svg_number(svg, pos);
    ++pos;   // z
    for (int yy = y; yy < y + h; ++yy)
      for (int xx = x; xx < x + w; ++xx) pixels[static_cast<std::size_t>(yy) * side + xx] = '\0';
  }
  // P5 is the binary PGM form: width, height and the highest grey value as text, then the raw
  // pixel bytes.
  return "P5\n" + std::to_string(side) + " " + std::to_string(side) + "\n255\n" + pixels;
}

std::string zbar_decode(const std::string& svg, const fs::path& dir) {
  const fs::path image = dir / "qr.pgm";
  // The temporary stream closes at the end of this statement, so the image is fully written before
  // zbarimg opens it. The fixed name means that a later decode in the same directory overwrites
  // the file.
  std::ofstream(image, std::ios::binary) << svg_to_pgm(svg);
  util::ProcessOptions o;
  o.timeout = std::chrono::seconds(60);
  const auto r = util::run_process({"zbarimg", "--raw", "-q", image.string()}, o);
  EXPECT_EQ(r.exit_code, 0);
  // The line ends that zbarimg prints after the data are stripped, or the link would not compare
  // or decode.
  std::string out = r.output;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::string base64url_decode(std::string s) {
  // The URL form of base64 differs from the standard alphabet in these two characters, so "a-b_"
  // becomes "a+b/" before the strict decoder sees it.
  for (char& c : s) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  return *base64_decode_strict(s);
}

class Routes : public ::testing::Test {
 protected:
  Routes() {
    // Each call copies cfg into a new shared object, so a request keeps the configuration it began
    // with while persist_cfg merges into the fixture's own.
    host.cfg = [this] { return std::make_shared<const json>(cfg); };
    host.clock = &clock;
    host.token = "t0ken";
    host.port = 1;
    host.con = [this] { return store::Db::open(db_path); };
    host.persist_cfg = [this](const json& o) { cfg.merge_patch(o); };
    host.keys = keys;
    // With a chat callable set, route_inbound does not build the loopback one, so nothing connects
    // to the port given above.
    host.chat = [](const std::string&, const std::string& text) { return json{{"reply", "echo " + text}}; };
    host.exe_dir = dir.path();
  }
  Answer post(const std::string& path, const json& body) { return handle(host, "POST", path, body.dump()); }
  Answer get(const std::string& path) { return handle(host, "GET", path, ""); }
  // Starts a pairing and takes the offer from the drawn QR code, as a camera would, so the key and
  // token used later are those the picture really carries.
  json pair_offer() {
    const Answer a = post("/api/companion/pair", json::object());
    EXPECT_EQ(a.status, 200);
    const std::string link = zbar_decode(a.body["qr_svg"].get<std::string>(), dir.path());
    last_link = link;
    const std::string prefix = "kavio://pair?data=";
    EXPECT_EQ(link.rfind(prefix, 0), 0u) << link;
    return json::parse(base64url_decode(link.substr(prefix.size())));
  }
  // The id given here is the envelope's id, which later names the request in ack:id keys and inbox
  // rows. The revision is fixed at 1.
  json phone_seal(const json& offer, const json& plain, const std::string& id) {
    return fake_phone({{"op", "seal"}, {"key", offer["key"]}, {"plaintext", plain}, {"pair_id", offer["pair_id"]},
                       {"id", id}, {"revision", 1}});
  }
  // Completes a pairing. Besides the paired row it leaves an ack:p1 entry in the queue and, from
  // the starting "auto", sets the channel to companion.
  json paired_phone() {
    const json offer = pair_offer();
    const Answer a = post("/api/companion/inbound",
                          phone_seal(offer, {{"kind", "pair"}, {"token", offer["token"]}, {"device_name", "Pixel"}}, "p1"));
    EXPECT_EQ(a.status, 200);
    return offer;
  }
  store::Db con() { return store::Db::open(db_path); }
  long long count(const std::string& sql) { return *con().scalar_int(sql); }

  // Declared ahead of db_path, which is built inside this directory; members are initialised in
  // order of declaration and destroyed in reverse, so the directory also goes last.
  kavio::util::testing::TempDir dir;
  std::string db_path = store::testing::fresh_db_copy(dir.path());
  // Time moves only when a test advances it, so expiry times and labels can be compared as exact
  // texts.
  util::FixedClock clock{*util::parse_iso_utc("2026-03-10T12:00:00Z")};
  json cfg{{"timezone", "UTC"},
           {"delivery", {{"channel", "auto"}}},
           {"companion", {{"container", "iCloud.app.kavio.desktop"}, {"helper_path", ""}, {"pair_page_url", ""}}}};
  std::shared_ptr<MemoryKeyStore> keys = std::make_shared<MemoryKeyStore>();
  Host host;
  std::string last_link;
};

TEST_F(Routes, PairingAnswersAQrCodeOfTheOfferAndKeepsTheKeyInTheStore) {
  const Answer a = post("/api/companion/pair", json::object());
  ASSERT_EQ(a.status, 200);
  // The offer lasts ten minutes from the fixed noon.
  EXPECT_EQ(a.body["expires_at"], "2026-03-10T12:10:00Z");
  const std::string pair = a.body["pair_id"].get<std::string>();
  const std::string link = zbar_decode(a.body["qr_svg"].get<std::string>(), dir.path());
  const json offer = json::parse(base64url_decode(link.substr(std::string("kavio://pair?data=").size())));
  EXPECT_EQ(offer["version"], 1);
  EXPECT_EQ(offer["pair_id"], pair);
  // The offer carries the key in base64 and the store holds the raw bytes, so it is decoded before
  // comparing.
  EXPECT_EQ(*base64_decode_strict(offer["key"].get<std::string>()), keys->get("app.kavio.desktop.companion." + pair));
  // The database keeps a hash of the token and not the token itself.
  EXPECT_EQ(*con().scalar_text("SELECT token_hash FROM companion_pairs"), util::sha256_hex(offer["token"].get<std::string>()));

  // With a page address set, its query is dropped and the offer goes after the #, a part of the
  // address that browsers do not send to the server.
  cfg["companion"]["pair_page_url"] = "https://pair.kavio.example/start?x=1";
  const Answer b = post("/api/companion/pair", json::array());
  const std::string page_link = zbar_decode(b.body["qr_svg"].get<std::string>(), dir.path());
  EXPECT_EQ(page_link.rfind("https://pair.kavio.example/start#data=", 0), 0u) << page_link;
  // Pairing ignores what the body says, as {} and [] both worked above, but an empty body is not
  // JSON and is refused.
  EXPECT_EQ(handle(host, "POST", "/api/companion/pair", "").status, 400);
}

TEST_F(Routes, AFakePhonePairsAndOpensTheExport) {
  const json offer = pair_offer();
  const Answer a = post("/api/companion/inbound",
                        phone_seal(offer, {{"kind", "pair"}, {"token", offer["token"]}, {"device_name", "Pixel"}}, "p1"));
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body["paired"], true);
  EXPECT_EQ(a.body["state"], "done");
  // The fixture starts at "auto", one of the values that route_inbound replaces after a pairing.
  EXPECT_EQ(cfg["delivery"]["channel"], "companion");
  EXPECT_EQ(*con().scalar_text("SELECT device_name FROM companion_pairs"), "Pixel");
  EXPECT_EQ(count("SELECT COUNT(*) FROM delivery_queue WHERE kind = 'ack' AND dedupe_key = 'ack:p1'"), 1);

  queue::Enqueue e;
  e.title = "Tea";
  e.body = "Brew";
  {
    // The inner scope closes this connection before the export opens its own.
    store::Db c = con();
    queue::enqueue(c, clock, e);
  }
  const Answer x = get("/api/companion/export");
  ASSERT_EQ(x.status, 200);
  ASSERT_EQ(x.body["pairs"].size(), 1u);
  EXPECT_EQ(x.body["pairs"][0]["state"], "paired");
  std::set<std::string> kinds;
  for (const auto& env : x.body["envelopes"]) {
    // The associated data names the pair, the id, the revision and the direction, so that an
    // envelope cannot pass for another one.
    EXPECT_EQ(aad(env), "kavio:1:" + offer["pair_id"].get<std::string>() + ":" + env["id"].get<std::string>() + ":" +
                            std::to_string(env["revision"].get<int>()) + ":down");
    const json opened = fake_phone({{"op", "open"}, {"key", offer["key"]}, {"envelope", env}});
    ASSERT_TRUE(opened.contains("plaintext")) << opened.dump();
    kinds.insert(opened["plaintext"]["kind"].get<std::string>());
  }
  // The ack comes from the pairing, the notification from the entry queued above, and the snapshot
  // from the export itself, which found none yet.
  EXPECT_EQ(kinds, (std::set<std::string>{"ack", "notification", "snapshot"}));

  // One changed byte: refused with the route's text, the owner told on the pair.
  json env = phone_seal(offer, {{"kind", "heartbeat"}}, "h1");
  std::string blob = *base64_decode_strict(env["ciphertext"].get<std::string>());
  // Flips a single bit of the raw bytes and encodes them again, so the envelope stays well formed
  // and the change has to be found when it is opened.
  blob[13] ^= 1;
  env["ciphertext"] = base64_encode(blob);
  const Answer bad = post("/api/companion/inbound", env);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body["error"], NEEDS_ATTENTION);
  // The request ended in a 400, and handle rolls back an open transaction on that way out, so this
  // text has to be committed apart from it. The reply carries just the general message; the
  // precise one is kept on the pair.
  EXPECT_EQ(*con().scalar_text("SELECT last_error FROM companion_pairs"),
            "A message could not be verified. Reconnect this phone.");
  const Answer s = get("/api/companion/status");
  EXPECT_EQ(s.body["pairs"][0]["last_error"], "A message could not be verified. Reconnect this phone.");
  // The messages arrived at the fixed noon and the configured zone is UTC.
  EXPECT_EQ(s.body["pairs"][0]["last_seen_label"], "10 Mar, 12:00");
  // helper_path is empty and the temporary directory holds no bundle.
  EXPECT_EQ(s.body["helper_ready"], false);
  EXPECT_EQ(s.body["container_configured"], true);
}

TEST_F(Routes, ATapIsClaimedOnceAndRevokeForgetsTheKey) {
  const json offer = paired_phone();
  // Stays open for the whole test and reads what handle writes through its own connections.
  store::Db c = con();
  c.exec("INSERT INTO recommendations (ts, domain, type, goal_refs, delivered) VALUES ('2026-03-10T11:00:00Z', "
         "'admin', 'test', '[]', 1)");
  c.commit();
  const std::int64_t rec = *c.scalar_int("SELECT MAX(id) FROM recommendations");
  queue::Enqueue e;
  e.title = "Tea";
  e.body = "Brew";
  // The button body joins the row's id and the vote, so id 5 would give "5:up"; the tap has to
  // turn into feedback on that recommendation.
  e.actions = json::array({{{"action", "http"}, {"label", "Up"}, {"url", "kavio:feedback"}, {"method", "POST"},
                            {"body", std::to_string(rec) + ":up"}, {"clear", true}}});
  e.payload = json{{"recommendation_id", rec}};
  e.dedupe_key = "recommendation:" + std::to_string(rec);
  const std::string id = queue::enqueue(c, clock, e);
  // Index 0 points at the single button queued above, and revision 1 at the first version of the
  // entry.
  const json tap = {{"kind", "action"}, {"delivery_id", id}, {"revision", 1}, {"index", 0}};
  const Answer first = post("/api/companion/inbound", phone_seal(offer, tap, "tap-1"));
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.body["ok"], true);
  EXPECT_EQ(count("SELECT COUNT(*) FROM companion_action_claims"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM feedback"), 1);
  EXPECT_EQ(*c.scalar_text("SELECT state FROM companion_delivery_receipts WHERE delivery_id = ?", {id}), "responded");
  // Sealed under a new id, so this is a second tap and not a resend of the first. The claim made
  // for the delivery is what refuses it, and the feedback count stays at 1.
  const Answer second = post("/api/companion/inbound", phone_seal(offer, tap, "tap-2"));
  EXPECT_EQ(second.body["ok"], false);
  EXPECT_EQ(second.body["already_received"], true);
  EXPECT_EQ(count("SELECT COUNT(*) FROM feedback"), 1);
  // The refused tap also queues a notice, so the owner learns of it on the phone.
  EXPECT_EQ(*c.scalar_text("SELECT body FROM delivery_queue WHERE dedupe_key = ?", {"action-check:" + id + ":1"}),
            "This response was already received. If no result appeared, open Kavio on your Mac to check it.");

  const std::string pair = offer["pair_id"].get<std::string>();
  EXPECT_EQ(post("/api/companion/revoke", {{"pair_id", pair}}).body, (json{{"ok", true}}));
  // Revoking has to remove the key from the store as well as change the row's state.
  EXPECT_FALSE(keys->has("app.kavio.desktop.companion." + pair));
  const Answer x = get("/api/companion/export");
  EXPECT_TRUE(x.body["envelopes"].empty());
  EXPECT_TRUE(x.body["pairs"].empty());
  // Revoking an unknown pair still answers ok: the update matches no row and removing an absent
  // key does not throw in this store.
  EXPECT_EQ(post("/api/companion/revoke", {{"pair_id", "no-such-pair"}}).body, (json{{"ok", true}}));
}

TEST_F(Routes, APhoneInstructionIsQueuedAndAcknowledgedWithItsThread) {
  const json offer = paired_phone();
  const Answer a = post("/api/companion/inbound",
                        phone_seal(offer, {{"kind", "instruction"}, {"text", "Book the dentist"}}, "ins-1"));
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body["ok"], true);
  EXPECT_EQ(a.body["source_state"], "instruction_queued");
  const auto row = *con().query_one("SELECT id, source_node_id, body FROM thread_instructions");
  // The reply has to name the stored row and its thread node, so the phone can link its message to
  // them.
  EXPECT_EQ(a.body["instruction_id"], row.get_int("id"));
  EXPECT_EQ(a.body["node_id"], row.get_int("source_node_id"));
  EXPECT_EQ(row.get_text("body"), "Book the dentist");

  bool acked = false;
  const Answer x = get("/api/companion/export");
  // The kind is inside the sealed part, so each envelope is opened. The pairing's own ack and a
  // snapshot are in the export too, hence the filter on the request id.
  for (const auto& env : x.body["envelopes"]) {
    const json opened = fake_phone({{"op", "open"}, {"key", offer["key"]}, {"envelope", env}});
    ASSERT_TRUE(opened.contains("plaintext")) << opened.dump();
    const json& p = opened["plaintext"];
    if (p["kind"] != "ack" || !p.contains("data") || p["data"].value("request_id", "") != "ins-1") continue;
    acked = true;
    EXPECT_EQ(p["data"]["instruction_id"], row.get_int("id"));
    EXPECT_EQ(p["data"]["node_id"], row.get_int("source_node_id"));
    EXPECT_EQ(p["data"]["source_state"], "instruction_queued");
  }
  EXPECT_TRUE(acked);

  // Bad input: the route's own text, the row kept for a corrected retry, nothing queued.
  const Answer bad = post("/api/companion/inbound",
                          phone_seal(offer, {{"kind", "instruction"}, {"text", "  "}}, "ins-2"));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body["error"], NEEDS_ATTENTION);
  // The failed state is still there after the 400, so it has to be committed outside whatever
  // handle rolls back.
  EXPECT_EQ(*con().scalar_text("SELECT state FROM companion_inbox WHERE id = 'ins-2'"), "failed");
  EXPECT_EQ(count("SELECT COUNT(*) FROM thread_instructions"), 1);
  // route_inbound acknowledges just a result in state done, and this request ended in an exception
  // before that.
  EXPECT_EQ(count("SELECT COUNT(*) FROM delivery_queue WHERE dedupe_key = 'ack:ins-2'"), 0);
}

TEST_F(Routes, TheSnapshotIsRebuiltAtMostEveryThirtySeconds) {
  // The offer is never answered by a phone, so the pair stays pending and route_maybe_snapshot
  // returns at its first check.
  const Answer pending_only = [&] {
    post("/api/companion/pair", json::object());
    return get("/api/companion/export");
  }();
  EXPECT_TRUE(pending_only.body["envelopes"].empty());
  EXPECT_EQ(pending_only.body["pairs"][0]["state"], "pending");
  EXPECT_EQ(count("SELECT COUNT(*) FROM delivery_queue WHERE kind = 'snapshot'"), 0);

  paired_phone();
  get("/api/companion/export");
  // Queueing again under the same dedupe key raises the row's revision, so the revision counts how
  // often the snapshot was built.
  const auto rev = [&] { return count("SELECT revision FROM delivery_queue WHERE dedupe_key = 'current-snapshot'"); };
  EXPECT_EQ(rev(), 1);
  // At 12:00:10 the cutoff is 11:59:40, before the 12:00:00 of the last build, so nothing is
  // rebuilt.
  clock.advance({.seconds = 10});
  get("/api/companion/export");
  EXPECT_EQ(rev(), 1);
  // At 12:00:31 the cutoff is 12:00:01, past the last build, so revision 2 follows.
  clock.advance({.seconds = 21});
  get("/api/companion/export");
  EXPECT_EQ(rev(), 2);
  const json snap = json::parse(*con().scalar_text("SELECT payload_json FROM delivery_queue WHERE kind = 'snapshot'"));
  EXPECT_EQ(snap["workspace"]["generation"].get<std::string>().size(), 64u);
  EXPECT_EQ(snap["sensing"]["health_allowed"], true);
  // Fifteen minutes after the rebuild at 12:00:31.
  EXPECT_EQ(snap["valid_until"], "2026-03-10T12:15:31Z");
  // The window's day rides along: the ruler and both days, as the day page has them.
  for (const char* key : {"as_of", "timeline", "today", "tomorrow", "holding"}) EXPECT_TRUE(snap["day"].contains(key)) << key;
  EXPECT_FALSE(snap["day"]["today"].contains("review")) << "the review belongs to the window's own read";
}

TEST_F(Routes, TheRoutesOwnRefusals) {
  struct Case {
    std::string method, path, body;
    int status;
    std::string error;
  };
  // The blanks are one byte over the cap and are refused unparsed. {} is valid JSON, so the
  // inbound case is refused by the service and the uploaded case by the route's own field check.
  // The pair path is known for POST alone, hence the 404 on GET.
  const std::vector<Case> cases = {
      {"POST", "/api/companion/inbound", "not json", 400, NEEDS_ATTENTION},
      {"POST", "/api/companion/inbound", std::string(800001, ' '), 400, NEEDS_ATTENTION},
      {"POST", "/api/companion/inbound", "{}", 400, NEEDS_ATTENTION},
      {"POST", "/api/companion/uploaded", "{}", 400, NEEDS_ATTENTION},
      {"GET", "/api/companion/pair", "", 404, UNKNOWN_ROUTE},
      {"POST", "/api/companion/elsewhere", "{}", 404, UNKNOWN_ROUTE},
  };
  for (const auto& c : cases) {
    const Answer a = handle(host, c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.path;
    EXPECT_EQ(a.body["error"], c.error) << c.path;
  }
  // A large body within the cap reaches the service.
  const Answer big = handle(host, "POST", "/api/companion/inbound",
                            json{{"pair_id", "x"}, {"pad", std::string(700000, 'a')}}.dump());
  EXPECT_EQ(big.status, 400);
  // From here the host has no token, and even the status request, which needs neither lock nor
  // body, is refused.
  host.token.reset();
  EXPECT_EQ(get("/api/companion/status").status, 403);
  EXPECT_EQ(get("/api/companion/status").body["error"], NO_TOKEN);
}

TEST_F(Routes, TransportStatusAndRetirement) {
  paired_phone();
  // A string is not a JSON true, so "yes" is recorded as a failure.
  post("/api/companion/transport-status", {{"ok", "yes"}});
  EXPECT_EQ(*con().scalar_text("SELECT last_error FROM companion_pairs"), TRANSPORT_UNAVAILABLE);
  post("/api/companion/transport-status", {{"ok", true}});
  // A null column reads back as an empty optional, which shows that the error was cleared and not
  // replaced by an empty text.
  EXPECT_FALSE(con().scalar_text("SELECT last_error FROM companion_pairs"));
  // The string "true" does not switch apply on, and the queue holds no matching notice, so both
  // counts are 0.
  EXPECT_EQ(post("/api/companion/retire-test-notifications", {{"apply", "true"}}).body,
            (json{{"matched", 0}, {"retired", 0}}));
}

// The helper: a stand-in bundle with its signing marker.
class HelperSupervision : public ::testing::Test {
 protected:
  // Lays out a bundle as helper_ready expects it: an executable program and, one directory up, the
  // provisioning file that marks it as signed.
  HelperSupervision() {
    fs::create_directories(macos);
    fs::copy_file(TESTDATA / "fake_helper.py", program);
    fs::permissions(program, fs::perms::owner_all);
    std::ofstream(macos.parent_path() / "embedded.provisionprofile") << "signed";
  }
  // Each start of the script leaves one JSON file with the environment it saw, so the size of the
  // result counts the starts that really ran. A file caught half written does not parse and is
  // left for the next poll.
  std::vector<json> envs() {
    std::vector<json> out;
    for (const auto& e : fs::directory_iterator(macos)) {
      if (e.path().extension() != ".json") continue;
      std::ifstream in(e.path());
      const json j = json::parse(in, nullptr, false);
      if (!j.is_discarded()) out.push_back(j);
    }
    return out;
  }
  // The helper restarts 15 s after it ends.
  static bool wait_for(const std::function<bool()>& f) {
    return kavio::testing::peers::wait_until(f, std::chrono::seconds(30));
  }

  // The order matters: macos is built from dir, program from macos, and cfg from program.
  kavio::util::testing::TempDir dir;
  fs::path macos = fs::path(dir.path()) / "Fake.app/Contents/MacOS";
  fs::path program = macos / "helper";
  json cfg{{"companion", {{"helper_path", program.string()}}}};
  // The last two entries must not reach the helper; the exact comparison in the first test would
  // show them.
  std::map<std::string, std::string> env{{"HOME", "/home/owner"}, {"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"},
                                         {"QUENDO_DB", "/secret/quendo.db"}, {"OPENAI_API_KEY", "sk-1"}};
};

TEST_F(HelperSupervision, TheHelperGetsFiveVariablesAndComesBackAfterItIsKilled) {
  HelperOptions o;
  o.path = program.string();
  o.token = "tok";
  o.port = 4321;
  o.environment = env;
  // Short waits in place of the defaults, so a restart follows within about 300 ms of the helper's
  // end.
  o.poll = std::chrono::milliseconds(100);
  o.restart_wait = std::chrono::milliseconds(200);
  Helper helper(o);
  ASSERT_TRUE(wait_for([&] { return envs().size() == 1; }));
  const json seen = envs()[0];
  // Compared as a whole, so one extra variable would fail. ordered_json also compares the order of
  // keys, which is why they stand in alphabetical order here.
  EXPECT_EQ(seen, (json{{"HOME", "/home/owner"}, {"KAVIO_CORE_PORT", "4321"}, {"KAVIO_CORE_TOKEN", "tok"},
                        {"LANG", "C.UTF-8"}, {"PATH", "/usr/bin:/bin"}}));
  const auto first = helper.pid();
  ASSERT_TRUE(first);
  ::kill(*first, SIGKILL);
  // starts counts the launches, and the second file proves that the new process got as far as
  // running the script.
  ASSERT_TRUE(wait_for([&] { return helper.starts() == 2 && envs().size() == 2; }));
  const auto second = helper.pid();
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second);
  helper.terminate();
  int status = 0;
  // An ended child stays visible to kill until it is reaped, so waitpid is tried first. If the
  // Helper has already reaped it, waitpid fails and kill with signal 0 shows that the process is
  // gone.
  ASSERT_TRUE(wait_for([&] { return ::waitpid(*second, &status, WNOHANG) == *second || ::kill(*second, 0) != 0; }));
}

TEST_F(HelperSupervision, StartHelperRefusesOfflineUnsignedAndTokenless) {
  EXPECT_TRUE(helper_ready(cfg, dir.path()));
  // Starts from a setup that is ready and changes one thing per call, so that each refusal has a
  // single cause.
  auto offline = env;
  offline["QUENDO_OFFLINE"] = "1";
  EXPECT_FALSE(start_helper(cfg, std::string("tok"), 1, dir.path(), offline));
  EXPECT_FALSE(start_helper(cfg, std::nullopt, 1, dir.path(), env));
  fs::remove(macos.parent_path() / "embedded.provisionprofile");
  // Without the marker the program is still found, so it counts as available but not as ready.
  EXPECT_TRUE(helper_available(cfg, dir.path()));
  EXPECT_FALSE(helper_ready(cfg, dir.path()));
  EXPECT_FALSE(start_helper(cfg, std::string("tok"), 1, dir.path(), env));
  // No file means that none of the refused calls launched the script.
  EXPECT_TRUE(envs().empty());
  // Without a configured path the bundle is looked for beside the core.
  EXPECT_EQ(helper_location(json::object(), "/opt/kavio"), "/opt/kavio/KavioCloudKit.app/Contents/MacOS/KavioCloudKit");
}

TEST_F(HelperSupervision, TheDefaultsRestartWithinTwentySeconds) {
  HelperOptions o;
  // An end is noticed within one poll and followed by the restart wait, so the two together bound
  // the delay.
  EXPECT_EQ(o.poll + o.restart_wait, std::chrono::seconds(20));
  auto helper = start_helper(cfg, std::string("tok"), 1, dir.path(), env);
  ASSERT_TRUE(helper);
  ASSERT_TRUE(wait_for([&] { return envs().size() == 1; }));
  // Taken while the helper still runs, so the wait below knows which process to watch.
  const auto pid = helper->pid();
  helper->terminate();
  ASSERT_TRUE(pid);
  EXPECT_TRUE(wait_for([&] { return ::waitpid(*pid, nullptr, WNOHANG) == *pid || ::kill(*pid, 0) != 0; }));
}

}  // namespace
}  // namespace kavio::companion::routes
