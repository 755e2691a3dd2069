#pragma once
// The argument records of AppState's outgoing operations, and the mapping of
// refusals from servers that lack a newer endpoint.

#include <QByteArray>
#include <QString>

#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <qcoro/qcorotask.h>

#include "core/api.h"

namespace lk {

// The named arguments of AppState::send.
struct SendArgs {
  qint64 duration = 0;  // ms
  std::optional<QByteArray> fileBytes;
  std::optional<QString> fileName;
  std::optional<QString> filePath;
  std::optional<QString> kind;
  QString meta;
  std::optional<qint64> replyTo;
  bool silent = false;
  bool viaRadio = false;
  QString waveform;
  // When set, a send that fails (its copy marked failed) leaves its error here.
  std::shared_ptr<std::exception_ptr> failure;

  bool hasFile() const { return fileBytes.has_value() || filePath.has_value(); }
};

// The fields of AppState::updateProfile; only the given ones are sent.
struct ProfileChange {
  std::optional<qint64> avatarFile;
  std::optional<QString> bio;
  std::optional<QString> birthday;
  std::optional<QString> displayName;
  std::optional<qint64> nameColor;
};

namespace state_send {

// `api` itself; without one (signed out or not yet connected) throws "Server is unreachable".
std::shared_ptr<Api> reachable(const std::shared_ptr<Api>& api);

// "This server needs an update for that." for a 404 or 405 of an endpoint the
// server lacks; nothing for any other error, which then passes unchanged.
std::optional<ApiException> newServerError(const ApiException& e);

template <typename T>
QCoro::Task<T> needsNewServer(QCoro::Task<T> call) {
  std::optional<ApiException> mapped;
  try {
    co_return co_await std::move(call);
  } catch (const ApiException& e) {
    mapped = newServerError(e);
    if (!mapped) throw;
  }
  throw *mapped;
}

}  // namespace state_send

}  // namespace lk
