// Thread care gates: what care reads of a thread before and beside its
// review. Only the born module lives here so far.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kavio::store { class Db; }
namespace kavio::threads::index_reads { class IndexReads; }

namespace kavio::threads::thread_care {

// The module a thread was born or re-homed into, which overrides every care
// module guess: its thread_homes row when it is not watch-only and names a
// module (read only when the table exists), else the module of its newest
// case that names one (thread_cases), else none. With bulk reads the homes
// are read once per request.
std::optional<std::string> born_module(store::Db& con, std::int64_t node, index_reads::IndexReads* reads = nullptr);

}  // namespace kavio::threads::thread_care
