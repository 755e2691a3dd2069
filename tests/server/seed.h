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
// The chat with Carol begins with voice messages and a track (voice::seedPlayable).
QList<Login> demo(Store& store);

// A group of the demo people whose texts the server keeps sealed: "/fed"
// hands out sealId with key, and the seeded messages are sealed with it.
// Call after demo(); returns the chat's id.
int sealedGroup(Store& store, const QString& sealId, const QByteArray& key);

// Gives the user `count` more chats, each with a last message: private ones with
// people of their own, every tenth a group. The newest `longCount` of them hold
// `longLength` messages each, 45 s apart, the two people taking turns; their
// ids are returned, newest first.
QList<int> manyChats(Store& store, int userId, int count, int longCount = 0, int longLength = 1000);

// Media messages in a chat, one minute apart from `at` on: a photo from `from`,
// a video and a round video (both the given MP4) from `from`, and three calls —
// from `from` "video,declined" unanswered, from `to` "audio" unanswered, and
// from `from` "audio" answered for 65 s. Answers the message ids in that order.
QList<int> mediaMessages(Store& store, int chatId, int from, int to, const QByteArray& mp4, qint64 at);

// A private chat of me and other full of media, one minute apart from `at` on:
// mediaMessages from other, then from other an album of three photos and a
// video (the MP4), and a voice message from each. Answers the chat's id.
int mediaChat(Store& store, int me, int other, const QByteArray& mp4, qint64 at);

}  // namespace lk::test::seed
