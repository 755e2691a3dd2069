#pragma once
// Demo data for the dev server: a few people, chats and messages.

#include <QList>
#include <QString>

#include "server/store.h"

namespace lk::test::seed {

struct Login {
  QString login;
  QString password;
  QString name;
};

// Fills the store; returns the sign-ins it made, the first one the app's default.
QList<Login> demo(Store& store);

// Gives the user `count` more chats, each with a last message: private ones with
// people of their own, every tenth a group.
void manyChats(Store& store, int userId, int count);

}  // namespace lk::test::seed
