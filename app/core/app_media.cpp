#include "core/app_media.h"

#include <QObject>
#include <QPointer>

#include "core/state.h"

namespace lk::app_media {

namespace {

class StateMedia : public QObject, public MediaSource {
 public:
  explicit StateMedia(AppState& app) : QObject(&app), _app(&app) {}
  std::shared_ptr<Api> api() const override { return _app ? _app->api : nullptr; }
  QCoro::Task<QByteArray> fileBytes(FileRef file) override { return _app->fileBytes(std::move(file)); }
  QCoro::Task<QString> cachedFile(FileRef file) override { return _app->cachedFile(std::move(file)); }

 private:
  QPointer<AppState> _app;
};

constexpr char kProperty[] = "lkAppMedia";

}  // namespace

MediaSource* of(AppState& app) {
  if (auto* found = dynamic_cast<StateMedia*>(app.property(kProperty).value<QObject*>())) return found;
  auto* media = new StateMedia(app);
  app.setProperty(kProperty, QVariant::fromValue(static_cast<QObject*>(media)));
  return media;
}

}  // namespace lk::app_media
