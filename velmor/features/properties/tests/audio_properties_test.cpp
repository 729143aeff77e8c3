/*
 * Drives the audio section of a clip through its widgets and checks what reaches the session.
 * Text, drags, keys and clicks go in through QTest; the stored gain, the mute curve, the undo
 * position and the session's gain preview are read back. The helpers share one session, one window
 * and one panel, so open() must run before a control is looked up. Effects may wait on the
 * executor or in Qt's event queue, so settle() comes before the checks that depend on them.
 */
#include <velmor/features/properties/audio_properties.hpp>

#include <cmath>

#include <QtGui/QAccessible>
#include <QtTest/QTest>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLineEdit>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "clip_session_fixture.hpp"
#include "properties_test_support.hpp"
#include <velmor_editor/commands/clip_audio_gain.hpp>
#include <velmor_editor/session/property_commands.hpp>
#include <velmor_timeline/engine/parameter_curve.hpp>
#include <velmor_ui/fields.hpp>

namespace velmor::features::properties {
namespace {

using editor::ClipAudioGain;
using testing::kClipSecond;
using testing::kClipSequence;

// The audio section of a clip of the fixture, with the playhead 1 s into clip "av".
class AudioPropertiesTest : public ::testing::Test {
 protected:
  // The playhead is placed before a panel exists, so a panel's first reading is already taken at
  // that time.
  AudioPropertiesTest() : window(testing::desktopTheme(), {340, 240}) {
    f.view().seekTo(kClipSecond);
    window.show();
  }
  // Replaces the previous panel instead of adding a second one: child() looks controls up by
  // object name, and two panels would offer the same names.
  AudioProperties& open(const std::string& clip, bool hasAudio = true) {
    delete panel;
    panel = new AudioProperties({f.session.get(), kClipSequence, f.record(clip), hasAudio}, &window.root());
    panel->setGeometry(0, 0, 340, 200);
    panel->show();
    settle();
    return *panel;
  }
  // Runs the executor's tasks first, then the Qt events they may have posted.
  void settle() {
    f.executor.runUntilIdle();
    QApplication::processEvents();
  }
  template <class T = QWidget>
  T* child(const char* key) {
    // Searches the whole top-level window. An unknown name or a widget of another type gives null.
    return dynamic_cast<T*>(window.root().window()->findChild<QWidget*>(key));
  }
  QLineEdit* db() { return child<ui::AppTextField>("audio-db")->lineEdit(); }
  QAbstractButton* button(const char* key) { return child<QAbstractButton>(key); }
  // Where the slider's track puts a position.
  QPoint sliderAt(double position) {
    // The track is inset 8 px at both ends. On a slider 316 px wide, position 0.5 is at x = 8 +
    // 0.5 * 300 = 158.
    QWidget* slider = child("audio-slider");
    return {static_cast<int>(std::lround(8 + position * (slider->width() - 16))), slider->height() / 2};
  }
  void press(double position) { QTest::mousePress(child("audio-slider"), Qt::LeftButton, {}, sliderAt(position)); }
  void move(double position) { QTest::mouseMove(child("audio-slider"), sliderAt(position)); }
  // Settles because the release is what commits; after press() and move() a test settles itself
  // when it needs the preview.
  void release(double position) {
    QTest::mouseRelease(child("audio-slider"), Qt::LeftButton, {}, sliderAt(position));
    settle();
  }
  ClipAudioGain stored(const std::string& clip = "av") { return ClipAudioGain::fromRecord(f.record(clip)); }
  double muteFactor(const std::string& clip = "av") {
    // A clip without a mute curve counts as factor 1, which is unmuted; muting stores a default of
    // 0.
    const timeline::ParameterCurveRecordRef mute = editor::storedCurve(f.record(clip), editor::kAudioMuteId);
    return mute ? mute->definition().defaultValue() : 1;
  }
  void commitTyped(const QString& text) {
    testing::typeInto(db(), text);
    QTest::keyClick(db(), Qt::Key_Return);
    settle();
  }

