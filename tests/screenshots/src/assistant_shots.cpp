// The assistant's composer: references (one no longer valid), the suggestion menu below and above
// the field with a highlighted row and with no options, attachment cards with a hovered remove
// button, the drop overlay, and a long URL in a narrow message bubble.
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>

#include "tour.hpp"
#include <velmor/features/assistant/agent_attachments.hpp>
#include <velmor/features/assistant/breakable_selectable_text.hpp>
#include <velmor/features/assistant/composer_suggestion_surface.hpp>
#include <velmor/shared/media_asset_drag.hpp>
#include <velmor_ui/theme.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::screenshots {
namespace assistant_shots {
namespace {

using namespace velmor::ui;
using namespace velmor::features::assistant;

// The id also forms the file location, so "m1" is stored under /media/m1. An empty kind leaves the
// key out of the metadata altogether instead of storing an empty value.
project::AssetDocument shotAsset(const char* id, const char* name, const char* kind) {
  project::Json metadata = project::Json::object();
  if (kind[0] != '\0') metadata["kind"] = kind;
  return project::AssetDocument(id, name, project::AssetStorage::external, std::string("file:///media/") + id, 1,
                                metadata);
}

// Built on the first call and then shared by the suggestion menu, the card row and the drop shot's
// project. Other steps rely on these ids: the hover step looks for the remove button of m2 and the
// drag carries m1, so renaming one here means changing it there too.
const std::vector<project::AssetDocument>& shotAssets() {
  static const std::vector<project::AssetDocument> assets{
      shotAsset("m1", "Beach sunset.mp4", "video"), shotAsset("m2", "Soundtrack.wav", "audio"),
      shotAsset("m3", "Title card.png", "image"), shotAsset("m4", "Shot list.pdf", "")};
  return assets;
}

// The composer's card: the composer surface colour with a rounded border, as the panels frame it.
class ComposerCard final : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    const ThemeData& t = AppTheme::of(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // A 1 px pen is centred on its path, so the outline is pulled in by half a pixel. Without
    // that, the outer half of the border would fall outside the widget and be clipped.
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 16, 16);
    p.fillPath(path, QColor::fromRgba(surfacesOf(t).composer));
    p.setPen(QPen(QColor::fromRgba(t.scheme.outlineVariant), 1));
    p.drawPath(path);
  }
};

class Page final : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), QColor::fromRgba(AppTheme::of(this).canvasColor));
  }
};

// The first widget of type T under `view` (the views have no meta-object of their own).
template <class T>
T* firstOf(QWidget& view) {
  // The search covers the whole subtree below the view, but not the view itself, and gives null
  // when nothing matches. Callers check for that before they send input.
  for (QWidget* w : view.findChildren<QWidget*>()) {
    if (auto* found = dynamic_cast<T*>(w)) return found;
  }
  return nullptr;
}

// Gives the document a QObject parent, so that Qt's ownership tree decides when it is destroyed.
// The holder is placed beside the page under the theme scope, not inside the page.
struct DocumentHolder final : QObject {
  using QObject::QObject;
  ComposerDocumentController document;
};

// The surface pointer is only borrowed: it belongs to the widget tree under root and dangles once
// root is destroyed. Whoever takes root out of this struct takes over the whole tree.
struct ComposerShot {
  std::unique_ptr<ThemeScope> root;
  ComposerSuggestionSurface* surface = nullptr;
};

