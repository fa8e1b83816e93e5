// libsoxr opened on first use, for the speech worker's resampling; add a
// forwarder for every function newly called (util/on_demand.hpp).
#include <soxr.h>

#include "util/on_demand.hpp"
#include "voice/engine_libs.hpp"

#ifndef KAVIO_SOXR_SONAME
#error "KAVIO_SOXR_SONAME names the libsoxr to open"
#endif

namespace kavio::voice {
KAVIO_ON_DEMAND_LIBRARY(soxr_library, KAVIO_SOXR_SONAME, "libsoxr")
}  // namespace kavio::voice

#define SOXR_FN(name) KAVIO_ON_DEMAND(kavio::voice::soxr_library(), name)

extern "C" {

soxr_error_t soxr_oneshot(double input_rate, double output_rate, unsigned num_channels, soxr_in_t in, size_t ilen,
                          size_t* idone, soxr_out_t out, size_t olen, size_t* odone, soxr_io_spec_t const* io,
                          soxr_quality_spec_t const* q, soxr_runtime_spec_t const* r) {
  return SOXR_FN(soxr_oneshot)(input_rate, output_rate, num_channels, in, ilen, idone, out, olen, odone, io, q, r);
}
soxr_io_spec_t soxr_io_spec(soxr_datatype_t itype, soxr_datatype_t otype) { return SOXR_FN(soxr_io_spec)(itype, otype); }
soxr_quality_spec_t soxr_quality_spec(unsigned long recipe, unsigned long flags) {
  return SOXR_FN(soxr_quality_spec)(recipe, flags);
}

}  // extern "C"
