/*
 * Creates temporary files and fills them with decoded audio as 16-bit WAV. A new WAV starts with a
 * header for zero frames; samples are written behind it, and the header gets the real count only
 * after decoding and writing have succeeded. A TemporaryFile deletes its path when the last
 * reference goes, and TemporaryFileReleaser moves that deletion to a thread of its own, so the
 * releasing thread normally does not wait for the disk.
 */
#include <velmor_runtime/prepared_wav.hpp>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <random>
#include <unistd.h>

#include "audio_render/file_io.hpp"
#include <velmor_playback_contract/engine_rates.hpp>
#include <velmor_runtime/audio_errors.hpp>
#include <velmor_windows_ffmpeg/audio_interval.hpp>

namespace velmor::runtime {
namespace {

using detail::FileDescriptor;
using detail::last_error;
using detail::write_all;

constexpr int kNameAttempts = 100;
constexpr std::string_view kNameLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Neither overload checks bounds; the caller must keep `at` plus the length inside the header.
void put(std::array<std::byte, kPreparedWavHeaderBytes>& header, std::size_t at, std::string_view tag) {
  for (std::size_t i = 0; i < tag.size(); ++i) header[at + i] = static_cast<std::byte>(tag[i]);
}

// Writes the low byte first, as WAV requires: 48000 is 0xBB80 and becomes 80 BB 00 00 at width 4.
// A smaller width drops the high bytes.
void put(std::array<std::byte, kPreparedWavHeaderBytes>& header, std::size_t at, std::uint32_t value,
         std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) header[at + i] = static_cast<std::byte>((value >> (8 * i)) & 0xff);
}

// One generator per thread, so no lock is needed. Names may repeat; create_temporary_file deals
// with that.
std::string random_letters() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, kNameLetters.size() - 1);
  std::string letters(6, ' ');
  for (char& c : letters) c = kNameLetters[pick(engine)];
  return letters;
}

}  // namespace

std::array<std::byte, kPreparedWavHeaderBytes> prepared_wav_header(std::uint32_t frames) noexcept {
  std::array<std::byte, kPreparedWavHeaderBytes> header{};
  // Four bytes per frame: two channels of 16 bits. The 36 added for the RIFF size covers the
  // header after that size field, so 48000 frames give 192000 and 192036. Above 1073741814 frames
  // the 32-bit sums wrap, so callers have to limit the count.
  const std::uint32_t data = frames * 4;
  put(header, 0, "RIFF");
  put(header, 4, data + 36, 4);
  put(header, 8, "WAVEfmt ");
  put(header, 16, 16, 4);
  put(header, 20, 1, 2);
  put(header, 22, playback_contract::kEngineChannels, 2);
  put(header, 24, playback_contract::kEngineSampleRate, 4);
  put(header, 28, playback_contract::kEngineSampleRate * 4, 4);
  put(header, 32, 4, 2);
  put(header, 34, 16, 2);
  put(header, 36, "data");
  put(header, 40, data, 4);
  return header;
}

TemporaryFile::~TemporaryFile() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove(path_, ignored);
}

// Waits until files already queued are released, because run leaves only when the queue is empty.
TemporaryFileReleaser::~TemporaryFileReleaser() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

// Starts the thread on first use. A file is deleted only if the queue held its last reference; a
// null pointer is ignored.
void TemporaryFileReleaser::release(std::shared_ptr<const TemporaryFile> file) noexcept {
  if (!file) return;
  {
    const std::lock_guard lock(mutex_);
    try {
      if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
      queue_.push_back(std::move(file));
    } catch (...) {
      // No thread or no room: `file` is still ours and goes below, outside the lock.
    }
  }
  wake_.notify_one();
}

void TemporaryFileReleaser::run() {
  (void)pthread_setname_np(pthread_self(), "velmor-file-rel");  // the OS keeps 15 characters
  std::vector<std::shared_ptr<const TemporaryFile>> batch;
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    // An empty queue here means stopping_ woke the thread. While files remain, it goes on even
    // when stopping.
    if (queue_.empty()) return;
    // Takes the whole queue in one step and leaves an empty vector behind, so release can add
    // files while the deletions run.
    batch.swap(queue_);
    lock.unlock();
    batch.clear();  // the deletions, outside the lock
    lock.lock();
  }
}

