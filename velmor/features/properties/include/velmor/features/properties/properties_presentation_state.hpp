#pragma once
// What the inspector remembers of its presentation while the application runs: the categories a
// clip offers and the one last chosen for it. A clip's choice lives in a notifier of
// propertyCategoryProvider, one per (project, timeline, "sequence/element"), which is never
// released: the choice survives closing the panel, other clips and other timelines, and is never
// saved. UI thread only.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <QtCore/QString>

#include <velmor_providers/providers.hpp>
#include <velmor_timeline/engine/kernel_records.hpp>
#include <velmor_timeline/model/identifier.hpp>

class QWidget;

namespace velmor::features::properties {

// In the order the views index them.
enum class PropertyCategory : std::uint8_t { picture, color, mask, audio, speed, animation, basic };

// "picture", "color", ...: the name in keys ("property-tab-picture").
[[nodiscard]] std::string_view name(PropertyCategory category) noexcept;
// The localised tab label: "Picture", "Color", "Mask", "Audio", "Speed", "Animation", "Basic".
[[nodiscard]] QString label(PropertyCategory category, const QWidget* context);

// A gap or container offers only `basic`; a video every category but `basic` (colour also when
// its colour view is empty), an audio `audio` and `speed`, an image `picture`, `mask` and
// `animation`; any other content `basic`.
[[nodiscard]] std::vector<PropertyCategory> categoriesForClip(const timeline::ElementRecord& record,
                                                              const std::optional<std::string>& payloadType);

// "<sequence>/<element>".
[[nodiscard]] std::string clipKey(const timeline::SequenceId& sequence, const timeline::ElementId& element);

struct PropertyCategoryKey {
  std::string projectId;
  std::string timelineId;
  std::string clip;  // clipKey
  friend bool operator==(const PropertyCategoryKey&, const PropertyCategoryKey&) = default;
  friend std::ostream& operator<<(std::ostream& out, const PropertyCategoryKey& key) {
    return out << key.projectId << ", " << key.timelineId << ", " << key.clip;
  }
};

// The clip's remembered category, none until one is chosen.
class PropertyCategoryChoice final : public providers::Notifier<std::optional<PropertyCategory>> {
 public:
  std::optional<PropertyCategory> build(providers::Ref&) override { return std::nullopt; }
  void choose(PropertyCategory category) { setState(category); }
};

// The remembered category when the clip still offers it, else its first category.
[[nodiscard]] PropertyCategory selectedCategory(const std::vector<PropertyCategory>& categories,
                                                const std::optional<PropertyCategory>& remembered);

extern const providers::Family<PropertyCategoryKey, providers::NotifierProvider<PropertyCategoryChoice>>
    propertyCategoryProvider;

}  // namespace velmor::features::properties

template <>
struct std::hash<velmor::features::properties::PropertyCategoryKey> {
  std::size_t operator()(const velmor::features::properties::PropertyCategoryKey& key) const noexcept {
    std::size_t seed = 0;
    for (const std::string* text : {&key.projectId, &key.timelineId, &key.clip}) {
      seed ^= std::hash<std::string>{}(*text) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    }
    return seed;
  }
};
