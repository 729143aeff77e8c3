// Still images of the source preview: the engine's thumbnail, or the file decoded here.

#include <algorithm>
#include <cmath>

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QUrl>

#include <velmor_preview/source_preview_controller.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::preview {

namespace {

// The longest side of an image decoded here, in pixels; the thumbnail request below asks for the
// same bound.
constexpr int kLongestSide = 2048;

std::vector<std::uint8_t> bytesOf(const QByteArray& data) {
  return std::vector<std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.constData()),
                                   reinterpret_cast<const std::uint8_t*>(data.constData()) + data.size());
}

// Width / height of the first frame of encoded bytes; the decoded frame is dropped at once.
double thumbnailAspect(const std::vector<std::uint8_t>& data) {
  // fromRawData() does not copy, so `data` must outlive the buffer and reader, which it does as a
  // reference parameter.
  QByteArray bytes =
      QByteArray::fromRawData(reinterpret_cast<const char*>(data.data()), static_cast<qsizetype>(data.size()));
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  const QImage frame = reader.read();
  // The height check also protects the division below.
  if (frame.isNull() || frame.height() <= 0) throw timeline::StateFailure("Could not decode image");
  return static_cast<double>(frame.width()) / static_cast<double>(frame.height());
}

// The file's header first: its declared size must fit the decoder's allocation limit; then the
// first frame decoded at most 2048 on its longer side and encoded as PNG.
StillImage decodeFile(const QString& path) {
  QImageReader reader(path);
  // Reads the size without decoding the pixels. A format that cannot tell its size gives an
  // invalid one and is rejected.
  const QSize full = reader.size();
  if (!full.isValid() || full.isEmpty()) throw timeline::StateFailure("Could not decode image");
  // Qt gives the limit in megabytes, and 0 means that there is none.
  const qint64 limitBytes = static_cast<qint64>(QImageReader::allocationLimit()) * 1024 * 1024;
  // Counts four bytes per pixel in 64 bits, as the product can exceed an int. With a limit of 256,
  // 8192 by 8192 fits exactly and 8193 by 8192 does not.
  if (limitBytes > 0 && static_cast<qint64>(full.width()) * full.height() * 4 > limitBytes) {
    throw timeline::StateFailure("Image is larger than the decoder allows");
  }
  // Capped at 1, so small images are not enlarged. 4096 by 1024 gives 0.5 and becomes 2048 by 512.
  const double scale = std::min(1.0, kLongestSide / static_cast<double>(std::max(full.width(), full.height())));
  const auto side = [scale](int length) {
    // The lower bound matters for very thin images: 10000 by 1 would round to a height of 0, which
    // is no valid size.
    return std::clamp(static_cast<int>(std::lround(length * scale)), 1, kLongestSide);
  };
  // Must be set before read(), so that the frame comes out already scaled.
  reader.setScaledSize(QSize(side(full.width()), side(full.height())));
  const QImage frame = reader.read();
  if (frame.isNull()) throw timeline::StateFailure("Could not decode image");
  QByteArray encoded;
  QBuffer output(&encoded);
  output.open(QIODevice::WriteOnly);
  QImageWriter writer(&output, "png");
  if (!writer.write(frame) || encoded.isEmpty()) throw timeline::StateFailure("Could not encode image");
  // The ratio comes from the full size, because rounding distorts the scaled one: 10000 by 1 would
  // give 2048 instead of 10000.
  return StillImage{static_cast<double>(full.width()) / static_cast<double>(full.height()), bytesOf(encoded)};
}

}  // namespace

// Tries the engine's thumbnail first and passes its bytes on unchanged. If that fails in any way,
// including bytes that Qt cannot decode, a local file is decoded here instead.
async::Task<StillImage> loadStillImage(const native_bridge::VelmorRuntime& runtime,
                                       native_bridge::MediaReference media) {
  std::exception_ptr thumbnailFailure;
  try {
    const native_bridge::MediaThumbnail thumbnail = co_await runtime.thumbnail(
        native_bridge::ThumbnailRequest(media, native_bridge::MediaTime::zero(), 2048, 2048));
    if (!thumbnail.data) throw timeline::StateFailure("Could not decode image");
    co_return StillImage{thumbnailAspect(*thumbnail.data), *thumbnail.data};
  } catch (...) {
    thumbnailFailure = std::current_exception();
  }
  const std::optional<std::string_view> scheme = native_bridge::uriScheme(media.uri());
  // Without a local file there is no second way, so the caller gets the thumbnail's error. For a
  // file, an error of decodeFile() takes its place.
  if (!scheme || *scheme != "file") std::rethrow_exception(thumbnailFailure);
  const QUrl url(QString::fromStdString(media.uri()));
  co_return decodeFile(url.toLocalFile());
}

}  // namespace velmor::preview
