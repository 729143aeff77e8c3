/*
 * Checks the message lookup, the Win32 to HRESULT mapping and the two per-thread error slots. The
 * slots outlive a test on the same thread, so the tests that fill them also empty them.
 */
#include <thread>

#include <gtest/gtest.h>

#include <velmor_com/windows_error.hpp>

namespace velmor::com {
namespace {

TEST(SystemMessage, TextsKeepTheTablesLineBreakAndUnknownCodesHaveNone) {
  EXPECT_EQ(system_message(E_INVALIDARG), "The parameter is incorrect.\r\n");
  // The code falls between two neighbouring rows of the table, 0x887A0007 and 0x887A000A.
  EXPECT_EQ(system_message(hresult(0x887A0008U)), std::nullopt);
  // The NT bit looks the status up in the NT table.
  EXPECT_EQ(system_message(hresult_from_nt(0xC000000DU)),
            "An invalid parameter was passed to a service or function.\r\n");
  EXPECT_EQ(system_message(hresult(0x0000000DU | 0x10000000U)), std::nullopt);
}

TEST(SystemMessage, Win32CodesBecomeFacilitySevenHresults) {
  EXPECT_EQ(hresult_from_win32(0), S_OK);
  // 14 is 0xE, which under facility 7 gives 0x8007000E.
  EXPECT_EQ(hresult_from_win32(14), E_OUTOFMEMORY);
  // A value that is already a failure HRESULT passes through unchanged.
  EXPECT_EQ(hresult_from_win32(0x80004005U), E_FAIL);
}

TEST(ErrorInfo, IsReadOncePerThreadAndOriginatedWithARestrictedDescription) {
  EXPECT_FALSE(RoOriginateErrorW(S_OK, "ignored"));
  EXPECT_EQ(GetErrorInfo(), nullptr);
  ASSERT_TRUE(RoOriginateErrorW(E_ACCESSDENIED, "The file is locked"));
  std::thread([] { EXPECT_EQ(GetErrorInfo(), nullptr); }).join();  // other threads see none
  // Takes the info out of the slot, which is why the last read finds nothing.
  auto error = capture_windows_error(E_ACCESSDENIED);
  ASSERT_NE(error.info, nullptr);
  EXPECT_EQ(error.info->GetRestrictedDescription(), "The file is locked");
  EXPECT_EQ(error.info->GetDescription(), "Access is denied.\r\n");
  EXPECT_EQ(GetErrorInfo(), nullptr);  // taken
}

TEST(LastError, FallsBackWhenNoWin32ErrorIsSet) {
  SetLastError(0);
  EXPECT_EQ(last_error_or(E_POINTER), E_POINTER);
  SetLastError(5);
  EXPECT_EQ(last_error_or(E_POINTER), E_ACCESSDENIED);
  SetLastError(0);
}

}  // namespace
}  // namespace velmor::com
