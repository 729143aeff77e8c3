/*
 * Checks how a Windows failure code, with or without attached error information, becomes a runtime
 * error. The message is a text followed by the code in brackets, or the bare code when there is no
 * text. Attached information takes precedence over the text looked up for the code, and the code
 * alone decides between deviceLost and failed in the table below.
 */
#include <velmor_playback_contract/windows_error_mapping.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace velmor::playback_contract {
namespace {

using com::hresult;

TEST(RuntimeErrorFromWindows, MapsCodesTextsAndDetails) {
  struct Row {
    std::uint32_t code;
    std::string message;
    ErrorCode expected;
  };
  // Neighbouring codes can map differently: 0x887A0005 and 0x887A0006 mean a lost device,
  // 0x887A0004 does not. Even the success code 0 maps to failed.
  const Row rows[] = {
      {0x887A0005U,
       "The GPU device instance has been suspended. Use GetDeviceRemovedReason to determine the appropriate action. "
       "(0x887A0005)",
       ErrorCode::deviceLost},
      {0x887A0006U,
       "The GPU will not respond to more commands, most likely because of an invalid command passed by the calling "
       "application. (0x887A0006)",
       ErrorCode::deviceLost},
      {0x887A0004U, "The specified device interface or feature level is not supported on this system. (0x887A0004)",
       ErrorCode::failed},
      {0x887A0008U, "0x887A0008", ErrorCode::failed},  // no text
      {0x8899000CU,
       "There has been a presentation error that may be recoverable. The caller needs to recreate, rerender the "
       "entire frame, and reattempt present. (0x8899000C)",
       ErrorCode::deviceLost},
      {0x00000000U, "The operation completed successfully. (0x00000000)", ErrorCode::failed},
  };
  for (const auto& row : rows) {
    // With no information attached, the text has to come from the code itself.
    auto error = runtime_error_from_windows(com::WindowsError{hresult(row.code), nullptr});
    EXPECT_EQ(error.message, row.message) << std::hex << row.code;
    // The detail is padded to eight upper-case digits, so code 0 gives HRESULT=0x00000000.
    EXPECT_EQ(error.detail, fmt::format("HRESULT=0x{:08X}", row.code));
    EXPECT_TRUE(error.retryable);
    EXPECT_EQ(error.code, row.expected) << std::hex << row.code;
  }
}

TEST(RuntimeErrorFromWindows, AttachedInformationWinsAndAnEmptyDescriptionGivesNoText) {
  auto restricted = std::make_shared<const com::ErrorInfo>("General text", "Restricted text\r\n");
  EXPECT_EQ(runtime_error_from_windows({com::E_FAIL, restricted}).message, "Restricted text (0x80004005)");
  auto general = std::make_shared<const com::ErrorInfo>("General text \t\n");
  EXPECT_EQ(runtime_error_from_windows({com::E_FAIL, general}).message, "General text (0x80004005)");
  // An attached but empty description still wins: the result is the bare code, not the text
  // Windows has for E_FAIL.
  auto empty = std::make_shared<const com::ErrorInfo>("");
  EXPECT_EQ(runtime_error_from_windows({com::E_FAIL, empty}).message, "0x80004005");
}

TEST(RuntimeErrorFromWindows, NtStatusTextsComeFromTheNtTable) {
  // The conversion sets bit 0x10000000, so 0xC000000D becomes 0xD000000D, and the message shows
  // the converted code.
  auto error = runtime_error_from_windows({com::hresult_from_nt(0xC000000DU), nullptr});
  EXPECT_EQ(error.message, "An invalid parameter was passed to a service or function. (0xD000000D)");
  EXPECT_EQ(error.code, ErrorCode::failed);
}

}  // namespace
}  // namespace velmor::playback_contract
