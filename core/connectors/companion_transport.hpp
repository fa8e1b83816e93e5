// The companion's mailbox identity: which CloudKit container a pair may name.
#pragma once

#include <string_view>

namespace kavio::connectors::companion_transport {

// "iCloud." followed by 1 to 150 letters, digits, "." or "-".
bool valid_container(std::string_view text);

}  // namespace kavio::connectors::companion_transport
