// The concerns' window routes bound to the route table as the program binds
// them at start, for the test programs that stand a window server up.
#include "app/wiring.hpp"

namespace {

[[maybe_unused]] const bool registered = (kavio::app::wiring::window_routes(), true);

}  // namespace
