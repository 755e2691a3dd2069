/*
 * Answers the upload, message, poll, checklist, scheduling, typing and profile requests of a
 * signed-in user. A message handler finds its record through the caller's membership, changes it
 * in the Store, and where others should know publishes it before answering with the caller's view.
 * SendData, shared by the handlers and returned to the installer, keeps what lies beside the
 * store: uploads, scheduled items, favorites and a record of some requests. A file is uploaded
 * first, and its id is then named when a message is posted or scheduled.
 */
#include "server/send_routes.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

#include <algorithm>
#include <optional>
#include <utility>

#include "server/test_server.h"

namespace lk::test {

namespace {

constexpr int kFirstFileId = 500;

Response notFound(const char* what = "not found") {
  return Response::error(404, QString::fromLatin1(what));
}

// A chat that does not exist and one the caller is not in both give null, so the answers built on
// this do not tell them apart.
Chat* memberChat(Store& store, int chatId, const User& me) {
  Chat* chat = store.chat(chatId);
  return chat && chat->members.contains(me.id) ? chat : nullptr;
}

// The message when the user is a member of its chat.
Message* memberMessage(Store& store, int messageId, const User& me) {
  Message* m = store.message(messageId);
  return m && memberChat(store, m->chatId, me) ? m : nullptr;
}

// Returns a copy, and an empty list when the chat is gone.
QList<int> membersOf(Store& store, int chatId) {
  const Chat* chat = store.chat(chatId);
  return chat ? chat->members : QList<int>();
}

// A new message: counted unread for the others and published to every member.
void announceNew(TestServer& server, const Message& m) {
  Store& store = server.store();
  store.countUnread(m);
  server.publishTo(membersOf(store, m.chatId), QStringLiteral("message.new"),
                   [&](int viewer) { return store.messageJson(m, viewer); });
}

// A changed message, as each member sees it; the changing device has the answer.
void announceEdit(TestServer& server, const Message& m, const Request& r) {
  Store& store = server.store();
  server.publishTo(
      membersOf(store, m.chatId), QStringLiteral("message.edit"),
      [&](int viewer) { return store.messageJson(m, viewer); }, r.token);
}

// Carries only the chat id and goes to the author alone, since scheduled items are listed per
// user. It reads the item, so a handler that erases one first takes a copy to pass here.
void announceScheduled(TestServer& server, const ScheduledItem& s, const Request& r) {
  server.publish(QStringLiteral("scheduled.update"), QJsonObject{{"chat_id", s.chatId}}, s.userId, r.token);
}

// Needs a map ordered by key, because the last entry is taken as the highest. Keys 500, 501 and
// 503 give 504: gaps are not filled, but once the highest entry is erased its number is given out
// again.
template <typename Map>
int nextKey(const Map& map, int first = 1) {
  return map.empty() ? first : map.rbegin()->first + 1;
}

// The single part "file" of a multipart/form-data body.
std::optional<UploadedFile> filePart(const Request& r) {
  const QByteArray type = r.header("Content-Type");
  const qsizetype at = type.indexOf("boundary=");
  if (at < 0) return std::nullopt;
  // 9 is the length of "boundary=". The value is read to the end of the header, so the boundary
  // has to be its last parameter; the quotes some clients put round it are taken off next.
  QByteArray boundary = type.mid(at + 9);
  if (boundary.startsWith('"')) boundary = boundary.mid(1, boundary.size() - 2);
  const QByteArray delimiter = "--" + boundary;
  qsizetype pos = r.body.indexOf(delimiter);
  while (pos >= 0) {
    // The 2 skips the line break after the delimiter. After the closing delimiter it skips the two
    // dashes instead, no blank line follows, and the search ends without a file.
    const qsizetype headStart = pos + delimiter.size() + 2;
    const qsizetype headEnd = r.body.indexOf("\r\n\r\n", headStart);
    if (headEnd < 0) return std::nullopt;
    // The line break before a delimiter belongs to the delimiter, so it is part of the search and
    // stays out of the file's bytes.
    const qsizetype next = r.body.indexOf("\r\n" + delimiter, headEnd + 4);
    if (next < 0) return std::nullopt;
    const QString head = QString::fromUtf8(r.body.mid(headStart, headEnd - headStart));
    if (head.contains(QLatin1String("name=\"file\""))) {
      UploadedFile f;
      // The pattern steps over a backslash with the character after it, so an escaped quote does
      // not end the name: a\"b.png is captured whole and then becomes a"b.png.
      static const QRegularExpression fileName(QStringLiteral("filename=\"((?:[^\"\\\\]|\\\\.)*)\""));
      static const QRegularExpression mime(QStringLiteral("Content-Type:\\s*([^\\r\\n]+)"),
                                           QRegularExpression::CaseInsensitiveOption);
      const auto nameMatch = fileName.match(head);
      if (nameMatch.hasMatch())
        f.name = nameMatch.captured(1).replace(QLatin1String("\\\""), QLatin1String("\""));
      const auto mimeMatch = mime.match(head);
      f.mime =
          mimeMatch.hasMatch() ? mimeMatch.captured(1).trimmed() : QStringLiteral("application/octet-stream");
      // The 4 is the blank line's two line breaks. With headEnd at 100 and next at 150 the file is
      // the 46 bytes from 104 on.
      f.bytes = r.body.mid(headEnd + 4, next - headEnd - 4);
      return f;
    }
    // next stands on the line break, so two further is the delimiter itself, where the loop
    // expects pos to be.
    pos = next + 2;
  }
  return std::nullopt;
}

// Whatever is neither image nor video is a file, audio included; a voice message therefore gets
// its kind from the request that posts it.
QString kindOfMime(const QString& mime) {
  if (mime.startsWith(QLatin1String("image/"))) return QStringLiteral("photo");
  if (mime.startsWith(QLatin1String("video/"))) return QStringLiteral("video");
  return QStringLiteral("file");
}

// A fresh poll result for a poll text: one empty entry per option.
QJsonObject emptyPoll(const QString& text) {
  // Text that is not JSON, or has no "opts" array, yields an empty list here and so a poll without
  // options.
  const QJsonArray opts = QJsonDocument::fromJson(text.toUtf8()).object().value("opts").toArray();
  QJsonArray entries;
  for (qsizetype i = 0; i < opts.size(); ++i)
    entries.append(QJsonObject{{"n", 0}, {"me", false}, {"v", QJsonArray()}});
  return {{"total", 0}, {"opts", entries}};
}

QJsonObject scheduledJson(const ScheduledItem& s, const SendData& data) {
  QJsonObject o{{"id", s.id},          {"chat_id", s.chatId}, {"send_at", s.sendAt},
                {"status", "pending"}, {"kind", "text"},      {"text", s.body.value("text")}};
  const QJsonValue fileId = s.body.value("file_id");
  // The item stays "text" without a numeric file id, and also when the id is not among the
  // uploads.
  if (fileId.isDouble()) {
    auto it = data.files.find(fileId.toInt());
    if (it != data.files.end()) {
      o.insert("kind", kindOfMime(it->second.mime));
      o.insert("file_name", it->second.name);
    }
  }
  return o;
}

// Favorites are pairs of viewer and user, so the same user can look different to two viewers and
// the JSON has to be built for each of them.
QJsonObject userJson(const User& user, int viewerId, const SendData& data) {
  QJsonObject o = user.toJson();
  o.insert("favorite", data.favorites.contains({viewerId, user.id}));
  return o;
}

}  // namespace

QJsonObject UploadedFile::toJson() const {
  return {{"id", id}, {"name", name}, {"mime", mime}, {"size", bytes.size()}};
}

std::shared_ptr<SendData> installSendRoutes(TestServer& server) {
  Store& store = server.store();
  // Handlers hold this pointer by value, so the data lives as long as any of them; the server and
  // the store are held by reference and must outlive the handlers.
  auto data = std::make_shared<SendData>();

  // An upload is kept here for the tests and in the store, so that "/files/{id}"
  // serves it back (a voice message sent is played from the server like any other).
  server.routeAuthed("POST", "/api/v1/files", [data, &store](const Request& r, User& me) {
    std::optional<UploadedFile> f = filePart(r);
    if (!f) return Response::error(400, QStringLiteral("no file"));
    // The id must be free in both maps, since the upload goes into both under the same number.
    // With no uploads yet and a highest store id of 3 it is max(500, 4) = 500; the next upload
    // gets 501.
    f->id = std::max(nextKey(data->files, kFirstFileId), nextKey(store.files, kFirstFileId));
    data->files[f->id] = *f;
    File& kept = store.files[f->id];
    kept.id = f->id;
    kept.ownerId = me.id;
    kept.bytes = f->bytes;
    kept.name = f->name;
    // An empty type leaves the one a new File starts with.
    if (!f->mime.isEmpty()) kept.mime = f->mime;
    return Response::json(f->toJson());
  });

  // A new message; "fwd_from" copies the original's content.
  server.routeAuthed("POST", "/api/v1/chats/{id}/messages",
                     [&server, &store, data](const Request& r, User& me) {
                       Chat* chat = memberChat(store, r.intParam("id"), me);
                       if (!chat) return notFound();
                       // Blocks count only in private chats. The pair is the blocker and then the
                       // blocked, so this asks whether the other member has blocked the caller,
                       // not the reverse.
                       if (chat->type == QLatin1String("private"))
                         for (int other : std::as_const(chat->members))
                           if (other != me.id && store.blocks.contains(QPair<int, int>{other, me.id}))
                             return Response::error(403, QStringLiteral("this user has blocked you"));
                       const QJsonObject body = r.object();
                       // Refusals come before the message is made, so that none is left behind.
                       const QJsonValue fwd = body.value("fwd_from");
                       const Message* source = fwd.isDouble() ? store.message(fwd.toInt()) : nullptr;
                       if (fwd.isDouble() && !source) return notFound("message not found");
                       // An upload, else a file the server holds itself (a listed sticker or GIF).
                       const QJsonValue fileId = body.value("file_id");
                       // The file's JSON and type are copied out now, so that an unknown id is
                       // refused before a message exists and both maps can be handled alike
                       // afterwards.
                       std::optional<std::pair<QJsonObject, QString>> file;
                       if (fileId.isDouble()) {
                         if (auto it = data->files.find(fileId.toInt()); it != data->files.end())
                           file.emplace(it->second.toJson(), it->second.mime);
                         else if (auto kept = store.files.find(fileId.toInt()); kept != store.files.end())
                           file.emplace(kept->second.toJson(), kept->second.mime);
                         else
                           return notFound("file not found");
                       }
                       Message& m = store.addMessage(chat->id, me.id, body.value("text").toString());
                       // From here on later steps override earlier ones: the forwarded content
                       // replaces the posted text, an attached file replaces the forwarded file
                       // and kind, and the keys of the body come last.
                       if (source) {
                         m.fwdFrom = source->id;
                         m.text = source->text;
                         m.kind = source->kind;
                         m.extra = source->extra;
                       }
                       if (body.value("reply_to").isDouble()) m.replyTo = body.value("reply_to").toInt();
                       if (file) {
                         m.extra.insert("file", file->first);
                         m.kind = kindOfMime(file->second);
                       }
                       // An explicit kind beats the one guessed from the type; an audio/ogg upload
                       // would otherwise stay a "file".
                       if (body.value("kind").isString()) m.kind = body.value("kind").toString();
                       // Values go in as they came, with no check of their type. A key missing
                       // from the body leaves a forwarded value in place.
                       for (const char* key : {"meta", "duration", "waveform", "flock_id", "silent"}) {
                         if (body.contains(key)) m.extra.insert(key, body.value(key));
                       }
                       // A forwarded poll has just copied the original's extra, votes included;
                       // this replaces them, so the copy starts from zero. It comes after the kind
                       // and the text are final, as it depends on both.
                       if (m.kind == "poll") m.extra.insert("poll", emptyPoll(m.text));
                       // Done last, because the JSON sent to the members is built from the message
                       // as it stands now.
                       announceNew(server, m);
                       return Response::json(store.messageJson(m, me.id));
                     });

  server.routeAuthed("PATCH", "/api/v1/messages/{id}", [&server, &store](const Request& r, User& me) {
    Message* m = memberMessage(store, r.intParam("id"), me);
    if (!m) return notFound("message not found");
    // A member who is not the author gets 403; someone outside the chat has already got 404 above.
    if (m->senderId != me.id) return Response::error(403, QStringLiteral("not your message"));
    m->text = r.object().value("text").toString();
    // Derived from the creation time and not from the clock, so the value is predictable and a
    // second edit gives the same one.
    m->editedAt = m->createdAt + 1;
    announceEdit(server, *m, r);
    return Response::json(store.messageJson(*m, me.id));
  });

  server.routeAuthed("DELETE", "/api/v1/messages/{id}", [&server, &store](const Request& r, User& me) {
    Message* m = memberMessage(store, r.intParam("id"), me);
    if (!m) return notFound("message not found");
    // Copied because the erase below destroys the message, while the event still needs both ids.
    const int chatId = m->chatId;
    const int id = m->id;
    // It no longer counts unread for those who had not read it.
    if (Chat* chat = store.chat(chatId)) {
      for (auto it = chat->byUser.begin(); it != chat->byUser.end(); ++it) {
        const int unread = it->value("unread").toInt();
        // Only a message past the member's last read one was still counted. With last_read 40 and
        // 3 unread, deleting message 42 leaves 2, and deleting 38 leaves 3. The sender is passed
        // over, since a new message counts unread for the others only.
        if (it.key() != m->senderId && unread > 0 && id > it->value("last_read").toInteger())
          it->insert("unread", unread - 1);
      }
    }
    store.messages.erase(id);
    server.publishTo(membersOf(store, chatId), QStringLiteral("message.delete"),
                     QJsonObject{{"chat_id", chatId}, {"message_id", id}}, r.token);
    return Response::json(QJsonObject{{"ok", true}});
  });

  // Only notes the id in SendData. The message stays in the store and nothing is published,
  // because hiding concerns the caller alone.
  server.routeAuthed("POST", "/api/v1/messages/{id}/hide", [&store, data](const Request& r, User& me) {
    Message* m = memberMessage(store, r.intParam("id"), me);
    if (!m) return notFound("message not found");
    data->hidden.append(m->id);
    return Response::json(QJsonObject{{"ok", true}});
  });

  // Toggles the caller's reaction. A seeded reaction marked "mine" counts as the first toggler's.
  server.routeAuthed(
      "POST", "/api/v1/messages/{id}/reactions", [&server, &store](const Request& r, User& me) {
        Message* m = memberMessage(store, r.intParam("id"), me);
        if (!m) return notFound("message not found");
        const QString emoji = r.object().value("emoji").toString();
        QJsonArray reactions = m->extra.value("reactions").toArray();
        bool found = false;
        for (qsizetype i = 0; i < reactions.size(); ++i) {
          QJsonObject o = reactions[i].toObject();
          if (o.value("emoji").toString() != emoji) continue;
          found = true;
          // A seeded reaction has a count in the JSON but no list of users, so its list is created
          // at the first toggle. If it is marked "mine" the caller is put in, and the toggle below
          // then takes the reaction back.
          if (!m->reactors.contains(emoji))
            m->reactors.insert(emoji, o.value("mine").toBool() ? QList<int>{me.id} : QList<int>());
          QList<int>& who = m->reactors[emoji];
          const bool mine = !who.contains(me.id);
          if (mine)
            who.append(me.id);
          else
            who.removeAll(me.id);
          o.insert("mine", mine);
          // Moves the stored count by one and does not use the size of the list, because a seeded
          // count can include people the list does not name. A seeded count of 3 marked "mine"
          // becomes 2 at the first toggle.
          o.insert("count", o.value("count").toInt() + (mine ? 1 : -1));
          reactions[i] = o;
        }
        if (!found) {
          reactions.append(QJsonObject{{"emoji", emoji}, {"count", 1}, {"mine", true}});
          m->reactors.insert(emoji, {me.id});
        }
        m->extra.insert("reactions", reactions);
        server.publishTo(membersOf(store, m->chatId), QStringLiteral("message.reactions"),
                         QJsonObject{{"chat_id", m->chatId}, {"message_id", m->id}}, r.token);
        return Response::json(store.messageJson(*m, me.id));
      });

  server.routeAuthed("POST", "/api/v1/messages/{id}/vote", [&server, &store](const Request& r, User& me) {
    Message* m = memberMessage(store, r.intParam("id"), me);
    if (!m || m->kind != "poll") return notFound("message not found");
    QJsonObject poll = m->extra.value("poll").toObject();
    QJsonArray opts = poll.value("opts").toArray();
    // A set, so [1, 1] is one vote. All choices are checked before the poll is touched, and a bad
    // one leaves it unchanged.
    QSet<int> chosen;
    for (const QJsonValue& c : r.object().value("choices").toArray()) {
      if (!c.isDouble() || c.toInt() < 0 || c.toInt() >= opts.size())
        return Response::error(400, QStringLiteral("bad choice"));
      chosen.insert(c.toInt());
    }
    // Counts votes and not voters: on a fresh poll of three options the choices [0, 2] give 1, 0
    // and 1, and a total of 2.
    int total = 0;
    for (qsizetype i = 0; i < opts.size(); ++i) {
      QJsonObject o = opts[i].toObject();
      QJsonArray voters = o.value("v").toArray();
      // Goes backwards so that a removal does not shift entries still to be looked at. Earlier
      // votes are taken out of every option first, so voting again replaces the old choice and an
      // empty list withdraws it.
      for (qsizetype v = voters.size() - 1; v >= 0; --v)
        if (voters[v].toString() == me.name) voters.removeAt(v);
      if (chosen.contains(int(i))) voters.append(me.name);
      o = {{"n", voters.size()}, {"me", chosen.contains(int(i))}, {"v", voters}};
      total += int(voters.size());
      opts[i] = o;
    }
    poll.insert("opts", opts);
    poll.insert("total", total);
    m->extra.insert("poll", poll);
    // The "me" flags stored above are this voter's; the choices of each user are kept here under
    // the user's id.
    m->choices.insert(me.id, QList<int>(chosen.begin(), chosen.end()));
    announceEdit(server, *m, r);
    return Response::json(store.messageJson(*m, me.id));
  });

  server.routeAuthed("POST", "/api/v1/messages/{id}/close", [&server, &store](const Request& r, User& me) {
    Message* m = memberMessage(store, r.intParam("id"), me);
    if (!m || m->kind != "poll") return notFound("message not found");
    // A poll's definition is JSON inside the message text, so closing it means parsing the text,
    // adding the flag and writing the text back.
    QJsonObject text = QJsonDocument::fromJson(m->text.toUtf8()).object();
    text.insert("closed", true);
    m->text = QString::fromUtf8(QJsonDocument(text).toJson(QJsonDocument::Compact));
    announceEdit(server, *m, r);
    return Response::json(store.messageJson(*m, me.id));
  });

  server.routeAuthed("POST", "/api/v1/messages/{id}/check", [&server, &store](const Request& r, User& me) {
    Message* m = memberMessage(store, r.intParam("id"), me);
    if (!m || m->kind != "checklist") return notFound("message not found");
    QJsonObject text = QJsonDocument::fromJson(m->text.toUtf8()).object();
    QJsonArray items = text.value("items").toArray();
    const QJsonValue index = r.object().value("index");
    // A missing index is not a number and is refused too. With three items, 0 to 2 pass.
    if (!index.isDouble() || index.toInt() < 0 || index.toInt() >= items.size())
      return Response::error(400, QStringLiteral("bad index"));
    QJsonObject item = items[index.toInt()].toObject();
    // The name is what marks an item as done, and clearing it undoes the mark. A missing "done"
    // counts as false.
    item.insert("by", r.object().value("done").toBool() ? me.name : QString());
    // Qt's JSON values are copies, so the changed item has to be put back into the list, the list
    // into the object and the object into the text.
    items[index.toInt()] = item;
    text.insert("items", items);
    m->text = QString::fromUtf8(QJsonDocument(text).toJson(QJsonDocument::Compact));
    announceEdit(server, *m, r);
    return Response::json(store.messageJson(*m, me.id));
  });

  // Typing is passing news: pushed to the other members, not numbered or kept.
  server.routeAuthed("POST", "/api/v1/chats/{id}/typing",
                     [&server, &store, data](const Request& r, User& me) {
                       Chat* chat = memberChat(store, r.intParam("id"), me);
                       if (!chat) return notFound();
                       // Noted once for each accepted request, however many members are told.
                       data->typing.append(chat->id);
                       const QJsonObject notice{{"chat_id", chat->id}, {"user_id", me.id}};
                       for (int member : std::as_const(chat->members))
                         if (member != me.id)
                           server.pushEvent(QStringLiteral("typing"), notice, std::nullopt, member);
                       return Response::json(QJsonObject{{"ok", true}});
                     });

  server.routeAuthed("GET", "/api/v1/chats/{id}/scheduled", [&store, data](const Request& r, User& me) {
    Chat* chat = memberChat(store, r.intParam("id"), me);
    if (!chat) return notFound();
    QJsonArray out;
    // Goes by id, which is not necessarily the order of the sending times, and lists only the
    // caller's own items in this chat.
    for (const auto& [id, s] : data->scheduled)
      if (s.chatId == chat->id && s.userId == me.id) out.append(scheduledJson(s, *data));
    return Response::json(out);
  });

  server.routeAuthed("POST", "/api/v1/chats/{id}/scheduled",
                     [&server, &store, data](const Request& r, User& me) {
                       Chat* chat = memberChat(store, r.intParam("id"), me);
                       if (!chat) return notFound();
                       const QJsonObject body = r.object();
                       if (!body.value("send_at").isDouble())
                         return Response::error(400, QStringLiteral("send_at is required"));
                       ScheduledItem s;
                       s.id = nextKey(data->scheduled);
                       s.chatId = chat->id;
                       s.userId = me.id;
                       // Read as a double, which holds whole numbers exactly up to 2^53, far
                       // beyond any time in milliseconds.
                       s.sendAt = qint64(body.value("send_at").toDouble());
                       // The whole body is kept, and its text and file id are read from it again
                       // when the item is listed or sent. The file is not looked up here.
                       s.body = body;
                       data->scheduled[s.id] = s;
                       announceScheduled(server, s, r);
                       return Response::json(scheduledJson(s, *data));
                     });

  server.routeAuthed("PATCH", "/api/v1/scheduled/{id}", [&server, data](const Request& r, User& me) {
    auto it = data->scheduled.find(r.intParam("id"));
    // Someone else's item is answered like a missing one.
    if (it == data->scheduled.end() || it->second.userId != me.id) return notFound();
    it->second.sendAt = qint64(r.object().value("send_at").toDouble());
    announceScheduled(server, it->second, r);
    return Response::json(scheduledJson(it->second, *data));
  });

  server.routeAuthed("DELETE", "/api/v1/scheduled/{id}", [&server, data](const Request& r, User& me) {
    auto it = data->scheduled.find(r.intParam("id"));
    if (it == data->scheduled.end() || it->second.userId != me.id) return notFound();
    // A copy, because erasing ends the item's life and the event still needs its chat and its
    // author.
    const ScheduledItem gone = it->second;
    data->scheduled.erase(it);
    announceScheduled(server, gone, r);
    return Response::json(QJsonObject{{"ok", true}});
  });

  // "Send now": the message goes out as any posted one, and the author's list shrinks.
  server.routeAuthed("POST", "/api/v1/scheduled/{id}/send",
                     [&server, &store, data](const Request& r, User& me) {
                       auto it = data->scheduled.find(r.intParam("id"));
                       if (it == data->scheduled.end() || it->second.userId != me.id) return notFound();
                       // Copied for the same reason as in the deletion: the text, the file id and
                       // the event are taken from it while the entry goes.
                       const ScheduledItem sent = it->second;
                       Message& m = store.addMessage(sent.chatId, me.id, sent.body.value("text").toString());
                       const QJsonValue fileId = sent.body.value("file_id");
                       if (fileId.isDouble()) {
                         auto file = data->files.find(fileId.toInt());
                         // With an upload that cannot be found the message still goes out, as
                         // text.
                         if (file != data->files.end()) {
                           m.extra.insert("file", file->second.toJson());
                           m.kind = kindOfMime(file->second.mime);
                         }
                       }
                       // Erased before the events, so a device that asks for the list on hearing
                       // of them already finds the shorter one. The new message goes to every
                       // member without a token, the list event with the caller's.
                       data->scheduled.erase(it);
                       announceNew(server, m);
                       announceScheduled(server, sent, r);
                       return Response::json(store.messageJson(m, me.id));
                     });

  // Every user whose login or name holds the query or whose address is the query, the caller included.
  server.routeAuthed("GET", "/api/v1/users", [&store, data](const Request& r, User& me) {
    const QString q = r.queryValue("q");
    QJsonArray out;
    for (const auto& [id, u] : store.users) {
      // An empty query lists everyone and ends the test there, so a user without an address is
      // never matched by comparing two empty strings.
      if (q.isEmpty() || u.login.contains(q, Qt::CaseInsensitive) ||
          u.name.contains(q, Qt::CaseInsensitive) ||
          u.extra.value("address").toString().compare(q, Qt::CaseInsensitive) == 0)
        out.append(userJson(u, me.id, *data));
    }
    return Response::json(out);
  });

  server.routeAuthed("POST", "/api/v1/users/{id}/favorite", [&store, data](const Request& r, User& me) {
    User* user = store.user(r.intParam("id"));
    if (!user) return notFound();
    // Setting or clearing the same favorite twice changes nothing more. The mark goes one way: the
    // other user's view of the caller is not touched.
    if (r.object().value("on").toBool())
      data->favorites.insert({me.id, user->id});
    else
      data->favorites.remove({me.id, user->id});
    return Response::json(userJson(*user, me.id, *data));
  });

  server.routeAuthed("PATCH", "/api/v1/me", [&server, &store, data](const Request& r, User& me) {
    const QJsonObject body = r.object();
    // Noted as received, before it is applied, including keys the code below does not use.
    data->profileChanges.append(body);
    // Only keys present in the body change anything, so a request can carry a single field.
    if (body.contains("display_name")) me.name = body.value("display_name").toString();
    if (body.contains("bio")) me.bio = body.value("bio").toString();
    if (body.contains("avatar_file")) {
      const QJsonValue file = body.value("avatar_file");
      // Null, or anything else that is not a number, removes the avatar.
      me.avatarFile = file.isDouble() ? std::optional<int>(file.toInt()) : std::nullopt;
    }
    for (const char* key : {"birthday", "name_color"}) {
      if (body.contains(key)) me.extra.insert(key, body.value(key));
    }
    // To the caller's other devices and everyone who shares a chat with the caller.
    QList<int> seers{me.id};
    for (const Chat* c : store.chatsOf(me.id))
      for (int member : c->members)
        if (!seers.contains(member)) seers.append(member);
    // Built for each viewer, since "favorite" depends on who is looking. The caller starts the
    // list, and the check above keeps a person who shares several chats from being added twice.
    server.publishTo(
        seers, QStringLiteral("user.update"), [&](int viewer) { return userJson(me, viewer, *data); },
        r.token);
    return Response::json(userJson(me, me.id, *data));
  });

  // The photo the caller gives a contact; file id 0 goes back to the contact's own.
  server.routeAuthed("POST", "/api/v1/users/{id}/photo", [&store, data](const Request& r, User& me) {
    User* user = store.user(r.intParam("id"));
    if (!user) return notFound();
    data->profileChanges.append(r.object());
    // The chosen photo is put into this answer only; the contact's User record keeps its own
    // avatar, so other viewers see no change. A missing file id reads as 0 and so also means the
    // contact's own.
    QJsonObject json = userJson(*user, me.id, *data);
    const int fileId = r.object().value("file_id").toInt();
    if (fileId != 0) {
      json.insert("avatar_file", fileId);
      json.insert("custom_photo", true);
    }
    return Response::json(json);
  });

  return data;
}

}  // namespace lk::test
