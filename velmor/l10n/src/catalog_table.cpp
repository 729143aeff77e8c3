/*
 * Reads texts out of the generated tables. A key's index selects a range of segments through the
 * table's first array, and each segment is either a slice of the pool or a numbered argument.
 * Plain keys are returned in place, formatted ones are assembled in a new string, and
 * catalogTemplate walks the same segments with names in place of values.
 */
#include "catalog_table.hpp"

#include <cstring>

#include <velmor/l10n/catalog_index.hpp>

namespace velmor::l10n {
namespace detail {

// Reads just the key's first segment, so it suits only keys made of one slice. The result points
// into the pool, which must outlive it.
QString catalogText(const CatalogTable& table, std::uint32_t key) noexcept {
  const Segment& s = table.segments[table.first[key]];
  return QString::fromRawData(reinterpret_cast<const QChar*>(table.pool + s.offset), s.length);
}

QString catalogFormat(const CatalogTable& table, std::uint32_t key, std::initializer_list<QStringView> arguments) {
  const Segment* begin = table.segments + table.first[key];
  const Segment* end = table.segments + table.first[key + 1];
  const QStringView* args = arguments.begin();
  qsizetype length = 0;
  // Measures first so that one allocation is enough. A length of -2 means args[1]; segments 5, -1,
  // 3 with the argument "7" need 5 + 1 + 3 = 9 units.
  for (const Segment* s = begin; s != end; ++s) length += s->length >= 0 ? s->length : args[-s->length - 1].size();
  QString result(length, Qt::Uninitialized);
  auto* out = reinterpret_cast<char16_t*>(result.data());
  for (const Segment* s = begin; s != end; ++s) {
    if (s->length >= 0) {
      std::memcpy(out, table.pool + s->offset, static_cast<std::size_t>(s->length) * sizeof(char16_t));
      out += s->length;
    } else {
      const QStringView arg = args[-s->length - 1];
      // An empty view may hold a null pointer, which memcpy must not get even for zero bytes.
      if (!arg.isEmpty()) std::memcpy(out, arg.utf16(), static_cast<std::size_t>(arg.size()) * sizeof(char16_t));
      out += arg.size();
    }
  }
  return result;
}

// Fills the buffer from its end: -42 puts '2' at 19, '4' at 18 and '-' at 17. The longest value,
// 19 digits and a sign, takes all 20 places.
IntegerText::IntegerText(std::int64_t value) noexcept : start_(20) {
  // Work on the magnitude as unsigned so that the most negative value has its digits too.
  const bool negative = value < 0;
  std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  // Runs at least once, so zero gives "0".
  do {
    digits_[--start_] = static_cast<char16_t>(u'0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (negative) digits_[--start_] = u'-';
}

}  // namespace detail

std::string_view catalogKeyName(std::size_t index) noexcept { return detail::kKeyNames[index]; }

std::optional<std::size_t> catalogKeyIndex(std::string_view name) noexcept {
  // The names are sorted.
  const auto& names = detail::kKeyNames;
  const auto it = std::lower_bound(names.begin(), names.end(), name);
  if (it == names.end() || *it != name) return std::nullopt;
  return static_cast<std::size_t>(it - names.begin());
}

QString catalogTemplate(const AppLocalizations& l10n, std::size_t index) {
  const detail::CatalogTable& table = detail::CatalogAccess::table(l10n);
  std::vector<std::string_view> names;
  std::string_view list = detail::kArgumentNames[index];
  // Relies on the comma after every name: "a,b," gives two names and ends empty.
  while (!list.empty()) {
    const auto comma = list.find(',');
    names.push_back(list.substr(0, comma));
    list.remove_prefix(comma + 1);
  }
  QString text;
  for (auto s = table.first[index]; s != table.first[index + 1]; ++s) {
    const detail::Segment& segment = table.segments[s];
    if (segment.length >= 0) {
      text += QStringView(table.pool + segment.offset, segment.length);
    } else {
      const auto name = names[static_cast<std::size_t>(-segment.length - 1)];
      text += u'{' + QString::fromLatin1(name.data(), static_cast<qsizetype>(name.size())) + u'}';
    }
  }
  return text;
}

}  // namespace velmor::l10n
