// The music library store against the test server: answers taken whole or
// refused whole, loading, adding files, album orders, keeping chat tracks
// and the messages made up for the player.

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>

#include "base/errors.h"
#include "media/voice.h"
#include "music/music_support.h"

namespace lk::test {
namespace {

// Gives the top-level object only. An array or text that is not JSON comes out as an empty object,
// so a test that needs an array has to build it itself.
QJsonValue parse(const char* text) {
  return QJsonDocument::fromJson(QByteArray(text)).object();
}

// Ids in the store's order, so that one comparison covers which tracks there are, how many and in
// what order.
QList<qint64> trackIdsOf(const MusicStore& store) {
  QList<qint64> out;
  for (const MusicTrack& t : store.tracks())
    out.append(t.id);
  return out;
}

// Reads a track_ids list out of a request body. A missing key gives an empty list, so it fails the
// comparison instead of stopping the test.
QList<qint64> listOf(const QJsonValue& v) {
  QList<qint64> out;
  for (const QJsonValue& id : v.toArray())
    out.append(id.toInteger());
  return out;
}

class MusicStoreTest : public MusicFixture {};

// Hands answers straight to take(), with no request in between. The good library read first is the
// state that each bad answer must leave as it is.
TEST_F(MusicStoreTest, TakeReadsTheLibraryOrRefusesItWhole) {
  MusicStore& store = app->music();
  // A null list counts as no tracks and not as a wrong shape, and the answer still marks the
  // library as loaded.
  store.take(parse(R"({"tracks": null})"));
  EXPECT_TRUE(store.loaded());
  EXPECT_TRUE(store.tried());
  EXPECT_TRUE(store.tracks().isEmpty());

  // Some loose values are read and not refused: 7.8 and 61.9 lose their fraction, the number 5
  // becomes the artist "5", a missing title becomes empty, and a null date passes.
  store.take(
      parse(R"({"tracks": [{"id": 7.8, "file": {"id": 70, "name": "a.mp3"}, "title": "Sea", "artist": 5,
                                  "duration": 61.9, "added": null},
                                 {"id": 8, "file": {"id": 80}, "duration": -5}],
                       "albums": [{"id": 2, "name": "Best", "cover_file": 80, "track_ids": [8, 99, 7, 8]}]})"));
  ASSERT_EQ(store.tracks().size(), 2);
  const MusicTrack& sea = store.tracks().first();
  EXPECT_EQ(sea.id, 7);
  EXPECT_EQ(sea.duration, 61);
  EXPECT_EQ(sea.artist, "5");
  EXPECT_EQ(store.tracks()[1].duration, 0);  // a negative length counts as none
  EXPECT_EQ(store.tracks()[1].title, "");
  ASSERT_EQ(store.albums().size(), 1);
  EXPECT_EQ(store.albums()[0].coverFile, 80);
  // Unknown ids are skipped, repeated ones repeat.
  QList<qint64> albumOrder;
  for (const MusicTrack& t : store.of(store.albums()[0]))
    albumOrder.append(t.id);
  EXPECT_EQ(albumOrder, (QList<qint64>{8, 7, 8}));
  // take() passes the names on to the player as well. They are filed there under the file id 70,
  // not under the track id 7.
  EXPECT_EQ(app->voice().libraryTags().value(70).title, "Sea");
  EXPECT_EQ(store.byFile(80)->id, 8);
  EXPECT_FALSE(store.byFile(1).has_value());

