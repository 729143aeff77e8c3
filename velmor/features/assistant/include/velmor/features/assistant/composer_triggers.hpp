#pragma once
// What the composer's suggestion menu is made of: the trigger query at the caret, the catalogue of
// reference options for a trigger, their filter, and the check that a document's references still
// name items of the active project.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <QtCore/QString>

#include <velmor/features/assistant/composer_document.hpp>
#include <velmor/features/assistant/composer_project.hpp>

namespace velmor::features::assistant {

struct ComposerTriggerQuery {
  QString trigger;  // "@", "/" or "$"
  int start = 0;    // of the trigger character
  int end = 0;      // the caret
  QString query;    // between the trigger character and the caret
  friend bool operator==(const ComposerTriggerQuery&, const ComposerTriggerQuery&) = default;
};

// A query spans at most this many code units, its trigger character included.
inline constexpr int kComposerTriggerReach = 128;

// The trigger at the caret of `value`: none for a selection, while the input method composes,
// inside or right after a reference, farther than `kComposerTriggerReach` back, or on an earlier line.
[[nodiscard]] std::optional<ComposerTriggerQuery> findComposerTrigger(const ComposerValue& value,
                                                                      const std::vector<ComposerMark>& marks);

enum class ComposerOptionGroup : std::uint8_t { media, timeline };
// "media", "timeline".
[[nodiscard]] QString composerOptionGroupName(ComposerOptionGroup group);

// Code points of the kit's icon font.
struct ComposerIcons {
  static constexpr char32_t video = 59282;         // E792
  static constexpr char32_t audio = 58176;         // E340
  static constexpr char32_t image = 58058;         // E2CA
  static constexpr char32_t file = 57904;          // E230
  static constexpr char32_t timeline = 58786;      // E5A2
  static constexpr char32_t media = 58266;         // E39A, the "@" of a media reference
  static constexpr char32_t coverFailure = 59304;  // E7A8
  static constexpr char32_t remove = 58614;        // E4F6
};
// The icon of an asset by its metadata's "kind".
[[nodiscard]] char32_t composerKindIcon(const std::string& kind) noexcept;

struct ComposerReferenceOption {
  QString trigger;
  QString title;
  QString subtitle;
  char32_t icon = 0;
  ComposerOptionGroup group = ComposerOptionGroup::media;
  ComposerReference reference;
  friend bool operator==(const ComposerReferenceOption&, const ComposerReferenceOption&) = default;
};
using ComposerOption = ComposerReferenceOption;

// The group names the options show, from the localised texts.
struct ComposerOptionTexts {
  QString materials;  // "Media"
  QString timelines;  // "Timelines"
};

struct ComposerOptionCatalog {
  // "@" with a project: one option per asset, then one per timeline, in the given orders;
  // anything else: none.
  [[nodiscard]] static std::vector<ComposerOption> forTrigger(const QString& trigger,
                                                              const std::vector<project::AssetDocument>& assets,
                                                              const ComposerOptionTexts& texts,
                                                              const std::optional<QString>& projectId,
                                                              const std::vector<project::TimelineSummary>& timelines);
};

// The options whose lower-cased title holds the trimmed, lower-cased query, in catalogue order.
[[nodiscard]] std::vector<ComposerOption> filterComposerOptions(const std::vector<ComposerOption>& options,
                                                                const QString& query);

class ComposerReferenceValidator {
 public:
  ComposerReferenceValidator(std::optional<AssistantProjectState> state, std::optional<QString> projectId)
      : state_(std::move(state)), projectId_(std::move(projectId)) {}

  // The composer's and the active project are the reference's, and the item is still there.
  // Names are not compared.
  [[nodiscard]] bool isValid(const ComposerReference& reference) const;
  void validate(ComposerDocumentController& controller) const;

 private:
  std::optional<AssistantProjectState> state_;
  std::optional<QString> projectId_;
};

[[nodiscard]] QString toString(const ComposerTriggerQuery& query);
[[nodiscard]] QString toString(const ComposerOption& option);
std::ostream& operator<<(std::ostream& out, const ComposerTriggerQuery& query);
std::ostream& operator<<(std::ostream& out, const ComposerOption& option);

}  // namespace velmor::features::assistant
