/*
 * Validates and stores text format settings, creates formats and factories, and converts between
 * UTF-8 and UTF-16 with GLib. The setters leave the stored value alone when they refuse an
 * argument. A new format receives its family name as UTF-8 along with a weight and a size.
 */
#include <velmor_gpu/dwrite.hpp>

#include <cmath>

#include <glib.h>

namespace velmor::gpu {

HRESULT TextFormat::SetTextAlignment(TextAlignment alignment) noexcept {
  // An enum parameter can hold a cast integer that names no enumerator, so the range is checked, 0
  // to 3 here.
  if (static_cast<std::uint32_t>(alignment) > 3) return com::E_INVALIDARG;
  text_alignment_ = alignment;
  return com::S_OK;
}

HRESULT TextFormat::SetParagraphAlignment(ParagraphAlignment alignment) noexcept {
  if (static_cast<std::uint32_t>(alignment) > 2) return com::E_INVALIDARG;
  paragraph_alignment_ = alignment;
  return com::S_OK;
}

HRESULT TextFormat::SetWordWrapping(WordWrapping wrapping) noexcept {
  if (static_cast<std::uint32_t>(wrapping) > 1) return com::E_INVALIDARG;
  word_wrapping_ = wrapping;
  return com::S_OK;
}

Result<std::shared_ptr<TextFormat>> DWriteFactory::CreateTextFormat(std::u16string_view family, const void* collection,
                                                                    std::uint32_t weight, std::uint32_t style,
                                                                    std::uint32_t stretch, float size,
                                                                    std::u16string_view /*locale*/) {
  // Weight runs from 1 to 999 and stretch from 1 to 9. Only a null collection is accepted.
  if (collection != nullptr || weight < 1 || weight > 999 || style > 2 || stretch < 1 || stretch > 9 ||
      !std::isfinite(size) || !(size > 0)) {
    return std::unexpected(com::E_INVALIDARG);
  }
  // The family may arrive with its terminating zero.
  if (!family.empty() && family.back() == u'\0') family.remove_suffix(1);
  auto name = utf16_to_utf8(family);
  if (!name) return std::unexpected(name.error());
  return std::make_shared<TextFormat>(std::move(*name), weight, size);
}

Result<std::shared_ptr<DWriteFactory>> DWriteCreateFactory(FactoryType type) {
  if (type != FactoryType::SHARED && type != FactoryType::ISOLATED) return std::unexpected(com::E_INVALIDARG);
  return std::make_shared<DWriteFactory>();
}

Result<std::u16string> utf8_to_utf16(std::string_view text) {
  // written counts UTF-16 units without the terminator: a character of four UTF-8 bytes gives 2.
  glong written = 0;
  auto* converted = g_utf8_to_utf16(text.data(), static_cast<glong>(text.size()), nullptr, &written, nullptr);
  // GLib returns null for malformed input, including a sequence cut off at the end.
  if (converted == nullptr) return std::unexpected(com::E_INVALIDARG);
  std::u16string result(reinterpret_cast<const char16_t*>(converted), static_cast<std::size_t>(written));
  g_free(converted);
  return result;
}

Result<std::string> utf16_to_utf8(std::u16string_view text) {
  glong written = 0;
  auto* converted = g_utf16_to_utf8(reinterpret_cast<const gunichar2*>(text.data()), static_cast<glong>(text.size()),
                                    nullptr, &written, nullptr);
  if (converted == nullptr) return std::unexpected(com::E_INVALIDARG);
  // Copied out with its explicit length before the GLib buffer is freed.
  std::string result(converted, static_cast<std::size_t>(written));
  g_free(converted);
  return result;
}

}  // namespace velmor::gpu
