// AppState's file downloads: the media cache of the server in use.

#include "core/state.h"

#include "core/api.h"
#include "core/media_cache.h"

#include <QUrl>

namespace lk {

// Passes file requests to one media cache, created on the first call, along with the api pointer
// held at that moment, so a request made after a server change goes to the new server.
MediaCache& AppState::media() {
  if (!_media) _media = new MediaCache(this);
  return *_media;
}

QCoro::Task<QByteArray> AppState::fileBytes(FileRef file) {
  return media().fileBytes(api, std::move(file));
}

QCoro::Task<QString> AppState::cachedFile(FileRef file) {
  return media().cachedFile(api, std::move(file));
}

QCoro::Task<QUrl> AppState::playable(FileRef file, std::optional<qint64> chatId) {
  bool sealedChat = false;
  if (chatId) {
    for (const Chat& chat : chats) {
      // A chat id missing from the loaded list leaves the flag false, as does a call without one.
      if (chat.id == *chatId) sealedChat = chat.sealed;
    }
  }
  return media().playable(api, std::move(file), sealedChat);
}

QCoro::Task<QString> AppState::videoFile(FileRef file, std::function<void(double)> progress) {
  return media().videoFile(api, std::move(file), std::move(progress));
}

}  // namespace lk
