/*
 * Reads the emoji groups and sticker packs from JSON assets, checks their shape and keeps the
 * results in one process-wide record. Both loaders look there first, then read and parse. They
 * differ on failure: groups() lets the error reach the awaiting caller and stores nothing, while
 * packs() stores an empty list. Putting a skin tone into an emoji is plain string work that needs
 * neither list.
 */
#include "stickers/emoji_catalogue.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <optional>

#include "base/errors.h"

namespace lk {

namespace {

// The process-wide lists: loaded once, shared by every caller.
struct Remembered {
  // Joined to the asset path without a separator, so a root must end in a slash: ":/" gives
  // ":/assets/emoji.json".
  QString root = QStringLiteral(":/");
  // No value means not loaded yet, which differs from a loaded but empty list.
  std::optional<QList<EmojiGroup>> groups;
  std::optional<QList<StickerPack>> packs;
};

Remembered& remembered() {
  static Remembered r;
  return r;
}

// An unreadable file raises the same error type as malformed JSON, so packs() handles both with
// one catch.
QByteArray readAsset(const QString& path) {
  QFile f(remembered().root + path);
  if (!f.open(QIODevice::ReadOnly)) throw JsonTypeError(QStringLiteral("cannot read ") + path);
  return f.readAll();
}

QJsonArray arrayOf(const QJsonValue& v, const char* what) {
  if (!v.isArray()) throw JsonTypeError(QStringLiteral("%1 is not a list").arg(QLatin1String(what)));
  return v.toArray();
}

QString textOf(const QJsonValue& v, const char* what) {
  if (!v.isString()) throw JsonTypeError(QStringLiteral("%1 is not a text").arg(QLatin1String(what)));
  return v.toString();
}

// A top-level object passes here and is refused afterwards by arrayOf in either parser.
QJsonValue document(const QByteArray& bytes) {
  QJsonParseError error;
  const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
  if (error.error != QJsonParseError::NoError) throw JsonTypeError(error.errorString());
  return doc.isArray() ? QJsonValue(doc.array()) : QJsonValue(doc.object());
}

}  // namespace

const QStringList& EmojiCatalogue::tones() {
  static const QStringList list = {QString::fromUcs4(U"\U0001F3FB"), QString::fromUcs4(U"\U0001F3FC"),
                                   QString::fromUcs4(U"\U0001F3FD"), QString::fromUcs4(U"\U0001F3FE"),
                                   QString::fromUcs4(U"\U0001F3FF")};
  return list;
}

QList<EmojiGroup> EmojiCatalogue::parseGroups(const QByteArray& bytes) {
  QList<EmojiGroup> out;
  for (const QJsonValue& g : arrayOf(document(bytes), "the catalogue")) {
    // A non-object becomes an empty object here, so the missing name makes textOf throw.
    const QJsonObject o = g.toObject();
    EmojiGroup group;
    group.name = textOf(o.value(QLatin1String("g")), "a group name");
    const QJsonArray entries = arrayOf(o.value(QLatin1String("e")), "a group's entries");
    group.entries.reserve(entries.size());
    for (const QJsonValue& e : entries) {
      const QJsonArray triple = arrayOf(e, "an entry");
      if (triple.size() < 3) throw JsonTypeError(QStringLiteral("an entry has fewer than three elements"));
      EmojiEntry entry;
      entry.emoji = textOf(triple.at(0), "an emoji");
      entry.name = textOf(triple.at(1), "an emoji name");
      // Only the number 1 marks a tonable emoji; true or "1" do not.
      entry.tonable = triple.at(2).isDouble() && triple.at(2).toDouble() == 1;
      group.entries.append(std::move(entry));
    }
    out.append(std::move(group));
  }
  return out;
}

// One bad pack discards the whole list, never leaving a partial one. Two fields are lenient: a
// title_ru that is not a text becomes an empty string, and a file name that is not a text is
// converted, so 7 becomes "7".
std::optional<QList<StickerPack>> EmojiCatalogue::parsePacks(const QByteArray& bytes) {
  try {
    QList<StickerPack> out;
    for (const QJsonValue& p : arrayOf(document(bytes), "the pack list")) {
      const QJsonObject o = p.toObject();
      StickerPack pack;
      pack.id = textOf(o.value(QLatin1String("id")), "a pack id");
      pack.title = textOf(o.value(QLatin1String("title")), "a pack title");
      const QJsonValue ru = o.value(QLatin1String("title_ru"));
      pack.titleRu = ru.isString() ? ru.toString() : QString();
      for (const QJsonValue& f : arrayOf(o.value(QLatin1String("files")), "a pack's files")) {
        const QString name = f.isString() ? f.toString() : f.toVariant().toString();
        pack.assets.append(QStringLiteral("assets/stickers/") + pack.id + QLatin1Char('/') + name);
      }
      out.append(std::move(pack));
    }
    return out;
  } catch (const JsonTypeError&) {
    return std::nullopt;
  }
}

QCoro::Task<QList<EmojiGroup>> EmojiCatalogue::groups() {
  Remembered& r = remembered();
  if (r.groups) {
    // A copy: g++ 12 moves from an lvalue that is co_returned.
    const QList<EmojiGroup> kept = *r.groups;
    co_return kept;
  }
  QList<EmojiGroup> list = parseGroups(readAsset(kEmojiAsset));
  // Stored only after parsing succeeded; a throw above leaves the record empty, so a later call
  // tries again.
  r.groups = list;
  co_return list;
}

QCoro::Task<QList<StickerPack>> EmojiCatalogue::packs() {
  Remembered& r = remembered();
  if (r.packs) {
    const QList<StickerPack> kept = *r.packs;
    co_return kept;
  }
  std::optional<QList<StickerPack>> list;
  try {
    list = parsePacks(readAsset(kPacksAsset));
  } catch (const JsonTypeError&) {
  }
  // Both failures end here without a list: an unreadable asset through the catch, a malformed one
  // through the parser's empty answer. The empty list then counts as loaded, so the asset is not
  // read again until forget().
  r.packs = list.value_or(QList<StickerPack>());
  const QList<StickerPack> kept = *r.packs;
  co_return kept;
}

// Does not check whether the emoji is tonable; that is up to the caller. U+270C U+FE0F becomes
// U+270C plus the tone, and in a joined sequence everything after the first code point is kept as
// it was.
QString EmojiCatalogue::toned(const QString& emoji, const QString& tone) {
  if (tone.isEmpty() || emoji.isEmpty()) return emoji;
  // The first code point is one or two UTF-16 units.
  qsizetype first = 1;
  if (emoji.size() > 1 && emoji.at(0).isHighSurrogate() && emoji.at(1).isLowSurrogate()) first = 2;
  qsizetype rest = first;
  // A variation selector left between the base and the tone would keep the two from being drawn as
  // one emoji.
  if (rest < emoji.size() && emoji.at(rest) == QChar(0xFE0F)) ++rest;
  return emoji.left(first) + tone + emoji.mid(rest);
}

// Lists already remembered stay as they are, so forget() is needed before another root shows any
// effect.
void EmojiCatalogue::setAssetRoot(const QString& root) {
  remembered().root = root;
}

// The root is kept; only the lists are read anew.
void EmojiCatalogue::forget() {
  remembered().groups.reset();
  remembered().packs.reset();
}

}  // namespace lk
