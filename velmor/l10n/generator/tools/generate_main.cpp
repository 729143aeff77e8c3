// velmor-l10n-gen <catalog folder> <output folder>: checks the catalogue and writes the accessor
// header and the table sources; a file whose content is unchanged is left alone.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include <velmor/l10n/catalog_source.hpp>

// Loads the whole catalogue before touching the output folder, then compares each emitted source
// with the file on disk. A differing or absent one is written to a ".tmp" sibling and renamed into
// place. A wrong argument count exits with 2, a caught failure with 1.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: velmor-l10n-gen <catalog folder> <output folder>\n";
    return 2;
  }
  using namespace velmor::l10n::catalog;
  try {
    const Catalogue catalogue = loadCatalogue(argv[1]);
    const std::filesystem::path out = argv[2];
    for (const auto& [relative, content] : emitSources(catalogue)) {
      const auto path = out / relative;
      std::filesystem::create_directories(path.parent_path());
      std::ifstream existing(path, std::ios::binary);
      std::ostringstream old;
      if (existing) old << existing.rdbuf();
      // Skipping the write keeps the file's timestamp, so timestamp-based builds don't recompile
      // what includes it.
      if (existing && old.str() == content) continue;
      existing.close();
      const auto temporary = path.string() + ".tmp";
      std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
      file << content;
      // Closing flushes the buffer, so a late write error shows in the stream state before the
      // rename replaces the target.
      file.close();
      if (!file) throw std::runtime_error("cannot write " + temporary);
      std::filesystem::rename(temporary, path);
    }
  } catch (const CatalogueError& e) {
    std::cerr << e.what();
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "velmor-l10n-gen: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
