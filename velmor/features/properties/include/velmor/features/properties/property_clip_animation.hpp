#pragma once
// A clip's parameter keys as the inspector sees them from the playhead: the keyframe questions of
// the clip's element record (ClipParameterAnimation) together with the playhead's offset from the
// clip's start, which the keyframe menu compares key offsets with. The offset is not clamped:
// negative before the clip, at or beyond its duration after it.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <velmor_editor/commands/clip_transform.hpp>

namespace velmor::features::properties {

class PropertyClipAnimation {
 public:
  PropertyClipAnimation(timeline::ElementRecord record, std::int64_t offset)
      : record_(record), keys_(std::move(record), offset), offset_(offset) {}

  [[nodiscard]] std::int64_t offset() const noexcept { return offset_; }
  [[nodiscard]] const timeline::ElementRecord& record() const noexcept { return record_; }
  // The offset lies in [0, duration).
  [[nodiscard]] bool inside() const noexcept { return offset_ >= 0 && offset_ < record_.duration(); }
  // The offset lies in the clip, the list is not empty and every id has a key at its source tick.
  [[nodiscard]] bool keyed(std::span<const std::string> ids) const { return keys_.keyed(ids); }
  // Some id has a key.
  [[nodiscard]] bool animated(std::span<const std::string> ids) const { return keys_.animated(ids); }
  // Distinct ascending offsets from the clip's start at which the ids' keys land.
  [[nodiscard]] std::vector<std::int64_t> keyOffsets(std::span<const std::string> ids) const {
    return keys_.keyOffsets(ids);
  }
  [[nodiscard]] const editor::ClipParameterAnimation& keys() const noexcept { return keys_; }

 private:
  timeline::ElementRecord record_;
  editor::ClipParameterAnimation keys_;
  std::int64_t offset_;
};

}  // namespace velmor::features::properties
