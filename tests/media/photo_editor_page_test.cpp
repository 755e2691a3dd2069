// The photo editor page offscreen, driven by mouse and keys: loading and
// failing, drawing, labels and their dialog, undo, the crop tool, finishing,
// and screenshots of each tool in both themes.

#include <gtest/gtest.h>
#include "common/shots.h"

#include <QDir>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QStandardPaths>
#include <QTest>

#include "base/haptics.h"
#include "base/platform.h"
#include "common/app_window.h"
#include "common/picture_files.h"
#include "common/scoped_clock.h"
#include "common/test_support.h"
#include "common/worker_gate.h"
#include "core/chat_support.h"
#include "kit/navigator.h"
#include "kit/notices.h"
#include "kit/theme.h"
#include "media/crop_tool.h"
#include "media/photo_editor.h"
#include "media/photo_editor_controls.h"
#include "media/photo_editor_page.h"

namespace lk::photo_editor {
namespace {

using namespace std::chrono_literals;
using test::processEvents;
using test::waitUntil;

// Creates the folder on each call, so saving a shot doesn't depend on an earlier step having made
// it.
QString shotDir() {
  const QString dir = QStringLiteral(LK_MEDIA_SHOTS);
  QDir().mkpath(dir);
  return dir;
}

// Fixture that opens the editor inside a real app window. Tests call one of the open helpers
// first, because the tap, drag and label helpers work on `page`. Input goes mostly through window
// coordinates, so overlays and dialogs take part in the hit testing. Waits run the event loop
// until a condition holds.
class EditorPage : public test::ChatFixture {
 protected:
  void SetUp() override {
    ChatFixture::SetUp();
    // The window gets a callback that advances the fixture's manual clock, so time the window
    // helper needs to pass is time the test controls.
    appWindow = std::make_unique<test::AppWindow>(*app, test::kWideWindow,
                                                  [this](std::chrono::milliseconds d) { clk.advance(d); });
    setBrightness(Brightness::dark);
    window = appWindow->widget();
    motion::setAnimationsEnabled(window, false);
    root = appWindow->show(new QWidget);
    nav = appWindow->navigator();
    // The recorder is reached through a process-wide accessor, so calls left from setup or an
    // earlier test would otherwise count in this one.
    haptics().clear();
  }
  void TearDown() override {
    // The window was built on `*app`, so it goes before the base fixture is torn down, and the
    // events its destruction queued run in between.
    appWindow.reset();
    processEvents();
    ChatFixture::TearDown();
  }

  void setBrightness(Brightness b) { appWindow->setTheme(b); }

  // The downcast is unchecked: it holds only while the installed generic haptics object is the
  // recording one.
  static RecordingHaptics& haptics() { return static_cast<RecordingHaptics&>(Haptics::generic()); }

  QString picture(const QString& name, const QImage& image) {
    const QString path = QDir::homePath() + "/" + name;
    // With no format given, Qt picks the encoder from the file suffix, so `name` needs one such as
    // .jpg; 92 is the quality.
    EXPECT_TRUE(image.save(path, nullptr, 92));
    return path;
  }

  // Opens the editor as the composer does and waits for its picture.
  PhotoEditorPage* open(const QString& path, bool wait = true) {
    // Both results are reset so that a second open in one test can't be taken for finished because
    // of the first.
    answer.reset();
    finished = false;
    // The lambda captures nothing and takes the fixture and the task as parameters. Parameters are
    // kept in the coroutine frame, while captures would die with the temporary lambda at the end
    // of this statement, long before the task resumes.
    detached([](EditorPage* self, QCoro::Task<std::optional<QString>> t) -> QCoro::Task<> {
      self->answer = co_await std::move(t);
      self->finished = true;
    }(this, editPhoto(root, path)));
    // Read straight after the call without a wait, so the editor page has to be on top of the
    // navigator by the time `editPhoto` first suspends.
    page = qobject_cast<PhotoEditorPage*>(nav->top());
    EXPECT_NE(page, nullptr);
    if (wait) {
      // A load error also ends the wait, so tests with broken files can use the same helper.
      EXPECT_TRUE(waitUntil([this] { return page->loaded() || page->loadError(); }));
    }
    processEvents();
    return page;
  }
  PhotoEditorPage* openScene() { return open(picture("scene.jpg", test::scene(1600, 1200))); }

