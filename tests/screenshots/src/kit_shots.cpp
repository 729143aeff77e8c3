// The UI kit's own shots: one colour sheet per colour set.
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <fmt/format.h>

#include "tour.hpp"
#include <velmor_ui/fonts.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::screenshots {
namespace kit_shots {
namespace {

using namespace velmor::ui;

// fromRgba keeps the alpha byte; QColor's constructor from a QRgb drops it, and translucent roles
// would then paint as opaque.
QColor qc(Argb c) { return QColor::fromRgba(c); }

// Every role of the set as a labelled swatch over the set's own background, then the type scale
// and the three button looks, all painted from the theme in effect.
class ThemeSheet final : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    const ThemeData& t = AppTheme::of(this);
    // The set is read back from the theme in effect rather than handed to the widget, so the title
    // and the swatches show what the theme carries.
    const AppColors set = AppColors::of(t);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(rect(), qc(t.canvasColor));

    p.setFont(fontOf(t.textTheme.titleLarge));
    p.setPen(qc(*t.textTheme.titleLarge.color));
    p.drawText(QRect(24, 16, width() - 48, 32), Qt::AlignVCenter, QString::fromStdString(set.toString()));

    const auto roles = appColorRoles();
    const int columns = 3;
    // The margins take 24 on both sides: at the shot's width of 960 a column is (960 - 48) / 3 =
    // 304 wide.
    const int cellW = (width() - 48) / columns;
    const int cellH = 34;
    const QFont label = fontOf(t.textTheme.bodyMedium);
    const QFont value = fontOf(t.textTheme.bodySmall);
    for (std::size_t i = 0; i < roles.size(); ++i) {
      const int col = static_cast<int>(i) % columns;
      const int row = static_cast<int>(i) / columns;
      // Cells fill row by row and leave gaps of 12 across and 6 down. Index 4 lands in column 1,
      // row 1, so at width 960 its cell starts at (328, 94) and measures 292 by 28.
      const QRect cell(24 + col * cellW, 60 + row * cellH, cellW - 12, cellH - 6);
      // The role table holds pointers to members of AppColors, so a new role appears here once it
      // is in the table.
      const Argb colour = (set.*roles[i].get)();
      QPainterPath swatch;
      swatch.addRoundedRect(QRectF(cell.left(), cell.top(), 40, cell.height()), 6, 6);
      // A checker shows the alpha of translucent roles.
      p.fillPath(swatch, QColor(0xCC, 0xCC, 0xCC));
      // The clip has to end before the outline and the labels are drawn: the labels lie outside
      // the swatch and would vanish, and the outer half of the outline would be cut off.
      p.save();
      p.setClipPath(swatch);
      // A cell 28 high takes four rows of squares. Six columns start within the width of 40, the
      // last at 35, and the clip trims its overhang and the rounded corners.
      for (int y = 0; y < cell.height(); y += 7) {
        for (int x = 0; x < 40; x += 7) {
          if (((x + y) / 7) % 2 == 0) p.fillRect(cell.left() + x, cell.top() + y, 7, 7, QColor(0x99, 0x99, 0x99));
        }
      }
      p.restore();
      // Painted over the checker, an opaque colour hides it completely while a translucent one
      // lets it through.
      p.fillPath(swatch, qc(colour));
      p.setPen(QPen(qc(t.dividerColor), 1));
      p.drawPath(swatch);
      p.setPen(qc(t.scheme.onSurface));
      p.setFont(label);
      p.drawText(QRect(cell.left() + 50, cell.top(), cell.width() - 50, cell.height() / 2 + 2),
                 Qt::AlignLeft | Qt::AlignBottom, QString::fromUtf8(roles[i].name.data(), roles[i].name.size()));
      p.setPen(qc(t.scheme.onSurfaceVariantOr()));
      p.setFont(value);
      p.drawText(QRect(cell.left() + 50, cell.top() + cell.height() / 2 + 2, cell.width() - 50, cell.height() / 2),
                 Qt::AlignLeft | Qt::AlignTop, QString::fromStdString(fmt::format("0x{:08X}", colour)));
    }

