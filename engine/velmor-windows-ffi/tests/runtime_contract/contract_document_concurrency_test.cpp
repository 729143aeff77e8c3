/*
 * Eight threads ask for the contract document at the same time. Each stores the address it got in
 * its own slot, and once all are joined the addresses must agree.
 */
#include <array>
#include <thread>

#include <gtest/gtest.h>

#include <velmor_ffi/contract_document.hpp>

namespace velmor::ffi {
namespace {

TEST(ContractDocumentConcurrency, RacingFirstUsersShareOneParse) {
  std::array<const nlohmann::json*, 8> seen{};
  std::array<std::thread, 8> threads;
  for (std::size_t i = 0; i < threads.size(); ++i) {
    threads[i] = std::thread([&seen, i] { seen[i] = &contract_document(); });
  }
  for (auto& thread : threads) thread.join();
  for (const auto* document : seen) EXPECT_EQ(document, seen[0]);
  EXPECT_EQ(seen[0]->at("methods").size(), 50U);
}

}  // namespace
}  // namespace velmor::ffi
