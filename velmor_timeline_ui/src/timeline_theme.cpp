/*
 * Finds, copies, blends, compares and hashes the timeline's theme values. Copying, blending,
 * hashing and equality each expand the same field list with their own macro, so a field added to
 * that list takes part in all four. Lookups end at one shared default when a theme has no timeline
 * values. Copying and blending leave their sources unchanged.
 */
#include <velmor_timeline_ui/timeline_theme.hpp>

#include <functional>

namespace velmor::timeline_ui {

namespace {

double lerpDouble(double a, double b, double t) noexcept { return a + (b - a) * t; }

// The branch is chosen at compile time. A field type other than double or Argb needs its own lerp
// member, and also a hashOf overload for hash.
template <class T>
T lerpValue(const T& a, const T& b, double t) {
  if constexpr (std::is_same_v<T, double>) {
    return lerpDouble(a, b, t);
  } else if constexpr (std::is_same_v<T, Argb>) {
    return ui::lerpColor(a, b, t);
  } else {
    return a.lerp(b, t);
  }
}

// Mixes the running seed into each step, so the result depends on the order of the fields as well
// as their values.
void combine(std::size_t& seed, std::size_t value) noexcept {
  seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

std::size_t hashOf(double value) noexcept { return std::hash<double>{}(value); }
std::size_t hashOf(Argb value) noexcept { return std::hash<Argb>{}(value); }
std::size_t hashOf(const TimelineTextStyle& style) noexcept {
  std::size_t seed = hashOf(style.color);
  combine(seed, hashOf(style.size));
  combine(seed, hashOf(style.height));
  return seed;
}

}  // namespace

TimelineTextStyle TimelineTextStyle::lerp(const TimelineTextStyle& other, double t) const noexcept {
  return {ui::lerpColor(color, other.color, t), lerpDouble(size, other.size, t), lerpDouble(height, other.height, t)};
}

// Built on the first call and kept for the rest of the program; the language makes that first
// construction thread-safe.
const std::shared_ptr<const TimelineThemeData>& TimelineThemeData::fallback() {
  static const std::shared_ptr<const TimelineThemeData> instance = std::make_shared<const TimelineThemeData>();
  return instance;
}

const TimelineThemeData& TimelineThemeData::of(const ui::ThemeData& theme) {
  const auto* found = theme.find<TimelineThemeData>();
  return found != nullptr ? *found : *fallback();
}

const TimelineThemeData& TimelineThemeData::of(const QWidget* widget) { return of(ui::AppTheme::of(widget)); }

// Starts from a full copy and overwrites only the fields that are set in changes, so an empty
// Changes gives an equal copy.
std::shared_ptr<const TimelineThemeData> TimelineThemeData::copyWith(const Changes& changes) const {
  auto next = std::make_shared<TimelineThemeData>(*this);
#define VELMOR_TIMELINE_THEME_COPY(type, name, value) \
  if (changes.name) next->name = *changes.name;
  VELMOR_TIMELINE_THEME_FIELDS(VELMOR_TIMELINE_THEME_COPY)
#undef VELMOR_TIMELINE_THEME_COPY
  return next;
}

std::shared_ptr<const TimelineThemeData> TimelineThemeData::copyWith() const { return copyWith(Changes{}); }

// The caller passes self as a shared pointer so that this instance can be returned without a copy.
// It is the result at t 0, and also when other is null or of another type, since there is nothing
// to blend with.
std::shared_ptr<const ui::ThemeAddOn> TimelineThemeData::lerp(const ThemeAddOn* other, double t,
                                                              std::shared_ptr<const ThemeAddOn> self) const {
  const auto* to = dynamic_cast<const TimelineThemeData*>(other);
  if (to == nullptr || t == 0) return self;
  if (t == 1) {
    // The other instance itself when a theme shares it, which every theme's add-on is.
    if (auto shared = to->weak_from_this().lock()) return shared;
    // An instance that no shared pointer owns cannot be shared, so it is copied.
    return std::make_shared<TimelineThemeData>(*to);
  }
  auto next = std::make_shared<TimelineThemeData>();
// t is not limited here: a double field going from 10 to 20 gives 25 at t 1.5.
#define VELMOR_TIMELINE_THEME_LERP(type, name, value) next->name = lerpValue<type>(name, to->name, t);
  VELMOR_TIMELINE_THEME_FIELDS(VELMOR_TIMELINE_THEME_LERP)
#undef VELMOR_TIMELINE_THEME_LERP
  return next;
}

// Covers the same fields as operator==, so equal themes have equal hashes.
std::size_t TimelineThemeData::hash() const noexcept {
  std::size_t seed = 0;
#define VELMOR_TIMELINE_THEME_HASH(type, name, value) combine(seed, hashOf(name));
  VELMOR_TIMELINE_THEME_FIELDS(VELMOR_TIMELINE_THEME_HASH)
#undef VELMOR_TIMELINE_THEME_HASH
  return seed;
}

// The identity test saves the field comparisons when both sides are the shared instance.
bool TimelineThemeData::operator==(const TimelineThemeData& other) const noexcept {
  if (this == &other) return true;
#define VELMOR_TIMELINE_THEME_EQUAL(type, name, value) \
  if (!(name == other.name)) return false;
  VELMOR_TIMELINE_THEME_FIELDS(VELMOR_TIMELINE_THEME_EQUAL)
#undef VELMOR_TIMELINE_THEME_EQUAL
  return true;
}

}  // namespace velmor::timeline_ui
