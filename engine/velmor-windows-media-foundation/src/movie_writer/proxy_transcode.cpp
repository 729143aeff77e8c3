/*
 * Re-encodes a source movie at a requested size into a destination file that must not exist yet.
 * run_proxy_transcode checks the request, starts Media Foundation, resolves both paths and
 * reserves the destination as an empty file. It then encodes through a sink writer for HEVC or
 * through MediaTranscoder otherwise. Copies of a TranscodeJob point at the same atomic cancel flag
 * and progress value, which the caller, the progress handler and the watcher thread share. Until
 * the reservation is committed, leaving the function deletes the destination.
 */
#include <velmor_windows_media_foundation/proxy_transcode.hpp>

#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <fcntl.h>
#include <optional>
#include <pthread.h>
#include <thread>
#include <unistd.h>

#include <velmor_media_foundation/transcoder.hpp>

namespace velmor::windows_media_foundation {
namespace {

constexpr std::uint32_t kMaxProxyDimension = 8192;
// Time between two looks at the flags, and so roughly the longest extra wait when the watcher is
// joined after the transcode ends.
constexpr auto kWatchInterval = std::chrono::milliseconds(10);

using Failure = std::unexpected<TranscodeError>;

bool valid_proxy_dimension(std::uint32_t v) noexcept { return v >= 1 && v <= kMaxProxyDimension && v % 2 == 0; }

TranscodeError cancelled() { return TranscodeError::make(TranscodeError::Kind::Cancelled); }

// The path has to exist, or canonical fails and ec tells why. For that reason final_destination
// resolves the folder and not the file.
std::optional<std::filesystem::path> canonical_form(const std::filesystem::path& path, std::error_code& ec) {
  auto resolved = std::filesystem::canonical(path, ec);
  if (ec) return std::nullopt;
  return std::filesystem::path(strip_verbatim_prefix(resolved.string()));
}

// Creates the folder of `destination` with its ancestors and answers the final path in it.
std::expected<std::filesystem::path, TranscodeError> final_destination(const std::filesystem::path& destination) {
  // A destination such as "clips/" has an empty file name, and "." and ".." name folders, so none
  // of them can become a file.
  const auto name = destination.filename();
  if (name.empty() || name == "." || name == "..")
    return Failure(TranscodeError::make(TranscodeError::Kind::Message, "proxy destination must include a file name"));
  auto folder = destination.parent_path();
  // A bare name such as "proxy.mp4" has an empty parent, which couldn't be resolved below.
  if (folder.empty()) folder = ".";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return Failure(TranscodeError::io_failed(TranscodeStage::ReserveDestination, ec));
  auto canonical_folder = canonical_form(folder, ec);
  if (!canonical_folder) return Failure(TranscodeError::io_failed(TranscodeStage::ReserveDestination, ec));
  return *canonical_folder / name;
}

// Creates `path` as a new, empty file; an existing file is never opened.
std::expected<void, TranscodeError> reserve(const std::filesystem::path& path) {
  // O_CREAT with O_EXCL makes the existence test and the creation one atomic step, so of two jobs
  // with the same destination only one gets the file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (errno == EEXIST) return Failure(TranscodeError::make(TranscodeError::Kind::DestinationExists, path.string()));
    return Failure(
        TranscodeError::io_failed(TranscodeStage::ReserveDestination, std::error_code(errno, std::generic_category())));
  }
  ::close(fd);
  return {};
}

std::expected<std::shared_ptr<mf::StorageFile>, TranscodeError> open_storage_file(const std::filesystem::path& path,
                                                                                  TranscodeStage stage) {
  // Looks up an existing file, which is why the destination must be reserved before it can be
  // opened here.
  auto file = mf::StorageFile::GetFileFromPathAsync(path);
  if (!file) return Failure(TranscodeError::call_failed(stage, com::capture_windows_error(file.error())));
  return std::move(*file);
}

std::expected<void, TranscodeError> transcode_check(com::HRESULT hr, TranscodeStage stage) {
  if (com::failed(hr)) return Failure(TranscodeError::call_failed(stage, com::capture_windows_error(hr)));
  return {};
}

// Without AlwaysReencode the transcoder may pass through a stream that already fits the profile
// instead of encoding it again.
std::expected<void, TranscodeError> configure_proxy_transcoder(mf::MediaTranscoder& transcoder) {
  if (auto done = transcode_check(transcoder.put_AlwaysReencode(true), TranscodeStage::ConfigureProfile); !done)
    return done;
  return transcode_check(transcoder.put_HardwareAccelerationEnabled(true), TranscodeStage::ConfigureProfile);
}

// The progress handler sees a cancellation only when a progress report arrives. This loop also
// catches one while no reports come in.
void watch_transcode_cancellation(const std::shared_ptr<mf::TranscodeOperation>& action, const TranscodeJob& job,
                                  const std::shared_ptr<std::atomic<bool>>& done) {
  while (!done->load()) {
    if (is_transcode_cancelled(job)) {
      (void)action->Cancel();
      return;
    }
    std::this_thread::sleep_for(kWatchInterval);
  }
}

std::optional<std::thread> start_watcher(std::shared_ptr<mf::TranscodeOperation> action, const TranscodeJob& job,
                                         std::shared_ptr<std::atomic<bool>> done) {
  try {
    // The thread gets its own copies of the operation, the job and the done flag, so none of them
    // depends on the caller's variables.
    return std::thread([action = std::move(action), job, done = std::move(done)] {
      // Linux limits a thread name to 16 bytes with its terminator, and a longer one is refused,
      // hence the cut to 15 characters.
      const std::string os_name(kCancellationWatcherThreadName.substr(0, 15));
      pthread_setname_np(pthread_self(), os_name.c_str());
      try {
        watch_transcode_cancellation(action, job, done);
      } catch (...) {
        // A fault in the watcher leaves the transcode to the progress handler's cancellation.
      }
    });
  } catch (const std::system_error&) {
    return std::nullopt;  // the transcode goes on without a watcher
  }
}

std::expected<void, TranscodeError> transcode_with_media_transcoder(const std::filesystem::path& source,
                                                                    const std::filesystem::path& destination,
                                                                    std::uint32_t width, std::uint32_t height,
                                                                    bool include_audio, const TranscodeJob& job) {
  auto source_file = open_storage_file(source, TranscodeStage::OpenSource);
  if (!source_file) return Failure(source_file.error());
  auto destination_file = open_storage_file(destination, TranscodeStage::OpenDestination);
  if (!destination_file) return Failure(destination_file.error());

  // The preset serves as a template: size and video bit rate are replaced below, and the other
  // settings stay as the preset has them.
  auto profile = mf::MediaEncodingProfile::CreateMp4(mf::VideoEncodingQuality::Qvga);
  profile.width = width;
  profile.height = height;
  profile.video_bitrate = proxy_video_bitrate(width, height);
  if (!include_audio) profile.has_audio = false;
  mf::MediaTranscoder transcoder;
  if (auto done = configure_proxy_transcoder(transcoder); !done) return done;

  auto prepared = transcoder.PrepareFileTranscodeAsync(**source_file, **destination_file, profile);
  if (!prepared)
    return Failure(TranscodeError::call_failed(TranscodeStage::Prepare, com::capture_windows_error(prepared.error())));
  // Preparation can succeed as a call and still report that the profile can't be used, so this is
  // checked apart from the error code.
  if (!(*prepared)->CanTranscode())
    return Failure(TranscodeError::profile_rejected(static_cast<std::uint32_t>((*prepared)->FailureReason())));
  if (is_transcode_cancelled(job)) return Failure(cancelled());

  auto action = (*prepared)->TranscodeAsync();
  if (!action)
    return Failure(TranscodeError::call_failed(TranscodeStage::Encode, com::capture_windows_error(action.error())));
  // Reports arrive as percentages and are stored as fractions, so 37.5 becomes 0.375. The clamp
  // keeps values outside 0 to 100 from leaving that range.
  auto installed = (*action)->put_Progress([job](mf::TranscodeOperation& operation, double percent) {
    raise_transcode_progress(job, std::clamp(percent / 100.0, 0.0, 1.0));
    return is_transcode_cancelled(job) ? operation.Cancel() : com::S_OK;
  });
  // The operation is already running at this point, so it is cancelled and waited for before the
  // function returns and the reserved file is removed.
  if (com::failed(installed)) {
    (void)(*action)->Cancel();
    (void)(*action)->Wait();
    return Failure(TranscodeError::call_failed(TranscodeStage::Encode, com::capture_windows_error(installed)));
  }

  auto done = std::make_shared<std::atomic<bool>>(false);
  auto watcher = start_watcher(*action, job, done);
  const auto status = (*action)->Wait();
  // Set once the transcode has ended, so the watcher leaves its loop. The join must follow,
  // because destroying a joinable std::thread terminates the program.
  done->store(true);
  if (watcher) watcher->join();

  // A requested cancellation takes precedence over whatever status or error the operation ended
  // with. A Canceled status that nobody asked for is reported as E_ABORT.
  if (status != mf::AsyncStatus::Completed) {
    if (is_transcode_cancelled(job)) return Failure(cancelled());
    const auto code = status == mf::AsyncStatus::Canceled ? com::E_ABORT : (*action)->ErrorCode();
    return Failure(TranscodeError::call_failed(TranscodeStage::Encode, com::capture_windows_error(code)));
  }
  // A cancellation that arrives after the encoder has finished still counts, and the caller then
  // removes the complete file.
  if (is_transcode_cancelled(job)) return Failure(cancelled());
  raise_transcode_progress(job, 1.0);
  return {};
}

}  // namespace

