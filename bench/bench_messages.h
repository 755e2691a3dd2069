#pragma once
// The message mix the chat benchmarks scroll: texts in several scripts and
// lengths, replies, reactions, edits, files and places, the same every run.

#include "core/models.h"

#include <QString>

namespace bench {

inline constexpr qint64 kEpoch = 1'718'000'000'000;

inline const char* const kTexts[] = {
    "See you at the station at nine, the train leaves at 9:20",
    "ok",
    "Could you send me the photos from yesterday? The ones by the lake",
    "😀😀",
    "Привет! Как дела?",
    "The meeting moved to Thursday afternoon, same room as last time, bring the slides and the notes "
    "from the last two weeks so we can go through them together",
};

// Message i of a chat of `count`, the newest last, 97 s apart.
inline lk::Message messageAt(qint64 chatId, int i, int count) {
  lk::Message m;
  m.id = i + 1;
  m.chatId = chatId;
  m.senderId = i % 3 == 0 ? 1 : 2;
  m.createdAt = kEpoch - qint64(count - i) * 97'000;
  m.text = QString::fromUtf8(kTexts[i % 6]);
  switch (i % 11) {
    case 1:
      m.reactions = {{QStringLiteral("👍"), 2, false}, {QStringLiteral("🔥"), 1, true}};
      break;
    case 3:
      if (i > 2) m.replyTo = i - 1;
      break;
    case 5:
      m.editedAt = m.createdAt + 1000;
      break;
    case 7:
      m.kind = QStringLiteral("file");
      m.text.clear();
      m.file = lk::FileRef{i, 123'456, QStringLiteral("report.pdf"), QStringLiteral("application/pdf")};
      break;
    case 9:
      m.kind = QStringLiteral("location");
      m.text.clear();
      m.meta = QStringLiteral("52.520000,13.405000");
      break;
    default:
      break;
  }
  return m;
}

// The last message a chat list's row i shows, a minute older per row.
inline lk::Message lastMessage(int i) {
  lk::Message m;
  m.id = i * 10;
  m.chatId = i;
  m.senderId = i % 4 == 0 ? 1 : 2;
  m.createdAt = kEpoch - i * 60'000;
  m.text = QStringLiteral("Last message %1 about the allotment, the weather and tea").arg(i);
  return m;
}

}  // namespace bench
