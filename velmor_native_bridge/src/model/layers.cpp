/*
 * Checks the layers of a render timeline when they are built and turns them into wire maps.
 * Constructors move their fields in first and then test the stored copies, throwing
 * WireArgumentError, so toMap can write its values without testing them again. Visual and audio
 * layers share layerHead for their first members and automationList for their automation, then add
 * their own members in a fixed order. Optional values that are not set are left out of the map
 * instead of being written as null.
 */
#include <velmor_native_bridge/model/layers.hpp>

#include <array>
#include <cmath>
#include <limits>

namespace velmor::native_bridge {

namespace {
// The position of each name is the numeric value of its enum constant. Both name and
// parseRenderColorSpace cast between the two, so reordering one side alone would silently change
// the colour space.
constexpr std::array<std::string_view, 6> colorSpaceNames{"rec709",     "sRGB",      "displayP3",
                                                          "rec2020HLG", "rec2020PQ", "linearRec2020"};

// The digit count excludes the leading hash, so 6 accepts "#00ffAA" and rejects "#fff" as well as
// a form with alpha.
bool isHexColor(std::string_view text, std::size_t digits) noexcept {
  if (text.size() != digits + 1 || text[0] != '#') return false;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// Only ASCII whitespace counts as invisible. Bytes of a multi-byte character make the text
// visible, and so does a NUL, which is why RenderText looks for NUL separately.
bool hasVisibleCharacter(std::string_view text) noexcept {
  for (const char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return true;
  }
  return false;
}

// The members every layer map starts with, in wire order.
// `members`: room for the whole layer map.
template <class Fields>
WireMap layerHead(const Fields& f, std::size_t members) {
  WireMap map = wireObject(members);
  addMember(map, "id", f.id);
  addMember(map, "mediaId", f.mediaId);
  addMember(map, "sourceRange", f.sourceRange.toMap());
  addMember(map, "timelineRange", f.timelineRange.toMap());
  addMember(map, "trackSelection", f.trackSelection.toMap());
  return map;
}

WireMap automationList(const std::vector<RenderAutomation>& list) {
  // An empty list still produces an empty array, so the automation key is present in each map that
  // uses this helper.
  WireMap out = wireArray(list.size());
  for (const auto& a : list) out.push_back(a.toMap());
  return out;
}
}  // namespace

std::string_view name(RenderColorSpace value) noexcept { return colorSpaceNames[static_cast<std::size_t>(value)]; }

// The match is exact and case-sensitive: "sRGB" is found at index 1, while "srgb" yields nullopt.
std::optional<RenderColorSpace> parseRenderColorSpace(std::string_view text) noexcept {
  for (std::size_t i = 0; i < colorSpaceNames.size(); ++i) {
    if (colorSpaceNames[i] == text) return static_cast<RenderColorSpace>(i);
  }
  return std::nullopt;
}

RenderSize::RenderSize(double width, double height) : width_(width), height_(height) {
  // The finite test is needed beside the sign test because NaN fails both comparisons with zero
  // and infinity passes as positive.
  if (!std::isfinite(width) || !std::isfinite(height) || width <= 0 || height <= 0) {
    throw WireArgumentError("Render size must be finite and positive");
  }
}

WireMap RenderSize::toMap() const {
  WireMap map = wireObject(2);
  addMember(map, "width", width_);
  addMember(map, "height", height_);
  return map;
}

RenderText::RenderText(RenderSize canvas, std::string color, std::string text, double fontSize, double positionY,
                       bool bottomAligned, double padding, std::string strokeColor, double strokeWidth)
    : canvas_(canvas),
      color_(std::move(color)),
      text_(std::move(text)),
      fontSize_(fontSize),
      positionY_(positionY),
      bottomAligned_(bottomAligned),
      padding_(padding),
      strokeColor_(std::move(strokeColor)),
      strokeWidth_(strokeWidth) {
  // The length limit counts bytes, not characters, so text outside ASCII reaches 65536 sooner.
  const bool textOk = hasVisibleCharacter(text_) && text_.find('\0') == std::string::npos && text_.size() <= 65536;
  const bool fontOk = std::isfinite(fontSize_) && fontSize_ >= 1 && fontSize_ <= 1024;
  const bool colorsOk = isHexColor(color_, 6) && isHexColor(strokeColor_, 6);
  const bool positionOk = std::isfinite(positionY_) && positionY_ >= -0.5 && positionY_ <= 0.5;
  // The stroke limit depends on the font size: at font size 40 a stroke of 40 passes and 41 fails.
  // Zero is allowed and still needs a valid stroke colour.
  const bool strokeOk = std::isfinite(strokeWidth_) && strokeWidth_ >= 0 && strokeWidth_ <= fontSize_;
  const bool paddingOk = std::isfinite(padding_) && padding_ >= 0;
  const double w = canvas_.width();
  const double h = canvas_.height();
  // Width and height must be whole numbers, although RenderSize itself accepts fractions. The area
  // limit is inclusive: 7680 * 4320 = 33177600 passes.
  const bool canvasOk = w == std::floor(w) && h == std::floor(h) && w * h <= 3.31776e7;
  if (!(textOk && fontOk && colorsOk && positionOk && strokeOk && paddingOk && canvasOk)) {
    throw WireArgumentError("Invalid generated text");
  }
}

WireMap RenderText::toMap() const {
  WireMap map = WireMap::object();
  map["text"] = text_;
  map["canvas"] = canvas_.toMap();
  map["fontSize"] = fontSize_;
  map["textAlignment"] = "center";
  map["color"] = color_;
  map["backgroundColor"] = "#00000000";
  map["positionY"] = positionY_;
  map["strokeColor"] = strokeColor_;
  map["strokeWidth"] = strokeWidth_;
  map["padding"] = padding_;
  map["bottomAligned"] = bottomAligned_;
  return map;
}

WireMap RenderCompositingGroup::toMap() const {
  WireMap map = wireObject(4);
  addMember(map, "id", id);
  addMember(map, "additive", additive);
  if (backgroundOpacity) addMember(map, "backgroundOpacity", backgroundOpacity->toMap());
  addMember(map, "automation", automationList(automation));
  return map;
}

// A layer must take exactly one of three forms: media with a media ID, generated text, or canvas.
// Text and canvas have no source track to choose, so both require the default track selection.
VisualLayer::VisualLayer(VisualLayerFields fields) : f_(std::move(fields)) {
  // The lane is held in a wider integer, so values outside the signed 32-bit range can be seen and
  // refused here.
  const bool laneOk =
      f_.lane >= std::numeric_limits<std::int32_t>::min() && f_.lane <= std::numeric_limits<std::int32_t>::max();
  const bool media = !f_.isCanvas && !f_.text && !f_.mediaId.empty();
  const bool text = !f_.isCanvas && f_.text && f_.mediaId.empty() && f_.trackSelection.isDefault();
  const bool canvas = f_.isCanvas && !f_.text && f_.trackSelection.isDefault();
  if (f_.id.empty() || !laneOk || !(media || text || canvas)) throw WireArgumentError("Invalid visual layer");
}

VisualLayer VisualLayer::canvas(std::vector<RenderCompositingGroup> groups, std::string id, std::int64_t lane,
                                MediaRange timelineRange) {
  // A canvas reads no media, but a source range is still required and MediaRange refuses a zero
  // duration, so it gets a fixed one from 0/1 with length 1/1.
  return VisualLayer(VisualLayerFields{.id = std::move(id),
                                       .mediaId = {},
                                       .sourceRange = MediaRange(MediaTime(0, 1), MediaTime(1, 1)),
                                       .timelineRange = timelineRange,
                                       .groups = std::move(groups),
                                       .isCanvas = true,
                                       .lane = lane});
}

WireMap VisualLayer::toMap() const {
  // The size 14 is five head members plus nine added here, counting the optional ones. Raise it
  // when a member is added.
  WireMap map = layerHead(f_, 14);
  addMember(map, "lane", f_.lane);
  addMember(map, "opacity", 1.0);
  if (f_.isCanvas) addMember(map, "isCanvas", true);
  if (f_.text) addMember(map, "text", f_.text->toMap());
  if (f_.inputColorSpace) addMember(map, "inputColorSpace", name(*f_.inputColorSpace));
  WireMap groups = wireArray(f_.groups.size());
  for (const auto& g : f_.groups) groups.push_back(g.toMap());
  addMember(map, "groups", std::move(groups));
  if (f_.sampleStart) addMember(map, "sampleStart", f_.sampleStart->toMap());
  if (f_.sourceEnd) addMember(map, "sourceEnd", f_.sourceEnd->toMap());
  addMember(map, "automation", automationList(f_.automation));
  return map;
}

const std::string& VisualLayer::encoded() const { return encodedOnce(encoded_, *this); }

AudioLayer::AudioLayer(AudioLayerFields fields) : f_(std::move(fields)) {
  // The policy is kept as text, so this comparison is what limits it to the two accepted
  // spellings. It runs before the ID test, so a bad policy is the error reported when both are
  // wrong.
  if (f_.pitchPolicy != "preserve" && f_.pitchPolicy != "shift") {
    throw WireArgumentError("pitchPolicy", "Must be preserve or shift", f_.pitchPolicy);
  }
  if (f_.id.empty() || f_.mediaId.empty()) throw WireArgumentError("Invalid audio layer");
}

WireMap AudioLayer::toMap() const {
  // Ten is the five head members plus five from this method, two of them optional.
  WireMap map = layerHead(f_, 10);
  addMember(map, "volume", 1.0);
  if (f_.sampleStart) addMember(map, "sampleStart", f_.sampleStart->toMap());
  if (f_.sourceEnd) addMember(map, "sourceEnd", f_.sourceEnd->toMap());
  addMember(map, "pitchPolicy", f_.pitchPolicy);
  addMember(map, "automation", automationList(f_.automation));
  return map;
}

const std::string& AudioLayer::encoded() const { return encodedOnce(encoded_, *this); }

}  // namespace velmor::native_bridge
