/*
 * Checks a model choice sent as JSON, turns it into the configuration section and Keychain item to
 * be saved, and tries it against the real server. read_setup comes first: the later functions
 * build addresses, headers and bodies from the Setup without repeating its checks, apart from the
 * loopback rule. listed_models and test_turn go through send and parsed, which turn a bad status
 * or an unusable body into a Said. failure_words then makes one sentence for the owner out of
 * whatever was thrown.
 */
#include "llm/model_setup.hpp"

#include <algorithm>
#include <regex>
#include <stdexcept>
#include <nlohmann/json.hpp>

#include "llm/api_keys.hpp"
#include "llm/loopback.hpp"
#include "llm/model_connection_settings.hpp"
#include "llm/providers/providers.hpp"
#include "llm/transport_errors.hpp"
#include "net/http_client.hpp"
#include "privacy/text.hpp"
#include "util/errors.hpp"
#include "util/json_values.hpp"

namespace kavio::llm::model_setup {

using nlohmann::ordered_json;

namespace {

// Words of a failure that already speaks to the owner.
class Said : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

constexpr std::size_t REPLY_CHARS = 300;

bool well_formed_base(const std::string& url) {
  if (url.size() > MAX_BASE_URL_BYTES) return false;
  if (!std::all_of(url.begin(), url.end(), [](unsigned char c) { return c >= 0x21 && c <= 0x7E; })) return false;
  static const std::regex shape(
      R"(^https?://([A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?(\.[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?)*|\[[0-9A-Fa-f:.]+\])(:[0-9]{1,5})?(/[A-Za-z0-9._~!$&'()*+,;=:@%/-]*)?$)",
      std::regex::icase);
  std::smatch m;
  if (!std::regex_match(url, m, shape)) return false;
  // Group 5 is the port with its colon, so ":8080" gives 8080; 65535 passes and 70000 does not.
  // The pattern allows at most five digits, so stol cannot overflow. Adding a group before it in
  // the pattern would shift this index.
  if (m[5].matched && std::stol(m[5].str().substr(1)) > 65535) return false;
  return true;
}

// Refuses control bytes. Keys are placed in request headers, where a line break would end the
// header early.
bool one_line(const std::string& s) {
  return std::none_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; });
}

// The first `limit` characters of a reply's text, on one line.
std::string shortened(const std::string& raw, std::size_t limit) {
  std::string s = privacy::valid_utf8(raw);
  for (char& c : s)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  s = privacy::strip(s);
  if (privacy::char_count(s) <= limit) return s;
  std::size_t at = 0, n = 0;
  // Steps over whole characters: one leading byte, then its continuation bytes, so the cut never
  // splits a character. For "éab" and a limit of 2, the position goes from 0 to 2 to 3 and the
  // result is "éa…". The ellipsis comes on top of the limit.
  while (at < s.size() && n < limit) {
    ++at;
    while (at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) ++at;
    ++n;
  }
  return s.substr(0, at) + "\u2026";
}

struct Target {
  std::string url;
  std::vector<std::string> resolve;
};

// The local engine's address through the loopback rule, pinned.
Target engine_target(const Setup& setup, std::string_view path) {
  // The check runs again for each request, so the pin belongs to the very address used. A refused
  // address throws ValueError, which failure_words knows.
  const auto engine = loopback::check(setup.base_url, providers::OLLAMA_BASE_URL);
  return {loopback::url(engine, path), loopback::pin(engine)};
}

// Sets the same time and size limits on each request, whatever the caller had put there. Callers
// get back successful replies only; a connection failure passes through as http_request throws it.
net::HttpResponse send(net::HttpRequest req) {
  req.timeout_seconds = REQUEST_TIMEOUT_SECONDS;
  req.connect_timeout_seconds = REQUEST_TIMEOUT_SECONDS;
  req.max_body_bytes = MAX_REPLY_BYTES;
  net::HttpResponse reply = net::http_request(req);
  if (!reply.ok()) {
    const std::string detail = failure_detail(reply.body);
    std::string words = status_line(reply.status, reply.reason);
    if (reply.status == 401 || reply.status == 403) words += ": the key was refused";
    else if (reply.status == 404) words += ": the address or the model name is not known there";
    if (!detail.empty()) words += " (" + shortened(detail, REPLY_CHARS) + ")";
    throw Said("The server answered " + words + ".");
  }
  return reply;
}

