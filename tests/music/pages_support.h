#pragma once
// The music pages offscreen: a themed window with a navigator on the signed-in
// AppState against the test server, the file dialogs answered by the test,
// haptics recorded, and a way to put a group call away.

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "base/haptics.h"
#include "base/platform.h"
#include "calls/group_calls.h"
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
    root.reset();
    processEvents();
    music_page::FileDialogs::current() = saved;
    Haptics::setGeneric(nullptr);
    MusicFixture::TearDown();
  }

  void window(Brightness b = Brightness::light, QSize size = {420, 760}) {
    root.reset();
    root = std::make_unique<QWidget>();
    root->resize(size);
    themes.setThemes(theme::buildTheme(Brightness::light, 0, 0), theme::buildTheme(Brightness::dark, 0, 0));
    themes.attach(root.get());
    themes.setMode(b == Brightness::dark ? ThemeMode::dark : ThemeMode::light);
    clk.advance(theme::kThemeChange);
    root->setAutoFillBackground(true);
    nav = new Navigator(root.get());
    nav->setGeometry(root->rect());
    root->show();
    QApplication::setActiveWindow(root.get());
    processEvents();
  }
  MusicPage* musicPage() {
    auto* page = new MusicPage(*app);
    nav->setRoot(page);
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
    saveShot(root.get(), QStringLiteral(LK_MUSIC_SHOTS), name);
  }
  template <typename T>
  T* shown(const QString& name = {}) const {
    for (T* w : root->findChildren<T*>(name))
      if (w->isVisible()) {
        if (ModalLayer* l = ModalLayer::of(w); l && l->isClosing()) continue;
        return w;
      }
    return nullptr;
  }
  ModalLayer* layer() const {
    for (ModalLayer* l : root->findChildren<ModalLayer*>())
      if (!l->isClosing()) return l;
    return nullptr;
  }
  Dialog* dialog() const {
    for (Dialog* d : root->findChildren<Dialog*>())
      if (!d->isClosing()) return d;
    return nullptr;
  }
  void choose(const QString& label) {
    Dialog* d = dialog();
    ASSERT_TRUE(d) << "no dialog for " << label.toStdString();
    for (QPushButton* b : d->buttons())
      if (b->text() == label) {
        QTest::mouseClick(b, Qt::LeftButton);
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
        QTest::mouseClick(r, Qt::LeftButton);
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
    Notice* n = NoticeArea::of(root.get())->current();
    return n ? n->text() : QString();
  }
  static void click(QWidget* w, QPoint at = {}) {
    if (at.isNull()) at = w->rect().center();
    QTest::mouseClick(w, Qt::LeftButton, {}, at);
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
  ThemeController themes;
  std::unique_ptr<QWidget> root;
  Navigator* nav = nullptr;
};

}  // namespace lk::test