  testing::ClipSessionFixture f;
  testing::TestWindow window;
  AudioProperties* panel = nullptr;
};

TEST_F(AudioPropertiesTest, ATypedGainCommitsAtOneDecimalAndAnOutOfRangeOneCommitsNothing) {
  open("av");
  EXPECT_EQ(db()->text(), "0.0");
  commitTyped(" -3.14 ");
  EXPECT_EQ(stored().gainDb, -3.1);
  EXPECT_FALSE(stored().muted);
  EXPECT_EQ(f.undoPosition(), 1);
  EXPECT_EQ(db()->text(), "-3.1");
  // 12.04 would round to 12.0, which is allowed, so its refusal shows that the limits apply to the
  // typed value before rounding.
  for (const QString& bad : {QStringLiteral("12.04"), QStringLiteral("-90.5")}) {
    SCOPED_TRACE(bad.toStdString());
    commitTyped(bad);
    EXPECT_EQ(panel->errorText(), "Enter a value between -90 and +12");
    EXPECT_EQ(db()->text(), bad) << "the typed text stays";
    EXPECT_EQ(stored().gainDb, -3.1);
    EXPECT_EQ(f.undoPosition(), 1);
  }
  commitTyped("12");
  EXPECT_EQ(stored().gainDb, 12);
  EXPECT_EQ(panel->errorText(), "") << "a good commit clears the message";
}

TEST_F(AudioPropertiesTest, ADragPreviewsOnTheWaveformAndItsReleaseIsOneEdit) {
  open("av");
  const timeline::ElementRecord& record = f.record("av");
  press(0.5);
  move(0.48);
  settle();
  ASSERT_TRUE(f.session->audioGainPreview());
  const ClipAudioGain dragged = f.session->audioGainPreview()->gain;
  // 0.48 is the scale's position for -12 dB. The pointer lands on whole pixels, and on a 300 px
  // track one pixel is 30 / 0.7 / 300 = 0.14 dB, hence the tolerance.
  EXPECT_NEAR(dragged.gainDb, -12, 0.2);
  EXPECT_EQ(dragged.gainDb, std::round(dragged.gainDb * 10) / 10) << "one decimal";
  EXPECT_DOUBLE_EQ(f.session->waveformGain(record), dragged.amplitudeScale()) << "the waveform follows the drag";
  EXPECT_EQ(db()->text().toStdString(), fmt::format("{:.1f}", dragged.gainDb));
  EXPECT_EQ(f.undoPosition(), 0) << "a drag writes nothing";
  EXPECT_EQ(stored().gainDb, 0);
  release(0.48);
  EXPECT_FALSE(f.session->audioGainPreview());
  // Compared with the previewed gain and not with -12: the release must store exactly what the
  // drag showed.
  EXPECT_EQ(stored().gainDb, dragged.gainDb);
  EXPECT_EQ(f.undoPosition(), 1);
}

TEST_F(AudioPropertiesTest, DraggingToTheLeftEndMutesAtTheSameGainAndBackUnmutes) {
  open("av");
  commitTyped("-6");
  // The scale alone would give -90 dB at position 0. The slider takes that end as mute instead and
  // leaves the stored gain alone, so -6 dB can come back later.
  press(0);
  release(0);
  EXPECT_TRUE(stored().muted);
  EXPECT_EQ(muteFactor(), 0);
  EXPECT_EQ(stored().gainDb, -6) << "the gain is kept";
  EXPECT_EQ(db()->text(), QStringLiteral("-\u221E"));
  QAccessibleInterface* slider = QAccessible::queryAccessibleInterface(child("audio-slider"));
  ASSERT_NE(slider, nullptr);
  EXPECT_EQ(slider->text(QAccessible::Value), "Mute");
  EXPECT_EQ(button("audio-mute")->toolTip(), "Unmute");
  // The mute button unmutes at the stored gain; reset gives 0 dB.
  QTest::mouseClick(button("audio-mute"), Qt::LeftButton);
  settle();
  EXPECT_FALSE(stored().muted);
  EXPECT_EQ(stored().gainDb, -6);
  EXPECT_EQ(muteFactor(), 1);
  // Mutes a second time, so that the way out by dragging is tested as well as the one by button.
  press(0);
  release(0);
  ASSERT_TRUE(stored().muted);
  press(0);
  move(0.76);
  release(0.76);
  EXPECT_FALSE(stored().muted) << "dragged back";
  EXPECT_NEAR(stored().gainDb, 0, 0.2);
  // The drag may end a tenth away from 0 dB because of whole pixels; reset has to give exactly 0.
  QTest::mouseClick(button("audio-reset"), Qt::LeftButton);
  settle();
  EXPECT_EQ(stored().gainDb, 0);
  EXPECT_FALSE(stored().muted);
}

TEST_F(AudioPropertiesTest, AKeyboardStepIsOneShortDragAndSpeaksItsGain) {
  open("av");
  QWidget* slider = child("audio-slider");
  slider->setFocus();
  QTest::keyClick(slider, Qt::Key_Right);
  settle();
  EXPECT_EQ(f.undoPosition(), 1);
  EXPECT_FALSE(f.session->audioGainPreview());
  const double gain = stored().gainDb;
  // Only the direction of the step is fixed here, not its size; the spoken value is then checked
  // against whatever gain was stored.
  EXPECT_GT(gain, 0);
  QAccessibleInterface* spoken = QAccessible::queryAccessibleInterface(slider);
  EXPECT_EQ(spoken->text(QAccessible::Value).toStdString(), fmt::format("{:.1f} dB", gain));
}

TEST_F(AudioPropertiesTest, APlayheadMoveOrAnotherEditMidDragCommitsNothingAndClearsThePreview) {
  open("av");
  press(0.5);
  move(0.6);
  settle();
  ASSERT_TRUE(f.session->audioGainPreview());
  // A drag belongs to the playhead time at which it began. Moving the playhead drops it although
  // the mouse button is still down.
  f.view().seekTo(2 * kClipSecond);
  settle();
  EXPECT_FALSE(f.session->audioGainPreview()) << "the stale preview goes at once";
  EXPECT_EQ(db()->text(), "0.0") << "the stored gain shows again";
  // The late release finds no drag to finish, so the undo position stays at 0.
  release(0.6);
  EXPECT_EQ(f.undoPosition(), 0);
  EXPECT_EQ(stored().gainDb, 0);

  press(0.5);
  move(0.6);
  settle();
  ASSERT_TRUE(f.session->audioGainPreview());
  editor::EditorPropertyCommands(*f.session).setAudio("segmented", true, kClipSequence);  // an edit elsewhere
  // This one step is the edit of the other clip. The same count after the release proves that the
  // drag added nothing.
  EXPECT_EQ(f.undoPosition(), 1);
  release(0.6);
  EXPECT_FALSE(f.session->audioGainPreview());
  EXPECT_EQ(f.undoPosition(), 1);
  EXPECT_EQ(stored().gainDb, 0);
}

TEST_F(AudioPropertiesTest, TheKeyButtonKeysTheGainAtThePlayheadAndPlaybackOverItUpdatesNothing) {
  open("av");
  EXPECT_EQ(button("audio-key")->toolTip(), "Add Volume keyframe");
  QTest::mouseClick(button("audio-key"), Qt::LeftButton);
  settle();
  // The key is read from the stored gain curve, so the check does not rest on the button's tooltip
  // alone.
  const timeline::ParameterCurveRecordRef gain = editor::storedCurve(f.record("av"), editor::kAudioGainId);
  ASSERT_TRUE(gain);
  EXPECT_EQ(gain->keyframeCount(), 1U);
  EXPECT_EQ(button("audio-key")->toolTip(), "Delete Volume keyframe");
  // Playback inside the clip away from the key: nothing shown changes, nothing is updated.
  f.view().seekTo(kClipSecond + kClipSecond / 2);
  settle();
  const int before = panel->updates();
  for (int i = 1; i <= 20; ++i) {
    // Steps of 1/25 s take the playhead from 1.54 s to 2.3 s and never back to the key at 1 s.
    f.view().seekTo(kClipSecond + kClipSecond / 2 + i * kClipSecond / 25);
    settle();
  }
  EXPECT_EQ(panel->updates(), before);
  f.view().seekTo(kClipSecond);
  settle();
  EXPECT_EQ(panel->updates(), before + 1) << "back on the key";
}

TEST_F(AudioPropertiesTest, AClipWithoutBoundSoundHasEveryControlOff) {
  // The flag alone tells the panel that no sound is bound; the controls stay in place but are
  // switched off.
  open("silent", false);
  EXPECT_EQ(child("audio-gain")->accessibleName(), "No audio track bound");
  for (const char* key : {"audio-key", "audio-mute", "audio-reset", "audio-slider"}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(child(key)->isEnabled());
  }
  EXPECT_FALSE(db()->isEnabled());
  open("av");
  EXPECT_EQ(child("audio-gain")->accessibleName(), "Volume");
}

TEST_F(AudioPropertiesTest, ADetachedClipOffersOnlyToRestoreItsSound) {
  open("detached");
  EXPECT_FALSE(child("audio-gain")->isVisible());
  EXPECT_EQ(child("audio-detached")->accessibleName(), "Audio detached");
  ASSERT_TRUE(button("audio-restore")->isVisible());
  EXPECT_TRUE(button("audio-restore")->isEnabled());
  QTest::mouseClick(button("audio-restore"), Qt::LeftButton);
  settle();
  EXPECT_FALSE(ClipAudioGain::isDetached(f.record("detached")));
  // Restoring must also leave the clip audible, not merely clear its detached state.
  EXPECT_FALSE(stored("detached").muted);
  EXPECT_TRUE(child("audio-gain")->isVisible());
  f.view().undo();
  settle();
  ASSERT_TRUE(ClipAudioGain::isDetached(f.record("detached")));
  // While the session closes, nothing can be restored.
  const async::SharedFuture<> closing = f.session->close();
  // close() has been started but not awaited. The refresh is asked for directly, so the panel
  // reads the session while it is still closing.
  panel->refreshNow();
  EXPECT_FALSE(button("audio-restore")->isEnabled());
  // The panel was given a plain pointer to the session, so it goes before the close runs to its
  // end. The null keeps a later open() from deleting it twice.
  delete panel;
  panel = nullptr;
  // The future is a parameter and not a capture: a coroutine copies its parameters into its frame,
  // while captures stay in the lambda object.
  f.run([](async::SharedFuture<> done) -> async::Task<void> { co_await done; }(closing));
}

}  // namespace
}  // namespace velmor::features::properties
