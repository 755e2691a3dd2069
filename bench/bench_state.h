#pragma once
// An AppState signed in as user 1 ("Me") to a server nobody answers, with its
// stores in the given folder: the screens' data comes from the benchmark.

#include <QString>

#include <memory>

#include "base/prefs.h"
#include "base/secrets.h"
#include "core/state.h"

inline std::unique_ptr<lk::AppState> offlineState(const QString& dir) {
  auto app = std::make_unique<lk::AppState>(std::make_unique<lk::SecretStore>(nullptr, dir),
                                            std::make_unique<lk::Prefs>(dir + "/prefs.json"));
  lk::User me;
  me.id = 1;
  me.displayName = "Me";
  lk::Account account;
  account.server = "http://127.0.0.1:1";
  account.user = me;
  app->account = account;
  app->users.insert(1, me);
  return app;
}
