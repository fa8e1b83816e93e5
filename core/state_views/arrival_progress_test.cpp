#include "state_views/arrival_progress.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "util/testing.hpp"

namespace kavio::state_views::arrival_progress {
namespace {

using Json = nlohmann::ordered_json;

}  // namespace
}  // namespace kavio::state_views::arrival_progress