ordered_json parsed(const net::HttpResponse& reply) {
  ordered_json body = ordered_json::parse(reply.body, nullptr, false);
  // A valid JSON array or bare value is refused too, since the callers look up members by name.
  if (body.is_discarded() || !body.is_object()) throw Said("The server's answer is not the JSON a model server gives.");
  return body;
}

// The address comes from the configuration, not from the Setup, whose base_url read_setup leaves
// empty for this provider.
std::string anthropic_base(const ordered_json& cfg) {
  std::string base;
  if (cfg.is_object() && cfg.contains("model") && cfg["model"].is_object())
    base = util::text_of(cfg["model"], "anthropic_base_url");
  return providers::strip_slash(base.empty() ? providers::ANTHROPIC_BASE_URL : base);
}

}  // namespace

// The flags steer read_setup: without base_url a sent address text is ignored, while without key a
// non-empty key is refused. Each inner pair must begin with a string, or the JSON library would
// build arrays instead of objects.
const ordered_json& PROVIDER_FIELDS() {
  static const ordered_json table = {
      {"anthropic",
       {{"label", "Anthropic API"}, {"base_url", false}, {"key", true}, {"lists_models", false}, {"default_base_url", ""}}},
      {"openai_compat",
       {{"label", "OpenAI-compatible endpoint"},
        {"base_url", true},
        {"key", true},
        {"lists_models", true},
        {"default_base_url", ""}}},
      {"ollama",
       {{"label", "Ollama"},
        {"base_url", true},
        {"key", false},
        {"lists_models", true},
        {"default_base_url", providers::OLLAMA_BASE_URL}}}};
  return table;
}

// Returns the accepted values, or the first refusal with the name of the field at fault. The
// provider is settled first because the rules for the other fields depend on it.
std::variant<Setup, Refusal> read_setup(const ordered_json& body, bool need_name) {
  if (!body.is_object()) return Refusal{"provider", BAD_PROVIDER};
  Setup s;
  s.provider = util::text_of(body, "provider");
  // Must come before the lookup below: on a const object, operator[] with a missing key is
  // undefined behaviour.
  if (!PROVIDER_FIELDS().contains(s.provider)) return Refusal{"provider", BAD_PROVIDER};
  const ordered_json& fields = PROVIDER_FIELDS()[s.provider];
  // A null counts as a field left out, while a number or an object is refused under that field's
  // name.
  for (const char* key : {"base_url", "name", "key"})
    if (body.contains(key) && !body[key].is_string() && !body[key].is_null())
      return Refusal{key, std::string(key) == "base_url" ? BAD_BASE_URL : std::string(key) == "name" ? BAD_NAME : BAD_KEY};
  if (fields["base_url"].get<bool>()) {
    std::string base = privacy::strip(util::text_of(body, "base_url"));
    // A blank address falls back to the table's default. For openai_compat that default is empty
    // too, so the shape check then refuses it.
    if (base.empty()) base = fields["default_base_url"].get<std::string>();
    base = providers::strip_slash(base);
    if (!well_formed_base(base)) return Refusal{"base_url", BAD_BASE_URL};
    if (s.provider == "ollama") {
      // The result is not needed here; the call is made for its exception, whose words become the
      // refusal.
      try {
        loopback::check(base, providers::OLLAMA_BASE_URL);
      } catch (const util::ValueError& e) {
        return Refusal{"base_url", std::string("Base address: ") + e.what()};
      }
    }
    s.base_url = base;
  }
  const std::string name = util::text_of(body, "name");
  s.name = privacy::strip(name);
  // Bad bytes and control characters are looked for in the untrimmed name, so a trailing line
  // break is refused, not trimmed away; the length is that of the trimmed name. need_name is false
  // where an empty name will do.
  if (privacy::valid_utf8(name) != name || !one_line(name) || privacy::char_count(s.name) > MAX_NAME_CHARS ||
      (need_name && s.name.empty()))
    return Refusal{"name", BAD_NAME};
  const std::string key = util::text_of(body, "key");
  if (!fields["key"].get<bool>() && !key.empty()) return Refusal{"key", BAD_KEY};
  // Size and control bytes are judged before trimming: a key with a trailing space passes and is
  // trimmed, one with a trailing line break is refused. An empty key passes and means that none
  // was given.
  if (key.size() > MAX_KEY_BYTES || !one_line(key)) return Refusal{"key", BAD_KEY};
  s.key = privacy::strip(key);
  return s;
}

