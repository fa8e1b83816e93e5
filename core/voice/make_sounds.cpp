// Writes the chime voice out plays before a clip: a short two-tone bell as a
// 24 kHz mono 16-bit WAV. Run by the build; the file lands beside kavio-core.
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
  if (argc != 2) {
    std::fprintf(stderr, "usage: kavio_make_sounds <chime.wav>\n");
    return 2;
  }
  constexpr int rate = 24000;
  constexpr double seconds = 0.45;
  const double pi = std::acos(-1.0);
  std::vector<std::int16_t> samples(static_cast<std::size_t>(rate * seconds));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double t = static_cast<double>(i) / rate;
    const double tone = t < 0.15 ? 880.0 : 1318.5;
    const double start = t < 0.15 ? 0.0 : 0.15;
    const double env = std::exp(-(t - start) * 9.0) * std::min(1.0, (t - start) * 400.0);
    samples[i] = static_cast<std::int16_t>(std::lround(0.35 * env * std::sin(2 * pi * tone * t) * 32767.0));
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
