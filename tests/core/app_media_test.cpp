// The application state as the kit's media source: the server, the file
// addresses and the pictures of the current client.

#include <QBuffer>
#include <QImage>

#include "core/app_media.h"
#include "core/state_support.h"

namespace lk {
namespace {

// Runs an application state's media source against the test server, first with no client set, then
// with a client for one account and then another. The source is fetched once and kept while the
// client is replaced, so the later checks show that it looks up the client at each call.
class AppMediaTest : public test::StateFixture {};

// Runs the task to its end and gives the code of the ApiException it throws, or -1 if it finishes;
// the bytes are dropped. Other exceptions pass through.
int codeOf(QCoro::Task<QByteArray> task) {
  try {
    test::run(std::move(task));
  } catch (const ApiException& e) {
    return e.code();
  }
  return -1;
}

TEST_F(AppMediaTest, NoClientGivesNoAddressesAndRefusesPictures) {
  AppState& app = make();
  MediaSource* media = app_media::of(app);
  EXPECT_EQ(app_media::of(app), media);  // one per state
  EXPECT_TRUE(media->server().isEmpty());
  EXPECT_TRUE(media->fileUrl(7).isEmpty());
  // 0 means the call threw, since a finished task would give -1.
  EXPECT_EQ(codeOf(media->picture(7)), 0);
  EXPECT_TRUE(server.requests("GET", QStringLiteral("/api/v1/files/{id}")).isEmpty());
}

TEST_F(AppMediaTest, PicturesOfTheCurrentClientCarryItsBearer) {
  QByteArray png;
  {
    QImage img(8, 8, QImage::Format_RGB32);
    img.fill(Qt::red);
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    img.save(&buffer, "PNG");
  }
  server.route("GET", QStringLiteral("/api/v1/files/{id}"), [&](const test::Request& r) {
    if (r.token != alice->token) return test::Response::error(401, QStringLiteral("unauthorized"));
    if (r.intParam(QStringLiteral("id")) != 7) return test::Response::error(404, QStringLiteral("not found"));
    return test::Response::raw(200, png, "image/png");
  });
  AppState& app = make();
  app.api = std::make_shared<Api>(server.url(), alice->token);
  MediaSource* media = app_media::of(app);
  EXPECT_EQ(media->server(), app.api->address());
  EXPECT_EQ(media->fileUrl(7), app.api->fileUrl(7));
  EXPECT_EQ(test::run(media->picture(7)), png);
  EXPECT_EQ(codeOf(media->picture(8)), 404);
  // Another account's client is asked from then on.
  app.api = std::make_shared<Api>(server.url(), bob->token);
  EXPECT_EQ(codeOf(media->picture(7)), 401);
  // Pictures 7 and 8 for alice, then 7 again for bob: the repeat reached the server too.
  EXPECT_EQ(server.requests("GET", QStringLiteral("/api/v1/files/{id}")).size(), 3);
}

}  // namespace
}  // namespace lk
