/*
 * Makes test media with ffmpeg and serves it to the timeline as thumbnails and waveforms, while
 * recording what the painting code asks for. The media is kept in a folder under names built from
 * its parameters, so a later run reads it back instead of making it again. The factories load it
 * into memory, after which requests are answered without touching the disk. A paint is expected to
 * call beginFrame, then make its requests, then call endFrame; the counters and the recorded tiles
 * let a test check that order and the requests themselves.
 */
#include "timeline_media_cache.hpp"

#include <cmath>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>

namespace velmor::timeline_ui::testing {

namespace {

// Turns source ticks into seconds when a thumbnail is picked, so it has to agree with the
// timeline's tick rate.
constexpr double kTicksPerSecond = 1'411'200'000.0;

void runFfmpeg(const QStringList& arguments) {
  QProcess process;
  process.start(QStringLiteral("ffmpeg"), QStringList{"-v", "error", "-y"} + arguments);
  // Waits for up to 60 seconds. The wait also fails when ffmpeg cannot be started, in which case
  // the message has no error output after the colon.
  if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
    throw std::runtime_error("ffmpeg failed: " + process.readAllStandardError().toStdString());
  }
}

// `name` in `folder`, made by `make` into a partial path of its own there when missing: programs
// that share the folder never read another's half-made media. The one renamed first stays.
std::filesystem::path madeOnce(const std::filesystem::path& folder, const std::string& name,
                               const std::function<void(const QString&)>& make) {
  namespace fs = std::filesystem;
  const fs::path target = folder / name;
  if (fs::exists(target)) return target;
  fs::create_directories(folder);
  // The partial folder lies inside the target folder, so the rename below stays on one file system
  // and the media appears in one step. Its destructor removes whatever is left, also when make
  // throws.
  QTemporaryDir partial(QString::fromStdString((folder / ("partial-" + name + "-XXXXXX")).string()));
  if (!partial.isValid()) throw std::runtime_error("cannot make a folder in " + folder.string());
  const QString made = partial.filePath(QStringLiteral("made"));
  make(made);
  std::error_code error;
  fs::rename(made.toStdString(), target, error);
  // A failed rename is no error if the target exists by now: another program finished first, and
  // its media, made from the same parameters, is used.
  if (error && !fs::exists(target)) throw std::runtime_error("cannot keep " + target.string() + ": " + error.message());
  return target;
}

}  // namespace

std::unique_ptr<RecordingThumbnails> RecordingThumbnails::fromTestPattern(const std::filesystem::path& folder,
                                                                          int seconds, int fps) {
  const auto frames = madeOnce(
      folder, "frames-" + std::to_string(seconds) + "s-" + std::to_string(fps) + "fps", [&](const QString& made) {
        // ffmpeg does not create the folder for its numbered images, so it has to exist first.
        QDir().mkpath(made);
        runFfmpeg({"-f", "lavfi", "-i",
                   QStringLiteral("testsrc2=size=160x90:rate=%1:duration=%2").arg(fps).arg(seconds),
                   made + "/f%04d.png"});
      });
  const QString dir = QString::fromStdString(frames.string());
  auto cache = std::make_unique<RecordingThumbnails>();
  cache->fps = fps;
  // ffmpeg numbers the images from 1 with four digits, f0001.png onwards. The first number that
  // cannot be loaded ends the list.
  for (int i = 1;; ++i) {
    QImage image(dir + QStringLiteral("/f%1.png").arg(i, 4, 10, QChar('0')));
    if (image.isNull()) break;
    cache->frames.push_back(image.convertToFormat(QImage::Format_ARGB32_Premultiplied));
  }
  if (cache->frames.empty()) throw std::runtime_error("ffmpeg made no frames");
  return cache;
}

void RecordingThumbnails::beginFrame() {
  ++begun;
  current.clear();
}

void RecordingThumbnails::endFrame() {
  ++ended;
  // Kept as a copy, so a test can read the tiles of the last finished frame even after beginFrame
  // has cleared the current ones.
  lastFrame = current;
}

