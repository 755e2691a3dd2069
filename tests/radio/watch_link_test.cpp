// The watch channel through the in-process method-channel registry: the pack
// invitation, the sign-in ticket on the home server only, and silence for
// every other method.

#include <gtest/gtest.h>

#include <QVariantMap>

#include "base/platform.h"
#include "core/state_support.h"
#include "radio/watch_link.h"
#include "server/security_routes.h"

using namespace lk;
using namespace lk::test;

namespace {

// The security data is shared with the server's routes: tests read the tickets issued there and
// set the server that a ticket names.
class WatchLinkTest : public StateFixture {
 protected:
  void SetUp() override {
    StateFixture::SetUp();
    security = installSecurityRoutes(server);
  }
  void TearDown() override {
    // Handlers are registered statically, beyond the life of a fixture, so this one is replaced
    // with an empty one before the base class tears down the rest.
    MethodChannel::setHandler(QString::fromLatin1(WatchLink::kChannel), {});
    StateFixture::TearDown();
  }

  // The account has to be stored before the state is made and loaded, since loading is what signs
  // it in.
  AppState& attached(bool signIn) {
    if (signIn) storeAccounts({accountOf(*alice)}, accountOf(*alice).key());
    AppState& s = make();
    run(s.load());
    WatchLink::attach(s);
    return s;
  }
  QVariant call(const QString& method) {
    return run(MethodChannel(QString::fromLatin1(WatchLink::kChannel)).invoke(method));
  }
  // Counts the requests that reached the server, which tells a refusal made locally from a failed
  // request.
  int tickets() const { return int(server.requests("POST", "/api/v1/me/device-ticket").size()); }

  std::shared_ptr<SecurityData> security;
};

TEST_F(WatchLinkTest, TalvAnswersTheStoredInvitationOrNothing) {
  AppState& s = attached(false);
  EXPECT_TRUE(MethodChannel::hasHandler("larkspur/watch"));
  EXPECT_TRUE(call("talv").isNull()) << "nothing stored";
  run(s.setRadioSecret("talv.pack", QString()));
  EXPECT_TRUE(call("talv").isNull()) << "the empty text";
  run(s.setRadioSecret("talv.pack", "talv:1:abc"));
  const QVariant answer = call("talv");
  // The whole map is compared, so an extra key would fail too. No account is needed for this
  // answer.
  EXPECT_EQ(answer.toMap(), (QVariantMap{{"invite", "talv:1:abc"}}));
}

TEST_F(WatchLinkTest, TicketOnlyWhileSignedInOnTheHomeServer) {
  {
    attached(false);
    EXPECT_TRUE(call("ticket").isNull()) << "signed out";
    EXPECT_EQ(tickets(), 0);
  }
  // The signed-out state goes first; attaching the new one then sets the handler again for the
  // same channel.
  state.reset();
  AppState& s = attached(true);
  ASSERT_TRUE(s.account && s.api);

  // The account and its api stay in place here, so the guardian name alone must hold the request
  // back.
  s.guardianName = "Standby";
  EXPECT_TRUE(call("ticket").isNull()) << "on a standby";
  EXPECT_EQ(tickets(), 0);
  s.guardianName.reset();

  const QVariantMap answer = call("ticket").toMap();
  // Asserted, because last() below needs a list that is not empty.
  ASSERT_EQ(tickets(), 1);
  EXPECT_EQ(answer, (QVariantMap{{"server", s.account->server}, {"ticket", security->tickets.last()}}))
      << "no expires_in, the account's server when the ticket names none";

  security->ticketServer = "https://elsewhere.example.org";
  EXPECT_EQ(call("ticket").toMap().value("server"), "https://elsewhere.example.org");

  server.fault("/api/v1/me/device-ticket", Response::error(500, "boom"), 1);
  EXPECT_TRUE(call("ticket").isNull()) << "a failed request";
}

TEST_F(WatchLinkTest, AnyOtherMethodAnswersNothingWithoutAnError) {
  attached(true);
  for (const char* method : {"foo", "", "TALV", "ticket "}) {
    SCOPED_TRACE(method);
    // Starts as a value that is not null, so a call that throws before the assignment cannot pass
    // for an empty answer.
    QVariant answer = QStringLiteral("unset");
    EXPECT_NO_THROW(answer = call(method));
    EXPECT_TRUE(answer.isNull());
  }
}

}  // namespace
