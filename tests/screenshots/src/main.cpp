// velmor-screenshots [--locale <locale>] <folder>   writes <name>.png of every shot into the folder,
//                                                  each view under a scope of that locale ("de",
//                                                  "zh-Hant"; English by default)
// velmor-screenshots --list     prints each shot's name and size
// velmor-screenshots --verify <folder>   checks that each listed PNG exists, has its size and is
//                                         not of one colour
#include <cstdio>
#include <exception>
#include <string_view>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <QtCore/QTemporaryDir>
#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <QtWidgets/QApplication>
#include <fmt/format.h>

#include "sample_project.hpp"
#include "shot_png.hpp"
#include "tour.hpp"
#include "tour_wait.hpp"
#include <velmor/l10n/l10n.hpp>
#include <velmor_ui/fonts.hpp>
#include <velmor_ui/icons.hpp>

namespace {

using velmor::screenshots::shotRegistry;

bool blank(const QImage& image) {
  const QRgb first = image.pixel(0, 0);
  for (int y = 0; y < image.height(); y += 3) {
    for (int x = 0; x < image.width(); x += 3) {
      if (image.pixel(x, y) != first) return false;
    }
  }
  return true;
}

int verify(const QString& folder) {
  int failures = 0;
  for (const auto& shot : shotRegistry()) {
    const QString path = folder + "/" + QString::fromStdString(shot.name) + ".png";
    const QImage image(path);
    std::string problem;
    if (image.isNull()) {
      problem = "missing or unreadable";
    } else if (image.size() != shot.size) {
      problem =
          fmt::format("is {}x{}, not {}x{}", image.width(), image.height(), shot.size.width(), shot.size.height());
    } else if (blank(image)) {
      problem = "is blank";
    }
    if (!problem.empty()) {
      std::fprintf(stderr, "%s.png %s\n", shot.name.c_str(), problem.c_str());
      ++failures;
    }
  }
  return failures == 0 ? 0 : 1;
}

int tour(const QString& folder, const velmor::l10n::AppLocale& locale) {
  QTemporaryDir temporary;
  if (!temporary.isValid()) {
    std::fprintf(stderr, "cannot make a temporary folder\n");
    return 1;
  }
  velmor::screenshots::TourContext context;
  context.sampleProject = std::filesystem::path(temporary.path().toStdString()) / "Sample.velmor";
  velmor::screenshots::makeSampleProject(context.sampleProject);
  velmor::async::ManualExecutor executor;
  context.executor = &executor;
  std::filesystem::create_directories(folder.toStdString());
  for (const auto& shot : shotRegistry()) {
    velmor::screenshots::setCurrentShot(shot.name);
    std::unique_ptr<QWidget> view = shot.build(context);
    // The scope comes after the view is built; the language change it sends makes views that
    // read their texts before it re-read them.
    auto* scope = new velmor::l10n::LocalizationScope(view.get(), locale);
    scope->setLocale(locale);
    view->resize(shot.size);
    view->show();
    QApplication::processEvents();
    if (shot.state) {
      shot.state(*view);
      for (int i = 0; i < 5; ++i) QApplication::processEvents();
    }
    executor.runUntilIdle();
    QImage image(shot.size, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(1);
    image.fill(Qt::transparent);
    view->render(&image);
    const QString path = folder + "/" + QString::fromStdString(shot.name) + ".png";
    if (!velmor::screenshots::writePng(image, path)) {
      std::fprintf(stderr, "cannot write %s\n", path.toLocal8Bit().constData());
      return 1;
    }
  }
  // A shot whose wait reached its bound may show its view before its state.
  if (const int late = velmor::screenshots::timedOutWaits(); late > 0) {
    std::fprintf(stderr, "velmor-screenshots: %d waits reached their bound\n", late);
    return 1;
  }
  return 0;
}

// A shot's pictures and its views' effect buffers are megabytes each, made and freed many times a
// shot: the allocator keeps them rather than handing them back to the system and faulting them in
// afresh.
void keepLargeAllocations() {
#if defined(__GLIBC__)
  (void)mallopt(M_MMAP_THRESHOLD, 32 << 20);  // glibc's largest
  (void)mallopt(M_TRIM_THRESHOLD, 256 << 20);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  keepLargeAllocations();
  // Listing and checking need no display.
  if (argc >= 2 && std::string_view(argv[1]).starts_with("--") && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
  }
  QApplication app(argc, argv);
  // The text cursor stands still: a shot does not depend on the phase of its blink.
  QApplication::setCursorFlashTime(0);
  velmor::ui::registerKitFonts();
  if (!velmor::ui::registerIconFonts()) std::fprintf(stderr, "velmor-screenshots: icon fonts not found\n");
  const QStringList args = QApplication::arguments().mid(1);
  try {
    if (args.size() == 1 && args[0] == "--list") {
      for (const auto& shot : shotRegistry()) {
        std::printf("%s %dx%d\n", shot.name.c_str(), shot.size.width(), shot.size.height());
      }
      return 0;
    }
    if (args.size() == 2 && args[0] == "--verify") return verify(args[1]);
    if (args.size() == 1 && !args[0].startsWith("--")) return tour(args[0], velmor::l10n::AppLocale("en"));
    if (args.size() == 3 && args[0] == "--locale" && !args[2].startsWith("--")) {
      const auto locale = velmor::l10n::AppLocale::parse(args[1].toStdString());
      if (!locale) {
        std::fprintf(stderr, "velmor-screenshots: \"%s\" is not a locale\n", args[1].toLocal8Bit().constData());
        return 2;
      }
      (void)velmor::l10n::lookupAppLocalizations(*locale);  // an unsupported locale stops here
      return tour(args[2], *locale);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velmor-screenshots: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "usage: velmor-screenshots [--locale <locale>] <folder> | --list | --verify <folder>\n");
  return 2;
}