  // Every wrong shape refuses the whole answer and changes nothing.
  const char* bad[] = {
      R"([])",
      R"({"tracks": {}})",
      R"({"tracks": [5]})",
      R"({"tracks": [{"file": {"id": 1}}]})",
      R"({"tracks": [{"id": "1", "file": {"id": 1}}]})",
      R"({"tracks": [{"id": 1}]})",
      R"({"tracks": [{"id": 1, "file": 3}]})",
      R"({"tracks": [{"id": 1, "file": {"id": 1}, "duration": "61"}]})",
      R"({"tracks": [{"id": 1, "file": {"id": 1}, "added": true}]})",
      R"({"tracks": [{"id": 1e300, "file": {"id": 1}}]})",
      R"({"tracks": [], "albums": [{"id": 1, "track_ids": ["2"]}]})",
      R"({"tracks": [], "albums": [{"id": 1, "track_ids": 2}]})",
      R"({"tracks": [], "albums": [{"name": "x"}]})",
      R"({"tracks": [], "albums": [{"id": 1, "name": 5}]})",
      R"({"tracks": [], "albums": [{"id": 1, "cover_file": "3"}]})",
      R"({"tracks": [{"id": 1, "file": {"id": 1}}], "albums": [null]})",  // no new tracks beside old albums
  };
  // Attached after the good answers, so it counts only signals sent during the refused ones. Zero
  // at the end means that listeners were told of no change.
  QSignalSpy changes(&store, &MusicStore::changed);
  // An album's name has to be text, although a track's artist may be a number. 1e300 is a valid
  // JSON number but far too large for a 64-bit id, so it is refused and not cut down.
  for (const char* text : bad) {
    // parse() would turn the bare [] into an empty object, so an array is wrapped here to reach
    // take() as an array.
    const QJsonValue answer = QJsonDocument::fromJson(QByteArray(text)).isArray()
                                  ? QJsonValue(QJsonDocument::fromJson(QByteArray(text)).array())
                                  : parse(text);
    EXPECT_THROW(store.take(answer), JsonTypeError) << text;
    // New values may be stored only after the whole answer has been read. In the last case the
    // tracks are in order and the error comes as late as the albums.
    EXPECT_EQ(trackIdsOf(store), (QList<qint64>{7, 8})) << text;
    EXPECT_EQ(store.albums().size(), 1) << text;
  }
  EXPECT_EQ(changes.size(), 0);
}

// tried() says that a load has ended, loaded() that one has succeeded. A failed load does not
// throw, so these two flags are how a caller can tell.
TEST_F(MusicStoreTest, LoadFailureAndReset) {
  MusicStore& store = app->music();
  // The 1 limits the fault to a single request, so the next load gets through.
  server.fault("/api/v1/music", Response::error(500, "down"), 1);
  run(store.load());
  EXPECT_TRUE(store.tried());
  EXPECT_FALSE(store.loaded());

  libraryTrack("First");
  run(store.load());
  EXPECT_TRUE(store.loaded());
  ASSERT_EQ(store.tracks().size(), 1);

  // A later failure keeps the library.
  for (const Response& fault : {Response::error(503, "busy"), Response::drop()}) {
    // One fault answers with an error status and the other drops the connection; a library already
    // loaded must outlast both.
    server.fault("/api/v1/music", fault, 1);
    run(store.load());
    EXPECT_TRUE(store.loaded());
    ASSERT_EQ(store.tracks().size(), 1);
  }

  // Read before the reset, which empties the list it comes from.
  const qint64 file = store.tracks().first().file.id;
  run(store.reset());
  EXPECT_FALSE(store.loaded());
  EXPECT_FALSE(store.tried());
  EXPECT_TRUE(store.tracks().isEmpty());
  EXPECT_EQ(store.addTotal(), 0);
  EXPECT_EQ(app->voice().libraryTags().value(file).title, "First");  // the player keeps the names
}

TEST_F(MusicStoreTest, MusicUpdateEventReloads) {
  libraryTrack("Pushed");
  // The event carries no tracks; it only makes the store fetch the library again. The answer comes
  // later, hence the wait for loaded().
  StatePeer::handleEvent(*app, QJsonObject{{"type", "music.update"}});
  ASSERT_TRUE(waitUntil([&] { return app->music().loaded(); }));
  EXPECT_EQ(app->music().tracks().first().title, "Pushed");
  EXPECT_EQ(asked("GET", "/music").size(), 1);
}

