/*
 * Gives the keys of processing runs their text and their hashes. The text forms show each field of
 * a target, with "null" for an absent one, and the hashes mix the same fields one after another.
 */
#include <velmor/features/media/processing_targets.hpp>

#include <fmt/format.h>

namespace velmor::features::media {

// Prints the address alone and never follows it, so the session may already be gone.
std::ostream& operator<<(std::ostream& out, const TimelineSessionKey& key) {
  return out << static_cast<const void*>(key.address);
}

namespace detail {
namespace {

// The running seed feeds into each step, so the order of the fields counts and swapping two ids
// changes the result.
void mix(std::size_t& seed, std::size_t value) noexcept {
  seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

std::string optionalText(const std::optional<std::string>& text) { return text ? *text : "null"; }

}  // namespace

std::string TranscriptionClipTarget::toString() const {
  return fmt::format("TranscriptionClipTarget(sequence: {}, clipId: {}, mediaId: {}, name: {}, audioStream: {})",
                     sequence.value(), optionalText(clipId), mediaId, optionalText(name), audioStream);
}

std::string BackgroundRemovalClipTarget::toString() const {
  return fmt::format("BackgroundRemovalClipTarget(sequence: {}, clipId: {}, mediaId: {}, name: {})", sequence.value(),
                     clipId, mediaId, name);
}

std::size_t hashOf(const TranscriptionClipTarget& target) noexcept {
  std::size_t seed = 0x7a4c;
  mix(seed, target.sequence.hash());
  // An absent id mixes in a fixed number, which keeps it apart from an empty string in the usual
  // case.
  mix(seed, target.clipId ? std::hash<std::string>{}(*target.clipId) : 0x11);
  mix(seed, std::hash<std::string>{}(target.mediaId));
  mix(seed, target.name ? std::hash<std::string>{}(*target.name) : 0x13);
  mix(seed, std::hash<std::int64_t>{}(target.audioStream));
  return seed;
}

std::size_t hashOf(const BackgroundRemovalClipTarget& target) noexcept {
  std::size_t seed = 0x5b2d;
  mix(seed, target.sequence.hash());
  mix(seed, std::hash<std::string>{}(target.clipId));
  mix(seed, std::hash<std::string>{}(target.mediaId));
  mix(seed, std::hash<std::string>{}(target.name));
  return seed;
}

}  // namespace detail
}  // namespace velmor::features::media