bool is_transcode_cancelled(const TranscodeJob& job) noexcept { return job.cancelled->load(); }

void cancel_transcode(const TranscodeJob& job) noexcept { job.cancelled->store(true); }

// Progress is kept as the bit pattern of a double in an integer atomic, so each reader and writer
// has to go through bit_cast.
double transcode_progress(const TranscodeJob& job) noexcept { return std::bit_cast<double>(job.progress->load()); }

void raise_transcode_progress(const TranscodeJob& job, double value) noexcept {
  if (std::isnan(value)) return;
  auto stored = job.progress->load();
  // A failed exchange reloads stored with the current value, so the comparison is repeated against
  // what another thread has just written.
  while (std::bit_cast<double>(stored) < value &&
         !job.progress->compare_exchange_weak(stored, std::bit_cast<std::uint64_t>(value))) {}
}

// Turns \\?\C:\a.mp4 into C:\a.mp4 and \\?\UNC\server\share into \\server\share. The UNC form is
// tested first because it also starts with the shorter prefix.
std::string strip_verbatim_prefix(std::string_view path) {
  constexpr std::string_view unc = R"(\\?\UNC\)";
  constexpr std::string_view verbatim = R"(\\?\)";
  if (path.starts_with(unc)) return std::string(R"(\\)") + std::string(path.substr(unc.size()));
  if (path.starts_with(verbatim)) return std::string(path.substr(verbatim.size()));
  return std::string(path);
}