TEST_F(MusicStoreTest, AddFilesSortsNumberedNamesAndSkipsOthers) {
  MusicStore& store = app->music();
  struct Case {
    QStringList picked;
    QStringList posted;  // titles, in posting order
    int notAdded;
  };
  // Numbers sort by value, so 10 comes after 2. One name without a number, as in the second case,
  // leaves the files in the order picked. The title keeps its number in "1 c" but loses it in "01
  // Intro".
  const QList<Case> cases = {
      {{"10 b.mp3", "2 a.mp3", "1 c.MP3"}, {"1 c", "2 a", "10 b"}, 0},
      {{"b.mp3", "1 a.mp3"}, {"b", "1 a"}, 0},
      {{"cover.jpg", "01 Intro.mp3"}, {"Intro"}, 1},
  };
  for (const Case& c : cases) {
    // Empties the request log, so that each case counts its own posts only.
    server.clearLog();
    QList<PickedSound> files;
    for (const QString& name : c.picked)
      files.append(picked(name));
    // addFiles() returns how many of the picks were not added, here the picture in the last case.
    EXPECT_EQ(run(store.addFiles(files)), c.notAdded) << c.picked.join(", ").toStdString();
    QStringList titles;
    for (const QJsonObject& b : bodies("POST", "/music/tracks"))
      titles.append(b.value("title").toString());
    EXPECT_EQ(titles, c.posted);
    // One upload for each track posted: the picture is turned away before its bytes are sent.
    EXPECT_EQ(asked("POST", "/files").size(), c.posted.size());
  }
}

TEST_F(MusicStoreTest, AddFilesReadsTagsAndLengthAndReportsProgress) {
  MusicStore& store = app->music();
  QList<std::pair<int, int>> progress;
  // The signal may fire without a step forward, so a pair equal to the last one is dropped. What
  // stays is the run of different counts.
  QObject::connect(&store, &MusicStore::changed, [&] {
    const std::pair<int, int> now{store.addDone(), store.addTotal()};
    if (progress.isEmpty() || progress.last() != now) progress.append(now);
  });
  // Tag and file name disagree on purpose, so that the posted title shows which one wins. The
  // second file is a bare tone and gets its title from its name.
  const QByteArray tagged = id3Tag("Right Title", "Right Artist") + toneWav(200);
  const QList<PickedSound> files = {picked("01 Wrong - Name.mp3", tagged),
                                    picked("02 Tone.wav", toneWav(1500)),
                                    {"03 Elsewhere.mp3", std::nullopt}};
  // A file of the working folder with the name of the pathless pick is never uploaded.
  write("03 Elsewhere.mp3", toneWav(100));
  // The working folder belongs to the whole process, so it is saved and put back afterwards. While
  // it points at dir, a bare name taken as a path would find the file just written.
  const QString working = QDir::currentPath();
  QDir::setCurrent(dir.path());
  EXPECT_EQ(run(store.addFiles(files)), 1);
  QDir::setCurrent(working);
  const QList<QJsonObject> posted = bodies("POST", "/music/tracks");
  ASSERT_EQ(posted.size(), 2);
  EXPECT_EQ(posted[0].value("title").toString(), "Right Title");
  EXPECT_EQ(posted[0].value("artist").toString(), "Right Artist");
  EXPECT_EQ(posted[1].value("title").toString(), "Tone");
  // The length is worked out from the file, in milliseconds, so a small margin is allowed around
  // 1500.
  EXPECT_NEAR(posted[1].value("duration").toDouble(), 1500, 60);
  EXPECT_EQ(asked("POST", "/files").size(), 2);
  // The upload keeps the full file name, number included; only the title is made from the tag.
  EXPECT_EQ(sending->files.begin()->second.name, "01 Wrong - Name.mp3");
  // The pick without a path counts too: it takes the count from {2, 3} to {3, 3}. The closing {0,
  // 0} clears the counter once the batch is over.
  EXPECT_EQ(progress, (QList<std::pair<int, int>>{{0, 3}, {1, 3}, {2, 3}, {3, 3}, {0, 0}}));
  EXPECT_EQ(store.tracks().size(), 2);
}

