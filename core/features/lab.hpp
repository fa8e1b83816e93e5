// The statistics lab: rank correlations in the owner's own daily series.
// Series come from the feature history, evenings at named places (by vault
// alias only) and daily app opens; a fixed list of pairs is tested at lag 0
// and 1 with permutation p-values under one false discovery rate, and each
// surviving (x, y, lag) becomes one `hypotheses` record, written once for
// good (a rejected one is a tombstone). At most one proposal a week is put
// to the owner through the intervention gate.
//
// Everything is deterministic: the permutation test draws from its own
// Fisher-Yates over a Mersenne Twister seeded 0 on every call, so a run is
// reproducible across library versions. No model is called. Functions run
// on the caller's connection; run_lab and decide commit.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "deliver/push.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::features::lab {

inline constexpr const char* SLEEP_Y = "sleep_hours:24h";
inline constexpr const char* HRV_Y = "hrv_trend:7d";
const std::vector<std::string>& BEHAVIOR_X();
const std::vector<std::string>& MOVEMENT_X();
const std::vector<std::string>& LOAD_X();
inline constexpr int DEFAULT_PERMUTATIONS = 500;
inline constexpr int SURFACE_EVERY_DAYS = 7;

// Local day (YYYY-MM-DD) -> value.
using Series = std::map<std::string, double>;
using SeriesSet = std::map<std::string, Series>;

struct Settings {
  int min_n = 14;
  double fdr_alpha = 0.1;
  double min_rho = 0.4;
};
// The `lab` section; a value that does not read is used at its default with
// one standard-error line naming the key.
Settings settings(const nlohmann::ordered_json& cfg);

SeriesSet build_series(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock);

// Average 1-based ranks; ties keep input order and share their mean rank.
std::vector<double> _ranks(const std::vector<double>& values);
// util::ValueError "spearman: xs and ys must be the same length".
double spearman(const std::vector<double>& xs, const std::vector<double>& ys);
double perm_pvalue(const std::vector<double>& xs, const std::vector<double>& ys, int n_perm = DEFAULT_PERMUTATIONS,
                   std::uint32_t seed = 0);
std::vector<double> _bh_adjusted(const std::vector<double>& pvals);

// A draw in [0, bound] from 32-bit outputs of next, the same on every
// platform (the standard distributions are not).
std::uint32_t _bounded(std::uint32_t bound, std::uint32_t (*next)(void*), void* state);

struct Pair {
  std::string x, y;
};
std::vector<Pair> _candidate_pairs(const SeriesSet& series);
std::pair<std::vector<double>, std::vector<double>> _aligned(const Series& x, const Series& y, int lag);
std::string _statement(const std::string& x, const std::string& y, int lag, double rho, int n);

// The oldest proposed hypothesis through the gate, at most once a week;
// true when one was delivered.
bool _maybe_surface(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                    const deliver::Push& push);

// The number of (x, y, lag) tests run. Without a push the channel router
// delivers.
int run_lab(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
            const std::optional<deliver::Push>& push = std::nullopt);

// The owner's verdict ("confirmed" or "rejected"; util::ValueError
// "lab.decide: unsupported verdict '<v>'" otherwise). Only a proposed or
// surfaced hypothesis changes; true when it did. Commits.
bool decide(store::Db& con, std::int64_t hypothesis_id, const std::string& verdict, const util::Clock& clock);

// `hypothesis confirm|reject <id>`: exit code, lines on out and err.
int hypothesis_verdict(store::Db& con, const util::Clock& clock, std::int64_t hypothesis_id, bool confirm,
                       std::ostream& out, std::ostream& err);

}  // namespace kavio::features::lab
