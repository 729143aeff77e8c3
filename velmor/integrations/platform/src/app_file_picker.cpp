/*
 * Turns the plug-in's picked entries into media files or a folder path, and reads local sources as
 * chunks. A reader's streams share one worker, and each stream posts its open, read and close work
 * there as jobs. Jobs hold the `LocalSource` by shared pointer, so the descriptor can still be
 * closed after its stream is gone. The end of the content, a failure and `cancel` all lead to the
 * single close task kept in `closing_`.
 */
#include <velmor/integrations/platform/app_file_picker.hpp>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include <kestrune/kestrune.hpp>
#include <kestrune/location_rules.hpp>

#include <velmor_ui_engine/app_channel.hpp>

namespace velmor::integrations::platform {
namespace {

namespace fs = std::filesystem;

using ui_engine::ChannelError;
using ui_engine::ChannelException;
using ui_engine::ChannelValue;

[[noreturn]] void unsupportedLocation(const std::string& path) {
  throw ChannelException(ChannelError{"unsupported_location", "Velmor requires a local file system path.",
                                      ChannelValue(path), std::nullopt});
}

std::string localPath(const kestrune::PickedEntry& entry) {
  auto path = entry.fileSystemPath();
  if (!path) unsupportedLocation(entry.path);
  return *path;
}

}  // namespace

async::Task<std::vector<ExternalMediaFile>> AppFilePicker::pickFiles(std::vector<std::string> allowedExtensions) const {
  const auto entries = co_await kestrune::Kestrune::pickFiles(std::move(allowedExtensions));
  std::vector<ExternalMediaFile> files;
  if (!entries) co_return files;
  for (const kestrune::PickedEntry& entry : *entries) {
    if (entry.locationKind() == kestrune::KestruneLocationKind::contentUri) {
      files.emplace_back(ContentMediaFile{entry.path, entry.name, entry.metadata.size});
    } else {
      files.emplace_back(LocalMediaFile{localPath(entry)});
    }
  }
  co_return files;
}

async::Task<std::optional<std::string>> AppFilePicker::pickDirectory(
    std::optional<std::string> confirmButtonText, std::optional<std::string> initialDirectory) const {
  const auto entry =
      co_await kestrune::Kestrune::pickDirectory(std::move(confirmButtonText), std::move(initialDirectory));
  if (!entry) co_return std::nullopt;
  co_return localPath(*entry);
}

const providers::Provider<AppFilePicker>& filePickerProvider() {
  // Built on the first call, so it does not depend on the order in which files initialise their
  // statics.
  static const providers::Provider<AppFilePicker> provider("filePickerProvider",
                                                           [](providers::Ref&) { return AppFilePicker{}; });
  return provider;
}

namespace {

// The open file of one stream. Touched on the reader's worker only, one job at a time.
struct LocalSource {
  std::string path;
  int fd = -1;
  // Tells a finished source from one not opened yet, as `fd` is -1 in both cases. Without it a
  // late read would open the file again.
  bool closed = false;

  // Reads `errno`, so it must be called before anything else can change that value.
  [[noreturn]] void fail(const char* operation) const {
    throw fs::filesystem_error(operation, fs::path(path), std::error_code(errno, std::generic_category()));
  }
  // A throw after the descriptor is open leaves it set; `next` catches the failure and its
  // `cancel` closes it.
  void open() {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail("Cannot open media source");
    struct stat status{};
    if (::fstat(fd, &status) != 0) fail("Cannot read media source");
    if (!S_ISREG(status.st_mode)) {
      // The calls before this succeeded, so `errno` is set by hand for `fail` to report: EISDIR
      // for a folder, EINVAL for a device.
      errno = S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
      fail("Media source is not a file");
    }
  }
  // Fills `buffer` up to its size; the bytes read (0 at the end).
  std::size_t fill(MediaChunk& buffer) {
    std::size_t used = 0;
    // One read may give fewer bytes than asked, so the loop goes on until the buffer is full or
    // the content ends. A file of 2.5 MiB gives 1, 1 and 0.5 MiB, then 0.
    while (used < buffer.size()) {
      const ssize_t n = ::read(fd, buffer.data() + used, buffer.size() - used);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail("Cannot read media source");
      if (n == 0) break;
      used += static_cast<std::size_t>(n);
    }
    return used;
  }
  // May run more than once, and also before any open; in that case it only bars a later one.
  void close() noexcept {
    if (fd >= 0) ::close(fd);
    fd = -1;
    closed = true;
  }
};

class LocalMediaSourceStream final : public MediaSourceStream {
 public:
  LocalMediaSourceStream(std::shared_ptr<async::Worker> worker, std::string path)
      : worker_(std::move(worker)), source_(std::make_shared<LocalSource>(LocalSource{std::move(path)})) {}
  ~LocalMediaSourceStream() override {
    // A destructor cannot wait, so the close is posted as a job that owns the source. A valid
    // `closing_` means a close is already on its way.
    if (!closing_.valid()) (void)worker_->call([source = source_] { source->close(); });
  }