    // Rounds the number of rows up so that a partly filled last row still gets its space: 10 roles
    // give (10 + 2) / 3 = 4 rows, and y = 60 + 4 * 34 + 12 = 208.
    int y = 60 + static_cast<int>((roles.size() + columns - 1) / columns) * cellH + 12;
    p.setPen(QPen(qc(t.dividerColor), t.divider ? t.divider->thickness : 1));
    p.drawLine(24, y, width() - 24, y);
    y += 14;
    // The table points into the theme instead of copying the styles, so it must not outlive t.
    const std::pair<const char*, const TextStyle*> scale[] = {{"headlineSmall", &t.textTheme.headlineSmall},
                                                              {"titleMedium", &t.textTheme.titleMedium},
                                                              {"bodyMedium", &t.textTheme.bodyMedium},
                                                              {"bodySmall", &t.textTheme.bodySmall},
                                                              {"labelLarge", &t.textTheme.labelLarge}};
    int x = 24;
    for (const auto& [name, style] : scale) {
      p.setFont(fontOf(*style));
      p.setPen(qc(style->color.value_or(t.scheme.onSurface)));
      const QString text = QString::fromUtf8(name) + QStringLiteral(" 剪辑");
      // Drawing at a point puts the text's baseline there, so samples of different sizes stand on
      // one line.
      p.drawText(QPoint(x, y + 24), text);
      // The metrics are those of the painter's current font, so this step relies on the setFont
      // above it in the same pass.
      x += p.fontMetrics().horizontalAdvance(text) + 24;
    }
    y += 48;
    x = 24;
    const std::pair<const char*, const std::optional<ButtonStyle>*> buttons[] = {
        {"Export", &t.filledButton}, {"Cancel", &t.outlinedButton}, {"Details", &t.textButton}};
    for (const auto& [text, style] : buttons) {
      // The first star follows the pointer and the second opens the optional. The theme must set
      // the three button styles, with text style, padding, minimum height and shape, because these
      // are read without a check.
      const ButtonStyle& b = **style;
      // Resolving with an empty argument asks for no hover or press, so the buttons are painted at
      // rest.
      const TextStyle ts = *b.textStyle->resolve({});
      const QFont font = fontOf(ts);
      p.setFont(font);
      // The left padding is counted for both sides, and the text is centred in the result.
      const int w = QFontMetrics(font).horizontalAdvance(text) + 2 * static_cast<int>(b.padding->left);
      const QRectF r(x, y, w, std::max(28.0, b.minimumSize->height));
      QPainterPath path;
      path.addRoundedRect(r, b.shape->radius, b.shape->radius);
      // Fill and outline are optional, so a style that has neither is drawn as plain text.
      if (b.background) p.fillPath(path, qc(*b.background->resolve({})));
      if (b.side) {
        p.setPen(QPen(qc(b.side->color), b.side->width));
        p.drawPath(path);
      }
      p.setPen(qc(b.foreground ? *b.foreground->resolve({}) : t.scheme.onSurface));
      p.drawText(r, Qt::AlignCenter, text);
      x += w + 12;
    }
  }
};

}  // namespace
}  // namespace kit_shots

void addKitShots(std::vector<Shot>& shots) {
  using namespace kit_shots;
  // Walks the enum by number, which relies on its values running from 0 to count - 1 without gaps.
  for (int i = 0; i < AppColors::count; ++i) {
    const AppColors set(static_cast<AppColors::Value>(i));
    // The tour names the PNG after the shot, so two sets with the same name would write to the
    // same file.
    shots.push_back(Shot{"theme-" + std::string(set.name()),
                         QSize(960, 600),
                         [set](TourContext& context) {
                           auto root = std::make_unique<ThemeScope>(AppTheme::build(set), *context.executor);
                           // The scope owns the sheet as its Qt parent, so returning the scope
                           // alone hands over both.
                           auto* sheet = new ThemeSheet(root.get());
                           // No layout sizes the sheet: this geometry must match the shot's size
                           // above, or part of the picture stays unpainted.
                           sheet->setGeometry(0, 0, 960, 600);
                           return std::unique_ptr<QWidget>(std::move(root));
                         },
                         {}});
  }
}

}  // namespace velmor::screenshots
