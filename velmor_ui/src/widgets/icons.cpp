/*
 * Loads two icon font files into Qt and hands out fonts that refer to them by fixed alias names.
 * Asking for a font triggers the search: first a folder beside the executable, then one set at
 * build time. A flag per face, shared by the functions here, records what has loaded, so a second
 * folder only fills in what the first lacked.
 */
#include <velmor_ui/icons.hpp>

#include <array>

#include <QtCore/QCoreApplication>
#include <QtGui/QFontDatabase>

namespace velmor::ui {
namespace {

struct Face {
  const char* file;
  const char* alias;
};
constexpr std::array<Face, 2> kFaces{{{"Phosphor.ttf", "PhosphorRegular"}, {"Phosphor-Fill.ttf", "PhosphorFill"}}};

std::array<bool, 2>& registered() {
  static std::array<bool, 2> done{};
  return done;
}

}  // namespace

bool registerIconFonts(const std::filesystem::path& folder) {
  for (std::size_t i = 0; i < kFaces.size(); ++i) {
    if (registered()[i]) continue;
    const std::filesystem::path file = folder / kFaces[i].file;
    const int id = QFontDatabase::addApplicationFont(QString::fromStdString(file.string()));
    if (id < 0) continue;
    const QStringList families = QFontDatabase::applicationFontFamilies(id);
    if (families.isEmpty()) continue;
    // Qt takes the family name from inside the font file, so the alias is mapped to whatever name
    // was reported and callers can rely on the alias.
    QFont::insertSubstitution(QString::fromLatin1(kFaces[i].alias), families.front());
    registered()[i] = true;
  }
  return iconFontsRegistered();
}

bool registerIconFonts() {
  if (iconFontsRegistered()) return true;
  // Looked for once: a missing folder is not searched again on every paint.
  static bool searched = false;
  if (searched) return false;
  searched = true;
  const std::filesystem::path beside =
      std::filesystem::path(QCoreApplication::applicationDirPath().toStdString()) / "data" / "fonts";
  // The overload with an error code makes a missing folder yield false instead of an exception.
  std::error_code error;
  if (std::filesystem::is_directory(beside, error) && registerIconFonts(beside)) return true;
  return registerIconFonts(std::filesystem::path(VELMOR_UI_BUILD_FONT_DIR));
}

bool iconFontsRegistered() noexcept { return registered()[0] && registered()[1]; }

QFont iconFont(IconFace face, int pixelSize) {
  registerIconFonts();
  QFont font(QString::fromLatin1(kFaces[face == IconFace::regular ? 0 : 1].alias));
  font.setPixelSize(pixelSize);
  return font;
}

}  // namespace velmor::ui
