/*
 * Carries byte messages between a platform end and an app end that share one Hub. A Send becomes a
 * posted job, which looks up the channel's handler on the opposite end and hands it a BinaryReply
 * backed by a ReplySlot; the answer travels back as another posted job. Ends, queued deliveries
 * and slots share the hub's single reference count, and shutdown gives up the creator's reference
 * after answering the slots still open. The count is atomic, but the handler tables, slot list and
 * availability flag are plain, so those belong on one thread.
 */
#include <velmor_ui_engine/engine_messenger.hpp>

#include <atomic>
#include <optional>
#include <unordered_map>
#include <utility>

#include <velmor_ui_engine/standard_codec.hpp>

namespace velmor::ui_engine {
namespace {

class Hub;

}  // namespace

namespace detail {

// One delivered message awaiting its answer. Answers once; when the last `BinaryReply` copy goes
// without an answer, or at teardown, it answers "unanswered".
class ReplySlot {
 public:
  ReplySlot(Hub* hub, BinaryReplyHandler reply, std::optional<std::string> method);
  ~ReplySlot();

  void answer(std::span<const std::uint8_t> bytes);
  void answerUnanswered();
  [[nodiscard]] bool answered() const noexcept { return answered_; }

  // The hub's intrusive list of outstanding slots, oldest first.
  ReplySlot* previous = nullptr;
  ReplySlot* next = nullptr;

 private:
  Hub* hub_;
  BinaryReplyHandler reply_;
  std::optional<std::string> method_;
  bool answered_ = false;
};

}  // namespace detail

namespace {

// The method name of a message that looks like a method call, so an unanswered call can be
// answered with an error naming it.
std::optional<std::string> peekMethodName(std::span<const std::uint8_t> message) {
  // A method call begins with its name as text, and 7 is the codec's tag for text (kString), so
  // other messages skip the decode.
  if (message.empty() || message[0] != 7) return std::nullopt;
  auto call = StandardMethodCodec::decodeMethodCall(message);
  if (!call) return std::nullopt;
  return std::move(call->method);
}

class End final : public BinaryMessenger {
 public:
  explicit End(Hub& hub) : hub_(hub) {}

  void Send(const std::string& channel, ChannelBytes message, BinaryReplyHandler reply) override;
  void SetMessageHandler(const std::string& channel, BinaryMessageHandler handler) override;
  void AddRef() noexcept override;
  void Release() noexcept override;
  [[nodiscard]] bool IsAvailable() const noexcept override;

  std::unordered_map<std::string, std::shared_ptr<const BinaryMessageHandler>> handlers;

 private:
  Hub& hub_;
};

class Hub final : public EngineMessenger {
 public:
  explicit Hub(PostFunction post) : post_(std::move(post)) {}

  BinaryMessenger& platformEnd() noexcept override { return platform_; }
  BinaryMessenger& appEnd() noexcept override { return app_; }

  void shutdown() noexcept override {
    if (!available_) return;
    // Outstanding replies are answered first, while replies can still be posted.
    while (oldest_ != nullptr) oldest_->answerUnanswered();
    available_ = false;
    platform_.handlers.clear();
    app_.handlers.clear();
    release();
  }

