/*
 * Builds the keyframe button and the keyframe menu of a property, and works out which keys lie
 * before and after the playhead. Both controls draw on the same configuration: its animation
 * decides what is keyed, animated or reachable, and its callbacks receive the key edits and seeks.
 * The callbacks return tasks that are detached, so a control does not wait for the outcome.
 * Buttons fix their keyed state when they are built, while menu entries are worked out again at
 * each opening.
 */
#include <velmor/features/properties/property_keyframe_controls.hpp>

#include <algorithm>
#include <array>

#include <QtCore/QPointer>
#include <QtGui/QPainter>

#include "panel_support.hpp"
#include "property_texts.hpp"
#include <velmor_ui/icons.hpp>
#include <velmor_ui/menu.hpp>
#include <velmor_ui/styled_button.hpp>

namespace velmor::features::properties {

// Converts between the two enums by name, not by value, so their numbering may differ. A name the
// editor enum does not know becomes linear without any error, which makes matching names on both
// sides a requirement.
editor::KeyInterpolation keyInterpolationOf(timeline::ParameterInterpolation interpolation) noexcept {
  return editor::parseName<editor::KeyInterpolation>(timeline::name(interpolation))
      .value_or(editor::KeyInterpolation::linear);
}

namespace {

constexpr char32_t kSquareGlyph = 0xE45E;
constexpr char32_t kKeyMenuGlyph = 0xE136;

std::string utf8(const QString& text) { return text.toStdString(); }

// A kit button whose tooltip is a text of the widget's language, read again on a language change.
class TranslatedButton : public ui::AppStyledButton {
 public:
  using Tooltip = std::function<QString(const QWidget*)>;
  // The parent serves as the tooltip's context because this button does not exist yet. tooltip is
  // moved only after the base has used it, since bases are initialised before members.
  TranslatedButton(Config config, Tooltip tooltip, QWidget* parent)
      : AppStyledButton(withTooltip(std::move(config), tooltip, parent), parent), tooltip_(std::move(tooltip)) {}

 protected:
  void changeEvent(QEvent* event) override {
    AppStyledButton::changeEvent(event);
    if (event->type() == QEvent::LanguageChange) {
      setToolTip(tooltip_(this));
      // The accessible name follows the tooltip, so assistive tools change language together with
      // the visible text.
      setAccessibleName(toolTip());
    }
  }

 private:
  static Config withTooltip(Config config, const Tooltip& tooltip, const QWidget* context) {
    config.tooltip = utf8(tooltip(context));
    return config;
  }
  Tooltip tooltip_;
};

// The key button's diamond: the square glyph turned by 45 degrees, from the fill face when keyed.
class KeyframeButton final : public TranslatedButton {
 public:
  KeyframeButton(Config config, bool keyed, Tooltip tooltip, QWidget* parent)
      : TranslatedButton(std::move(config), std::move(tooltip), parent), keyed_(keyed) {}

 protected:
  void paintContent(QPainter& p, const QRect& area, ui::Argb foreground) override {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    // Moving the origin to the centre before rotating makes the glyph turn about its own middle,
    // which is why the text rectangle runs from -8 to 8. QRectF keeps the exact centre: a 24 by 24
    // area at the origin gives 12, where the integer QRect would give 11.
    p.translate(QRectF(area).center());
    p.rotate(45);
    p.setPen(QColor::fromRgba(foreground));
    p.setFont(ui::iconFont(keyed_ ? ui::IconFace::fill : ui::IconFace::regular, 11));
    p.drawText(QRectF(-8, -8, 16, 16), Qt::AlignCenter, ui::glyphText(kSquareGlyph));
    p.restore();
  }

