/*
 * Checks the small value types that the model and the engine are built on. The tests pin exact
 * texts and packed numbers, so a change to a message, an enum name or the handle layout shows up
 * here. The last test counts destructor calls to follow shared ownership through copy, move and
 * reset.
 */
#include <velmor_timeline/model/identifier.hpp>

#include <unordered_set>

#include <gtest/gtest.h>

#include <velmor_timeline/engine/handles.hpp>
#include <velmor_timeline/engine/ref.hpp>
#include <velmor_timeline/model/enums.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::timeline {
namespace {

TEST(Identifier, TextMustBeNonEmptyAndTrimmed) {
  // Spaces outside ASCII count as untrimmed too. The literal before the lone "a" is split because
  // a hex escape would otherwise take that letter as one more digit.
  for (const char* bad : {"", " a", "a ", "\ta", "a\n",
                          "\xc2\xa0"
                          "a",
                          "a\xe3\x80\x80", " "}) {
    try {
      // The braces matter: with parentheses this statement would declare a variable named bad
      // instead of building an id from the text.
      ElementId{bad};
      ADD_FAILURE() << "accepted '" << bad << "'";
    } catch (const ArgumentFailure& f) {
      EXPECT_EQ(f.name(), "value");
      EXPECT_EQ(f.message(), "must be nonempty and trimmed");
      EXPECT_EQ(f.value(), bad);
    }
  }
  EXPECT_EQ(ElementId("a b").value(), "a b");
  EXPECT_EQ(ElementId("\xc3\xa9t\xc3\xa9").value(), "\xc3\xa9t\xc3\xa9");  // non-space UTF-8 at both ends
  EXPECT_THROW(PayloadRef(" p"), ArgumentFailure);
}

TEST(Identifier, EqualityIsByKindAndText) {
  EXPECT_EQ(ElementId("x"), ElementId("x"));
  EXPECT_NE(static_cast<const TimelineIdentifier&>(ElementId("x")),
            static_cast<const TimelineIdentifier&>(StorylineId("x")));
  EXPECT_NE(ElementId("x").hash(), StorylineId("x").hash());
  std::unordered_set<ElementId> set{ElementId("x"), ElementId("x"), ElementId("y")};
  EXPECT_EQ(set.size(), 2u);
  EXPECT_EQ(PayloadRef("x"), PayloadRef("x"));
}

TEST(Handle, PacksSlotAndGeneration) {
  // The slot sits above the 16 bits of the generation: 3 * 65536 + 2 = 196610.
  const ElementHandle h(3, 2);
  EXPECT_EQ(h.packedKey(), 196610);
  EXPECT_EQ(ElementHandle::unpack(196610), h);
  EXPECT_NE(h, ElementHandle(3, 1));
  EXPECT_EQ(h.toString(), "ElementHandle(3:2)");
  EXPECT_EQ(storylineHandleAt(3).toString(), "StorylineHandle(3:1)");
  static_assert(!std::is_convertible_v<ElementHandle, StorylineHandle>, "kinds never mix");
}

TEST(Failures, TextForms) {
  const TimelineModelException e(TimelineModelErrorCode::invalidTransition, "transition endpoints must be adjacent");
  EXPECT_STREQ(e.what(), "TimelineModelException(invalidTransition): transition endpoints must be adjacent");
  try {
    throwTickOverflow();
  } catch (const TimelineModelException& t) {
    EXPECT_EQ(t.code(), TimelineModelErrorCode::tickOverflow);
    EXPECT_STREQ(t.what(), "TimelineModelException(tickOverflow): timeline arithmetic overflows signed 64-bit ticks");
  }
  // Every kernel refusal is a TimelineFailure; a precondition failure is not.
  EXPECT_TRUE((std::is_base_of_v<TimelineFailure, RangeFailure>));
  // Code that catches TimelineFailure to handle refusals therefore lets a PreconditionFailure
  // through.
  EXPECT_FALSE((std::is_base_of_v<TimelineFailure, PreconditionFailure>));
}

TEST(Enums, NamesAndTextForms) {
  EXPECT_EQ(toString(ConnectionSide::above), "ConnectionSide.above");
  EXPECT_EQ(name(TimeDomain::synchronizedSelection), "synchronizedSelection");
  EXPECT_EQ(parseEnum<TransitionTiming>("overlap"), TransitionTiming::overlap);
  EXPECT_EQ(parseEnum<TransitionTiming>("Overlap"), std::nullopt);
}

struct Node : RefCounted {
  explicit Node(int* d) : deaths(d) {}
  ~Node() { ++*deaths; }
  int* deaths;
};

TEST(Ref, SharesAndReleasesOnce) {
  int deaths = 0;
  {
    Ref<Node> a = makeRef<Node>(&deaths);
    Ref<Node> b = a;
    EXPECT_EQ(a, b);
    EXPECT_FALSE(a->unique());
    Ref<Node> c = std::move(b);
    // A move hands the reference over without adding one and leaves the source null. So once c is
    // reset, a is the sole owner again.
    EXPECT_EQ(b, nullptr);
    c.reset();
    EXPECT_TRUE(a->unique());
  }
  EXPECT_EQ(deaths, 1);
}

}  // namespace
}  // namespace velmor::timeline
