// Recognising the same 16 kHz speech WAV with the recognition sub-worker and with
// pocketsphinx_continuous (its anchor): both as whole processes, model loading included.

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

namespace recognition_bench {
namespace {

namespace fs = std::filesystem;

// Goes unquoted into the shell commands below, so it must hold no spaces or shell characters.
const std::string modelDir = "/usr/share/pocketsphinx/model/en-us";

// Made once, on the first call, and shared by both benchmarks. sox converts to the 16 kHz mono
// 16-bit samples that the sub-worker expects, adds 1 s of silence at the end and repeats the
// result 3 times, so the speech is heard 4 times with pauses between.
const fs::path& speechWav() {
  static const fs::path wav = [] {
    const fs::path folder = fs::temp_directory_path() / "velmor-recognition-bench";
    fs::create_directories(folder);
    const fs::path speech = folder / "speech.wav";
    // Stands in single quotes on the shell line, so an apostrophe in it would break the command.
    const std::string text =
        "the quick brown fox jumps over the lazy dog. this is a test of speech recognition. "
        "we record a sentence, pause for a moment, and then say another sentence.";
    const std::string command = "espeak-ng -s 140 -w '" + (folder / "raw.wav").string() + "' '" + text + "' && sox '" +
                                (folder / "raw.wav").string() + "' -r 16000 -c 1 -b 16 '" + speech.string() +
                                "' pad 0 1 repeat 3";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("cannot make the speech");
    return speech;
  }();
  return wav;
}

// A non-zero status throws, so that a program that fails early is not timed as a fast one.
void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// Building the command also makes the WAV if needed, which keeps that work out of the timed loop.
void BM_RecognitionSubWorker(benchmark::State& state) {
  const std::string command = "'" + std::string(VELMOR_ASR_WORKER) + "' " + modelDir + "/en-us " + modelDir +
                              "/en-us.lm.bin " + modelDir + "/cmudict-en-us.dict < '" + speechWav().string() +
                              "' > /dev/null";
  for (auto _ : state) run(command);
}
BENCHMARK(BM_RecognitionSubWorker)->Unit(benchmark::kMillisecond)->UseRealTime();

// Takes the same acoustic model, language model and dictionary as the sub-worker, so the two times
// differ by the programs alone.
void BM_AnchorPocketsphinxContinuous(benchmark::State& state) {
  const std::string command = "pocketsphinx_continuous -infile '" + speechWav().string() + "' -hmm " + modelDir +
                              "/en-us -lm " + modelDir + "/en-us.lm.bin -dict " + modelDir +
                              "/cmudict-en-us.dict -logfn /dev/null > /dev/null";
  for (auto _ : state) run(command);
}
BENCHMARK(BM_AnchorPocketsphinxContinuous)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace recognition_bench
