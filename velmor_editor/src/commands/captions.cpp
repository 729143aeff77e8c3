/*
 * Turns stored caption and title payloads into text objects, writes them back as JSON, and
 * produces the RenderText for a given canvas. Both types follow the same path: fromPayload reads
 * each member with a type check, the constructor does one trial render, and render later builds
 * the output for the canvas in use. toJson writes the same keys that fromPayload reads, so the two
 * must change together.
 */
#include <velmor_editor/commands/captions.hpp>

#include <algorithm>
#include <cmath>
#include <utility>

namespace velmor::editor {

namespace {

constexpr double kMaximumBoxSide = 32768;
const ProjectCanvas kDefaultCanvas{};

const project::Json& dataMember(const project::PayloadDocument& payload, const char* key) {
  const project::Json& data = payload.data().value();
  const auto it = data.find(key);
  if (it == data.end()) throw EditorTypeException(std::string("Missing \"") + key + "\" in " + payload.type());
  return *it;
}

std::string textMember(const project::PayloadDocument& payload, const char* key) {
  const project::Json& value = dataMember(payload, key);
  if (!value.is_string()) throw EditorTypeException(std::string("\"") + key + "\" must be a text");
  return value.get<std::string>();
}

double numberMember(const project::PayloadDocument& payload, const char* key) {
  const project::Json& value = dataMember(payload, key);
  if (!value.is_number()) throw EditorTypeException(std::string("\"") + key + "\" must be a number");
  return value.get<double>();
}

// Rounded half away from zero, then held to 1..32768.
double boxSide(double length) { return std::clamp(std::round(length), 1.0, kMaximumBoxSide); }

}  // namespace

// The result of the trial render is discarded; its use is that any exception from building
// RenderText leaves the constructor, so no object with such values comes to exist. It runs in the
// body because render reads the members.
EditorCaption::EditorCaption(std::string text, double fontSize, EditorCaptionStyle style)
    : text_(std::move(text)), fontSize_(fontSize), style_(std::move(style)) {
  (void)render(kDefaultCanvas);
}

EditorCaption EditorCaption::fromPayload(const project::PayloadDocument& payload) {
  return EditorCaption(textMember(payload, "text"), numberMember(payload, "fontSize"),
                       {.color = textMember(payload, "color"),
                        .strokeColor = textMember(payload, "strokeColor"),
                        .strokeWidth = numberMember(payload, "strokeWidth"),
                        .positionY = numberMember(payload, "positionY")});
}

project::Json EditorCaption::toJson() const {
  // The 6 is the number of members added below; keep the two in step.
  project::ObjectWriter out(6);
  out.add("text", text_)
      .add("fontSize", fontSize_)
      .add("color", style_.color)
      .add("strokeColor", style_.strokeColor)
      .add("strokeWidth", style_.strokeWidth)
      .add("positionY", style_.positionY);
  return out.done();
}

// The box takes 90% of the canvas width and 24% of its height: 1920 by 1080 gives 1728 by 259,
// rounded from 259.2.
native_bridge::RenderText EditorCaption::render(const ProjectCanvas& canvas) const {
  const native_bridge::RenderSize box(boxSide(canvas.width * 0.9), boxSide(canvas.height * 0.24));
  return native_bridge::RenderText(box, style_.color, text_, fontSize_, style_.positionY, true, 0.0, style_.strokeColor,
                                   style_.strokeWidth);
}

EditorTitle::EditorTitle(std::string text, double fontSize, std::string color, double positionY)
    : text_(std::move(text)), fontSize_(fontSize), color_(std::move(color)), positionY_(positionY) {
  (void)render(kDefaultCanvas);
}

EditorTitle EditorTitle::fromPayload(const project::PayloadDocument& payload) {
  return EditorTitle(textMember(payload, "text"), numberMember(payload, "fontSize"), textMember(payload, "color"),
                     numberMember(payload, "positionY"));
}

project::Json EditorTitle::toJson() const {
  project::ObjectWriter out(4);
  out.add("text", text_).add("fontSize", fontSize_).add("color", color_).add("positionY", positionY_);
  return out.done();
}

// Unlike a caption, a title gets the whole canvas as its box, with no rounding or limits applied
// here.
native_bridge::RenderText EditorTitle::render(const ProjectCanvas& canvas) const {
  return native_bridge::RenderText(native_bridge::RenderSize(canvas.width, canvas.height), color_, text_, fontSize_,
                                   positionY_);
}

}  // namespace velmor::editor
