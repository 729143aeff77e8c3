/*
 * Maps the model's enums to text and back. Each enum has a constexpr table with its type name and
 * member names, indexed by the enumerator's numeric value, and the templates reach it through
 * table, which selects at compile time. The macro at the end turns those templates into public
 * functions, so a new enum needs a names table, a branch in table and a macro line.
 */
#include <velmor_timeline/model/enums.hpp>

#include <array>

namespace velmor::timeline {

namespace {
// E appears in no member; it makes tables of equal size for different enums distinct types.
template <class E, std::size_t N>
struct Names {
  std::string_view enumeration;
  std::array<std::string_view, N> members;
};

// In each table the names must follow the enumerators' values from 0 without gaps, because lookup
// is by index. A size larger than the list would pad it with empty names, which parseEnum would
// match against empty text.
constexpr Names<ElementStructure, 3> kElementStructure{"ElementStructure", {"content", "gap", "container"}};
constexpr Names<TimeDomain, 4> kTimeDomain{"TimeDomain", {"serial", "parallel", "selection", "synchronizedSelection"}};
constexpr Names<ContainerViewMode, 2> kContainerViewMode{"ContainerViewMode", {"followDefinition", "fixedRange"}};
constexpr Names<ConnectionSide, 2> kConnectionSide{"ConnectionSide", {"above", "below"}};
constexpr Names<TransitionTiming, 2> kTransitionTiming{"TransitionTiming", {"mediaHandles", "overlap"}};
constexpr Names<ParameterSemantic, 2> kParameterSemantic{"ParameterSemantic", {"scalar", "audioGainDb"}};
constexpr Names<TimelineCameraPlacement, 3> kCameraPlacement{"TimelineCameraPlacement",
                                                             {"preserve", "initialize", "resetPrimary"}};
constexpr Names<TimelineTimecodeFormat, 2> kTimecodeFormat{"TimelineTimecodeFormat", {"nonDropFrame", "dropFrame"}};
constexpr Names<ParameterInterpolation, 6> kInterpolation{
    "ParameterInterpolation", {"linear", "hold", "easeIn", "easeOut", "easeInOut", "bezier"}};

template <class E>
constexpr const auto& table() noexcept {
  // The final else takes whatever no branch names, so a new enum needs its own branch before it or
  // it gets the interpolation names.
  if constexpr (std::is_same_v<E, ElementStructure>)
    return kElementStructure;
  else if constexpr (std::is_same_v<E, TimeDomain>)
    return kTimeDomain;
  else if constexpr (std::is_same_v<E, ContainerViewMode>)
    return kContainerViewMode;
  else if constexpr (std::is_same_v<E, ConnectionSide>)
    return kConnectionSide;
  else if constexpr (std::is_same_v<E, TransitionTiming>)
    return kTransitionTiming;
  else if constexpr (std::is_same_v<E, ParameterSemantic>)
    return kParameterSemantic;
  else if constexpr (std::is_same_v<E, TimelineCameraPlacement>)
    return kCameraPlacement;
  else if constexpr (std::is_same_v<E, TimelineTimecodeFormat>)
    return kTimecodeFormat;
  else
    return kInterpolation;
}

template <class E>
std::string_view memberOf(E v) noexcept {
  const auto& t = table<E>();
  const auto i = static_cast<std::size_t>(v);
  // A negative value turns into a huge index in the cast, so one comparison guards both ends of
  // the array.
  return i < t.members.size() ? t.members[i] : std::string_view("?");
}

template <class E>
std::string textOf(E v) {
  // One named string appended to: g++ 12 reports a chain of + falsely as out of bounds in some batches.
  std::string text(table<E>().enumeration);
  // TimeDomain value 0 gives "TimeDomain.serial", and value 9 gives "TimeDomain.?".
  text += '.';
  text += memberOf(v);
  return text;
}
}  // namespace

template <class E>
std::optional<E> parseEnum(std::string_view text) noexcept {
  const auto& t = table<E>();
  for (std::size_t i = 0; i < t.members.size(); ++i) {
    // Matches the bare member name exactly: "gap" gives ElementStructure value 1, while "Gap" and
    // "ElementStructure.gap" give nullopt. It therefore reverses name, not toString.
    if (t.members[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

// The explicit instantiation lets other files link to parseEnum, whose body exists only here.
#define VELMOR_ENUM_TEXT(E)                                   \
  std::string_view name(E v) noexcept { return memberOf(v); } \
  std::string toString(E v) { return textOf(v); }             \
  template std::optional<E> parseEnum<E>(std::string_view) noexcept;

VELMOR_ENUM_TEXT(ElementStructure)
VELMOR_ENUM_TEXT(TimeDomain)
VELMOR_ENUM_TEXT(ContainerViewMode)
VELMOR_ENUM_TEXT(ConnectionSide)
VELMOR_ENUM_TEXT(TransitionTiming)
VELMOR_ENUM_TEXT(ParameterSemantic)
VELMOR_ENUM_TEXT(TimelineCameraPlacement)
VELMOR_ENUM_TEXT(TimelineTimecodeFormat)
VELMOR_ENUM_TEXT(ParameterInterpolation)

#undef VELMOR_ENUM_TEXT

}  // namespace velmor::timeline