TEST_F(MusicStoreTest, AddFilesIntoAnAlbumAfterItsTracks) {
  MusicStore& store = app->music();
  const int old1 = libraryTrack("Old 1"), old2 = libraryTrack("Old 2");
  // Sets the id the server gives out next, so that the paths below can name album 4.
  music->nextAlbum = 4;
  music->addAlbum(alice, "Four", {old1, old2});
  run(store.load());
  // The second upload is refused.
  int uploads = 0;
  // Stands in for the usual upload route and numbers the files by attempt: 901 and 903 are stored,
  // while the second attempt is refused. The counter is captured by reference, so the route must
  // not be called once the test body has ended.
  server.routeAuthed("POST", "/api/v1/files", [&](const Request& r, User&) {
    if (++uploads == 2) return Response::error(413, "too large");
    UploadedFile f;
    f.id = 900 + uploads;
    f.name = "x.wav";
    f.mime = "audio/wav";
    f.bytes = r.body;
    sending->files[f.id] = f;
    return Response::json(f.toJson());
  });
  const QList<PickedSound> files = {picked("1 a.wav"), picked("2 b.wav"), picked("3 c.wav")};
  EXPECT_EQ(run(store.addFiles(files, 4)), 1);
  const QList<QJsonObject> patches = bodies("PATCH", "/music/albums/4");
  // The album is changed once for the whole batch, with the complete list: the old tracks first,
  // then the new ones in upload order.
  ASSERT_EQ(patches.size(), 1);
  // The server gives out the track ids, so the new tracks are found by the file ids chosen above.
  const qint64 new1 = store.byFile(901)->id, new3 = store.byFile(903)->id;
  EXPECT_EQ(listOf(patches[0].value("track_ids")), (QList<qint64>{old1, old2, new1, new3}));
  EXPECT_EQ(store.album(4)->trackIds, (QList<qint64>{old1, old2, new1, new3}));

  // Ids the album holds already: the same list is sent again.
  run(store.addToAlbum(4, {old2, old1}));
  ASSERT_EQ(bodies("PATCH", "/music/albums/4").size(), 2);
  // Ids already in the album keep their places, so passing them as old2, old1 does not swap the
  // two.
  EXPECT_EQ(listOf(bodies("PATCH", "/music/albums/4")[1].value("track_ids")),
            (QList<qint64>{old1, old2, new1, new3}));
  // A missing album: nothing.
  run(store.addToAlbum(77, {old1}));
  EXPECT_TRUE(asked("PATCH", "/music/albums/77").isEmpty());
}

// A move changes the local order first and sends it afterwards. While one order is under way only
// the newest later one waits, so the three moves here make two requests.
TEST_F(MusicStoreTest, MovesShowAtOnceAndTravelOneAtATime) {
  MusicStore& store = app->music();
  const int a = libraryTrack("a"), b = libraryTrack("b"), c = libraryTrack("c");
  const int album = music->addAlbum(alice, "Abc", {a, b, c});
  run(store.load());

  // The first order waits at the server while two more moves are made.
  server.fault("/api/v1/music/albums/" + QString::number(album), Response::stall(), 1, "PATCH");
  bool firstDone = false;
  // A coroutine lambda reaches its captures through the lambda object, so the lambda is kept in a
  // variable that lives until the task is done.
  auto first = [&]() -> QCoro::Task<> {
    co_await store.move(album, 0, 99);
    firstDone = true;
  };
  QCoro::Task<> moving = first();
  // 99 lies past the end and counts as the last place, so {a, b, c} becomes {b, c, a}. Nothing has
  // been waited for yet, so this order cannot come from the server.
  EXPECT_EQ(store.album(album)->trackIds, (QList<qint64>{b, c, a}));  // at once
  ASSERT_TRUE(waitUntil([&] { return server.stalledCount() == 1; }));
  // This move and the next return while the first request is still held: they leave their order
  // for the running call to send and do not wait for an answer.
  run(store.move(album, 0, 1));  // [c, b, a], queued
  run(store.move(album, 2, 0));  // [a, c, b], replaces the queued one
  EXPECT_EQ(store.album(album)->trackIds, (QList<qint64>{a, c, b}));
  EXPECT_EQ(asked("PATCH", "/music/albums/" + QString::number(album)).size(), 1);

  // The held answer carries the first order, which is out of date by now. Taking it in must not
  // undo the two moves made since.
  MusicLibrary answered = music->byUser[alice];
  answered.albums[0].insert("track_ids", QJsonArray{b, c, a});
  server.releaseStalled(Response::json(answered.toJson()));
  // The first call ends only after the queued order has been sent too, so both requests can be
  // counted right after it.
  run(std::move(moving));
  EXPECT_TRUE(firstDone);
  const QList<QJsonObject> patches = bodies("PATCH", "/music/albums/" + QString::number(album));
  ASSERT_EQ(patches.size(), 2);
  EXPECT_EQ(listOf(patches[0].value("track_ids")), (QList<qint64>{b, c, a}));
  EXPECT_EQ(listOf(patches[1].value("track_ids")), (QList<qint64>{a, c, b}));
  EXPECT_EQ(store.album(album)->trackIds, (QList<qint64>{a, c, b}));

  // Out of range: nothing.
  run(store.move(album, 3, 0));
  // Only the target is brought into range, as with 99 above. A source that names no track makes
  // the whole move do nothing, so no request is added.
  run(store.move(album, -1, 0));
  EXPECT_EQ(bodies("PATCH", "/music/albums/" + QString::number(album)).size(), 2);

  // A refused order reaches the caller; the local order stays.
  server.fault("/api/v1/music/albums/" + QString::number(album), Response::error(500, "no"), 1, "PATCH");
  EXPECT_THROW(run(store.move(album, 0, 2)), ApiException);
  // The order was {a, c, b}, and moving place 0 to 2 makes it {c, b, a}.
  EXPECT_EQ(store.album(album)->trackIds, (QList<qint64>{c, b, a}));
}

