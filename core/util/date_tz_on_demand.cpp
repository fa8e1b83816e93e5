// The zone library opened on first use by kavio-core: help, the MCP servers
// and most short commands never look up a zone, and mapping the library and
// its symbols was a tenth of such a start. Compiled into the program itself,
// like the libcrypto forwarders: these definitions win over the library's and
// the link drops it. Every zone function the program calls needs a forwarder
// here, or the library is loaded at start again.
#include <date/tz.h>

#include "util/on_demand.hpp"

#ifndef KAVIO_DATE_TZ_SONAME
#error "KAVIO_DATE_TZ_SONAME names the zone library to open"
#endif

namespace {

KAVIO_ON_DEMAND_LIBRARY(date_tz_lib, KAVIO_DATE_TZ_SONAME, "libdate-tz")

// The library's definition of a mangled name, once per process.
template <typename Fn>
Fn resolved(const char* mangled) {
  return reinterpret_cast<Fn>(date_tz_lib().symbol(mangled));
}

// A const member function called as a free one with the object first: under
// the platform's C++ ABI `this` is passed as the first argument (after the
// hidden result pointer, in both forms), so the two calls are the same.
using SysInfoAt = date::sys_info (*)(const date::time_zone*, date::sys_seconds);
using LocalInfoAt = date::local_info (*)(const date::time_zone*, date::local_seconds);
using LocateZone = const date::time_zone* (*)(std::string_view);

}  // namespace

namespace date {

const time_zone* locate_zone(std::string_view tz_name) {
  static const auto fn = resolved<LocateZone>("_ZN4date11locate_zoneESt17basic_string_viewIcSt11char_traitsIcEE");
  return fn(tz_name);
}

sys_info time_zone::get_info_impl(sys_seconds tp) const {
  static const auto fn = resolved<SysInfoAt>(
      "_ZNK4date9time_zone13get_info_implENSt6chrono10time_pointINS1_3_V212system_clockENS1_8durationIlSt5ratioILl1ELl1"
      "EEEEEE");
  return fn(this, tp);
}

local_info time_zone::get_info_impl(local_seconds tp) const {
  static const auto fn = resolved<LocalInfoAt>(
      "_ZNK4date9time_zone13get_info_implENSt6chrono10time_pointINS_7local_tENS1_8durationIlSt5ratioILl1ELl1EEEEEE");
  return fn(this, tp);
}

}  // namespace date
