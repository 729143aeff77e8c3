/*
 * Drives one timeline kernel through random edits and builds the execution input that matches its
 * state. Each edit draws an operation number: some change only the bindings, captions or render
 * settings held here, the others fork the current version, change it in a transaction and publish
 * it. A refused transaction is rolled back and reported as false. One serial number feeds the
 * names of new elements, connections and swapped media, so none of them repeats. input() reads the
 * kernel and the settings together, so it belongs after the edit it should reflect.
 */
#include "edit_script.hpp"

#include <cmath>

#include <velmor_execution/execution_error.hpp>
#include <velmor_timeline/engine/kernel_query.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::execution::test {

using timeline::ConnectionId;
using timeline::ElementDto;
using timeline::ElementStructure;
using timeline::RationalTime;
using timeline::RetimeSegmentDto;
using timeline::TimeRange;
using timeline::TransitionTiming;

namespace {
// Edit positions and lengths are whole multiples of this 1/24 second step.
constexpr std::int64_t frame = second / 24;
RationalTime ticks(std::int64_t t) { return RationalTime::timelineTicks(t); }
}  // namespace

// The starting timeline does not depend on the seed, which steers only the edits. Dissolves are
// left out for serial-only scripts.
EditScript::EditScript(unsigned seed, EditScriptOptions options)
    : options_(options),
      random_(seed),
      kernel_(initial(options.initialClips, !options.serialOnly).kernel()),
      members_(static_cast<std::size_t>(options.initialClips)),
      renderSize_(1920 * options.sizeScale, 1080 * options.sizeScale) {
  // Clips of p5 to p7 come in only with serial-only edits, which start from p0 to p4.
  for (int i = 0; i < 8; ++i) bindings_[PayloadRef("p" + std::to_string(i))] = videoBinding("m" + std::to_string(i));
  bindings_[PayloadRef("seq")] = sequenceBinding(3);
}

