#pragma once
// PropertyKeyframeControls: the two keyframe controls beside an animatable property of the
// distortion, effect and stroke editors. The key button adds the keys of a group of parameters at
// the playhead, or removes them when every id has one there; the keyframe menu goes to the
// previous or next key, sets the interpolation of the keys at the playhead, or removes every key
// of the group. One controls object serves every property of an editor; each call names the
// property's parameter ids, its label and the control's key. The controls hold no state: the
// editor makes them again whenever the clip, the playhead or the timeline version changes.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QtCore/QString>

#include <velmor/features/properties/property_clip_animation.hpp>
#include <velmor_async/task.hpp>
#include <velmor_editor/commands/result.hpp>
#include <velmor_timeline/model/enums.hpp>

class QWidget;

namespace velmor::ui {
class AppDropdownMenu;
class AppStyledButton;
}  // namespace velmor::ui

namespace velmor::features::properties {

// The command's interpolation of the same name.
[[nodiscard]] editor::KeyInterpolation keyInterpolationOf(timeline::ParameterInterpolation interpolation) noexcept;

class PropertyKeyframeControls {
 public:
  using Ids = std::vector<std::string>;
  struct Config {
    // None: the clip is gone; nothing is keyed or animated.
    std::optional<PropertyClipAnimation> animation;
    bool enabled = false;
    // No action: toggle.
    std::function<async::Task<void>(Ids ids, std::optional<editor::KeyframeAction> action,
                                    std::optional<timeline::ParameterInterpolation> interpolation)>
        onKeyframes;
    // An offset from the clip's start.
    std::function<async::Task<void>(std::int64_t offset)> onSeek;
  };

  // One entry of the keyframe menu as it is built now.
  struct MenuEntry {
    QString label;
    bool enabled = false;
    std::function<void()> action;
  };

  explicit PropertyKeyframeControls(Config config) : config_(std::move(config)) {}

  // The key button, keyed `key`: a diamond, filled when keyed, in the primary colour when animated;
  // disabled unless the controls are enabled and `ids` is not empty. `parent` gives its theme and texts.
  [[nodiscard]] ui::AppStyledButton* button(QWidget* parent, Ids ids, std::string label, std::string key) const;
  // The keyframe menu's trigger, keyed `keyPrefix` + "-menu"; it opens only while enabled.
  [[nodiscard]] ui::AppDropdownMenu* menu(QWidget* parent, Ids ids, std::string label,
                                          const std::string& keyPrefix) const;
  // Previous, next, the five interpolations (no bezier), remove all; states from the animation.
  [[nodiscard]] std::vector<MenuEntry> menuEntries(const QWidget* context, const Ids& ids, const QString& label) const;

  [[nodiscard]] bool keyed(const Ids& ids) const { return config_.animation && config_.animation->keyed(ids); }
  [[nodiscard]] bool animated(const Ids& ids) const { return config_.animation && config_.animation->animated(ids); }
  // The last key offset before the playhead's and the first after it; a key at the playhead is neither.
  [[nodiscard]] std::optional<std::int64_t> previousKey(const Ids& ids) const;
  [[nodiscard]] std::optional<std::int64_t> nextKey(const Ids& ids) const;
  [[nodiscard]] const Config& config() const noexcept { return config_; }

 private:
  Config config_;
};

}  // namespace velmor::features::properties