// Each call returns once the store shows its change, so the checks follow directly without
// waiting.
TEST_F(MusicStoreTest, AlbumsAndTracksChange) {
  MusicStore& store = app->music();
  const int t = libraryTrack("Song");
  run(store.load());
  const std::optional<MusicAlbum> made = run(store.createAlbum("Mine", {t}));
  ASSERT_TRUE(made);
  EXPECT_EQ(made->name, "Mine");
  EXPECT_EQ(made->trackIds, (QList<qint64>{t}));
  run(store.renameAlbum(made->id, "Ours"));
  run(store.setCover(made->id, 55));
  EXPECT_EQ(store.album(made->id)->coverFile, 55);
  run(store.setCover(made->id, 0));
  // Zero is only the way to ask for removal; the store then holds no cover id at all, not a 0.
  EXPECT_FALSE(store.album(made->id)->coverFile);
  EXPECT_EQ(bodies("PATCH", "/music/albums/" + QString::number(made->id)).last(),
            (QJsonObject{{"cover_file", 0}}));
  run(store.editTrack(t, "New", "Who"));
  EXPECT_EQ(store.tracks()[0].title, "New");
  // An edit reaches the player's names as well, again under the file id.
  EXPECT_EQ(app->voice().libraryTags().value(store.tracks()[0].file.id).artist, "Who");
  run(store.deleteAlbum(made->id));
  EXPECT_TRUE(store.albums().isEmpty());
  run(store.removeTrack(t));
  EXPECT_TRUE(store.tracks().isEmpty());
  // The track is already gone, so the server refuses the second removal. Unlike load(), this call
  // passes the error on.
  EXPECT_THROW(run(store.removeTrack(t)), ApiException);
}

