// Shared places: geodesy, the maps address, the map's tiles, the Location tab and the card.

#include <gtest/gtest.h>

#include "attachments/location_card.h"
#include "attachments/location_math.h"
#include "attachments/location_tab.h"
#include "attachments/map_support.h"

#include <QBuffer>
#include <QLabel>

namespace lk::test {

// Catches what QDesktopServices would open.
class UrlCatcher : public QObject {
  Q_OBJECT
 public:
  // Qt calls the handler by the name given here, so "open" has to stay a slot that takes a QUrl.
  // While the catcher lives, https addresses land in its list and no browser starts.
  UrlCatcher() { QDesktopServices::setUrlHandler(QStringLiteral("https"), this, "open"); }
  // The handler is registered for the whole process and points at this object, so it is taken back
  // before the object goes.
  ~UrlCatcher() override { QDesktopServices::unsetUrlHandler(QStringLiteral("https")); }
  QList<QUrl> opened;
 public Q_SLOTS:
  void open(const QUrl& url) { opened.append(url); }
};

namespace {

using location_math::distance;

// Whether the tile under a place has arrived.
bool tileLoaded(TileSource* tiles, Location at, int z) {
  // World pixels divided by the tile size give the column and row as fractions; cutting off the
  // fraction leaves the tile that holds the place.
  const QPointF w = MapView::world(at, z) / TileSource::kTileSize;
  // Asking for a tile that is not there yet also sends for it, so polling this function both
  // starts the load and waits for it.
  return tiles->tile(z, int(w.x()), int(w.y())).has_value();
}

TEST(LocationMath, Distance) {
  struct Case {
    Location a, b;
    qint64 metres;
  };
  const double nan = std::nan("");
  // One degree along the equator is 6378137 × π / 180, about 111319 m. Zero stands for the same
  // point but also for input that is not a number and for a pair without a result, so a caller
  // cannot tell these apart.
  const Case cases[] = {
      {{0, 0}, {0, 1}, 111319}, {{0, 0}, {0, 0}, 0},       {{50.8467, 4.3525}, {50.8467, 4.3525}, 0},
      {{nan, 0}, {0, 1}, 0},    {{0, 0}, {0.5, 179.7}, 0},  // nearly antipodal: Vincenty does not converge
  };
  for (const Case& c : cases)
    EXPECT_EQ(distance(c.a, c.b), c.metres) << c.a.latitude << "," << c.a.longitude;
  // Paris to London, a known geodesic.
  EXPECT_NEAR(double(distance({48.8566, 2.3522}, {51.5074, -0.1278})), 343'923, 50);
}

TEST(LocationMath, MapsAddress) {
  struct Case {
    const char* meta;
    const char* query;
  };
  // Zeros at the end are cut but one decimal stays, so 10.000000 becomes 10.0. Small values are
  // written out in full: -0.000010 becomes -0.00001 and does not turn into an exponent.
  const Case cases[] = {
      {"50.846700,4.352500", "ll=50.8467,4.3525&q=50.8467,4.3525"},
      {"10.000000,20.000000", "ll=10.0,20.0&q=10.0,20.0"},
      {"-33.868800,151.209300", "ll=-33.8688,151.2093&q=-33.8688,151.2093"},
      {"0.000001,-0.000010", "ll=0.000001,-0.00001&q=0.000001,-0.00001"},
  };
  for (const Case& c : cases) {
    lk::Message m;
    m.kind = "location";
    m.meta = c.meta;
    // Dereferenced without a check, so each meta in the table has to be a readable place.
    const QUrl url = location_math::mapsUrl(*special::locationOf(m));
    EXPECT_EQ(url.scheme(), "https");
    EXPECT_EQ(url.host(), location_math::kMapsHost);
    EXPECT_EQ(url.path(), "/");
    EXPECT_EQ(url.query(), c.query) << c.meta;
  }
}

TEST(MapProjection, WorldRoundTrip) {
  // The origin, a northern and a southern place, so that a wrong sign on the latitude would show.
  for (const Location at : {Location{0, 0}, Location{50.8467, 4.3525}, Location{-33.8688, 151.2093}}) {
    const Location back = MapView::fromWorld(MapView::world(at, 15), 15);
    EXPECT_NEAR(back.latitude, at.latitude, 1e-9);
    EXPECT_NEAR(back.longitude, at.longitude, 1e-9);
  }
  // At zoom 0 the world is 256 pixels wide and high, so the crossing of equator and prime meridian
  // lies at 128, 128.
  EXPECT_EQ(MapView::world({0, 0}, 0), QPointF(128, 128));
}

// This machine has no position service on its bus: the real seam fails cleanly, in time.
TEST(QtGeolocationTest, NoServiceFailsCleanly) {
  QtGeolocation geo;
  const bool on = run(geo.servicesOn());
  // Permission is expected to be granted whether or not the services are on.
  EXPECT_EQ(run(geo.permission()), GeoPermission::granted);
  if (!on) {
    // The request still crosses into the module and comes back as the error the tab words.
    try {
      run(geo.currentPosition(2000));
      // Notes a failure without throwing, so the catch below is entered only by an error from the
      // request itself.
      ADD_FAILURE() << "a position without a source";
    } catch (const GeoError& e) {
      EXPECT_EQ(e.kind, GeoError::Kind::servicesOff);
    }
    return;
  }
  // Reached only when the services report on. There is still no position to be had, and any kind
  // of GeoError will do.
  EXPECT_THROW(run(geo.currentPosition(2000)), GeoError);
}

class LocationTiles : public MapFixture {};

// A few kilobytes that claim 4000 × 4000 pixels.
QByteArray hugePng() {
  // One bit a pixel keeps this at 4000 × 4000 / 8 = 2,000,000 bytes in memory, and a single colour
  // compresses to very little. The file is small, so it is the number of pixels that must get it
  // refused.
  QImage image(4000, 4000, QImage::Format_Mono);
  // A new QImage holds undefined pixels. Filling it makes the file the same each time and easy to
  // compress.
  image.fill(0);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

TEST_F(LocationTiles, CardAsksTilesPlainlyOnceAndOpensMaps) {
  lk::Message m;
  m.kind = "location";
  m.meta = "50.846700,4.352500";
  auto* card = show(new LocationCard(*app, m, nullptr), {LocationCard::kWidth, LocationCard::kHeight});
  ASSERT_TRUE(card->map());
  // A lower bound only, since how many tiles a card needs depends on its size and on where the
  // place falls in the grid.
  ASSERT_TRUE(waitUntil([&] { return tileGets().size() >= 2; }));
  const QList<Request> asked = tileGets();
  for (const Request& r : asked) {
    EXPECT_TRUE(r.path.startsWith("/tiles/15/")) << r.path.toStdString();
    EXPECT_EQ(r.header("User-Agent"), "Larkspur/" LK_TEST_VERSION);
    // The tile requests must not carry the account's credentials.
    EXPECT_FALSE(r.hasHeader("Authorization"));
  }
  // Every tile arrives and is drawn; a second card of the place asks nothing new.
  TileSource* tiles = TileSource::of(*app);
  ASSERT_TRUE(waitUntil([&] {
    processEvents();
    return tileLoaded(tiles, {50.8467, 4.3525}, 15);
  }));
  processEvents();
  const qsizetype before = tileGets().size();
  auto* second = show(new LocationCard(*app, m, nullptr), {LocationCard::kWidth, LocationCard::kHeight});
  // Paints at once, so that a request caused by drawing would go out before the count is compared.
  second->repaint();
  processEvents(50ms);
  EXPECT_EQ(tileGets().size(), before);

  UrlCatcher catcher;
  // Pressed away from the centre: the map as a whole opens the address, not just its middle.
  QTest::mouseClick(second, Qt::LeftButton, {}, QPoint(40, 40));
  ASSERT_EQ(catcher.opened.size(), 1);
  EXPECT_EQ(catcher.opened[0].toString(),
            "https://www.openstreetmap.org/?ll=50.8467,4.3525&q=50.8467,4.3525");
}

TEST_F(LocationTiles, UnreadablePlaceIsTheWordAlone) {
  UrlCatcher catcher;
  // A latitude beyond 90, a value that is not a number, one too large for a double (which ends
  // near 1.8e308) and an empty meta. All four must be turned down before a map is made.
  for (const char* meta : {"91,0", "nan,0", "1e400,0", ""}) {
    lk::Message m;
    m.kind = "location";
    m.meta = meta;
    auto* card = show(new LocationCard(*app, m, nullptr), {200, 40});
    EXPECT_FALSE(card->map()) << meta;
    const auto* label = card->findChild<QLabel*>("kind");
    ASSERT_TRUE(label);
    EXPECT_EQ(label->text(), "Location");
    QTest::mouseClick(card, Qt::LeftButton, {}, QPoint(10, 10));
    delete card;
  }
  // Looked at after the loop, so it covers the click on each of the four cards.
  EXPECT_TRUE(catcher.opened.isEmpty());
  EXPECT_TRUE(tileGets().isEmpty());
}

TEST_F(LocationTiles, BadTileStaysBlankAndIsAskedAgainLater) {
  struct Case {
    const char* name;
    Response answer;
  };
  const Case cases[] = {
      {"404", Response::error(404, "gone")},
      {"not a png", Response::raw(200, "hello", "image/png")},
      {"too big", Response::raw(200, QByteArray(TileSource::kMaxTileBytes + 1024, 'x'), "image/png")},
      {"too many pixels", Response::raw(200, hugePng(), "image/png")},
  };
  TileSource* tiles = TileSource::of(*app);
  int y = 100;
  for (const Case& c : cases) {
    server.clearFaults();
    server.fault("/tiles/{z}/{x}/{f}", c.answer);
    // Each case has a tile of its own, rows 101 to 104, so the wait after one failure cannot hold
    // back the next case.
    ++y;
    const QString path = QStringLiteral("/tiles/10/5/%1.png").arg(y);
    // The first call finds nothing, returns at once and starts the request that the next line
    // waits for.
    EXPECT_FALSE(tiles->tile(10, 5, y)) << c.name;
    ASSERT_TRUE(waitUntil([&] { return !server.requests("GET", path).isEmpty(); })) << c.name;
    // The request has reached the server, but its answer still has to come back and be refused
    // before the tile counts as failed.
    processEvents(100ms);
    // Failed: blank, and not asked again at once.
    EXPECT_FALSE(tiles->tile(10, 5, y)) << c.name;
    processEvents(50ms);
    EXPECT_EQ(server.requests("GET", path).size(), 1) << c.name;
    // Later it is asked again, and now it loads.
    server.clearFaults();
    // Exactly the retry time on the manual clock. From this moment on the tile may be asked for
    // again.
    clk.advance(std::chrono::milliseconds(TileSource::kRetryMs));
    // Still blank, because this call only starts the second request. The polling below adds none
    // while that one is under way, which is why the count ends at two.
    EXPECT_FALSE(tiles->tile(10, 5, y));
    ASSERT_TRUE(waitUntil([&] { return tiles->tile(10, 5, y).has_value(); })) << c.name;
    EXPECT_EQ(server.requests("GET", path).size(), 2) << c.name;
  }
}

class LocationTabTest : public MapFixture {
 protected:
  // The tab takes ownership of the fake, and the plain pointer is kept to look at what was asked
  // of it. It is good only as long as that tab lives. Locating starts with the tab, and processing
  // events lets it come to its result.
  LocationTab* open(std::unique_ptr<FakeGeolocation> geo) {
    fake = geo.get();
    tab = show(new LocationTab(*ctx, std::move(geo)), {560, 600});
    processEvents();
    return tab;
  }
  // Moves in two steps, half way and then all the way. The map follows the pointer, so a drag to
  // the left takes the centre east.
  void drag(QPoint by) {
    QWidget* map = tab->map();
    const QPoint from = map->rect().center();
    QTest::mousePress(map, Qt::LeftButton, {}, from);
    QTest::mouseMove(map, from + by / 2);
    QTest::mouseMove(map, from + by);
    QTest::mouseRelease(map, Qt::LeftButton, {}, from + by);
    processEvents();
  }
  // Clicks the row whether or not it is enabled, so a test can also show that a disabled row sends
  // nothing.
  void tapSend() {
    QTest::mouseClick(tab->sendRow(), Qt::LeftButton, {}, tab->sendRow()->rect().center());
    processEvents();
  }
  static GeoFix fixAt(double lat, double lon, double accuracy) {
    GeoFix f;
    f.at = {lat, lon};
    f.accuracy = accuracy;
    return f;
  }

  // Neither pointer is owned here. Both are replaced by each call of open, so a test that opens
  // several tabs deletes the old one first.
  FakeGeolocation* fake = nullptr;
  LocationTab* tab = nullptr;
};

TEST_F(LocationTabTest, ServicesOffSendsTheDraggedCentre) {
  auto geo = std::make_unique<FakeGeolocation>();
  geo->on = false;
  open(std::move(geo));
  EXPECT_EQ(tab->title(), "Send this place");
  EXPECT_EQ(tab->subtitle(), "Location services are turned off");
  EXPECT_FALSE(tab->sendEnabled());
  EXPECT_EQ(tab->map()->camera().zoom, location_tab::kStartZoom);
  // The opening view is only a default and not a place anyone chose, so a tap must send nothing
  // until the map has been moved.
  tapSend();
  EXPECT_TRUE(sent.isEmpty());

  // Moving the map makes its centre a chosen place. The row becomes usable while the subtitle goes
  // on giving the reason why there is no own position.
  drag({-60, 30});
  ASSERT_TRUE(tab->sendEnabled());
  EXPECT_EQ(tab->subtitle(), "Location services are turned off");
  const Location centre = tab->map()->camera().centre;
  EXPECT_NE(centre.longitude, location_tab::kStart.longitude);
  tapSend();
  ASSERT_EQ(sent.size(), 1);
  EXPECT_EQ(sent[0].kind, "location");
  EXPECT_EQ(sent[0].text, "");
  // Compared through the same formatting as the tab uses, so both sides round the centre alike.
  EXPECT_EQ(sent[0].meta, special::locationMeta(centre.latitude, centre.longitude));
}

TEST_F(LocationTabTest, FailuresOfLocating) {
  struct Case {
    const char* name;
    GeoPermission now, afterAsk;
    const char* subtitle;
    int asks;
  };
  // A plain refusal may still be asked about, so the system is asked once. A permanent one is not
  // asked at all. With permission granted and no fix set in the fake, the request ends at its time
  // limit.
  const Case cases[] = {
      {"refused on asking", GeoPermission::denied, GeoPermission::denied,
       "Allow access to your location in the system settings.", 1},
      {"refused for good", GeoPermission::deniedForever, GeoPermission::deniedForever,
       "Allow access to your location in the system settings.", 0},
      {"time limit", GeoPermission::granted, GeoPermission::granted, "No position within the time limit", 0},
  };
  for (const Case& c : cases) {
    auto geo = std::make_unique<FakeGeolocation>();
    geo->now = c.now;
    geo->afterAsk = c.afterAsk;
    open(std::move(geo));
    EXPECT_EQ(tab->subtitle(), c.subtitle) << c.name;
    EXPECT_EQ(fake->asks, c.asks) << c.name;
    EXPECT_FALSE(tab->sendEnabled()) << c.name;
    // Takes the fake with it, so its count is read before this.
    delete tab;
  }
  // A position that is not a number is a failure, not a place.
  auto geo = std::make_unique<FakeGeolocation>();
  // The latitude alone is not a number, which is enough to refuse the whole fix.
  geo->fix = fixAt(std::nan(""), 0, 5);
  open(std::move(geo));
  EXPECT_EQ(tab->subtitle(), "The position is unknown");
  EXPECT_FALSE(tab->sendEnabled());
}

TEST_F(LocationTabTest, OwnPositionThenAPlaceAwayThenBack) {
  auto geo = std::make_unique<FakeGeolocation>();
  geo->fix = fixAt(50.8467, 4.3525, 11.6);
  open(std::move(geo));
  // The tab asks for a position with a limit of 20 seconds.
  EXPECT_EQ(fake->timeoutMs, 20000);
  EXPECT_EQ(tab->title(), "Send my location");
  // The accuracy of 11.6 m is rounded to whole metres, not cut off to 11.
  EXPECT_EQ(tab->subtitle(), "Accurate to 12 m");
  EXPECT_EQ(tab->map()->camera().zoom, location_tab::kOwnZoom);
  EXPECT_DOUBLE_EQ(tab->map()->camera().centre.latitude, 50.8467);

  // About 1.5 m a pixel at zoom 16 here: 13 px is some 20 m.
  drag({13, 0});
  const Location centre = tab->map()->camera().centre;
  const qint64 away = distance(centre, {50.8467, 4.3525});
  EXPECT_GE(away, 15);
  EXPECT_LE(away, 25);
  EXPECT_EQ(tab->title(), "Send this place");
  // Away from the own position the accuracy no longer applies, so the subtitle gives the
  // coordinates that would be sent.
  EXPECT_EQ(tab->subtitle(), special::locationMeta(centre.latitude, centre.longitude));

  // Goes back to the own position and to its zoom, which also turns the row back into sending the
  // own location.
  QTest::mouseClick(tab->locateButton(), Qt::LeftButton, {}, tab->locateButton()->rect().center());
  processEvents();
  EXPECT_EQ(tab->title(), "Send my location");
  EXPECT_EQ(tab->map()->camera().zoom, location_tab::kOwnZoom);
  EXPECT_DOUBLE_EQ(tab->map()->camera().centre.longitude, 4.3525);
}

TEST_F(LocationTabTest, SendsSixDecimalsAndStaysOpenOnFailure) {
  auto geo = std::make_unique<FakeGeolocation>();
  geo->fix = fixAt(-33.8688, 151.2093, 4);
  open(std::move(geo));
  // Makes the sends that follow fail until it is set back.
  sendOk = false;
  tapSend();
  ASSERT_EQ(sent.size(), 1);
  // Always six decimals: -33.8688 is padded to -33.868800.
  EXPECT_EQ(sent[0].meta, "-33.868800,151.209300");
  // A refused send gives the row back.
  EXPECT_TRUE(tab->sendEnabled());
  sendOk = true;
  tapSend();
  // The refused try was recorded too, so the second tap makes two.
  EXPECT_EQ(sent.size(), 2);

  QTest::mouseClick(tab->closeButton(), Qt::LeftButton, {}, tab->closeButton()->rect().center());
  EXPECT_EQ(closed, 1);
}

TEST_F(LocationTabTest, FlingGlidesOnThenStops) {
  auto geo = std::make_unique<FakeGeolocation>();
  geo->fix = fixAt(50.8467, 4.3525, 4);
  open(std::move(geo));
  MapView* map = tab->map();
  const QPoint from(300, 200);
  QTest::mousePress(map, Qt::LeftButton, {}, from);
  for (int i = 1; i <= 4; ++i) {
    // Four steps of 10 px in 10 ms each, a steady 1 px/ms. Only the manual clock moves, so the
    // speed does not depend on the machine.
    clk.advance(10ms);
    QTest::mouseMove(map, from - QPoint(10 * i, 0));
  }
  QTest::mouseRelease(map, Qt::LeftButton, {}, from - QPoint(40, 0));
  // Measured in world pixels at the current zoom, so the glide can be compared with a distance on
  // the screen. The pointer moved left, so the centre goes east and x grows.
  const double released = MapView::world(map->camera().centre, map->camera().zoom).x();
  clk.advance(2000ms);
  processEvents();
  const double glided = MapView::world(map->camera().centre, map->camera().zoom).x() - released;
  // 1 px/ms decaying by a tenth each 16 ms tick: some 140 px further, then still.
  EXPECT_GT(glided, 100);
  // 16 px in a tick, shrinking by a tenth each time, adds up to between 144 and 160 px. The bounds
  // leave room for a glide that is cut off once it is slow.
  EXPECT_LT(glided, 200);
  const Location rest = map->camera().centre;
  clk.advance(1000ms);
  processEvents();
  // Another second changes nothing, so the glide has ended and is not just slow.
  EXPECT_EQ(map->camera().centre.longitude, rest.longitude);
  EXPECT_EQ(tab->subtitle(), special::locationMeta(rest.latitude, rest.longitude));

  // A drag that stopped before letting go does not glide.
  QTest::mousePress(map, Qt::LeftButton, {}, from);
  clk.advance(10ms);
  QTest::mouseMove(map, from - QPoint(30, 0));
  // Half a second without movement before the release. The speed of the last move must no longer
  // count.
  clk.advance(500ms);
  QTest::mouseRelease(map, Qt::LeftButton, {}, from - QPoint(30, 0));
  // Taken after the release, so the 30 px of the drag itself are already in it and only a glide
  // could change it.
  const Location stopped = map->camera().centre;
  clk.advance(1000ms);
  processEvents();
  EXPECT_EQ(map->camera().centre.longitude, stopped.longitude);
}

TEST_F(LocationTabTest, WheelAndPinchZoomAboutThePointer) {
  auto geo = std::make_unique<FakeGeolocation>();
  geo->fix = fixAt(50.8467, 4.3525, 4);
  open(std::move(geo));
  MapView* map = tab->map();
  const QPointF anchor(100, 100);
  // The place under the pointer before zooming. It must lie under the same pixel afterwards, or
  // the map would slip away beneath the pointer.
  const Location under = map->toMap(anchor);
  // An angle of 120 is one notch of an ordinary wheel, and it takes the zoom from 16 to 16.5.
  QWheelEvent wheel(anchor, map->mapToGlobal(anchor), {}, {0, 120}, Qt::NoButton, {}, Qt::NoScrollPhase,
                    false);
  QApplication::sendEvent(map, &wheel);
  EXPECT_DOUBLE_EQ(map->camera().zoom, 16.5);
  EXPECT_NEAR(map->toScreen(under).x(), anchor.x(), 1e-6);
  EXPECT_NEAR(map->toScreen(under).y(), anchor.y(), 1e-6);
  // Zooming about a point off the middle shifts the centre, so the row no longer stands for the
  // own position.
  EXPECT_EQ(tab->title(), "Send this place");

  // The value is the change in scale: 1.0 doubles it, since 1 + 1 = 2, and a doubling is one zoom
  // level, from 16.5 to 17.5.
  QNativeGestureEvent pinch(Qt::ZoomNativeGesture, QPointingDevice::primaryPointingDevice(), 2, anchor,
                            anchor, map->mapToGlobal(anchor), 1.0, {}, 0);
  QApplication::sendEvent(map, &pinch);
  EXPECT_DOUBLE_EQ(map->camera().zoom, 17.5);
  // Double tap zooms in a step; double tap and drag down zooms by the drag.
  QTest::mouseClick(map, Qt::LeftButton, {}, anchor.toPoint());
  // The manual clock has not moved since the first click, so the two count as a double tap.
  QTest::mouseClick(map, Qt::LeftButton, {}, anchor.toPoint());
  EXPECT_DOUBLE_EQ(map->camera().zoom, 18.0);
  QTest::mouseClick(map, Qt::LeftButton, {}, anchor.toPoint());
  QTest::mousePress(map, Qt::LeftButton, {}, anchor.toPoint());
  // Upwards, the opposite of zooming in: 50 px take half a level off, from 18.0 to 17.5.
  QTest::mouseMove(map, (anchor - QPointF(0, 50)).toPoint());
  QTest::mouseRelease(map, Qt::LeftButton, {}, (anchor - QPointF(0, 50)).toPoint());
  EXPECT_DOUBLE_EQ(map->camera().zoom, 17.5);
  // Taps far apart in time are no double tap.
  QTest::mouseClick(map, Qt::LeftButton, {}, anchor.toPoint());
  // One millisecond past the limit, so the second click begins a new tap.
  clk.advance(std::chrono::milliseconds(MapView::kDoubleTapMs + 1));
  QTest::mouseClick(map, Qt::LeftButton, {}, anchor.toPoint());
  EXPECT_DOUBLE_EQ(map->camera().zoom, 17.5);
  // A scale that is not a number has to be dropped. Taken into the zoom, it would spoil every
  // later calculation with the camera.
  QNativeGestureEvent bad(Qt::ZoomNativeGesture, QPointingDevice::primaryPointingDevice(), 2, anchor, anchor,
                          map->mapToGlobal(anchor), std::nan(""), {}, 0);
  QApplication::sendEvent(map, &bad);
  EXPECT_DOUBLE_EQ(map->camera().zoom, 17.5);
}

TEST_F(LocationTabTest, Screens) {
  for (const Brightness b : {Brightness::light, Brightness::dark}) {
    setBrightness(b);
    const QString suffix = b == Brightness::dark ? "dark" : "light";
    auto off = std::make_unique<FakeGeolocation>();
    off->on = false;
    open(std::move(off));
    // The result is not checked: if the tile does not come in time, the picture is taken without
    // it and the test goes on.
    waitUntil([&] {
      processEvents();
      return tileLoaded(TileSource::of(*app), location_tab::kStart, 5);
    });
    processEvents(100ms);
    shot(tab, "location_tab_off_" + suffix);
    // Removed before open replaces the pointer, or the old tab could no longer be reached through
    // it.
    delete tab;

    auto geo = std::make_unique<FakeGeolocation>();
    geo->fix = fixAt(50.8467, 4.3525, 11.6);
    open(std::move(geo));
    // Waits at zoom 16, where the tab shows an own position, and not at the wider zoom of the
    // opening view.
    waitUntil([&] {
      processEvents();
      return tileLoaded(TileSource::of(*app), {50.8467, 4.3525}, 16);
    });
    processEvents(100ms);
    shot(tab, "location_tab_mine_" + suffix);
    delete tab;

    lk::Message m;
    m.kind = "location";
    m.meta = "50.846700,4.352500";
    // Over the map the bubble's time is white, on the card's chip.
    auto* time = new QLabel("12:30");
    time->setStyleSheet("color: white;");
    auto* card = show(new LocationCard(*app, m, time), {LocationCard::kWidth, LocationCard::kHeight});
    // The card draws its map at zoom 15, so that is the level whose tile has to be there.
    waitUntil([&] {
      processEvents();
      return tileLoaded(TileSource::of(*app), {50.8467, 4.3525}, 15);
    });
    processEvents(100ms);
    shot(card, "location_card_" + suffix);
    delete card;
  }
}

}  // namespace
}  // namespace lk::test

#include "location_test.moc"
