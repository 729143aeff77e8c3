/*
 * Arranges the picture controls, which arrive ready-made as pieces, into one column for desktop or
 * for touch. arrangePicture picks the section builder, which wraps the pieces in rows, groups and
 * sections and makes the alignment buttons, then adds the parts common to both. Putting a piece
 * into a layout hands it to the new widget tree, so releasePieces has to move the pieces to a
 * holder before that tree is deleted if they are to be used again. The alignment buttons and the
 * corner pairs belong to the tree and go with it.
 */
#include "picture_arrangement.hpp"

#include <QtGui/QAccessible>
#include <QtGui/QPainter>
#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QStyle>

#include "property_texts.hpp"
#include <velmor/features/properties/property_number_input.hpp>
#include <velmor_ui/buttons.hpp>
#include <velmor_ui/fields.hpp>
#include <velmor_ui/fonts.hpp>
#include <velmor_ui/theme.hpp>

namespace velmor::features::properties::detail {

namespace {

using editor::CanvasAlignment;

// The names become part of the buttons' keys, such as "picture-align-horizontalCenter", so
// changing one changes the key by which a button is found.
std::string alignmentName(CanvasAlignment a) {
  switch (a) {
    case CanvasAlignment::left:
      return "left";
    case CanvasAlignment::horizontalCenter:
      return "horizontalCenter";
    case CanvasAlignment::right:
      return "right";
    case CanvasAlignment::top:
      return "top";
    case CanvasAlignment::verticalCenter:
      return "verticalCenter";
    case CanvasAlignment::bottom:
      return "bottom";
  }
  // Reached only by a value outside the enumerators above; the switch has no default, so a
  // compiler can warn when a new one is not handled.
  return "left";
}

// A canvas edge or centre line beside a box: the alignment buttons' icons, painted.
class AlignButton final : public ui::AppStyledButton {
 public:
  AlignButton(Config config, CanvasAlignment alignment) : ui::AppStyledButton(std::move(config)), a_(alignment) {}

 protected:
  void paintContent(QPainter& p, const QRect& area, ui::Argb foreground) override {
    // A 16 × 16 square centred in the area, whatever the button's size. In an area of 28 × 24 the
    // insets are 6 at the sides and 4 at top and bottom.
    const QRectF r = QRectF(area).adjusted((area.width() - 16) / 2.0, (area.height() - 16) / 2.0,
                                           -(area.width() - 16) / 2.0, -(area.height() - 16) / 2.0);
    const QColor c = QColor::fromRgba(foreground);
    const bool horizontal =
        a_ == CanvasAlignment::left || a_ == CanvasAlignment::horizontalCenter || a_ == CanvasAlignment::right;
    // Relies on the enum's order: each axis must hold its three values as start, centre, end, with
    // the first at a multiple of 3.
    const int at = static_cast<int>(a_) % 3;  // start, centre, end of the axis
    const double line = at == 0 ? 2 : at == 1 ? 8 : 14;
    const double box = at == 2 ? 6 : 4;
    if (horizontal) {
      p.fillRect(QRectF(r.left() + line - 0.75, r.top() + 1, 1.5, 14), c);
      p.fillRect(QRectF(r.left() + box, r.top() + 5, 6, 6), c);
    } else {
      p.fillRect(QRectF(r.left() + 1, r.top() + line - 0.75, 14, 1.5), c);
      p.fillRect(QRectF(r.left() + 5, r.top() + box, 6, 6), c);
    }
  }

