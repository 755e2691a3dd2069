#pragma once
// The contacts and calls sections and the invitation pages on a signed-in
// AppState against the test server, inside a navigator, offscreen; with
// appShots, as pages of the app's window (its tree, theme and layers), input
// through the window.

#include <QMouseEvent>
#include "common/shots.h"

#include "base/haptics.h"
#include "calls/calls.h"
#include "calls/fake_engine.h"
#include "home/search_support.h"
#include "kit/navigator.h"
#include "server/contact_routes.h"
#include "server/secret_routes.h"
#include "server/send_routes.h"

namespace lk::test {

// While it lives, calls go through the fake engine, whatever the machine's
// microphone and camera and the environment's media switch.
struct FakeCallEngine {
  FakeCallEngine() { call_engine::install(std::make_unique<FakeEngine>()); }
  ~FakeCallEngine() { call_engine::install(nullptr); }
};

class FeelLog : public GenericHaptics {
 public:
  void perform(Call call) override { calls.append(call); }
  QList<Call> calls;
};

class ContactsFixture : public SearchFixture {
 protected:
  void SetUp() override {
    SearchFixture::SetUp();
    sent = installSendRoutes(server);
    installSecretChatRoutes(server);
    contactData = installContactRoutes(server);
    Haptics::resetShellSupport();
    Haptics::setGeneric(&feels);
  }
  void TearDown() override {
    nav = nullptr;
    SearchFixture::TearDown();
    Haptics::setGeneric(nullptr);
  }

  // Builds the view inside a navigator filling a fresh window.
  template <typename T>
  T* mount(const std::function<T*()>& make, int width = 360, int height = 780,
           Brightness brightness = Brightness::dark) {
    section.reset();
    if (appShots) {
      root.reset();
      appWindow.reset();
      appWindow = std::make_unique<AppWindow>(*app, width > kNarrowWindow.width() ? kWideWindow : kNarrowWindow,
                                              [this](std::chrono::milliseconds d) { clk.advance(d); });
      appWindow->setTheme(brightness);
      T* view = appWindow->show(make());
      nav = appWindow->navigator();
      processEvents();
      return view;
    }
    root = std::make_unique<QWidget>();
    root->resize(width, height);
    themes.setThemes(theme::buildTheme(Brightness::light, 0, 0), theme::buildTheme(Brightness::dark, 0, 0));
    themes.attach(root.get());
    setBrightness(brightness);
    nav = new Navigator(root.get());
    nav->setGeometry(root->rect());
    T* view = make();
    nav->setRoot(view);
    root->setFocusPolicy(Qt::StrongFocus);
    root->setFocus();
    root->show();
    processEvents();
    return view;
  }

  void click(QWidget* w) {
    ASSERT_NE(w, nullptr);
    if (appWindow) {
      appWindow->click(w);
      return;
    }
    QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
  }
  // A mouse event delivered as the window system would.
  static void send(QWidget* target, QEvent::Type type, QPoint at, Qt::MouseButton button,
                   Qt::MouseButtons buttons = Qt::LeftButton) {
    QMouseEvent e(type, QPointF(at), QPointF(target->mapToGlobal(at)), button,
                  type == QEvent::MouseButtonRelease ? Qt::NoButton : buttons, Qt::NoModifier);
    QApplication::sendEvent(target, &e);
  }
  // A horizontal drag across w by dx, released after a pause (no fling).
  void swipe(QWidget* w, int dx) {
    const QPoint from = w->rect().center();
    QWidget* inner = w->childAt(from);
    if (!inner) inner = w;
    const QPoint at = inner->mapFrom(w, from);
    send(inner, QEvent::MouseButtonPress, at, Qt::LeftButton);
    for (int step = 1; step <= 4; ++step) {
      clk.advance(16);
      send(inner, QEvent::MouseMove, at + QPoint(dx * step / 4, 0), Qt::NoButton);
    }
    clk.advance(300);
    send(inner, QEvent::MouseMove, at + QPoint(dx, 0), Qt::NoButton);
    send(inner, QEvent::MouseButtonRelease, at + QPoint(dx, 0), Qt::LeftButton);
    settle();
  }
  // A press held past the long-press time.
  void hold(QWidget* w) {
    if (appWindow) {
      ASSERT_TRUE(appWindow->reaches(w)) << describeWidget(appWindow->hitAt(appWindow->pointOf(w))).toStdString();
      const QPoint at = appWindow->pointOf(w);
      appWindow->press(at);
      clk.advance(400);
      processEvents();
      appWindow->release(at);
      return;
    }
    const QPoint centre = w->rect().center();
    QWidget* inner = w->childAt(centre);
    if (!inner) inner = w;
    const QPoint at = inner->mapFrom(w, centre);
    send(inner, QEvent::MouseButtonPress, at, Qt::LeftButton);
    clk.advance(400);
    processEvents();
    send(inner, QEvent::MouseButtonRelease, at, Qt::LeftButton);
  }
  bool felt(Feel feel) const { return feels.calls.contains(Haptics::genericFor(feel, Haptics::beats(feel))); }
  // Saves the window as a PNG under the build folder.
  void shot(const QString& name) {
    settle();
    const QString folder = QStringLiteral(LK_HOME_SHOTS);
    QDir().mkpath(folder);
    saveShot(window(), folder + "/" + name + ".png");
  }

  std::shared_ptr<SendData> sent;
  std::shared_ptr<ContactData> contactData;
  FeelLog feels;
  Navigator* nav = nullptr;
};

}  // namespace lk::test
