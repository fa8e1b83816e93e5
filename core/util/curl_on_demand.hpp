#pragma once
// libcurl is opened on first use (see curl_on_demand.cpp); callers use the
// ordinary curl API. These two say whether it could be opened, and why not.
#include <string>

namespace kavio::util {

// Opens libcurl if that has not been tried yet.
bool curl_available();

// Empty when libcurl is open; otherwise why it could not be.
std::string curl_load_error();

}  // namespace kavio::util
