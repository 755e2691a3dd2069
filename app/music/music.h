#pragma once
// The user's server-side music library. Browsing, editing and the player come
// with the music work.

#include <QObject>

#include <qcoro/qcorotask.h>

namespace lk {

class AppState;

class MusicStore : public QObject {
  Q_OBJECT
 public:
  explicit MusicStore(AppState& app, QObject* parent = nullptr);

  // GET "/music"; a failure sets `failed`.
  QCoro::Task<> load();
  // Empties the library; run at sign-out.
  QCoro::Task<> reset();
  bool failed() const { return _failed; }

 Q_SIGNALS:
  void changed();

 private:
  [[maybe_unused]] AppState& _app;
  bool _failed = false;
};

}  // namespace lk
