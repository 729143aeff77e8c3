#pragma once
// The localised names of effect types and of effect and stroke fields.

#include <string_view>

#include <QtCore/QString>

#include <velmor_editor/commands/clip_effect.hpp>

class QWidget;

namespace velmor::features::properties {

struct EffectTypeLabel {
  // "Drop shadow", "Inner shadow", "Layer blur", "Background blur", "Glass", "Noise", "Texture".
  [[nodiscard]] static QString label(const QWidget* context, editor::ClipEffectType type);
};

// The label of an effect field ("Blur", "Start X", ...); a field without one shows its own name.
[[nodiscard]] QString effectFieldLabel(const QWidget* context, std::string_view field);
// Fields stored as fractions and shown as percent: opacity, density, lightIntensity, splay.
[[nodiscard]] bool isPercentEffectField(std::string_view field) noexcept;

}  // namespace velmor::features::properties
