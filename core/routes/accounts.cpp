/*
 * Connects, shows and disconnects the owner's Google, Apple, WhatsApp, Signal, Microsoft and
 * catalogue accounts over HTTP. For the general accounts requests, accounts_host builds a fresh
 * set of adapters: their row closures gather the current state from configuration, database and
 * sign-in state, and their operate closures start or end a connection. Google and Microsoft
 * sign-ins outlast the request, so they run on workers held by AccountsState, which report back
 * through mutex-guarded fields there and through the saved configuration; a later status request
 * reads both. The calendar and Signal setup routes work on the same state. Workers and closures
 * refer to the RouteHost, so it must outlive them.
 */
#include "routes/accounts.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <iostream>

#include "accounts/source_permissions.hpp"
#include "actions/executors/calendar.hpp"
#include "actions/executors/calendar_google.hpp"
#include "companion/helper.hpp"
#include "companion/keys.hpp"
#include "companion/qr.hpp"
#include "companion/service.hpp"
#include "components/components.hpp"
#include "config/config.hpp"
#include "config/profile_paths.hpp"
#include "connectors/browser/history_mirror.hpp"
#include "connectors/mac/access.hpp"
#include "connectors/mac/mac.hpp"
#include "connectors/messages/imap/poll.hpp"
#include "connectors/messages/signal.hpp"
#include "connectors/messages/signal_link.hpp"
#include "connectors/whatsapp/pairing.hpp"
#include "connectors/whatsapp/reader.hpp"
#include "accounts/microsoft_signin.hpp"
#include "mcp/catalogue.hpp"
#include "mcp/microsoft_actions.hpp"
#include "mcp/connections.hpp"
#include "mcp/signin.hpp"
#include "store/db.hpp"
#include "util/crypto.hpp"
#include "util/files.hpp"
#include "util/json_values.hpp"
#include "http/routes.hpp"
#include "http/settings_writer.hpp"
#include "util/text.hpp"

