#pragma once
// The tests' one window on private steps of the kernel's classes; each forwards unchanged.

#include <velmor_timeline/engine/audio_gain.hpp>
#include <velmor_timeline/engine/retime_map.hpp>
#include <velmor_timeline/engine/rope_editor.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

namespace velmor::timeline::detail {

struct TestView {
  template <class... Args>
  static RopeRoot bulkBuild(RopeEditor& editor, Args&&... args) {
    return editor.bulkBuild(std::forward<Args>(args)...);
  }
  static const RopePage* findPage(const RopeEditor& editor, std::int64_t id) { return editor.findPage(id); }
  static std::optional<RopeParent> findParent(const RopeEditor& editor, std::int64_t pageId) {
    return editor.findParent(pageId);
  }
  static std::optional<RopeLocation> findLocation(const RopeEditor& editor, ElementHandle handle) {
    return editor.findLocation(handle);
  }
  static std::optional<RopeSharedPosition> sharedPagePosition(const RopeEditor& editor, const RopePage& page,
                                                              const RopePage* expectedRoot,
                                                              const RopeRootLookup& rootLookup) {
    return editor.sharedPagePosition(page, expectedRoot, rootLookup);
  }
  static RationalTime exactProduct(const RationalTime& a, const RationalTime& b) {
    return AudioGainEnvelopeRecord::exactProduct(a, b);
  }
  static std::span<const std::int64_t> projectEnds(const RetimeMapRecord& map) { return map.projectEnds(); }
};

}  // namespace velmor::timeline::detail