TEST_F(MusicStoreTest, KeepAndMadeUpMessages) {
  MusicStore& store = app->music();
  const int fileId =
      server.store().addFile(QByteArray(64, 'x'), "Low Tide - Harbour.mp3", "audio/mpeg", bob).id;
  lk::Message m = message(9, 1, 0, bob);
  m.kind = "file";
  m.duration = 184'000;
  m.file = FileRef{};
  m.file->id = fileId;
  m.file->name = "Low Tide - Harbour.mp3";
  m.file->mime = "audio/mpeg";
  // The tag has a title but no artist. The posted track then mixes both sources: the title from
  // the tag and the artist from the file name.
  app->voice().id3Tags().insert(fileId, TrackInfo{"Tagged", "", std::nullopt});

  const std::optional<MusicTrack> kept = run(store.keep(m));
  ASSERT_TRUE(kept);
  const QList<QJsonObject> posted = bodies("POST", "/music/tracks");
  ASSERT_EQ(posted.size(), 1);
  EXPECT_EQ(
      posted[0],
      (QJsonObject{{"file_id", fileId}, {"title", "Tagged"}, {"artist", "Low Tide"}, {"duration", 184'000}}));
  EXPECT_EQ(run(store.keep(m))->id, kept->id);  // kept already: nothing sent
  EXPECT_EQ(asked("POST", "/music/tracks").size(), 1);
  lk::Message text = message(10, 1);
  // A message that is not an audio track gives an empty result and no error.
  EXPECT_FALSE(run(store.keep(text)));
  server.fault("/api/v1/music/tracks", Response::error(500, "library is full"));
  // A new file id is needed here: the old one is kept already, so keep() would return without a
  // request and never meet the fault.
  m.file->id = fileId + 1;
  EXPECT_THROW(run(store.keep(m)), ApiException);

  MusicTrack seven = *kept;
  seven.id = 7;
  seven.added = 1234;
  const lk::Message made = store.asMessage(seven);
  // The id is -1'000'000'000 less the track's id, so 7 gives -1'000'000'007. It rests on the track
  // alone, which is why a second call makes the same id.
  EXPECT_EQ(made.id, -1'000'000'007);
  EXPECT_EQ(made.chatId, 0);
  EXPECT_EQ(made.kind, "file");
  // The sender is the owner of the library, not bob, whose message the track was kept from.
  EXPECT_EQ(made.senderId, alice);
  EXPECT_EQ(made.createdAt, 1234);
  EXPECT_EQ(made.duration, seven.duration);
  EXPECT_EQ(made.file->id, seven.file.id);
  EXPECT_TRUE(track_info::isAudioTrack(made));
  EXPECT_EQ(store.asMessage(seven).id, made.id);
}

TEST_F(MusicStoreTest, TagsOfFilesReadOnlyTheTag) {
  const QString tagged = write("tagged.mp3", id3Tag("T", "A") + toneWav(100));
  EXPECT_EQ(run(MusicStore::_tagsOf(tagged))->title, "T");
  // A file without a tag and a file that does not exist both give an empty result and no error.
  EXPECT_FALSE(run(MusicStore::_tagsOf(write("plain.wav", toneWav(100)))));
  EXPECT_FALSE(run(MusicStore::_tagsOf(dir.filePath("missing.mp3"))));
  // A tag that says it is larger than 8 MiB is not read.
  QByteArray huge = id3Tag("T", "A");
  // An ID3v2 tag states its size in bytes 6 to 9, with seven bits used in each. 04 00 00 01 is 4 ×
  // 2,097,152 + 1 = 8,388,609, one byte over 8 MiB. The file itself stays small, so it is the
  // stated size that gets it refused.
  huge.replace(6, 4, QByteArray("\x04\x00\x00\x01", 4));
  EXPECT_FALSE(run(MusicStore::_tagsOf(write("huge.mp3", huge))));
  // A 1 GB sparse file: only its head is read.
  const QString sparse = write("sparse.mp3", id3Tag("Big", "File"));
  QFile f(sparse);
  ASSERT_TRUE(f.open(QIODevice::ReadWrite));
  // Extends the file to 1,073,741,824 bytes behind the tag without writing them, so the test stays
  // quick.
  ASSERT_TRUE(f.resize(qint64(1) << 30));
  f.close();
  EXPECT_EQ(run(MusicStore::_tagsOf(sparse))->artist, "File");
}

TEST_F(MusicStoreTest, AnswersForAnotherAccountAreDropped) {
  MusicStore& store = app->music();
  libraryTrack("Song");
  server.fault("/api/v1/music", Response::stall(), 1);
  QCoro::Task<> loading = store.load();
  ASSERT_TRUE(waitUntil([&] { return server.stalledCount() == 1; }));
  // The reset falls between the request and its answer. The answer itself is a good one, so the
  // store has to notice that it was asked for before the reset.
  run(store.reset());  // signed out meanwhile
  server.releaseStalled(Response::json(music->byUser[alice].toJson()));
  run(std::move(loading));
  EXPECT_FALSE(store.loaded());
  EXPECT_TRUE(store.tracks().isEmpty());
}

TEST_F(MusicStoreTest, AStoreGoneWhileItsRequestRunsIsLeftAlone) {
  libraryTrack("Song");
  server.fault("/api/v1/music", Response::stall(), 1);
  QCoro::Task<> loading = app->music().load();
  ASSERT_TRUE(waitUntil([&] { return server.stalledCount() == 1; }));
  // Destroys the app, and the store with it, while load() is waiting for its answer. The task must
  // then end without touching the store again; there is nothing left to compare, so reaching the
  // end is the result.
  app.reset();
  server.releaseStalled(Response::json(music->byUser[alice].toJson()));
  run(std::move(loading));
}

}  // namespace
}  // namespace lk::test
