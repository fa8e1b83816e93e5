// libpocketsphinx opened on first use: only a process that transcribes maps
// it. Its own dependency, libsphinxbase, comes with it, and the sphinxbase
// functions called here are resolved through the same handle. Add a forwarder
// for every function newly called (util/on_demand.hpp).
#include <pocketsphinx.h>

#include "util/on_demand.hpp"
#include "voice/engine_libs.hpp"

#ifndef KAVIO_POCKETSPHINX_SONAME
#error "KAVIO_POCKETSPHINX_SONAME names the libpocketsphinx to open"
#endif

namespace kavio::voice {
// Defines pocketsphinx_library() inside kavio::voice; PS calls it by its full name because the
// forwarders sit outside that namespace.
KAVIO_ON_DEMAND_LIBRARY(pocketsphinx_library, KAVIO_POCKETSPHINX_SONAME, "libpocketsphinx")
}  // namespace kavio::voice

// Stands for the library's own function of that name. A forwarder must go through it: calling
// ps_free(ps) inside ps_free would call itself without end.
#define PS(name) KAVIO_ON_DEMAND(kavio::voice::pocketsphinx_library(), name)

extern "C" {

arg_t const* ps_args(void) { return PS(ps_args)(); }
// A sphinxbase function: a lookup on the pocketsphinx handle also searches the libraries it
// depends on.
cmd_ln_t* cmd_ln_parse_r(cmd_ln_t* inout, arg_t const* defn, int32 argc, char* argv[], int32 strict) {
  return PS(cmd_ln_parse_r)(inout, defn, argc, argv, strict);
}
int cmd_ln_free_r(cmd_ln_t* cmdln) { return PS(cmd_ln_free_r)(cmdln); }
ps_decoder_t* ps_init(cmd_ln_t* config) { return PS(ps_init)(config); }
int ps_free(ps_decoder_t* ps) { return PS(ps_free)(ps); }
char* ps_lookup_word(ps_decoder_t* ps, const char* word) { return PS(ps_lookup_word)(ps, word); }
int ps_add_word(ps_decoder_t* ps, char const* word, char const* phones, int update) {
  return PS(ps_add_word)(ps, word, phones, update);
}
int ps_set_jsgf_file(ps_decoder_t* ps, const char* name, const char* path) {
  return PS(ps_set_jsgf_file)(ps, name, path);
}
int ps_set_search(ps_decoder_t* ps, const char* name) { return PS(ps_set_search)(ps, name); }
int ps_start_utt(ps_decoder_t* ps) { return PS(ps_start_utt)(ps); }
// n_samples counts 16-bit samples, not bytes: one second at 16 kHz is 16000.
int ps_process_raw(ps_decoder_t* ps, int16 const* data, size_t n_samples, int no_search, int full_utt) {
  return PS(ps_process_raw)(ps, data, n_samples, no_search, full_utt);
}
int ps_end_utt(ps_decoder_t* ps) { return PS(ps_end_utt)(ps); }
// The text belongs to the decoder and is passed on uncopied, so a caller that keeps it must copy
// it.
char const* ps_get_hyp(ps_decoder_t* ps, int32* out_best_score) { return PS(ps_get_hyp)(ps, out_best_score); }
int32 ps_get_prob(ps_decoder_t* ps) { return PS(ps_get_prob)(ps); }
ps_seg_t* ps_seg_iter(ps_decoder_t* ps) { return PS(ps_seg_iter)(ps); }
// At the last segment the library frees the iterator and returns null, so ps_seg_free is for a
// walk that stops early.
ps_seg_t* ps_seg_next(ps_seg_t* seg) { return PS(ps_seg_next)(seg); }
char const* ps_seg_word(ps_seg_t* seg) { return PS(ps_seg_word)(seg); }
void ps_seg_frames(ps_seg_t* seg, int* out_sf, int* out_ef) { PS(ps_seg_frames)(seg, out_sf, out_ef); }
int32 ps_seg_prob(ps_seg_t* seg, int32* out_ascr, int32* out_lscr, int32* out_lback) {
  return PS(ps_seg_prob)(seg, out_ascr, out_lscr, out_lback);
}
void ps_seg_free(ps_seg_t* seg) { PS(ps_seg_free)(seg); }
logmath_t* ps_get_logmath(ps_decoder_t* ps) { return PS(ps_get_logmath)(ps); }
// logb_p is an integer logarithm in lmath's own base, so lmath must come from the decoder that
// gave the score, through ps_get_logmath.
float64 logmath_log_to_ln(logmath_t* lmath, int logb_p) { return PS(logmath_log_to_ln)(lmath, logb_p); }

}  // extern "C"
