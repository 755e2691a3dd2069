// The user directory, favourites and profile changes against the test server.

#include "core/send_support.h"

using namespace lk;
using namespace lk::test;

namespace {

class DirectoryTest : public SendFixture {};

QList<qint64> userIds(const QList<lk::User>& users) {
  QList<qint64> out;
  for (const lk::User& u : users)
    out.append(u.id);
  return out;
}

TEST_F(DirectoryTest, DirectoryLeavesOutMeAndKeepsKnownUsers) {
  test::User& carol = server.store().addUser("carol", "secret", "Carol");
  AppState& s = signIn();
  sent->favorites.insert({alice->id, bob->id});
  // Bob is already known under a newer name.
  lk::User known = lk::User::fromJson(bob->toJson());
  known.displayName = "Bobby";
  s.users.insert(bob->id, known);
  s.users.remove(carol.id);

  run(s.loadDirectory());
  EXPECT_EQ(server.requests("GET", "/api/v1/users").last().query.toString(), "q=");
  EXPECT_EQ(userIds(s.directory), QList<qint64>({bob->id, carol.id}));
  // The load keeps the name already held for Bob, while his favourite mark has to be set
  // afterwards.
  EXPECT_EQ(s.users[bob->id].displayName, "Bobby");
  EXPECT_TRUE(s.users[bob->id].favorite);
  EXPECT_EQ(s.users[carol.id].displayName, "Carol");
  EXPECT_FALSE(s.users[carol.id].favorite);

  // A failure leaves everything as it was.
  server.fault("/api/v1/users", Response::error(500, "down"), 1);
  // The fault answers one request with a 500; loadDirectory swallows it, as a thrown failure would
  // come out of run and end the test.
  run(s.loadDirectory());
  EXPECT_EQ(userIds(s.directory), QList<qint64>({bob->id, carol.id}));
}

TEST_F(DirectoryTest, FavoriteMarksUsersAndDirectory) {
  AppState& s = signIn();
  run(s.loadDirectory());
  // This copy keeps favorite as it was at loading, while the calls below pass it with both true
  // and false: the flag given decides, not the one in the user.
  const lk::User b = s.users[bob->id];
  run(s.setFavorite(b, true));
  EXPECT_EQ(bodies("POST", "/api/v1/users/{id}/favorite").last(), (QJsonObject{{"on", true}}));
  EXPECT_TRUE(s.users[bob->id].favorite);
  // The directory holds its own copies of the users, so setFavorite has to change both places.
  EXPECT_TRUE(s.directory[0].favorite);
  run(s.setFavorite(b, false));
  EXPECT_FALSE(s.users[bob->id].favorite);
  EXPECT_FALSE(s.directory[0].favorite);

  // A 404 with this plain text becomes the hint that the server needs an update, and the mark is
  // not left set locally.
  server.fault("/api/v1/users/{id}/favorite", Response::error(404, "404 page not found"), 1);
  try {
    run(s.setFavorite(b, true));
    ADD_FAILURE() << "no failure";
  } catch (const ApiException& e) {
    EXPECT_EQ(e.code(), 404);
    EXPECT_EQ(e.error(), "This server needs an update for that.");
  }
  EXPECT_FALSE(s.users[bob->id].favorite);
}

TEST_F(DirectoryTest, ProfileSendsOnlyTheGivenKeys) {
  AppState& s = signIn();
  ProfileChange bio;
  bio.bio = "gardener";
  run(s.updateProfile(bio));
  EXPECT_EQ(server.requests("PATCH", "/api/v1/me").last().body, R"({"bio":"gardener"})");
  EXPECT_EQ(s.account->user.bio, "gardener");
  EXPECT_EQ(s.users[alice->id].bio, "gardener");
  // The account list in the key store is written too, perhaps after updateProfile has returned,
  // hence the wait.
  ASSERT_TRUE(waitUntil([&] { return keys.items.value("accounts").contains("gardener"); }));

  ProfileChange all;
  all.displayName = "Alice M.";
  all.avatarFile = 12;
  all.birthday = "1990-02-03";
  all.nameColor = 4;
  // An empty bio is a value and is sent as such; a field left unset sends no key at all.
  all.bio = "";
  run(s.updateProfile(all));
  // Compared as text, so the order of the keys counts as well: it is the sender's, not the order
  // of the assignments above.
  EXPECT_EQ(
      server.requests("PATCH", "/api/v1/me").last().body,
      R"({"display_name":"Alice M.","bio":"","avatar_file":12,"birthday":"1990-02-03","name_color":4})");
  EXPECT_EQ(s.me()->displayName, "Alice M.");
}

TEST_F(DirectoryTest, ContactPhoto) {
  AppState& s = signIn();
  run(s.setContactPhoto(bob->id, 0));
  EXPECT_EQ(server.requests("POST", "/api/v1/users/{id}/photo").last().body, R"({"file_id":0})");
  run(s.setContactPhoto(bob->id, 31));
  EXPECT_EQ(s.users[bob->id].avatarFile, 31);
  EXPECT_TRUE(s.users[bob->id].customPhoto);
  EXPECT_EQ(s.account->user.id, alice->id);  // not the own user: the account stays

  try {
    run(s.setContactPhoto(999, 1));
    ADD_FAILURE() << "no failure";
  } catch (const ApiException& e) {
    EXPECT_EQ(e.code(), 404);
  }
}

}  // namespace
