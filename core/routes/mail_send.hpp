// Set up → Mail's sending half: the SMTP server's test and save, each a JSON
// body {host, port, username, password, from_addr, ca_file}. A refusal names
// its field and changes nothing; the password goes to the secret store only
// and is read at each send, so a saved one serves without a restart. The test
// sends one short mail to the owner's own address with the settings typed.
#pragma once

#include <optional>
#include <string>

namespace kavio::http {
class Exchange;
class RouteHost;
}

namespace kavio::routes::mail_send_routes {

using http::Exchange;
using http::RouteHost;

inline constexpr std::size_t MAX_CA_FILE_BYTES = 1024 * 1024;

// The refusal of a CA file path ("" is none): an absolute path to a readable
// regular file of at most 1 MiB. `field` names the field in the refusal.
std::optional<std::string> ca_file_refusal(const std::string& path, const std::string& field);

void post_smtp_test(RouteHost& server, Exchange& ex);
void post_smtp_save(RouteHost& server, Exchange& ex);

// Binds the two SMTP rows of the window's route table.
void register_mail_send_routes();

}  // namespace kavio::routes::mail_send_routes
