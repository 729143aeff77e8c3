// Differential check of the checked operations against exact 128-bit arithmetic.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <velmor_base/checked.hpp>

using namespace velmor::checked;

namespace {

bool fits(i128 v) { return v >= INT64_MIN && v <= INT64_MAX; }

// With defined false, got must hold an error. Otherwise it must hold a value exactly when the
// exact result fits 64 bits, and that value must match.
void agree(const Checked<i64>& got, i128 exact, bool defined = true) {
  if (!defined) {
    if (got) std::abort();
    return;
  }
  if (fits(exact) != got.has_value()) std::abort();
  if (got && *got != static_cast<i64>(exact)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 24) return 0;
  i64 a, b, c;
  std::memcpy(&a, data, 8);
  std::memcpy(&b, data + 8, 8);
  std::memcpy(&c, data + 16, 8);
  const i128 A = a, B = b, C = c;
  agree(add(a, b), A + B);
  agree(sub(a, b), A - B);
  agree(mul(a, b), A * B);
  agree(neg(a), -A);
  // The conditional keeps the reference division itself from dividing by zero.
  agree(divide(a, b), b ? A / B : 0, b != 0);
  if (c != 0) {
    // The product is at most 2^126 in magnitude, so it is exact here.
    const i128 p = A * B;
    agree(mul_div(a, b, c), p / C);
    i128 floor = p / C;
    // Division truncates: -7 / 2 gives -3 with remainder -1, and the differing signs lower it to
    // -4.
    if (p % C != 0 && ((p < 0) != (C < 0))) --floor;
    agree(mul_div_floor(a, b, c), floor);
  } else if (mul_div(a, b, c)) {
    std::abort();
  }
  return 0;
}