 private:
  CanvasAlignment a_;
};

// One alignment button's data, kept apart from the widget so that the desktop row and the touch
// groups build from the same table.
struct AlignSpec {
  CanvasAlignment alignment;
  QString tooltip;
};

// The first array is the horizontal axis and the second the vertical one; touchSections picks them
// by index and desktopAlignRow puts its wider gap between them. The tooltips are copied from the
// current texts, so they stay in that language until the arrangement is built again.
std::array<std::array<AlignSpec, 3>, 2> alignSpecs(QWidget* context) {
  const l10n::AppLocalizations& texts = textsOf(context);
  return {{{{{CanvasAlignment::left, texts.alignLeft()},
             {CanvasAlignment::horizontalCenter, texts.alignHorizontalCenter()},
             {CanvasAlignment::right, texts.alignRight()}}},
           {{{CanvasAlignment::top, texts.alignTop()},
             {CanvasAlignment::verticalCenter, texts.alignVerticalCenter()},
             {CanvasAlignment::bottom, texts.alignBottom()}}}}};
}

// Returns a button without a parent; the caller must place it. The style is the only thing in
// which the desktop row and the touch groups differ.
AlignButton* alignButton(const PicturePieces& pieces, const AlignSpec& spec, ui::ButtonStyle style) {
  ui::AppStyledButton::Config b;
  b.style = std::move(style);
  b.tooltip = utf8(spec.tooltip);
  b.key = "picture-align-" + alignmentName(spec.alignment);
  // Captures copies of the callback and the alignment, so the button keeps working after the
  // pieces and the spec table are gone.
  b.onPressed = [align = pieces.align, a = spec.alignment] { align(a); };
  return new AlignButton(std::move(b), spec.alignment);
}

// Three segments of equal width with a 1-pixel gap, like the kit's button group, over the painted
// alignment icons.
class AlignGroup final : public QWidget {
 public:
  AlignGroup(const PicturePieces& pieces, const std::array<AlignSpec, 3>& specs, QWidget* context,
             std::vector<ui::AppStyledButton*>& made) {
    // Name and grouping role present the three buttons to assistive tools as one set.
    setAccessibleName(textsOf(context).alignment());
    ui::setAccessibleRole(this, QAccessible::Grouping);
    const ui::ThemeData& t = ui::AppTheme::of(context);
    for (std::size_t i = 0; i < specs.size(); ++i) {
      ui::ButtonStyle style = ui::AppButtonGroup::segmentStyle(t);
      // Needs segmentStyle to supply a shape, as the optional is dereferenced without a test.
      style.shape->radius = ui::AppButtonGroup::radiusFor(t);
      AlignButton* button = alignButton(pieces, specs[i], std::move(style));
      button->setParent(this);
      // Each button is recorded twice: in the caller's list, which covers both groups, and in
      // segments_, which resizeEvent places.
      made.push_back(button);
      segments_.push_back(button);
    }
    // Set in the constructor because AlignmentWrap reads the first group's height while measuring,
    // before a layout has sized anything.
    setFixedHeight(static_cast<int>(ui::AppButtonGroup::heightFor(t)));
  }

 protected:
  void resizeEvent(QResizeEvent*) override {
    const int n = static_cast<int>(segments_.size());
    // The 1-pixel gaps come off first. At a width of 100 with three segments, 98 pixels remain:
    // widths 33, 33 and 32 at x 0, 34 and 68, which end exactly at 100.
    const int room = width() - (n - 1);
    int x = 0;
    for (int i = 0; i < n; ++i) {
      // The pixels that do not divide evenly go to the first segments.
      const int w = room / n + (i < room % n ? 1 : 0);
      segments_[i]->setGeometry(QStyle::visualRect(layoutDirection(), rect(), QRect(x, 0, w, height())));
      x += w + 1;
    }
  }

 private:
  std::vector<AlignButton*> segments_;
};

// The two alignment groups on one row, each (width − 8) ÷ 2 wide, from `kAlignmentThreshold` pixels
// of width on; below that each takes the full width, one above the other.
class AlignmentWrap final : public QWidget {
 public:
  AlignmentWrap(QWidget* first, QWidget* second) : first_(first), second_(second) {
    first_->setParent(this);
    second_->setParent(this);
    // Not fixed: a box layout would hold a fixed height to the size hint's single row.
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // Makes the enclosing layout ask heightForWidth, which is how the wrap gets its second row
    // when it is narrow.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
  }
  [[nodiscard]] bool hasHeightForWidth() const override { return true; }
  [[nodiscard]] int heightForWidth(int width) const override { return arrange(width, false); }
  [[nodiscard]] QSize sizeHint() const override { return {280, heightForWidth(280)}; }

