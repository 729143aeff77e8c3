#include "shot_png.hpp"

#include <csetjmp>
#include <cstdio>
#include <memory>

#include <png.h>

namespace velmor::screenshots {

namespace {

struct FileCloser {
  void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};

// Rows in libpng's order; a failure inside libpng jumps back here.
bool writeRows(std::FILE* file, const QImage& straight) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png == nullptr ? nullptr : png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, static_cast<png_uint_32>(straight.width()), static_cast<png_uint_32>(straight.height()), 8,
               PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_UP);
  png_set_compression_level(png, 1);
  png_write_info(png, info);
  // QImage::Format_ARGB32 is one 32-bit word a pixel: B, G, R, A in memory on a little-endian
  // machine, A, R, G, B on a big-endian one.
  if constexpr (Q_BYTE_ORDER == Q_LITTLE_ENDIAN) {
    png_set_bgr(png);
  } else {
    png_set_swap_alpha(png);
  }
  for (int y = 0; y < straight.height(); ++y) png_write_row(png, straight.constScanLine(y));
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

bool writePng(const QImage& image, const QString& path) {
  const QImage straight = image.convertToFormat(QImage::Format_ARGB32);
  if (straight.isNull()) return false;
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.toLocal8Bit().constData(), "wb"));
  if (!file) return false;
  const bool written = writeRows(file.get(), straight);
  return std::fclose(file.release()) == 0 && written;
}

}  // namespace velmor::screenshots
