/*
 * Guards one presenter's record, which holds the latest frame, its generation, the frame signal
 * and the scope cache. Publishing, reading and closing each work under the record lock, and a
 * failed lock gives a silent return, an empty value or an error, depending on the function. Scope
 * computation gives up the lock while it works and relies on the generation to tell whether its
 * result still fits.
 */
#include <velmor_ffi/lib/presenter_state.hpp>

#include <algorithm>

namespace velmor::ffi {

std::shared_ptr<PresenterState> make_presenter_state() {
  return std::make_shared<PresenterState>(gpu::steady_wait_clock());
}

void publish_frame(PresenterState& presenter, FrameRef frame) {
  // Declared before the guard so that it is destroyed after it: if this was the last reference,
  // the old frame is freed outside the lock.
  FrameRef previous;
  auto guard = presenter.record.lock();
  if (!guard) return;
  previous = std::move((*guard)->latest);
  runtime::publish_frame(**guard, std::move(frame));
}

PublishedFrame latest_published(const PresenterState& presenter) {
  auto guard = presenter.record.lock();
  if (!guard) return {};
  // Frame and generation are copied under one lock, so they belong together.
  return PublishedFrame{(*guard)->latest, (*guard)->generation};
}

std::shared_ptr<FrameSignal> presenter_frame_signal(const PresenterState& presenter) {
  auto guard = presenter.record.lock();
  if (!guard) return nullptr;
  return (*guard)->signal;
}

std::expected<void, RuntimeError> configure_scopes(PresenterState& presenter,
                                                   std::optional<runtime::ScopeConfiguration> configuration) {
  auto guard = presenter.record.lock();
  if (!guard) return std::unexpected(runtime::canvas_worker_unavailable_error());
  (*guard)->scopes.configure(std::move(configuration));
  return {};
}

std::expected<std::optional<runtime::ScopeFrame>, RuntimeError> compute_scopes(PresenterState& presenter) {
  PublishedFrame published;
  runtime::ScopeConfiguration configuration;
  {
    auto guard = presenter.record.lock();
    if (!guard) return std::unexpected(runtime::canvas_worker_unavailable_error());
    const auto& record = **guard;
    if (!record.scopes.enabled()) return std::optional<runtime::ScopeFrame>();
    published = PublishedFrame{record.latest, record.generation};
    if (auto cached = record.scopes.cached(published.generation)) return cached;
    configuration = record.scopes.configuration();
  }
  // Scopes are on but no frame is held: an empty result, not an error.
  if (!published.frame) return std::optional<runtime::ScopeFrame>();
  // Computed outside the lock: the reference keeps the frame alive if a newer one is published.
  const auto& texture = *published.frame->texture();
  const auto width = published.frame->width();
  const auto height = published.frame->height();
  std::vector<std::uint8_t> packed;
  std::span<const std::uint8_t> pixels = texture.pixels();
  // Rows may be padded. At width 100 a row has 400 bytes; with a pitch of 512, row 1 is copied
  // from offset 512 to offset 400.
  if (texture.row_pitch() != width * 4U) {
    packed.resize(std::size_t{width} * height * 4);
    for (std::uint32_t row = 0; row < height; ++row) {
      std::copy_n(pixels.data() + std::size_t{row} * texture.row_pitch(), std::size_t{width} * 4,
                  packed.data() + std::size_t{row} * width * 4);
    }
    pixels = packed;
  }
  auto computed = runtime::compute_scope_frame(pixels.first(std::size_t{width} * height * 4), width, height,
                                               runtime::PixelOrder::bgra, configuration);
  if (!computed) return std::unexpected(std::move(computed.error()));
  auto guard = presenter.record.lock();
  // If generation 8 was published while 7 was being measured, the result is returned but not
  // cached.
  if (guard && (*guard)->generation == published.generation) {
    (*guard)->scopes.store(*computed, published.generation, configuration);
  }
  return std::optional<runtime::ScopeFrame>(std::move(*computed));
}

void close_presenter_state(PresenterState& presenter) {
  // As in publish_frame, outlives the guard so the frame is released after unlocking.
  FrameRef dropped;
  auto guard = presenter.record.lock();
  if (!guard) return;
  (*guard)->signal->close();
  dropped = std::move((*guard)->latest);
  (*guard)->scopes.drop_cache();
}

}  // namespace velmor::ffi
