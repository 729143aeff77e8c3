#pragma once
// The caption panel's state, shared by its reading and commands (caption_properties.cpp) and its
// views (caption_views.cpp).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <QtCore/QPointer>
#include <QtCore/QString>

#include "caption_cue_list.hpp"
#include "caption_inputs.hpp"
#include "panel_support.hpp"
#include <velmor/features/properties/caption_properties.hpp>
#include <velmor/features/properties/property_number_input.hpp>
#include <velmor/features/properties/property_operation_key.hpp>
#include <velmor_editor/commands/captions.hpp>
#include <velmor_editor/commands/commands.hpp>
#include <velmor_project/model/documents.hpp>
#include <velmor_timeline/engine/kernel_query.hpp>
#include <velmor_ui/fields.hpp>

namespace velmor::workspace {
class EditorTimelineSession;
}  // namespace velmor::workspace

namespace velmor::ui {
class WorkspacePanel;
}  // namespace velmor::ui

namespace velmor::features::properties {

namespace detail {

// One element of the listed role's storyline, as far as a change of it matters.
struct CaptionMember {
  std::string id;
  std::string payloadRef;
  const void* payload = nullptr;
  std::int64_t offset = 0;
  std::int64_t duration = 0;
  friend bool operator==(const CaptionMember&, const CaptionMember&) = default;
};

struct CaptionCue {
  std::string id;
  QString text;
  QString lower;
};

// A cue's text read from its payload, kept while that payload is the cue's.
struct CaptionCueText {
  std::shared_ptr<const project::PayloadDocument> payload;
  QString text;
  QString lower;
};

// What the panel read of the timeline: it updates only when this changes.
struct CaptionReading {
  bool found = false;
  bool open = true;
  bool isRole = false;
  std::string version;
  std::optional<std::string> payloadRef;
  const void* payload = nullptr;
  std::int64_t start = 0;  // sequence ticks
  std::int64_t duration = 0;
  std::optional<editor::EditorCaption> caption;  // a cue's, from its payload
  std::vector<CaptionMember> members;            // the listed role's storyline
  std::vector<CaptionCue> cues;                  // its caption cues, derived from the members
  friend bool operator==(const CaptionReading& a, const CaptionReading& b) {
    return a.found == b.found && a.open == b.open && a.isRole == b.isRole && a.version == b.version &&
           a.payloadRef == b.payloadRef && a.payload == b.payload && a.start == b.start && a.duration == b.duration &&
           a.members == b.members;
  }
};

// What the panel is built as; a change builds it again.
struct CaptionShape {
  bool found = false;
  bool isRole = false;
  CaptionProperties::Category category = CaptionProperties::Category::text;
  std::string captionId;
  friend bool operator==(const CaptionShape&, const CaptionShape&) = default;
};

struct CaptionScrub {
  std::string field;
  double start = 0;
  double value = 0;
  double step = 1;
  std::string version;  // the session's when it began
};

// One number field of the Text view.
struct CaptionNumber {
  std::string field;
  QString label;
  double value = 0;
  double minimum = 0;
  double maximum = 0;
  double step = 1;
  std::optional<std::string> unit;
  int decimals = 2;
  bool inlineLabel = false;
  std::optional<std::string> prefix;
};

}  // namespace detail

struct CaptionProperties::State {
  explicit State(CaptionProperties* p) : panel(p), refresh([this] { update(); }) {}

  CaptionProperties* panel;
  workspace::EditorTimelineSession& session() const { return *panel->config_.session; }
  const timeline::SequenceId& sequence() const { return panel->config_.sequence; }
  const std::string& captionId() const { return panel->config_.captionId; }

  // Reading.
  detail::CaptionReading read();
  void readCues(const timeline::TimelineQuery& query, timeline::ElementHandle role, detail::CaptionReading& r);
  const detail::CaptionCueText& cueText(const std::shared_ptr<const project::PayloadDocument>& payload,
                                        std::unordered_map<const void*, detail::CaptionCueText>& next);
  [[nodiscard]] PropertyOperationKey context() const;
  [[nodiscard]] detail::CaptionShape shapeOf() const;
  void update();

  // Commands.
  bool save(const editor::SetCaption& command);
  void deleteCue();
  void selectCue(const std::string& id);
  static std::optional<editor::SetCaptionFields> fieldsOf(const std::string& field, double value);
  bool submitNumber(const detail::CaptionNumber& spec, double value);
  bool submitText(std::string field, const std::string& text);
  bool startScrub(const std::string& field, double value, double step);
  void updateScrub(double distance, double minimum, double maximum);
  void endScrub();
  void clearScrub();
  void choose(Category next);

  // Views (caption_views.cpp).
  void build();
  void clearWidgets();
  QWidget* buildTabs();
  QWidget* buildList();
  QWidget* buildText();
  QWidget* buildTextGroups();
  QWidget* buildTiming();
  void buildWrapToggle();
  void filter();
  void applyList();
  void applyText();
  [[nodiscard]] std::vector<detail::CaptionNumber> numbers() const;
  [[nodiscard]] PropertyNumberInput::Config numberConfig(const detail::CaptionNumber& spec);

  detail::PanelRefresh refresh;
  Category category = Category::text;
  ui::TextEditingController searchText;
  QString query;
  bool wrapLines = false;
  std::optional<detail::CaptionScrub> scrub;
  detail::CaptionReading reading;
  detail::CaptionShape shown;
  bool shownOnce = false;
  bool disposing = false;
  int updates = 0;
  std::unordered_map<const void*, detail::CaptionCueText> texts;
  std::vector<detail::CaptionListRow> listed;

  QWidget* frame = nullptr;  // the tabs and the view, or the deleted message
  // Frames replaced during one of their own handlers, until deleted.
  std::vector<QPointer<QWidget>> retired;
  detail::CaptionCueList* list = nullptr;
  QWidget* noMatches = nullptr;
  detail::WidgetSlot* wrapSlot = nullptr;
  detail::CaptionTextInput* textInput = nullptr;
  detail::CaptionColorInput* colorInput = nullptr;
  detail::CaptionColorInput* strokeColorInput = nullptr;
  std::map<std::string, PropertyNumberInput*> fields;
  PictureProperties* transform = nullptr;
};

}  // namespace velmor::features::properties
