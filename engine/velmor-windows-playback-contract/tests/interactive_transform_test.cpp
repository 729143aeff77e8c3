/*
 * Checks the decoding of interactive layer transforms from JSON, and the step that strips
 * distortion from them beforehand. Optional members may be absent or null with the same result,
 * while any refusal fails the whole list as a malformed data error of the platform domain. The
 * distortion step edits the JSON in place and must come first, since the decoder refuses a
 * transform that carries a distortion array.
 */
#include <velmor_playback_contract/interactive_transform.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace velmor::playback_contract {
namespace {

// The extra text follows rotation and must begin with a comma when it is not empty. Repeating a
// key replaces the earlier value, so an extra "x": null leaves x as null and not 3.
Json transform(std::string_view extra = "") {
  return Json::parse(fmt::format(R"({{"layerId": "v1", "x": 3, "y": -1.5, "scale": 2, "rotation": 0{}}})", extra));
}

TEST(DeserializeInteractiveTransform, RequiredFieldsAndNullOptionalsDecodeAlike) {
  const auto plain = deserialize_interactive_transform(Json::array({transform()}));
  ASSERT_TRUE(plain.has_value()) << plain.error().message;
  ASSERT_EQ(plain->size(), 1U);
  const InteractiveTransform& t = plain->front();
  EXPECT_EQ(t.layer_id, "v1");
  EXPECT_EQ(t.x, 3.0);
  EXPECT_EQ(t.y, -1.5);
  EXPECT_EQ(t.scale, 2.0);
  EXPECT_FALSE(t.scale_y || t.corner_radius || t.corner_radii || t.mask || t.obscure);

  const auto nulls = deserialize_interactive_transform(Json::array(
      {transform(R"(, "scaleY": null, "cornerRadius": null, "cornerRadii": null, "mask": null, "obscure": null)")}));
  ASSERT_TRUE(nulls.has_value());
  // Plain and null forms must be equal as records, so callers need not tell them apart.
  EXPECT_EQ(*nulls, *plain);
  EXPECT_EQ(deserialize_interactive_transform(Json::array()), std::vector<InteractiveTransform>{});
}

TEST(DeserializeInteractiveTransform, OptionalFieldForms) {
  // Zero, an empty mask and negative radii are values in their own right: the checks below expect
  // them to be present, not dropped as if unset.
  const auto full = deserialize_interactive_transform(Json::array({transform(
      R"(, "scaleY": 0, "cornerRadius": 4, "cornerRadii": [1, -2, 3.5, 0], "mask": {}, "obscure": {"b": 1, "a": -2})")}));
  ASSERT_TRUE(full.has_value()) << full.error().message;
  const InteractiveTransform& t = full->front();
  EXPECT_EQ(t.scale_y, 0.0);
  EXPECT_EQ(t.corner_radius, 4.0);
  EXPECT_EQ(t.corner_radii, (std::array<double, 4>{1.0, -2.0, 3.5, 0.0}));
  ASSERT_TRUE(t.mask.has_value());
  EXPECT_TRUE(t.mask->empty());
  EXPECT_EQ(t.obscure, (TransformParameters{{"a", -2.0}, {"b", 1.0}}));
}

TEST(DeserializeInteractiveTransform, RefusalsAreMalformedData) {
  // Radii need exactly four numbers, parameter maps hold numbers only, and required members such
  // as x do not take null the way optional ones do.
  const char* cases[] = {
      R"(, "cornerRadii": [1, 2, 3])",
      R"(, "cornerRadii": [1, 2, 3, 4, 5])",
      R"(, "cornerRadii": [1, 2, "3", 4])",
      R"(, "mask": {"feather": "soft"})",
      R"(, "mask": [1])",
      R"(, "distortion": [0, 0, 0, 0, 0, 0, 0, 0])",
      R"(, "skew": 1)",
      R"(, "x": null)",
      R"(, "layerId": 1)",
  };
  for (const char* extra : cases) {
    const auto refused = deserialize_interactive_transform(Json::array({transform(extra)}));
    ASSERT_FALSE(refused.has_value()) << extra;
    EXPECT_EQ(refused.error().code, ErrorCode::malformedData) << extra;
    EXPECT_EQ(refused.error().domain, ErrorDomain::platform) << extra;
    EXPECT_FALSE(refused.error().retryable) << extra;
  }
  EXPECT_EQ(deserialize_interactive_transform(Json(nullptr)).error().message,
            "invalid type: null, expected a sequence");
  // Too few and too many radii have different texts: three is an invalid length, five is trailing
  // elements.
  EXPECT_EQ(
      deserialize_interactive_transform(Json::array({transform(R"(, "cornerRadii": [1, 2, 3])")})).error().message,
      "[0].cornerRadii: invalid length 3, expected an array of 4 numbers");
  EXPECT_EQ(deserialize_interactive_transform(Json::array({transform(R"(, "cornerRadii": [1, 2, 3, 4, 5])")}))
                .error()
                .message,
            "[0].cornerRadii: trailing elements: 5 elements, expected an array of 4 numbers");
  EXPECT_EQ(deserialize_interactive_transform(Json::array({1})).error().message,
            "[0]: invalid type: integer `1`, expected struct InteractiveTransform");
}

TEST(DeserializeInteractiveTransform, ASecondTransformMissingRotationFailsTheWholeList) {
  // The middle of three transforms loses two required members. One message comes back, naming
  // scale and the index 1, and the good neighbours are not returned.
  Json second = transform();
  second.erase("rotation");
  second.erase("scale");
  const auto refused = deserialize_interactive_transform(Json::array({transform(), second, transform()}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "[1]: missing field `scale`");
}

TEST(RemoveTransformDistortion, DropsNullDistortionAndRefusesARealOne) {
  Json transforms = Json::array({transform(R"(, "distortion": null)"), transform()});
  ASSERT_TRUE(remove_transform_distortion(transforms).has_value());
  // The null key is erased, not merely ignored, so the JSON now equals one that never had it.
  EXPECT_EQ(transforms, Json::array({transform(), transform()}));
  EXPECT_TRUE(deserialize_interactive_transform(std::move(transforms)).has_value());

  // A distortion with real values cannot be dropped silently, because the picture would differ
  // from what was asked. It is refused as not implemented.
  Json distorted = Json::array({transform(), transform(R"(, "distortion": [0, 0, 1, 0, 1, 1, 0, 1])")});
  const auto refused = remove_transform_distortion(distorted);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), not_implemented_error("preview.distortion"));

  // Input that is not a list passes through here, leaving the decoder to report its type.
  Json not_a_list = nullptr;
  EXPECT_TRUE(remove_transform_distortion(not_a_list).has_value());
}

}  // namespace
}  // namespace velmor::playback_contract
