#pragma once
// The generated tables' layout. Each locale has one pool of UTF-16 text; a key's text is a run of
// segments, each a slice of the pool or an argument. Plain keys are one slice and come back as a
// QString over the static pool, without a copy.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include <QtCore/qstringview.h>

#include <velmor/l10n/app_localizations.hpp>

namespace velmor::l10n::detail {

// length < 0 marks argument number -length - 1.
struct Segment {
  std::uint32_t offset;
  std::int32_t length;
};

struct CatalogTable {
  const char16_t* pool;
  const Segment* segments;
  const std::uint32_t* first;  // key k's segments are [first[k], first[k + 1])
};

[[nodiscard]] QString catalogText(const CatalogTable& table, std::uint32_t key) noexcept;
[[nodiscard]] QString catalogFormat(const CatalogTable& table, std::uint32_t key,
                                    std::initializer_list<QStringView> arguments);

// Decimal digits of an integer, with a minus sign when negative, on the stack.
class IntegerText {
 public:
  explicit IntegerText(std::int64_t value) noexcept;
  [[nodiscard]] QStringView view() const noexcept { return QStringView(digits_ + start_, 20 - start_); }

 private:
  char16_t digits_[20];
  int start_;
};

extern const std::array<std::string_view, AppLocalizations::kKeyCount> kKeyNames;
// Each key's argument names, each followed by ",".
extern const std::array<const char*, AppLocalizations::kKeyCount> kArgumentNames;

struct CatalogAccess {
  static const CatalogTable& table(const AppLocalizations& l10n) noexcept { return *l10n.table_; }
};

}  // namespace velmor::l10n::detail
