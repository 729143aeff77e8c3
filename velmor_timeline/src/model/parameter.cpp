/*
 * Builds a parameter definition whose permitted interpolations are held twice, as a list in the
 * given order and as a bit mask.
 */
#include <velmor_timeline/model/parameter.hpp>

namespace velmor::timeline {

namespace {
const std::vector<ParameterInterpolation> kAllInterpolations = {
    ParameterInterpolation::linear,  ParameterInterpolation::hold,      ParameterInterpolation::easeIn,
    ParameterInterpolation::easeOut, ParameterInterpolation::easeInOut, ParameterInterpolation::bezier,
};
}  // namespace

TimelineParameterDefinition::TimelineParameterDefinition(
    std::string id, double defaultValue, double minimum, double maximum, std::string unit, ParameterSemantic semantic,
    std::optional<std::vector<ParameterInterpolation>> interpolations)
    : id_(std::move(id)),
      unit_(std::move(unit)),
      semantic_(semantic),
      defaultValue_(defaultValue),
      minimum_(minimum),
      maximum_(maximum) {
  // No list permits all six kinds; a list that is present but empty permits none.
  for (const ParameterInterpolation i : interpolations ? *interpolations : kAllInterpolations) {
    // Drops repeats: hold, linear, hold is stored as hold, linear.
    if (allows(i)) continue;
    interpolations_.push_back(i);
    // An enumerator of value 3 sets bit 3, so the eight-bit mask has room for values 0 to 7.
    allowedMask_ = static_cast<std::uint8_t>(allowedMask_ | (1U << static_cast<unsigned>(i)));
  }
}

}  // namespace velmor::timeline
