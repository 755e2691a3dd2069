// The chat info screen of a group of 5,000 members with 10,000 shared photos
// and videos, against the test server on a thread of its own, so the CPU
// column is the UI thread's work alone:
//  - the screen made, its two answers ("/chats/<id>" with the members and the
//    media tab) taken in and its first frame painted, next to parsing the same
//    two answers into their models;
//  - frames scrolled 3 px apart through the member rows and through the
//    picture grid, each rendered into an image (a window repaint draws
//    nothing offscreen): median, p99 and slowest frame;
//  - the pictures fetched and decoded on the way, against the tiles that came
//    within a screen of the view.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPainter>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <time.h>
#include <unistd.h>

#include "base/prefs.h"
#include "base/secrets.h"
#include "common/test_support.h"
#include "communities/secret.h"
#include "core/api.h"
#include "core/state.h"
#include "kit/theme.h"
#include "ratio_reporter.h"
#include "server/chat_info_routes.h"
#include "server/chat_routes.h"
#include "server/search_routes.h"
#include "server/test_server.h"
#include "server_thread.h"
#include "settings/chat_info.h"
#include "settings/profile.h"

namespace {

constexpr int kMembers = 5'000;
constexpr int kMedia = 10'000;
constexpr int kWidth = 600;
constexpr int kHeight = 900;
constexpr int kStep = 3;
constexpr int kPictures = 6;

// Keeps the window from painting itself on the event loop's update requests:
// every frame is painted once, into the image.
struct NoScreenPaint : QObject {
  bool eventFilter(QObject*, QEvent* event) override { return event->type() == QEvent::UpdateRequest; }
};

// The file ids asked of the server so far.
std::set<qint64> fetchedFiles(ServerThread& server) {
  std::set<qint64> out;
  server.on([&out](lk::test::TestServer& s) {
    static const QRegularExpression kFile(QStringLiteral("^/api/v1/files/(\\d+)$"));
    for (const lk::test::Request& r : s.log()) {
      const QRegularExpressionMatch m = kFile.match(r.path);
      if (r.method == "GET" && m.hasMatch()) out.insert(m.captured(1).toLongLong());
    }
  });
  return out;
}

// Sleeps in the event loop until pred() holds or the time runs out; returns
// pred(). The tests' waitUntil polls, which would count its spinning as the
// UI thread's work.
bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  QElapsedTimer elapsed;
  elapsed.start();
  QTimer wake;
  wake.start(50);
  while (!pred() && elapsed.elapsed() < timeout.count())
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  return pred();
}

qint64 threadCpuNs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return qint64(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Lets the event loop run for a while without spinning.
void idle(std::chrono::milliseconds time) {
  waitFor([] { return false; }, time);
}

// Camera-sized pictures, each a little different, as JPEG.
QList<QByteArray> pictures() {
  QList<QByteArray> out;
  for (int i = 0; i < kPictures; ++i) {
    QImage image(1280, 960, QImage::Format_RGB32);
    image.fill(QColor::fromHsv(i * 50, 120, 200));
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    for (int k = 0; k < 12; ++k) {
      p.setBrush(QColor::fromHsv((i * 50 + k * 30) % 360, 200, 230));
      p.drawEllipse(QPoint(100 + k * 97, 200 + (k * 131) % 600), 90, 60);
    }
    p.end();
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 85);
    out.append(jpeg);
  }
  return out;
}

struct World {
  NoScreenPaint noScreenPaint;
  QTemporaryDir dir;
  ServerThread server;
  std::unique_ptr<lk::AppState> app;
  lk::ThemeController themes;
  std::unique_ptr<QWidget> root;
  lk::ChatInfoScreen* screen = nullptr;
  QImage frame{kWidth, kHeight, QImage::Format_ARGB32_Premultiplied};
  int chatId = 0;
  QByteArray detailsBytes;
  QByteArray mediaBytes;

