#include "calls/calls.h"

#include <QApplication>
#include <QDebug>
#include <QPointer>

#include "base/errors.h"
#include "core/api.h"

namespace lk {

CallController::CallController(Owner& owner, QObject* parent) : QObject(parent), _owner(owner) {}

QCoro::Task<> CallController::start(User user, bool video) {
  if (!quiet() || _owner.inGroupCall()) co_return;
  _endReason.clear();
  _set(CallPhase::outgoing, video, user);
  // The controller may be gone (signed out, app closed) when the answer comes.
  const QPointer<CallController> self(this);
  try {
    std::shared_ptr<Api> api = _owner.api();
    if (!api) throw ApiException(0, QStringLiteral("no connection"));
    co_await api->startCall(user.id, video);
  } catch (const std::exception& e) {
    const QString text = QString::fromUtf8(e.what());
    qWarning().noquote() << "call start failed: " << text;
    // A call that another start or an event moved on is left alone.
    if (!self || _phase != CallPhase::outgoing) co_return;
    _endReason = text.contains(QLatin1String("busy")) ? QStringLiteral("busy") : QStringLiteral("failed");
    _set(CallPhase::ended, _video, _peer);
  }
}

void CallController::onIncoming(const QJsonObject&) {}
void CallController::onAccepted(const QJsonObject&) {}
void CallController::onSignal(const QJsonObject&) {}
void CallController::onEnded(const QJsonObject&) {}
void CallController::onHandled(const QJsonObject&) {}

void CallController::_set(CallPhase phase, bool video, std::optional<User> peer) {
  _phase = phase;
  _video = video;
  _peer = std::move(peer);
  Q_EMIT changed();
}

CallOverlay::CallOverlay(CallController& calls, AppState& app, QWidget* parent)
    : QWidget(parent), _calls(calls), _app(app) {
  setObjectName(QStringLiteral("callOverlay"));
  connect(&_calls, &CallController::changed, this, [this] { _refresh(); });
  _refresh();
}

void CallOverlay::_refresh() {
  setVisible(!_calls.quiet());
}

KeyboardAwayWhile::KeyboardAwayWhile(const QList<QObject*>& sources, Test test, QWidget* parent)
    : QWidget(parent), _test(std::move(test)) {
  for (QObject* source : sources)
    connect(source, SIGNAL(changed()), this, SLOT(check()));
}

void KeyboardAwayWhile::setChild(QWidget* child) {
  _child = child;
  if (child) {
    child->setParent(this);
    child->setGeometry(rect());
    child->show();
  }
}

void KeyboardAwayWhile::check() {
  if (!_test || !_test()) return;
  QWidget* focus = QApplication::focusWidget();
  if (focus && _child && _child->isAncestorOf(focus)) focus->clearFocus();
}

void KeyboardAwayWhile::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  if (_child) _child->setGeometry(rect());
}

}  // namespace lk
