/*
 * Decides which property categories a clip offers, which of them is shown, and how each is named
 * in keys and on screen. categoriesForClip() gives the list, and selectedCategory() fits a
 * remembered choice into it. The provider at the end holds one choice for each key.
 */
#include <velmor/features/properties/properties_presentation_state.hpp>

#include <algorithm>

#include "property_texts.hpp"

namespace velmor::features::properties {

// Fixed identifiers, used for widget keys; label() gives the text for people. A value outside the
// enumeration falls back to basic in both.
std::string_view name(PropertyCategory category) noexcept {
  switch (category) {
    case PropertyCategory::picture:
      return "picture";
    case PropertyCategory::color:
      return "color";
    case PropertyCategory::mask:
      return "mask";
    case PropertyCategory::audio:
      return "audio";
    case PropertyCategory::speed:
      return "speed";
    case PropertyCategory::animation:
      return "animation";
    case PropertyCategory::basic:
      return "basic";
  }
  return "basic";
}

QString label(PropertyCategory category, const QWidget* context) {
  const l10n::AppLocalizations& texts = detail::textsOf(context);
  switch (category) {
    case PropertyCategory::picture:
      return texts.pictureProperties();
    case PropertyCategory::color:
      return texts.color();
    case PropertyCategory::mask:
      return texts.mask();
    case PropertyCategory::audio:
      return texts.audio();
    case PropertyCategory::speed:
      return texts.speedChange();
    case PropertyCategory::animation:
      return texts.animation();
    case PropertyCategory::basic:
      return texts.basic();
  }
  return texts.basic();
}

// The order matters: selectedCategory() takes the first entry when no remembered choice fits.
std::vector<PropertyCategory> categoriesForClip(const timeline::ElementRecord& record,
                                                const std::optional<std::string>& payloadType) {
  using enum PropertyCategory;
  if (record.structure() != timeline::ElementStructure::content) return {basic};
  // An absent payload type equals none of these strings, so such a clip ends at basic, as an
  // unlisted type does.
  if (payloadType == "video") return {picture, color, mask, audio, speed, animation};
  if (payloadType == "audio") return {audio, speed};
  if (payloadType == "image") return {picture, mask, animation};
  return {basic};
}

std::string clipKey(const timeline::SequenceId& sequence, const timeline::ElementId& element) {
  return sequence.value() + "/" + element.value();
}

// A remembered category counts only if this clip offers it. With color remembered, an image clip
// (picture, mask, animation) shows picture; nothing remembered is altered here, so a video clip
// given the same choice still shows color. An empty list gives basic.
PropertyCategory selectedCategory(const std::vector<PropertyCategory>& categories,
                                  const std::optional<PropertyCategory>& remembered) {
  if (remembered && std::ranges::find(categories, *remembered) != categories.end()) return *remembered;
  return categories.empty() ? PropertyCategory::basic : categories.front();
}

// Not auto-disposed: a choice outlives every view of its clip.
const providers::Family<PropertyCategoryKey, providers::NotifierProvider<PropertyCategoryChoice>>
    propertyCategoryProvider("propertyCategoryProvider", [](const PropertyCategoryKey&) {
      return std::make_unique<providers::NotifierProvider<PropertyCategoryChoice>>(
          "propertyCategoryProvider", [] { return std::make_unique<PropertyCategoryChoice>(); }, false);
    });

}  // namespace velmor::features::properties
