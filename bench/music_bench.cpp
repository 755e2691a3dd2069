// Music library: decoding and taking a large library against JSON parsing
// alone, the tag reader against one copy of its picture, tags of a huge file
// against a small one, and a player tick with ten cards of seven tracks shown.
// The music page with 5,000 library tracks from the test server: a search
// keystroke next to a plain loop doing the same lower-case tests and copying
// the matches (the ratio is a counter), the list scrolled 3 px a frame, and a
// position tick with the player open and discs in three headers (the discs'
// paints per tick and the backdrop's new blurs are counters).

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include <qcoro/qcorotask.h>

#include "bench_main.h"
#include "bench_state.h"
#include "common/test_support.h"
#include "core/api.h"
#include "core/state.h"
#include "kit/sheet.h"
#include "kit/virtual_list.h"
#include "media/voice.h"
#include "music/audio_card.h"
#include "music/mini_player.h"
#include "music/music.h"
#include "music/music_page.h"
#include "music/player_page.h"
#include "server/music_routes.h"
#include "server/send_routes.h"
#include "server/test_server.h"

using namespace lk;

namespace {

// The first benchmarks work on generated bytes: a library document for MusicStore, and ID3 tags
// for the reader and for files on disk. BM_PositionTick builds its own window of cards and counts
// row repaints. The page benchmarks at the end share one PageWorld, a signed-in app with a music
// page over a test server, created on first use and deleted by the callback that main() passes on.
// As that page is shared, each of them has to undo the query, widgets or playback it leaves
// behind.
constexpr int kTracks = 5000;
constexpr int kAlbums = 200;

QByteArray library() {
  QJsonArray tracks, albums;
  for (int i = 1; i <= kTracks; ++i) {
    tracks.append(QJsonObject{{"id", i},
                              {"file", QJsonObject{{"id", 10'000 + i},
                                                   {"size", 4'000'000 + i},
                                                   {"name", QString("%1 Song.mp3").arg(i)},
                                                   {"mime", "audio/mpeg"}}},
                              {"title", QString("Song number %1").arg(i)},
                              {"artist", QString("Artist %1").arg(i % 97)},
                              {"duration", 180'000 + i},
                              {"added", qint64(1'700'000'000'000) + i}});
  }
  for (int a = 1; a <= kAlbums; ++a) {
    // Album a takes 25 consecutive ids from a * 25 % 5000 + 1: album 1 has 26..50, and album 200
    // wraps round to 1..25. With 200 albums, each track is in exactly one.
    QJsonArray ids;
    for (int i = 0; i < 25; ++i)
      ids.append((a * 25 + i) % kTracks + 1);
    albums.append(QJsonObject{
        {"id", a}, {"name", QString("Album %1").arg(a)}, {"cover_file", QJsonValue()}, {"track_ids", ids}});
  }
  return QJsonDocument(QJsonObject{{"tracks", tracks}, {"albums", albums}}).toJson(QJsonDocument::Compact);
}

// The least a MusicStore can be given: no Api, an empty account key, blank tags and zero audio
// length. The tag table is real and keeps its contents between calls.
struct Owner : MusicStore::Owner {
  std::shared_ptr<Api> api() const override { return nullptr; }
  QString accountKey() const override { return {}; }
  qint64 myId() const override { return 1; }
  QHash<qint64, TrackInfo>& libraryTags() override { return tags; }
  TrackInfo infoOf(const Message&) const override { return {}; }
  QCoro::Task<qint64> audioLength(QString) override { co_return 0; }
  QHash<qint64, TrackInfo> tags;
};

void BM_LibraryParseOnly(benchmark::State& state) {
  const QByteArray bytes = library();
  for (auto _ : state)
    benchmark::DoNotOptimize(QJsonDocument::fromJson(bytes).object());
}
BENCHMARK(BM_LibraryParseOnly)->Unit(benchmark::kMillisecond);

void BM_LibraryParseAndTake(benchmark::State& state) {
  const QByteArray bytes = library();
  // Declared before the store, so that it outlives the object built on it.
  Owner owner;
  MusicStore store(owner);
  // The same store takes the same library each time, so from the second pass on it replaces
  // contents it already has.
  for (auto _ : state)
    store.take(QJsonDocument::fromJson(bytes).object());
  state.counters["tracks"] = double(store.tracks().size());
}
BENCHMARK(BM_LibraryParseAndTake)->Unit(benchmark::kMillisecond);

// An 8 MiB tag whose APIC holds a JPEG of 4 MiB - 1 bytes.
QByteArray bigTag() {
  QByteArray picture(4 * 1024 * 1024 - 1, 'j');
  // FF D8 is the marker that opens a JPEG; the rest of the picture is filler.
  picture[0] = char(0xFF);
  picture[1] = char(0xD8);
  QByteArray tag = test::id3Tag("Title", "Artist", picture);
  // ID3 allows zero bytes as padding after the last frame; they bring the whole tag to 8 MiB.
  tag.append(QByteArray(8 * 1024 * 1024 - tag.size(), '\0'));
  // An ID3 header's size field does not count the 10 bytes of the header itself.
  const quint32 size = quint32(tag.size() - 10);
  // The size is stored as four bytes of 7 bits each, highest first, with the top bit clear. Here
  // 8,388,598 becomes 03 7F 7F 76. It must be rewritten because the padding was added after
  // id3Tag() had made the header.
  for (int i = 0; i < 4; ++i)
    tag[6 + i] = char((size >> (21 - 7 * i)) & 0x7F);
  return tag;
}

void BM_ReadId3BigPicture(benchmark::State& state) {
  const QByteArray tag = bigTag();
  for (auto _ : state) {
    const std::optional<TrackInfo> info = track_info::readId3(tag);
    // Marks the run as an error if the reader returns no picture, so a quick failure cannot pass
    // for a good time.
    if (!info || !info->picture) state.SkipWithError("no picture");
    benchmark::DoNotOptimize(info);
  }
}
BENCHMARK(BM_ReadId3BigPicture)->Unit(benchmark::kMicrosecond);

void BM_CopyPictureOnce(benchmark::State& state) {
  const QByteArray tag = bigTag();
  // The slice is as long as the embedded picture. The cost of the copy depends on that length, so
  // the exact starting offset matters little.
  const QByteArrayView picture = QByteArrayView(tag).sliced(40, 4 * 1024 * 1024 - 1);
  for (auto _ : state)
    benchmark::DoNotOptimize(picture.toByteArray());
}
BENCHMARK(BM_CopyPictureOnce)->Unit(benchmark::kMicrosecond);

void BM_TagsOf(benchmark::State& state) {
  QTemporaryDir dir;
  const QString path = dir.filePath("t.mp3");
  {
    // The enclosing block closes the file, which flushes it, before the tags are read through the
    // path.
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(test::id3Tag("Title", "Artist"));
    // Grows the file to the requested size without writing the content, so the 1 GiB case needs no
    // gigabyte of writes.
    f.resize(state.range(0));
  }
  for (auto _ : state)
    benchmark::DoNotOptimize(QCoro::waitFor(MusicStore::_tagsOf(path)));
}
BENCHMARK(BM_TagsOf)->Arg(2048)->Arg(qint64(1) << 30)->Unit(benchmark::kMicrosecond);

// Ten cards of seven tracks in a window, one track current and paused; each
// iteration is one player notification and the repaint it causes.
void BM_PositionTick(benchmark::State& state) {
  // Arg 0 leaves the window empty and so gives the cost of the notification without cards; Arg 1
  // adds all ten.
  const bool cards = state.range(0) != 0;
  QTemporaryDir dir;
  std::unique_ptr<AppState> app = offlineState(dir.path());
  const QString wav = dir.filePath("current.wav");
  {
    QFile f(wav);
    f.open(QIODevice::WriteOnly);
    f.write(test::toneWav(60'000));
  }
  QWidget window;
  window.resize(420, 800);
  auto* layout = new QVBoxLayout(&window);
  QList<Message> all;
  for (int c = 0; c < 10; ++c) {
    QList<Message> run;
    for (int i = 0; i < 7; ++i) {
      Message m;
      m.id = 100 + c * 10 + i;
      m.chatId = 5;
      m.kind = "file";
      m.duration = 180'000;
      m.file = FileRef{};
      m.file->id = m.id;
      m.file->name = QString("%1 Artist - Song %2.mp3").arg(i + 1).arg(m.id);
      m.file->size = 4'000'000;
      run.append(m);
    }
    if (c == 0) {
      // The third message of the first card becomes a local recording: its server file is dropped
      // and audioPath names the WAV. This has to happen before the run is appended and the card
      // built, since both take the changed message.
      run[2].file.reset();
      run[2].fileName = "current.wav";
      run[2].audioPath = wav;
    }
    all += run;
    if (cards) layout->addWidget(new AudioAlbumCard(*app, Chat{}, run, false, 560, {}, &window));
  }
  window.show();
  // all[2] is the message that was given the local WAV. It is started for real, then paused, so
  // that the later ticks come from the loop and not from a running player.
  QCoro::waitFor(app->voice().toggle(all[2]));
  test::waitUntil([&] { return app->voice().playing(); }, std::chrono::seconds(10));
  QCoro::waitFor(app->voice().pause());
  // Lets repaints caused by starting and pausing finish before the counter is attached.
  test::processEvents(std::chrono::milliseconds(50));

  int painted = 0;
  struct Counter : QObject {
    int* n;
    explicit Counter(int* n) : n(n) {}
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() == QEvent::Paint) ++*n;
      // The event is passed on, so the rows still paint.
      return false;
    }
  } counter(&painted);
  for (TrackRow* row : window.findChildren<TrackRow*>())
    row->installEventFilter(&counter);
  for (auto _ : state) {
    Q_EMIT app->voice().changed();
    QCoreApplication::processEvents();
  }
  state.counters["rows_painted_per_tick"] = double(painted) / double(state.iterations());
  // Playback ends while the temporary directory with its file still exists.
  QCoro::waitFor(app->voice().stop());
}
BENCHMARK(BM_PositionTick)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// --- the pages ---

constexpr int kBaselineRuns = 30;

// The index arithmetic in PageWorld uses 16 literally, so the number of words must stay at 16.
const QStringList kWords = {"Harbour", "Gulls", "Low Tide", "Foghorn", "Ropes", "Pier", "Night", "Buoy",
                            "Salt",    "Drift", "Lantern",  "Keel",    "Tern",  "Moor", "Wake",  "Swell"};

struct PageWorld {
  PageWorld() {
    auto& alice = server.store().addUser("alice", "pw", "Alice");
    server.installFileRoutes();
    auto sending = test::installSendRoutes(server);
    music = test::installMusicRoutes(server, sending);
    // The one track with real audio, a 60 s tone; the others get 64 filler bytes and are there
    // only to be listed.
    const int tone = server.store().addFile(test::toneWav(60'000), "tone.wav", "audio/wav", alice.id).id;
    music->addTrack(server.store(), alice.id, tone, "Tone", "Band", 60'000);
    // Starts at 1 because the tone already counts as one of the 5,000.
    for (int i = 1; i < kTracks; ++i) {
      const int f = server.store().addFile(QByteArray(64, 'a'), "t.mp3", "audio/mpeg", alice.id).id;
      // The title steps through the words quickly, the artist once every 16 tracks: i = 35 gives
      // "Foghorn 35" by "Low Tide Band".
      music->addTrack(server.store(), alice.id, f, kWords[i % 16] + QStringLiteral(" %1").arg(i),
                      kWords[(i / 16) % 16] + QStringLiteral(" Band"), 180'000 + i);
    }
    app = std::make_unique<lk::AppState>(std::make_unique<lk::SecretStore>(nullptr, dir.path()),
                                         std::make_unique<lk::Prefs>(dir.path() + "/prefs.json"));
    lk::Account account;
    account.server = server.url();
    account.token = alice.token;
    account.user.id = alice.id;
    account.user.displayName = "Alice";
    app->account = account;
    app->api = std::make_shared<lk::Api>(account.server, account.token);
    app->users.insert(alice.id, account.user);
    // The library is loaded to the end before the page is created, so the page starts with the
    // tracks in place.
    test::run(app->music().load());
    window.resize(420, 760);
    page = new lk::MusicPage(*app, &window);
    page->setGeometry(window.rect());
    window.show();
    test::processEvents();
  }

  QTemporaryDir dir;
  test::TestServer server;
  std::shared_ptr<test::MusicData> music;
  std::unique_ptr<lk::AppState> app;
  // Declared after the app, so the window and the page it owns are destroyed first, while the app
  // state they use still exists.
  QWidget window;
  lk::MusicPage* page = nullptr;
};

// Kept as a raw pointer and not as a static object, because its widgets must be gone before the
// QApplication is; static destruction would come too late.
PageWorld* g_pages = nullptr;
PageWorld* pageWorld() {
  if (!g_pages) g_pages = new PageWorld;
  return g_pages;
}

// The plain loop: lower-case tests over the library and a copy of the matches.
qsizetype plainSearch(const QList<lk::MusicTrack>& tracks, const QString& query) {
  // The query is lowered once, the fields of each track on every call. An empty query matches all
  // tracks.
  const QString q = query.toLower();
  QList<lk::MusicTrack> out;
  for (const lk::MusicTrack& t : tracks)
    if (t.title.toLower().contains(q) || t.artist.toLower().contains(q)) out.append(t);
  benchmark::DoNotOptimize(out.data());
  return out.size();
}

void BM_PageSearchKeystroke(benchmark::State& state) {
  PageWorld* w = pageWorld();
  // Growing prefixes imitate typing, with a jump from "harbo" to "l" that widens the result again.
  const QStringList queries = {"ha", "har", "harb", "harbo", "l", "lo", "low"};
  QElapsedTimer baseline;
  baseline.start();
  for (int i = 0; i < kBaselineRuns; ++i)
    plainSearch(w->app->music().tracks(), queries[i % queries.size()]);
  const double plainNs = double(baseline.nsecsElapsed()) / kBaselineRuns;
  int i = 0;
  for (auto _ : state) {
    w->page->setQuery(queries[i++ % queries.size()]);
    benchmark::DoNotOptimize(w->page->listed().size());
  }
  // The ratio needs both times inside this function, so the page is timed by hand over the same 30
  // queries as the plain loop. Thirty runs over seven queries favour the first two slightly, but
  // equally on both sides.
  QElapsedTimer again;
  again.start();
  for (int k = 0; k < kBaselineRuns; ++k)
    w->page->setQuery(queries[k % queries.size()]);
  const double pageNs = double(again.nsecsElapsed()) / kBaselineRuns;
  state.counters["plain_us"] = plainNs / 1000;
  state.counters["ratio"] = pageNs / plainNs;
  // The next benchmark uses the same page, so the filter is cleared.
  w->page->setQuery({});
}
BENCHMARK(BM_PageSearchKeystroke)->Unit(benchmark::kMicrosecond);

void BM_PageScroll3px(benchmark::State& state) {
  PageWorld* w = pageWorld();
  w->page->setQuery({});
  test::processEvents();
  lk::VirtualList* list = w->page->list();
  double offset = 0;
  for (auto _ : state) {
    offset += 3;
    // Past the end the list jumps back to the top, so any number of iterations keeps scrolling.
    if (offset > list->maxOffset()) offset = 0;
    list->setOffset(offset);
    // repaint() paints before it returns, while update() would only queue the work and leave it
    // out of the timing.
    list->viewport()->repaint();
  }
  state.counters["realised"] = list->realisedCount();
}
BENCHMARK(BM_PageScroll3px)->Unit(benchmark::kMillisecond);

void BM_PlayerPositionTick(benchmark::State& state) {
  PageWorld* w = pageWorld();
  lk::VoicePlayback& voice = w->app->voice();
  const QList<lk::Message> queue = {w->app->music().asMessage(w->app->music().tracks().first())};
  test::run(voice.playTrack(queue, queue.first()));
  // The player has to exist before the loop, which emits its signal directly.
  test::waitUntil([&] { return !voice.loading() && voice.player(); }, std::chrono::seconds(20));
  test::run(voice.pause());
  // Arg 0: nothing open over the page, for reference; 1: the player and three discs.
  const bool open = state.range(0) == 1;
  QList<lk::NowPlayingDisc*> discs;
  // Even the reference run makes one disc, hidden below, because the paint counter reads
  // discs.first() in both cases.
  for (int i = 0; i < (open ? 3 : 1); ++i) {
    auto* d = new lk::NowPlayingDisc(*w->app, 44, 8, &w->window);
    d->move(10 + 60 * i, 10);
    d->show();
    discs.append(d);
  }
  if (open) {
    // The task is started without being awaited; the wait that follows ends when the player view
    // is in the window.
    lk::detached(lk::showPlayer(w->page, *w->app));
    test::waitUntil([&] { return w->window.findChild<lk::PlayerView*>() != nullptr; });
  } else {
    discs.first()->hide();
  }
  test::processEvents(std::chrono::milliseconds(400));
  auto* player = w->window.findChild<lk::PlayerView*>();
  // Blurs and paints made while opening are noted here and subtracted later. -1 stands for no
  // player view, and new_blurs reports -1 in that case too.
  const int blurs = player ? player->blurs() : -1;
  int paints = discs.first()->paints();
  qint64 ms = 1000;
  for (auto _ : state) {
    // The added 1,000 feeds into the next pass, so the position moves by 1,250 ms: 2,250, 3,500
    // and on to 58,500, then 1,750. It stays within 1,000..58,999.
    ms = 1000 + (ms + 250) % 58'000;  // inside the 60 s track
    Q_EMIT voice.player()->positionChanged(ms);
    QCoreApplication::processEvents();
  }
  // A check as much as a measure: it shows whether playback took over the emitted positions.
  state.counters["position_s"] = double(voice.position()) / 1000;
  state.counters["disc_paints_per_tick"] =
      double(discs.first()->paints() - paints) / double(state.iterations());
  state.counters["new_blurs"] = player ? player->blurs() - blurs : -1;
  if (player) lk::sheet::close(player);
  // The discs are children of the shared window, which lives on, so they have to be deleted here.
  qDeleteAll(discs);
  test::run(voice.stop());
  // Gives the closing sheet and the stopped playback time to finish before the window is used
  // again.
  test::processEvents(std::chrono::milliseconds(400));
}
BENCHMARK(BM_PlayerPositionTick)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // If a filter leaves out the page benchmarks, g_pages is still null and the delete does nothing.
  return runWidgetBenchmarks(argc, argv, [] { delete g_pages; });
}
