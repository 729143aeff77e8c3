// velmor-l10n-check [--strict] <catalog folder>: the generator's checks, then how many texts of
// each locale still carry their fallback (English; zh for zh_Hant). With --strict, every key must
// be translated and no text may equal the English one unless the catalogue's rules or the
// reviewed list same-as-english.json in the folder allow it.
#include <iostream>
#include <string_view>

#include <velmor/l10n/catalog_source.hpp>

int main(int argc, char** argv) {
  const bool strict = argc == 3 && std::string_view(argv[1]) == "--strict";
  if (argc != 2 && !strict) {
    std::cerr << "usage: velmor-l10n-check [--strict] <catalog folder>\n";
    return 2;
  }
  using namespace velmor::l10n::catalog;
  const std::filesystem::path folder = argv[argc - 1];
  try {
    const Catalogue catalogue = loadCatalogue(folder);
    std::cout << catalogue.keys.size() << " keys\n";
    for (const auto& locale : catalogue.locales) {
      if (locale.id == "en") continue;
      std::cout << locale.id << ": " << locale.fallbacks << " untranslated"
                << (locale.id == "zh_Hant" ? " (showing zh)" : " (showing en)") << "\n";
    }
    if (!strict) return 0;
    const auto problems = strictProblems(catalogue, loadSameAsEnglish(folder / "same-as-english.json"));
    for (const auto& line : problems) std::cerr << line << "\n";
    if (!problems.empty()) {
      std::cerr << problems.size() << " problems\n";
      return 1;
    }
    std::cout << "strict review passed\n";
  } catch (const CatalogueError& e) {
    std::cerr << e.what();
    return 1;
  }
  return 0;
}
