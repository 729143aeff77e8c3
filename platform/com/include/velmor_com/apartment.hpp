#pragma once
// The calling thread's COM apartment: CoInitializeEx and CoUninitialize as a per-thread count.
//
// The first successful CoInitializeEx on a thread fixes its apartment kind and answers S_OK; later
// calls of the same kind answer S_FALSE and add one to the count; a call of the other kind answers
// RPC_E_CHANGED_MODE and changes nothing. Each success is undone by one CoUninitialize; the last one
// leaves the thread without an apartment.

#include <cstdint>
#include <optional>

#include <velmor_com/hresult.hpp>

namespace velmor::com {

inline constexpr std::uint32_t COINIT_MULTITHREADED = 0x0;
inline constexpr std::uint32_t COINIT_APARTMENTTHREADED = 0x2;

[[nodiscard]] HRESULT CoInitializeEx(void* reserved, std::uint32_t coinit) noexcept;
void CoUninitialize() noexcept;

// The thread's apartment kind, none when COM is not initialised on it.
[[nodiscard]] std::optional<std::uint32_t> current_apartment() noexcept;
// How many successful CoInitializeEx calls on this thread are not yet undone.
[[nodiscard]] std::uint32_t apartment_init_count() noexcept;

}  // namespace velmor::com
