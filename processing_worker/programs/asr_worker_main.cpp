// The recognition sub-worker: "velmor-asr-worker <hmm> <lm> <dict>" reads 16 kHz mono 16-bit
// audio on its input, finds speech with an energy detector and recognises each stretch with
// pocketsphinx. It writes "word <startMs> <endMs> <JSON text>" per word, "progress <ms>" while it
// reads, and "done <ms>" last.

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include <pocketsphinx.h>

#include <velmor_base/json.hpp>

namespace {

constexpr int frameSamples = 160;  // 10 ms
// Equals an RMS of about 260 on the 16-bit scale: 32768 * 10^(-42/20).
constexpr double speechDbfs = -42;
// The stretch closes on the 31st quiet frame in a row; a loud frame before that starts the count
// again.
constexpr int hangoverFrames = 30;  // speech continues through pauses shorter than 300 ms
// Up to 100 ms from before the first loud frame is kept, so that a soft word onset is not cut off.
constexpr int leadFrames = 10;

// Frees the decoder before the configuration it was built from; the null checks cover a load that
// failed halfway.
struct Recogniser {
  ps_decoder_t* decoder = nullptr;
  cmd_ln_t* config = nullptr;
  ~Recogniser() {
    if (decoder) ps_free(decoder);
    if (config) cmd_ln_free_r(config);
  }
};

// One stretch of speech starting at `startMs`.
void recognise(Recogniser& r, const std::vector<std::int16_t>& samples, std::int64_t startMs) {
  if (samples.empty()) return;
  ps_start_utt(r.decoder);
  // FALSE leaves the search on, and TRUE says that this one call holds the whole utterance.
  ps_process_raw(r.decoder, samples.data(), samples.size(), FALSE, TRUE);
  ps_end_utt(r.decoder);
  // ps_seg_next frees the iterator when it reaches the end; a loop left early would have to call
  // ps_seg_free.
  for (ps_seg_t* seg = ps_seg_iter(r.decoder); seg != nullptr; seg = ps_seg_next(seg)) {
    std::string word = ps_seg_word(seg);
    // Skips silence and noise entries such as <s>, <sil> or [NOISE].
    if (word.empty() || word[0] == '<' || word[0] == '[') continue;
    // The dictionary marks further pronunciations with a number: "read(2)" becomes "read".
    if (const std::size_t alternative = word.find('('); alternative != std::string::npos) word.resize(alternative);
    int first = 0;
    int last = 0;
    ps_seg_frames(seg, &first, &last);
    // Segment frames are 10 ms long, count from the start of the stretch and include the last one:
    // startMs 500 with frames 12 to 40 gives 620 to 910.
    std::printf("word %lld %lld %s\n", static_cast<long long>(startMs + first * 10),
                static_cast<long long>(startMs + (last + 1) * 10), nlohmann::json(word).dump().c_str());
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: velmor-asr-worker <hmm> <lm> <dict>\n");
    return 2;
  }
  Recogniser r;
  r.config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", argv[1], "-lm", argv[2], "-dict", argv[3], "-logfn",
                         "/dev/null", nullptr);
  if (r.config == nullptr || (r.decoder = ps_init(r.config)) == nullptr) {
    std::fprintf(stderr, "velmor-asr-worker: cannot load the recognition model\n");
    return 3;
  }
  std::vector<std::int16_t> frame(frameSamples);
  std::vector<std::int16_t> speech;
  std::vector<std::int16_t> lead;  // the frames before speech starts
  std::int64_t frames = 0;
  std::int64_t speechStart = 0;
  int quiet = 0;
  bool inSpeech = false;
  std::size_t filled = 0;
  for (;;) {
    auto* bytes = reinterpret_cast<char*>(frame.data());
    // A pipe may return less than asked, even half a sample, so bytes gather until the 320 of a
    // frame are there.
    const ssize_t got = ::read(0, bytes + filled, frameSamples * 2 - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return 2;
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
    if (filled < frameSamples * 2) continue;
    filled = 0;
    double energy = 0;
    for (const std::int16_t s : frame) energy += static_cast<double>(s) * s;
    // The small term keeps the logarithm finite: an all-zero frame gives -120 dB.
    const double dbfs = 10 * std::log10(energy / frameSamples / (32768.0 * 32768.0) + 1e-12);
    const bool loud = dbfs > speechDbfs;
    if (!inSpeech && loud) {
      inSpeech = true;
      quiet = 0;
      // With 50 frames done and 10 in the lead, the stretch starts at (50 - 10) * 10 = 400 ms.
      speechStart = (frames - static_cast<std::int64_t>(lead.size()) / frameSamples) * 10;
      speech = lead;
    }
    if (inSpeech) {
      speech.insert(speech.end(), frame.begin(), frame.end());
      quiet = loud ? 0 : quiet + 1;
      if (quiet > hangoverFrames) {
        recognise(r, speech, speechStart);
        inSpeech = false;
        speech.clear();
      }
    }
    // Appended only after the onset check above; earlier, the first loud frame would enter the
    // speech twice.
    lead.insert(lead.end(), frame.begin(), frame.end());
    if (lead.size() > static_cast<std::size_t>(leadFrames * frameSamples))
      lead.erase(lead.begin(), lead.begin() + frameSamples);
    ++frames;
    if (frames % 500 == 0) {
      std::printf("progress %lld\n", static_cast<long long>(frames * 10));
      std::fflush(stdout);
    }
  }
  // The input may end before enough quiet frames have closed the last stretch.
  if (inSpeech) recognise(r, speech, speechStart);
  // A part frame is not recognised but counts towards the length, at 32 bytes per ms.
  std::printf("done %lld\n", static_cast<long long>(frames * 10 + static_cast<std::int64_t>(filled) / 32));
  return std::fflush(stdout) == 0 ? 0 : 2;
}
