/*
 * Writes interleaved stereo floats to an RF64 file whose length is known only at the end. The
 * constructor puts down a header for zero frames, write appends samples and counts them, and
 * finish goes back to overwrite the header with the real sizes. Without finish the destructor
 * merely closes the file, and the header still says zero frames.
 */
#include <velmor_processing_worker/rf64_writer.hpp>

#include <array>
#include <cstring>
#include <stdexcept>
#include <string>

namespace velmor::processing_worker {
namespace {

struct HeaderBytes {
  std::array<unsigned char, rf64HeaderBytes> bytes{};
  std::size_t at = 0;
  void text(const char* four) {
    std::memcpy(bytes.data() + at, four, 4);
    at += 4;
  }
  // Lowest byte first: 44,100 (0xAC44) in four bytes becomes 44 AC 00 00.
  void little(std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) bytes[at++] = static_cast<unsigned char>(value >> (8 * i));
  }
};

std::array<unsigned char, rf64HeaderBytes> header(std::uint64_t frames) {
  const std::uint64_t dataBytes = frames * 8;
  HeaderBytes h;
  h.text("RF64");
  // All ones in a 32-bit size field sends the reader to the 64-bit sizes in ds64.
  h.little(0xFFFF'FFFFU, 4);
  h.text("WAVE");
  h.text("ds64");
  h.little(28, 4);
  // The RIFF size leaves out the first 8 bytes, which are the tag and the size field itself.
  h.little(rf64HeaderBytes - 8 + dataBytes, 8);  // RIFF size
  h.little(dataBytes, 8);
  h.little(frames, 8);  // sample count
  h.little(0, 4);       // table length
  h.text("fmt ");
  h.little(16, 4);
  h.little(3, 2);  // IEEE float
  h.little(2, 2);
  h.little(44'100, 4);
  h.little(352'800, 4);
  h.little(8, 2);
  h.little(32, 2);
  h.text("fact");
  h.little(4, 4);
  // Saturates at 32 bits; the full count stands in ds64.
  h.little(frames > 0xFFFF'FFFFU ? 0xFFFF'FFFFU : frames, 4);
  h.text("data");
  h.little(0xFFFF'FFFFU, 4);
  return h.bytes;
}

}  // namespace

Rf64Writer::Rf64Writer(const std::filesystem::path& path) : file_(std::fopen(path.c_str(), "wb")) {
  if (file_ == nullptr) throw std::runtime_error("Cannot create " + path.string());
  const auto placeholder = header(0);
  if (std::fwrite(placeholder.data(), 1, placeholder.size(), file_) != placeholder.size()) {
    throw std::runtime_error("Cannot write " + path.string());
  }
}

Rf64Writer::~Rf64Writer() {
  if (file_ != nullptr) std::fclose(file_);
}

void Rf64Writer::write(std::span<const float> interleaved) {
  if (std::fwrite(interleaved.data(), sizeof(float), interleaved.size(), file_) != interleaved.size()) {
    throw std::runtime_error("Cannot write a stem");
  }
  frames_ += interleaved.size() / 2;
}

void Rf64Writer::finish() {
  const auto filled = header(frames_);
  // Closing flushes buffered bytes, so a full disk may show up only there.
  if (std::fseek(file_, 0, SEEK_SET) != 0 || std::fwrite(filled.data(), 1, filled.size(), file_) != filled.size() ||
      std::fclose(file_) != 0) {
    file_ = nullptr;
    throw std::runtime_error("Cannot finish a stem");
  }
  file_ = nullptr;
}

}  // namespace velmor::processing_worker