// Runs on each early return of run_proxy_transcode after the reservation. A failed removal is
// ignored, since a destructor has no way to report it.
DestinationReservation::~DestinationReservation() {
  if (committed_) return;
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

std::expected<std::filesystem::path, TranscodeError> run_proxy_transcode(std::string_view source,
                                                                         std::string_view destination, bool hevc,
                                                                         std::uint32_t width, std::uint32_t height,
                                                                         bool include_audio, const TranscodeJob& job) {
  if (!valid_proxy_dimension(width) || !valid_proxy_dimension(height))
    return Failure(TranscodeError::make(TranscodeError::Kind::Message,
                                        "proxy dimensions must be positive even values no greater than 8192"));
  if (is_transcode_cancelled(job)) return Failure(cancelled());
  // Held in a local until the function returns, so it outlives the whole transcode.
  auto runtime = start_media_foundation();
  if (!runtime) return Failure(TranscodeError::from_startup(std::move(runtime.error())));

  std::error_code ec;
  auto canonical_source = canonical_form(std::filesystem::path(source), ec);
  if (!canonical_source) return Failure(TranscodeError::io_failed(TranscodeStage::OpenSource, ec));
  auto final_path = final_destination(std::filesystem::path(destination));
  if (!final_path) return Failure(final_path.error());
  if (auto reserved = reserve(*final_path); !reserved) return Failure(reserved.error());
  // Built only after reserve succeeded. Built any earlier, its destructor would delete a file that
  // was already there.
  DestinationReservation reservation(*final_path);

  auto encoded =
      hevc ? transcode_with_sink_writer(*canonical_source, *final_path, width, height, include_audio, job)
           : transcode_with_media_transcoder(*canonical_source, *final_path, width, height, include_audio, job);
  if (!encoded) return Failure(encoded.error());
  reservation.commit();
  return *final_path;
}

}  // namespace velmor::windows_media_foundation