  async::Task<std::optional<MediaChunk>> next() override {
    // Must come before the `closing_` check: a failure sets both, and the other order would report
    // later calls as a normal end.
    if (failure_) std::rethrow_exception(failure_);
    if (closing_.valid()) co_return std::nullopt;
    MediaChunk buffer;
    if (!spare_.empty()) {
      buffer = std::move(spare_.back());
      spare_.pop_back();
    }
    auto read = worker_->call([source = source_, buffer = std::move(buffer)]() mutable -> std::optional<MediaChunk> {
      // Reached when reads overlap: a second `next` queued behind the one that found the end gets
      // none too.
      if (source->closed) return std::nullopt;
      if (source->fd < 0) source->open();
      // A recycled chunk keeps its capacity even after a short read, so growing it back to 1 MiB
      // allocates nothing.
      buffer.resize(LocalMediaSourceReader::kChunkBytes);
      const std::size_t used = source->fill(buffer);
      if (used == 0) {
        source->close();
        return std::nullopt;
      }
      buffer.resize(used);
      return std::move(buffer);
    });
    try {
      std::optional<MediaChunk> chunk = co_await read;
      // The job has already closed the file. This sets `closing_`, so later calls answer none
      // without going to the worker.
      if (!chunk) (void)cancel();
      co_return chunk;
    } catch (...) {
      failure_ = std::current_exception();
    }
    (void)cancel();
    std::rethrow_exception(failure_);
  }

  void recycle(MediaChunk chunk) override {
    // Keeps at most two spares. A smaller buffer is dropped because it would have to be
    // reallocated on its next use, while a chunk cut to 0.5 MiB still has its full capacity and is
    // accepted.
    if (spare_.size() < 2 && chunk.capacity() >= LocalMediaSourceReader::kChunkBytes)
      spare_.push_back(std::move(chunk));
  }

  async::SharedFuture<> cancel() override {
    if (!closing_.valid()) closing_ = async::SharedFuture<>::from(closeSource(worker_, source_));
    return closing_;
  }

 private:
  // Static and with parameters by value, so the running task owns what it needs and does not
  // depend on the stream's lifetime.
  static async::Task<void> closeSource(std::shared_ptr<async::Worker> worker, std::shared_ptr<LocalSource> source) {
    auto closed = worker->call([source] { source->close(); });
    co_await closed;
  }

  std::shared_ptr<async::Worker> worker_;
  std::shared_ptr<LocalSource> source_;
  std::vector<MediaChunk> spare_;
  std::exception_ptr failure_;
  async::SharedFuture<> closing_;
};

}  // namespace

// Streams hold the worker too, so one that outlives the reader can go on reading. A slow read in
// one stream delays the others.
LocalMediaSourceReader::LocalMediaSourceReader(async::Executor& executor)
    : worker_(std::make_shared<async::Worker>(executor, "velmor-media-source")) {}

LocalMediaSourceReader::~LocalMediaSourceReader() = default;

std::unique_ptr<MediaSourceStream> LocalMediaSourceReader::openRead(const std::string& uri) {
  // The URI's text is never opened as a path: a file URI gives its local path first.
  const auto path = kestrune::fileSystemPathFor(uri);
  if (!path) unsupportedLocation(uri);
  return std::make_unique<LocalMediaSourceStream>(worker_, *path);
}

}  // namespace velmor::integrations::platform
