/*
 * Implements the attribute stores, media buffers, samples and start-up count that the rest of the
 * platform layer builds on. Attribute values live in one map from GUID to a typed value; typed
 * setters funnel into one private set, and typed getters into one private template that checks the
 * stored type. A sample owns an ordered list of shared buffers, which can be joined into one.
 * Start-up and shutdown move a process-wide count under a mutex, and either call can be made to
 * fail once through an atomic hook.
 */
#include <velmor_media_foundation/core.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <mutex>

namespace velmor::mf {
namespace {

// Guards startup_count; the two failure hooks are atomics and are read outside this lock.
std::mutex startup_mutex;
std::uint32_t startup_count = 0;
// One-shot: the next MFStartup swaps S_OK back in as it reads the code, so the call after it
// behaves normally.
std::atomic<HRESULT> next_startup_failure{com::S_OK};
std::atomic<HRESULT> next_shutdown_failure{com::S_OK};

// Splits a packed 64-bit attribute into its high half, then its low half. An absent key or a value
// of another type passes on GetUINT64's error.
Result<UINT32Pair> get_pair(const Attributes& a, const GUID& key) {
  auto packed = a.GetUINT64(key);
  if (!packed) return std::unexpected(packed.error());
  return UINT32Pair{static_cast<std::uint32_t>(*packed >> 32), static_cast<std::uint32_t>(*packed)};
}

}  // namespace

Attributes::Attributes() = default;
Attributes::Attributes(const Attributes&) = default;
Attributes::Attributes(Attributes&&) noexcept = default;
Attributes& Attributes::operator=(const Attributes&) = default;
Attributes& Attributes::operator=(Attributes&&) noexcept = default;
Attributes::~Attributes() = default;

// Tells an absent key from one that holds another type. There is no numeric conversion: a value
// stored by SetUINT32 answers MF_E_INVALIDTYPE to GetUINT64. The result is a copy, so later
// changes to the store don't reach it.
template <class T>
Result<T> Attributes::get(const GUID& key) const {
  auto found = items_.find(key);
  if (found == items_.end()) return std::unexpected(com::MF_E_ATTRIBUTENOTFOUND);
  if (const T* value = std::get_if<T>(&found->second)) return *value;
  return std::unexpected(com::MF_E_INVALIDTYPE);
}

// Overwrites whatever the key held, even a value of a different type.
HRESULT Attributes::set(const GUID& key, PropValue v) {
  items_.insert_or_assign(key, std::move(v));
  return com::S_OK;
}

Result<std::uint32_t> Attributes::GetUINT32(const GUID& key) const { return get<std::uint32_t>(key); }
Result<std::uint64_t> Attributes::GetUINT64(const GUID& key) const { return get<std::uint64_t>(key); }
Result<double> Attributes::GetDouble(const GUID& key) const { return get<double>(key); }
Result<GUID> Attributes::GetGUID(const GUID& key) const { return get<GUID>(key); }
Result<std::string> Attributes::GetString(const GUID& key) const { return get<std::string>(key); }

Result<std::vector<std::uint8_t>> Attributes::GetAllocatedBlob(const GUID& key) const {
  return get<std::vector<std::uint8_t>>(key);
}

Result<std::shared_ptr<IUnknown>> Attributes::GetUnknown(const GUID& key) const {
  return get<std::shared_ptr<IUnknown>>(key);
}

bool Attributes::HasItem(const GUID& key) const { return items_.contains(key); }

HRESULT Attributes::SetUINT32(const GUID& key, std::uint32_t v) { return set(key, v); }
HRESULT Attributes::SetUINT64(const GUID& key, std::uint64_t v) { return set(key, v); }
HRESULT Attributes::SetDouble(const GUID& key, double v) { return set(key, v); }
HRESULT Attributes::SetGUID(const GUID& key, const GUID& v) { return set(key, v); }
HRESULT Attributes::SetString(const GUID& key, std::string v) { return set(key, std::move(v)); }

HRESULT Attributes::SetBlob(const GUID& key, std::span<const std::uint8_t> v) {
  return set(key, std::vector<std::uint8_t>(v.begin(), v.end()));
}

HRESULT Attributes::SetUnknown(const GUID& key, std::shared_ptr<IUnknown> v) { return set(key, std::move(v)); }
HRESULT Attributes::SetItem(const GUID& key, PropValue v) { return set(key, std::move(v)); }

// Deleting an absent key also succeeds.
HRESULT Attributes::DeleteItem(const GUID& key) {
  items_.erase(key);
  return com::S_OK;
}

HRESULT Attributes::DeleteAllItems() {
  items_.clear();
  return com::S_OK;
}

std::uint32_t Attributes::GetCount() const noexcept { return static_cast<std::uint32_t>(items_.size()); }

// Replaces the destination's whole content rather than merging into it. Object values are shared
// pointers, so both stores then refer to the same objects.
HRESULT Attributes::CopyAllItems(Attributes& dest) const {
  dest.items_ = items_;
  return com::S_OK;
}

Result<std::uint32_t> Attributes::GetBlobSize(const GUID& key) const {
  auto blob = get<std::vector<std::uint8_t>>(key);
  if (!blob) return std::unexpected(blob.error());
  return static_cast<std::uint32_t>(blob->size());
}

// The size is checked before anything is copied, so a failure leaves `out` untouched. A larger
// `out` keeps its old bytes past the blob; GetBlobSize tells how many are valid.
HRESULT Attributes::GetBlob(const GUID& key, std::span<std::uint8_t> out) const {
  auto found = items_.find(key);
  if (found == items_.end()) return com::MF_E_ATTRIBUTENOTFOUND;
  const auto* blob = std::get_if<std::vector<std::uint8_t>>(&found->second);
  if (blob == nullptr) return com::MF_E_INVALIDTYPE;
  if (blob->size() > out.size()) return com::MF_E_BUFFERTOOSMALL;
  std::copy(blob->begin(), blob->end(), out.begin());
  return com::S_OK;
}

// Returns the value whatever its type, so the only failure is an absent key.
Result<PropValue> Attributes::GetItem(const GUID& key) const {
  auto found = items_.find(key);
  if (found == items_.end()) return std::unexpected(com::MF_E_ATTRIBUTENOTFOUND);
  return found->second;
}

// The size argument is ignored; the store starts empty.
std::shared_ptr<Attributes> MFCreateAttributes(std::uint32_t) { return std::make_shared<Attributes>(); }

// Width goes in the high 32 bits and height in the low: 1920 × 1080 is stored as
// 0x0000078000000438. The widening before the shift keeps the width from being lost.
HRESULT MFSetAttributeSize(Attributes& a, const GUID& key, std::uint32_t width, std::uint32_t height) {
  return a.SetUINT64(key, std::uint64_t{width} << 32 | height);
}
HRESULT MFSetAttributeRatio(Attributes& a, const GUID& key, std::uint32_t numerator, std::uint32_t denominator) {
  return a.SetUINT64(key, std::uint64_t{numerator} << 32 | denominator);
}
Result<UINT32Pair> MFGetAttributeSize(const Attributes& a, const GUID& key) { return get_pair(a, key); }
Result<UINT32Pair> MFGetAttributeRatio(const Attributes& a, const GUID& key) { return get_pair(a, key); }

Result<std::shared_ptr<MediaType>> MFCreateMediaType() { return std::make_shared<MediaType>(); }

// Rounds each row up to a multiple of 4 bytes: 5 pixels at 3 bytes are 15 bytes, giving a stride
// of 16. The arithmetic is 64-bit, so a huge width is refused below instead of wrapping.
Result<std::int32_t> MFGetStrideForBitmapInfoHeader(std::uint32_t format, std::uint32_t width) {
  std::uint64_t bytes_per_pixel = 0;
  switch (format) {
    case 21:  // A8R8G8B8
    case 22:  // X8R8G8B8
      bytes_per_pixel = 4;
      break;
    case 20:  // R8G8B8
      bytes_per_pixel = 3;
      break;
    default:
      return std::unexpected(com::E_INVALIDARG);
  }
  // Rows of a bitmap are padded to 4 bytes.
  const std::uint64_t stride = (width * bytes_per_pixel + 3) / 4 * 4;
  // At 4 bytes per pixel, a width of 536870912 gives 2^31, the first stride that no longer fits.
  if (stride > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
    return std::unexpected(com::E_INVALIDARG);
  return static_cast<std::int32_t>(stride);
}

// The lock is a flag, not a count: after two Locks the first Unlock releases the buffer and a
// second one fails.
Result<LockedBuffer> MediaBuffer::Lock() {
  locked_ = true;
  return LockedBuffer{bytes_.data(), GetMaxLength(), current_};
}

HRESULT MediaBuffer::Unlock() {
  if (!locked_) return com::MF_E_INVALIDREQUEST;
  locked_ = false;
  return com::S_OK;
}

// A length beyond the capacity is refused and the previous length stays.
HRESULT MediaBuffer::SetCurrentLength(std::uint32_t length) {
  if (length > GetMaxLength()) return com::E_INVALIDARG;
  current_ = length;
  return com::S_OK;
}

Result<std::shared_ptr<MediaBuffer>> MFCreateMemoryBuffer(std::uint32_t max_length) {
  return std::make_shared<MediaBuffer>(max_length);
}

// Null is refused here because the length and joining loops dereference each buffer unchecked.
HRESULT Sample::AddBuffer(std::shared_ptr<MediaBuffer> buffer) {
  if (buffer == nullptr) return com::E_POINTER;
  buffers_.push_back(std::move(buffer));
  return com::S_OK;
}

Result<std::shared_ptr<MediaBuffer>> Sample::GetBufferByIndex(std::uint32_t index) const {
  if (index >= buffers_.size()) return std::unexpected(com::E_INVALIDARG);
  return buffers_[index];
}

// Sums the bytes in use, not the capacities, in 64 bits so that the overflow test sees the true
// total.
Result<std::uint32_t> Sample::GetTotalLength() const {
  std::uint64_t total = 0;
  for (const auto& b : buffers_) total += b->GetCurrentLength();
  if (total > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(com::E_OUTOFMEMORY);
  return static_cast<std::uint32_t>(total);
}

// A single buffer is returned as it is, without a copy. Several are copied in order into a new
// one: lengths 100 and 50 land at offsets 0 and 100, for a total of 150.
Result<std::shared_ptr<MediaBuffer>> Sample::ConvertToContiguousBuffer() {
  if (buffers_.empty()) return std::unexpected(com::E_UNEXPECTED);
  if (buffers_.size() == 1) return buffers_.front();
  auto total = GetTotalLength();
  if (!total) return std::unexpected(total.error());
  auto joined = std::make_shared<MediaBuffer>(*total);
  auto out = joined->Lock();
  std::uint32_t at = 0;
  for (const auto& b : buffers_) {
    auto in = b->Lock();
    if (!in) return std::unexpected(in.error());
    // An empty buffer may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (in->current_length > 0) std::memcpy(out->data + at, in->data, in->current_length);
    at += in->current_length;
    (void)b->Unlock();
  }
  (void)joined->Unlock();
  (void)joined->SetCurrentLength(at);
  // The list is replaced only after every copy has succeeded, so an earlier failure leaves the
  // sample's buffers in place.
  buffers_.assign(1, joined);
  return joined;
}

// A time that was never set is an error, distinct from a time of 0.
Result<std::int64_t> Sample::GetSampleTime() const {
  if (!time_) return std::unexpected(com::MF_E_NO_SAMPLE_TIMESTAMP);
  return *time_;
}
Result<std::int64_t> Sample::GetSampleDuration() const {
  if (!duration_) return std::unexpected(com::MF_E_NO_SAMPLE_DURATION);
  return *duration_;
}

Result<std::shared_ptr<Sample>> MFCreateSample() { return std::make_shared<Sample>(); }

// A pending injected failure is answered, and used up, before the version is checked. Neither
// failure raises the count.
HRESULT MFStartup(std::uint32_t version, std::uint32_t) {
  if (auto failure = next_startup_failure.exchange(com::S_OK); com::failed(failure)) return failure;
  if (version != MF_VERSION) return com::MF_E_BAD_STARTUP_VERSION;
  std::lock_guard lock(startup_mutex);
  ++startup_count;
  return com::S_OK;
}

// An injected failure leaves the count alone, so the platform stays started and a further
// MFShutdown is needed to balance the start.
HRESULT MFShutdown() {
  if (auto failure = next_shutdown_failure.exchange(com::S_OK); com::failed(failure)) return failure;
  std::lock_guard lock(startup_mutex);
  // Refusing at zero keeps the unsigned count from wrapping, which would make the platform look
  // started.
  if (startup_count == 0) return com::MF_E_NOT_INITIALIZED;
  --startup_count;
  return com::S_OK;
}

std::uint32_t media_foundation_startup_count() noexcept {
  std::lock_guard lock(startup_mutex);
  return startup_count;
}

// The answer holds only for the moment of the call, since the lock is released before it returns.
HRESULT require_started() noexcept {
  return media_foundation_startup_count() > 0 ? com::S_OK : com::MF_E_PLATFORM_NOT_INITIALIZED;
}

// A later code replaces one still pending, and S_OK cancels it.
void fail_next_startup(HRESULT code) noexcept { next_startup_failure = code; }
void fail_next_shutdown(HRESULT code) noexcept { next_shutdown_failure = code; }

}  // namespace velmor::mf
