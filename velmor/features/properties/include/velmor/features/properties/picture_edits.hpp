#pragma once
// PictureEdits: the edits of one clip's canvas transform from the inspector's picture panel, one
// at a time through the clip's property edit boundary: a transform commit, an alignment on the
// canvas and a keyframe edit of one transform channel. Each ends in one editor command, so one
// undoable step.
//
// State: idle (a value), saving (loading, from the moment an edit really starts), failed (the
// PictureEditException of the last edit, kept until a later run returns normally). A refused or
// stale edit sends nothing and answers false; it is no failure.
//
// pictureEditsProvider keeps one notifier per (timeline session by identity, sequence, clip), so
// the picture and animation views and the caption transform of a clip share its state. A member is
// auto-disposed; a run holds it alive, and a run that outlives its member (disposed or replaced)
// leaves every state alone. UI thread only.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

#include <QtCore/QString>

#include <velmor/features/properties/property_edit_boundary.hpp>
#include <velmor_editor/commands/clip_transform.hpp>
#include <velmor_editor/commands/result.hpp>
#include <velmor_providers/providers.hpp>
#include <velmor_timeline/model/enums.hpp>
#include <velmor_timeline/model/identifier.hpp>

namespace velmor::l10n {
class AppLocalizations;
}  // namespace velmor::l10n

namespace velmor::features::properties {

enum class PictureEditFailure : std::uint8_t { keyframes, alignment, invalidTransform, transform };

// "position", "rotation", "scale", "cornerRadius", "distortTopLeft", ...: the channel's name in keys.
[[nodiscard]] std::string_view channelName(editor::TransformChannel channel) noexcept;

// "editKeyframes", "alignClip", "setTransform", "setTransform".
[[nodiscard]] std::string_view recordedOperation(PictureEditFailure failure) noexcept;
// "keyframes", ...
[[nodiscard]] std::string_view name(PictureEditFailure failure) noexcept;
// The sentence the picture panel shows for the failure.
[[nodiscard]] QString failureText(const l10n::AppLocalizations& texts, PictureEditFailure failure);

class PictureEditException final : public std::exception {
 public:
  explicit PictureEditException(PictureEditFailure failure);
  [[nodiscard]] PictureEditFailure failure() const noexcept { return failure_; }
  // "PictureEditException(failure: PictureEditFailure.transform)".
  [[nodiscard]] const char* what() const noexcept override { return text_.c_str(); }
  friend bool operator==(const PictureEditException& a, const PictureEditException& b) noexcept {
    return a.failure_ == b.failure_;
  }

 private:
  PictureEditFailure failure_;
  std::string text_;
};

// The clip as the sequence's view shows it now: its keyframe view at the playhead and where it
// stands on the sequence.
struct PictureClipAnimation {
  editor::ClipAnimation keys;
  std::int64_t start = 0;
  std::int64_t playhead = 0;
  std::int64_t frameTicks = 1;
  [[nodiscard]] const timeline::ElementRecord& record() const noexcept { return keys.record(); }
  [[nodiscard]] std::int64_t duration() const noexcept { return keys.record().duration(); }
  [[nodiscard]] bool playheadInside() const noexcept { return playhead >= start && playhead - start < duration(); }
};

struct PictureEditsKey {
  PropertyEditSession* session = nullptr;  // by identity
  timeline::SequenceId sequence;
  timeline::ElementId clip;
  friend bool operator==(const PictureEditsKey&, const PictureEditsKey&) = default;
  friend std::ostream& operator<<(std::ostream& out, const PictureEditsKey& key) {
    return out << static_cast<const void*>(key.session) << ", " << key.sequence.value() << ", " << key.clip.value();
  }
};

// Idle: a value; saving: loading; failed: the PictureEditException.
using PictureEditsState = providers::AsyncValue<std::monostate>;

class PictureEdits final : public providers::Notifier<PictureEditsState> {
 public:
  // Answers whether the caller's context still holds.
  using Guard = std::function<bool()>;
  using Change = std::function<editor::ClipTransform(const editor::ClipTransform&)>;

  explicit PictureEdits(PictureEditsKey key) : key_(std::move(key)) {}
  PictureEditsState build(providers::Ref& ref) override;

  [[nodiscard]] const PictureEditsKey& key() const noexcept { return key_; }
  [[nodiscard]] bool saving() const { return state().isLoading; }
  [[nodiscard]] std::optional<PictureEditFailure> failure() const;

  // None when the clip is not in the version the view shows.
  [[nodiscard]] std::optional<PictureClipAnimation> animation();
  // True when applied or nothing changed; false when refused, stale or failed. The preview, when
  // given, must outlive the run.
  async::Task<bool> commit(PropertyEditPreview* preview, Change change, Guard guard);
  async::Task<void> align(PropertyEditPreview* preview, editor::CanvasAlignment alignment, Guard guard);
  // No action toggles the channel's keys at the playhead. Waits for a pending commit and runs only
  // after it answered true.
  async::Task<void> editKeys(PropertyEditPreview* preview, editor::TransformChannel channel,
                             std::optional<editor::KeyframeAction> action,
                             std::optional<timeline::ParameterInterpolation> interpolation, Guard guard);
  [[nodiscard]] PropertyEditBoundary& boundary() noexcept { return *boundary_; }

 private:
  [[nodiscard]] bool blocked(const PropertyEditPreview* preview) const;
  async::Task<bool> run(PictureEditFailure kind, PropertyEditPreview* preview, Guard guard,
                        PropertyEditBoundary::Edit operation);
  static async::Task<bool> runSteps(PictureEdits* self, providers::AliveToken token, providers::KeepAliveLink link,
                                    PictureEditFailure kind, PropertyEditPreview* preview, Guard guard,
                                    PropertyEditBoundary::Edit operation);
  static async::Task<void> editKeysSteps(PictureEdits* self, providers::AliveToken token,
                                         std::optional<async::SharedFuture<bool>> pending, PropertyEditPreview* preview,
                                         editor::TransformChannel channel, std::optional<editor::KeyframeAction> action,
                                         std::optional<timeline::ParameterInterpolation> interpolation, Guard guard);
  void fail(PictureEditFailure failure);

  PictureEditsKey key_;
  std::optional<providers::Ref> ref_;
  providers::AliveToken token_;
  std::unique_ptr<PropertyEditBoundary> boundary_;
  std::optional<async::SharedFuture<bool>> pendingCommit_;
  std::uint64_t commitSerial_ = 0;
};

extern const providers::Family<PictureEditsKey, providers::NotifierProvider<PictureEdits>> pictureEditsProvider;

}  // namespace velmor::features::properties

template <>
struct std::hash<velmor::features::properties::PictureEditsKey> {
  std::size_t operator()(const velmor::features::properties::PictureEditsKey& key) const noexcept {
    std::size_t seed = std::hash<const void*>{}(key.session);
    for (const std::string* text : {&key.sequence.value(), &key.clip.value()}) {
      seed ^= std::hash<std::string>{}(*text) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    }
    return seed;
  }
};
