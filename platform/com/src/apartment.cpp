/*
 * Keeps a per-thread count of COM initialisations and the threading kind fixed by the first of
 * them; CoUninitialize lowers the count, and at zero a new kind may be chosen.
 */
#include <velmor_com/apartment.hpp>

namespace velmor::com {
namespace {

thread_local std::uint32_t init_count = 0;
thread_local std::uint32_t apartment_kind = COINIT_MULTITHREADED;

}  // namespace

HRESULT CoInitializeEx(void* reserved, std::uint32_t coinit) noexcept {
  if (reserved != nullptr) return E_INVALIDARG;
  const auto kind = coinit & COINIT_APARTMENTTHREADED;
  if (init_count > 0 && kind != apartment_kind) return RPC_E_CHANGED_MODE;
  apartment_kind = kind;
  // S_FALSE also adds to the count, so it needs its own CoUninitialize.
  return init_count++ == 0 ? S_OK : S_FALSE;
}

void CoUninitialize() noexcept {
  if (init_count > 0) --init_count;
}

std::optional<std::uint32_t> current_apartment() noexcept {
  if (init_count == 0) return std::nullopt;
  return apartment_kind;
}

std::uint32_t apartment_init_count() noexcept { return init_count; }

}  // namespace velmor::com
