// The vocal separation sub-worker: 44,100 Hz stereo float frames on its input, the two RF64
// stems in the folder it is given; "progress <frames>" lines while it runs, "done <frames>" last.

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string_view>
#include <unistd.h>
#include <vector>

#include <velmor_processing_worker/mid_side_separator.hpp>
#include <velmor_processing_worker/rf64_writer.hpp>

namespace {

namespace pw = velmor::processing_worker;

int separate(const std::filesystem::path& folder) {
  pw::Rf64Writer vocals(folder / "vocals.wav");
  pw::Rf64Writer instrumental(folder / "instrumental.wav");
  pw::MidSideSeparator separator;
  // Room for 8,192 stereo frames, or 65,536 bytes.
  std::vector<float> input(16'384);
  std::vector<float> vocalOut;
  std::vector<float> instrumentalOut;
  std::size_t carry = 0;  // bytes of a part-read float frame
  long long frames = 0;
  auto lastReport = std::chrono::steady_clock::now();
  for (;;) {
    auto* bytes = reinterpret_cast<char*>(input.data());
    // Reads behind the carried bytes. The carry is at most 7, so the requested size is never zero
    // and a result of 0 means the end of the input.
    const ssize_t got = ::read(0, bytes + carry, input.size() * sizeof(float) - carry);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return 2;
    if (got == 0) break;
    const std::size_t available = carry + static_cast<std::size_t>(got);
    // A stereo frame is two floats, 8 bytes: 3 carried and 100 read make 103, of which 96 are
    // passed on and 7 carried.
    const std::size_t whole = available / 8 * 8;
    // push() appends, so without clearing, earlier frames would be written again.
    vocalOut.clear();
    instrumentalOut.clear();
    separator.push({input.data(), whole / sizeof(float)}, vocalOut, instrumentalOut);
    vocals.write(vocalOut);
    instrumental.write(instrumentalOut);
    frames += static_cast<long long>(whole / 8);
    carry = available - whole;
    // Must follow push(), which still reads the samples that this overwrites.
    std::memmove(bytes, bytes + whole, carry);
    if (std::chrono::steady_clock::now() - lastReport > std::chrono::milliseconds(100)) {
      lastReport = std::chrono::steady_clock::now();
      std::printf("progress %lld\n", frames);
      std::fflush(stdout);
    }
  }
  vocalOut.clear();
  instrumentalOut.clear();
  // The separator's output lags its input by 3,072 frames; this brings out the rest so that the
  // stems match the input's length.
  separator.flush(vocalOut, instrumentalOut);
  vocals.write(vocalOut);
  instrumental.write(instrumentalOut);
  // The sizes go into both headers before "done" is printed, so whoever reads that line finds
  // finished files.
  vocals.finish();
  instrumental.finish();
  std::printf("done %lld\n", frames);
  return std::fflush(stdout) == 0 ? 0 : 2;
}

}  // namespace

// Errors thrown while opening or writing the stems end here as a message on stderr and exit code
// 2.
int main(int argc, char** argv) {
  if (argc != 3 || std::string_view(argv[1]) != "separate") {
    std::fprintf(stderr, "usage: velmor-audio-worker separate <folder>\n");
    return 2;
  }
  try {
    return separate(argv[2]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velmor-audio-worker: %s\n", e.what());
    return 2;
  }
}