// A composer at `top` in a page of `size`, its document owned by the page.
ComposerShot composerAt(TourContext& context, Brightness brightness, QSize size, int top) {
  ComposerShot shot;
  shot.root = std::make_unique<ThemeScope>(
      AppTheme::desktopWorkspaceTheme(AppTheme::forPalette(AppPalette::graphite, brightness)), *context.executor);
  auto* page = new Page(shot.root.get());
  page->setGeometry(QRect(QPoint(0, 0), size));
  // Made after the page, so deleted after the views bound to it.
  auto* holder = new DocumentHolder(shot.root.get());
  ComposerDocumentController* doc = &holder->document;
  auto* card = new ComposerCard(page);
  // With 16 px margins on both sides, a 520 px page gives a 488 px card, the same figure that is
  // passed as the menu's width below. Keep the two expressions equal so that the menu lines up
  // with the card.
  card->setGeometry(16, top, size.width() - 32, 76);
  // The surface is a sibling of the card, not its child. It is created later, so Qt stacks it
  // above the card, and it is given the card's exact geometry so the field appears to sit inside
  // the frame.
  shot.surface =
      new ComposerSuggestionSurface({.controller = doc,
                                     .menuWidth = static_cast<double>(size.width() - 32),
                                     .projectId = QStringLiteral("p"),
                                     .assets = shotAssets(),
                                     .timelines = {{"t1", "Main cut", 1, false}, {"t2", "Trailer", 2, false}},
                                     .onSend = {},
                                     .fieldBuilder =
                                         [](QWidget* parent, ComposerDocumentController* controller) {
                                           auto* field = new ComposerTextField(controller, parent);
                                           field->setContentPadding(QMargins(14, 12, 14, 12));  // the card's padding
                                           return field;
                                         }},
                                    page);
  shot.surface->setGeometry(card->geometry());
  return shot;
}

Shot referencesShot(const std::string& name, Brightness brightness) {
  return Shot{
      name,
      QSize(520, 110),
      [brightness](TourContext& context) -> std::unique_ptr<QWidget> {
        ComposerShot shot = composerAt(context, brightness, QSize(520, 110), 16);
        // The document is reached through the field because ComposerShot does not carry it. The
        // reference stays good after the return, as the holder lives under the same root.
        ComposerDocumentController& doc = *shot.surface->field()->controller();
        // The doubled spaces mark where references go. Offset 5 lies between the two spaces after
        // "Trim", 21 between the two after "of", and 33 is the end of the text.
        doc.setValue({QStringLiteral("Trim  to the beat of  and end on "), ComposerSelection::collapsed(0), {}});
        // References are inserted from the back to the front. Each insertion can shift only what
        // follows it, so the offsets 21 and 5, counted in the plain text, still hold when their
        // turn comes.
        doc.insertReference(33, 33, {ComposerReferenceKind::timeline, QStringLiteral("p"), "t1", "Main cut"});
        doc.insertReference(21, 21, {ComposerReferenceKind::media, QStringLiteral("p"), "m9", "Old take.mov"});
        doc.insertReference(5, 5, {ComposerReferenceKind::media, QStringLiteral("p"), "m1", "Beach sunset.mp4"});
        // Runs after all three insertions so that each reference is judged. Only m9 fails the
        // test, and that id is also absent from shotAssets(), which gives the picture one invalid
        // reference between two valid ones.
        doc.updateValidity([](const ComposerReference& r) { return r.id != "m9"; });
        // The move has to be spelled out because root is a member of a local object, and a return
        // statement moves implicitly only from a whole local variable.
        return std::move(shot.root);
      },
      {}};
}

// The value of top decides where there is room for the menu. In the 420 px page a card at 24 ends
// at 100 and leaves 320 px below it, while a card at 320 ends at 396 and leaves just 24 px below.
// The typed text is captured as a bare pointer, so pass a string literal or something else that
// outlives the shot.
Shot menuShot(const std::string& name, Brightness brightness, int top, const char* typed, int moves) {
  return Shot{name, QSize(520, 420),
              [brightness, top](TourContext& context) -> std::unique_ptr<QWidget> {
                return std::move(composerAt(context, brightness, QSize(520, 420), top).root);
              },
              [typed, moves](QWidget& view) {
                // This step receives only the finished view, and the pointer from composerAt was
                // dropped when the root was returned, so the surface is looked up again by type.
                auto* surface = firstOf<ComposerSuggestionSurface>(view);
                if (surface == nullptr) return;
                // Real key events go through the field's own input handling, which writing to the
                // document directly would bypass. The Down presses come after the text because
                // they move through the menu that the text opens.
                QTest::keyClicks(surface->field(), typed);
                for (int i = 0; i < moves; ++i) QTest::keyClick(surface->field(), Qt::Key_Down);
              }};
}