 protected:
  void resizeEvent(QResizeEvent*) override { (void)arrange(width(), true); }

 private:
  // Used for measuring with apply false and for placing with apply true, so the reported height
  // matches the placed rows.
  int arrange(int width, bool apply) const {
    const int gap = static_cast<int>(ui::AppTheme::propertyRowGap());
    // Stands for both groups, which take the same fixed height from the theme.
    const int h = first_->height();
    if (width >= kAlignmentThreshold) {
      const int each = std::max(0, (width - gap) / 2);
      if (apply) {
        first_->setGeometry(QStyle::visualRect(layoutDirection(), rect(), QRect(0, 0, each, h)));
        // Anchored to the far edge, so an odd pixel goes into the gap and the outer edge stays
        // flush.
        second_->setGeometry(QStyle::visualRect(layoutDirection(), rect(), QRect(width - each, 0, each, h)));
      }
      return h;
    }
    if (apply) {
      first_->setGeometry(0, 0, width, h);
      second_->setGeometry(0, h + gap, width, h);
    }
    return h + gap + h;
  }
  QWidget* first_;
  QWidget* second_;
};

// All six buttons in one row. The row takes ownership of them; made only lists them for the
// caller.
QWidget* desktopAlignRow(const PicturePieces& pieces, QWidget* context, std::vector<ui::AppStyledButton*>& made) {
  auto* alignRow = new QWidget;
  auto* row = new QHBoxLayout(alignRow);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(2);
  const auto specs = alignSpecs(context);
  for (const auto& group : specs) {
    for (const AlignSpec& spec : group) {
      ui::ButtonStyle style = ui::AppTheme::iconButtonStyle(ui::AppTheme::of(context));
      // Narrower limits than the theme's would win over a fixed size alone, so all three sizes are
      // set. The 16-pixel icon then has 6 pixels at the sides and 4 above and below.
      style.fixedSize = style.minimumSize = style.maximumSize = ui::Size{28, 24};
      AlignButton* button = alignButton(pieces, spec, std::move(style));
      made.push_back(button);
      row->addWidget(button);
    }
    // Compares addresses to find the first group, which works only because the loop variable is a
    // reference into specs.
    if (&group == &specs.front()) row->addSpacing(8);
  }
  // Takes the spare width, so the buttons stay together at the row's start.
  row->addStretch(1);
  return alignRow;
}

// A row of one or two fields with an optional widget at its end, in practice a key button.
QWidget* pairRow(std::vector<QWidget*> children, QWidget* trailing) {
  ui::AppPropertyRow::Config c;
  c.children = std::move(children);
  c.trailing = trailing;
  // Set on each row, including the corner pairs, which pass no trailing widget, so that their
  // fields line up with those of rows that have a key button.
  c.reserveTrailing = true;
  return new ui::AppPropertyRow(std::move(c));
}

// Stacks the children and takes ownership of them through the layout, which also removes a reused
// piece from its former parent. The children must not be null.
QWidget* column(std::vector<QWidget*> children) {
  auto* body = new QWidget;
  auto* layout = new QVBoxLayout(body);
  layout->setContentsMargins(0, 0, 0, 0);
  // The same gap that FieldPair and AlignmentWrap leave when they stack, so stacked fields are
  // spaced like separate rows.
  layout->setSpacing(static_cast<int>(ui::AppTheme::propertyRowGap()));
  for (QWidget* child : children) layout->addWidget(child);
  return body;
}

QWidget* section(QWidget* child) {
  ui::AppPropertySection::Config s;
  s.child = child;
  return new ui::AppPropertySection(std::move(s));
}

// The group is wrapped in a section here, so callers must not wrap the result again.
QWidget* group(const QString& title, std::vector<QWidget*> actions, QWidget* child) {
  ui::AppPropertyGroup::Config g;
  g.title = utf8(title);
  g.actions = std::move(actions);
  g.child = child;
  return section(new ui::AppPropertyGroup(std::move(g)));
}

// A section's title in the section-title style, with an optional control at its end.
QWidget* titleRow(const QString& title, QWidget* context, QWidget* trailing = nullptr) {
  const ui::ThemeData& t = ui::AppTheme::of(context);
  auto* row = new QWidget;
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);
  auto* label = new QLabel(title);
  label->setFont(ui::fontOf(ui::AppTheme::propertySectionTitleStyle(t)));
  // The title takes the spare width, which pushes the trailing control to the end.
  layout->addWidget(label, 1);
  if (trailing != nullptr) layout->addWidget(trailing);
  // Keeps a title without a control as tall as one beside a 24-pixel button.
  row->setMinimumHeight(24);
  return row;
}

// The corner radius field with the independent-corners button at its right end.
QWidget* radiusRow(const PicturePieces& pieces) {
  auto* row = new QWidget;
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);
  // The stretch gives the field the width that the button leaves.
  layout->addWidget(pieces.fields->at("picture-corner-radius"), 1);
  layout->addWidget(pieces.corners);
  return row;
}

