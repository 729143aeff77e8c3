// velmor-l10n-check <catalog folder>: the generator's checks, then how many texts of each locale
// still carry their fallback (English; zh for zh_Hant).
#include <velmor/l10n/catalog_source.hpp>

#include <iostream>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: velmor-l10n-check <catalog folder>\n";
    return 2;
  }
  using namespace velmor::l10n::catalog;
  try {
    const Catalogue catalogue = loadCatalogue(argv[1]);
    std::cout << catalogue.keys.size() << " keys\n";
    for (const auto& locale : catalogue.locales) {
      if (locale.id == "en") continue;
      std::cout << locale.id << ": " << locale.fallbacks << " untranslated"
                << (locale.id == "zh_Hant" ? " (showing zh)" : " (showing en)") << "\n";
    }
  } catch (const CatalogueError& e) {
    std::cerr << e.what();
    return 1;
  }
  return 0;
}