class CardRow final : public QWidget {
 public:
  // Cards are placed once, here, from the width each one has right after construction, and no
  // later layout moves them. A card 100 px wide at x = 12 would put the next at 116, leaving a 4
  // px gap.
  explicit CardRow(QWidget* parent) : QWidget(parent) {
    int x = 12;
    for (const auto& asset : shotAssets()) {
      auto* card = new AgentAttachmentCard(asset, [] {}, {}, this);
      card->move(x, 12);
      x += card->width() + 4;
    }
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), QColor::fromRgba(AppTheme::of(this).canvasColor));
  }
};

Shot cardsShot(const std::string& name, Brightness brightness) {
  return Shot{name, QSize(600, 154),
              [brightness](TourContext& context) -> std::unique_ptr<QWidget> {
                auto root = std::make_unique<ThemeScope>(
                    AppTheme::desktopWorkspaceTheme(AppTheme::forPalette(AppPalette::graphite, brightness)),
                    *context.executor);
                (new CardRow(root.get()))->setGeometry(0, 0, 600, 154);
                return root;
              },
              [](QWidget& view) {
                // The button is found by object name, which ends in the asset's id, so this is the
                // remove button on the soundtrack's card. If it is not found, the shot is still
                // taken, just without the hover.
                auto* remove = view.findChild<QWidget*>(QStringLiteral("agent-attachment-remove-m2"));
                if (remove == nullptr) return;
                // No real pointer is over the window. QWidget::underMouse() reads this attribute,
                // while the enter event reaches code that reacts to hovering as it happens, so the
                // button sees a consistent state either way.
                remove->setAttribute(Qt::WA_UnderMouse, true);
                QEnterEvent enter(QPointF(10, 10), QPointF(10, 10), QPointF(10, 10));
                QApplication::sendEvent(remove, &enter);
                remove->update();
              }};
}

// The projects state of the drop shot: one active project holding the dragged asset.
struct ShotProjects final : ComposerProjects {
  // The id "p" has to agree with the region's projectId and with the project named in the drag,
  // and the asset list has to contain the dragged m1.
  std::optional<AssistantProjectState> state() const override {
    return AssistantProjectState{"p", {}, shotAssets(), false};
  }
  bool importLoading(const std::string&) const override { return false; }
  // Written as a coroutine to satisfy the interface. It finishes without a selection, so no file
  // is ever imported in a shot.
  async::Task<std::optional<ComposerImportSelection>> importFiles(std::string, ComposerFiles) override {
    co_return std::nullopt;
  }
  std::unique_ptr<ComposerImportFeedback> makeImportFeedback() override { return nullptr; }
};

Shot dropShot(const std::string& name, Brightness brightness) {
  return Shot{
      name, QSize(520, 220),
      [brightness](TourContext& context) -> std::unique_ptr<QWidget> {
        auto root = std::make_unique<ThemeScope>(
            AppTheme::desktopWorkspaceTheme(AppTheme::forPalette(AppPalette::graphite, brightness)), *context.executor);
        // One instance serves the light and the dark shot and lives until the program ends.
        // Sharing it is harmless because ShotProjects has no data members and builds its state
        // anew on each call.
        static auto projects = std::make_shared<ShotProjects>();
        auto controller = std::make_shared<AgentComposerController>(AgentComposerController::Functions{});
        auto* content = new CardRow(nullptr);
        auto* region = new AgentAttachmentDropRegion({.projectId = std::string("p"),
                                                      .controller = controller,
                                                      .child = content,
                                                      .fit = false,
                                                      .projects = projects,
                                                      .nativeFileDrop = false},
                                                     root.get());
        region->setGeometry(0, 0, 520, 220);
        return root;
      },
      [](QWidget& view) {
        auto* region = firstOf<AgentAttachmentDropRegion>(view);
        if (region == nullptr) return;
        // The media browser's drag of the asset, held over the region with its card.
        auto* source = new QWidget(&view);
        // The drag session is started from a widget, and the shot has no media browser to supply
        // one. This single pixel stands in for it and is deleted together with the view.
        source->setGeometry(0, 0, 1, 1);
        (void)shared::MediaAssetDragSession::start(source, std::make_shared<shared::MediaAssetDrag>("p", "m1"),
                                                   QStringLiteral("Clip.mp4"), region->mapToGlobal(QPoint(340, 150)));
      }};
}