  // A point of the source picture on the canvas (no turn, full crop).
  QPoint at(QPointF source) const {
    // Source points are fractions from 0 to 1. On an 800 × 600 canvas (0.3, 0.4) becomes pixel
    // (240, 240). Rounding can shift a point by half a pixel, which is why tests compare positions
    // with a small tolerance.
    const QSize s = page->canvas()->size();
    return QPoint(int(std::lround(source.x() * s.width())), int(std::lround(source.y() * s.height())));
  }
  // A tap on the canvas at p, through the window: whatever is drawn there takes it.
  void tap(QPoint p) { appWindow->click(appWindow->pointOf(page->canvas(), p)); }
  // A drag through the window along a straight line on the screen, even when
  // the widget moves under the pointer.
  void drag(QWidget* w, QPoint from, QPoint to, int steps = 8) {
    // Both ends are turned into window points before the press. Converting them during the drag
    // would bend the path when the widget, such as a crop handle, follows the pointer.
    const QPoint start = appWindow->pointOf(w, from);
    const QPoint end = appWindow->pointOf(w, to);
    appWindow->press(start);
    // The moves are evenly spaced and the last one, i == steps, lands exactly on `end`, so the
    // release adds no further distance.
    for (int i = 1; i <= steps; ++i)
      appWindow->move(start + (end - start) * i / steps);
    appWindow->release(end);
  }
  // A click where w is drawn, through the window, then the layout it causes.
  void click(QWidget* w) {
    // A failed ASSERT returns from this helper only; the calling test goes on.
    ASSERT_TRUE(w);
    appWindow->click(w);
    processEvents();
  }

  // A closing dialog can still be a child of the window, so it is skipped. A null result means
  // that no dialog is open for input, not that every one has been destroyed.
  LabelDialog* dialog() const {
    for (LabelDialog* d : window->findChildren<LabelDialog*>()) {
      if (!d->isClosing()) return d;
    }
    return nullptr;
  }
  // Types into the open label dialog and presses one of its buttons.
  void answerDialog(const QString& typed, const QString& button, bool clear = false) {
    ASSERT_TRUE(waitUntil([this] { return dialog() != nullptr; }));
    LabelDialog* d = dialog();
    if (clear) d->field()->clear();
    QTest::keyClicks(d->field(), typed);
    click(d->button(button));
    processEvents();
    EXPECT_TRUE(waitUntil([this] { return dialog() == nullptr; }));
    processEvents();
  }
  // The point must be clear of existing labels: a tap on one opens that label for editing instead
  // of starting a new one.
  void addLabel(QPointF where, const QString& text) {
    if (page->mode() != EditorMode::text) click(page->tab(EditorMode::text));
    tap(at(where));
    answerDialog(text, "Done");
  }
  // Text of the first notice that is not on its way out, or a null string, which also counts as
  // empty, when there is none.
  QString notice() const {
    for (Notice* n : window->findChildren<Notice*>()) {
      if (!n->isLeaving()) return n->text();
    }
    return {};
  }
  bool editFolderExists() const {
    const QDir cache(QStandardPaths::writableLocation(QStandardPaths::CacheLocation));
    // A cache folder that doesn't exist lists as empty, so this is false then too.
    return !cache.entryList({"lk-edit-*"}, QDir::Dirs).isEmpty();
  }
  // Advances the clock by 400 ms in four steps and runs events after each, so that timers started
  // by one step can still be served by the next.
  void shot(const QString& name) {
    // Settles what still animates on the manual clock (swatches made before the page was shown).
    for (int i = 0; i < 4; ++i) {
      clk.advance(100);
      processEvents();
    }
    appWindow->saveShot(shotDir(), name);
  }

