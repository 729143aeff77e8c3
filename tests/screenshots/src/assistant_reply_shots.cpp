// The assistant's streaming reply: the reply region under the user's message while it responds,
// edits, checks its results and stops, with the text streamed so far.
#include <algorithm>

#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QLabel>

#include "tour.hpp"
#include <velmor/features/assistant/agent_reply_region.hpp>
#include <velmor/features/assistant/breakable_selectable_text.hpp>
#include <velmor_ui/theme.hpp>
#include <velmor_ui/view_context.hpp>

namespace velmor::screenshots {
namespace assistant_reply_shots {
namespace {

using namespace velmor::ui;
using namespace velmor::features::assistant;

// ReplyPage listens to and fills the chat under this key, and its AgentReplyRegion gets a key with
// the same three values written out. Change both together, or the region would look at a chat that
// was never given the shot's state.
const ChatKey kShotChat{"p", std::nullopt, "shot"};

// A panel's message column: the user's message in its bubble, then the streaming reply.
class ReplyPage final : public QWidget {
 public:
  // The subscription is taken first, then the state is set, and only then is the region built, so
  // the region finds the finished state from its first layout on. The executor is held by
  // reference and has to outlive the page.
  ReplyPage(async::Executor& executor, ChatState state, QWidget* parent)
      : QWidget(parent), container_(std::make_unique<providers::ProviderContainer>(executor)) {
    keep_ = container_->listen(chatControllerProvider(kShotChat), [](const ChatState*, const ChatState&) {});
    container_->notifier(chatControllerProvider(kShotChat)).setState(std::move(state));
    user_ = new BreakableSelectableText(QStringLiteral("Tighten the intro and add a title card"),
                                        AppTheme::chatMessageTextStyle(AppTheme::of(parent)), this);
    region_ = new AgentReplyRegion(*container_, {"p", std::nullopt, "shot"}, this);
  }
  // A widget's children are normally deleted by the QWidget base destructor, which runs after this
  // class's members are gone. The region refers to the container, so it is deleted by hand while
  // container_ still exists, and the subscription is closed next. The message text is left to Qt.
  ~ReplyPage() override {
    delete region_;
    keep_.close();
  }

 protected:
  void resizeEvent(QResizeEvent*) override {
    // As wide as the message needs, up to three quarters of the column.
    const int bubbleWidth = std::min(width() * 3 / 4, user_->label()->sizeHint().width() + 28);
    const int textHeight = user_->heightForWidth(bubbleWidth - 28);
    bubble_ = QRect(width() - bubbleWidth - 16, 16, bubbleWidth, textHeight + 20);
    user_->setGeometry(bubble_.adjusted(14, 10, -14, -10));
    const int replyWidth = width() - 32;
    // QRect::bottom() is the last row inside the rectangle, one less than its lower edge, so 17
    // gives a 16 px gap. With text 20 px high the bubble covers rows 16 to 55, and the reply
    // starts at 72.
    region_->setGeometry(16, bubble_.bottom() + 17, replyWidth, region_->heightForWidth(replyWidth));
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
  std::unique_ptr<providers::ProviderContainer> container_;
  providers::Subscription keep_;
  BreakableSelectableText* user_;
  AgentReplyRegion* region_;
  QRect bubble_;
};

// The lambda captures its values by copy because it runs after this function has returned. The
// page is a child of the theme scope, so the returned root owns everything the shot shows. The
// last member is left empty since these shots need no input once built.
Shot replyShot(const std::string& name, Brightness brightness, AgentChatActivity activity, bool stopping,
               std::string text) {
  return Shot{name,
              QSize(380, 230),
              [brightness, activity, stopping, text](TourContext& context) -> std::unique_ptr<QWidget> {
                auto root = std::make_unique<ThemeScope>(
                    AppTheme::desktopWorkspaceTheme(AppTheme::forPalette(AppPalette::graphite, brightness)),
                    *context.executor);
                ChatState state{.messages = {{"Tighten the intro and add a title card", true, false, std::nullopt}},
                                .partialResponse = text,
                                .activity = activity,
                                .busy = true,
                                .stopping = stopping};
                (new ReplyPage(*context.executor, std::move(state), root.get()))->setGeometry(0, 0, 380, 230);
                return root;
              },
              {}};
}

}  // namespace
}  // namespace assistant_reply_shots

void addAssistantReplyShots(std::vector<Shot>& shots) {
  using namespace assistant_reply_shots;
  // The trailing space lets the checking shot append its second sentence directly.
  const std::string streamed =
      "I'll trim the first clip to start on the wave and put a title card over the opening two seconds. ";
  for (const auto& [suffix, b] : {std::pair{"light", Brightness::light}, std::pair{"dark", Brightness::dark}}) {
    // The suffix is a plain C string, and two of those cannot be joined with +, so it becomes a
    // std::string before the names are built.
    const std::string s = suffix;
    shots.push_back(replyShot("reply-responding-" + s, b, AgentChatActivity::replying, false, streamed));
    shots.push_back(replyShot("reply-editing-" + s, b, AgentChatActivity::editing, false, streamed));
    shots.push_back(replyShot("reply-checking-" + s, b, AgentChatActivity::verifying, false,
                              streamed + "Both edits are in; checking the timeline now."));
    shots.push_back(replyShot("reply-stopping-" + s, b, AgentChatActivity::editing, true, streamed));
    shots.push_back(replyShot("reply-waiting-" + s, b, AgentChatActivity::replying, false, ""));
  }
}

}  // namespace velmor::screenshots
