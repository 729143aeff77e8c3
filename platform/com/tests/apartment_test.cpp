/*
 * Runs the whole life of an apartment on a thread of its own, because the state is thread-local
 * and a new thread starts with a count of zero.
 */
#include <velmor_com/apartment.hpp>

#include <thread>

#include <gtest/gtest.h>

namespace velmor::com {
namespace {

TEST(Apartment, KindIsFixedPerThreadUntilTheLastUninitialize) {
  std::thread([] {
    EXPECT_EQ(current_apartment(), std::nullopt);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
    EXPECT_EQ(apartment_init_count(), 2U);  // the refused call counts nothing
    // The outer thread's two initialisations do not show on another thread.
    std::thread([] { EXPECT_EQ(current_apartment(), std::nullopt); }).join();
    // The count drops from 2 to 1, so the kind stays fixed.
    CoUninitialize();
    EXPECT_EQ(current_apartment(), COINIT_APARTMENTTHREADED);
    CoUninitialize();
    EXPECT_EQ(current_apartment(), std::nullopt);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);  // free to choose again
    CoUninitialize();
    int reserved = 0;
    EXPECT_EQ(CoInitializeEx(&reserved, COINIT_MULTITHREADED), E_INVALIDARG);
  }).join();
}

}  // namespace
}  // namespace velmor::com
