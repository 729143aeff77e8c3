/*
 * Turns JSON export and render requests into calls on a session's export pipeline, and the results
 * into replies. The decoders build an ExportRequest or stop with an error object at the first
 * member they refuse. One export handler blocks for the result; the other registers a task, starts
 * a monitor thread and returns an id, while the monitor copies progress and outcome into a status
 * shared with the registry. Both start their job through one step that limits a session to two
 * live exports. The render handlers copy what they need from the session, then unlock the call
 * before the slow work.
 */
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <thread>

#include "handler_support.hpp"
#include "session_handlers.hpp"
#include <velmor_ffi/lib/export_pipeline.hpp>
#include <velmor_ffi/lib/export_tasks.hpp>
#include <velmor_playback_contract/base64.hpp>
#include <velmor_playback_contract/file_url.hpp>
#include <velmor_playback_contract/time_json.hpp>

namespace velmor::ffi {
namespace {

using detail::engine_failure;
using detail::failure;
using detail::has_parameter;
using detail::nonnegative_integer;
using detail::parameter;
using detail::refusal;
using detail::take_parameter;
using nlohmann::json;
using playback_contract::PlaybackPlan;

// Counts the raw pixel bytes, before Base64 makes them a third longer. At four bytes a pixel, a
// 4096 by 4096 frame fits exactly.
constexpr std::size_t kRenderedFrameByteLimit = 67108864;

// Process-wide, never reset: numbers are not reused.
std::atomic<std::uint64_t> next_export_task{1};
std::atomic<std::uint64_t> next_renderer{1};

// Answers each operation with a not-implemented error. It holds no state, so one shared instance
// is enough. An evaluation reports the refusal as an issue inside the assessment, which makes
// render_evaluate answer with "accepted" false rather than with a failure.
class UnimplementedExportPipeline final : public ExportPipeline {
 public:
  std::expected<std::unique_ptr<ExportJob>, EngineError> start_export(ExportRequest,
                                                                      std::shared_ptr<SharedMediaContext>) override {
    return std::unexpected(render_not_implemented_error("render.export"));
  }
  RenderAssessment evaluate_render_request(const ExportRequest&) override {
    return RenderAssessment{.issues = {render_not_implemented_error("render.export")}, .limitations = {0, 1, 2}};
  }
  std::expected<std::unique_ptr<OffscreenRenderer>, EngineError> prepare_offscreen_renderer(
      std::shared_ptr<SharedMediaContext>, const PlaybackPlan&) override {
    return std::unexpected(render_not_implemented_error("render.frame"));
  }
  std::expected<RenderedFrame, EngineError> render_frame_once(std::shared_ptr<SharedMediaContext>, const PlaybackPlan&,
                                                              playback_contract::Time) override {
    return std::unexpected(render_not_implemented_error("render.frame"));
  }
};

// ---- decoding ----

template <class T>
using Decoded = std::expected<T, json>;

// A text member with a default; another JSON type counts as absent.
std::string_view text_or(const json& object, std::string_view key, std::string_view fallback) {
  const json& value = parameter(object, key);
  return value.is_string() ? std::string_view(value.get_ref<const std::string&>()) : fallback;
}

// Matches the exact, case-sensitive spelling and returns nullopt for the rest, which lets each
// caller word its own refusal.
template <class Enum, std::size_t N>
std::optional<Enum> named(std::string_view text, const std::pair<std::string_view, Enum> (&names)[N]) {
  for (const auto& [name, value] : names) {
    if (name == text) return value;
  }
  return std::nullopt;
}

// Starts from a default VideoOutput and overwrites only what the request gives, so a null size,
// frame duration or bit rate keeps the default. Codec and alpha fall back to "h264" and
// "codecDefault" when they are not strings, but a string outside the name tables is refused.
Decoded<VideoOutput> decode_video_output(const json& video) {
  VideoOutput output;
  constexpr std::pair<std::string_view, VideoCodec> codecs[] = {{"h264", VideoCodec::h264},
                                                                {"hevc", VideoCodec::hevc},
                                                                {"proRes422", VideoCodec::proRes422},
                                                                {"proRes422HQ", VideoCodec::proRes422HQ},
                                                                {"proRes4444", VideoCodec::proRes4444}};
  auto codec = named(text_or(video, "codec", "h264"), codecs);
  if (!codec) return refusal(ErrorCode::invalidArgument, "Unknown video codec");
  output.codec = *codec;
  if (const json& size = parameter(video, "size"); !size.is_null()) {
    auto decoded = playback_contract::parse_size_value(size);
    if (!decoded) return std::unexpected(runtime_error_object(std::move(decoded.error())));
    output.size = *decoded;
  }
  if (const json& frame = parameter(video, "frameDuration"); !frame.is_null()) {
    auto decoded = playback_contract::parse_time_value(frame);
    if (!decoded) return std::unexpected(runtime_error_object(std::move(decoded.error())));
    output.frame_duration = *decoded;
  }
  if (const json& rate = parameter(video, "bitRate"); !rate.is_null()) {
    auto decoded = nonnegative_integer(rate);
    if (!decoded) return refusal(ErrorCode::invalidArgument, "Invalid video bit rate");
    output.bit_rate = *decoded;
  }
  constexpr std::pair<std::string_view, AlphaPolicy> alphas[] = {{"codecDefault", AlphaPolicy::codecDefault},
                                                                 {"preserve", AlphaPolicy::preserve}};
  auto alpha = named(text_or(video, "alpha", "codecDefault"), alphas);
  if (!alpha) return refusal(ErrorCode::invalidArgument, "Unknown alpha policy");
  output.alpha = *alpha;
  return output;
}

// The id is the one required member. A group may be null but not another non-string type, while a
// sample rate that is not a number is passed over and the default stays.
Decoded<AudioOutput> decode_audio_output(const json& element) {
  AudioOutput output;
  const json& id = parameter(element, "id");
  if (!id.is_string()) return refusal(ErrorCode::invalidArgument, "Missing audio output id");
  output.id = id.get<std::string>();
  if (const json& group = parameter(element, "group"); group.is_string()) {
    output.group = group.get<std::string>();
  } else if (!group.is_null()) {
    return refusal(ErrorCode::invalidArgument, "Invalid audio group");
  }
  constexpr std::pair<std::string_view, AudioCodec> codecs[] = {{"aac", AudioCodec::aac}, {"pcm", AudioCodec::pcm}};
  auto codec = named(text_or(element, "codec", "aac"), codecs);
  if (!codec) return refusal(ErrorCode::invalidArgument, "Unknown audio codec");
  output.codec = *codec;
  if (const json& rate = parameter(element, "sampleRate"); rate.is_number()) output.sample_rate = rate.get<double>();
  // Tested by presence, not by null: a layout that has_parameter reports must be "mono", "stereo"
  // or an object with a "discrete" count, and other values are refused instead of falling back to
  // the default.
  if (has_parameter(element, "layout")) {
    const json& layout = parameter(element, "layout");
    if (detail::string_is(layout, "mono")) {
      output.layout = AudioLayout{.kind = AudioLayout::Kind::mono, .channels = 1};
    } else if (detail::string_is(layout, "stereo")) {
      output.layout = AudioLayout{};
    } else if (layout.is_object()) {
      const auto channels = nonnegative_integer(parameter(layout, "discrete"));
      // The count is held in 32 bits, so 4294967295 is the largest accepted; without this test the
      // cast below would silently drop the high bits.
      if (!channels || *channels > 0xFFFFFFFFULL) {
        return refusal(ErrorCode::invalidArgument, "Invalid discrete audio layout");
      }
      output.layout =
          AudioLayout{.kind = AudioLayout::Kind::discrete, .channels = static_cast<std::uint32_t>(*channels)};
    } else {
      return refusal(ErrorCode::invalidArgument, "Unknown audio layout");
    }
  }
  return output;
}

}  // namespace

// Takes the plan out of the object, so callers must not expect to read it there afterwards. The
// plan and a destination with a local file URL are required; the other members have defaults.
// Parsing errors from the plan keep their own error object, while a bad range is reported as
// malformedData with the parser's text.
Decoded<ExportRequest> decode_export_request(json& object) {
  ExportRequest request;
  auto plan = playback_contract::deserialize_playback_plan(take_parameter(object, "plan"));
  if (!plan) return std::unexpected(runtime_error_object(std::move(plan.error())));
  request.plan = std::move(*plan);
  const json& destination = parameter(object, "destination");
  if (!destination.is_string()) {
    return refusal(ErrorCode::invalidArgument, "Missing destination URI");
  }
  auto path = playback_contract::local_path_from_file_url(destination.get_ref<const std::string&>());
  if (!path) {
    return std::unexpected(
        error_object(ErrorCode::invalidArgument, path.error() == playback_contract::FileUrlError::invalidUrl
                                                     ? "Invalid output URI"
                                                     : "Export needs a local file URI"));
  }
  request.destination = std::move(*path);
  if (const json& range = parameter(object, "range"); !range.is_null()) {
    auto decoded = playback_contract::deserialize_time_range(range);
    if (!decoded) return refusal(ErrorCode::malformedData, decoded.error().text());
    request.range = *decoded;
  }
  constexpr std::pair<std::string_view, MovieContainer> containers[] = {{"mov", MovieContainer::mov},
                                                                        {"mp4", MovieContainer::mp4}};
  auto container = named(text_or(object, "container", "mp4"), containers);
  if (!container) return refusal(ErrorCode::invalidArgument, "Unknown movie container");
  request.container = *container;
  // A missing "video" member asks for the default video output. A null one that passes this test
  // leaves request.video as ExportRequest initialises it, so the two cases must stay apart.
  if (!has_parameter(object, "video")) {
    request.video = VideoOutput{};
  } else if (const json& video = parameter(object, "video"); !video.is_null()) {
    auto decoded = decode_video_output(video);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    request.video = *decoded;
  }
  if (!has_parameter(object, "audioOutputs")) {
    // Without "audioOutputs", a plan that has audio layers gets one default output named "mix" and
    // a silent plan gets none. An explicit empty array also gives none, even when the plan has
    // audio.
    if (!request.plan.audio_layers.empty()) {
      AudioOutput mix;
      mix.id = "mix";
      request.audio_outputs.push_back(std::move(mix));
    }
  } else {
    const json& outputs = parameter(object, "audioOutputs");
    if (!outputs.is_array()) {
      return refusal(ErrorCode::invalidArgument, "audioOutputs must be an array");
    }
    for (const json& element : outputs) {
      auto decoded = decode_audio_output(element);
      if (!decoded) return std::unexpected(std::move(decoded.error()));
      request.audio_outputs.push_back(std::move(*decoded));
    }
  }
  constexpr std::pair<std::string_view, MediaSelection> selections[] = {
      {"original", MediaSelection::original}, {"preferredRepresentation", MediaSelection::preferredRepresentation}};
  auto selection = named(text_or(object, "mediaSelection", "original"), selections);
  if (!selection) return refusal(ErrorCode::invalidArgument, "Unknown export media selection");
  request.media_selection = *selection;
  return request;
}

std::string rgba_to_bgra_base64(std::span<const std::uint8_t> pixels) {
  // Swapped a cache-sized piece at a time: whole pixels and whole Base64 groups, so the pieces'
  // texts join into one.
  constexpr std::size_t kPiece = 3 * 4 * 1024;
  std::string out;
  // Sizes the text once and writes straight into it. A full piece of 12288 bytes is 3072 pixels
  // and 4096 Base64 groups, so it adds 16384 characters without padding; only the last piece can
  // be shorter and need padding. Changing kPiece to a size not divisible by both 3 and 4 would put
  // padding in the middle or split a pixel.
  out.resize_and_overwrite(playback_contract::base64_length(pixels.size()), [&](char* to, std::size_t size) {
    std::array<std::uint8_t, kPiece> swapped;
    for (std::size_t done = 0; done < pixels.size(); done += kPiece) {
      const std::size_t take = std::min(kPiece, pixels.size() - done);
      std::memcpy(swapped.data(), pixels.data() + done, take);
      // Exchanges red and blue and leaves green and alpha in place: bytes 1 2 3 4 become 3 2 1 4.
      // The bound skips an incomplete pixel at the end.
      for (std::size_t i = 0; i + 3 < take; i += 4) std::swap(swapped[i], swapped[i + 2]);
      to = playback_contract::base64_encode_into(std::span(swapped).first(take), to);
    }
    // The callback must return the final length; the pieces together fill the whole size that
    // base64_length gave.
    return size;
  });
  return out;
}

std::shared_ptr<ExportPipeline> unimplemented_export_pipeline() {
  static const auto pipeline = std::make_shared<UnimplementedExportPipeline>();
  return pipeline;
}

// Runs each body on its own detached thread, so nobody can join it and completion must be
// signalled by other means, as the monitor count does. The name is kept as a bare pointer and read
// on the new thread, so it must outlive the call; a string literal does. If the thread cannot be
// created, std::thread throws to the caller and the body has not run.
ThreadLauncher detached_thread_launcher() {
  return [](const char* name, std::function<void()> body) {
    std::thread thread([name, body = std::move(body)] {
      char os_name[16] = {};
      // Copies at most 15 characters into a zeroed array, so the terminator stays:
      // "velmor-export-monitor" becomes "velmor-export-m".
      std::strncpy(os_name, name, sizeof os_name - 1);  // Linux keeps 15 characters
      pthread_setname_np(pthread_self(), os_name);
      body();
    });
    thread.detach();
  };
}

namespace {

// The monitors that run, for the engine's teardown.
struct LiveMonitors {
  std::mutex mutex;
  std::condition_variable ended;
  std::size_t count = 0;
};

LiveMonitors& live_monitors() {
  static auto* monitors = new LiveMonitors();  // never destroyed: monitors may outlive static teardown
  return *monitors;
}

// Ties the count to a scope, so it falls on exceptions as well as on a normal return. Copying is
// deleted because a copy would lower the count twice for one increment.
class CountedMonitor {
 public:
  CountedMonitor() {
    std::lock_guard lock(live_monitors().mutex);
    ++live_monitors().count;
  }
  ~CountedMonitor() {
    auto& monitors = live_monitors();
    {
      std::lock_guard lock(monitors.mutex);
      --monitors.count;
    }
    // Notifies after the mutex is released, so a woken waiter does not run straight into a lock
    // still held here.
    monitors.ended.notify_all();
  }
  CountedMonitor(const CountedMonitor&) = delete;
  CountedMonitor& operator=(const CountedMonitor&) = delete;
};

}  // namespace

// Returns true as soon as the count is 0, at once if no monitor is counted, and false when the
// limit passes first. The predicate is tested again after each wake-up, so the end of one monitor
// among several does not end the wait. An exception also reads as false, since the function is
// noexcept.
bool wait_for_export_monitors(std::chrono::milliseconds limit) noexcept {
  try {
    auto& monitors = live_monitors();
    std::unique_lock lock(monitors.mutex);
    return monitors.ended.wait_for(lock, limit, [&] { return monitors.count == 0; });
  } catch (...) {
    return false;
  }
}

// Follows one job to its end on the monitor thread and publishes what happens through the entry's
// shared status. It polls until the job is finished, collects the outcome, releases the job and
// its cancel flag, and writes the final state last. It is noexcept, so a fault must end in the
// catch block and not leave the thread body.
void run_export_monitor(std::unique_ptr<ExportJob> job, ExportTaskEntry entry) noexcept {
  // Declared outside the try so that the count falls only after the locals inside it, the status
  // lock included, are gone; filled inside it so that a failure to count is caught too.
  std::optional<CountedMonitor> counted;
  try {
    counted.emplace();
    while (!job->is_finished()) {
      // The status lock lasts for this statement only and is free during the sleep, so readers of
      // the status wait briefly at most.
      if (auto status = entry.status->lock()) (*status)->progress = job->progress();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    auto outcome = job->wait();
    // Read before the reset below, which destroys the job. A failed or cancelled task keeps this
    // value, while a completed one is set to 1.0.
    const double progress = job->progress();
    job.reset();
    // Drops the flag held for cancelling. start_session_export counts an export as active while
    // its flag has an owner, so a flag kept here would go on using one of the session's two places
    // after the job has ended.
    if (auto slot = entry.cancel_slot->lock()) (*slot)->reset();
    auto status = entry.status->lock();
    if (!status) return;
    (*status)->progress = progress;
    if (outcome) {
      (*status)->state = "completed";
      (*status)->progress = 1.0;
    } else {
      (*status)->state = outcome.error().code == ErrorCode::cancelled ? "cancelled" : "failed";
      (*status)->error_code = outcome.error().code;
    }
  } catch (...) {
    // The fault broke the lock it unwound through; the task reads "Export task unavailable".
  }
}

namespace detail {
namespace {

EngineError two_exports_active() {
  return EngineError{.message = "Two exports are already active",
                     .platform_details = {},
                     .retryable = true,
                     .domain = ErrorDomain::render,
                     .code = ErrorCode::resourceExhausted};
}

// The start-export step shared by "export" and "startExport".
std::expected<std::unique_ptr<ExportJob>, EngineError> start_session_export(NativeSession& session,
                                                                            ExportRequest request) {
  // Must run while the caller still holds the call's lock, as it reads and changes the session's
  // list of active exports.
  if (is_closed(session)) return std::unexpected(engine_error_from_runtime(session_closed_error()));
  // The list holds weak references to cancellation flags, so finished exports leave no explicit
  // notice and are swept out here. With two flags still alive, a third export is refused as
  // retryable.
  std::erase_if(session.active_exports, [](const auto& weak) { return weak.expired(); });
  if (session.active_exports.size() >= 2) return std::unexpected(two_exports_active());
  auto job = session.export_pipeline->start_export(std::move(request), session.media_context);
  if (!job) return std::unexpected(std::move(job.error()));
  // Reached only when the pipeline has started the job, so a failed start uses up no place.
  session.active_exports.push_back((*job)->cancellation());
  return job;
}

json time_object(const Time& time) { return playback_contract::time_value(time); }

// The frame's bytes in place as BGRA, in the reply's form.
DispatchOutcome rendered_frame_reply(RenderedFrame&& frame) {
  if (frame.pixel_format != "rgba8")
    return failure(ErrorCode::unsupported, "Rendered frame pixel format is unsupported");
  // The size must be whole four-byte pixels, because the swap to BGRA works on groups of four. A
  // size that breaks either condition gets the same error.
  if (frame.pixels.size() > kRenderedFrameByteLimit || frame.pixels.size() % 4 != 0) {
    return failure(ErrorCode::resourceExhausted, "Rendered frame exceeds transfer contract");
  }
  return json{{"actualTime", time_object(frame.actual_time)},
              {"bytesPerRow", frame.bytes_per_row},
              {"data", rgba_to_bgra_base64(frame.pixels)},
              {"pixelFormat", "bgra8888"},
              {"size", {{"height", frame.height}, {"width", frame.width}}}};
}

// A status whose lock cannot be taken counts as not ended, so the sweep of old tasks leaves that
// entry in the registry.
bool has_ended(const std::shared_ptr<PoisoningLock<ExportTaskStatus>>& status) {
  auto locked = status->lock();
  return locked && (*locked)->state != "running";
}

}  // namespace

// Exports and waits in the same call, then answers with the file URL of the result. The job is
// started under the call's lock because the start changes the session.
DispatchOutcome export_movie(SessionCall& call, json& request) {
  auto decoded = decode_export_request(request);
  if (!decoded) return failure(std::move(decoded.error()));
  auto job = start_session_export(call.native(), std::move(*decoded));
  if (!job) return engine_failure(std::move(job.error()));
  // Released before the wait, which lasts as long as the export; nothing after this point touches
  // the session.
  call.lock.unlock();
  auto outcome = (*job)->wait();
  job->reset();
  if (!outcome) return engine_failure(std::move(outcome.error()));
  auto uri = playback_contract::file_url_from_local_path(*outcome);
  if (!uri) return failure(ErrorCode::failed, "Invalid output location");
  return json(std::move(*uri));
}

// Starts an export and returns its task id without waiting. The registry stays locked until the
// return, so the new entry and its removal after a failed launch happen under one lock.
DispatchOutcome start_export(SessionCall& call, json& request) {
  json object = take_parameter(request, "request");
  auto decoded = decode_export_request(object);
  if (!decoded) return failure(std::move(decoded.error()));
  auto registry = call.entry.export_tasks.lock();
  if (!registry) return failure(ErrorCode::failed, "Export registry unavailable");
  auto& tasks = (*registry)->tasks;
  // Ended tasks stay in the registry until it is full, which keeps their outcome readable. Only
  // then are all ended ones dropped together; if none has ended, the request is refused before a
  // job starts.
  if (tasks.size() >= kExportTaskLimit) {
    std::erase_if(tasks, [](const auto& item) { return has_ended(item.second.status); });
    if (tasks.size() >= kExportTaskLimit) return failure(ErrorCode::resourceExhausted, "Export task history is full");
  }
  auto& session = call.native();
  auto job = start_session_export(session, std::move(*decoded));
  if (!job) return engine_failure(std::move(job.error()));
  // The session number and a process-wide counter make the id, so task 7 of session 3 is
  // "windows-export-3-7".
  const std::string id = "windows-export-" + std::to_string(call.session_id) + "-" +
                         std::to_string(next_export_task.fetch_add(1, std::memory_order_relaxed));
  // Both members are shared pointers, so the copy in the registry and the copy given to the
  // monitor refer to the same status and the same cancel slot.
  ExportTaskEntry entry{
      .cancel_slot = std::make_shared<PoisoningLock<std::optional<CancellationFlag>>>((*job)->cancellation()),
      .status = std::make_shared<PoisoningLock<ExportTaskStatus>>()};
  tasks.emplace(id, entry);
  // The job moves into the monitor only once the thread runs; until then a failed start can
  // still cancel it before releasing it.
  auto handoff = std::make_shared<std::unique_ptr<ExportJob>>(std::move(*job));
  try {
    session.launch_thread("velmor-export-monitor",
                          [handoff, entry] { run_export_monitor(std::move(*handoff), entry); });
  } catch (...) {
    // Undoes the registration first, so no task is left that would read as running with no monitor
    // behind it. A job still in the handoff is then told to cancel and released.
    tasks.erase(id);
    if (*handoff) {
      (*handoff)->cancellation()->store(true, std::memory_order_release);
      handoff->reset();
    }
    return failure(ErrorCode::resourceExhausted, "Cannot start export monitor");
  }
  return json{{"id", id}};
}

// Asks the pipeline about a request without starting a job. Problems found by the pipeline come
// back inside a successful reply; only a request that cannot be decoded is a failure.
DispatchOutcome render_evaluate(SessionCall& call, json& request) {
  json object = take_parameter(request, "request");
  auto decoded = decode_export_request(object);
  if (!decoded) return failure(std::move(decoded.error()));
  auto pipeline = call.native().export_pipeline;
  call.lock.unlock();
  auto assessment = pipeline->evaluate_render_request(*decoded);
  json issues = json::array();
  for (auto& issue : assessment.issues) issues.push_back(runtime_error_object(std::move(issue)));
  constexpr std::string_view kLimitations[] = {"sdrBGRA8", "mixedAudioGroups", "executionTimeResources"};
  json limitations = json::array();
  for (const std::string_view name : kLimitations) limitations.push_back(name);
  // Braced initialisers are evaluated from left to right, so issues.empty() is read before issues
  // is moved from. "accepted" must stay ahead of "issues".
  return json{{"accepted", issues.empty()}, {"issues", std::move(issues)}, {"limitations", std::move(limitations)}};
}

// Keeps one prepared renderer per session entry. A plan equal to the stored one returns the same
// id and does no work; another plan replaces the renderer only after its own preparation succeeds,
// so a failure leaves the old one in use.
DispatchOutcome render_prepare(SessionCall& call, json& request) {
  auto plan = playback_contract::deserialize_playback_plan(take_parameter(request, "plan"));
  if (!plan) return engine_failure(std::move(plan.error()));
  auto context = call.native().media_context;
  auto pipeline = call.native().export_pipeline;
  call.lock.unlock();
  // Held until the return, so a renderer cannot be replaced while render_frame, which takes the
  // same lock, is drawing with it.
  auto slot = call.entry.prepared_render.lock();
  if (!slot) return failure(ErrorCode::failed, "Prepared renderer unavailable");
  auto& prepared = (*slot)->prepared;
  if (prepared && prepared->plan == *plan) return json{{"id", prepared->id}};
  auto renderer = pipeline->prepare_offscreen_renderer(std::move(context), *plan);
  if (!renderer) return engine_failure(std::move(renderer.error()));
  std::string id = "windows-render-" + std::to_string(call.session_id) + "-" +
                   std::to_string(next_renderer.fetch_add(1, std::memory_order_relaxed));
  // The plan is moved only now, since the comparison and the preparation above still read it.
  prepared = PreparedRenderer{.plan = std::move(*plan), .id = id, .renderer = std::move(*renderer)};
  return json{{"id", std::move(id)}};
}

// Renders one frame at the given time. The prepared renderer is chosen by comparing whole plans,
// not by the id from render_prepare, so a caller that sends an equal plan gets it without naming
// it.
DispatchOutcome render_frame(SessionCall& call, json& request) {
  auto plan = playback_contract::deserialize_playback_plan(take_parameter(request, "plan"));
  if (!plan) return engine_failure(std::move(plan.error()));
  auto time = playback_contract::parse_time_value(parameter(request, "time"));
  if (!time) return engine_failure(std::move(time.error()));
  auto context = call.native().media_context;
  auto pipeline = call.native().export_pipeline;
  call.lock.unlock();
  auto slot = call.entry.prepared_render.lock();
  if (!slot) return failure(ErrorCode::failed, "Prepared renderer unavailable");
  const auto& prepared = (*slot)->prepared;
  // Without a matching renderer the pipeline renders this frame once and the slot is left as it
  // was. The context is moved only in that branch.
  auto frame = prepared && prepared->plan == *plan ? prepared->renderer->render_frame(*time)
                                                   : pipeline->render_frame_once(std::move(context), *plan, *time);
  if (!frame) return engine_failure(std::move(frame.error()));
  return rendered_frame_reply(std::move(*frame));
}

}  // namespace detail
}  // namespace velmor::ffi
