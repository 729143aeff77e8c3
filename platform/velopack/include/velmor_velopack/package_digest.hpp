#pragma once
// SHA-256 of package bytes, as lower-case hex.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

namespace velmor::velopack {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::byte> bytes);
  // The digest of everything given; the hasher is spent afterwards.
  [[nodiscard]] std::string finish();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

struct FileDigest {
  std::uint64_t size = 0;
  std::string sha256;
};

// Reads the whole file; a failure names the file and the system's text.
[[nodiscard]] std::expected<FileDigest, std::string> digestFile(const std::filesystem::path& file);

}  // namespace velmor::velopack
