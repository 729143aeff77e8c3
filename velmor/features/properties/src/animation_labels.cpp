/*
 * Gives transform channels and mask channels their localized names, taken from the texts found for
 * the widget passed in.
 */
#include <velmor/features/properties/animation_labels.hpp>

#include "property_texts.hpp"

namespace velmor::features::properties {

QString TransformChannelLabel::label(const QWidget* context, editor::TransformChannel channel) {
  const l10n::AppLocalizations& t = detail::textsOf(context);
  switch (channel) {
    case editor::TransformChannel::position:
      return t.position();
    case editor::TransformChannel::rotation:
      return t.rotation();
    case editor::TransformChannel::scale:
      return t.scale();
    case editor::TransformChannel::cornerRadius:
      return t.cornerRadius();
    case editor::TransformChannel::distortTopLeft:
      return t.distortionTopLeft();
    case editor::TransformChannel::distortTopRight:
      return t.distortionTopRight();
    case editor::TransformChannel::distortBottomRight:
      return t.distortionBottomRight();
    case editor::TransformChannel::distortBottomLeft:
      return t.distortionBottomLeft();
  }
  // Reached only for a value not listed above, which gets an empty name.
  return {};
}

std::vector<MaskChannel> localizedMaskChannels(const QWidget* context) {
  const l10n::AppLocalizations& t = detail::textsOf(context);
  // Each entry joins a key that stays untranslated, its localized name and the parameters it
  // covers: position and size cover two each, rotation and feather one.
  return {{"position", t.position(), {"center.x", "center.y"}},
          {"size", t.size(), {"width", "height"}},
          {"rotation", t.rotation(), {"rotation"}},
          {"feather", t.feather(), {"feather"}}};
}

}  // namespace velmor::features::properties