bool EditScript::edit() {
  // Operations 11 and 12, the render settings, can be drawn only when the options ask for them.
  int op = pick(0, options_.settings ? 12 : 10);
  // Retimes, connected clips, captions and dissolves leave the serial route.
  while (options_.serialOnly && (op == 5 || op == 6 || op == 7 || op == 8 || op == 10)) {
    // Drawn again rather than skipped, so a serial-only script still makes an edit on this call.
    op = pick(0, options_.settings ? 12 : 10);
  }
  // Keep the timeline within its size, so every step stays cheap to check whole.
  if ((op == 3 && members_ > options_.maxMembers) || (op == 6 && connections_.size() > options_.maxConnections)) {
    // An insert becomes an erase and a connect becomes an erase of a connected clip. The limits
    // are soft: members_ was counted before the latest kernel edit, and blades go on adding
    // members.
    op = op == 3 ? 4 : 7;
  }
  // Settings and media edits return before a version is forked, since they alter the input and
  // leave the kernel alone. A draw may repeat the current size and still counts as an edit.
  if (op == 11) {  // render size
    static constexpr double sizes[][2] = {{1920, 1080}, {1080, 1920}, {1280, 720}, {3840, 2160}};
    const auto& size = sizes[pick(0, 3)];
    renderSize_ = native_bridge::RenderSize(size[0], size[1]);
    return true;
  }
  if (op == 12) {  // frame duration
    // Numerator and denominator of the frame duration in seconds: 1001/30000 is about 0.0334 s, or
    // 29.97 frames per second.
    static constexpr std::int64_t rates[][2] = {{1, 24}, {1, 30}, {1001, 30000}, {1, 60}};
    const auto& rate = rates[pick(0, 3)];
    frameDuration_ = MediaTime(rate[0], rate[1]);
    return true;
  }
  if (op == 8) {  // captions on and off
    captions_ = !captions_;
    // input() supplies the caption text only while captions are on, so connected captions must
    // leave the timeline with it.
    if (!captions_) removeCaptions();
    return true;
  }
  if (op == 9) {  // media swaps, image-sequence frames included
    const int which = pick(0, 5);
    if (which == 5) {
      bindings_[PayloadRef("seq")] = sequenceBinding(pick(1, 5));
    } else {
      // The media id stays while the serial makes the address new, so each swap is a real change.
      // With which at 2 and the serial at 7, p2 gets m2-8.mov.
      const auto id = "m" + std::to_string(which);
      bindings_[PayloadRef("p" + std::to_string(which))] = videoBinding(
          id, pick(0, 1) == 1, std::nullopt, "file:///media/" + id + "-" + std::to_string(++serial_) + ".mov");
    }
    return true;
  }
  auto tx = kernel_.forkVersion(kernel_.current());
  try {
    const auto& q = kernel_.current()->sharedQuery();
    const auto primary = kernel_.current()->roots().primaryStoryline;
    std::vector<timeline::ElementHandle> members;
    for (const auto h : q.storylineElements(primary)) members.push_back(h);
    members_ = members.size();
    // Needs at least one member, or the range handed to pick() would be empty.
    const auto member = [&] {
      return members[static_cast<std::size_t>(pick(0, static_cast<int>(members.size()) - 1))];
    };
    switch (op) {
      case 0: {  // trim
        const auto h = member();
        // The new length runs from one frame to the present whole length, so a trim may also leave
        // the clip as it was.
        tx.rippleTrim(h, ticks(frame * pick(1, static_cast<int>(q.element(h).duration() / frame))));
        break;
      }
      case 1: {  // blade
        const auto h = member();
        const auto frames = q.element(h).duration() / frame;
        if (frames < 2) throw timeline::StateFailure("too short");
        // Cutting at 1 to frames - 1 leaves at least a frame on each side; a clip of two frames
        // can only be cut at 1.
        tx.blade(ticks(frame * pick(1, static_cast<int>(frames - 1))), h,
                 timeline::ElementId("x" + std::to_string(++serial_)));
        break;
      }
      case 2:  // move
        // The first index may equal the member count, which is the place after the last member;
        // the second must name an existing one.
        tx.splice(1, primary, pick(0, static_cast<int>(members.size())), primary,
                  pick(0, static_cast<int>(members.size()) - 1));
        break;
      case 3:  // insert, sometimes disabled
        // One insert in ten is disabled.
        tx.insertPayload(clip("x" + std::to_string(++serial_), pick(0, 9) != 0),
                         pick(0, static_cast<int>(members.size())), primary);
        break;
      case 4:  // erase
        // An erase leaves at least three members, so later edits still have some to pick from.
        if (members.size() < 4) throw timeline::StateFailure("keep a few");
        tx.erase(pick(0, static_cast<int>(members.size()) - 1), primary);
        break;
      case 5: {  // retime into two segments
        const auto h = member();
        const auto& r = q.element(h);
        // Halves are rounded down to whole frames and the second segment takes the rest: 7 frames
        // split into 3 and 4. The segments meet at mid in the source and together cover the
        // element's full duration and source range.
        const std::int64_t half = (r.duration() / 2 / frame) * frame;
        if (half < frame || r.sourceDuration() < 2 * frame) throw timeline::StateFailure("too short");
        const std::int64_t mid = r.sourceStart() + (r.sourceDuration() / 2 / frame) * frame;
        tx.setRetimeMap(h,
                        std::vector{RetimeSegmentDto(ticks(half), ticks(r.sourceStart()), ticks(mid - r.sourceStart())),
                                    RetimeSegmentDto(ticks(r.duration() - half), ticks(mid),
                                                     ticks(r.sourceStart() + r.sourceDuration() - mid))});
        break;
      }
      case 6: {  // connected clip: a caption when captions are on
        const auto h = member();
        const bool caption = captions_ && pick(0, 1) == 0;
        auto dto = caption ? ElementDto(timeline::ElementId("x" + std::to_string(++serial_)), ElementStructure::content,
                                        TimeRange(ticks(0), ticks(second)), ticks(second), payload("caption"))
                           : clip("x" + std::to_string(++serial_), true);
        // The serial was raised for the clip just above, so connection k12 carries clip x12.
        const auto id = ConnectionId("k" + std::to_string(serial_));
        tx.connectEdit(h, ticks(frame * pick(0, static_cast<int>(q.element(h).duration() / frame) - 1)), id, dto,
                       pick(0, 1) == 0 ? timeline::ConnectionSide::above : timeline::ConnectionSide::below);
        // Listed only once connectEdit has accepted it, so a refused connection leaves no entry.
        connections_.push_back({id, caption});
        break;
      }
      case 7: {  // erase a connected clip
        if (connections_.empty()) throw timeline::StateFailure("none");
        const auto at = static_cast<std::size_t>(pick(0, static_cast<int>(connections_.size()) - 1));
        // Copied, because its list entry is erased before the kernel is asked.
        const auto id = connections_[at].id;
        connections_.erase(connections_.begin() + static_cast<std::ptrdiff_t>(at));  // gone either way
        tx.eraseConnected(id);
        break;
      }
      // Only operation 10 gets here, as 8, 9, 11 and 12 have returned. Nothing puts a dropped
      // dissolve back.
      default:  // drop a dissolve
        tx.removeTransition(timeline::TransitionId(pick(0, 1) == 0 ? "t1" : "t2"));
        break;
    }
    (void)kernel_.publishPreview(tx.finishPreview());
    return true;
  } catch (const timeline::TimelineFailure&) {
    // Refusals by the kernel and the checks thrown above end here alike, with the fork discarded.
    tx.rollback();
    return false;
  }
}

