/*
 * Gives map tests a chat whose tiles and sends stay on the test server. SetUp installs the routes,
 * points the tile setting at that server and builds a panel context whose callbacks write into the
 * fixture: what is sent lands in sent, and closing raises closed. Tests then put a widget into the
 * themed root with show() and read the tile requests back through tileGets(). The geolocation is
 * separate: a test fills in its fields and hands it over itself.
 */
#pragma once
// A signed-in AppState whose map tiles come from the test server, a fake
// geolocation, a panel context that records what it sends, and themes.

#include <QDesktopServices>
#include <QDir>
#include <QTest>
#include "common/shots.h"

#include "attachments/attach_tabs.h"
#include "attachments/geolocation.h"
#include "attachments/map_view.h"
#include "core/chat_support.h"
#include "kit/theme.h"
#include "server/send_routes.h"
#include "server/tile_routes.h"

namespace lk::test {

class FakeGeolocation : public Geolocation {
 public:
  bool on = true;
  GeoPermission now = GeoPermission::granted;
  GeoPermission afterAsk = GeoPermission::granted;
  std::optional<GeoFix> fix;
  QString failure = QStringLiteral("No position within the time limit");
  int asks = 0;
  int timeoutMs = 0;

  QCoro::Task<bool> servicesOn() override { co_return on; }
  QCoro::Task<GeoPermission> permission() override { co_return now; }
  // The answer also becomes the current state, so a later permission() call agrees with what the
  // user chose here.
  QCoro::Task<GeoPermission> requestPermission() override {
    ++asks;
    now = afterAsk;
    co_return afterAsk;
  }
  // The limit is stored before the throw, so a test can read timeoutMs after a failure too.
  QCoro::Task<GeoFix> currentPosition(int limit) override {
    timeoutMs = limit;
    if (!fix) throw GeoError(GeoError::Kind::other, failure);
    co_return *fix;
  }
};

struct Sent {
  QString kind, text, meta;
};

class MapFixture : public ChatFixture {
 protected:
  void SetUp() override {
    ChatFixture::SetUp();
    installSendRoutes(server);
    installTileRoutes(server);
    run(app->setPref(TileSource::kSetting, server.url() + "/tiles/{z}/{x}/{y}.png"));
    chat = addChat("group", {alice, bob}, "Walks");
    // The callbacks capture this and the context refers to *app, so it must not outlive the
    // fixture.
    ctx = std::make_unique<AttachPanelContext>(
        AttachPanelContext{*app, chat, false, [] { return std::optional<qint64>(); },
                           [this](QString kind, QString text, QString meta) -> QCoro::Task<bool> {
                             sent.append({kind, text, meta});
                             co_return sendOk;
                           },
                           [this] { ++closed; }});
    root = std::make_unique<QWidget>();
    themes.setThemes(theme::buildTheme(Brightness::light, 0, 0), theme::buildTheme(Brightness::dark, 0, 0));
    themes.attach(root.get());
    setBrightness(Brightness::light);
  }
  // The root deletes the widgets given to show(), so it goes first, while the context they may use
  // still exists.
  void TearDown() override {
    root.reset();
    ctx.reset();
    ChatFixture::TearDown();
  }

  void setBrightness(Brightness b) {
    themes.setMode(b == Brightness::dark ? ThemeMode::dark : ThemeMode::light);
    // The theme change runs on the manual clock and would stay half way without this step.
    if (themes.isAnimating()) clk.advance(theme::kThemeChange);
    processEvents();
  }
  // Shows a widget in the themed root at a size.
  template <typename W>
  W* show(W* w, QSize size) {
    w->setParent(root.get());
    root->resize(size);
    w->setGeometry(QRect(QPoint(), size));
    root->show();
    w->show();
    processEvents();
    return w;
  }
  QList<Request> tileGets() const { return server.requests("GET", "/tiles/{z}/{x}/{f}"); }
  static void shot(QWidget* w, const QString& name) {
    const QString folder = QStringLiteral(LK_ATTACH_SHOTS);
    QDir().mkpath(folder);
    saveShot(w, folder + "/" + name + ".png");
  }

  int chat = 0;
  std::unique_ptr<AttachPanelContext> ctx;
  QList<Sent> sent;
  bool sendOk = true;
  int closed = 0;
  std::unique_ptr<QWidget> root;
  ThemeController themes;
};

}  // namespace lk::test
