/*
 * Checks the arguments of two mail tools and hands the read to the IMAP reader. The cursor or UID
 * is checked first, so a bad one is refused before the config is loaded. A ReaderRefusal leaves as
 * a ToolRefusal with the same text; other exceptions pass through unchanged.
 */
#include <string>

#include "connectors/messages/imap/reader.hpp"
#include "mcp/native/context.hpp"
#include "mcp/native/handlers.hpp"
#include "util/json_values.hpp"

namespace kavio::mcp::native_server::handlers {

namespace imap = connectors::messages::imap;

namespace {

// A value of another kind is refused; a missing one reads as the fallback.
std::string mail_text_arg(const Json& args, const char* name, const char* fallback) {
  return util::text_or_refused(args, name, [] { throw ToolRefusal("Invalid mail request"); }).value_or(fallback);
}

}  // namespace

Json mail_page(const Json& args) {
  auto cursor = args.find("cursor");
  // Zero is a valid cursor; true, "3" and 1.5 are not integers to the JSON library and are
  // refused.
  if (cursor == args.end() || !cursor->is_number_integer() || cursor->get<long long>() < 0)
    throw ToolRefusal("Invalid cursor");
  try {
    const Json cfg = call_config();
    // Left out, header_uids reaches the reader as JSON null; a given value is passed on unchecked.
    auto uids = args.find("header_uids");
    return imap::read_page(cfg, mail_text_arg(args, "folder", ""), cursor->get<long long>(),
                           mail_text_arg(args, "validity", ""), mail_text_arg(args, "now", ""),
                           mail_text_arg(args, "since", ""), uids == args.end() ? Json() : *uids);
  } catch (const imap::ReaderRefusal& e) {
    throw ToolRefusal(e.what());
  }
}

Json mail_message(const Json& args) {
  auto uid = args.find("uid");
  // A JSON boolean is no UID, though it may read as 1.
  if (uid == args.end() || uid->is_boolean() || !uid->is_number_integer() || uid->get<long long>() <= 0)
    throw ToolRefusal("Invalid message UID");
  try {
    const Json cfg = call_config();
    return imap::read_message(cfg, mail_text_arg(args, "folder", ""), uid->get<long long>(),
                              mail_text_arg(args, "validity", ""), mail_text_arg(args, "now", ""));
  } catch (const imap::ReaderRefusal& e) {
    throw ToolRefusal(e.what());
  }
}

}  // namespace kavio::mcp::native_server::handlers
