// The sign-in routes of the window: the Google consent worker with its
// three setup routes, and the accounts page (GET and POST /api/accounts)
// over the rows of accounts/accounts.hpp. The connect state lives on the
// route host (AccountsState) and is never persisted: a restart forgets a
// pending consent and the last error. Workers are joined when the host
// stops serving, so none outlives the state it writes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "accounts/accounts.hpp"
#include "accounts/google_connect.hpp"
#include "accounts/microsoft_auth.hpp"
#include "browser/browser_opener.hpp"
#include "http/frame.hpp"
#include "http/route_host.hpp"

namespace kavio::mcp::signin { struct Host; }
namespace kavio::connectors::messages::signal { class LinkSession; }

namespace kavio::routes::accounts_routes {

using http::Exchange;
using http::RouteHost;

// The round trip a Google connect runs: connect_and_record unless replaced.
using GoogleConnectFn = std::function<accounts::google_connect::Recorded(
    const nlohmann::ordered_json& cfg, const std::optional<std::string>& cfg_path, const std::string& account,
    bool mail, const accounts::google_connect::Calls& calls)>;

struct AccountsState final : http::HostState {
  std::mutex mu;
  std::optional<std::string> google_pending_url;
  std::optional<std::string> google_last_error;
  std::atomic<int> google_running{0};
  GoogleConnectFn google_connect_fn;          // none: connect_and_record
  platform::browser::Opener opener;           // none: the platform's browser
  accounts::google_auth::ClientReader client_reader;   // none: no packaged client
  accounts::Memory memory;
  // The sign-in workers: Google and Microsoft start theirs from different
  // locks, so the list has its own; a new one first joins those that ended.
  std::mutex workers_mu;
  std::vector<std::thread> workers;
  std::vector<std::shared_ptr<std::atomic<bool>>> workers_done;
  void spawn(std::function<void()> work);
  // The Microsoft sign-in: a disconnect or a later sign-in raises the
  // generation, which voids a running worker's result.
  bool microsoft_pending = false;
  std::optional<std::string> microsoft_error;
  std::uint64_t microsoft_generation = 0;
  std::mutex microsoft_mu;
  std::function<accounts::microsoft_auth::Connected(const nlohmann::ordered_json& cfg, bool actions)> microsoft_connect_fn;   // none: microsoft_auth::connect
  // The remote MCP sign-ins (connection_routes.cpp), made on first use.
  std::once_flag mcp_signin_once;
  std::unique_ptr<mcp::signin::Host> mcp_signin;
  // The Signal link run from Set up, with the path and number it was
  // started for; a new link or a cancel ends the one before.
  std::mutex signal_mu;
  std::shared_ptr<connectors::messages::signal::LinkSession> signal_link;
  std::string signal_link_path, signal_link_account;
  std::string signal_search_path;   // tests: where signal-cli is looked for; none: this process's PATH
  AccountsState();
  ~AccountsState() override;
  // Cancels the Signal link and joins the workers; again at destruction.
  void close() override;
};

// The host's sign-in state, made on its first use.
AccountsState& accounts_state(RouteHost& host);

// Starts a Google consent for the window on the worker kavio-google-connect;
// the no-client message when no client resolves (nothing starts), else none.
// `learn_address`: the account is read from the calendar list when none is typed.
std::optional<std::string> start_google_connect(RouteHost& server, const std::string& account, bool mail,
                                                bool learn_address);
// Forgets the account's grant (every listed account when empty) and its configuration.
void google_disconnect(RouteHost& server, const std::string& account);

// The token transport that learns the chosen address from the calendar
// list's primary entry when the code grant names none.
accounts::google_auth::TokenTransport address_learning_transport(const nlohmann::ordered_json& cfg,
                                                                 accounts::google_auth::TokenTransport inner);

std::string qr_data_uri(const std::string& data);

// The server's remote MCP sign-ins, made on first use over its database,
// clock, secret store, link opener and the mcp.ca_file setting.
mcp::signin::Host& mcp_signin_host(RouteHost& server);

void get_google_calendar_status(RouteHost& server, Exchange& ex);
void post_google_calendar_connect(RouteHost& server, Exchange& ex);
void post_google_calendar_open(RouteHost& server, Exchange& ex);
// The owner's own Google sign-in client, entered on Set up: body
// {"client_id", "client_secret"}; the ID goes to the settings, the secret
// to the secret store, never to config.yaml.
void post_google_calendar_client(RouteHost& server, Exchange& ex);
// Signal on Set up: the status of the link (GET), a link of the owner's
// signal-cli for their number (POST {"cli_path"?, "account"}; the path is
// looked for on PATH when none is given), and its cancel. Once the phone has
// linked it, the path and number go to the settings.
void get_signal_status(RouteHost& server, Exchange& ex);
void post_signal_link(RouteHost& server, Exchange& ex);
void post_signal_cancel(RouteHost& server, Exchange& ex);
void get_accounts(RouteHost& server, Exchange& ex);
void post_accounts(RouteHost& server, Exchange& ex);

// Binds the sign-in and accounts rows of the window's route table.
void register_accounts_routes();

}  // namespace kavio::routes::accounts_routes
