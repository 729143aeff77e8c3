/*
 * Turns effect types and the names of their fields into the texts shown in the inspector, and
 * tells which fields are percentages. The texts are looked up through the given widget on each
 * call, so nothing translated is kept here. Field names are matched exactly and with their case.
 */
#include <velmor/features/properties/effect_labels.hpp>

#include <array>
#include <utility>

#include "property_texts.hpp"

namespace velmor::features::properties {

// The switch has no default, which lets a compiler warn when a new type lacks a text; a value
// outside the enumeration gives an empty string.
QString EffectTypeLabel::label(const QWidget* context, editor::ClipEffectType type) {
  const l10n::AppLocalizations& texts = detail::textsOf(context);
  switch (type) {
    case editor::ClipEffectType::dropShadow:
      return texts.dropShadow();
    case editor::ClipEffectType::innerShadow:
      return texts.innerShadow();
    case editor::ClipEffectType::layerBlur:
      return texts.layerBlur();
    case editor::ClipEffectType::backgroundBlur:
      return texts.backgroundBlur();
    case editor::ClipEffectType::glass:
      return texts.glassEffect();
    case editor::ClipEffectType::noise:
      return texts.noiseEffect();
    case editor::ClipEffectType::texture:
      return texts.textureEffect();
  }
  return {};
}

QString effectFieldLabel(const QWidget* context, std::string_view field) {
  const l10n::AppLocalizations& t = detail::textsOf(context);
  using Text = QString (l10n::AppLocalizations::*)() const;
  // Holds pointers to the text methods and not the texts, so the table can be built once and still
  // serve whichever language the context has.
  static const std::array<std::pair<std::string_view, Text>, 19> kLabels{{
      {"blur", &l10n::AppLocalizations::shadowBlur},
      {"spread", &l10n::AppLocalizations::shadowSpread},
      {"opacity", &l10n::AppLocalizations::shadowOpacity},
      {"blurEnd", &l10n::AppLocalizations::effectBlurEnd},
      {"start.x", &l10n::AppLocalizations::effectStartX},
      {"start.y", &l10n::AppLocalizations::effectStartY},
      {"end.x", &l10n::AppLocalizations::effectEndX},
      {"end.y", &l10n::AppLocalizations::effectEndY},
      {"lightAngle", &l10n::AppLocalizations::effectLightAngle},
      {"lightIntensity", &l10n::AppLocalizations::effectLightIntensity},
      {"refraction", &l10n::AppLocalizations::effectRefraction},
      {"depth", &l10n::AppLocalizations::effectDepth},
      {"dispersion", &l10n::AppLocalizations::effectDispersion},
      {"frost", &l10n::AppLocalizations::effectFrost},
      {"splay", &l10n::AppLocalizations::effectSplay},
      {"size", &l10n::AppLocalizations::effectNoiseSize},
      {"density", &l10n::AppLocalizations::effectDensity},
      {"radius", &l10n::AppLocalizations::effectTextureRadius},
      {"seed", &l10n::AppLocalizations::effectSeed},
  }};
  if (field == "x") return QStringLiteral("X");
  if (field == "y") return QStringLiteral("Y");
  for (const auto& [name, text] : kLabels) {
    if (name == field) return (t.*text)();
  }
  // An unlisted name is shown as it is. The length is passed along because a string_view need not
  // end in a null.
  return QString::fromUtf8(field.data(), static_cast<qsizetype>(field.size()));
}

// Names not listed here, such as "frost" or "depth", count as plain numbers.
bool isPercentEffectField(std::string_view field) noexcept {
  return field == "opacity" || field == "density" || field == "lightIntensity" || field == "splay";
}

}  // namespace velmor::features::properties
