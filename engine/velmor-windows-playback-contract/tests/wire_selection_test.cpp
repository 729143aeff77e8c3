/*
 * Checks the decoding of a track selection, a JSON object whose kind picks one of three
 * alternatives and thereby which other member must or must not appear. A table covers accepted and
 * refused objects, a second test fixes the error texts, and the last one the ordering and equality
 * of the decoded values.
 */
#include <velmor_playback_contract/wire_selection.hpp>

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

namespace velmor::playback_contract {
namespace {

using S = WireSelection;

TEST(DeserializeWireSelection, KindDecidesWhichMemberIsAllowed) {
  struct Case {
    const char* json;
    std::optional<WireSelection> expected;
  };
  // An expected value of nullopt means the object must be refused. Ids are 32-bit signed and
  // indexes 16-bit unsigned, so each limit is paired with the value just past it, such as 65535
  // and 65536. The lowest id is written as -2147483647 - 1 because 2147483648 alone doesn't fit an
  // int.
  const Case cases[] = {
      {R"({"kind": "default"})", S{S::Default{}}},
      {R"({"kind": "default", "id": 1})", std::nullopt},
      {R"({"kind": "id", "id": -1})", S{S::Id{-1}}},
      {R"({"kind": "id", "id": 2147483647})", S{S::Id{2147483647}}},
      {R"({"kind": "id", "id": -2147483648})", S{S::Id{-2147483647 - 1}}},
      {R"({"kind": "id", "id": 2147483648})", std::nullopt},
      {R"({"kind": "id", "id": -2147483649})", std::nullopt},
      {R"({"kind": "id", "id": 1.0})", std::nullopt},
      {R"({"kind": "id", "id": "1"})", std::nullopt},
      {R"({"kind": "id", "id": null})", std::nullopt},
      {R"({"kind": "id"})", std::nullopt},
      {R"({"kind": "id", "index": 1})", std::nullopt},
      {R"({"kind": "id", "id": 1, "index": 1})", std::nullopt},
      {R"({"kind": "index", "index": 65535})", S{S::Index{65535}}},
      {R"({"index": 3, "kind": "index"})", S{S::Index{3}}},
      {R"({"kind": "index", "index": 65536})", std::nullopt},
      {R"({"kind": "index", "index": -1})", std::nullopt},
      {R"({"kind": "Index", "index": 1})", std::nullopt},
      {R"({"kind": 2, "index": 1})", std::nullopt},
      {R"({"id": 1})", std::nullopt},
      {R"(null)", std::nullopt},
      {R"("default")", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto selection = deserialize_wire_selection(Json::parse(c.json));
    // Stops at the first mismatch, so the dereference below runs only when both sides hold a
    // value.
    ASSERT_EQ(selection.has_value(), c.expected.has_value()) << c.json;
    if (c.expected) {
      EXPECT_EQ(*selection, *c.expected) << c.json;
    }
  }
}

TEST(DeserializeWireSelection, FailureTexts) {
  EXPECT_EQ(deserialize_wire_selection(Json::parse(R"({"id": 1})")).error().text(), "missing field `kind`");
  // The index is missing here too, but the bad kind is reported, since it is judged first.
  EXPECT_EQ(deserialize_wire_selection(Json::parse(R"({"kind": "Index"})")).error().text(),
            "kind: unknown variant \"Index\", expected one of `default`, `id`, `index`");
  EXPECT_EQ(deserialize_wire_selection(Json::parse(R"({"kind": "index", "index": 65536})")).error().text(),
            "index: invalid value: integer `65536`, expected a 16-bit unsigned integer");
}

TEST(WireSelection, OrdersByKindThenValue) {
  // Id 3 comes before Index 0: the kind is compared first, and the number counts only within one
  // kind.
  const std::vector<WireSelection> ordered = {S{S::Default{}}, S{S::Id{-5}}, S{S::Id{3}}, S{S::Index{0}},
                                              S{S::Index{65535}}};
  // is_sorted would also accept equal neighbours, so the loop then demands a strict order in both
  // directions.
  EXPECT_TRUE(std::ranges::is_sorted(ordered));
  for (std::size_t i = 0; i + 1 < ordered.size(); ++i) {
    EXPECT_LT(ordered[i], ordered[i + 1]) << i;
    EXPECT_FALSE(ordered[i + 1] < ordered[i]) << i;
  }
  EXPECT_NE(S{S::Index{0}}, S{S::Default{}});
  EXPECT_EQ(S{}, S{S::Default{}});
}

}  // namespace
}  // namespace velmor::playback_contract