// Builds the four separate corner fields as two rows, top above bottom. The field map must hold
// all four ids.
QWidget* cornerPairs(const PicturePieces& pieces) {
  const auto& f = *pieces.fields;
  QWidget* pairs =
      column({pairRow({f.at("picture-corner-top-left"), f.at("picture-corner-top-right")}, nullptr),
              pairRow({f.at("picture-corner-bottom-left"), f.at("picture-corner-bottom-right")}, nullptr)});
  // Hidden explicitly, so showing the content does not reveal the rows; whoever holds
  // PictureArrangement::cornerPairs has to show them. A box layout gives a hidden widget neither
  // height nor spacing.
  pairs->hide();
  return pairs;
}

// Keys and tools share one index: 0 for position, 1 for rotation, 2 for scale, 3 for corner
// radius. Rotation sits inside the position group here, while touchSections gives it a section of
// its own.
std::vector<QWidget*> desktopSections(const PicturePieces& pieces, QWidget* context, PictureArrangement& out) {
  const l10n::AppLocalizations& texts = textsOf(context);
  const auto& f = *pieces.fields;
  std::vector<QWidget*> position;
  // An empty callback means no alignment row, and out.alignButtons stays empty.
  if (pieces.align) position.push_back(desktopAlignRow(pieces, context, out.alignButtons));
  position.push_back(pairRow({f.at("picture-x"), f.at("picture-y")}, pieces.keys[0]));
  position.push_back(pieces.tools[0]);
  position.push_back(pairRow({f.at("picture-rotation")}, pieces.keys[1]));
  position.push_back(pieces.tools[1]);
  auto* scaleRow = new QWidget;
  auto* scaleLayout = new QHBoxLayout(scaleRow);
  scaleLayout->setContentsMargins(0, 0, 0, 0);
  scaleLayout->setSpacing(8);
  scaleLayout->addWidget(f.at("picture-scale-x"), 1);
  scaleLayout->addWidget(f.at("picture-scale-y"), 1);
  scaleLayout->addWidget(pieces.lock);
  // Stored before the return, whose last group places the same widget.
  out.cornerPairs = cornerPairs(pieces);
  // The distortion piece goes in as it is, between scale and corner radius, without a group around
  // it.
  return {group(texts.position(), {}, column(position)),
          group(texts.scale(), {pieces.keys[2]}, column({scaleRow, pieces.tools[2]})), pieces.distortion,
          group(texts.cornerRadius(), {},
                column({pairRow({radiusRow(pieces)}, pieces.keys[3]), out.cornerPairs, pieces.tools[3]}))};
}