  void addRef() noexcept { references_.fetch_add(1, std::memory_order_relaxed); }
  // fetch_sub returns the count before the decrease, so 1 means this was the last reference. The
  // destructor is private, which keeps outside code from deleting a hub that others still hold.
  void release() noexcept {
    if (references_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  [[nodiscard]] bool available() const noexcept { return available_; }

  void post(std::function<void()> job) {
    if (available_) post_(std::move(job));
  }

  // Delivers a message sent from `from` to the other end's handler, in a later turn.
  void send(End& from, const std::string& channel, ChannelBytes message, BinaryReplyHandler reply) {
    if (!available_) return;
    End& to = &from == &platform_ ? app_ : platform_;
    // Keeps the hub and both ends alive until the queued job has run. The matching release comes
    // after deliver because it may delete the hub.
    addRef();
    post([this, &to, channel, message = std::move(message), reply = std::move(reply)]() mutable {
      deliver(to, channel, message, std::move(reply));
      release();
    });
  }

  // Appends at the newest end. In an empty list there is no earlier slot to link from, so oldest_
  // is set instead.
  void track(detail::ReplySlot& slot) {
    slot.previous = newest_;
    slot.next = nullptr;
    (newest_ != nullptr ? newest_->next : oldest_) = &slot;
    newest_ = &slot;
  }
  // Joins the neighbours around the slot; where one is missing, oldest_ or newest_ moves instead.
  void untrack(detail::ReplySlot& slot) {
    (slot.previous != nullptr ? slot.previous->next : oldest_) = slot.next;
    (slot.next != nullptr ? slot.next->previous : newest_) = slot.previous;
    slot.previous = slot.next = nullptr;
  }

 private:
  ~Hub() override = default;

  void deliver(End& to, const std::string& channel, std::span<const std::uint8_t> message, BinaryReplyHandler reply) {
    if (!available_) return;
    const auto found = to.handlers.find(channel);
    if (found == to.handlers.end()) {
      // With no handler registered the sender gets empty bytes, which method channels read as not
      // implemented.
      if (reply) post([reply = std::move(reply)] { reply({}); });
      return;
    }
    // Held, so a handler may replace itself while it runs.
    const auto handler = found->second;
    auto slot = std::make_shared<detail::ReplySlot>(this, std::move(reply), peekMethodName(message));
    try {
      (*handler)(message, BinaryReply(std::move(slot)));
    } catch (...) {
      // A throwing handler answers nothing; its reply slot answers "unanswered" as it goes.
    }
  }

  PostFunction post_;
  std::atomic<int> references_{1};
  bool available_ = true;
  End platform_{*this};
  End app_{*this};
  detail::ReplySlot* oldest_ = nullptr;
  detail::ReplySlot* newest_ = nullptr;
};

void End::Send(const std::string& channel, ChannelBytes message, BinaryReplyHandler reply) {
  hub_.send(*this, channel, std::move(message), std::move(reply));
}

void End::SetMessageHandler(const std::string& channel, BinaryMessageHandler handler) {
  if (!hub_.available()) return;
  if (handler) {
    handlers.insert_or_assign(channel, std::make_shared<const BinaryMessageHandler>(std::move(handler)));
  } else {
    handlers.erase(channel);
  }
}

void End::AddRef() noexcept { hub_.addRef(); }
void End::Release() noexcept { hub_.release(); }
bool End::IsAvailable() const noexcept { return hub_.available(); }

}  // namespace

namespace detail {

ReplySlot::ReplySlot(Hub* hub, BinaryReplyHandler reply, std::optional<std::string> method)
    : hub_(hub), reply_(std::move(reply)), method_(std::move(method)) {
  // A handler may keep its reply past shutdown, so the slot holds the hub until its own destructor
  // has finished with it.
  hub_->addRef();
  hub_->track(*this);
}

ReplySlot::~ReplySlot() {
  if (!answered_) answerUnanswered();
  hub_->release();
}

void ReplySlot::answer(std::span<const std::uint8_t> bytes) {
  if (answered_) return;
  // Marked and untracked before the reply is posted. The loop in shutdown ends only because each
  // answer takes its slot off the list.
  answered_ = true;
  hub_->untrack(*this);
  if (reply_) {
    // The span is good only during this call while the reply runs in a later turn, so the bytes
    // are copied into the job.
    hub_->post([reply = std::move(reply_), data = ChannelBytes(bytes.begin(), bytes.end())] { reply(data); });
  }
}

// With a method name the caller gets an error envelope, such as "Platform handler did not answer
// play"; without one it gets empty bytes.
void ReplySlot::answerUnanswered() {
  if (!method_) {
    answer({});
    return;
  }
  const auto envelope = StandardMethodCodec::encodeErrorEnvelope(
      ChannelError{"unanswered", "Platform handler did not answer " + *method_, ChannelValue(), std::nullopt});
  answer(envelope);
}

}  // namespace detail

void BinaryReply::operator()(std::span<const std::uint8_t> reply) const {
  if (slot_) slot_->answer(reply);
}

// A reply without a slot counts as answered, as there is nothing left to answer.
bool BinaryReply::answered() const noexcept { return !slot_ || slot_->answered(); }

// The new hub carries one reference for the caller, given back through shutdown and not through
// delete.
EngineMessenger* EngineMessenger::create(PostFunction post) { return new Hub(std::move(post)); }

}  // namespace velmor::ui_engine
