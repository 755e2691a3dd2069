// Keeping a chat's audio file in the music library: the request, the answer
// taken in, and a file the library already has.

#include <gtest/gtest.h>

#include <QJsonArray>

#include "core/chat_support.h"
#include "music/music.h"

namespace lk::test {
namespace {

// Stands in for the library's server side: each POST is counted, its track is added to a list kept
// in the fixture, and the whole list is sent back. The count lets a test tell an answer from
// memory from a second request.
class MusicKeepTest : public ChatFixture {
 protected:
  void SetUp() override {
    ChatFixture::SetUp();
    server.routeAuthed("POST", "/api/v1/music/tracks", [this](const Request& r, User&) {
      // Counted before the id is formed, so the first track gets 71.
      ++posts;
      const QJsonObject b = r.object();
      tracks.append(QJsonObject{{"id", 70 + posts},
                                {"file_id", b.value("file_id")},
                                {"title", b.value("title")},
                                {"artist", b.value("artist")},
                                {"duration", b.value("duration")}});
      return Response::json(QJsonObject{{"tracks", tracks}, {"albums", QJsonArray()}});
    });
  }
  // Only the file id and name vary; the message id is always 9, so it cannot tell two calls apart.
  static lk::Message audio(qint64 fileId, const QString& name) {
    lk::Message m = message(9, 1, 0, 2);
    m.kind = "file";
    m.duration = 184'000;
    lk::FileRef f;
    f.id = fileId;
    f.name = name;
    f.mime = "audio/mpeg";
    m.file = f;
    return m;
  }

  QJsonArray tracks;
  int posts = 0;
};

TEST_F(MusicKeepTest, PostsTheTrackOnceAndAnswersItAfter) {
  MusicStore& music = app->music();
  EXPECT_FALSE(music.loaded());
  const std::optional<MusicTrack> kept = run(music.keep(audio(41, "Low Tide - Harbour Song.mp3")));
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->fileId, 41);
  ASSERT_EQ(posts, 1);
  const QJsonObject body = server.requests("POST", "/api/v1/music/tracks").first().object();
  EXPECT_EQ(body.value("file_id").toInt(), 41);
  EXPECT_EQ(body.value("duration").toInteger(), 184'000);
  EXPECT_FALSE(body.value("title").toString().isEmpty());
  // No separate load was made: the answer to the POST carries the whole library and fills the
  // store.
  EXPECT_TRUE(music.loaded());
  EXPECT_EQ(music.tracks().size(), 1);

  // The library has that file now: no second request.
  EXPECT_EQ(run(music.keep(audio(41, "again.mp3")))->id, kept->id);
  EXPECT_EQ(posts, 1);

  // No file: nothing.
  lk::Message text = message(10, 1, 0, 2);
  EXPECT_FALSE(run(music.keep(text)).has_value());
  EXPECT_EQ(posts, 1);
}

TEST_F(MusicKeepTest, RefusalsReachTheCaller) {
  server.fault("/api/v1/music/tracks", Response::error(500, "library is full"));
  // A refusal throws, while an empty result means there was no file to keep; callers must handle
  // both.
  EXPECT_THROW(run(app->music().keep(audio(42, "b.mp3"))), ApiException);
  EXPECT_TRUE(app->music().tracks().isEmpty());
}

}  // namespace
}  // namespace lk::test