  World() {
    const QList<QByteArray> photos = pictures();
    lk::test::User me;
    server.on([&](lk::test::TestServer& s) {
      lk::test::installChatRoutes(s);
      lk::test::installChatInfoRoutes(s, lk::test::installSearchRoutes(s));
      s.installFileRoutes();
      me = s.store().addUser("owner", "secret", "Olive Owner");
      chatId = lk::test::crowdGroup(s.store(), me.id, kMembers, kMedia, photos);
    });
    app = std::make_unique<lk::AppState>(std::make_unique<lk::SecretStore>(nullptr, dir.path()),
                                         std::make_unique<lk::Prefs>(dir.path() + "/prefs.json"));
    lk::Account account;
    account.server = server.url();
    account.token = me.token;
    account.user = lk::User::fromJson(me.toJson());
    account.serverName = "Bench";
    app->account = account;
    app->api = std::make_shared<lk::Api>(account.server, account.token);
    app->users.insert(account.user.id, account.user);
    lk::test::run(app->secrets().load());
    lk::test::run(app->refreshChats(), std::chrono::seconds(60));
    detailsBytes = fetch(QStringLiteral("/chats/%1").arg(chatId));
    mediaBytes = fetch(QStringLiteral("/chats/%1/media?kind=media").arg(chatId));

    root = std::make_unique<QWidget>();
    root->resize(kWidth, kHeight);
    themes.setThemes(lk::theme::buildTheme(lk::Brightness::light, 0, 0),
                     lk::theme::buildTheme(lk::Brightness::dark, 0, 0));
    themes.setMode(lk::ThemeMode::dark);
    themes.attach(root.get());
    root->installEventFilter(&noScreenPaint);
    root->show();
    QApplication::processEvents();
  }

  // The raw answer to a GET of the API.
  QByteArray fetch(const QString& path) {
    QNetworkAccessManager net;
    QNetworkRequest req(QUrl(server.url() + QStringLiteral("/api/v1") + path));
    const auto headers = app->api->authHeaders();
    for (auto it = headers.cbegin(); it != headers.cend(); ++it)
      req.setRawHeader(it.key(), it.value());
    QNetworkReply* reply = net.get(req);
    lk::test::waitUntil([reply] { return reply->isFinished(); }, std::chrono::seconds(60));
    const QByteArray bytes = reply->readAll();
    delete reply;
    return bytes;
  }

  bool loaded() const {
    return screen && screen->members().size() == kMembers + 1 && screen->sharedMedia() &&
           screen->sharedMedia()->isLoaded(lk::profile::ProfileKind::media);
  }