// The empty string marks a provider without a key of its own; stored_key and store_key stop on it
// before they run anything.
std::string key_service(const std::string& provider) {
  if (provider == "anthropic") return "quendo-anthropic";
  if (provider == "openai_compat") return "quendo-openai-compat";
  return "";
}

ordered_json saved_model(const ordered_json& model, const Setup& setup) {
  // Starts from the existing section so that settings not handled here survive. The key itself is
  // not written, just the name of the Keychain service that holds it.
  ordered_json out = model.is_object() ? model : ordered_json::object();
  out["provider"] = setup.provider;
  out["name"] = setup.name;
  out["base_url"] = setup.base_url;
  out["api_key_env"] = "";
  out["api_key_service"] = key_service(setup.provider);
  if (!out.contains("max_tokens") || out["max_tokens"].is_null()) out["max_tokens"] = 1200;
  return out;
}

// Asks the server for its model names. A provider other than the two below gets an empty list
// without a request.
std::vector<std::string> listed_models(const Setup& setup, const std::string& key, const ordered_json&) {
  std::vector<std::string> names;
  net::HttpRequest req;
  req.method = "GET";
  const char* list_key = "data";
  const char* name_key = "id";
  if (setup.provider == "openai_compat") {
    req.url = setup.base_url + "/models";
    if (!key.empty()) req.headers.emplace_back("Authorization", "Bearer " + key);
  } else if (setup.provider == "ollama") {
    Target t = engine_target(setup, "/api/tags");
    req.url = t.url;
    req.resolve = t.resolve;
    list_key = "models";
    name_key = "name";
  } else {
    return names;
  }
  const ordered_json body = parsed(send(req));
  auto list = body.find(list_key);
  if (list == body.end() || !list->is_array()) throw Said("The server's answer holds no list of models.");
  for (const auto& item : *list) {
    if (!item.is_object()) continue;
    const std::string id = util::text_of(item, name_key);
    // Leaves out names that read_setup would not accept, so that a listed name can be sent back as
    // a choice.
    if (!id.empty() && privacy::char_count(id) <= MAX_NAME_CHARS && one_line(id) && privacy::valid_utf8(id) == id)
      names.push_back(id);
    // Bounds the list, however many entries the reply holds.
    if (names.size() >= 500) break;
  }
  return names;
}

// Sends one short user message and returns the reply text, shortened to one line. Each branch
// differs in address, headers and reply shape, and throws Said when the text is missing or of the
// wrong type.
std::string test_turn(const Setup& setup, const std::string& key, const ordered_json& cfg) {
  net::HttpRequest req;
  req.headers = {{"content-type", "application/json"}};
  const ordered_json message = ordered_json::array({ordered_json{{"role", "user"}, {"content", TEST_PROMPT}}});
  std::string text;
  if (setup.provider == "openai_compat") {
    req.url = setup.base_url + "/chat/completions";
    if (!key.empty()) req.headers.emplace_back("Authorization", "Bearer " + key);
    // dump throws on text that is not valid UTF-8; read_setup has already refused such names.
    req.body = ordered_json{{"model", setup.name}, {"max_tokens", 16}, {"messages", message}}.dump();
    const ordered_json body = parsed(send(req));
    const ordered_json* content = nullptr;
    // Each level is tested before it is indexed, since a const lookup of a missing member or
    // element is undefined. content points into body, so the text is copied before body goes out
    // of scope.
    if (body.contains("choices") && body["choices"].is_array() && !body["choices"].empty() &&
        body["choices"][0].is_object() && body["choices"][0].contains("message") &&
        body["choices"][0]["message"].is_object() && body["choices"][0]["message"].contains("content"))
      content = &body["choices"][0]["message"]["content"];
    if (!content || !content->is_string()) throw Said("The server answered without a reply text.");
    text = content->get<std::string>();
  } else if (setup.provider == "ollama") {
    Target t = engine_target(setup, "/api/chat");
    req.url = t.url;
    req.resolve = t.resolve;
    // With streaming left on, the engine would send a series of JSON objects, which parsed would
    // refuse as one document.
    req.body = ordered_json{{"model", setup.name}, {"messages", message}, {"stream", false}}.dump();
    const ordered_json body = parsed(send(req));
    if (!body.contains("message") || !body["message"].is_object() || !body["message"].contains("content") ||
        !body["message"]["content"].is_string())
      throw Said("The engine answered without a reply text.");
    text = body["message"]["content"].get<std::string>();
  } else if (setup.provider == "anthropic") {
    if (key.empty()) throw Said("Key: enter the API key first; none is on file.");
    req.url = anthropic_base(cfg) + "/v1/messages";
    req.headers.emplace_back("x-api-key", key);
    req.headers.emplace_back("anthropic-version", "2023-06-01");
    req.body = ordered_json{{"model", setup.name}, {"max_tokens", 16}, {"messages", message}}.dump();
    const ordered_json body = parsed(send(req));
    // The reply is a list of parts. Text parts are joined in order, so "Hel" and "lo" give
    // "Hello", and other kinds are skipped.
    if (body.contains("content") && body["content"].is_array())
      for (const auto& part : body["content"])
        if (part.is_object() && util::text_of(part, "type") == "text") text += util::text_of(part, "text");
  }
  text = shortened(text, REPLY_CHARS);
  // Also catches a reply of nothing but blanks, which shortened trims away, and an Anthropic reply
  // without any text part.
  if (text.empty()) throw Said("The model answered with an empty reply.");
  return text;
}

