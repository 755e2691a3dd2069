#pragma once
// A signed-in AppState with the send routes and a themed window for the
// attachment panel, its cards and the send-later sheets.

#include <QCoreApplication>
#include <QDir>
#include <QPointer>
#include <QTest>
#include "common/shots.h"

#include <memory>

#include "common/app_window.h"
#include "core/chat_support.h"
#include "kit/notices.h"
#include "kit/theme.h"
#include "server/send_routes.h"

namespace lk::test {

class AttachFixture : public ChatFixture {
 protected:
  void SetUp() override {
    ChatFixture::SetUp();
    sendData = installSendRoutes(server);
    clk.set(QDateTime(QDate(2026, 3, 4), QTime(10, 0, 30)).toMSecsSinceEpoch());
  }
  void TearDown() override {
    window.reset();
    appWindow.reset();
    ChatFixture::TearDown();
  }

  QWidget* show(Brightness b = Brightness::dark, QSize size = {900, 900}) {
    if (appShots) {
      // A page of the app's window stands where the chat pane would.
      if (!appWindow || appWindow->widget()->size() != size) {
        appWindow.reset();
        appWindow =
            std::make_unique<AppWindow>(*app, size, [this](std::chrono::milliseconds d) { clk.advance(d); });
        page = appWindow->show(new QWidget);
      }
      appWindow->setTheme(b);
      return page;
    }
    if (!window) {
      window = std::make_unique<QWidget>();
      themes.setThemes(theme::buildTheme(Brightness::light, 0, 0), theme::buildTheme(Brightness::dark, 0, 0));
      themes.attach(window.get());
    }
    window->resize(size);
    themes.setMode(b == Brightness::dark ? ThemeMode::dark : ThemeMode::light);
    if (themes.isAnimating()) clk.advance(theme::kThemeChange);
    window->show();
    processEvents();
    return window.get();
  }
  // Lets enter transitions finish on the manual clock.
  void settle() {
    for (int i = 0; i < 6; ++i) {
      clk.advance(100);
      processEvents(5ms);
    }
  }
  QString noticeText() const {
    auto* area = NoticeArea::of(top());
    return area && area->current() ? area->current()->text() : QString();
  }
  QList<QJsonObject> posts(int chat) const {
    QList<QJsonObject> out;
    for (const Request& r : asked("POST", QStringLiteral("/chats/%1/messages").arg(chat)))
      out.append(r.json.toObject());
    return out;
  }
  static QString shotsDir() {
    const QString dir = QCoreApplication::applicationDirPath() + "/../screenshots/attachments";
    QDir().mkpath(dir);
    return dir;
  }
  void shoot(const QString& name, Brightness b) {
    settle();
    const QString theme = b == Brightness::dark ? "dark" : "light";
    saveShot(top(), shotsDir() + "/" + name + "-" + theme + ".png");
  }
  // Where the widgets under test live, and the window that holds them and their layers.
  QWidget* host() const { return appWindow ? page.data() : window.get(); }
  QWidget* top() const { return appWindow ? appWindow->widget() : window.get(); }
  static void click(QWidget* w, QPoint at = {}) {
    ASSERT_TRUE(w);
    QTest::mouseClick(w, Qt::LeftButton, {}, at.isNull() ? w->rect().center() : at);
    processEvents();
  }

  std::shared_ptr<SendData> sendData;
  std::unique_ptr<QWidget> window;
  ThemeController themes;
  // Shows open in the app's window (its tree, theme and layers).
  bool appShots = false;
  std::unique_ptr<AppWindow> appWindow;
  QPointer<QWidget> page;
};

}  // namespace lk::test
