// libical opened on first use: only calendar reads parse iCalendar, so no
// other command maps it. Each function the core calls is defined here under
// its own name and forwards to the library's definition (util/on_demand.hpp);
// a missing library surfaces as DomainError "library_unavailable" at the first
// call. Add a forwarder here for every libical function newly called.
#include <libical/ical.h>

#include "util/on_demand.hpp"

#ifndef KAVIO_ICAL_SONAME
#error "KAVIO_ICAL_SONAME names the libical to open"
#endif

namespace {
// Provides ical(), which the macro below evaluates in every forwarder. The unnamed namespace keeps
// it private to this translation unit, while the forwarders themselves need external linkage.
KAVIO_ON_DEMAND_LIBRARY(ical, KAVIO_ICAL_SONAME, "libical")
}  // namespace

// A forwarder has to reach the library through this macro: inside its body the plain function name
// means the forwarder itself, and calling it would recurse without end.
#define ICAL(name) KAVIO_ON_DEMAND(ical(), name)

extern "C" {

// C linkage gives these definitions the unmangled names that ical.h declares, so callers link to
// them unchanged. The caller owns the returned component and releases it with icalcomponent_free.
icalcomponent* icalparser_parse_string(const char* str) { return ICAL(icalparser_parse_string)(str); }
void icalcomponent_free(icalcomponent* c) { ICAL(icalcomponent_free)(c); }
icalcomponent_kind icalcomponent_isa(const icalcomponent* c) { return ICAL(icalcomponent_isa)(c); }
// First and next share a cursor stored in the component, so two walks over the children of one
// component must not be interleaved.
icalcomponent* icalcomponent_get_first_component(icalcomponent* c, icalcomponent_kind kind) {
  return ICAL(icalcomponent_get_first_component)(c, kind);
}
icalcomponent* icalcomponent_get_next_component(icalcomponent* c, icalcomponent_kind kind) {
  return ICAL(icalcomponent_get_next_component)(c, kind);
}
// Properties have a cursor of their own, with the same restriction: finish one walk over a
// component's properties before starting another.
icalproperty* icalcomponent_get_first_property(icalcomponent* c, icalproperty_kind kind) {
  return ICAL(icalcomponent_get_first_property)(c, kind);
}
icalproperty* icalcomponent_get_next_property(icalcomponent* c, icalproperty_kind kind) {
  return ICAL(icalcomponent_get_next_property)(c, kind);
}
// The text stays the property of the component and ends with it; copy it before
// icalcomponent_free. The result is null when the property is absent.
const char* icalcomponent_get_uid(icalcomponent* c) { return ICAL(icalcomponent_get_uid)(c); }
const char* icalcomponent_get_summary(icalcomponent* c) { return ICAL(icalcomponent_get_summary)(c); }
const char* icalcomponent_get_location(icalcomponent* c) { return ICAL(icalcomponent_get_location)(c); }
const char* icalcomponent_get_description(icalcomponent* c) { return ICAL(icalcomponent_get_description)(c); }
const char* icalproperty_get_attendee(const icalproperty* p) { return ICAL(icalproperty_get_attendee)(p); }
const char* icalparameter_get_cn(const icalparameter* p) { return ICAL(icalparameter_get_cn)(p); }
icaltimezone* icalcomponent_get_timezone(icalcomponent* c, const char* tzid) {
  return ICAL(icalcomponent_get_timezone)(c, tzid);
}

// Structs cross this boundary by value, so the header compiled against and the library opened at
// run time must agree on their layout.
struct icaltimetype icalproperty_get_dtstart(const icalproperty* p) { return ICAL(icalproperty_get_dtstart)(p); }
struct icaltimetype icalproperty_get_dtend(const icalproperty* p) { return ICAL(icalproperty_get_dtend)(p); }
struct icaldurationtype icalproperty_get_duration(const icalproperty* p) {
  return ICAL(icalproperty_get_duration)(p);
}
struct icaltimetype icalproperty_get_exdate(const icalproperty* p) { return ICAL(icalproperty_get_exdate)(p); }
struct icaldatetimeperiodtype icalproperty_get_rdate(const icalproperty* p) {
  return ICAL(icalproperty_get_rdate)(p);
}
struct icaltimetype icalproperty_get_recurrenceid(const icalproperty* p) {
  return ICAL(icalproperty_get_recurrenceid)(p);
}
struct icalrecurrencetype icalproperty_get_rrule(const icalproperty* p) { return ICAL(icalproperty_get_rrule)(p); }
enum icalproperty_status icalproperty_get_status(const icalproperty* p) { return ICAL(icalproperty_get_status)(p); }
icalparameter* icalproperty_get_first_parameter(icalproperty* p, icalparameter_kind kind) {
  return ICAL(icalproperty_get_first_parameter)(p, kind);
}
const char* icalparameter_get_tzid(const icalparameter* p) { return ICAL(icalparameter_get_tzid)(p); }

// Yields null for a rule it cannot iterate. Otherwise the caller owns the iterator and frees it
// with icalrecur_iterator_free.
icalrecur_iterator* icalrecur_iterator_new(struct icalrecurrencetype rule, struct icaltimetype start) {
  return ICAL(icalrecur_iterator_new)(rule, start);
}
// Returns 0 when the iterator cannot be moved, as with a rule that has COUNT, since the instances
// skipped would go uncounted.
int icalrecur_iterator_set_start(icalrecur_iterator* it, struct icaltimetype start) {
  return ICAL(icalrecur_iterator_set_start)(it, start);
}
// The end of the series is reported as a null time, to be tested with icaltime_is_null_time.
struct icaltimetype icalrecur_iterator_next(icalrecur_iterator* it) { return ICAL(icalrecur_iterator_next)(it); }
void icalrecur_iterator_free(icalrecur_iterator* it) { ICAL(icalrecur_iterator_free)(it); }

int icaltime_is_null_time(const struct icaltimetype t) { return ICAL(icaltime_is_null_time)(t); }
int icaltime_is_valid_time(const struct icaltimetype t) { return ICAL(icaltime_is_valid_time)(t); }
int icaltime_is_utc(const struct icaltimetype t) { return ICAL(icaltime_is_utc)(t); }
struct icaltimetype icaltime_null_time(void) { return ICAL(icaltime_null_time)(); }
int icaltimezone_get_utc_offset(icaltimezone* zone, struct icaltimetype* tt, int* is_daylight) {
  return ICAL(icaltimezone_get_utc_offset)(zone, tt, is_daylight);
}
// A BYDAY entry packs position and weekday into one number: 2TU has position 2, -1SU has -1 and a
// plain MO has 0.
int icalrecurrencetype_day_position(short day) { return ICAL(icalrecurrencetype_day_position)(day); }
int icalrecurrencetype_month_month(short month) { return ICAL(icalrecurrencetype_month_month)(month); }
// The result is in seconds: PT90M is 5,400.
int icaldurationtype_as_int(struct icaldurationtype d) { return ICAL(icaldurationtype_as_int)(d); }
int icaldurationtype_is_bad_duration(struct icaldurationtype d) { return ICAL(icaldurationtype_is_bad_duration)(d); }

}  // extern "C"