std::expected<std::shared_ptr<const TemporaryFile>, RuntimeError> create_temporary_file(
    std::string_view prefix, std::string_view suffix, const std::filesystem::path& folder) {
  std::error_code error;
  const std::filesystem::path base = folder.empty() ? std::filesystem::temp_directory_path(error) : folder;
  if (error) return std::unexpected(runtime_error_from_io(error));
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::filesystem::path path = base / (std::string(prefix) + random_letters() + std::string(suffix));
    // O_EXCL makes the existence test and the creation one step, so two processes cannot get the
    // same file. Only a name already taken leads to another attempt; other errors end the search
    // at once.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return std::make_shared<const TemporaryFile>(std::move(path));
    }
    if (errno != EEXIST) return std::unexpected(runtime_error_from_io(last_error()));
  }
  return std::unexpected(failed_runtime_error("too many temporary files exist"));
}

// The zero-frame header makes the file a readable, empty WAV from the start. If writing it fails,
// dropping `file` deletes the file again.
std::expected<std::shared_ptr<const TemporaryFile>, RuntimeError> create_prepared_wav(
    std::string_view prefix, const std::filesystem::path& folder) {
  auto file = create_temporary_file(prefix, ".wav", folder);
  if (!file) return file;
  const FileDescriptor fd(::open((*file)->path().c_str(), O_WRONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(runtime_error_from_io(last_error()));
  if (auto written = write_all(fd.get(), prepared_wav_header(0)))
    return std::unexpected(runtime_error_from_io(written));
  return file;
}

// Without a decoder it opens one and closes it before returning; one passed in stays open and
// belongs to the caller. request.cancel_flag must be set, as it is dereferenced unchecked.
std::expected<void, RuntimeError> write_prepared_wav(const PreparedWavRequest& request, ffmpeg::AudioDecoder* decoder,
                                                     const PreparedWavHooks* hooks) {
  // Never created, never truncated: the owner made the file and may be reading it.
  const FileDescriptor fd(::open(request.destination_path.c_str(), O_WRONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(runtime_error_from_io(last_error()));
  if (::lseek(fd.get(), kPreparedWavHeaderBytes, SEEK_SET) < 0)
    return std::unexpected(runtime_error_from_io(last_error()));

  std::optional<ffmpeg::AudioDecoder> own;
  if (decoder == nullptr) {
    auto opened = ffmpeg::open_audio_decoder(request.source_path, true, request.stream_index);
    if (!opened) return std::unexpected(failed_runtime_error(opened.error()));
    own = std::move(*opened);
    decoder = &*own;
  }
  const std::atomic<bool>& cancel = *request.cancel_flag;
  ffmpeg::WavSink::Writer writer = [&fd](std::span<const std::byte> bytes) { return write_all(fd.get(), bytes); };
  // The hook replaces the path for samples only; the final header still goes to the file.
  if (hooks != nullptr && hooks->write) writer = hooks->write;
  ffmpeg::WavSink sink(cancel, request.gain, std::move(writer),
                       hooks != nullptr ? hooks->max_frames : kPreparedWavMaxFrames);
  auto decoded = ffmpeg::decode_audio_interval(*decoder, request.start, request.end, sink,
                                               ffmpeg::AudioIntervalOptions{.prepared_wav_interrupt = &cancel});
  own.reset();
  if (!decoded) return std::unexpected(failed_runtime_error(decoded.error()));
  // The sink records a write failure or a reached limit itself, so both must be asked for even
  // when decoding reports success.
  if (sink.write_error()) return std::unexpected(runtime_error_from_io(*sink.write_error()));
  if (sink.size_limit_reached())
    return std::unexpected(playback_contract::runtime_error("Prepared audio exceeds WAV size limit"));

  // Written last, so after a failure the old header still stands and does not announce samples
  // that are incomplete.
  if (::lseek(fd.get(), 0, SEEK_SET) < 0) return std::unexpected(runtime_error_from_io(last_error()));
  const auto header = prepared_wav_header(static_cast<std::uint32_t>(sink.frames_written()));
  if (auto written = write_all(fd.get(), header)) return std::unexpected(runtime_error_from_io(written));
  return {};
}

// Sets `done` on failure too, so a waiter must look at failure_text to tell the outcomes apart.
// Both change under one lock, before the wake-up. Without a state object the result is dropped.
void run_ac3_preparation(PreparedWavRequest request) {
  auto result = write_prepared_wav(request);
  if (request.ac3_state == nullptr) return;
  auto guard = request.ac3_state->outcome.lock();
  if (!guard) return;
  (*guard)->done = true;
  (*guard)->failure_text = result ? std::nullopt : std::optional<std::string>(std::move(result.error().message));
  request.ac3_state->changed.notify_all();
}

}  // namespace velmor::runtime
