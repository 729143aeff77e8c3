/*
 * Computes SHA-256 digests as lowercase hexadecimal, draws random version 4 UUIDs and encodes
 * bytes as URL-safe base64. The one-shot, whole-file and piecewise digests share the same helpers:
 * start a context, feed it, then finish it into text. UUID bytes come from a pool kept per thread,
 * so threads share only the fork counter, which tells a pool that its bytes were copied from a
 * parent process. OpenSSL failures surface as std::runtime_error, file failures as
 * std::filesystem::filesystem_error.
 */
#include <velmor_project/digest.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <stdexcept>
#include <sys/random.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include <openssl/evp.h>
#include <uuid/uuid.h>

#include <velmor_project/sha256.hpp>

namespace velmor::project {

namespace {

struct DigestContextFree {
  void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextFree>;

DigestContext startDigest() {
  DigestContext context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 is not available");
  }
  return context;
}

void update(EVP_MD_CTX* context, const void* data, std::size_t size) {
  if (EVP_DigestUpdate(context, data, size) != 1) throw std::runtime_error("SHA-256 update failed");
}

// Finishing ends the context: it takes no more data until it is initialised again. The buffer has
// room for OpenSSL's largest digest, but length is 32 for SHA-256, which gives 64 characters.
std::string finishHex(EVP_MD_CTX* context) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context, digest.data(), &length) != 1) throw std::runtime_error("SHA-256 failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    text.push_back(kHex[digest[i] >> 4]);
    text.push_back(kHex[digest[i] & 0xf]);
  }
  return text;
}

}  // namespace

namespace {

// Bumped in a forked child, whose copy of the parent's pools must not hand out the parent's ids.
std::atomic<unsigned> forkGeneration{0};

// pthread_atfork adds a handler at each call, so call_once keeps it to one registration per
// process. Only the child callback is set; the parent's pools stay valid after a fork.
void registerForkHandler() {
  static std::once_flag once;
  std::call_once(once, [] { ::pthread_atfork(nullptr, nullptr, [] { forkGeneration.fetch_add(1); }); });
}

// Random bytes for v4 ids drawn from the kernel 4 KiB (256 ids) a call, where libuuid makes six
// system calls for every id.
class UuidEntropyPool {
 public:
  // Copies out the next 16 unused bytes, refilling first when fewer remain. The last id of a fill
  // starts at 4080 and ends exactly at 4096, so it still fits. False means the kernel gave no
  // bytes and out is untouched.
  bool take(std::array<unsigned char, 16>& out) {
    const unsigned generation = forkGeneration.load(std::memory_order_relaxed);
    if (generation != generation_) {
      // Marks the inherited bytes as used up, which forces a refill below.
      next_ = bytes_.size();
      generation_ = generation;
    }
    if (next_ + out.size() > bytes_.size() && !refill()) return false;
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(next_), out.size(), out.begin());
    next_ += out.size();
    return true;
  }

 private:
  bool refill() {
    std::size_t filled = 0;
    while (filled < bytes_.size()) {
      // May return fewer bytes than asked or be interrupted by a signal, hence the loop.
      const ssize_t got = ::getrandom(bytes_.data() + filled, bytes_.size() - filled, 0);
      if (got < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      filled += static_cast<std::size_t>(got);
    }
    // Moves only after a complete fill; after a failure the pool still counts as empty and the
    // next take tries again.
    next_ = 0;
    return true;
  }

  std::array<unsigned char, 4096> bytes_{};
  std::size_t next_ = bytes_.size();
  unsigned generation_ = forkGeneration.load();
};

}  // namespace

std::string randomUuidV4() {
  registerForkHandler();
  thread_local UuidEntropyPool pool;
  std::array<unsigned char, 16> raw{};
  if (!pool.take(raw)) {
    // No kernel entropy call: libuuid's own sources.
    uuid_generate_random(raw.data());
  }
  // Sets the version and variant bits that mark a random UUID: 0xab in byte 6 becomes 0x4b, 0xff
  // in byte 8 becomes 0xbf.
  raw[6] = static_cast<unsigned char>((raw[6] & 0x0f) | 0x40);
  raw[8] = static_cast<unsigned char>((raw[8] & 0x3f) | 0x80);
  // 36 characters plus the terminating null that libuuid writes.
  std::array<char, 37> text{};
  uuid_unparse_lower(raw.data(), text.data());
  return std::string(text.data(), 36);
}

std::string sha256Hex(std::string_view bytes) {
  const DigestContext context = startDigest();
  update(context.get(), bytes.data(), bytes.size());
  return finishHex(context.get());
}

std::string sha256FileHex(const std::filesystem::path& file) { return sha256FileHex(file, std::size_t{1} << 16); }

struct Sha256::Context {
  DigestContext digest = startDigest();
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
// Defined here because unique_ptr needs the complete Context to delete it.
Sha256::~Sha256() = default;

// The project:: qualifier reaches the free function; the bare name would find this member.
void Sha256::update(const void* data, std::size_t size) { project::update(context_->digest.get(), data, size); }

std::string Sha256::finishHex() {
  std::string text = project::finishHex(context_->digest.get());
  context_->digest = startDigest();
  return text;
}

std::string sha256FileHex(const std::filesystem::path& file, std::size_t chunkBytes) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    throw std::filesystem::filesystem_error("Cannot read file", file, std::error_code(errno, std::generic_category()));
  }
  const DigestContext context = startDigest();
  // At least one byte, since a zero-sized read returns 0 and would pass for the end of the file.
  std::vector<char> buffer(std::max<std::size_t>(chunkBytes, 1));
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // Saved first because close may overwrite errno.
      const int error = errno;
      ::close(fd);
      throw std::filesystem::filesystem_error("Cannot read file", file,
                                              std::error_code(error, std::generic_category()));
    }
    if (got == 0) break;
    update(context.get(), buffer.data(), static_cast<std::size_t>(got));
  }
  ::close(fd);
  return finishHex(context.get());
}

// Keeps the '=' padding, so the length is a multiple of four: "M" gives "TQ==" and "Ma" gives
// "TWE=". Empty input gives empty text.
std::string base64Url(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts keep bytes above 0x7f from being sign-extended into the other bits where char is
    // signed.
    const auto n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                   static_cast<unsigned char>(bytes[i + 2]);
    text.push_back(kAlphabet[(n >> 18) & 63]);
    text.push_back(kAlphabet[(n >> 12) & 63]);
    text.push_back(kAlphabet[(n >> 6) & 63]);
    text.push_back(kAlphabet[n & 63]);
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    auto n = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    text.push_back(kAlphabet[(n >> 18) & 63]);
    text.push_back(kAlphabet[(n >> 12) & 63]);
    text.push_back(rest == 2 ? kAlphabet[(n >> 6) & 63] : '=');
    text.push_back('=');
  }
  return text;
}

}  // namespace velmor::project