 private:
  bool keyed_;
};

// Fixed, minimum and maximum size are set together so that no size from the theme's style remains
// in force.
ui::ButtonStyle controlStyle(ui::ButtonStyle style) {
  style.fixedSize = style.minimumSize = style.maximumSize = ui::Size{24, 24};
  style.padding = ui::Insets{};
  style.iconSize = 14;
  style.shape = ui::Shape{ui::ShapeKind::roundedRectangle, 5, std::nullopt};
  return style;
}

}  // namespace

namespace detail {

// filled chooses the glyph's face, while selected goes to the button as its own state; the two are
// independent and a caller may leave selected unset. The parent owns the returned button.
ui::AppStyledButton* keyDiamondButton(QWidget* parent, ui::Argb color, bool filled, std::optional<bool> selected,
                                      std::string key, std::function<void()> onPressed,
                                      std::function<QString(const QWidget*)> tooltip) {
  const ui::ThemeData& t = ui::AppTheme::of(parent);
  ui::AppStyledButton::Config c;
  c.style = controlStyle(ui::AppTheme::iconButtonStyleFor(color, t.scheme.brightness));
  c.glyph = kSquareGlyph;
  c.selected = selected;
  c.key = std::move(key);
  c.onPressed = std::move(onPressed);
  return new KeyframeButton(std::move(c), filled, std::move(tooltip), parent);
}

}  // namespace detail

// Finds the last key strictly before the playhead; keyOffsets has to be sorted for the search to
// work. With keys at 10, 20 and 30 and the playhead at 20, lower_bound stops at 20 and the answer
// is 10. At 10 or earlier, or with no keys, there is none.
std::optional<std::int64_t> PropertyKeyframeControls::previousKey(const Ids& ids) const {
  if (!config_.animation) return std::nullopt;
  const std::vector<std::int64_t> offsets = config_.animation->keyOffsets(ids);
  const auto at = std::lower_bound(offsets.begin(), offsets.end(), config_.animation->offset());
  if (at == offsets.begin()) return std::nullopt;
  return *std::prev(at);
}

// Finds the first key strictly after the playhead. With keys at 10, 20 and 30 and the playhead at
// 20, upper_bound skips the key at 20 and gives 30; from 30 on there is none.
std::optional<std::int64_t> PropertyKeyframeControls::nextKey(const Ids& ids) const {
  if (!config_.animation) return std::nullopt;
  const std::vector<std::int64_t> offsets = config_.animation->keyOffsets(ids);
  const auto after = std::upper_bound(offsets.begin(), offsets.end(), config_.animation->offset());
  if (after == offsets.end()) return std::nullopt;
  return *after;
}

ui::AppStyledButton* PropertyKeyframeControls::button(QWidget* parent, Ids ids, std::string label,
                                                      std::string key) const {
  const ui::ThemeData& t = ui::AppTheme::of(parent);
  const bool isKeyed = keyed(ids);
  ui::AppStyledButton::Config c;
  // Two states show at once: the colour tells whether the property is animated, the filled and
  // selected look whether it is keyed.
  c.style = controlStyle(
      ui::AppTheme::iconButtonStyleFor(animated(ids) ? t.scheme.primary : t.scheme.onSurface, t.scheme.brightness));
  c.glyph = kSquareGlyph;
  c.selected = isKeyed;
  c.key = std::move(key);
  // Without a configuration that allows editing, an id to edit and a callback to receive it, the
  // button gets no press action.
  if (config_.enabled && !ids.empty() && config_.onKeyframes) {
    // Neither an action nor an interpolation is named, unlike in the menu, so the choice between
    // adding and deleting is left to the callback. The ids and the callback are copied, so the
    // press does not depend on this object still existing.
    c.onPressed = [onKeyframes = config_.onKeyframes, ids] { onKeyframes(ids, std::nullopt, std::nullopt).detach(); };
  }
  // The texts are looked up from the widget at each call, which lets a language change translate
  // the tooltip; the keyed state stays as it was at building.
  auto tooltip = [isKeyed, label = QString::fromStdString(label)](const QWidget* context) {
    const l10n::AppLocalizations& texts = detail::textsOf(context);
    return texts.toggleKeyframe(isKeyed ? texts.deleteAction() : texts.addKeyframeAction(), label);
  };
  return new KeyframeButton(std::move(c), isKeyed, std::move(tooltip), parent);
}

// Returns the entries in a fixed order: two seeks, five interpolations, then removal. menu places
// its separators by these positions, so adding or moving an entry here means changing it too.
std::vector<PropertyKeyframeControls::MenuEntry> PropertyKeyframeControls::menuEntries(const QWidget* context,
                                                                                       const Ids& ids,
                                                                                       const QString& label) const {
  const l10n::AppLocalizations& texts = detail::textsOf(context);
  std::vector<MenuEntry> entries;
  auto seekEntry = [&](const QString& text, std::optional<std::int64_t> offset) {
    MenuEntry entry{text, offset.has_value() && static_cast<bool>(config_.onSeek), {}};
    // The offset is read only for an enabled entry, which implies that it has a value. A disabled
    // entry keeps an empty action.
    if (entry.enabled) entry.action = [onSeek = config_.onSeek, to = *offset] { onSeek(to).detach(); };
    entries.push_back(std::move(entry));
  };
  seekEntry(texts.previousKeyframe(label), previousKey(ids));
  seekEntry(texts.nextKeyframe(label), nextKey(ids));
  auto keyEntry = [&](const QString& text, bool enabled, editor::KeyframeAction action,
                      std::optional<timeline::ParameterInterpolation> interpolation) {
    MenuEntry entry{text, enabled && static_cast<bool>(config_.onKeyframes), {}};
    if (entry.enabled) {
      entry.action = [onKeyframes = config_.onKeyframes, ids, action, interpolation] {
        onKeyframes(ids, action, interpolation).detach();
      };
    }
    entries.push_back(std::move(entry));
  };
  using I = timeline::ParameterInterpolation;
  const bool isKeyed = keyed(ids);
  // Setting an interpolation needs an existing key, so these five depend on keyed.
  keyEntry(texts.linear(), isKeyed, editor::KeyframeAction::set, I::linear);
  keyEntry(texts.hold(), isKeyed, editor::KeyframeAction::set, I::hold);
  keyEntry(texts.easeIn(), isKeyed, editor::KeyframeAction::set, I::easeIn);
  keyEntry(texts.easeOut(), isKeyed, editor::KeyframeAction::set, I::easeOut);
  keyEntry(texts.easeInOut(), isKeyed, editor::KeyframeAction::set, I::easeInOut);
  // Removal needs only an animated property, not a key at the playhead, and carries no
  // interpolation.
  keyEntry(texts.removeAllKeyframes(), animated(ids), editor::KeyframeAction::clear, std::nullopt);
  return entries;
}

ui::AppDropdownMenu* PropertyKeyframeControls::menu(QWidget* parent, Ids ids, std::string label,
                                                    const std::string& keyPrefix) const {
  const QString name = QString::fromStdString(label);
  QPointer<QWidget> context(parent);
  ui::AppDropdownMenu::Config c;
  // The entries and their states are made at each opening, from this configuration.
  c.items = [controls = *this, ids, name, context] {
    std::vector<QWidget*> items;
    const std::vector<MenuEntry> entries = controls.menuEntries(context, ids, name);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      // Going to a key, interpolations, removal.
      if (i == 2 || i + 1 == entries.size()) items.push_back(new ui::AppMenuSeparator);
      ui::AppMenuItem::Config item;
      item.label = utf8(entries[i].label);
      item.onPressed = entries[i].action;
      items.push_back(new ui::AppMenuItem(std::move(item)));
    }
    return items;
  };
  c.enabled = config_.enabled;
  // Room for "Previous Corner radius keyframe" and its like.
  c.minWidth = 232;
  // The trigger is a TranslatedButton, so its tooltip follows the language. Its key is put
  // together once: a prefix of "opacity" gives "opacity-menu".
  c.builder = [key = keyPrefix + "-menu", name](QWidget* triggerParent, std::function<void()> open) -> QWidget* {
    const ui::ThemeData& t = ui::AppTheme::of(triggerParent);
    ui::AppStyledButton::Config b;
    b.style = controlStyle(ui::AppTheme::iconButtonStyle(t));
    b.style.iconSize = 12;
    b.glyph = kKeyMenuGlyph;
    b.key = key;
    b.onPressed = std::move(open);
    return new TranslatedButton(
        std::move(b), [name](const QWidget* w) { return detail::textsOf(w).keyframeSettings(name); }, triggerParent);
  };
  return new ui::AppDropdownMenu(std::move(c), parent);
}

}  // namespace velmor::features::properties