ExecutionInput EditScript::input() const {
  return inputFor(kernel_, bindings_, [&](ExecutionInputFields& f) {
    f.renderSize = renderSize_;
    f.frameDuration = frameDuration_;
    f.outputColorSpace = outputColorSpace;
    // Tone mapping follows the output colour space, so a test has only that one field to set.
    if (outputColorSpace != native_bridge::RenderColorSpace::rec709) {
      f.toneMapping = native_bridge::RenderToneMapping::headroom(4, 1);
    }
    f.transitions[PayloadRef("dissolve")] = {};
    if (captions_) {
      // The text box scales with the render size and is rounded to whole pixels: at a scale of 0.5
      // it is 864 by 130, from 129.5.
      f.text.emplace(PayloadRef("caption"),
                     native_bridge::RenderText(native_bridge::RenderSize(std::round(1728 * options_.sizeScale),
                                                                         std::round(259 * options_.sizeScale)),
                                               "#FFFFFF", "caption", 40, -0.4, true));
    }
  });
}

ElementDto EditScript::clip(const std::string& id, bool enabled) {
  // The source range starts within 48 frames and is 12 to 96 long, so it ends by frame 144, six
  // seconds into the 60 seconds of media.
  const std::int64_t start = frame * pick(0, 48);
  const std::int64_t length = frame * pick(12, 96);
  // One clip in six shows the image sequence where the options allow it.
  return ElementDto(timeline::ElementId(id), ElementStructure::content, TimeRange(ticks(start), ticks(length)),
                    ticks(length),
                    {.payloadRef = PayloadRef(pick(0, 5) == 5 && options_.imageSequences
                                                  ? "seq"
                                                  : "p" + std::to_string(pick(0, options_.serialOnly ? 7 : 4))),
                     .mediaRange = TimeRange(ticks(0), ticks(60 * second)),
                     .enabled = enabled});
}

ExecutionMediaBindingRef EditScript::sequenceBinding(int frames) {
  std::vector<std::string> uris;
  for (int i = 0; i < frames; ++i) uris.push_back("file:///frames/f" + std::to_string(i) + ".png");
  // Copied before the list is moved into the source below; needs at least one frame.
  const auto first = uris.front();
  return std::make_shared<const ExecutionMediaBinding>(
      MediaReference("seq", first, native_bridge::ImageSequenceSource(MediaTime(1, 24), std::move(uris)), true),
      TrackSelection::index(0), std::nullopt, std::nullopt, std::nullopt);
}

Builder EditScript::initial(int clips, bool dissolves) {
  Builder b;
  std::vector<std::string> ids;
  for (int i = 0; i < clips; ++i) ids.push_back("c" + std::to_string(i));
  b.storyline("main", ids);
  for (int i = 0; i < clips; ++i) {
    b.clipAt(
        ids[static_cast<std::size_t>(i)], 2 * second, 3 * second, 3 * second,
        {.payloadRef = PayloadRef("p" + std::to_string(i % 5)), .mediaRange = TimeRange(ticks(0), ticks(60 * second))});
  }
  // The dissolves join c1 to c2 and c4 to c5, so a script that has them needs at least six initial
  // clips.
  if (!dissolves) return b;
  b.transition("t1", "main", "c1", "c2", second / 2, -second / 4, TransitionTiming::mediaHandles,
               {.payloadRef = PayloadRef("dissolve")});
  b.transition("t2", "main", "c4", "c5", second / 2, -second / 4, TransitionTiming::mediaHandles,
               {.payloadRef = PayloadRef("dissolve")});
  return b;
}

void EditScript::removeCaptions() {
  auto tx = kernel_.forkVersion(kernel_.current());
  std::vector<Connection> kept;
  for (const auto& c : connections_) {
    if (c.caption) {
      try {
        // Each erase is a step of its own, so a refusal stops at that caption and the same
        // transaction goes on to the others.
        tx.runAtomically([&] { tx.eraseConnected(c.id); });
      } catch (const timeline::TimelineFailure&) {
        // already gone with its anchor
      }
    } else {
      kept.push_back(c);
    }
  }
  connections_ = std::move(kept);
  (void)kernel_.publishPreview(tx.finishPreview());
}

}  // namespace velmor::execution::test