  // A new screen, its answers in and its first frame painted; false when they do not come.
  bool open() {
    close();
    screen = new lk::ChatInfoScreen(*app, chatId, root.get());
    screen->setGeometry(root->rect());
    screen->show();
    if (!waitFor([this] { return loaded(); }, std::chrono::seconds(60))) return false;
    paint();
    return true;
  }
  void close() {
    delete screen;
    screen = nullptr;
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  void paint() {
    QPainter p(&frame);
    root->render(&p);
  }
  // The list around the body; a page rebuilt a moment ago may still hold an old one.
  QScrollArea* area() const {
    for (QWidget* w = screen->body(); w; w = w->parentWidget())
      if (auto* found = qobject_cast<QScrollArea*>(w)) return found;
    return nullptr;
  }
  QScrollBar* bar() const { return area()->verticalScrollBar(); }
  QWidget* content() const { return area()->widget(); }
  int viewHeight() const { return area()->viewport()->height(); }
  // Where a child of the screen's list starts and ends in the list's coordinates.
  std::pair<int, int> span(const char* name) const {
    auto* w = screen->body()->findChild<QWidget*>(QString::fromLatin1(name));
    if (!w) return {0, 0};
    const int top = w->mapTo(content(), QPoint(0, 0)).y();
    return {top, top + w->height()};
  }
};

std::unique_ptr<World> shared;

World& world() {
  if (!shared) shared = std::make_unique<World>();
  return *shared;
}

// The picture files within a screen of the view while it stood anywhere from
// `lowest` to `highest`: member avatars and grid tiles.
std::set<qint64> nearFiles(World& w, int lowest, int highest) {
  const int from = lowest - w.viewHeight();
  const int to = highest + 2 * w.viewHeight();
  std::set<qint64> out;
  auto near = [&](int top, int height) { return top + height > from && top < to; };
  const auto [members, membersEnd] = w.span("memberColumn");
  const QList<lk::Member>& list = w.screen->members();
  for (int i = 0; i < list.size(); ++i) {
    const int y = members + i * lk::chat_info::kMemberRow;
    if (list[i].user.avatarFile && near(y, lk::chat_info::kMemberRow)) out.insert(*list[i].user.avatarFile);
  }
  const auto [grid, gridEnd] = w.span("mediaGrid");
  if (gridEnd > grid) {
    auto* view = w.screen->body()->findChild<QWidget*>(QStringLiteral("mediaGrid"));
    const int side = (view->width() - 2 * lk::profile::kGridGap) / lk::profile::kGridColumns;
    const QList<lk::Message> items = w.screen->sharedMedia()->loaded(lk::profile::ProfileKind::media);
    for (int i = 0; i < items.size(); ++i) {
      const int y = grid + (i / lk::profile::kGridColumns) * (side + lk::profile::kGridGap);
      if (items[i].file && items[i].file->isImage() && near(y, side)) out.insert(items[i].file->id);
    }
  }
  return out;
}

// The decoded tiles now on the grid, by file id.
void noteDecoded(World& w, std::set<qint64>& decoded) {
  for (auto* tile : w.screen->sharedMedia()->findChildren<lk::MediaTile*>(QStringLiteral("mediaTile")))
    if (!tile->picture().isNull()) decoded.insert(tile->file().id);
}

// Counts the pictures fetched and decoded against those within a screen of the
// view; an error when any lies farther.
void countPictures(benchmark::State& state, World& w, const std::set<qint64>& decoded, int lowest,
                   int highest) {
  const std::set<qint64> near = nearFiles(w, lowest, highest);
  const std::set<qint64> fetched = fetchedFiles(w.server);
  int strays = 0;
  for (const std::set<qint64>* seen : {&fetched, &decoded})
    for (qint64 id : *seen)
      strays += near.contains(id) ? 0 : 1;
  state.counters["near_pictures"] = double(near.size());
  state.counters["fetched"] = double(fetched.size());
  state.counters["decoded_tiles"] = double(decoded.size());
  state.counters["scrolled_px"] = double(highest - lowest);
  if (strays > 0) state.SkipWithError("pictures fetched or decoded beyond a screen of the view");
}

// ---- the first frame

void BM_FirstFrame(benchmark::State& state) {
  World& w = world();
  w.close();
  for (auto _ : state) {
    state.PauseTiming();
    w.close();
    w.server.on([](lk::test::TestServer& s) { s.clearLog(); });
    state.ResumeTiming();
    if (!w.open()) {
      state.SkipWithError("the answers did not come");
      return;
    }
  }
  // The last screen stays for the scrolling below; it opened at its top.
  idle(std::chrono::milliseconds(500));
  std::set<qint64> decoded;
  noteDecoded(w, decoded);
  countPictures(state, w, decoded, 0, 0);
  state.counters["answers_kB"] = double(w.detailsBytes.size() + w.mediaBytes.size()) / 1024;
}

// The same two answers parsed into the screen's models, nothing else.
void BM_ParseAnswers(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    const QJsonObject details = QJsonDocument::fromJson(w.detailsBytes).object();
    benchmark::DoNotOptimize(lk::models::listOf<lk::Member>(details.value(QStringLiteral("members"))));
    benchmark::DoNotOptimize(lk::Chat::fromJson(details.value(QStringLiteral("chat")).toObject()));
    const QJsonDocument media = QJsonDocument::fromJson(w.mediaBytes);
    benchmark::DoNotOptimize(lk::models::listOf<lk::Message>(media.array()));
  }
}

// ---- scrolling

