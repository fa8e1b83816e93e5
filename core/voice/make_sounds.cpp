// Writes the build's own sounds as 24 kHz mono 16-bit WAVs: the chime voice
// out plays before a clip (a short two-tone bell), and hearing's two earcons,
// "addressed" (one short rising tick) and "error" (a low falling buzz). Run
// by the build; the files land beside kavio-core.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

void put(std::string& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string kind = argc == 3 ? argv[2] : "chime";
  if ((argc != 2 && argc != 3) || (kind != "chime" && kind != "addressed" && kind != "error")) {
    std::fprintf(stderr, "usage: kavio_make_sounds <out.wav> [chime|addressed|error]\n");
    return 2;
  }
  constexpr int rate = 24000;
  const double seconds = kind == "chime" ? 0.45 : kind == "addressed" ? 0.12 : 0.35;
  const double pi = std::acos(-1.0);
  std::vector<std::int16_t> samples(static_cast<std::size_t>(rate * seconds));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double t = static_cast<double>(i) / rate;
    double v;
    if (kind == "chime") {
      const double tone = t < 0.15 ? 880.0 : 1318.5;
      const double start = t < 0.15 ? 0.0 : 0.15;
      const double env = std::exp(-(t - start) * 9.0) * std::min(1.0, (t - start) * 400.0);
      v = 0.35 * env * std::sin(2 * pi * tone * t);
    } else if (kind == "addressed") {
      const double env = std::exp(-t * 30.0) * std::min(1.0, t * 600.0);
      v = 0.3 * env * std::sin(2 * pi * (1760.0 + 1200.0 * t) * t);
    } else {
      const double env = std::exp(-t * 6.0) * std::min(1.0, t * 300.0);
      const double phase = 2 * pi * (220.0 - 80.0 * t) * t;
      v = 0.3 * env * (std::sin(phase) + 0.3 * std::sin(3 * phase));
    }
    samples[i] = static_cast<std::int16_t>(std::lround(std::clamp(v, -1.0, 1.0) * 32767.0));
  }
  std::string out = "RIFF";
  const std::uint32_t data = static_cast<std::uint32_t>(samples.size() * 2);
  put(out, 36 + data, 4);
  out += "WAVEfmt ";
  put(out, 16, 4);
  put(out, 1, 2);
  put(out, 1, 2);
  put(out, rate, 4);
  put(out, rate * 2, 4);
  put(out, 2, 2);
  put(out, 16, 2);
  out += "data";
  put(out, data, 4);
  for (auto s : samples) put(out, static_cast<std::uint16_t>(s), 2);
  std::FILE* f = std::fopen(argv[1], "wb");
  if (!f) return 1;
  const bool ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
  return std::fclose(f) == 0 && ok ? 0 : 1;
}