std::optional<std::string> stored_key(const platform::keychain::KeychainRunner& runner, const std::string& provider) {
  const std::string service = key_service(provider);
  if (service.empty()) return std::nullopt;
  return api_keys::runner_key(runner, service);
}

bool store_key(const platform::keychain::KeychainRunner& runner, const std::string& provider, const std::string& key) {
  const std::string service = key_service(provider);
  if (service.empty()) return false;
  // The account already holding the item, so that an update replaces it.
  const std::string account = model_connection_settings::_keychain_item_account(runner, service)
                                  .value_or(model_connection_settings::DEFAULT_ACCOUNT);
  try {
    // -U updates an existing item instead of failing on it. -w stands last without a value and the
    // key is passed separately, which keeps it out of the argument list, where other processes
    // could read it.
    return runner({{"security", "add-generic-password", "-U", "-s", service, "-a", account, "-w"}, key}).exit_code == 0;
  } catch (...) {
    return false;
  }
}

// Maps an exception from listed_models or test_turn to words for the owner. Said goes first
// because its text is already finished.
std::string failure_words(const std::exception& e, const Setup& setup) {
  if (dynamic_cast<const Said*>(&e)) return e.what();
  // An empty base_url, as with Anthropic, reads as "the provider".
  const std::string where = setup.base_url.empty() ? std::string("the provider") : setup.base_url;
  if (dynamic_cast<const util::ValueError*>(&e)) return std::string("Base address: ") + e.what();
  // The seconds in this sentence are written out, so a change of REQUEST_TIMEOUT_SECONDS has to be
  // made here as well.
  if (dynamic_cast<const net::HttpTimeout*>(&e))
    return "No answer from " + where + " within 10 seconds; gave up.";
  if (const auto* h = dynamic_cast<const net::HttpError*>(&e)) {
    // The kinds are matched by their exact text; one that is not listed still gets a sentence,
    // with its name in brackets.
    const std::string& kind = h->error_class();
    if (kind == "ConnectError") return "Could not connect to " + where + ": nothing answers there.";
    if (kind == "ResolveError") return "The host of " + where + " is not known (it does not resolve).";
    if (kind == "TlsError") return "Could not establish a secure (TLS) connection to " + where + ".";
    if (kind == "BodyTooLarge") return "The answer of " + where + " was too large to read.";
    if (kind == "InsecureCredentials") return "A key goes over plain http only to this computer; use https.";
    return "The request to " + where + " failed (" + kind + ").";
  }
  // The text of an unfamiliar exception is not passed on; the owner sees just where the request
  // went.
  return "The request to " + where + " failed.";
}

}  // namespace kavio::llm::model_setup
