#pragma once
// SHA-256 of content that arrives in pieces (a download, a large file read in chunks), in the same
// lowercase hexadecimal form as digest.hpp's.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

namespace velmor::project {

class Sha256 {
 public:
  // std::runtime_error when the digest is not available.
  Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();

  void update(const void* data, std::size_t size);
  // 64 lowercase hexadecimal characters; the digest starts afresh afterwards.
  [[nodiscard]] std::string finishHex();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// The digest of a file's bytes read `chunkBytes` at a time (never held whole);
// std::filesystem::filesystem_error when it cannot be read.
[[nodiscard]] std::string sha256FileHex(const std::filesystem::path& file, std::size_t chunkBytes);

}  // namespace velmor::project
