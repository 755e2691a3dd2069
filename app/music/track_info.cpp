/*
 * Works out what a track is called and whether a file or message counts as one. The file name
 * gives a first guess through fromName; the bytes of an ID3v2 tag give title, artist and picture
 * through readId3, and withTags can lay those over the guess. The audio tests look only at names,
 * MIME types and message kinds, and compareTrackNames orders names by leading number. Apart from
 * tables and patterns set up on first use, nothing is kept between calls.
 */
#include "music/track_info.h"

#include <QRegularExpression>

#include <optional>

#include <algorithm>
#include <iterator>

#include "core/models.h"

namespace lk {

namespace {

// fromName strips these extensions from titles, and isAudioFile tests the same twelve from its own
// list, so a new format belongs in both.
const QRegularExpression& audioName() {
  static const QRegularExpression re(
      QStringLiteral("\\.(mp3|m4a|aac|flac|wav|ogg|oga|opus|aif|aiff|wma|alac)$"),
      QRegularExpression::CaseInsensitiveOption);
  return re;
}

}  // namespace

TrackInfo TrackInfo::withTags(const TrackInfo& tags) const {
  TrackInfo out = *this;
  if (!tags.title.isEmpty()) out.title = tags.title;
  if (!tags.artist.isEmpty()) out.artist = tags.artist;
  if (tags.picture) out.picture = tags.picture;
  return out;
}

TrackInfo TrackInfo::fromName(const QString& name) {
  static const QRegularExpression blanks(QStringLiteral("\\s+"));
  // A track number needs a mark and a blank after it, or a leading zero: "12. Song" and "03 Song"
  // lose theirs, while "12 Monkeys" keeps its number as part of the title.
  static const QRegularExpression number(QStringLiteral("^[0-9]{1,3}\\s*[.)\\-]\\s+|^0[0-9]\\s+"));
  static const QRegularExpression dash(QStringLiteral("\\s[-\u2013\u2014]\\s"));

  QString text = name;
  const QRegularExpressionMatch ext = audioName().match(text);
  if (ext.hasMatch()) text.remove(ext.capturedStart(), ext.capturedLength());
  // Underscores become blanks first because the number and dash patterns look for blanks:
  // "03_Artist_-_Song" turns into "03 Artist - Song", then "Artist - Song", then artist and title.
  text.replace(QLatin1Char('_'), QLatin1Char(' '));
  text = text.replace(blanks, QStringLiteral(" ")).trimmed();
  const QRegularExpressionMatch lead = number.match(text);
  if (lead.hasMatch()) text.remove(lead.capturedStart(), lead.capturedLength());

  TrackInfo info;
  const QRegularExpressionMatch split = dash.match(text);
  // The first dash splits, so "A - B - C" gives artist "A" and title "B - C"; a dash with nothing
  // on one side does not split.
  if (split.hasMatch() && split.capturedStart() > 0 && split.capturedEnd() < text.size()) {
    info.artist = text.left(split.capturedStart()).trimmed();
    info.title = text.mid(split.capturedEnd()).trimmed();
  } else {
    info.title = text.isEmpty() ? name : text;
  }
  return info;
}

namespace track_info {

bool isAudioFile(const QString& name, const QString& mime) {
  if (mime.startsWith(QLatin1String("audio/"))) return true;
  // The name's extension, without a pattern match: lists ask this of every file.
  static const QLatin1String kinds[] = {QLatin1String("mp3"),  QLatin1String("m4a"),  QLatin1String("aac"),
                                        QLatin1String("flac"), QLatin1String("wav"),  QLatin1String("ogg"),
                                        QLatin1String("oga"),  QLatin1String("opus"), QLatin1String("aif"),
                                        QLatin1String("aiff"), QLatin1String("wma"),  QLatin1String("alac")};
  const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
  if (dot < 0) return false;
  const QStringView ext = QStringView(name).mid(dot + 1);
  return std::any_of(std::begin(kinds), std::end(kinds),
                     [&](QLatin1String kind) { return ext.compare(kind, Qt::CaseInsensitive) == 0; });
}

bool isAudioTrack(const Message& message) {
  if (message.kind != QLatin1String("file") && message.kind != QLatin1String("audio")) return false;
  if (message.file) return isAudioFile(message.file->name, message.file->mime);
  return !message.fileName.isEmpty() && isAudioFile(message.fileName, QString());
}

qint64 id3Length(const QByteArray& head) {
  if (head.size() < 10 || !head.startsWith("ID3")) return 0;
  qint64 size = 0;
  for (int i = 6; i < 10; ++i) {
    const auto b = quint8(head[i]);
    if (b & 0x80) return 0;  // sizes are synchsafe
    // Each byte carries seven bits: 00 00 02 01 is 2 × 128 + 1 = 257, so the tag is 267 bytes long
    // with its header, or 277 with a footer.
    size = (size << 7) | b;
  }
  const bool footer = quint8(head[5]) & 0x10;
  return 10 + size + (footer ? 10 : 0);
}

namespace {

QString id3Text(QByteArrayView body) {
  if (body.isEmpty()) return {};
  const auto encoding = quint8(body[0]);
  QByteArrayView text = body.sliced(1);
  QString out;
  switch (encoding) {
    case 0:
      out = QString::fromLatin1(text);
      break;
    case 1:
    case 2: {
      // A byte order mark overrides this; without one, encoding 1 is read as little-endian and
      // encoding 2 as big-endian.
      bool big = encoding == 2;
      if (text.size() >= 2 && quint8(text[0]) == 0xFF && quint8(text[1]) == 0xFE) {
        big = false;
        text = text.sliced(2);
      } else if (text.size() >= 2 && quint8(text[0]) == 0xFE && quint8(text[1]) == 0xFF) {
        big = true;
        text = text.sliced(2);
      }
      for (qsizetype i = 0; i + 1 < text.size(); i += 2) {
        const auto a = quint8(text[i]), b = quint8(text[i + 1]);
        out.append(QChar(big ? char16_t(a << 8 | b) : char16_t(b << 8 | a)));
      }
      break;
    }
    case 3:
      out = QString::fromUtf8(text);
      break;
    default:
      return {};
  }
  // A 2.4 text frame may hold several values parted by nulls; only the first is kept.
  const qsizetype end = out.indexOf(QChar(0));
  return (end >= 0 ? out.left(end) : out).trimmed();
}

std::optional<QByteArray> id3Picture(QByteArrayView body) {
  if (body.size() < 2) return std::nullopt;
  const auto encoding = quint8(body[0]);
  qsizetype at = body.indexOf('\0', 1);  // end of the MIME type
  if (at < 0 || at + 2 > body.size()) return std::nullopt;
  at += 2;  // the picture type byte
  const bool wide = encoding == 1 || encoding == 2;
  while (at < body.size()) {  // the description
    if (!wide && body[at] == '\0') {
      ++at;
      break;
    }
    if (wide && at + 1 < body.size() && body[at] == '\0' && body[at + 1] == '\0') {
      at += 2;
      break;
    }
    // Two-byte text is walked in whole units. In 41 00 00 00 the terminator is the second pair;
    // single steps would find a zero pair one byte early and leave a stray zero before the
    // picture.
    at += wide ? 2 : 1;
  }
  if (at >= body.size()) return std::nullopt;
  return body.sliced(at).toByteArray();
}

}  // namespace

TrackInfo readId3(const QByteArray& tag) {
  TrackInfo info;
  if (tag.size() < 10 || !tag.startsWith("ID3")) return info;
  const int version = quint8(tag[3]);
  if (version != 3 && version != 4) return info;
  // The buffer may hold less than the whole tag, so reading stops at whichever ends first.
  const qint64 end = std::min<qint64>(tag.size(), id3Length(tag.left(10)));
  qint64 at = 10;
  if (quint8(tag[5]) & 0x40) {  // extended header
    if (at + 4 > end) return info;
    qint64 size = 0;
    for (int i = 0; i < 4; ++i)
      size = version == 4 ? (size << 7) | (quint8(tag[at + i]) & 0x7F) : (size << 8) | quint8(tag[at + i]);
    // In 2.4 the extended header's size counts its own four bytes, in 2.3 it does not.
    at += version == 4 ? size : size + 4;
  }
  while (at + 10 <= end) {
    const QByteArrayView id(tag.constData() + at, 4);
    if (id[0] == '\0') break;  // padding
    qint64 size = 0;
    for (int i = 4; i < 8; ++i)
      size = version == 4 ? (size << 7) | (quint8(tag[at + i]) & 0x7F) : (size << 8) | quint8(tag[at + i]);
    at += 10;
    if (size < 0 || size > end - at) break;
    const QByteArrayView body(tag.constData() + at, size);
    if (id == "TIT2")
      info.title = id3Text(body);
    else if (id == "TPE1")
      info.artist = id3Text(body);
    else if (id == "APIC" && !info.picture)
      info.picture = id3Picture(body);
    at += size;
  }
  return info;
}

namespace {

// The leading number of at most 9 digits, or nothing without a leading digit.
std::optional<qint64> leadingNumber(const QString& name) {
  qint64 n = 0;
  int digits = 0;
  // Other scripts' digits pass isDigit too, but subtracting '0' is right only for ASCII.
  while (digits < name.size() && digits < 9 && name[digits].isDigit() && name[digits].unicode() < 128) {
    n = n * 10 + (name[digits].unicode() - '0');
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  return n;
}

}  // namespace

int compareTrackNames(const QString& a, const QString& b) {
  const std::optional<qint64> na = leadingNumber(a);
  const std::optional<qint64> nb = leadingNumber(b);
  // "2 b" comes before "10 a" here, though as text "10" would sort first.
  if (na && nb && *na != *nb) return *na < *nb ? -1 : 1;
  return a.toLower().compare(b.toLower());
}


}  // namespace track_info

}  // namespace lk
