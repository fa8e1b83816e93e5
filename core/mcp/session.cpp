#include "mcp/session.hpp"

#include <string_view>

#include "config/config.hpp"
#include "mcp/http_transport.hpp"
#include "util/interactive_child.hpp"
#include "util/json_text.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

namespace kavio::mcp {

namespace {

Json run_stdio(const Json& manifest, const Operation& operation, const platform::keychain::KeychainRunner& runner,
               ClientSession::Clock::time_point deadline) {
  auto command = manifest.find("command");
  if (command == manifest.end() || !command->is_string() || command->get_ref<const std::string&>().empty())
    throw ConnectionFailure("connection_failed");
  std::vector<std::string> argv{command->get<std::string>()};
  if (auto args = manifest.find("args"); args != manifest.end() && !args->is_null()) {
    if (!args->is_array()) throw ConnectionFailure("connection_failed");
    for (const auto& a : *args) {
      if (!a.is_string()) throw ConnectionFailure("connection_failed");
      argv.push_back(a.get<std::string>());
    }
  }
  std::map<std::string, std::string> env;
  if (auto e = manifest.find("env"); e != manifest.end() && e->is_object())
    for (const auto& [k, v] : e->items())
      if (v.is_string()) env[k] = v.get<std::string>();
  for (auto& [k, v] : read_credentials(manifest, runner)) env[k] = std::move(v);

  // A server that dies mid-write must be a failed write here, not our end.
  util::ignore_sigpipe();
  auto child = util::InteractiveChild::start(argv, env, deadline);
  if (!child) throw ConnectionFailure("connection_failed");
  ClientSession session(child->output(), child->input(), deadline);
  session.initialize();
  Json value = operation(session);
  child->finish();
  return value;
}

Json run_http(const Json& manifest, const Operation& operation, const platform::keychain::KeychainRunner& runner,
              const RunOptions& options, ClientSession::Clock::time_point deadline) {
  auto url = manifest.find("url");
  if (url == manifest.end() || !url->is_string()) throw ConnectionFailure("connection_failed");
  HttpTransportOptions http;
  http.url = url->get<std::string>();
  if (auto hosts = manifest.find("upstream_hosts"); hosts != manifest.end() && hosts->is_array())
    for (const auto& h : *hosts)
      if (h.is_string()) http.upstream_hosts.push_back(h.get<std::string>());
  // Refused before any credential is read or any request is made.
  check_destination(http.url, http.upstream_hosts, http.url);
  http.ca_file = options.ca_file ? *options.ca_file : configured_ca_file();
  if (manifest.contains("oauth")) {
    oauth::ProviderOptions p;
    p.ca_file = http.ca_file;
    p.deadline = deadline;
    p.request_seconds = timeout_seconds(manifest);
    http.authorizer = std::make_shared<oauth::Provider>(manifest, runner, options.handlers ? *options.handlers : oauth::Handlers{},
                                                         std::move(p));
  }
  auto credentials = read_credentials(manifest, runner);
  if (auto t = credentials.find("BEARER_TOKEN"); t != credentials.end()) http.bearer_token = t->second;
  http.timeout_seconds = timeout_seconds(manifest);
  http.deadline = deadline;
  auto transport = std::make_unique<HttpTransport>(std::move(http));
  Transport& conversation = *transport;
  ClientSession session(std::move(transport), deadline);
  // The server's session ends with ours, whichever way the operation went.
  struct Closer {
    Transport& t;
    ~Closer() { t.close(); }
  } closer{conversation};
  session.initialize();
  return operation(session);
}

}  // namespace

int timeout_seconds(const Json& manifest) {
  auto t = manifest.is_object() ? manifest.find("timeout_seconds") : manifest.end();
  if (t == manifest.end() || !(t->is_number_integer() || t->is_number_unsigned())) return DEFAULT_TIMEOUT_SECONDS;
  auto v = t->get<std::int64_t>();
  return v >= 1 && v <= 120 ? static_cast<int>(v) : DEFAULT_TIMEOUT_SECONDS;
}

std::map<std::string, std::string> read_credentials(const Json& manifest,
                                                    const platform::keychain::KeychainRunner& runner) {
  std::map<std::string, std::string> out;
  auto refs = manifest.find("secret_refs");
  if (refs == manifest.end() || refs->is_null()) return out;
  if (!refs->is_object()) throw ConnectionFailure("credential_unavailable");
  auto limited = platform::keychain::with_timeout(runner, std::chrono::seconds(10));
  for (const auto& [name, ref] : refs->items()) {
    if (!ref.is_object() || !ref.contains("service") || !ref["service"].is_string() || !ref.contains("account") ||
        !ref["account"].is_string())
      throw ConnectionFailure("credential_unavailable");
    platform::keychain::KeychainCommand cmd{{"security", "find-generic-password", "-s", ref["service"].get<std::string>(),
                                             "-a", ref["account"].get<std::string>(), "-w"},
                                            std::nullopt};
    auto r = limited(cmd);
    std::string value = util::trim(r.output, util::kLineBlanks);
    if (r.exit_code != 0 || value.empty()) throw ConnectionFailure("credential_unavailable");
    out[name] = std::move(value);
  }
  return out;
}

std::string configured_ca_file() {
  try {
    const auto cfg = config::load_config();
    auto m = cfg.find("mcp");
    if (m == cfg.end() || !m->is_object()) return "";
    auto c = m->find("ca_file");
    return c != m->end() && c->is_string() ? c->get<std::string>() : "";
  } catch (...) {
    return "";
  }
}

Json run(const Json& manifest, const Operation& operation, const platform::keychain::KeychainRunner& runner,
         const RunOptions& options) {
  auto deadline = ClientSession::Clock::now() + std::chrono::seconds(options.seconds ? *options.seconds
                                                                                      : timeout_seconds(manifest));
  try {
    if (!manifest.is_object()) throw ConnectionFailure("connection_failed");
    auto transport = manifest.find("transport");
    if (transport != manifest.end() && *transport == "http")
      return run_http(manifest, operation, runner, options, deadline);
    if (transport == manifest.end() || *transport != "stdio") throw ConnectionFailure("connection_failed");
    return run_stdio(manifest, operation, runner, deadline);
  } catch (const AuthorityError&) {
    throw;
  } catch (const NativeRefusal&) {
    throw;
  } catch (const ConnectionFailure& e) {
    // A listing over the discovery bound keeps its code: the owner's discover
    // says so instead of a failed connection.
    if (std::string_view(e.code()) == "discovery_limit") throw;
    throw ConnectionFailure("connection_failed");
  } catch (...) {
    throw ConnectionFailure("connection_failed");
  }
}

std::string fingerprint(const Json& value) { return util::canonical_digest(value); }

namespace {

// The first text item of a native refusal, at most 200 bytes: our server
// sends one short fixed text.
std::string native_refusal_text(const Json& content) {
  if (content.is_array())
    for (const auto& item : content)
      if (item.is_object() && item.value("type", Json()) == "text" && item.contains("text") && item["text"].is_string()) {
        const std::string& t = item["text"].get_ref<const std::string&>();
        return t.size() <= 200 ? t : std::string();
      }
  return "";
}

}  // namespace

ReadResult call_read(const Json& manifest, const std::string& name, const Json& arguments,
                     const platform::keychain::KeychainRunner& runner, bool native) {
  const Json* reviewed = nullptr;
  if (manifest.is_object())
    if (auto tools = manifest.find("read_tools"); tools != manifest.end() && tools->is_object())
      if (auto t = tools->find(name); t != tools->end()) reviewed = &*t;
  if (!reviewed) throw AuthorityError("tool_not_authorised");
  ReadResult out;
  out.value = run(
      manifest,
      [&](ClientSession& session) {
        out.inventory = inventory(session);
        auto listed = out.inventory["tools"].find(name);
        if (listed == out.inventory["tools"].end()) throw AuthorityError("tool_definition_changed");
        if (!native && (!reviewed->is_string() || fingerprint(*listed) != reviewed->get_ref<const std::string&>()))
          throw AuthorityError("tool_definition_changed");
        ToolCallResult result = session.call_tool(name, arguments);
        if (native && result.is_error) throw NativeRefusal(native_refusal_text(result.content));
        return result_value(std::move(result));
      },
      runner);
  return out;
}

}  // namespace kavio::mcp
