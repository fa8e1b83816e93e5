// The owner's voice commands (mute, company, say-test).
#pragma once

#include <string>

namespace kavio::cli {

int cmd_mute(const std::string& duration);
int cmd_company(const std::string& duration);
int cmd_say_test(const std::string& text);

}  // namespace kavio::cli
