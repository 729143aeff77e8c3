#pragma once
// A small sequence that holds every entity kind of the exchange form: serial and parallel
// storylines, content, gap and container elements (retimed, keyframed, with a gain envelope
// nested two levels deep), a connection, and a transition with and one without phase data.

#include <velmor_timeline/model/dto.hpp>

namespace velmor::project::testing {

[[nodiscard]] timeline::TimelineDto fixtureSequence();

}  // namespace velmor::project::testing
