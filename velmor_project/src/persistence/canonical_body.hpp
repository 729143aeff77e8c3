#pragma once
// Reading a stored entity body straight from its text when the text is exactly what writeJson
// makes of the codec's object: the keys in their written order, no white space, reals with a
// decimal point or an exponent, strings without escapes. No JSON tree is built; the strings the
// records keep are the only copies made.
//
// Anything else (another key order, white space, escapes, an integer where a real is written, a
// value the records refuse) is left to the general path: readCanonicalBody then gives false and
// appends nothing, and the caller reads the text through jsonMap and decodeBody, which accept it
// or fail with their own error. So a body read here is one the general path reads to the same
// records, and every failure is the general path's.

#include <string_view>

#include <velmor_project/persistence/timeline_codec.hpp>

namespace velmor::project::detail {

enum class BodyKind : unsigned char { storylines, elements, connections, transitions };

// True when the text was read and its record appended to its list; the body's "id" must equal
// rowId.
[[nodiscard]] bool readCanonicalBody(BodyKind kind, std::string_view rowId, std::string_view text,
                                     TimelineBodyLists& lists);

}  // namespace velmor::project::detail
