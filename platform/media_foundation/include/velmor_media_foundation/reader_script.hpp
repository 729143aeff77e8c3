#pragma once
// A test script for the source reader: what each ReadSample and each Flush does instead of the
// file's own answer (failed reads, stream ticks, type changes, interlaced or synthetic samples,
// other timestamps). Given as the VELMOR_SOURCE_READER_SCRIPT attribute, or to every new
// asynchronous (synchronous) reader through `script_new_readers` (`script_new_synchronous_readers`); delays, withheld
// answers, events and flushes are the asynchronous reader's. Calls beyond the script's steps behave as the file does.
//
// Delays are measured on the readers' wait clock, so a virtual clock drives them. The script counts
// the calls it has seen and keeps a weak reference to every sample it let through, so a test can
// tell that a late sample was released. Thread-safe: the reader's worker and the test share it.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <velmor_media_foundation/core.hpp>

namespace velmor::mf {

// One ReadSample.
struct ReadStep {
  std::chrono::nanoseconds delay{0};      // the delivery waits this long on the wait clock
  bool deliver = true;                    // false: no OnReadSample at all
  bool empty = false;                     // delivered without sample and without end of stream
  HRESULT status = com::S_OK;             // a failure: delivered as the read's status, no sample
  HRESULT event_status = com::S_OK;       // a failure: OnEvent with this status instead of a read
  std::shared_ptr<MediaType> new_type{};  // becomes the current type; the sample is flagged changed
  std::optional<bool> interlaced{};       // MFSampleExtension_Interlaced on the sample
  std::optional<std::uint32_t> stream{};  // delivered as a sample of this stream instead
  std::optional<std::int64_t> timestamp{};
  bool synthetic = false;  // a sample of zeroed pixels (system memory) instead of the file's next
};

// One Flush.
struct FlushStep {
  HRESULT result = com::S_OK;  // a failure: Flush answers it and nothing is flushed
  bool acknowledge = true;     // false: no OnFlush
};

class ReaderScript : public IUnknown {
 public:
  void add_read(const ReadStep& step, std::size_t times = 1);
  void add_flush(const FlushStep& step);

  // The reader's side: the next step, none once the script has run out.
  [[nodiscard]] std::optional<ReadStep> next_read();
  [[nodiscard]] std::optional<FlushStep> next_flush();
  void delivered(const std::shared_ptr<Sample>& sample);

  // The reader keeps an audio stream's own rate and channel count whatever output type is asked,
  // as a reader without a resampler does.
  void keep_native_audio_format();
  [[nodiscard]] bool keeps_native_audio_format() const;

  [[nodiscard]] std::uint64_t read_calls() const;
  [[nodiscard]] std::uint64_t flush_calls() const;
  // Every sample let through so far, oldest first.
  [[nodiscard]] std::vector<std::weak_ptr<Sample>> delivered_samples() const;

 private:
  mutable std::mutex mutex_;
  std::deque<ReadStep> reads_;
  std::deque<FlushStep> flushes_;
  bool keep_native_audio_format_ = false;
  std::uint64_t read_calls_ = 0;
  std::uint64_t flush_calls_ = 0;
  std::vector<std::weak_ptr<Sample>> delivered_;
};

// Test hook: every asynchronous reader created while set, and given no script of its own, follows
// `script` (null clears).
void script_new_readers(std::shared_ptr<ReaderScript> script);
[[nodiscard]] std::shared_ptr<ReaderScript> scripted_readers();
// The same for synchronous readers, which a caller opens without attributes of its own.
void script_new_synchronous_readers(std::shared_ptr<ReaderScript> script);
[[nodiscard]] std::shared_ptr<ReaderScript> scripted_synchronous_readers();

// Test hook: every synchronous reader opened while it lives follows `script`.
class ScriptedSynchronousReaders {
 public:
  explicit ScriptedSynchronousReaders(std::shared_ptr<ReaderScript> script) {
    script_new_synchronous_readers(std::move(script));
  }
  ~ScriptedSynchronousReaders() { script_new_synchronous_readers(nullptr); }
  ScriptedSynchronousReaders(const ScriptedSynchronousReaders&) = delete;
  ScriptedSynchronousReaders& operator=(const ScriptedSynchronousReaders&) = delete;
};

}  // namespace velmor::mf
