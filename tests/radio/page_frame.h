#pragma once
// The frame of the radio and beacons page tests: a signed-in AppState against
// the test server with its community and beacon routes, shown in the app's
// window (its tree, theme and layers, narrow), and helpers to push a page,
// click through the window, read the notice and save pictures.

#include <QDir>
#include <QPushButton>
#include <QTest>
#include "common/shots.h"

#include <functional>
#include <memory>

#include "base/platform.h"
#include "kit/dialogs.h"
#include "kit/notices.h"
#include "kit/still_shown.h"
#include "kit/widgets.h"
#include "server/beacon_routes.h"
#include "server/flock_routes.h"
#include "settings/shots_frame.h"

namespace lk::test {

class PageFrame : public ShotsFrame {
 protected:
  void SetUp() override {
    ShotsFrame::SetUp();
    installFlockRoutes(server, flock);
    beacons = installBeaconRoutes(server);
    frame(Brightness::light, QSize(520, 900));
  }

  AppState& signedIn() {
    storeAccounts({accountOf(*alice)}, accountOf(*alice).key());
    AppState& s = make();
    loadAndConnect(s);
    s.locked = false;
    frame(Brightness::light, kNarrowWindow);
    return s;
  }

  template <typename Page>
  Page* push(std::function<QWidget*()> build) {
    detached(nav->push(widgets::macRoute(std::move(build))));
    settle();
    return qobject_cast<Page*>(nav->top());
  }

  // Clicks the centre of a shown widget, through the window where the app's
  // window shows it: a covered widget fails the test.
  void click(QWidget* w) {
    ASSERT_TRUE(w && w->isVisible());
    if (appWindow) {
      appWindow->click(w);
      return;
    }
    QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
  }

  QString notice() const {
    NoticeArea* area = NoticeArea::of(window());
    return area && area->current() ? area->current()->text() : QString();
  }

  // The dialog showing, not one still closing.
  Dialog* dialog() const {
    for (Dialog* d : window()->findChildren<Dialog*>())
      if (d->isVisible() && !still_shown::isClosed(d)) return d;
    return nullptr;
  }

  // Saves what the window shows in both themes as <name>-light.png and <name>-dark.png.
  void shoot(const QString& name) {
    for (const ThemeMode mode : {ThemeMode::light, ThemeMode::dark})
      shootIn(name, mode);
    setMode(ThemeMode::light);
    settle();
  }
  // Saves what the window shows in one theme, which stays set.
  void shootIn(const QString& name, ThemeMode mode) {
    const QString dir = QStringLiteral(LK_RADIO_SHOTS);
    ASSERT_TRUE(QDir().mkpath(dir));
    setMode(mode);
    settle();
    framePalette();
    processEvents(20ms);
    const QString which = mode == ThemeMode::dark ? QStringLiteral("dark") : QStringLiteral("light");
    saveShot(window(), dir + "/" + name + "-" + which + ".png");
  }
  void setMode(ThemeMode mode) {
    if (appWindow)
      appWindow->setTheme(mode == ThemeMode::dark ? Brightness::dark : Brightness::light);
    else
      themes.setMode(mode);
  }

  FlockServer flock;
  std::shared_ptr<BeaconsData> beacons;
};

}  // namespace lk::test
