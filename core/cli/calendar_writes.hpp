// The calendar write path's neighbours, wired at start: the calendar room's
// CalDAV client behind the executor's client seam, and the executor's
// writable test as intake's calendar_writable.
#pragma once

namespace kavio::cli {

void install_calendar_writes();

}  // namespace kavio::cli
