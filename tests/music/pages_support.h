#pragma once
// The music pages offscreen in the app's window (its tree, theme and layers)
// on the signed-in AppState against the test server, clicks through the
// window, the file dialogs answered by the test, haptics recorded, and a way
// to put a group call away.

#include <QApplication>
#include <QCheckBox>
#include <QStyle>
#include <QStyleOptionButton>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "base/haptics.h"
#include "base/platform.h"
#include "calls/group_calls.h"
#include "common/app_window.h"
#include "common/shots.h"
#include "kit/dialogs.h"
#include "kit/navigator.h"
#include "kit/notices.h"
#include "kit/overlay.h"
#include "kit/theme.h"
#include "kit/widgets.h"
#include "media/voice.h"
#include "music/music_page.h"
#include "music/music_support.h"

namespace lk {

// The group-call state the mini player reads, set by hand.
struct GroupCallPeer {
  static void enter(GroupCallController& c, std::optional<qint64> id, bool minimized) {
    c._callId = id;
    c._minimized = minimized;
    Q_EMIT c.changed();
  }
};

}  // namespace lk

namespace lk::test {

using namespace std::chrono_literals;

class PagesFixture : public MusicFixture {
 protected:
  void SetUp() override {
    MusicFixture::SetUp();
    server.installFileRoutes();
    Haptics::setGeneric(&feels);
    saved = music_page::FileDialogs::current();
    music_page::FileDialogs::current().audio = [this](QWidget*) -> QCoro::Task<QList<PickedSound>> {
      co_return audioPicks;
    };
    music_page::FileDialogs::current().picture = [this](QWidget*) -> QCoro::Task<std::optional<PickedSound>> {
      co_return picturePick;
    };
  }
  void TearDown() override {
    run(app->voice().stop());
    appWindow.reset();
    processEvents();
    music_page::FileDialogs::current() = saved;
    Haptics::setGeneric(nullptr);
    MusicFixture::TearDown();
  }

  // The app's window of that size, an empty page on top.
  void window(Brightness b = Brightness::light, QSize size = kNarrowWindow) {
    appWindow.reset();
    appWindow = std::make_unique<AppWindow>(*app, size, [this](std::chrono::milliseconds d) { clk.advance(d); });
    appWindow->setTheme(b);
    appWindow->show(new QWidget);
    nav = appWindow->navigator();
    QApplication::setActiveWindow(shown());
    processEvents();
  }
  // The window the pages show in.
  QWidget* shown() const { return appWindow ? appWindow->widget() : nullptr; }
  MusicPage* musicPage() {
    auto* page = appWindow->show(new MusicPage(*app));
    settle();
    return page;
  }
  void settle(int ms = 600) {
    for (int i = 0; i < ms / 20; ++i) {
      clk.advance(20ms);
      processEvents();
    }
  }
  bool settleUntil(const std::function<bool()>& pred, int steps = 300) {
    for (int i = 0; i < steps; ++i) {
      if (pred()) return true;
      clk.advance(20ms);
      processEvents(2ms);
    }
    return waitUntil(pred);
  }
  void shoot(const QString& name) {
    settle();
    appWindow->saveShot(QStringLiteral(LK_MUSIC_SHOTS), name);
  }
  template <typename T>
  T* shown(const QString& name = {}) const {
    for (T* w : shown()->findChildren<T*>(name))
      if (w->isVisible()) {
        if (ModalLayer* l = ModalLayer::of(w); l && l->isClosing()) continue;
        return w;
      }
    return nullptr;
  }
  ModalLayer* layer() const {
    for (ModalLayer* l : shown()->findChildren<ModalLayer*>())
      if (!l->isClosing()) return l;
    return nullptr;
  }
  Dialog* dialog() const {
    for (Dialog* d : shown()->findChildren<Dialog*>())
      if (!d->isClosing()) return d;
    return nullptr;
  }
  void choose(const QString& label) {
    Dialog* d = dialog();
    ASSERT_TRUE(d) << "no dialog for " << label.toStdString();
    for (QPushButton* b : d->buttons())
      if (b->text() == label) {
        click(b);
        settle(300);
        return;
      }
    FAIL() << "no button " << label.toStdString();
  }
  // Chooses the open menu's row with that text.
  void chooseRow(const QString& text) {
    ModalLayer* l = layer();
    ASSERT_TRUE(l);
    for (MenuRow* r : l->findChildren<MenuRow*>())
      if (r->text() == text) {
        click(r);
        settle(300);
        return;
      }
    FAIL() << "no row " << text.toStdString();
  }
  QStringList menuTexts() const {
    QStringList out;
    if (ModalLayer* l = layer())
      for (MenuRow* r : l->findChildren<MenuRow*>())
        out.append(r->text());
    return out;
  }
  QString notice() const {
    Notice* n = NoticeArea::of(shown())->current();
    return n ? n->text() : QString();
  }
  // A click on a check box's box, where a user ticks it.
  void tick(QCheckBox* box) {
    ASSERT_TRUE(box);
    QStyleOptionButton option;
    option.initFrom(box);
    const QRect mark = box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box);
    click(box, mark.center());
  }
  // A click where w (or the point at in it) is drawn, through the window.
  void click(QWidget* w, QPoint at = {}) {
    if (at.isNull()) at = w->rect().center();
    appWindow->clickAt(w, at);
  }
  // A library track of a playable tone; its id.
  int toneTrack(const QString& title, const QString& artist, int ms, const QString& name = "tone.wav") {
    const int fileId = server.store().addFile(toneWav(ms), name, "audio/wav", alice).id;
    return music->addTrack(server.store(), alice, fileId, title, artist, ms);
  }
  void load() {
    run(app->music().load());
    ASSERT_TRUE(app->music().loaded());
  }
  QList<lk::Message> libraryQueue() {
    QList<lk::Message> out;
    for (const MusicTrack& t : app->music().tracks())
      out.append(app->music().asMessage(t));
    return out;
  }

  RecordingHaptics feels;
  music_page::FileDialogs saved;
  QList<PickedSound> audioPicks;
  std::optional<PickedSound> picturePick;
  std::unique_ptr<AppWindow> appWindow;
  Navigator* nav = nullptr;
};

}  // namespace lk::test
