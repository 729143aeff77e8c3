#pragma once
// CaptionProperties: what the inspector shows for a selected caption cue or caption role. Two
// categories: Captions, the searchable list of the role's cues, each selecting its cue on the
// timeline; and Text (a cue only), the cue's text, font size, colour, outline colour and width,
// transform, vertical baseline, start and duration. A role shows only the list; a cue opens on
// Text, and the category chosen stays while other cues of the sequence are shown.
//
// Every change is one SetCaption (a delete one DeleteClip) carrying the session version of the
// panel's latest reading of the cue, so a change against a cue that changed meanwhile is refused
// ("Captions have changed. Please edit again.") instead of applied. The start field shows, takes
// and scrubs sequence time. Number labels scrub: the value shows in the field while the pointer
// moves and is sent once on release; Escape sends nothing, and an edit landing mid-scrub ends it.
// What the user types survives edits elsewhere in the session: the inputs start over only when this
// cue's record or payload changes. Cue texts are plain text.
//
// The panel reads the timeline again after each session notification and touches its views only
// when what it read changed (`updates` counts those). The desktop arrangement only. UI thread only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QtWidgets/QWidget>

#include <velmor/features/properties/picture_properties.hpp>
#include <velmor_editor/commands/result.hpp>
#include <velmor_timeline/model/identifier.hpp>

namespace velmor::workspace {
class EditorTimelineSession;
}  // namespace velmor::workspace

namespace velmor::features::properties {

class CaptionProperties final : public QWidget {
 public:
  enum class Category : std::uint8_t { captions, text };

  struct Config {
    workspace::EditorTimelineSession* session = nullptr;  // required
    timeline::SequenceId sequence;
    std::string captionId;  // the selected cue's or role's element id
    // The cue's transform section; none for a role.
    std::optional<PictureProperties::Config> transform;
    std::optional<double> headerHeight;  // of the category tabs' strip
  };

  // Seconds to the millisecond, halves away from zero: 1.5 → 1500/1000, 0.0015 → 2/1000.
  [[nodiscard]] static editor::CommandTime seconds(double value);

  explicit CaptionProperties(Config config, QWidget* parent = nullptr);
  ~CaptionProperties() override;
  // Another caption keeps the chosen category; another sequence or session starts on Text. Either
  // ends a scrub.
  void setConfig(Config config);
  void refreshNow();

  [[nodiscard]] const Config& config() const noexcept { return config_; }
  [[nodiscard]] std::vector<Category> categories() const;
  [[nodiscard]] Category shownCategory() const;
  // The ids of the listed cues, in order.
  [[nodiscard]] std::vector<std::string> listedCues() const;
  [[nodiscard]] bool deleted() const;
  [[nodiscard]] bool scrubbing() const noexcept;
  [[nodiscard]] int updates() const noexcept;
  // The transform section while the Text view shows one.
  [[nodiscard]] PictureProperties* transform() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
  Config config_;
};

}  // namespace velmor::features::properties
