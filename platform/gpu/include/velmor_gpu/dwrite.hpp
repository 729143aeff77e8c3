#pragma once
// The DirectWrite stand-in: a factory and text formats over Pango and fontconfig. A family that
// fontconfig does not have is substituted by its configuration; sizes are in picture pixels.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <velmor_gpu/types.hpp>

namespace velmor::gpu {

enum class FactoryType : std::uint32_t { SHARED = 0, ISOLATED = 1 };
enum class TextAlignment : std::uint32_t { LEADING = 0, TRAILING = 1, CENTER = 2, JUSTIFIED = 3 };
enum class ParagraphAlignment : std::uint32_t { NEAR = 0, FAR = 1, CENTER = 2 };
enum class WordWrapping : std::uint32_t { WRAP = 0, NO_WRAP = 1 };
inline constexpr std::uint32_t FONT_WEIGHT_NORMAL = 400;
inline constexpr std::uint32_t FONT_STYLE_NORMAL = 0;
inline constexpr std::uint32_t FONT_STRETCH_NORMAL = 5;

class TextFormat {
 public:
  TextFormat(std::string family, std::uint32_t weight, float size) noexcept
      : family_(std::move(family)), weight_(weight), size_(size) {}
  [[nodiscard]] HRESULT SetTextAlignment(TextAlignment alignment) noexcept;
  [[nodiscard]] HRESULT SetParagraphAlignment(ParagraphAlignment alignment) noexcept;
  [[nodiscard]] HRESULT SetWordWrapping(WordWrapping wrapping) noexcept;

  [[nodiscard]] const std::string& family() const noexcept { return family_; }  // UTF-8
  [[nodiscard]] std::uint32_t weight() const noexcept { return weight_; }
  [[nodiscard]] float size() const noexcept { return size_; }
  [[nodiscard]] TextAlignment text_alignment() const noexcept { return text_alignment_; }
  [[nodiscard]] ParagraphAlignment paragraph_alignment() const noexcept { return paragraph_alignment_; }
  [[nodiscard]] WordWrapping word_wrapping() const noexcept { return word_wrapping_; }

 private:
  std::string family_;
  std::uint32_t weight_;
  float size_;
  TextAlignment text_alignment_ = TextAlignment::LEADING;
  ParagraphAlignment paragraph_alignment_ = ParagraphAlignment::NEAR;
  WordWrapping word_wrapping_ = WordWrapping::WRAP;
};

class DWriteFactory {
 public:
  // System fonts only (no collection); weight 1..999, style 0..2, stretch 1..9, size finite and
  // positive, else E_INVALIDARG. The locale is recorded by nothing: Pango picks by script.
  [[nodiscard]] Result<std::shared_ptr<TextFormat>> CreateTextFormat(std::u16string_view family, const void* collection,
                                                                     std::uint32_t weight, std::uint32_t style,
                                                                     std::uint32_t stretch, float size,
                                                                     std::u16string_view locale);
};

[[nodiscard]] Result<std::shared_ptr<DWriteFactory>> DWriteCreateFactory(FactoryType type);

// UTF-8 to UTF-16 and back; invalid input is E_INVALIDARG.
[[nodiscard]] Result<std::u16string> utf8_to_utf16(std::string_view text);
[[nodiscard]] Result<std::string> utf16_to_utf8(std::u16string_view text);

}  // namespace velmor::gpu