QImage RecordingThumbnails::imageFor(const timeline::ElementRecord&, std::int64_t sourceTick, double tileWidth,
                                     double tileHeight, std::int64_t sourceSpanTicks, double) {
  // Recorded before the early return, so requests that get no image are seen by the test as well.
  current.push_back({sourceTick, tileWidth, tileHeight, sourceSpanTicks});
  if (frames.empty() || sourceTick < 0) return {};
  // Rounds down to the frame showing at that time: at 25 fps, 1.5 s gives 37.5 and so frame 37.
  // Ticks past the end get the last frame.
  const auto index = static_cast<std::size_t>(static_cast<double>(sourceTick) / kTicksPerSecond * fps);
  return frames[std::min(index, frames.size() - 1)];
}

TimelineWaveform waveformOf(const std::vector<float>& samples, double sampleRate,
                            const std::vector<std::int64_t>& bucketSizes) {
  TimelineWaveform waveform;
  waveform.sampleRate = sampleRate;
  waveform.frameCount = static_cast<std::int64_t>(samples.size());
  std::vector<TimelineWaveformLevel> levels;
  for (const std::int64_t size : bucketSizes) {
    TimelineWaveformLevel level;
    level.samplesPerBucket = size;
    std::vector<float> channel;
    // Each bucket becomes three floats: lowest, highest and root mean square. With 1000 samples
    // and a size of 256 there are four buckets, the last with 232 samples, which is why the mean
    // divides by end - start. Sizes must be positive, or start would never advance.
    for (std::size_t start = 0; start < samples.size(); start += static_cast<std::size_t>(size)) {
      // Starting both at zero keeps the silent line within each bucket's range: samples from 0.2
      // to 0.5 give a low of 0, not 0.2.
      float low = 0;
      float high = 0;
      double square = 0;
      const std::size_t end = std::min(samples.size(), start + static_cast<std::size_t>(size));
      for (std::size_t i = start; i < end; ++i) {
        low = std::min(low, samples[i]);
        high = std::max(high, samples[i]);
        square += static_cast<double>(samples[i]) * samples[i];
      }
      channel.push_back(low);
      channel.push_back(high);
      channel.push_back(static_cast<float>(std::sqrt(square / static_cast<double>(end - start))));
    }
    level.channels.push_back(std::move(channel));
    levels.push_back(std::move(level));
  }
  waveform.levels = std::make_shared<const std::vector<TimelineWaveformLevel>>(std::move(levels));
  return waveform;
}

std::unique_ptr<RecordingWaveforms> RecordingWaveforms::fromSine(const std::filesystem::path& folder, int seconds,
                                                                 double amplitude) {
  // ffmpeg's sine source has an amplitude of 1/8, so the gain is eight times the wanted one: 0.5
  // needs a volume of 4. The volume is part of the file name, so each amplitude gets a file of its
  // own.
  const QString volume = QStringLiteral("%1").arg(amplitude * 8);
  const auto sine = madeOnce(
      folder, "sine-" + std::to_string(seconds) + "s-volume-" + volume.toStdString() + ".f32",
      [&](const QString& made) {
        runFfmpeg({"-f", "lavfi", "-i", QStringLiteral("sine=frequency=440:sample_rate=48000:duration=%1").arg(seconds),
                   "-af", QStringLiteral("volume=%1").arg(volume), "-f", "f32le", "-ac", "1", made});
      });
  QFile file(QString::fromStdString(sine.string()));
  if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("no samples");
  const QByteArray bytes = file.readAll();
  std::vector<float> samples(static_cast<std::size_t>(bytes.size()) / sizeof(float));
  // The file is bare 32-bit little-endian floats without a header, so on a little-endian machine
  // the bytes can be copied as they are.
  std::memcpy(samples.data(), bytes.constData(), samples.size() * sizeof(float));
  auto cache = std::make_unique<RecordingWaveforms>();
  // Each level is computed from the samples themselves and covers four times as many per bucket as
  // the one before. One second at 48000 gives 188 buckets in the finest level.
  cache->waveform = std::make_shared<TimelineWaveform>(waveformOf(samples, 48000, {256, 1024, 4096, 16384}));
  return cache;
}

void RecordingWaveforms::beginFrame() { ++begun; }
void RecordingWaveforms::endFrame() { ++ended; }

std::shared_ptr<const TimelineWaveform> RecordingWaveforms::waveformFor(const timeline::ElementRecord&) {
  // Counts every request, while each element gets the same shared waveform, whatever its source
  // is.
  ++requests;
  return waveform;
}

}  // namespace velmor::timeline_ui::testing
