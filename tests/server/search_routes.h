#pragma once
// The test server's search and moderation routes: message search over the
// stored texts (sealed ones as stored), the user directory's filter, reports
// about users and blocks. What they received is kept in SearchData.

#include <QJsonObject>
#include <QList>
#include <QPair>

#include <memory>

namespace lk::test {

class TestServer;

struct Request;

struct SearchData {
  explicit SearchData(QList<QPair<int, int>>& storeBlocks) : blocks(storeBlocks) {}
  // (reported user id, the body as posted), in arrival order.
  QList<QPair<int, QJsonObject>> reports;
  // (blocker, blocked), in arrival order: the store's list, which the sending routes read too.
  QList<QPair<int, int>>& blocks;
};

// GET "/search?q=[&chat_id=]": the caller's messages whose stored text holds q
// (any case), newest first. GET "/users?q=": users whose login or name holds
// q (the caller included). POST "/users/<id>/report" and POST "/blocks".
std::shared_ptr<SearchData> installSearchRoutes(TestServer& server);

}  // namespace lk::test