  std::unique_ptr<test::AppWindow> appWindow;
  // The app's window, and the page the editor opens from.
  QWidget* window = nullptr;
  Navigator* nav = nullptr;
  QWidget* root = nullptr;
  // Set by open() and not owned here; a further open() replaces it.
  PhotoEditorPage* page = nullptr;
  std::optional<QString> answer;
  // Needed beside `answer`, which is nullopt both while the editor is open and after it closed
  // without a new file.
  bool finished = false;
};

TEST_F(EditorPage, DoneUntouchedAnswersNothingAndWritesNothing) {
  openScene();
  ASSERT_TRUE(page->loaded());
  EXPECT_EQ(page->picture().size(), QSize(1600, 1200));
  EXPECT_FALSE(page->undoButton()->isEnabled());
  EXPECT_FALSE(page->turnButton()->isVisible());
  click(page->doneButton());
  ASSERT_TRUE(waitUntil([this] { return finished; }));
  EXPECT_EQ(answer, std::nullopt);
  // A null answer alone would not show that no temporary folder was left behind.
  EXPECT_FALSE(editFolderExists());
}

TEST_F(EditorPage, TapLeavesADotThatUndoRemoves) {
  openScene();
  tap(at({0.3, 0.4}));
  ASSERT_EQ(page->edit().strokes().size(), 1);
  const EditStroke& dot = page->edit().strokes().first();
  EXPECT_EQ(dot.points.size(), 1);
  // The tap was rounded to a whole pixel, so the stored fraction can't be expected to match
  // exactly.
  EXPECT_NEAR(dot.points.first().x(), 0.3, 0.002);
  EXPECT_EQ(dot.color, kPenColor);
  EXPECT_DOUBLE_EQ(dot.width, kPenWidth);
  EXPECT_TRUE(page->undoButton()->isEnabled());
  // Drops what the tap may have recorded, so the check below sees only calls made from the undo
  // click onwards.
  haptics().clear();
  click(page->undoButton());
  processEvents();
  EXPECT_TRUE(page->edit().strokes().isEmpty());
  EXPECT_FALSE(page->undoButton()->isEnabled());
  EXPECT_FALSE(haptics().calls().isEmpty()) << "undo ticks";
}

TEST_F(EditorPage, DragDrawsAStrokeWithTheChosenPen) {
  openScene();
  click(page->swatches().at(6));  // blue
  QTest::mouseClick(page->penSlider(), Qt::LeftButton, {},
                    QPoint(int(page->penSlider()->xOf(0.03)), page->penSlider()->height() / 2));
  // The click lands on a whole pixel of the slider, hence a range instead of an exact width.
  EXPECT_NEAR(page->penWidth(), 0.03, 0.0005);
  EXPECT_TRUE(page->undoStack().isEmpty()) << "the pen is not part of the edit";
  drag(page->canvas(), at({0.2, 0.5}), at({0.7, 0.3}), 10);
  ASSERT_EQ(page->edit().strokes().size(), 1);
  EXPECT_EQ(page->edit().strokes().first().color, 0xFF0A84FFu);
  // The drag sends ten moves, each about 0.05 of the width apart and so far above the minimum
  // distance. The bound leaves room for a few being merged or dropped.
  EXPECT_GE(page->edit().strokes().first().points.size(), 8);
  EXPECT_EQ(page->undoStack().size(), 1);
  // A move under 0.0015 of the picture adds no point.
  const QSizeF size = page->canvas()->size();
  // The handlers are called directly because mouse events carry whole pixels here, too coarse for
  // steps of 0.001.
  page->_panStart(QPointF(size.width() * 0.5, size.height() * 0.5), size);
  page->_panUpdate(QPointF(size.width() * 0.501, size.height() * 0.5), size);
  EXPECT_EQ(page->strokeInProgress()->points.size(), 1);
  // The distance counts from the last kept point, not from the last move: 0.502 is 0.002 from the
  // start at 0.5 and is added, though it is only 0.001 from the ignored 0.501. Otherwise a slow
  // drag would never draw anything.
  page->_panUpdate(QPointF(size.width() * 0.502, size.height() * 0.5), size);
  EXPECT_EQ(page->strokeInProgress()->points.size(), 2);
  page->_panEnd();
  EXPECT_EQ(page->edit().strokes().size(), 2);
}

TEST_F(EditorPage, LabelsAreWrittenTappedAndDragged) {
  openScene();
  // A new label in text: the dialog starts empty in the pen colour.
  click(page->tab(EditorMode::text));
  EXPECT_EQ(page->findChild<QLabel*>("textHint")->isVisible(), true);
  tap(at({0.4, 0.6}));
  ASSERT_TRUE(waitUntil([this] { return dialog() != nullptr; }));
  EXPECT_TRUE(dialog()->field()->toPlainText().isEmpty());
  EXPECT_EQ(dialog()->color(), kPenColor);
  EXPECT_EQ(dialog()->button("Delete"), nullptr);
  EXPECT_TRUE(dialog()->field()->hasFocus());
  click(dialog()->swatches().at(4));  // yellow
  click(dialog()->plateSwitch());
  answerDialog("Summer", "Done");
  ASSERT_EQ(page->edit().labels().size(), 1);
  // A copy, so the checks below don't depend on the page's list staying unchanged.
  EditLabel label = page->edit().labels().first();
  EXPECT_EQ(label.text, "Summer");
  EXPECT_EQ(label.color, 0xFFFFD60Au);
  EXPECT_TRUE(label.plate);
  EXPECT_DOUBLE_EQ(label.size, 0.07);
  EXPECT_NEAR(label.center.x(), 0.4, 0.002);
  EXPECT_EQ(page->selected(), 0);
  EXPECT_TRUE(page->sizeSlider()->isVisible());

  // In draw, a tap on it goes straight to text, without a haptic, and opens it filled in.
  click(page->tab(EditorMode::draw));
  EXPECT_EQ(page->selected(), std::nullopt);
  processEvents();
  // Cleared after the tab click, so the check for silence covers only the tap and the change of
  // tool it causes.
  haptics().clear();
  tap(at({0.4, 0.6}));
  processEvents();
  EXPECT_EQ(page->mode(), EditorMode::text);
  EXPECT_EQ(page->selected(), 0);
  EXPECT_TRUE(haptics().calls().isEmpty());
  ASSERT_TRUE(waitUntil([this] { return dialog() != nullptr; }));
  EXPECT_EQ(dialog()->field()->toPlainText(), "Summer");
  EXPECT_EQ(dialog()->color(), 0xFFFFD60Au);
  EXPECT_TRUE(dialog()->plateSwitch()->isChecked());
  EXPECT_NE(dialog()->button("Delete"), nullptr);
  // Cancel keeps the label as it was, and the drags below start from it.
  click(dialog()->button("Cancel"));
  ASSERT_TRUE(waitUntil([this] { return dialog() == nullptr; }));

  // A drag from the label moves it, in draw as in text; one undo puts it back.
  for (const EditorMode mode : {EditorMode::draw, EditorMode::text}) {
    click(page->tab(mode));
    const QPointF before = page->edit().labels().first().center;
    const int depth = int(page->undoStack().size());
    // Drag distances are fractions of the canvas size. If selecting or moving a label resized the
    // canvas, the expected offsets of 0.2 and -0.1 would no longer hold.
    const QSize canvasSize = page->canvas()->size();
    drag(page->canvas(), at(before), at(before + QPointF(0.2, -0.1)));
    EXPECT_EQ(page->canvas()->size(), canvasSize);
    const QPointF after = page->edit().labels().first().center;
    EXPECT_NEAR(after.x() - before.x(), 0.2, 0.003) << int(mode);
    EXPECT_NEAR(after.y() - before.y(), -0.1, 0.003) << int(mode);
    EXPECT_TRUE(page->edit().strokes().isEmpty()) << "no stroke drawn";
    EXPECT_EQ(page->undoStack().size(), depth + 1);
    click(page->undoButton());
    // Compared exactly: undo restores the stored edit instead of moving the label back by the
    // dragged distance.
    EXPECT_EQ(page->edit().labels().first().center, before);
  }
  // A drag in text beside every label does nothing.
  click(page->tab(EditorMode::text));
  const PhotoEdit before = page->edit();
  drag(page->canvas(), at({0.05, 0.1}), at({0.3, 0.2}));
  EXPECT_EQ(page->edit(), before);
}

TEST_F(EditorPage, LabelFieldGrowsToFourLines) {
  openScene();
  click(page->tab(EditorMode::text));
  tap(at({0.5, 0.5}));
  ASSERT_TRUE(waitUntil([this] { return dialog() != nullptr; }));
  QPlainTextEdit* field = dialog()->field();
  QList<int> heights;
  for (int lines = 1; lines <= 6; ++lines) {
    if (lines > 1) QTest::keyClick(field, Qt::Key_Return);
    QTest::keyClicks(field, QStringLiteral("line %1").arg(lines));
    processEvents();
    // heights[n - 1] is the field's height with n lines: the checks compare one line with two,
    // three with four, and four with six.
    heights.append(field->height());
  }
  EXPECT_LT(heights[0], heights[1]);
  EXPECT_LT(heights[2], heights[3]);
  EXPECT_EQ(heights[3], heights[5]) << "four lines at most, then it scrolls";
  answerDialog("", "Done");
  ASSERT_EQ(page->edit().labels().size(), 1);
  // Six typed lines hold five line breaks. The painter also counting six lines shows that none of
  // them wrapped at a picture width of 1600.
  EXPECT_EQ(page->edit().labels().first().text.count(QLatin1Char('\n')), 5);
  EXPECT_EQ(_labelPainter(page->edit().labels().first(), 1600)->lineCount(), 6);
}

// Both labels share a centre and the later one has the longer text, so its box reaches past the
// other. Points beyond that wider box on the right can therefore only hit label 1. The margin is
// bracketed from both sides: 0.011 outside the box still hits, 0.013 misses.
TEST_F(EditorPage, HitMarginAndTheTopmostLabel) {
  openScene();
  EditLabel a;
  a.text = "first";
  a.center = {0.5, 0.5};
  EditLabel b = a;
  b.text = "second, on top";
  page->_change(page->edit().copyWith({.labels = QList<EditLabel>{a, b}}));
  const EditRect box = labelBox(a, page->picture().size());
  const double y = 0.5;
  // Guards the setup: were the first label as wide, the hits to the right would not tell the two
  // apart.
  EXPECT_LT(box.right, labelBox(b, page->picture().size()).right);
  const EditRect boxB = labelBox(b, page->picture().size());
  EXPECT_EQ(page->_labelAt({boxB.right + 0.011, y}), 1);
  EXPECT_EQ(page->_labelAt({boxB.right + 0.013, y}), std::nullopt);
  EXPECT_EQ(page->_labelAt({0.5, boxB.top - 0.011}), 1);
  EXPECT_EQ(page->_labelAt({0.5, boxB.top - 0.013}), std::nullopt);
  EXPECT_EQ(page->_labelAt({0.5, 0.5}), 1) << "the later label wins";
}

TEST_F(EditorPage, UndoStackAndSnapshots) {
  openScene();
  PhotoEdit first;
  // Each change stores the edit before it. The 61 changes store the untouched edit and then those
  // with 1 to 60 strokes; with room for 60, the untouched one drops out. Undoing everything
  // therefore ends at the edit with one stroke, which is `first`.
  for (int i = 0; i < 61; ++i) {
    QList<EditStroke> strokes = page->edit().strokes();
    strokes.append(EditStroke{{QPointF(0.01 * i, 0.5)}, kPenColor, kPenWidth});
    page->_change(page->edit().copyWith({.strokes = strokes}));
    if (i == 0) first = page->edit();
  }
  EXPECT_EQ(page->undoStack().size(), 60);
  while (page->undoButton()->isEnabled())
    click(page->undoButton());
  EXPECT_EQ(page->edit(), first);

  // The size slider: one snapshot when the change begins.
  addLabel({0.5, 0.5}, "Big");
  ASSERT_EQ(page->selected(), 0);
  const int depth = int(page->undoStack().size());
  EditSlider* slider = page->sizeSlider();
  QTest::mouseClick(slider, Qt::LeftButton, {}, QPoint(int(slider->xOf(0.15)), slider->height() / 2));
  EXPECT_NEAR(page->edit().labels().first().size, 0.15, 0.0005);
  EXPECT_EQ(page->undoStack().size(), depth + 1);
  click(page->undoButton());
  EXPECT_DOUBLE_EQ(page->edit().labels().first().size, 0.07);
  ASSERT_EQ(page->selected(), std::nullopt) << "undo drops the selection";
  // The size slider acts on the selected label, so the label is tapped again. The tap also opens
  // its dialog, and cancelling that leaves the selection in place.
  tap(at({0.5, 0.5}));
  answerDialog("", "Cancel");
  QTest::mouseClick(slider, Qt::LeftButton, {}, QPoint(int(slider->xOf(0.15)), slider->height() / 2));
  // The eight moves of this drag share one snapshot. With the click before it that makes depth +
  // 2, and the two undos step from 0.18 to 0.15 and then to 0.07.
  drag(slider, QPoint(int(slider->xOf(0.15)), 10), QPoint(int(slider->xOf(0.18)), 10));
  EXPECT_EQ(page->undoStack().size(), depth + 2);
  click(page->undoButton());
  EXPECT_NEAR(page->edit().labels().first().size, 0.15, 0.0005);
  click(page->undoButton());
  EXPECT_DOUBLE_EQ(page->edit().labels().first().size, 0.07);

  // A palette tap in text recolours the selected label and sets the pen.
  tap(at({0.5, 0.5}));
  answerDialog("", "Cancel");
  ASSERT_EQ(page->selected(), 0);
  const int before = int(page->undoStack().size());
  click(page->swatches().at(5));  // green
  EXPECT_EQ(page->edit().labels().first().color, 0xFF34C759u);
  EXPECT_EQ(page->penColor(), 0xFF34C759u);
  EXPECT_EQ(page->undoStack().size(), before + 1);
  click(page->swatches().at(5));
  EXPECT_EQ(page->undoStack().size(), before + 2) << "a snapshot even for the same colour";
}

TEST_F(EditorPage, EmptyAnswersChangeNothing) {
  openScene();
  click(page->tab(EditorMode::text));
  tap(at({0.3, 0.3}));
  // Text of spaces alone counts as empty: no label is made and no snapshot is taken.
  answerDialog("    ", "Done");
  EXPECT_TRUE(page->edit().labels().isEmpty());
  EXPECT_TRUE(page->undoStack().isEmpty());
  addLabel({0.3, 0.3}, "Keep me");
  const PhotoEdit kept = page->edit();
  tap(at({0.3, 0.3}));
  ASSERT_TRUE(waitUntil([this] { return dialog() != nullptr; }));
  // Picks another colour first, so that Done with an emptied field has a change it could wrongly
  // apply.
  click(dialog()->swatches().at(0));
  answerDialog("", "Done", true);
  EXPECT_EQ(page->edit(), kept) << "not even the colour";
  tap(at({0.3, 0.3}));
  answerDialog("", "Delete");
  EXPECT_TRUE(page->edit().labels().isEmpty());
  EXPECT_EQ(page->selected(), std::nullopt);
}

TEST_F(EditorPage, CropToolFrameRatioAndTurns) {
  openScene();
  click(page->tab(EditorMode::crop));
  EXPECT_TRUE(page->turnButton()->isVisible());
  EXPECT_TRUE(page->cropOverlay()->isVisible());
  click(page->tab(EditorMode::draw));
  EXPECT_TRUE(page->undoStack().isEmpty()) << "entering and leaving adds nothing";
  click(page->tab(EditorMode::crop));
  // Taps on the picture do nothing here.
  tap(at({0.5, 0.5}));
  EXPECT_TRUE(page->edit().untouched());

  // The bottom-right handle dragged in by a quarter of the area.
  CropOverlay* overlay = page->cropOverlay();
  FrameGrip* handle = overlay->handle(4);
  const QSize s = page->canvas()->size();
  // Both ends use the same spot on the handle, so the pointer travels exactly a quarter of the
  // canvas and the edges go from 1 to 0.75.
  drag(handle, QPoint(22, 22), QPoint(22 - s.width() / 4, 22 - s.height() / 4), 4);
  EXPECT_NEAR(page->frame().right, 0.75, 0.01);
  EXPECT_NEAR(page->frame().bottom, 0.75, 0.01);
  EXPECT_TRUE(page->undoStack().isEmpty()) << "moves of the frame take no snapshot";
  // The mover is stopped by the edges and keeps the size.
  drag(overlay->mover(), overlay->mover()->rect().center(),
       overlay->mover()->rect().center() + QPoint(-s.width(), -s.height()), 4);
  EXPECT_DOUBLE_EQ(page->frame().left, 0);
  EXPECT_DOUBLE_EQ(page->frame().top, 0);
  EXPECT_NEAR(page->frame().width(), 0.75, 0.01);
  // Leaving applies the frame: one snapshot.
  click(page->tab(EditorMode::draw));
  EXPECT_EQ(page->edit().crop(), page->frame());
  EXPECT_EQ(page->undoStack().size(), 1);
  click(page->tab(EditorMode::crop));

  // 1:1 on the 1600 × 1200 picture.
  click(page->chips().at(1));
  EXPECT_EQ(page->ratio(), 1.0);
  EXPECT_TRUE(page->chips().at(1)->selected());
  // The frame is in fractions, so a square has unequal sides there: 0.5625 × 1600 and 0.75 × 1200
  // are both 900 pixels.
  EXPECT_NEAR(page->frame().width() * 1600, page->frame().height() * 1200, 1e-6);
  // Turn resets crop and ratio, can be undone.
  click(page->turnButton());
  EXPECT_EQ(page->edit().turns(), 1);
  EXPECT_EQ(page->edit().crop(), kFullCrop);
  EXPECT_EQ(page->frame(), kFullCrop);
  EXPECT_EQ(page->ratio(), std::nullopt);
  EXPECT_TRUE(page->chips().at(0)->selected());
  click(page->undoButton());
  EXPECT_EQ(page->edit().turns(), 0);
  // Undo has to bring the visible frame back along with the stored crop; if they differed, leaving
  // the tool would apply a stale frame.
  EXPECT_EQ(page->frame(), page->edit().crop());
}

// Four quarter turns bring the picture back to where it began, though four snapshots are stored.
// Whether a file is written thus depends on the resulting edit, not on the undo stack being empty.
TEST_F(EditorPage, FourTurnsThenDoneAnswersNothing) {
  openScene();
  click(page->tab(EditorMode::crop));
  for (int i = 0; i < 4; ++i)
    click(page->turnButton());
  EXPECT_EQ(page->undoStack().size(), 4);
  click(page->doneButton());
  ASSERT_TRUE(waitUntil([this] { return finished; }));
  EXPECT_EQ(answer, std::nullopt);
  EXPECT_FALSE(editFolderExists());
}

TEST_F(EditorPage, SquareCropAnswersANewJpeg) {
  const QString path = picture("wide.jpg", test::scene(3072, 2304));
  const QByteArray original = test::readFile(path);
  open(path);
  click(page->tab(EditorMode::crop));
  click(page->chips().at(1));
  // Done is pressed with the crop tool still open, so the frame has to be applied without a change
  // of tool first.
  click(page->doneButton());
  ASSERT_TRUE(waitUntil([this] { return finished; }));
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->endsWith("/wide.jpg"));
  EXPECT_NE(*answer, path);
  // The largest square in 3072 × 2304 has the full height as its side, so the crop is saved at
  // 2304 without being scaled down.
  EXPECT_EQ(QImage(*answer).size(), QSize(2304, 2304));
  EXPECT_EQ(test::readFile(path), original);
  // The composer then asks for the thumbnail of the new file.
  const QByteArray thumb = test::run(editThumb(*answer));
  EXPECT_EQ(QImage::fromData(thumb).size(), QSize(240, 240));
}

TEST_F(EditorPage, UndecodableFileShowsItsError) {
  const QString path = QDir::homePath() + "/broken.jpg";
  ASSERT_TRUE(test::writeFile(path, "this is no picture"));
  open(path);
  ASSERT_TRUE(page->loadError());
  auto* text = page->findChild<QLabel*>("loadError");
  ASSERT_NE(text, nullptr);
  EXPECT_TRUE(text->isVisible());
  EXPECT_EQ(text->text(), *page->loadError());
  EXPECT_FALSE(page->doneButton()->isEnabled());
  EXPECT_FALSE(page->toolbar()->isVisible());
  click(page->cancelButton());
  ASSERT_TRUE(waitUntil([this] { return finished; }));
  EXPECT_EQ(answer, std::nullopt);
}

TEST_F(EditorPage, RefusedSaveKeepsTheEdit) {
  openScene();
  tap(at({0.5, 0.5}));
  const PhotoEdit edit = page->edit();
  // The cache location is taken by a file.
  const QString cache = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
  // Only the parent folder is made, leaving the cache path itself free for the file. No folder can
  // then be created beneath it, and the save fails.
  QDir().mkpath(QFileInfo(cache).absolutePath());
  ASSERT_TRUE(test::writeFile(cache, "in the way"));
  click(page->doneButton());
  // Waiting for the notice as well matters: `busy()` alone is also false before a save has begun.
  ASSERT_TRUE(waitUntil([this] { return !page->busy() && !notice().isEmpty(); }));
  EXPECT_FALSE(finished);
  EXPECT_EQ(page->edit(), edit);
  EXPECT_EQ(page->undoStack().size(), 1);
  EXPECT_TRUE(page->doneButton()->isVisible());
  EXPECT_TRUE(page->doneButton()->isEnabled());
  // With the obstacle gone, the same page and edit must save on a second press, so the failure
  // left nothing stuck.
  QFile::remove(cache);
  click(page->doneButton());
  ASSERT_TRUE(waitUntil([this] { return finished; }));
  EXPECT_TRUE(answer.has_value());
}

TEST_F(EditorPage, TheCanvasScalesThePictureOnlyWhenItsSizeChanges) {
  openScene();
  // repaint() paints before it returns, so the counter is up to date for the check that follows.
  page->canvas()->repaint();
  EXPECT_EQ(page->pictureCopies(), 1);
  drag(page->canvas(), at({0.1, 0.1}), at({0.9, 0.9}), 20);
  page->canvas()->repaint();
  EXPECT_EQ(page->edit().strokes().size(), 1);
  EXPECT_EQ(page->pictureCopies(), 1) << "strokes never rescale the picture";
  appWindow->resize({900, 700});
  page->canvas()->repaint();
  EXPECT_EQ(page->pictureCopies(), 2);
}

TEST_F(EditorPage, PartialRepaintsOfALiveStrokeMatchAFullOne) {
  openScene();
  EditStroke earlier{{QPointF(0.5, 0.1), QPointF(0.55, 0.9)}, 0xFF34C759, 0.03};
  page->_change(page->edit().copyWith({.strokes = QList<EditStroke>{earlier}}));
  processEvents();
  // A long stroke that crosses itself and the earlier one, each move repainting only its end.
  QScreen* screen = window->screen();
  const QSize s = page->canvas()->size();
  QTest::mousePress(page->canvas(), Qt::LeftButton, {}, at({0.2, 0.5}));
  for (int i = 1; i <= 120; ++i) {
    const double t = i / 120.0;
    // Both coordinates stay between 0.15 and 0.85, inside the canvas, and their different speeds
    // make the path cross itself.
    QTest::mouseMove(page->canvas(), QPoint(int(s.width() * (0.5 + 0.35 * std::cos(t * 9))),
                                            int(s.height() * (0.5 + 0.35 * std::sin(t * 7)))));
    // Runs after each move so that every update is painted by itself; merged updates would cover
    // larger areas and could hide a seam.
    processEvents();
  }
  ASSERT_TRUE(page->strokeInProgress());
  const QRect area(page->canvas()->mapTo(window, QPoint(0, 0)), s);
  // The screen grab reads the pixels built up by the partial repaints, while `window->grab()`
  // renders the widgets afresh. The button is still down, so both show the live stroke.
  const QImage incremental = screen->grabWindow(window->winId()).toImage().copy(area);
  const QImage full = window->grab().toImage().copy(area);
  ASSERT_EQ(incremental.size(), full.size());
  // Counts pixels whose red value differs by more than 24 of 255, which lets slight differences in
  // edge smoothing pass.
  qint64 differ = 0;
  for (int y = 0; y < full.height(); ++y) {
    for (int x = 0; x < full.width(); ++x)
      differ += qAbs(qRed(incremental.pixel(x, y)) - qRed(full.pixel(x, y))) > 24;
  }
  EXPECT_EQ(differ, 0) << "the repainted ends join without seams";
  QTest::mouseRelease(page->canvas(), Qt::LeftButton, {}, at({0.5, 0.5}));
}

// ---------------------------------------------------------------------------
// Screens

class EditorScreens : public EditorPage, public testing::WithParamInterface<Brightness> {
 protected:
  // Keeps the shots of the two themes from overwriting each other.
  QString suffix() const { return GetParam() == Brightness::dark ? "_dark" : "_light"; }
};

TEST_P(EditorScreens, EachTool) {
  setBrightness(GetParam());
  const QString path = picture("scene.jpg", test::scene(1600, 1200));
  {
    // Loading: the decode is held on its worker.
    test::WorkerGate gate(_onDecode, true);
    // Opened without waiting, since the picture can't load while the gate holds the decode. The
    // gate goes at the end of this block, and only then can the wait for `loaded()` succeed.
    open(path, false);
    ASSERT_TRUE(waitUntil([&] { return gate.entered > 0; }));
    EXPECT_FALSE(page->loaded());
    shot("editor_loading" + suffix());
  }
  ASSERT_TRUE(waitUntil([this] { return page->loaded(); }));
  processEvents();

  // Draw: two strokes and a dot.
  click(page->swatches().at(4));
  drag(page->canvas(), at({0.15, 0.7}), at({0.45, 0.55}), 12);
  click(page->swatches().at(0));
  ASSERT_TRUE(appWindow->clickAt(page->penSlider(),
                                  QPoint(int(page->penSlider()->xOf(0.025)), page->penSlider()->height() / 2)));
  drag(page->canvas(), at({0.55, 0.8}), at({0.85, 0.65}), 12);
  tap(at({0.9, 0.2}));
  shot("editor_draw" + suffix());

  // Text: a selected label without a plate, then one with.
  click(page->tab(EditorMode::text));
  tap(at({0.35, 0.3}));
  ASSERT_TRUE(waitUntil([this] { return dialog() != nullptr; }));
  QTest::keyClicks(dialog()->field(), "Golden hour");
  click(dialog()->swatches().at(0));
  shot("editor_label_dialog" + suffix());
  click(dialog()->button("Done"));
  ASSERT_TRUE(waitUntil([this] { return dialog() == nullptr; }));
  shot("editor_text" + suffix());
  // The same point as before now hits the existing label, so the dialog opens filled in instead of
  // empty.
  tap(at({0.35, 0.3}));
  ASSERT_TRUE(waitUntil([this] { return dialog() != nullptr; }));
  click(dialog()->swatches().at(4));
  click(dialog()->plateSwitch());
  shot("editor_label_dialog_existing" + suffix());
  click(dialog()->button("Done"));
  ASSERT_TRUE(waitUntil([this] { return dialog() == nullptr; }));
  EXPECT_TRUE(page->edit().labels().first().plate);
  shot("editor_text_plate" + suffix());

  // Crop: 4:3 and a dragged corner.
  click(page->tab(EditorMode::crop));
  click(page->chips().at(2));
  drag(page->cropOverlay()->handle(1), QPoint(22, 22), QPoint(22 + 120, 22 + 40), 4);
  shot("editor_crop" + suffix());

  // Busy: Done pressed, the save still on its worker.
  click(page->doneButton());
  // Checked straight after the click, without waiting for the save, because the busy state lasts
  // only until it ends.
  EXPECT_TRUE(page->busy());
  shot("editor_busy" + suffix());
  ASSERT_TRUE(waitUntil([this] { return finished; }));
  EXPECT_TRUE(answer.has_value());
}

TEST_P(EditorScreens, TurnedWithMarks) {
  setBrightness(GetParam());
  open(picture("scene.jpg", test::scene(1600, 1200)));
  drag(page->canvas(), at({0.1, 0.8}), at({0.6, 0.6}), 10);
  addLabel({0.3, 0.25}, "Upright?");
  // The turn button is visible only in the crop tool, so the test goes there and back to draw for
  // the shot.
  click(page->tab(EditorMode::crop));
  click(page->turnButton());
  click(page->tab(EditorMode::draw));
  // One turn makes the 1600 × 1200 picture 1200 × 1600, and the canvas has to follow its shape.
  EXPECT_EQ(page->canvas()->height() > page->canvas()->width(), true) << "a portrait area";
  shot("editor_turned" + suffix());
}

TEST_P(EditorScreens, Failed) {
  setBrightness(GetParam());
  const QString path = QDir::homePath() + "/broken.jpg";
  // The length is given explicitly: four escaped bytes and ten characters of text make 14. The
  // file has no picture data, so it ends in the error state.
  ASSERT_TRUE(test::writeFile(path, QByteArray("\xFF\xD8\xFF\xE0 truncated", 14)));
  open(path);
  ASSERT_TRUE(page->loadError());
  shot("editor_failed" + suffix());
}

// Runs each TEST_P once per theme. The generator puts the theme in the test name, as in
// BothThemes/EditorScreens.Failed/dark, where gtest would otherwise use an index.
INSTANTIATE_TEST_SUITE_P(BothThemes, EditorScreens, testing::Values(Brightness::light, Brightness::dark),
                         [](const testing::TestParamInfo<Brightness>& info) {
                           return info.param == Brightness::dark ? std::string("dark") : std::string("light");
                         });

}  // namespace
}  // namespace lk::photo_editor
