#pragma once
// The content of text clips, kept in payload documents: a caption cue ("caption"), a title
// ("title") and a caption track's name and language ("caption-role"), and how captions and titles
// become the engine's text layers on the project canvas.
//
// Content is validated by rendering it (on the default 1920 by 1080 canvas when built): the
// text layer's rules apply, and a failure is the argument error "Invalid generated text".

#include <string>

#include <velmor_execution/editor_execution_input.hpp>
#include <velmor_native_bridge/model/layers.hpp>
#include <velmor_project/model/documents.hpp>

namespace velmor::editor {

using execution::ProjectCanvas;

// A payload's data lacks a key or holds one of the wrong type.
class EditorTypeException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct EditorCaptionStyle {
  std::string color = "#FFFFFF";
  std::string strokeColor = "#000000";
  double strokeWidth = 0;
  double positionY = -0.3;
};

class EditorCaption {
 public:
  EditorCaption(std::string text, double fontSize, EditorCaptionStyle style = {});
  // Every key required, also those the constructor defaults.
  [[nodiscard]] static EditorCaption fromPayload(const project::PayloadDocument& payload);

  [[nodiscard]] const std::string& text() const noexcept { return text_; }
  [[nodiscard]] double fontSize() const noexcept { return fontSize_; }
  [[nodiscard]] const EditorCaptionStyle& style() const noexcept { return style_; }
  // {"text", "fontSize", "color", "strokeColor", "strokeWidth", "positionY"}.
  [[nodiscard]] project::Json toJson() const;
  // A bottom-aligned box of 90 % of the canvas width and 24 % of its height, without padding.
  [[nodiscard]] native_bridge::RenderText render(const ProjectCanvas& canvas) const;

 private:
  std::string text_;
  double fontSize_;
  EditorCaptionStyle style_;
};

class EditorTitle {
 public:
  EditorTitle(std::string text, double fontSize, std::string color, double positionY);
  [[nodiscard]] static EditorTitle fromPayload(const project::PayloadDocument& payload);

  [[nodiscard]] const std::string& text() const noexcept { return text_; }
  // {"text", "fontSize", "color", "positionY"}.
  [[nodiscard]] project::Json toJson() const;
  // The whole canvas as its box, with the text layer's defaults.
  [[nodiscard]] native_bridge::RenderText render(const ProjectCanvas& canvas) const;

 private:
  std::string text_;
  double fontSize_;
  std::string color_;
  double positionY_;
};

struct EditorCaptionRole {
  std::string name;
  std::string language;
  // "Captions (<language>)": the name of a track created without one.
  [[nodiscard]] static std::string defaultName(const std::string& language) { return "Captions (" + language + ")"; }
  [[nodiscard]] project::Json toJson() const { return project::Json{{"name", name}, {"language", language}}; }
};

}  // namespace velmor::editor
