/*
 * Checks the JSON helpers and the document types built on them. Frozen JSON must be independent of
 * its source, reading and writing must keep key order, and unusable values must fail with the
 * right kind of error. The last test covers constructor defaults and shows that documents keep
 * copies of what they are given.
 */
#include <velmor_project/model/documents.hpp>

#include <limits>
#include <type_traits>

#include <gtest/gtest.h>

#include <velmor_project/project_exception.hpp>

namespace velmor::project {
namespace {

TEST(FrozenJson, IsADeepCopyThatKeepsKeyOrder) {
  Json source = readJson(R"({"zeta":1,"alpha":[{"y":true,"b":null}],"mid":"x"})");
  const FrozenJson frozen = freezeJson(source);
  // One change deep inside and one at the top: a shallow copy would let the first through.
  source["alpha"][0]["y"] = false;
  source["new"] = 1;
  EXPECT_EQ(writeJson(*frozen), R"({"zeta":1,"alpha":[{"y":true,"b":null}],"mid":"x"})");
  // Only a const view is handed out, at every depth.
  static_assert(std::is_same_v<decltype(frozen.value()["alpha"][0]), const Json&>);
}

TEST(FrozenJson, RefusesWhatJsonTextCannotHoldAndNonObjects) {
  struct Case {
    const char* name;
    Json value;
    DocumentErrorKind kind;
  };
  const Case cases[] = {
      {"an infinite number inside", Json{{"a", Json::array({1.0, std::numeric_limits<double>::infinity()})}},
       DocumentErrorKind::invalidArgument},
      {"not a number", Json{{"a", std::numeric_limits<double>::quiet_NaN()}}, DocumentErrorKind::invalidArgument},
      {"a binary value", Json{{"a", Json::binary({1, 2})}}, DocumentErrorKind::invalidArgument},
      {"a list at the top", Json::array({Json::object()}), DocumentErrorKind::type},
      {"a text at the top", Json("x"), DocumentErrorKind::type},
  };
  for (const Case& c : cases) {
    // Two kinds are told apart: a value JSON text cannot hold is invalidArgument, while a top
    // level that is not an object is a type error.
    try {
      (void)freezeJson(c.value);
      // Records the failure without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << c.name << ": was frozen";
    } catch (const DocumentException& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.name;
    }
  }
}

TEST(JsonText, AKeyGivenTwiceKeepsItsFirstPlaceAndItsLastValue) {
  EXPECT_EQ(writeJson(readJson(R"({"a":1,"b":2,"a":3})")), R"({"a":3,"b":2})");
  try {
    (void)readJson(R"({"a":)");
    FAIL() << "truncated text was read";
  } catch (const DocumentException& e) {
    EXPECT_EQ(e.kind(), DocumentErrorKind::format);
  }
}

// Past the depth the library's writer recurses to, the text is still the library's.
TEST(JsonText, AValueNestedPastTheRecursiveWriterIsWrittenAsTheLibraryWritesIt) {
  // Holds an escaped key, an exponent, a line break, an accented letter, empty containers and an
  // unsigned number too large for a signed 64-bit integer, so many ways of writing a value are met
  // at the bottom of the nesting.
  const Json inner = readJson(R"({"q\"k":-1.5e-7,"s":"a\nb\u00e9","n":null,"t":true,"i":-3,"u":18446744073709551615,)"
                              R"("e":[],"o":{},"l":[0.1,"x",false]})");
  Json deep = inner;
  // Level 0 gives [inner,7], level 1 gives {"k":[inner,7]}, and so on; level 299 is odd, so the
  // outermost value is an object.
  for (int level = 0; level < 300; ++level) deep = level % 2 == 0 ? Json::array({deep, 7}) : Json{{"k", deep}};
  // The library writes only the shallow inner value; the 300 layers around it are added as plain
  // text in the same order.
  std::string expected = inner.dump();
  for (int level = 0; level < 300; ++level) {
    expected = level % 2 == 0 ? "[" + expected + ",7]" : R"({"k":)" + expected + "}";
  }
  EXPECT_EQ(writeJson(deep), expected);
}

TEST(ProjectDocuments, DefaultsAndCopiesThatOutliveTheirSources) {
  std::vector<std::string> assets{"asset-1"};
  Json data = Json{{"videoTrackIndex", 0}};
  const PayloadDocument withAssets("p", "video", data, assets);
  // Both sources change after construction, so the checks below fail if the document merely
  // referred to them.
  assets.push_back("asset-2");
  data["videoTrackIndex"] = 1;
  EXPECT_EQ(withAssets.assetIds(), std::vector<std::string>{"asset-1"});
  EXPECT_EQ(withAssets.data()->at("videoTrackIndex"), 0);
  EXPECT_EQ(withAssets.version(), 1);
  EXPECT_TRUE(PayloadDocument("q", "caption", Json::object()).assetIds().empty());

  const TimelineDocument timeline("t", "Timeline", {}, std::nullopt);
  EXPECT_EQ(timeline.revision(), 0);
  EXPECT_TRUE(timeline.payloads().empty());
  EXPECT_TRUE(timeline.sequences().empty());
  EXPECT_EQ(writeJson(*timeline.settings()), "{}");

  const AssetDocument asset("a", "Clip", AssetStorage::external, "file:///media/clip.mov", std::nullopt,
                            Json::object());
  EXPECT_EQ(writeJson(*asset.accessData()), "{}");
  EXPECT_FALSE(asset.contentHash());
  EXPECT_EQ(parseAssetStorage(name(AssetStorage::managed)), AssetStorage::managed);
  // An unknown name gives an empty optional, not an exception.
  EXPECT_EQ(parseAssetStorage("cloud"), std::nullopt);
  // Metadata must be an object, so the array is what gets refused.
  EXPECT_THROW(AssetDocument("a", "Clip", AssetStorage::managed, "media/x", 1, Json::array()), DocumentException);
}

}  // namespace
}  // namespace velmor::project
