/*
 * Turns a mail action's parameters into one send and hands back the server's reply line when there
 * is one. send_email takes an injected transport if given; otherwise it needs an action id and
 * settings that pass available, then calls smtp_send through the native client. Headers are
 * checked on both routes before anything is handed over. Failures leave as exceptions, so an empty
 * result means the send call returned without a usable reply line.
 */
#include "actions/executors/email.hpp"

#include <cstdlib>
#include <stdexcept>

#include "actions/executors/native_mcp.hpp"
#include "actions/native_transports.hpp"
#include "actions/registry.hpp"
#include "util/environment.hpp"
#include "util/text.hpp"

using nlohmann::ordered_json;

namespace kavio::actions::executors::email {

bool available(const SmtpSettings& set, const std::optional<std::map<std::string, std::string>>& env) {
  if (set.host.empty())
    return native_transports::google_smtp_available(set) || native_transports::gmail_password_available(set);
  const std::string& user = set.username;
  if (set.from_addr.empty() && user.empty()) return false;
  // Here from_addr is set, as the line above refused both being empty; without a user name no
  // password is looked for.
  if (user.empty()) return true;
  // A password in the secret store is read at the send itself.
  if (set.keychain_password) return true;
  const std::string& var = set.password_env;
  // A given map replaces the process environment entirely: a variable missing from it counts as
  // unset even if the process has it.
  if (env) {
    auto it = env->find(var);
    return it != env->end() && !it->second.empty();
  }
  const auto v = util::env_get(var);
  return v && !v->empty();
}

std::vector<std::string> recipients(const ordered_json& to) { return native_transports::recipient_list(to); }

std::optional<std::string> send_email(const ordered_json& cfg, const ordered_json& params, const SmtpSend& smtp,
                                      std::optional<std::int64_t> action_id) {
  const std::string subject = registry::as_text(params.value("subject", ordered_json("")));
  const std::string body = registry::as_text(params.value("body", ordered_json("")));
  const auto to = recipients(params.contains("to") ? params["to"] : ordered_json());
  if (smtp) {
    // The injected transport stands for the server's connection, so the
    // server's header check runs here first.
    native_transports::check_headers(to, subject);
    // A missing action id reaches the injected transport as 0; only the native route insists on
    // one.
    smtp(to, subject, body, action_id.value_or(0));
    return std::nullopt;
  }
  if (!action_id) throw std::runtime_error("persisted email action id is required");
  if (!available(read_smtp_settings(cfg))) throw std::runtime_error("Email sending is not configured");
  // Subject and recipients may come from an incoming mail: refused here,
  // before any process starts, and again by the server's transport.
  native_transports::check_headers(to, subject);
  ordered_json args{{"to", to}, {"subject", subject}, {"body", body}, {"action_id", *action_id}};
  if (params.contains("in_reply_to") && params["in_reply_to"].is_string())
    args["in_reply_to"] = params["in_reply_to"];
  // References go out only beside an in_reply_to; on their own they are dropped.
  if (args.contains("in_reply_to") && params.contains("references") && params["references"].is_string())
    args["references"] = params["references"];
  const ordered_json receipt = native_mcp::call(cfg, "smtp_send", args);
  const auto reply = receipt.find("server_reply");
  // The call has already returned without throwing, so a receipt lacking a text reply is no
  // failure.
  if (reply == receipt.end() || !reply->is_string()) return std::nullopt;
  std::string line = native_transports::server_reply_line(reply->get<std::string>());
  if (line.empty()) return std::nullopt;
  return line;
}

}  // namespace kavio::actions::executors::email
