#pragma once
// The localised names of the animatable channels: the picture and distortion channels of the
// transform, and the mask channels with the parameter suffixes each covers.

#include <string>
#include <utility>
#include <vector>

#include <QtCore/QString>

#include <velmor_editor/commands/clip_transform.hpp>

class QWidget;

namespace velmor::features::properties {

struct TransformChannelLabel {
  // "Position", "Rotation", "Scale", "Corner radius", "Top left", "Top right", "Bottom right",
  // "Bottom left" in the widget's language.
  [[nodiscard]] static QString label(const QWidget* context, editor::TransformChannel channel);
};

struct MaskChannel {
  // The group's stable name ("position", "size", "rotation", "feather"): what keys its controls,
  // so that a language that names two groups alike loses neither.
  std::string name;
  QString label;
  std::vector<std::string> suffixes;  // after the mask's parameter prefix "mask.<id>."
};

// Position (center.x, center.y), size (width, height), rotation, feather, in this order.
[[nodiscard]] std::vector<MaskChannel> localizedMaskChannels(const QWidget* context);

}  // namespace velmor::features::properties
