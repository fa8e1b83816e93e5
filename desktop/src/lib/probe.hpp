// The product handshake probe: is a compatible core answering at a loopback
// URL? One HTTP/1.0 request per try with 750 ms time-outs for connect, write
// and read, at most 16,384 bytes read. Blocks; call it only from the health
// watch, never on the event-loop thread. Never throws.
#pragma once

#include <string>
#include <string_view>

namespace kavio::desktop {

bool core_is_compatible(std::string_view core_url);

// The reply rules on their own: a status line containing " 200 ", an empty
// line, then exactly one JSON object with "product" "kavio-core" and
// "api_version" 1 (each once and of its kind) and only whitespace after it.
bool reply_is_compatible(std::string_view reply);

}  // namespace kavio::desktop
