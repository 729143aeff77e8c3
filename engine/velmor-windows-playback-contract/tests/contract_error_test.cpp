/*
 * Tests the texts and conversions of playback contract errors. Each variant has one display text,
 * which both conversions to EngineError carry as their message. They differ in the rest: one picks
 * a code per variant in the playback domain, the other gives invalidArgument in the render domain
 * for every case here. Wire names of error codes and the not-implemented error are covered as
 * well.
 */
#include <velmor_playback_contract/contract_error.hpp>

#include <limits>

#include <gtest/gtest.h>

namespace velmor::playback_contract {
namespace {

using E = PlaybackContractError;

TEST(PlaybackContractError, DisplayTextsAndRequestCodesPerVariant) {
  struct Case {
    PlaybackContractError error;
    const char* text;
    ErrorCode code;
  };
  // The largest 64-bit revision has to print in full as an unsigned number. Quotes inside an
  // identifier appear as they are, with no escaping.
  const Case cases[] = {
      {{E::StaleRevision{7, 5, 6}}, "stale playback revision: current 7, base 5, proposed 6", ErrorCode::staleRevision},
      {{E::StaleRevision{std::numeric_limits<std::uint64_t>::max(), 0, 1}},
       "stale playback revision: current 18446744073709551615, base 0, proposed 1",
       ErrorCode::staleRevision},
      {{E::DuplicateIdentity{"clip-1"}}, "duplicate playback identity: clip-1", ErrorCode::malformedData},
      {E::invalid_value("render size must be finite and positive"),
       "invalid playback value: render size must be finite and positive", ErrorCode::invalidArgument},
      {{E::MissingMedia{"m \"2\""}}, "missing playback media: m \"2\"", ErrorCode::resourceMissing},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(display_text(c.error), c.text);
    EXPECT_EQ(fmt::format("{}", c.error), c.text);

    // Hands over a fresh copy, so c.error keeps its text for the second conversion below.
    const EngineError request = runtime_error_from_contract_error(PlaybackContractError(c.error));
    EXPECT_EQ(request.message, c.text);
    EXPECT_EQ(request.code, c.code) << c.text;
    EXPECT_EQ(request.domain, ErrorDomain::playback);
    EXPECT_FALSE(request.retryable);
    EXPECT_TRUE(request.platform_details.empty());

    const EngineError exported = engine_error_from_contract(PlaybackContractError(c.error));
    EXPECT_EQ(exported.message, c.text);
    // StaleRevision shows the difference best: it has the code staleRevision above but
    // invalidArgument here.
    EXPECT_EQ(exported.code, ErrorCode::invalidArgument) << c.text;
    EXPECT_EQ(exported.domain, ErrorDomain::render);
    EXPECT_FALSE(exported.retryable);
  }
}

TEST(PlaybackContractError, DisplayTextAppendsToTheSink) {
  // Starts with content, so a formatter that overwrote the sink would fail.
  std::string sink = "> ";
  fmt_playback_contract_error({E::MissingMedia{"a"}}, sink);
  EXPECT_EQ(sink, "> missing playback media: a");
}

TEST(ErrorCodeName, GivesEachWireTextAsAJsonString) {
  // Listed in the order of the ErrorCode enumerators, because the loop casts the index to the
  // enum. A code inserted in the middle shifts every later row.
  const char* names[] = {"invalidArgument", "unsupported",       "unavailable", "staleRevision",
                         "malformedData",   "cancelled",         "closed",      "invalidState",
                         "resourceMissing", "resourceExhausted", "deviceLost",  "failed"};
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(error_code_name(static_cast<ErrorCode>(i)), nlohmann::json(names[i])) << i;
  }
}

TEST(NotImplementedError, NamesTheCapabilityInMessageAndDetail) {
  const RuntimeError error = not_implemented_error("preview.distortion");
  EXPECT_EQ(error.message, "preview.distortion is not implemented on Windows");
  // The detail is a key=value list joined by semicolons and has to match character for character.
  EXPECT_EQ(error.detail, "reason=notImplemented;capability=preview.distortion");
  EXPECT_EQ(error.code, ErrorCode::unsupported);
  EXPECT_FALSE(error.retryable);
}

}  // namespace
}  // namespace velmor::playback_contract