class Bubble final : public QWidget {
 public:
  explicit Bubble(QWidget* parent) : QWidget(parent) {
    // Each added part contains the length reached so far, so the parts differ while the text is
    // identical on every run. The start is 54 characters long, the first part therefore carries
    // the number 54, and the length grows to 75, 96, 117, 139, 161, 183 and 205 before it is cut
    // to 200.
    QString url = QStringLiteral("https://media.example.com/projects/beach-trip/exports/");
    while (url.size() < 200) url += QStringLiteral("final-cut-v") + QString::number(url.size()) + "_render/";
    url.truncate(200);
    text_ = new BreakableSelectableText(QStringLiteral("Please fetch ") + url + QStringLiteral(" and trim it."),
                                        AppTheme::chatMessageTextStyle(AppTheme::of(parent)), this);
  }

 protected:
  // The bubble has a fixed width of 240 px and sits 16 px from the right edge, so in the 360 px
  // page it starts at x = 104. The text gets 212 px after the insets, and the bubble's height
  // follows from how the text wraps at that width.
  void resizeEvent(QResizeEvent*) override {
    const int width = 240;
    const int height = text_->heightForWidth(width - 28);
    bubble_ = QRect(this->width() - width - 16, 16, width, height + 20);
    text_->setGeometry(bubble_.adjusted(14, 10, -14, -10));
  }
  void paintEvent(QPaintEvent*) override {
    const ThemeData& t = AppTheme::of(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(rect(), QColor::fromRgba(t.canvasColor));
    QPainterPath path;
    path.addRoundedRect(QRectF(bubble_), 16, 16);
    p.fillPath(path, QColor::fromRgba(t.scheme.surfaceContainerHighOr()));
  }

 private:
  BreakableSelectableText* text_;
  QRect bubble_;
};

Shot bubbleShot(const std::string& name, Brightness brightness) {
  return Shot{name,
              QSize(360, 300),
              [brightness](TourContext& context) -> std::unique_ptr<QWidget> {
                auto root = std::make_unique<ThemeScope>(
                    AppTheme::desktopWorkspaceTheme(AppTheme::forPalette(AppPalette::graphite, brightness)),
                    *context.executor);
                (new Bubble(root.get()))->setGeometry(0, 0, 360, 300);
                return root;
              },
              {}};
}

}  // namespace
}  // namespace assistant_shots

void addAssistantShots(std::vector<Shot>& shots) {
  using namespace assistant_shots;
  // Every shot is added once per brightness, and the suffix keeps the two names apart.
  for (const auto& [suffix, b] : {std::pair{"light", Brightness::light}, std::pair{"dark", Brightness::dark}}) {
    const std::string s = suffix;
    shots.push_back(referencesShot("composer-references-" + s, b));
    shots.push_back(menuShot("composer-menu-below-" + s, b, 24, "@", 1));
    shots.push_back(menuShot("composer-menu-above-" + s, b, 320, "@", 2));
    // None of the sample assets or timelines contains "zzz", so the menu has nothing to offer. No
    // Down key is sent since there is no row to move to.
    shots.push_back(menuShot("composer-menu-empty-" + s, b, 320, "@zzz", 0));
    shots.push_back(cardsShot("attachment-cards-" + s, b));
    shots.push_back(dropShot("attachment-drop-overlay-" + s, b));
    shots.push_back(bubbleShot("message-long-url-" + s, b));
  }
}

}  // namespace velmor::screenshots