// The same pieces and index order as desktopSections, but in plain sections with title rows. The x
// and y pairs go into a FieldPair, which stacks them when the panel is narrow.
std::vector<QWidget*> touchSections(const PicturePieces& pieces, QWidget* context, PictureArrangement& out) {
  const l10n::AppLocalizations& texts = textsOf(context);
  const auto& f = *pieces.fields;
  std::vector<QWidget*> sections;
  if (pieces.align) {
    const auto specs = alignSpecs(context);
    // Both groups append to the same out.alignButtons, so the caller has one list in either
    // arrangement.
    auto* wrap = new AlignmentWrap(new AlignGroup(pieces, specs[0], context, out.alignButtons),
                                   new AlignGroup(pieces, specs[1], context, out.alignButtons));
    sections.push_back(section(column({titleRow(texts.alignment(), context), wrap})));
  }
  sections.push_back(
      section(column({titleRow(texts.position(), context),
                      pairRow({new FieldPair(f.at("picture-x"), f.at("picture-y"), kPairThreshold)}, pieces.keys[0]),
                      pieces.tools[0]})));
  sections.push_back(section(column({pairRow({f.at("picture-rotation")}, pieces.keys[1]), pieces.tools[1]})));
  sections.push_back(section(column(
      {titleRow(texts.scale(), context, pieces.lock),
       pairRow({new FieldPair(f.at("picture-scale-x"), f.at("picture-scale-y"), kPairThreshold)}, pieces.keys[2]),
       pieces.tools[2]})));
  sections.push_back(pieces.distortion);
  out.cornerPairs = cornerPairs(pieces);
  sections.push_back(section(column({pairRow({radiusRow(pieces)}, pieces.keys[3]), out.cornerPairs, pieces.tools[3]})));
  return sections;
}

}  // namespace

// The content is returned without a parent, so the caller must place or delete it. The pieces stay
// owned by it until releasePieces or another arrangement takes them.
PictureArrangement arrangePicture(const PicturePieces& pieces, bool desktop, QWidget* context) {
  PictureArrangement out;
  out.desktop = desktop;
  std::vector<QWidget*> children;
  // The strip is the one widget tested for null here; the pieces added after the sections must
  // exist.
  if (pieces.strip != nullptr) children.push_back(pieces.strip);
  // The chosen builder also fills out.alignButtons and out.cornerPairs, which point into the
  // content and are invalid once it is deleted.
  for (QWidget* s : desktop ? desktopSections(pieces, context, out) : touchSections(pieces, context, out)) {
    children.push_back(s);
  }
  children.push_back(pieces.strokes);
  children.push_back(pieces.effects);
  children.push_back(pieces.error);
  out.content = new QWidget;
  out.content->setObjectName(desktop ? "picture-desktop" : "picture-touch");
  auto* layout = new QVBoxLayout(out.content);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  for (QWidget* child : children) layout->addWidget(child);
  // Takes the spare height, so the sections stay at the top instead of spreading out.
  layout->addStretch(1);
  return out;
}

// Call it before deleting the old content: Qt deletes a widget's children with it, and the pieces
// are its descendants. Changing the parent also hides a widget until it is shown again.
void releasePieces(const PicturePieces& pieces, QWidget* holder) {
  std::vector<QWidget*> all{pieces.strip,   pieces.lock,    pieces.corners, pieces.distortion,
                            pieces.strokes, pieces.effects, pieces.error};
  for (const auto& [id, field] : *pieces.fields) all.push_back(field);
  // One index runs over both arrays, so tools must have at least as many entries as keys.
  for (std::size_t i = 0; i < pieces.keys.size(); ++i) {
    all.push_back(pieces.keys[i]);
    all.push_back(pieces.tools[i]);
  }
  for (QWidget* w : all) {
    // Null entries are skipped, which covers an absent strip.
    if (w != nullptr) w->setParent(holder);
  }
}

}  // namespace velmor::features::properties::detail