namespace kavio::routes::accounts_routes {

using http::MAX_JSON_BODY;
using nlohmann::ordered_json;
namespace ga = accounts::google_auth;
namespace gc = accounts::google_connect;
namespace fs = std::filesystem;

AccountsState::AccountsState() = default;

AccountsState::~AccountsState() { close(); }

// Joining waits for running work to end, so this can block as long as an open sign-in does. The
// Signal lock is released before the worker lock is taken. Joined threads are no longer joinable,
// so a second pass, such as the destructor's after an explicit close, skips them.
void AccountsState::close() {
  {
    std::lock_guard lock(signal_mu);
    if (signal_link) signal_link->cancel();
  }
  std::lock_guard lock(workers_mu);
  for (auto& t : workers)
    if (t.joinable()) t.join();
}

AccountsState& accounts_state(RouteHost& host) { return host.state<AccountsState>(); }

// Starts work on a new thread after clearing out finished ones, so the list does not grow with
// every sign-in. workers and workers_done run in parallel: entry i of one belongs to entry i of
// the other, and both must change together under workers_mu.
void AccountsState::spawn(std::function<void()> work) {
  std::lock_guard lock(workers_mu);
  // The index moves on only when an entry stays, because erasing shifts the next one into its
  // place. With done flags true, false, true the pass erases the first, steps over the running
  // one, erases the last and leaves one worker.
  for (std::size_t i = 0; i < workers.size();) {
    if (workers_done[i]->load() || !workers[i].joinable()) {
      // A std::thread that is destroyed while joinable ends the process, so it is joined before
      // the erase. The flag is set as the thread's last step, so this join hardly waits.
      if (workers[i].joinable()) workers[i].join();
      workers.erase(workers.begin() + static_cast<std::ptrdiff_t>(i));
      workers_done.erase(workers_done.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
  // The flag is owned jointly by the list and the thread, so neither depends on the other's
  // lifetime.
  auto done = std::make_shared<std::atomic<bool>>(false);
  workers_done.push_back(done);
  // An exception that leaves work would terminate the process, so callers catch inside the
  // function they pass.
  workers.emplace_back([work = std::move(work), done] {
    work();
    done->store(true);
  });
}

// Builds the remote sign-in host on first use and returns the same one afterwards. call_once lets
// concurrent requests wait for a single construction, and if that throws, the next caller tries
// again. Keychain runner and ca_file are taken at that moment; a later configuration change does
// not reach them. The host keeps references to the server and its state.
mcp::signin::Host& mcp_signin_host(RouteHost& server) {
  AccountsState& st = accounts_state(server);
  std::call_once(st.mcp_signin_once, [&] {
    auto host = std::make_unique<mcp::signin::Host>();
    host->open_db = [&server] { return server.con(); };
    host->clock = &server.clock();
    host->runner = server.keychain_runner() ? server.keychain_runner() : platform::keychain::default_keychain_runner();
    // The opener is looked up at each call, so one set after the host was built still takes
    // effect.
    host->link_opener = [&st](const std::string& url) {
      return st.opener ? st.opener(url) : platform::browser::open_url(url);
    };
    const auto cfg = server.cfg();
    if (auto m = cfg->find("mcp"); m != cfg->end() && m->is_object())
      if (auto c = m->find("ca_file"); c != m->end() && c->is_string()) host->ca_file = c->get<std::string>();
    st.mcp_signin = std::move(host);
  });
  return *st.mcp_signin;
}

namespace {

// Walks down nested objects and gives null as soon as a key is missing or a level is not an
// object. The result points into cfg, so the caller must hold on to its configuration snapshot
// while using it.
const ordered_json* at_path(const ordered_json& cfg, std::initializer_list<const char*> path) {
  const ordered_json* node = &cfg;
  for (const char* key : path) {
    if (!node->is_object()) return nullptr;
    auto it = node->find(key);
    if (it == node->end()) return nullptr;
    node = &*it;
  }
  return node;
}

// Missing values and values of another type both come back as empty text, so callers cannot tell
// them apart.
std::string text_at(const ordered_json& cfg, std::initializer_list<const char*> path) {
  const ordered_json* v = at_path(cfg, path);
  return v && v->is_string() ? v->get<std::string>() : "";
}

platform::keychain::KeychainRunner runner_of(RouteHost& server) {
  return server.keychain_runner() ? server.keychain_runner() : platform::keychain::default_keychain_runner();
}

ga::ClientReader reader_of(RouteHost& server) {
  auto& st = accounts_state(server);
  return st.client_reader ? st.client_reader : ga::no_packaged_client();
}

// The IMAP login that Google serves, when it is among the connected accounts.
std::string google_mail_account(const ordered_json& cfg, const std::vector<std::string>& connected) {
  // The mailbox counts as Google's only when its auth setting says so and its username matches a
  // connected account exactly, letter case included.
  if (text_at(cfg, {"messages", "imap", "auth"}) != "google") return "";
  const std::string user = text_at(cfg, {"messages", "imap", "username"});
  for (const auto& a : connected)
    if (a == user) return user;
  return "";
}

// Keychain lookups for the connected accounts happen before the lock is taken; the lock covers the
// fields that a sign-in worker writes.
accounts::GoogleStatus google_status(RouteHost& server) {
  const auto cfg = server.cfg();
  auto& st = accounts_state(server);
  accounts::GoogleStatus s;
  s.connected = ga::connected_accounts(*cfg, runner_of(server));
  s.mail_account = google_mail_account(*cfg, s.connected);
  std::lock_guard lock(st.mu);
  // The running count covers the stretches in which no address exists yet, such as right after the
  // start, so the row shows a sign-in as pending from the first moment.
  s.pending = st.google_pending_url.has_value() || st.google_running.load() > 0;
  s.last_error = st.google_last_error;
  s.client = !ga::client_id(*cfg, reader_of(server)).empty();
  return s;
}

// What a granted connect changes beyond the file: collection granted only
// when the owner has not decided, the first Google read run again, and for
// mail the mailbox proof forgotten.
void after_google_grant(RouteHost& server, bool mail) {
  // Runs on the sign-in worker, so it opens a connection of its own instead of borrowing one from
  // a request.
  store::Db con = server.con();
  accounts::grant_if_undecided(con, "calendar");
  store::kv_delete(con, "calendar_google.first_read");
  if (mail) connectors::messages::imap::forget_mail_proof(con);
  con.commit();
}

}  // namespace

// Wraps a token transport so that a sign-in started without an address can still be recorded under
// one. Only the authorization code exchange is touched: when its reply names no account, the id of
// the primary calendar is fetched with the new access token and filled in as the account. The
// configuration is copied into the closure, so the transport can outlive the caller's snapshot.
ga::TokenTransport address_learning_transport(const ordered_json& cfg, ga::TokenTransport inner) {
  namespace cg = actions::executors::calendar_google;
  if (!inner) inner = ga::token_transport(ga::google_ca_file(cfg));
  return [cfg, inner](const std::string& address, const ga::Form& fields) {
    ordered_json reply = inner(address, fields);
    bool code_grant = false;
    for (const auto& [k, v] : fields) code_grant = code_grant || (k == "grant_type" && v == "authorization_code");
    // A refresh_token request is returned as it came, and so is a code exchange whose reply
    // already carries a non-blank account. An account of blanks only counts as missing.
    if (!code_grant || (reply.contains("account") && reply["account"].is_string() &&
                        !util::trim(reply["account"].get<std::string>()).empty()))
      return reply;
    std::string learned;
    try {
      const std::string token = reply.value("access_token", std::string());
      const ordered_json entry =
          cg::api_request("GET", cg::api_root(cfg) + "/users/me/calendarList/primary", token, std::nullopt, cg::ca_file(cfg));
      if (entry.contains("id") && entry["id"].is_string()) learned = util::trim(entry["id"].get<std::string>());
    } catch (const std::exception&) {
      // A failed lookup and an id that is not an address end in the same error below, so the
      // caller sees one message for both.
      learned.clear();
    }
    // Without an address the grant could not be filed under an account, so the exchange fails here
    // instead of returning a reply with no usable name.
    if (learned.find('@') == std::string::npos)
      throw ga::GoogleAuthError("could not tell which Google account was chosen");
    reply["account"] = learned;
    return reply;
  };
}

// Checks what can be checked at once and returns that error as text; otherwise it starts a worker
// and returns nothing, which means started, not connected. The outcome arrives later in
// google_last_error and in the server's configuration. learn_address matters only when account is
// empty.
std::optional<std::string> start_google_connect(RouteHost& server, const std::string& account, bool mail,
                                                bool learn_address) {
  const auto cfg = server.cfg();
  const auto runner = runner_of(server);
  const auto reader = reader_of(server);
  try {
    // A secret still in the file moves into the secret store first.
    ga::move_client_secret_from_file(*cfg, server.cfg_path(), runner, std::cerr);
  } catch (const std::exception& e) {
    // A failed move is only logged. Whether a usable client exists is decided by the check that
    // follows.
    std::cerr << "quendo: google connect failed: " << e.what() << "\n";
  }
  try {
    ga::require_client(*cfg, runner, reader);
  } catch (const ga::GoogleAuthError& e) {
    return std::string(e.what());
  }
  auto& st = accounts_state(server);
  GoogleConnectFn fn = st.google_connect_fn;
  if (!fn)
    fn = [](const ordered_json& c, const std::optional<std::string>& path, const std::string& a, bool m,
            const gc::Calls& calls) { return gc::connect_and_record(c, path, a, m, calls); };
  // Held until the worker is registered, so a status request sees the cleared error and the raised
  // count together. The worker can start meanwhile, but waits at its first use of this lock.
  std::lock_guard lock(st.mu);
  st.google_last_error.reset();
  // A count and not a flag, because nothing here stops a second connect from starting while one
  // runs.
  ++st.google_running;
  st.spawn([&server, &st, fn, cfg, runner, reader, account, mail, learn_address] {
    // Linux allows 15 characters plus the terminator in a thread name. This one uses all 15, and a
    // longer one would be refused.
    pthread_setname_np(pthread_self(), "kavio-google-co");
    gc::Calls calls;
    calls.runner = runner;
    calls.client_reader = reader;
    calls.opener = [&st](const std::string& url) {
      {
        std::lock_guard l(st.mu);
        st.google_pending_url = url;
      }
      // No browser: the window shows the address and can ask to open it again.
      if (st.opener) st.opener(url);
      else platform::browser::open_url(url);
      return std::string();
    };
    // With an address given, calls keeps its own token transport and no calendar lookup is made.
    if (learn_address && account.empty()) calls.token_transport = address_learning_transport(*cfg, nullptr);
    std::optional<ordered_json> override_map;
    std::optional<std::string> error;
    try {
      // override_map is assigned before the grant step. If that step throws, the error is
      // reported, yet the running configuration still takes over what the connect returned.
      override_map = fn(*cfg, server.cfg_path(), account, mail, calls).override_map;
      after_google_grant(server, mail);
    } catch (const std::exception& e) {
      std::cerr << "quendo: google connect failed: " << e.what() << "\n";
      error = e.what();
    }
    // The new settings are merged into the configuration current at this moment, not into the
    // snapshot from the start, so changes made during the sign-in are kept. This happens before
    // the sign-in stops counting as running.
    if (override_map) {
      server.note_cfg_file();
      server.set_cfg(config::deep_merge(*server.cfg(), *override_map));
    }
    // Address, error and count change under one lock, on success and failure alike. A success
    // stores an empty error, which also clears the message of an earlier attempt.
    std::lock_guard l(st.mu);
    st.google_pending_url.reset();
    st.google_last_error = error;
    --st.google_running;
  });
  return std::nullopt;
}

// Forgets one account, or every listed one when account is empty. With a and b listed,
// disconnecting a saves the list as b alone; an empty account leaves an empty list. The
// credentials go first, then the list is saved. Entries that are not strings are not carried over.
void google_disconnect(RouteHost& server, const std::string& account) {
  const auto cfg = server.cfg();
  std::vector<std::string> listed;
  if (const ordered_json* list = at_path(*cfg, {"calendars", "google", "accounts"}); list && list->is_array())
    for (const auto& a : *list)
      if (a.is_string()) listed.push_back(a.get<std::string>());
  const std::vector<std::string> targets = account.empty() ? listed : std::vector<std::string>{account};
  const auto runner = runner_of(server);
  for (const auto& t : targets) ga::forget(t, runner, std::cerr);
  ordered_json remaining = ordered_json::array();
  for (const auto& a : listed) {
    bool gone = false;
    for (const auto& t : targets) gone = gone || util::trim(t) == util::trim(a);
    if (!gone) remaining.push_back(a);
  }
  persist_cfg_path(server, {"calendars", "google", "accounts"}, remaining);
  // The mailbox settings are replaced only when the mailbox signs in through Google and its user
  // is among the accounts just forgotten. A mailbox with another login is left alone.
  if (text_at(*cfg, {"messages", "imap", "auth"}) == "google") {
    const std::string user = text_at(*cfg, {"messages", "imap", "username"});
    for (const auto& t : targets)
      if (t == user) {
        persist_cfg_path(server, {"messages", "imap"}, ordered_json::object());
        break;
      }
  }
  auto& st = accounts_state(server);
  std::lock_guard lock(st.mu);
  st.google_last_error.reset();
}

// Builds an image the window can show without a further request. The WhatsApp and Signal views
// catch a failure to draw the code and go on without one.
std::string qr_data_uri(const std::string& data) {
  return "data:image/svg+xml;base64," + util::base64_encode(companion::qr_svg(data));
}

// Reports the calendar setup with one entry per listed account, connected or not. Fields without a
// value are sent as JSON null, which is what a default ordered_json holds, so the keys are present
// either way.
void get_google_calendar_status(RouteHost& server, Exchange& ex) {
  const auto cfg = server.cfg();
  const auto reader = reader_of(server);
  const std::string provider = actions::executors::calendar::provider_name(*cfg);
  const auto runner = runner_of(server);
  std::vector<std::string> connected;
  // With another calendar provider the list stays empty, so every Google account shows as not
  // connected, and mail_connected is false too.
  if (provider == "google") connected = ga::connected_accounts(*cfg, runner);
  const std::string mail_account = google_mail_account(*cfg, connected);
  ordered_json accounts_list = ordered_json::array();
  if (const ordered_json* list = at_path(*cfg, {"calendars", "google", "accounts"}); list && list->is_array())
    for (const auto& a : *list) {
      if (!a.is_string()) continue;
      bool on = false;
      for (const auto& c : connected) on = on || c == a.get<std::string>();
      accounts_list.push_back({{"account", a}, {"connected", on}});
    }
  auto& st = accounts_state(server);
  ordered_json pending_url, last_error;
  {
    // The values are copied under the lock and the reply is built after it, so a worker is not
    // held up by the response.
    std::lock_guard lock(st.mu);
    if (st.google_pending_url) pending_url = *st.google_pending_url;
    if (st.google_last_error) last_error = *st.google_last_error;
  }
  ordered_json body = ordered_json::object();
  body["mail_connected"] = !mail_account.empty();
  body["mail_account"] = mail_account.empty() ? ordered_json() : ordered_json(mail_account);
  body["provider"] = provider;
  body["client"] = ga::client_source(*cfg, reader);
  body["can_connect"] = !ga::client_id(*cfg, reader).empty();
  body["accounts"] = accounts_list;
  body["writable"] = actions::executors::calendar::writable(*cfg);
  body["pending_url"] = pending_url;
  body["last_error"] = last_error;
  ex.json(body);
}

// Needs an address, unlike the connect in google_adapter, which learns it. The reply confirms only
// that the sign-in began; its result shows in the status request.
void post_google_calendar_connect(RouteHost& server, Exchange& ex) {
  auto raw = ex.read_body();
  if (!raw) return;
  // With exceptions switched off, the parser returns a discarded value for malformed text. Valid
  // JSON that is not an object passes this test and is turned down below for its missing account.
  const ordered_json body = ordered_json::parse(*raw, nullptr, false);
  if (body.is_discarded()) return ex.deny(400, "invalid json");
  std::string account;
  bool mail = false;
  if (body.is_object()) {
    if (auto a = body.find("account"); a != body.end() && a->is_string()) account = util::trim(a->get<std::string>());
    if (auto m = body.find("mail"); m != body.end() && m->is_boolean()) mail = m->get<bool>();
  }
  if (account.empty()) return ex.deny(400, "an account address is required");
  if (auto error = start_google_connect(server, account, mail, false)) {
    // The window finishes what it offers: a missing client is entered here.
    if (error->rfind("no Google sign-in client", 0) == 0) return ex.deny(400, accounts::GOOGLE_NO_CLIENT);
    return ex.deny(400, *error);
  }
  ex.json(ordered_json{{"started", true}, {"account", account}, {"mail", mail}});
}

namespace {

// A client ID or secret as Google issues them: 1-200 printable ASCII
// characters without blanks.
bool plain_client_text(const std::string& v) {
  if (v.empty() || v.size() > 200) return false;
  // The bounds leave out the blank (0x20) and DEL (0x7f). Bytes from 0x80 up fail whether char is
  // signed or not: as negative values they miss the lower bound, as large ones the upper.
  return std::all_of(v.begin(), v.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

}  // namespace

void post_google_calendar_client(RouteHost& server, Exchange& ex) {
  auto raw = ex.read_body();
  if (!raw) return;
  const ordered_json body = ordered_json::parse(*raw, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return ex.deny(400, "invalid json");
  // A missing key and a value that is not a string both become empty text, which the length check
  // then refuses.
  auto text = [&](const char* key) {
    auto it = body.find(key);
    return it != body.end() && it->is_string() ? util::trim(it->get<std::string>()) : std::string();
  };
  const std::string id = text("client_id"), secret = text("client_secret");
  if (!plain_client_text(id)) return ex.deny(400, "the client ID must be 1-200 characters without blanks");
  if (!plain_client_text(secret)) return ex.deny(400, "the client secret must be 1-200 characters without blanks");
  // The secret first: an ID saved without its secret would offer a sign-in that cannot finish.
  try {
    ga::store_client_secret(secret, runner_of(server));
  } catch (const std::exception&) {
    return ex.deny(500, "the secret store did not take the client secret; nothing was saved");
  }
  persist_cfg_path(server, {"calendars", "google", "client_id"}, id);
  // The configuration is fetched again here because the ID was saved a line earlier; a snapshot
  // from before would not contain it.
  ex.json(ordered_json{{"saved", true}, {"can_connect", !ga::client_id(*server.cfg(), reader_of(server)).empty()}});
}

// Opens the address of the waiting sign-in once more, for an owner who closed the page. The
// address is copied out so that the lock is not held while a browser starts. Without a waiting
// sign-in the answer is 409.
void post_google_calendar_open(RouteHost& server, Exchange& ex) {
  ex.drain_for_keepalive(MAX_JSON_BODY);
  auto& st = accounts_state(server);
  std::optional<std::string> url;
  {
    std::lock_guard lock(st.mu);
    url = st.google_pending_url;
  }
  if (!url) return ex.deny(409, "no sign-in is waiting; press Connect first");
  if (st.opener) st.opener(*url);
  else platform::browser::open_url(*url);
  ex.json(ordered_json{{"ok", true}});
}

namespace {

namespace wa = connectors::whatsapp;
namespace mac = connectors::mac;

// Operations other than disconnect start a connect, always with mail, and learn the address when
// none was given. The closures keep a reference to the server, so the adapter must not outlive it.
accounts::Adapter google_adapter(RouteHost& server) {
  accounts::Adapter a;
  a.row = [&server](const std::optional<std::string>&) { return accounts::google_row(google_status(server)); };
  a.operate = [&server](const std::string& op, const std::string& account) {
    if (op == "disconnect") return google_disconnect(server, account);
    if (auto error = start_google_connect(server, account, true, account.empty())) {
      auto& st = accounts_state(server);
      std::lock_guard lock(st.mu);
      // An error found before the worker starts is stored where worker errors go, so the next row
      // shows it in the same way.
      st.google_last_error = *error;
    }
  };
  return a;
}

// The browser sense's profiles whose history file is there; one that cannot
// be looked at counts as there.
std::vector<std::string> browsers_found(const ordered_json& cfg) {
  std::vector<std::string> out;
  for (const auto& p : connectors::browser::default_profiles({}, cfg)) {
    if (p.history_path.empty()) continue;
    std::error_code ec;
    // exists returns false when it may not look, so the error code is tested as well. A history
    // file behind a privacy barrier is thereby still listed.
    const bool there = fs::exists(p.history_path, ec) || ec == std::errc::permission_denied;
    const std::string label = accounts::browser_label(p.browser);
    // Several profiles of one browser share a label, which is listed once, in the order first
    // found.
    if (there && std::find(out.begin(), out.end(), label) == out.end()) out.push_back(label);
  }
  return out;
}

// The Mac readers once, with ingestion; a run already going elsewhere in
// this process is left to finish and nothing more happens.
void mac_read(RouteHost& server) {
  // The mutex is static, so it covers every server object in the process. try_lock makes a second
  // caller return at once instead of waiting for a read that may take long.
  static std::mutex running;
  std::unique_lock lock(running, std::try_to_lock);
  if (!lock.owns_lock()) return;
  store::Db con = server.con();
  mac::grant(con);
  // A private copy: the spool directory and the fallback time zone set below apply to this run and
  // are not saved.
  ordered_json cfg = *server.cfg();
  const std::string spool = paths::spool(cfg, server.db_path(), server.cfg_path());
  if (!cfg.contains("messages") || !cfg["messages"].is_object()) cfg["messages"] = ordered_json::object();
  cfg["messages"]["spool_dir"] = spool;
  if (!cfg.contains("timezone") || !cfg["timezone"].is_string() || cfg["timezone"].get<std::string>().empty())
    cfg["timezone"] = "UTC";
  mac::run(con, cfg, server.clock(), std::nullopt, true);
}

// The readers' share of this computer's row: nothing while switched off,
// waiting without Full Disk Access, else their last run (run once first
// when access is granted and they never ran).
accounts::MacReaders mac_readers(RouteHost& server, store::Db& con) {
  accounts::MacReaders r;
  if (!mac::enabled(con)) return r;
  const auto access = mac::access::status();
  if (access == mac::access::Status::Missing) {
    r.waiting = true;
    return r;
  }
  // The first read happens inside the row request, so that request waits for it. Once a result is
  // recorded, later rows only read the summary.
  if (access == mac::access::Status::Granted && !mac::last_result(con)) mac_read(server);
  if (const auto s = mac::summary(con)) {
    // An empty list is created even if the summary names nothing, which keeps "ran and brought
    // nothing" apart from "has not run".
    r.brings.emplace();
    for (const auto& b : (*s)["brings"])
      if (b.is_string()) r.brings->push_back(b.get<std::string>());
    if ((*s)["detail"].is_string()) r.line = (*s)["detail"].get<std::string>();
  }
  return r;
}

// Joins two sources in one row: what this computer's readers bring and the paired phones. Operate
// knows pair and disconnect; any other name switches collection on.
accounts::Adapter apple_adapter(RouteHost& server) {
  accounts::Adapter a;
  a.row = [&server](const std::optional<std::string>& failure) {
    store::Db con = server.con();
    const auto cfg = server.cfg();
    const auto perm = accounts::read(con, "browser");
    // No recorded decision counts as no permission, and then the browsers are not looked for at
    // all.
    const bool collect = perm && perm->collect;
    const accounts::MacPart mac =
        accounts::mac_part(collect, collect ? browsers_found(*cfg) : std::vector<std::string>{}, mac_readers(server, con));
    std::optional<std::pair<std::string, std::string>> code;
    {
      auto& m = accounts_state(server).memory;
      std::lock_guard lock(m.mu);
      code = m.phone_code;
    }
    const ordered_json pairs = companion::status(con, server.clock())["pairs"];
    return accounts::apple_row(mac, accounts::phone_part(pairs, code), failure, text_at(*cfg, {"companion", "app_url"}));
  };
  a.operate = [&server](const std::string& op, const std::string&) {
    if (op == "pair") {
      // Pairing needs a server that runs with a token. This and the helper are checked before a
      // pair is created, so a refusal leaves no offer behind.
      if (!server.token() || server.token()->empty()) throw accounts::AccountError("Open pairing from the Kavio app");
      const auto cfg = server.cfg();
      if (!companion::helper_available(*cfg, components::executable_dir()))
        throw accounts::AccountError(accounts::PAIRING_HELPER_MISSING);
      ordered_json offer;
      try {
        store::Db con = server.con();
        companion::Keychain keys(server.keychain_runner());
        offer = companion::create_pair(con, server.clock(), keys, text_at(*cfg, {"companion", "container"}));
      } catch (const std::exception&) {
        throw accounts::AccountError("iPhone pairing is not set up in this build");
      }
      const std::string uri = qr_data_uri(companion::pair_link(offer, *cfg));
      // The code is kept together with its pair id under the memory lock; the row reads both and
      // passes them on with the current pairs.
      auto& m = accounts_state(server).memory;
      std::lock_guard lock(m.mu);
      m.phone_code = std::make_pair(offer["pair_id"].get<std::string>(), uri);
      return;
    }
    store::Db con = server.con();
    const auto cfg = server.cfg();
    if (op == "disconnect") {
      // Permission is withdrawn and committed first, then the Mac readers are disabled and revoked
      // for the spool directory.
      accounts::switch_off(con, "browser");
      con.commit();
      mac::set_enabled(con, false);
      mac::revoke(con, fs::path(paths::spool(*cfg, server.db_path(), server.cfg_path())));
      return;
    }
    accounts::switch_on(con, "browser");
    con.commit();
    const ordered_json* browsers = at_path(*cfg, {"browser", "browsers"});
    // A list that names browsers is the owner's choice and stays. Only a missing or empty one is
    // written, as an empty list.
    if (!browsers || (browsers->is_array() && browsers->empty()))
      persist_cfg_path(server, {"browser", "browsers"}, ordered_json::array());
    mac::set_enabled(con, true);
    // Only a granted access leads to a read right away. Missing access opens the system settings,
    // and the read then happens through mac_readers, when a later row finds access granted and no
    // earlier result.
    switch (mac::access::status()) {
      case mac::access::Status::Missing: mac::access::open_full_disk_access_settings(); break;
      case mac::access::Status::Granted: mac_read(server); break;
      case mac::access::Status::Absent: break;
    }
  };
  return a;
}

accounts::Adapter whatsapp_adapter(RouteHost& server) {
  accounts::Adapter a;
  a.row = [&server](const std::optional<std::string>& failure) {
    const auto cfg = server.cfg();
    std::string store;
    try {
      store = paths::session(server.db_path(), server.cfg_path(), cfg.get());
    } catch (const std::exception&) {
      // An invalid session path cannot be asked for a pairing state, so a row with the third
      // argument set is returned early and the failure text is not added.
      return accounts::whatsapp_row({}, false, true, "");
    }
    const ordered_json pairing = wa::pairing::status(store);
    const ordered_json* enabled = at_path(*cfg, {"messages", "whatsapp", "enabled"});
    std::error_code ec;
    // The account counts as on only with a literal true in the settings and a session present on
    // disk. The error code keeps a failed lookup from throwing; it then counts as absent.
    const bool on = enabled && enabled->is_boolean() && enabled->get<bool>() && fs::exists(store, ec);
    std::string qr;
    if (pairing.value("state", "") == "qr_ready" && pairing.contains("qr") && pairing["qr"].is_string()) {
      try {
        qr = qr_data_uri(pairing["qr"].get<std::string>());
      } catch (const std::exception&) {
        qr.clear();
      }
    }
    return accounts::with_error(accounts::whatsapp_row(pairing, on, false, qr), failure);
  };
  a.operate = [&server](const std::string& op, const std::string&) {
    if (op == "disconnect") {
      // Only the enabled switch is changed; the stored session is not touched here.
      persist_cfg_override(server, ordered_json{{"messages", {{"whatsapp", {{"enabled", false}}}}}});
      return;
    }
    const auto cfg = server.cfg();
    wa::pairing::Options o;
    try {
      o.store = paths::session(server.db_path(), server.cfg_path(), cfg.get());
    } catch (const std::exception&) {
      throw accounts::AccountError("The WhatsApp session setting is not valid");
    }
    o.spool = (fs::path(paths::spool(*cfg, server.db_path(), server.cfg_path())) / "whatsapp").string();
    // The aliasing constructor with an empty owner gives a shared_ptr that owns nothing and never
    // deletes. The clock belongs to the server, which must therefore outlive the pairing.
    o.clock = std::shared_ptr<const util::Clock>(std::shared_ptr<const util::Clock>(), &server.clock());
    const ordered_json status = wa::pairing::start_pairing(std::move(o))->status();
    const std::string state = status.value("state", "");
    // The switch is saved only for a pairing that is under way or complete. After any other state
    // the setting stays as it was.
    if (state == "waiting_qr" || state == "qr_ready" || state == "paired")
      persist_cfg_path(server, {"messages", "whatsapp", "enabled"}, true);
  };
  return a;
}

// One database connection for the rows of one request, opened on first use.
using SharedCon = std::shared_ptr<std::optional<store::Db>>;
// The outer shared_ptr is shared by the remote adapters of one host, so the first row to need a
// connection opens it and the others reuse it. The returned reference lives as long as that
// pointer.
store::Db& shared_con(RouteHost& server, const SharedCon& con) {
  if (!*con) con->emplace(server.con());
  return **con;
}

// entry and id are captured by value because the caller's entry is a local of its loop and is gone
// before the closures run.
accounts::Adapter remote_adapter(RouteHost& server, const ordered_json& entry, SharedCon shared) {
  const std::string id = entry.value("id", std::string());
  accounts::Adapter a;
  a.row = [&server, entry, id, shared](const std::optional<std::string>& failure) {
    store::Db& con = shared_con(server, shared);
    const ordered_json st = mcp::signin::status(mcp_signin_host(server), id, &con);
    accounts::RemoteStatus s;
    s.connection_id = id;
    s.state = st.value("state", std::string("off"));
    if (st.contains("last_error") && st["last_error"].is_string()) s.last_error = st["last_error"].get<std::string>();
    s.brings = mcp::catalogue::brings(entry);
    if (auto row = con.query_one("SELECT enabled, last_error FROM mcp_connections WHERE id = ?", {id})) {
      s.registered = true;
      // A NULL in enabled reads as off. The error in this table concerns the import and is kept
      // apart from the sign-in error taken from the status above.
      s.enabled = row->opt_int("enabled").value_or(0) != 0;
      s.import_error = !row->opt_text("last_error").value_or("").empty();
    }
    // Waiting means that the entry describes a poll but no cursor for its feed has been stored
    // yet. An entry without a poll is never waiting.
    s.feed_waiting = entry.contains("poll") &&
                     !con.scalar_int("SELECT 1 FROM mcp_cursors WHERE connection_id = ? AND stream = 'feed'", {id});
    return accounts::remote_row(entry.value("provider", id), s, failure);
  };
  a.operate = [&server, id](const std::string& operation, const std::string&) {
    try {
      if (operation == "disconnect") mcp::signin::signout(mcp_signin_host(server), id);
      else mcp::signin::start(mcp_signin_host(server), id);
    } catch (const mcp::connections::InvalidRequest&) {
      // Both kinds of failure become one message for the owner. Exceptions of other types pass
      // through to the caller.
      throw accounts::AccountError(accounts::SIGN_IN_UNAVAILABLE);
    } catch (const mcp::ConnectionFailure&) {
      throw accounts::AccountError(accounts::SIGN_IN_UNAVAILABLE);
    }
  };
  return a;
}

namespace ms = accounts::microsoft_auth;

// Runs on a worker. The connect itself holds no lock, so a disconnect can come in while the owner
// is still at the browser. generation is the number this attempt was given, and it decides
// afterwards whether the result still counts. previous is the account at the start.
void microsoft_sign_in(RouteHost& server, const std::string& operation, const std::string& previous,
                       std::uint64_t generation) {
  AccountsState& st = accounts_state(server);
  const auto cfg = server.cfg();
  const bool actions = operation == "enable_actions";
  const platform::keychain::KeychainRunner runner = runner_of(server);
  try {
    ms::Connected got;
    if (st.microsoft_connect_fn) {
      got = st.microsoft_connect_fn(*cfg, actions);
    } else {
      ms::ConnectCalls calls;
      calls.opener = [&st](const std::string& url) { return st.opener ? st.opener(url) : platform::browser::open_url(url); };
      got = ms::connect(*cfg, actions, calls);
    }
    std::lock_guard lock(st.microsoft_mu);
    // A disconnect or a later sign-in came in between: nothing of this one counts.
    if (st.microsoft_generation != generation) return;
    try {
      // Actions are enabled for the account already connected, so a sign-in under another one is
      // refused before anything is saved. Letter case makes no difference.
      if (actions && ms::casefold(got.username) != ms::casefold(previous)) throw ms::MicrosoftAuthError(ms::DID_NOT_FINISH);
      ms::save(*cfg, got.cache, runner);
      persist_cfg_path(server, {"microsoft", "account"}, got.username);
      store::Db con = server.con();
      const std::string cfg_path = kavio::config::config_path(server.cfg_path());
      if (actions) {
        mcp::microsoft_actions::enable(con, server.clock(), cfg_path, got.username, runner);
        persist_cfg_path(server, {"microsoft", "actions_account"}, got.username);
      } else {
        // A plain connect or reconnect switches e-mail actions off.
        mcp::microsoft_actions::disable(con, server.clock(), previous);
        persist_cfg_path(server, {"microsoft", "actions_account"}, "");
      }
      accounts::grant_if_undecided(con, "mail");
      accounts::grant_if_undecided(con, "calendar");
      // Old poll state and the last heartbeat belong to the time before this sign-in. With the
      // heartbeat gone, the row no longer shows that time's error.
      con.exec("DELETE FROM sys_kv WHERE key LIKE 'microsoft.poll.%' ESCAPE '\\'");
      con.exec("DELETE FROM heartbeats WHERE connector = 'microsoft'");
      con.commit();
    } catch (const std::exception& e) {
      // The detail goes to the log and the owner gets a fixed message. Being caught here, inside
      // the lock, a failed save still reaches the line that ends the pending state.
      std::cerr << "quendo: microsoft sign-in failed: " << e.what() << "\n";
      st.microsoft_error = ms::DID_NOT_FINISH;
    }
    st.microsoft_pending = false;
  } catch (const std::exception& e) {
    std::cerr << "quendo: microsoft sign-in failed: " << e.what() << "\n";
    // Leaving the try block released its lock during unwinding, so it can be taken again here. The
    // generation test repeats because a failed attempt that was overtaken must not overwrite the
    // newer one's state.
    std::lock_guard lock(st.microsoft_mu);
    if (st.microsoft_generation != generation) return;
    st.microsoft_error = ms::DID_NOT_FINISH;
    st.microsoft_pending = false;
  }
}

// The lock is held for the whole call, so the check for a running sign-in and the start of a new
// one cannot be split by another request. The refusals are thrown before any field changes.
void microsoft_operate(RouteHost& server, const std::string& operation) {
  AccountsState& st = accounts_state(server);
  const auto cfg = server.cfg();
  std::lock_guard lock(st.microsoft_mu);
  const std::string previous = util::text_at(*cfg, {"microsoft", "account"});
  if (operation == "disconnect") {
    // Raising the number makes a sign-in still running in the background worthless, so it cannot
    // bring back the account being removed. Disconnect is handled ahead of the pending test for
    // this reason.
    ++st.microsoft_generation;
    st.microsoft_pending = false;
    st.microsoft_error.reset();
    ms::forget(*cfg, runner_of(server));
    persist_cfg_paths(server, {{{"microsoft", "account"}, ""}, {{"microsoft", "actions_account"}, ""}});
    store::Db con = server.con();
    mcp::microsoft_actions::disable(con, server.clock(), previous);
    return;
  }
  // A second connect while one is running is dropped without an error; the row already shows the
  // pending state.
  if (st.microsoft_pending) return;
  if (ms::client_id(*cfg).empty()) throw accounts::AccountError(ms::NOT_AVAILABLE);
  if (operation == "enable_actions" && previous.empty())
    throw accounts::AccountError("Connect your Microsoft account first");
  st.microsoft_pending = true;
  st.microsoft_error.reset();
  const std::uint64_t generation = ++st.microsoft_generation;
  // The values are copied into the closure because the worker outlives this call. It can start
  // while the lock is still held and then waits at its own first lock.
  st.spawn([&server, operation, previous, generation] {
    pthread_setname_np(pthread_self(), "kavio-microsoft");
    microsoft_sign_in(server, operation, previous, generation);
  });
}

accounts::Adapter microsoft_adapter(RouteHost& server) {
  accounts::Adapter a;
  a.row = [&server](const std::optional<std::string>& failure) {
    AccountsState& st = accounts_state(server);
    accounts::microsoft_signin::Inputs in;
    // The configuration is read after the sign-in state: a worker finishing
    // in between has written both before it let go of the lock.
    {
      std::lock_guard lock(st.microsoft_mu);
      in.pending = st.microsoft_pending;
      in.error = st.microsoft_error;
    }
    const auto cfg = server.cfg();
    in.account = util::text_at(*cfg, {"microsoft", "account"});
    const std::string actions_account = util::text_at(*cfg, {"microsoft", "actions_account"});
    // Both settings are empty when nothing is connected, and two empty texts compare equal. The
    // first test keeps that from counting as actions switched on.
    in.actions_on = !in.account.empty() && ms::casefold(actions_account) == ms::casefold(in.account);
    {
      store::Db con = server.con();
      if (auto hb = con.query_one("SELECT last_error FROM heartbeats WHERE connector = 'microsoft'")) {
        in.heartbeat = true;
        if (auto e = hb->opt_text("last_error"); e && !e->empty()) in.heartbeat_error = *e;
      }
    }
    const accounts::microsoft_signin::Status s = accounts::microsoft_signin::status(in);
    ordered_json r = accounts::row("microsoft");
    r["state"] = s.state;
    r["account"] = s.account ? ordered_json(*s.account) : ordered_json();
    r["detail"] = s.detail ? ordered_json(*s.detail) : ordered_json();
    if (s.state == "on") {
      r["brings"] = {"Mail", "Calendar"};
      // A connected row carries either the id of the actions connection or the operation that
      // would enable it, never both.
      if (in.actions_on) r["connection_id"] = accounts::microsoft_actions::connection_id(in.account);
      else r["actions_operation"] = "enable_actions";
    }
    return accounts::with_error(std::move(r), failure);
  };
  a.operate = [&server](const std::string& operation, const std::string&) { microsoft_operate(server, operation); };
  return a;
}

namespace sg = connectors::messages::signal;

// What Set up shows of Signal: the saved path and number, and the link as it stands.
struct SignalView {
  std::string state;   // off, linking, linked, failed or on
  std::string cli_path, account, qr, reason;
};

// Starts from the saved settings and lets a link session, if there is one, override the state. The
// shared_ptr is copied under the lock, so the session stays alive for the status call even if
// another request replaces it meanwhile.
SignalView signal_view(RouteHost& server) {
  SignalView v;
  const auto cfg = server.cfg();
  v.cli_path = util::trim(util::text_at(*cfg, {"messages", "signal", "signal_cli_path"}));
  v.account = util::trim(util::text_at(*cfg, {"messages", "signal", "account"}));
  const bool configured = !v.cli_path.empty() && !v.account.empty();
  v.state = configured ? "on" : "off";
  AccountsState& st = accounts_state(server);
  std::shared_ptr<sg::LinkSession> link;
  {
    std::lock_guard lock(st.signal_mu);
    link = st.signal_link;
    // Nothing is saved until a link succeeds, so until then the path and number come from the
    // request that started it. Saved settings take precedence.
    if (link && !configured) {
      v.cli_path = st.signal_link_path;
      v.account = st.signal_link_account;
    }
  }
  if (!link) return v;
  const sg::LinkStatus s = link->status();
  switch (s.state) {
    case sg::LinkStatus::State::Linking:
      v.state = "linking";
      if (!s.uri.empty()) {
        try {
          v.qr = qr_data_uri(s.uri);
        } catch (const std::exception&) {
          // A code that cannot be drawn leaves the state at linking with no image, and the status
          // text then says that the link is starting.
          v.qr.clear();
        }
      }
      break;
    case sg::LinkStatus::State::Failed:
      v.state = "failed";
      v.reason = s.reason;
      break;
    // A finished session counts only while the settings are there. If path or number is missing
    // from the configuration, the row goes back to off.
    case sg::LinkStatus::State::Linked: v.state = configured ? "linked" : "off"; break;
    // A cancelled link keeps the state set from the configuration, so an account that was already
    // set up stays on.
    case sg::LinkStatus::State::Cancelled: break;
  }
  return v;
}

// A Signal number as the owner types it: "+" and 7 to 15 digits, blanks and
// dashes between them dropped.
std::optional<std::string> signal_number(const std::string& typed) {
  std::string n;
  for (char c : util::trim(typed)) {
    if (c == ' ' || c == '-') continue;
    n.push_back(c);
  }
  // The sizes include the plus sign: 8 is "+" with 7 digits, 16 is "+" with 15. "+49 151
  // 1234-5678" becomes "+4915112345678", which has 14 characters and passes.
  if (n.size() < 8 || n.size() > 16 || n[0] != '+') return std::nullopt;
  if (!std::all_of(n.begin() + 1, n.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  return n;
}

// Made anew for each accounts request, so the choice of adapters follows the current
// configuration. The named adapters go in first, and the catalogue loop fills only the gaps.
// Microsoft gets its own adapter if the catalogue has no entry for it and a client ID is
// configured; with an entry it goes through the remote sign-in.
accounts::Host accounts_host(RouteHost& server) {
  accounts::Host host;
  host.memory = &accounts_state(server).memory;
  host.adapters["google"] = google_adapter(server);
  host.adapters["apple"] = apple_adapter(server);
  host.adapters["whatsapp"] = whatsapp_adapter(server);
  // Only the row is set for Signal: linking needs a number and a program path, and has its own
  // routes below.
  host.adapters["signal"].row = [&server](const std::optional<std::string>&) {
    const SignalView v = signal_view(server);
    accounts::SignalLink link;
    if (v.state == "linking" || v.state == "failed") link = {v.state, v.qr, v.reason};
    return accounts::signal_row(v.cli_path, v.account, link);
  };
  // Still empty here; the connection is opened when the first remote row asks for it and closes
  // with the last adapter that shares it.
  auto shared = std::make_shared<std::optional<store::Db>>();
  // Microsoft signs in once this build has its application.
  if (!mcp::catalogue::for_provider("microsoft") && !accounts::microsoft_auth::client_id(*server.cfg()).empty())
    host.adapters["microsoft"] = microsoft_adapter(server);
  // Every provider the catalogue gives a sign-in entry goes through its remote sign-in.
  for (const auto& p : accounts::PROVIDERS())
    if (auto entry = mcp::catalogue::for_provider(p.id); entry && !host.adapters.count(p.id))
      host.adapters[p.id] = remote_adapter(server, *entry, shared);
  host.diagnostic = [](const std::string& line) { std::cerr << line << "\n"; };
  return host;
}

}  // namespace

// Answers from signal_view and, when no program path is known, also looks for one to suggest. A
// found path is only reported here, not saved.
void get_signal_status(RouteHost& server, Exchange& ex) {
  const SignalView v = signal_view(server);
  std::string found;
  if (v.cli_path.empty()) {
    const std::string search = accounts_state(server).signal_search_path;
    // A search path set in the state replaces PATH, and a missing PATH becomes empty text.
    found = sg::find_cli("", search.empty() ? util::env_nonempty("PATH").value_or("") : search);
  }
  const char* message = v.state == "linking" ? (v.qr.empty() ? accounts::SIGNAL_STARTING : accounts::SIGNAL_SCAN)
                        : v.state == "linked" ? "Signal is linked. Kavio reads it from the next pass."
                        : v.state == "on"     ? accounts::SIGNAL_READING
                        : v.state == "failed" ? "The link did not finish."
                                              : "Signal is not linked yet.";
  ex.json(ordered_json{{"state", v.state},
                       {"cli_path", v.cli_path},
                       {"found_path", found},
                       {"account", v.account},
                       {"qr", v.qr.empty() ? ordered_json() : ordered_json(v.qr)},
                       {"reason", v.reason.empty() ? ordered_json() : ordered_json(v.reason)},
                       {"message", message}});
}

// Starts a link session and answers at once; the window follows it through the status route.
// Number and program are checked first, so a refused request leaves a link already running
// untouched.
void post_signal_link(RouteHost& server, Exchange& ex) {
  auto raw = ex.read_body();
  if (!raw) return;
  const ordered_json body = ordered_json::parse(*raw, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return ex.deny(400, "invalid json");
  auto text = [&](const char* key) {
    auto it = body.find(key);
    return it != body.end() && it->is_string() ? util::trim(it->get<std::string>()) : std::string();
  };
  const std::optional<std::string> number = signal_number(text("account"));
  if (!number) return ex.deny(400, "enter your Signal number with its country code, such as +4915112345678");
  const std::string given = text("cli_path");
  AccountsState& st = accounts_state(server);
  const std::string search = st.signal_search_path.empty() ? util::env_nonempty("PATH").value_or("") : st.signal_search_path;
  const std::string path = sg::find_cli(given, search);
  if (path.empty())
    return ex.deny(400, given.empty() ? "signal-cli was not found on this computer; enter the path of its program"
                                      : "there is no signal-cli program at that path");
  sg::LinkSession::Options o;
  o.cli_path = path;
  o.env = sg::cli_environment();
  // The settings are written only here, once the link has succeeded, so a failed or cancelled
  // attempt leaves the saved ones as they were. Path and number go in one call because signal_view
  // treats the account as configured only with both. The closure holds copies, as this request's
  // locals may be gone by then.
  o.on_linked = [&server, path, account = *number](const sg::LinkStatus&) {
    persist_cfg_paths(server, {{{"messages", "signal", "signal_cli_path"}, path}, {{"messages", "signal", "account"}, account}});
    store::Db con = server.con();
    accounts::grant_if_undecided(con, "signal");
    con.commit();
  };
  std::shared_ptr<sg::LinkSession> previous;
  {
    std::lock_guard lock(st.signal_mu);
    previous = std::move(st.signal_link);
  }
  // The link before ends (its child killed) before the next one starts.
  if (previous) previous->cancel();
  std::shared_ptr<sg::LinkSession> session = sg::LinkSession::start(std::move(o));
  {
    std::lock_guard lock(st.signal_mu);
    // Session, path and number change under one lock, so signal_view cannot show one link with the
    // number of another.
    st.signal_link = session;
    st.signal_link_path = path;
    st.signal_link_account = *number;
  }
  ex.json(ordered_json{{"started", true}, {"cli_path", path}, {"account", *number}});
}

// The session stays in the state after the cancel, and its cancelled status then falls back to the
// saved settings. The reply says whether there was a session, not whether it was still running.
void post_signal_cancel(RouteHost& server, Exchange& ex) {
  ex.drain_for_keepalive(MAX_JSON_BODY);
  AccountsState& st = accounts_state(server);
  std::shared_ptr<sg::LinkSession> link;
  {
    std::lock_guard lock(st.signal_mu);
    link = st.signal_link;
  }
  if (link) link->cancel();
  ex.json(ordered_json{{"cancelled", static_cast<bool>(link)}});
}

void get_accounts(RouteHost& server, Exchange& ex) {
  accounts::Host host = accounts_host(server);
  ex.json(ordered_json{{"providers", accounts::list_rows(host)}});
}

// The checks on the payload's content are left to accounts::handle, which also supplies the HTTP
// status; only malformed JSON is refused here.
void post_accounts(RouteHost& server, Exchange& ex) {
  auto raw = ex.read_body();
  if (!raw) return;
  const ordered_json payload = ordered_json::parse(*raw, nullptr, false);
  if (payload.is_discarded()) return ex.deny(400, "invalid json");
  accounts::Host host = accounts_host(server);
  const auto [status, body] = accounts::handle(host, payload);
  ex.json(body, status);
}

// Must run before these paths can be served. A handler is found by method and path together, so a
// new route needs a line here.
void register_accounts_routes() {
  http::register_route("GET", "/api/setup/google-calendar/status", get_google_calendar_status);
  http::register_route("GET", "/api/accounts", get_accounts);
  http::register_route("GET", "/api/setup/signal/status", get_signal_status);
  http::register_route("POST", "/api/setup/google-calendar/connect", post_google_calendar_connect);
  http::register_route("POST", "/api/setup/google-calendar/client", post_google_calendar_client);
  http::register_route("POST", "/api/setup/signal/link", post_signal_link);
  http::register_route("POST", "/api/setup/signal/cancel", post_signal_cancel);
  http::register_route("POST", "/api/setup/google-calendar/open", post_google_calendar_open);
  http::register_route("POST", "/api/accounts", post_accounts);
}

}  // namespace kavio::routes::accounts_routes
