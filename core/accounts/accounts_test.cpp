// The accounts page's rows and requests over scripted adapters: every rule
// of a row is a pure function of what its flow reports.
#include "accounts/accounts.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace kavio::accounts {
namespace {

using nlohmann::ordered_json;

// Takes the Google row in two steps: first the phrases google_error_line looks for, then the
// precedence of pending, error and on in google_row.
TEST(AccountRows, GoogleErrorLinesAndRowStates) {
  // The first and third texts run on past the known phrase, so they match only by prefix or
  // search, not by equality. The last two hold no known phrase and get the general line, which
  // keeps the endpoint's own words off the page.
  const std::pair<const char*, const char*> lines[] = {
      {"no Google sign-in client is available, so ...", GOOGLE_NO_CLIENT},
      {"could not tell which Google account was chosen", "Type your Google address and try again"},
      {"no answer from the consent screen — nothing was connected", "Sign-in timed out. Try again"},
      {"state did not match", "Sign-in did not finish. Try again"},
      {"google token endpoint returned 400: invalid_grant", "Sign-in did not finish. Try again"},
  };
  for (const auto& [error, line] : lines) EXPECT_EQ(google_error_line(error), line) << error;

  struct Case {
    const char* name;
    // Filled in member order: connected, mail_account, pending, last_error. client is left out and
    // so keeps its default of true.
    GoogleStatus status;
    const char* state;
    // As JSON values these can expect null, text or a list with one kind of comparison.
    ordered_json account, brings, detail;
  };
  const Case cases[] = {
      {"nothing", {}, "off", nullptr, ordered_json::array(), nullptr},
      {"pending wins", {{"a@x.org"}, "", true, "state did not match"}, "pending", nullptr, ordered_json::array(),
       PENDING_LINE},
      {"error keeps the first account", {{"a@x.org", "b@x.org"}, "", false, "state did not match"}, "error", "a@x.org",
       ordered_json::array(), "Sign-in did not finish. Try again"},
      {"one account", {{"a@x.org"}, "", false, std::nullopt}, "on", "a@x.org", {"Calendar"}, nullptr},
      {"two accounts with mail", {{"owner@example.org", "learned@example.org"}, "owner@example.org", false, std::nullopt},
       "on", "owner@example.org +1", {"Mail", "Calendar"}, nullptr},
      {"mail login not connected", {{"a@x.org"}, "z@x.org", false, std::nullopt}, "on", "a@x.org", {"Calendar"}, nullptr},
  };
  for (const auto& c : cases) {
    const ordered_json r = google_row(c.status);
    EXPECT_EQ(r["state"], c.state) << c.name;
    EXPECT_EQ(r["account"], c.account) << c.name;
    EXPECT_EQ(r["brings"], c.brings) << c.name;
    EXPECT_EQ(r["detail"], c.detail) << c.name;
  }
  // The dump pins the order of the fields and the presence of each null, which the single
  // comparisons above would not notice. With the default client the detail stays null.
  EXPECT_EQ(google_row({}).dump(),
            R"({"id":"google","name":"Google","control":"sign_in","state":"off","account":null,"brings":[],"detail":null,"qr":null,"link":null})");
}

// Only a sign-in Kavio can finish here is offered; else the row says in words what is needed.
TEST(AccountRows, NoSignInThatCannotFinish) {
  // client is the one field changed from the default, so the none and the line below come from it
  // alone.
  GoogleStatus none;
  none.client = false;
  const ordered_json g = google_row(none);
  EXPECT_EQ(g["control"], "none");
  // Still off and not error: no sign-in was tried, so none has failed.
  EXPECT_EQ(g["state"], "off");
  EXPECT_EQ(g["detail"], GOOGLE_NO_CLIENT);
  // A connected account or a sign-in under way keeps its row without a client.
  none.connected = {"a@x.org"};
  // The client is looked at only when nothing is connected. One account is enough to give the
  // table's control back, though client is still false.
  EXPECT_EQ(google_row(none)["control"], "sign_in");
  EXPECT_EQ(google_row(none)["state"], "on");

  struct Case {
    const char* path;
    const char* account;
    const char* state;
    // The account as the row shows it: null while off, trimmed when on.
    ordered_json shown, brings;
    const char* detail;
  };
  // One missing setting gives the same line as two. The last case has spaces around both values
  // and expects none in the account, so it covers the trimming as well.
  const Case cases[] = {
      {"", "", "off", nullptr, ordered_json::array(), SIGNAL_NEEDS},
      {"/usr/bin/signal-cli", "", "off", nullptr, ordered_json::array(), SIGNAL_NEEDS},
      {"", "+4912345", "off", nullptr, ordered_json::array(), SIGNAL_NEEDS},
      {" /usr/bin/signal-cli ", " +4912345 ", "on", "+4912345", {"Messages"}, SIGNAL_READING},
  };
  for (const auto& c : cases) {
    const ordered_json r = signal_row(c.path, c.account);
    // Holds for off and on rows alike, since the table itself gives Signal no control.
    EXPECT_EQ(r["control"], "none") << c.path << "|" << c.account;
    EXPECT_EQ(r["state"], c.state) << c.path << "|" << c.account;
    EXPECT_EQ(r["account"], c.shown) << c.path << "|" << c.account;
    EXPECT_EQ(r["brings"], c.brings) << c.path << "|" << c.account;
    EXPECT_EQ(r["detail"], c.detail) << c.path << "|" << c.account;
  }
}

// The link run from Set up shows on the row: starting, its code to scan,
// and a failure with its reason, over whatever the settings say.
TEST(AccountRows, TheSignalRowFollowsItsLinkFromTheWindow) {
  // Path and account are both empty here, which alone would leave the row off. It is pending
  // because the link is looked at first.
  const ordered_json starting = signal_row("", "", {"linking", "", ""});
  EXPECT_EQ(starting["state"], "pending");
  EXPECT_EQ(starting["detail"], SIGNAL_STARTING);
  // A code that has not come yet must be null in the row, not empty text.
  EXPECT_TRUE(starting["qr"].is_null());
  // The state is the same as before; the code alone changes the qr and the line.
  const ordered_json scan = signal_row("", "", {"linking", "data:image/png;base64,AA", ""});
  EXPECT_EQ(scan["state"], "pending");
  EXPECT_EQ(scan["qr"], "data:image/png;base64,AA");
  EXPECT_EQ(scan["detail"], SIGNAL_SCAN);
  // These settings would turn the row on, yet the failed link shows, with its own reason in place
  // of the general retry line.
  const ordered_json failed = signal_row("/usr/bin/signal-cli", "+4912345", {"failed", "", "signal-cli stopped"});
  EXPECT_EQ(failed["state"], "error");
  EXPECT_EQ(failed["detail"], "signal-cli stopped");
  // An empty link state is neither linking nor failed, so the settings decide again.
  EXPECT_EQ(signal_row("/usr/bin/signal-cli", "+4912345", {"", "", ""})["state"], "on");
  EXPECT_EQ(std::string(SIGNAL_NEEDS).find("config.yaml"), std::string::npos);
}

// Rows are made by hand with row and a changed state, so with_error is tested apart from the flows
// that would derive them.
TEST(AccountRows, ARememberedFailureShowsOnlyOnAnOffRow) {
  ordered_json on = row("whatsapp");
  on["state"] = "on";
  EXPECT_EQ(with_error(on, "That did not work. Try again")["state"], "on");
  ordered_json pending = row("whatsapp");
  pending["state"] = "pending";
  EXPECT_EQ(with_error(pending, "x")["state"], "pending");
  // Both conditions hold here, a line and an off row, so the state turns to error and the line
  // becomes the detail.
  const ordered_json off = with_error(row("whatsapp"), "The line");
  EXPECT_EQ(off["state"], "error");
  EXPECT_EQ(off["detail"], "The line");
  // With nothing remembered an off row has to stay off.
  EXPECT_EQ(with_error(row("whatsapp"), std::nullopt)["state"], "off");
  // A remembered WhatsApp failure does not hide a session that is on.
  EXPECT_EQ(with_error(whatsapp_row(ordered_json{{"state", "idle"}}, true, false, ""), "x")["state"], "on");
}

// Covers both ways to a label: the map of known names and the title-case fallback.
TEST(AccountRows, BrowsersByTheirNames) {
  // firefox is not in the map and gets its capital from the fallback. my-browser shows that a
  // hyphen starts a new word, LIBREWOLF that later letters are lowered, and the empty id that no
  // characters give an empty label.
  const std::pair<const char*, const char*> names[] = {
      {"safari", "Safari"}, {"chrome", "Chrome"},     {"brave", "Brave"},      {"edge", "Edge"},
      {"arc", "Arc"},       {"vivaldi", "Vivaldi"}, {"chromium", "Chromium"}, {"opera", "Opera"},
      {"firefox", "Firefox"}, {"my-browser", "My-Browser"}, {"LIBREWOLF", "Librewolf"}, {"", ""}};
  for (const auto& [id, label] : names) EXPECT_EQ(browser_label(id), label) << id;
}

// Crosses the collect flag with the readers' reports to fix the order in mac_part: waiting, then
// readers, then browsers alone.
TEST(AccountRows, ThisComputersHalfFromItsBrowsersAndReaders) {
  MacReaders waiting;
  waiting.waiting = true;
  // A list that is set but empty means the readers ran and brought nothing. That is not the same
  // as an unset one, which means there is no run to report.
  MacReaders ran_nothing;
  ran_nothing.brings = std::vector<std::string>{};
  MacReaders ran;
  ran.brings = std::vector<std::string>{"Messages", "Contacts"};
  ran.line = "3 messages, 2 contacts";
  // Brings a word but has no count line, so the browser names must supply the detail.
  MacReaders ran_quiet;
  ran_quiet.brings = std::vector<std::string>{"Messages"};
  // Many cases differ from another in one input. ran_nothing is off without collect, but on with
  // just Browsers when collect is set. A browser found while collect is false is left out
  // altogether. When both halves bring something, the readers' words stand before Browsers.
  struct Case {
    const char* name;
    bool collect;
    std::vector<std::string> browsers;
    MacReaders readers;
    std::string state;
    std::vector<std::string> brings;
    std::optional<std::string> detail;
  } cases[] = {
      {"nothing", false, {"Chrome"}, {}, "off", {}, std::nullopt},
      {"browsers", true, {"Chrome", "Brave"}, {}, "on", {"Browsers"}, "Chrome · Brave"},
      {"no browser found", true, {}, {}, "on", {"Browsers"}, "No browsers found"},
      {"waiting wins", true, {"Chrome"}, waiting, "pending", {"Browsers"}, MAC_INSTRUCTION},
      {"waiting without browsers", false, {}, waiting, "pending", {}, MAC_INSTRUCTION},
      {"readers and browsers", true, {"Chrome"}, ran, "on", {"Messages", "Contacts", "Browsers"}, "3 messages, 2 contacts"},
      {"readers alone", false, {}, ran, "on", {"Messages", "Contacts"}, "3 messages, 2 contacts"},
      {"readers without a count", true, {"Chrome"}, ran_quiet, "on", {"Messages", "Browsers"}, "Chrome"},
      {"readers that brought nothing", false, {}, ran_nothing, "off", {}, std::nullopt},
      {"readers that brought nothing, browsers on", true, {}, ran_nothing, "on", {"Browsers"}, "No browsers found"},
  };
  for (const auto& c : cases) {
    const MacPart m = mac_part(c.collect, c.browsers, c.readers);
    EXPECT_EQ(m.state, c.state) << c.name;
    EXPECT_EQ(m.brings, c.brings) << c.name;
    EXPECT_EQ(m.detail, c.detail) << c.name;
  }
}

// Works on two levels: phone_part picks one state out of the list of pairs, then apple_row weighs
// phone, computer and remembered failure against each other.
TEST(AccountRows, TheAppleRowsPrecedence) {
  // Newest first, as phone_part expects: p1 has expired, but the newer p2 is waiting for its scan
  // and must win.
  const ordered_json pairs_pending = {{{"id", "p2"}, {"state", "pending"}}, {{"id", "p1"}, {"state", "expired"}}};
  const ordered_json pairs_expired = {{{"id", "p1"}, {"state", "expired"}}};
  // The null device_name has to read as no name, which gives the account iPhone. The pending p2 is
  // there to lose against the paired p3.
  const ordered_json pairs_paired = {{{"id", "p3"}, {"state", "paired"}, {"device_name", nullptr}},
                                     {{"id", "p2"}, {"state", "pending"}}};
  // Belongs to p2, the pending pair, so its code may be shown.
  const std::pair<std::string, std::string> qr{"p2", "data:image/svg+xml;base64,QQ=="};
  // p9 is in none of the lists, so its code must not appear beside another pair.
  const std::pair<std::string, std::string> other{"p9", "data:x"};

  // The paired phone wins although p2 is pending and its code is the remembered one.
  PhonePart p = phone_part(pairs_paired, qr);
  EXPECT_EQ(p.state, "on");
  EXPECT_EQ(p.account, "iPhone");
  p = phone_part(pairs_pending, qr);
  EXPECT_EQ(p.state, "pending");
  EXPECT_EQ(p.qr, qr.second);
  p = phone_part(pairs_pending, other);
  EXPECT_EQ(p.state, "pending");
  EXPECT_FALSE(p.qr) << "another pair's code is not shown";
  // The remembered code is that of the expired p1, so the row asks for a new pairing.
  p = phone_part(pairs_expired, std::make_pair(std::string("p1"), std::string("data:old")));
  EXPECT_EQ(p.state, "error");
  EXPECT_EQ(p.detail, "The code expired. Pair again");
  // The same expired pair with no remembered code is old news, not an error.
  EXPECT_EQ(phone_part(pairs_expired, std::nullopt).state, "off");

  // Used again in the cases below, where its line "No browsers found" tells which half gave the
  // detail.
  const MacPart mac_on = mac_part(true, {});
  EXPECT_EQ(mac_on.detail, "No browsers found");
  EXPECT_EQ(mac_part(true, {"Chrome", "Brave"}).detail, "Chrome · Brave");
  // A browser that was found does not turn this half on while collecting is off.
  EXPECT_EQ(mac_part(false, {"Chrome"}).state, "off");

  struct Case {
    const char* name;
    MacPart mac;
    PhonePart phone;
    std::optional<std::string> failure;
    const char* state;
    ordered_json detail;
  };
  // From here the parts are filled by hand, so apple_row is tested without relying on phone_part
  // and mac_part.
  PhonePart pending_phone;
  pending_phone.state = "pending";
  pending_phone.detail = "Scan this in Kavio on your iPhone";
  PhonePart error_phone;
  error_phone.state = "error";
  error_phone.detail = "The code expired. Pair again";
  PhonePart on_phone;
  on_phone.state = "on";
  on_phone.brings = {"Phone"};
  on_phone.account = "Owner's iPhone";
  MacPart waiting;
  waiting.state = "pending";
  waiting.detail = MAC_INSTRUCTION;
  // The cases keep lower-ranked states in place to prove the order. A waiting computer beats both
  // the phone's error and the failure x. A remembered failure beats two halves that are on. With
  // both on, the computer's line is used; with the computer off, the phone's unset detail comes
  // through as null.
  const Case cases[] = {
      {"phone pending first", waiting, pending_phone, "x", "pending", "Scan this in Kavio on your iPhone"},
      {"then the computer waiting", waiting, error_phone, "x", "pending", MAC_INSTRUCTION},
      {"a remembered failure", mac_on, on_phone, "iPhone pairing needs the companion helper, which is not at its path", "error",
       "iPhone pairing needs the companion helper, which is not at its path"},
      {"the phone's error", mac_on, error_phone, std::nullopt, "error", "The code expired. Pair again"},
      {"on with the computer's line", mac_on, on_phone, std::nullopt, "on", "No browsers found"},
      {"on with the phone's line", MacPart{}, on_phone, std::nullopt, "on", nullptr},
      {"off", MacPart{}, PhonePart{}, std::nullopt, "off", nullptr},
  };
  for (const auto& c : cases) {
    const ordered_json r = apple_row(c.mac, c.phone, c.failure, "");
    EXPECT_EQ(r["state"], c.state) << c.name;
    EXPECT_EQ(r["detail"], c.detail) << c.name;
    // The empty app_url passed above must leave the link null, whatever the state.
    EXPECT_EQ(r["link"], nullptr) << c.name;
  }
  const ordered_json both = apple_row(mac_on, on_phone, std::nullopt, "https://example.org/app");
  // The computer's words come before the phone's.
  EXPECT_EQ(both["brings"], (ordered_json{"Browsers", "Phone"}));
  EXPECT_EQ(both["account"], "Owner's iPhone");
  // Compared as text, so label has to stay before url.
  EXPECT_EQ(both["link"].dump(), R"({"label":"Get the iPhone app","url":"https://example.org/app"})");
}

// Checks the three things that shape a remote row: the sign-in's own state, the order of the hints
// once it is on, and a remembered failure.
TEST(AccountRows, RemoteRowsFromTheSignIn) {
  // Makes a fresh status for each case, so changes cannot leak from one to the next. brings is
  // filled from the start to show that a row that is not on leaves it out.
  auto base = [] {
    RemoteStatus s;
    s.connection_id = "notion";
    s.brings = {"Notes"};
    return s;
  };
  // Each case changes the base through its own function and so names just the fields it is about.
  // "on, nothing chosen yet" sets registered but not enabled, and that one missing flag is enough
  // for the line. The last two cases pass the same failure: the off row turns to error with it,
  // the on row drops it.
  const struct {
    const char* name;
    std::function<void(RemoteStatus&)> set;
    std::optional<std::string> failure;
    const char* state;
    ordered_json detail;
    ordered_json brings;
  } cases[] = {
      {"off", [](RemoteStatus&) {}, std::nullopt, "off", nullptr, ordered_json::array()},
      {"pending", [](RemoteStatus& s) { s.state = "pending"; }, std::nullopt, "pending", PENDING_LINE,
       ordered_json::array()},
      {"error with its line", [](RemoteStatus& s) { s.state = "error"; s.last_error = "Sign-in did not finish. Try again"; },
       std::nullopt, "error", "Sign-in did not finish. Try again", ordered_json::array()},
      {"error without a line", [](RemoteStatus& s) { s.state = "error"; }, std::nullopt, "error",
       "Sign-in did not finish. Try again", ordered_json::array()},
      {"on, nothing chosen yet", [](RemoteStatus& s) { s.state = "on"; s.registered = true; }, std::nullopt, "on",
       "Signed in; choose what Kavio may read in Sources and actions.", {"Notes"}},
      {"on, import failing", [](RemoteStatus& s) { s.state = "on"; s.registered = s.enabled = s.import_error = true; },
       std::nullopt, "on", "Signed in; source import needs attention. Open Sources and actions.", {"Notes"}},
      {"on, first read awaited",
       [](RemoteStatus& s) { s.state = "on"; s.registered = s.enabled = s.feed_waiting = true; }, std::nullopt, "on",
       "Signed in; waiting for the first source read.", {"Notes"}},
      {"on and reading", [](RemoteStatus& s) { s.state = "on"; s.registered = s.enabled = true; }, std::nullopt, "on",
       nullptr, {"Notes"}},
      {"off with a remembered failure", [](RemoteStatus&) {}, SIGN_IN_UNAVAILABLE, "error", SIGN_IN_UNAVAILABLE,
       ordered_json::array()},
      {"on beats a remembered failure", [](RemoteStatus& s) { s.state = "on"; s.registered = s.enabled = true; },
       SIGN_IN_UNAVAILABLE, "on", nullptr, {"Notes"}},
  };
  for (const auto& c : cases) {
    RemoteStatus s = base();
    c.set(s);
    const ordered_json r = remote_row("notion", s, c.failure);
    EXPECT_EQ(r["state"], c.state) << c.name;
    EXPECT_EQ(r["detail"], c.detail) << c.name;
    EXPECT_EQ(r["brings"], c.brings) << c.name;
    // The id has to be present in every state, off included.
    EXPECT_EQ(r["connection_id"], "notion") << c.name;
  }
}

// Sets the pairing's state against the session flag and the invalid setting.
TEST(AccountRows, WhatsAppRowFromThePairing) {
  struct Case {
    ordered_json pairing;
    bool on, invalid;
    const char* state;
    ordered_json detail;
  };
  // The first two cases rank the inputs: an invalid setting beats a ready code, and a ready code
  // beats a session that is on. A failed pairing is hidden while the session is on. With it off,
  // message is shown for want of a reason, and a timeout with neither gets the fixed line.
  const Case cases[] = {
      {{{"state", "qr_ready"}}, true, true, "error", "The WhatsApp session setting is not valid"},
      {{{"state", "qr_ready"}}, true, false, "pending", "In WhatsApp: Linked Devices, then Link a Device"},
      {{{"state", "waiting_qr"}}, false, false, "pending", "Getting a code"},
      {{{"state", "failed"}, {"reason", "r"}, {"message", "m"}}, true, false, "on", nullptr},
      {{{"state", "failed"}, {"message", "m"}}, false, false, "error", "m"},
      {{{"state", "timed_out"}}, false, false, "error", "Pairing did not finish"},
      {{{"state", "idle"}}, false, false, "off", nullptr},
  };
  for (const auto& c : cases) {
    const ordered_json r = whatsapp_row(c.pairing, c.on, c.invalid, "data:qr");
    EXPECT_EQ(r["state"], c.state) << c.pairing.dump();
    EXPECT_EQ(r["detail"], c.detail) << c.pairing.dump();
  }
  // The loop checks state and detail only, so the code itself is checked here: it goes into the
  // row unchanged.
  EXPECT_EQ(whatsapp_row({{"state", "qr_ready"}}, false, false, "data:qr")["qr"], "data:qr");
}

// A Host whose adapters note their calls and fail on demand. The lambdas hold this, so the object
// must stay where it was built; the mutex inside Memory already rules out copying and moving it.
struct Scripted {
  Memory memory;
  Host host;
  std::vector<std::string> ran;
  std::vector<std::string> diagnostics;
  // The Apple row derives its phone half from this list at the time of the call, so a test moves
  // the row by changing it between requests.
  ordered_json pairs = ordered_json::array();
  // Once set, every Apple operation fails with this line; it is looked at before
  // fail_unexpectedly.
  std::optional<std::string> fail_with;
  bool fail_unexpectedly = false;

  Scripted() {
    host.memory = &memory;
    host.diagnostic = [this](const std::string& line) { diagnostics.push_back(line); };
    Adapter apple;
    apple.row = [this](const std::optional<std::string>& failure) {
      std::optional<std::pair<std::string, std::string>> code;
      {
        // Copies the code under the lock and builds the row outside it. This works because
        // provider_row has released the same mutex before it calls the adapter.
        std::lock_guard lock(memory.mu);
        code = memory.phone_code;
      }
      return apple_row(mac_part(false, {}), phone_part(pairs, code), failure, "");
    };
    apple.operate = [this](const std::string& op, const std::string& account) {
      // Noted before a throw, so failed operations are in ran too. With no account the entry ends
      // in a space, as in "apple pair ".
      ran.push_back("apple " + op + " " + account);
      if (fail_with) throw AccountError(*fail_with);
      if (fail_unexpectedly) throw std::runtime_error("disk on fire");
    };
    host.adapters["apple"] = apple;
    Adapter google;
    // Ignores the failure and reports the default status, so the Google row here stays off and
    // never turns to error.
    google.row = [](const std::optional<std::string>&) { return google_row({}); };
    google.operate = [this](const std::string& op, const std::string& account) { ran.push_back("google " + op + " " + account); };
    host.adapters["google"] = google;
  }
};

// Compares status and body text exactly, then checks that an accepted request does reach its
// adapter.
TEST(AccountRequests, BadInputAnswersExactly) {
  Scripted s;
  struct Case {
    ordered_json payload;
    int status;
    const char* body;
  };
  // Follows the order of the checks in handle. pair is a known operation, but only for apple, so
  // google gets the same text as for an unknown one. The number 7 is refused and not turned into
  // text. slack and microsoft pass those checks and are stopped by their control, so they answer
  // with their row instead of an error text.
  const Case cases[] = {
      {ordered_json::array(), 400, R"({"ok":false,"error":"expected an object"})"},
      {{{"provider", "nobody"}, {"operation", "connect"}}, 400, R"({"ok":false,"error":"unknown provider or operation"})"},
      {{{"provider", "google"}, {"operation", "dance"}}, 400, R"({"ok":false,"error":"unknown provider or operation"})"},
      {{{"provider", "google"}, {"operation", "pair"}}, 400, R"({"ok":false,"error":"unknown provider or operation"})"},
      {{{"provider", "apple"}, {"operation", "enable_actions"}}, 400,
       R"({"ok":false,"error":"unknown provider or operation"})"},
      {{{"provider", "google"}, {"operation", "connect"}, {"account", 7}}, 400,
       R"({"ok":false,"error":"account must be text"})"},
      {{{"provider", "slack"}, {"operation", "connect"}}, 400,
       R"({"ok":false,"provider":{"id":"slack","name":"Slack","control":"soon","state":"off","account":null,"brings":[],"detail":"Soon","qr":null,"link":null}})"},
      {{{"provider", "microsoft"}, {"operation", "enable_actions"}}, 400,
       R"({"ok":false,"provider":{"id":"microsoft","name":"Microsoft","control":"soon","state":"off","account":null,"brings":[],"detail":"Microsoft sign-in awaits app registration","qr":null,"link":null}})"},
  };
  for (const auto& c : cases) {
    const auto [status, body] = handle(s.host, c.payload);
    EXPECT_EQ(status, c.status) << c.payload.dump();
    EXPECT_EQ(body.dump(), c.body) << c.payload.dump();
  }
  // None of the refused requests may have reached an adapter.
  EXPECT_TRUE(s.ran.empty());
  const auto [status, body] = handle(s.host, {{"provider", "google"}, {"operation", "connect"}, {"account", " a@x.org "}});
  EXPECT_EQ(status, 200);
  // The row is still off after the connect; ok only asks that it is not in error.
  EXPECT_EQ(body["ok"], true);
  EXPECT_EQ(s.ran, (std::vector<std::string>{"google connect a@x.org"}));

  // Adapters exist for two providers only, yet all eight rows come back, in the order of the
  // table.
  const ordered_json rows = list_rows(s.host);
  std::vector<std::string> ids;
  for (const auto& r : rows) ids.push_back(r["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"google", "apple", "whatsapp", "notion", "linear", "microsoft", "slack",
                                           "signal"}));
}

// The steps share one Scripted and its Memory, so their order matters: what one request leaves
// behind is what the next retry finds.
TEST(AccountRequests, FailuresAreRowsAndRetryRepeatsTheFailedOperation) {
  Scripted s;
  s.fail_with = "iPhone pairing needs the companion helper, which is not at its path";
  auto [status, body] = handle(s.host, {{"provider", "apple"}, {"operation", "pair"}});
  // A failed operation is still an answered request; the failure is told by ok and the row.
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body["ok"], false);
  EXPECT_EQ(body["provider"]["state"], "error");
  EXPECT_EQ(body["provider"]["detail"], "iPhone pairing needs the companion helper, which is not at its path");
  // Stops the adapter from failing but leaves failed_ops alone, so the retry finds pair there.
  s.fail_with.reset();
  std::tie(status, body) = handle(s.host, {{"provider", "apple"}, {"operation", "retry"}});
  EXPECT_EQ(body["ok"], true);
  EXPECT_EQ(s.ran.back(), "apple pair ");
  // Nothing remembered: a retry connects, unless the row shows the expired code.
  std::tie(status, body) = handle(s.host, {{"provider", "apple"}, {"operation", "retry"}});
  EXPECT_EQ(s.ran.back(), "apple connect ");
  // Expired, and its code is remembered below, so phone_part reports an error although no failed
  // operation is stored.
  s.pairs = {{{"id", "p1"}, {"state", "expired"}}};
  {
    // Held in a scope of its own, because handle locks the same mutex.
    std::lock_guard lock(s.memory.mu);
    s.memory.phone_code = std::make_pair(std::string("p1"), std::string("data:x"));
  }
  std::tie(status, body) = handle(s.host, {{"provider", "apple"}, {"operation", "retry"}});
  // The row was in error with nothing in failed_ops, so retry chose pair over connect.
  EXPECT_EQ(s.ran.back(), "apple pair ");

  // An unexpected failure is one fixed line; its cause goes only to the diagnostic.
  s.pairs = ordered_json::array();
  // fail_with was reset earlier, so operate gets as far as the runtime_error.
  s.fail_unexpectedly = true;
  std::tie(status, body) = handle(s.host, {{"provider", "apple"}, {"operation", "disconnect"}});
  EXPECT_EQ(body["provider"]["detail"], RETRY_LINE);
  EXPECT_EQ(s.diagnostics, (std::vector<std::string>{"quendo accounts: apple disconnect failed: disk on fire"}));

  // Notion and Linear have no catalogue entry: their operations end in "Soon".
  std::tie(status, body) = handle(s.host, {{"provider", "notion"}, {"operation", "connect"}});
  EXPECT_EQ(status, 200);
  // Scripted has no adapter for notion, so handle remembers Soon as a failure and with_error turns
  // the off row into an error.
  EXPECT_EQ(body["provider"]["state"], "error");
  EXPECT_EQ(body["provider"]["detail"], "Soon");
  // The table's sign_in is what lets this request past the control check, where slack with its
  // soon was refused with 400.
  EXPECT_EQ(body["provider"]["control"], "sign_in");
}

}  // namespace
}  // namespace kavio::accounts