// Arg 0: through the member rows; 1: through the picture grid.
void BM_ScrollFrame(benchmark::State& state) {
  World& w = world();
  if (!w.screen && !w.open()) {
    state.SkipWithError("the answers did not come");
    return;
  }
  const bool grid = state.range(0) == 1;
  const auto [top, bottom] = w.span(grid ? "mediaGrid" : "memberColumn");
  if (bottom <= top) {
    state.SkipWithError("the list has no such part");
    return;
  }
  // A screen into the part, so that both ends have rows around them.
  QScrollBar* bar = w.bar();
  const int first = top + w.viewHeight();
  const int last = std::min(bottom - 2 * w.viewHeight(), bar->maximum());
  bar->setValue(first);
  QApplication::processEvents();
  w.paint();
  idle(std::chrono::milliseconds(300));
  w.server.on([](lk::test::TestServer& s) { s.clearLog(); });
  std::set<qint64> decoded;
  int highest = first;
  std::vector<qint64> frames;
  std::vector<qint64> cpu;
  QElapsedTimer timer;
  for (auto _ : state) {
    const qint64 cpuStart = threadCpuNs();
    timer.start();
    int next = bar->value() + kStep;
    if (next > last) next = first;
    bar->setValue(next);
    QApplication::processEvents();
    w.paint();
    frames.push_back(timer.nsecsElapsed());
    cpu.push_back(threadCpuNs() - cpuStart);
    state.PauseTiming();
    highest = std::max(highest, next);
    noteDecoded(w, decoded);
    state.ResumeTiming();
  }
  // Wall time of each frame, and the UI thread's own CPU time of it (the
  // machine may be shared).
  for (auto* times : {&frames, &cpu}) {
    const char* kind = times == &frames ? "" : "cpu_";
    std::sort(times->begin(), times->end());
    auto at = [times](double q) {
      return double((*times)[std::min(times->size() - 1, size_t(q * double(times->size())))]) / 1e6;
    };
    state.counters[std::string(kind) + "median_ms"] = at(0.5);
    state.counters[std::string(kind) + "p99_ms"] = at(0.99);
    state.counters[std::string(kind) + "slowest_ms"] = double(times->back()) / 1e6;
  }
  // The last fetches and decodes land, then they are counted.
  idle(std::chrono::milliseconds(1500));
  noteDecoded(w, decoded);
  countPictures(state, w, decoded, first, highest);
}

}  // namespace

BENCHMARK(BM_ParseAnswers)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_FirstFrame)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ScrollFrame)->ArgName("grid")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);

namespace {

// The console report, then the first frame against its floor.
class ChatInfoReporter : public RatioReporter {
 public:
  using RatioReporter::RatioReporter;

  void summary() const {
    std::printf("\n== chat info, %d members, %d media (UI thread CPU, this run)\n", kMembers, kMedia);
    if (has("BM_FirstFrame") && has("BM_ParseAnswers"))
      std::printf("first frame: %.1f ms, %.2fx parsing the two answers (%.1f ms; target <= 2)\n",
                  cpuSeconds("BM_FirstFrame") * 1e3,
                  cpuSeconds("BM_FirstFrame") / cpuSeconds("BM_ParseAnswers"),
                  cpuSeconds("BM_ParseAnswers") * 1e3);
    for (const char* part : {"0", "1"}) {
      const std::string name = std::string("BM_ScrollFrame/grid:") + part;
      if (std::isnan(counter(name + ".median_ms"))) continue;
      std::printf(
          "scroll 3 px through the %s: median %.2f ms (target <= 8), p99 %.2f ms, slowest %.2f ms; "
          "UI thread CPU %.2f / %.2f / %.2f ms\n",
          *part == '0' ? "members" : "grid   ", counter(name + ".median_ms"), counter(name + ".p99_ms"),
          counter(name + ".slowest_ms"), counter(name + ".cpu_median_ms"), counter(name + ".cpu_p99_ms"),
          counter(name + ".cpu_slowest_ms"));
    }
    for (const char* name : {"BM_FirstFrame", "BM_ScrollFrame/grid:0", "BM_ScrollFrame/grid:1"}) {
      const std::string n = name;
      if (std::isnan(counter(n + ".fetched"))) continue;
      std::printf(
          "%-22s pictures: %4.0f fetched, %4.0f tiles decoded, %4.0f within a screen of the view "
          "(over %.0f px)\n",
          name, counter(n + ".fetched"), counter(n + ".decoded_tiles"), counter(n + ".near_pictures"),
          counter(n + ".scrolled_px"));
    }
  }

 protected:
  std::string key(const Run& run) const override {
    return run.run_name.function_name + (run.run_name.args.empty() ? "" : "/" + run.run_name.args);
  }
};

}  // namespace

int main(int argc, char** argv) {
  QStandardPaths::setTestModeEnabled(true);
  QTemporaryDir home;
  qputenv("HOME", home.path().toUtf8());
  qputenv("XDG_DATA_HOME", (home.path() + "/share").toUtf8());
  qputenv("XDG_CACHE_HOME", (home.path() + "/cache").toUtf8());
  qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/lk-no-bus");
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ChatInfoReporter reporter(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular
                                                  : benchmark::ConsoleReporter::OO_Tabular);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.summary();
  benchmark::Shutdown();
  shared.reset();
  return 0;
}
