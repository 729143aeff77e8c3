#include <velmor_ui/fonts.hpp>
#include <velmor_ui/select.hpp>
#include <velmor_ui/view_context.hpp>

#include <QtGui/QPainter>

#include <QtGui/QPainterPath>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QGraphicsOpacityEffect>
#include <algorithm>

namespace velmor::ui::detail {
namespace {

constexpr char32_t kCaretGlyph = 0xE136;

// The select's trigger: the label, an 8-pixel gap and the caret.
class SelectTrigger final : public QAbstractButton {
 public:
  SelectTrigger(const SelectBase* select, bool filled, std::optional<double> height, QWidget* parent)
      : QAbstractButton(parent), select_(select), filled_(filled), height_(height) {
    setFocusPolicy(Qt::StrongFocus);
  }
  [[nodiscard]] QSize sizeHint() const override {
    const ThemeData& t = AppTheme::of(this);
    const QFontMetrics fm(fontOf(t.textTheme.bodyMedium));
    const int pad = padding(t);
    int h = 24;
    if (height_) {
      h = static_cast<int>(*height_);
    } else if (AppTheme::isDesktop(t)) {
      h = filled_ ? static_cast<int>(t.input && t.input->minHeight ? *t.input->minHeight : 36) : 28;
    }
    return {fm.horizontalAdvance(select_->triggerText()) + 8 + 16 + 2 * pad, h};
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const ThemeData& t = AppTheme::of(this);
    const bool compact = AppTheme::isCompactInspector(t);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double radius = compact ? 5 : 6;
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath path;
    path.addRoundedRect(r, radius, radius);
    if (filled_) {
      p.fillPath(path, QColor::fromRgba(t.input && t.input->fillColor ? *t.input->fillColor : kTransparent));
      const auto side = t.input && t.input->enabledBorder ? t.input->enabledBorder->side : std::nullopt;
      p.setPen(QPen(QColor::fromRgba(side ? side->color : t.scheme.outlineVariant), side ? side->width : 1));
      p.drawPath(path);
    }
    const int pad = padding(t);
    const QFont font = fontOf(t.textTheme.bodyMedium);
    p.setFont(font);
    p.setPen(QColor::fromRgba(t.scheme.onSurface));
    const QRect text(pad, 0, width() - 2 * pad - 8 - 16, height());
    p.drawText(text, Qt::AlignLeft | Qt::AlignVCenter,
               QFontMetrics(font).elidedText(select_->triggerText(), Qt::ElideRight, text.width()));
    QFont icons(QStringLiteral("PhosphorRegular"));
    icons.setPixelSize(16);
    p.setFont(icons);
    const Argb caret = t.scheme.onSurfaceVariantOr();
    p.setPen(QColor::fromRgba(compact ? caret : atAlpha(caret, 0.5)));
    p.drawText(QRect(width() - pad - 16, (height() - 16) / 2, 16, 16), Qt::AlignCenter,
               QString::fromUcs4(&kCaretGlyph, 1));
  }

 private:
  int padding(const ThemeData& t) const {
    if (!filled_) return 4;
    return AppTheme::isCompactInspector(t) ? 8 : 12;
  }
  const SelectBase* select_;
  bool filled_;
  std::optional<double> height_;
};

}  // namespace

SelectBase::SelectBase(Config config, QWidget* parent) : QWidget(parent) { rebuild(std::move(config)); }

QString SelectBase::triggerText() const {
  for (const Row& r : config_.rows) {
    if (r.selected) return QString::fromStdString(r.label);
  }
  return QString::fromStdString(config_.label);
}

double SelectBase::menuMinWidth() const noexcept { return config_.filled ? std::max(width(), 1) : 128; }

QSize SelectBase::sizeHint() const { return menu_->sizeHint(); }

void SelectBase::resizeEvent(QResizeEvent*) {
  menu_->setGeometry(rect());
  // A filled select lays out at the width it is given, and its menu is at least as wide.
  menu_->setMinWidth(menuMinWidth());
}

void SelectBase::rebuild(Config config) {
  config_ = std::move(config);
  delete menu_;
  AppDropdownMenu::Config menu;
  menu.enabled = static_cast<bool>(config_.onChosen);
  menu.maxHeight = 320;
  menu.minWidth = 128;
  menu.items = [this] {
    std::vector<QWidget*> entries;
    if (config_.rows.empty()) entries.push_back(new AppMenuLabel(config_.emptyLabel));
    for (std::size_t i = 0; i < config_.rows.size(); ++i) {
      const Row& row = config_.rows[i];
      AppMenuItem::Config item;
      item.label = row.label;
      if (config_.onChosen && row.enabled) item.onPressed = [this, i] { config_.onChosen(i); };
      item.selected = row.selected;
      item.trailingCheck = true;
      item.closeOnActivate = config_.closeOnActivate;
      entries.push_back(new AppMenuItem(std::move(item)));
    }
    return entries;
  };
  menu.builder = [this](QWidget* parent, std::function<void()> toggle) {
    auto* trigger = new SelectTrigger(this, config_.filled, config_.height, parent);
    trigger->setAccessibleName(QString::fromStdString(config_.label));
    if (toggle) QObject::connect(trigger, &QAbstractButton::clicked, trigger, toggle);
    return trigger;
  };
  menu_ = new AppDropdownMenu(std::move(menu), this);
  menu_->setGeometry(rect());
  // Without an action the whole control is drawn at half opacity.
  setWindowOpacity(1.0);
  setEnabled(true);
  if (!config_.onChosen) {
    auto* effect = new QGraphicsOpacityEffect(this);
    effect->setOpacity(0.5);
    setGraphicsEffect(effect);
  } else {
    setGraphicsEffect(nullptr);
  }
  menu_->show();
}

}  // namespace velmor::ui::detail
