/*
 * Works out a track's title, artist and cover, either from its file name or from the bytes of an
 * ID3v2 tag, and sorts and recognises audio files. readId3 takes the tag's extent from id3Length,
 * walks its frames and hands each known body to _text or _picture. withTags then lets tag values
 * win over guessed ones without blanking a guess.
 */
#include "core/track_info.h"

#include <QRegularExpression>

#include <algorithm>
#include <array>

#include "core/models.h"

namespace lk {

namespace {

constexpr QRegularExpression::PatternOptions kUnicode = QRegularExpression::UseUnicodePropertiesOption;

// Start of the audio extension that ends the name ("\.(mp3|…)$", any case), or -1.
qsizetype audioExtension(QStringView name) {
  static constexpr std::array<QLatin1StringView, 12> kinds = {
      QLatin1StringView("mp3"),  QLatin1StringView("m4a"),  QLatin1StringView("aac"),
      QLatin1StringView("flac"), QLatin1StringView("wav"),  QLatin1StringView("ogg"),
      QLatin1StringView("oga"),  QLatin1StringView("opus"), QLatin1StringView("aif"),
      QLatin1StringView("aiff"), QLatin1StringView("wma"),  QLatin1StringView("alac")};
  const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
  if (dot < 0) return -1;
  const QStringView ext = name.mid(dot + 1);
  const bool audio = std::any_of(kinds.begin(), kinds.end(), [&](QLatin1StringView kind) {
    return ext.compare(kind, Qt::CaseInsensitive) == 0;
  });
  return audio ? dot : -1;
}

quint8 at(QByteArrayView b, qint64 i) {
  return quint8(b[qsizetype(i)]);
}

// Joins four bytes of seven bits each: 00 00 02 01 gives 2 * 128 + 1 = 257. The caller must make
// sure that i + 3 lies inside the bytes.
qint64 synchsafe(QByteArrayView b, qint64 i) {
  return qint64(at(b, i) & 0x7F) << 21 | qint64(at(b, i + 1) & 0x7F) << 14 |
         qint64(at(b, i + 2) & 0x7F) << 7 | qint64(at(b, i + 3) & 0x7F);
}

// Each byte is widened before the shift, so a top byte of 0x80 or more cannot turn the result
// negative.
qint64 be32(QByteArrayView b, qint64 i) {
  return qint64(at(b, i)) << 24 | qint64(at(b, i + 1)) << 16 | qint64(at(b, i + 2)) << 8 |
         qint64(at(b, i + 3));
}

bool isDigit(QChar c) {
  return c.unicode() >= '0' && c.unicode() <= '9';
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
  static const QRegularExpression blanks(QStringLiteral("\\s+"), kUnicode);
  // Strips a track number such as "3. " or "07 ". Without a mark after it, only two digits
  // starting with 0 count, so "99 Songs" keeps its number.
  static const QRegularExpression number(QStringLiteral("^[0-9]{1,3}\\s*[.)\\-]\\s+|^0[0-9]\\s+"), kUnicode);
  static const QRegularExpression dash(QStringLiteral("\\s[-\u2013\u2014]\\s"), kUnicode);

  QString text = name;
  const qsizetype ext = audioExtension(text);
  if (ext >= 0) text.truncate(ext);
  text.replace(QLatin1Char('_'), QLatin1Char(' '));
  // Runs after the underscores became spaces, so "03_Artist_-_Song" reads "03 Artist - Song"; the
  // lead "03 " then goes and the dash splits the rest into artist and title.
  text.replace(blanks, QStringLiteral(" "));
  text = text.trimmed();
  const QRegularExpressionMatch lead = number.match(text);
  if (lead.hasMatch()) text.remove(lead.capturedStart(), lead.capturedLength());

  TrackInfo info;
  const QRegularExpressionMatch split = dash.match(text);
  // The first spaced dash splits: "A - B - C" gives artist "A" and title "B - C". A dash without
  // spaces, as in "A-B", does not split.
  if (split.hasMatch() && split.capturedStart() > 0 && split.capturedEnd() < text.size()) {
    info.artist = text.left(split.capturedStart()).trimmed();
    info.title = text.mid(split.capturedEnd()).trimmed();
  } else {
    // A name such as ".mp3" is empty once its extension is cut, so the whole name serves as the
    // title.
    info.title = text.isEmpty() ? name : text;
  }
  return info;
}

namespace track_info {

bool isAudioFile(const QString& name, const QString& mime) {
  return mime.startsWith(QLatin1String("audio/")) || audioExtension(name) >= 0;
}

bool isAudioTrack(const Message& message) {
  if (message.kind != QLatin1String("file") && message.kind != QLatin1String("audio")) return false;
  if (message.file) return isAudioFile(message.file->name, message.file->mime);
  return !message.fileName.isEmpty() && isAudioFile(message.fileName, QString());
}

qint64 id3Length(QByteArrayView head) {
  if (head.size() < 10 || !head.startsWith("ID3")) return 0;
  // The stored size leaves out the 10-byte header, which is added here; a stored 257 gives 267.
  return 10 + synchsafe(head, 6);
}

QString _oneByte(QByteArrayView bytes) {
  qsizetype ascii = 0, high = 0;
  for (const char c : bytes) {
    const auto b = quint8(c);
    if (b >= 0x41 && b <= 0x7A) ++ascii;
    if (b >= 0xC0) ++high;
  }
  // A single accented letter, as in "Café", stays Latin-1; Windows-1251 needs at least two high
  // bytes and more of them than bytes in the ASCII letter range.
  if (high < 2 || high <= ascii) return QString::fromLatin1(bytes);
  QString out(bytes.size(), Qt::Uninitialized);
  QChar* to = out.data();
  for (const char c : bytes) {
    const auto b = quint8(c);
    *to++ = b >= 0xC0   ? QChar(char16_t(b + 0x350))
            : b == 0xA8 ? QChar(char16_t(0x401))
            : b == 0xB8 ? QChar(char16_t(0x451))
                        : QChar(char16_t(b));
  }
  return out;
}

QString _text(QByteArrayView body) {
  if (body.isEmpty()) return {};
  const auto encoding = quint8(body[0]);
  QByteArrayView text = body.sliced(1);
  QString out;
  if (encoding == 3) {
    out = QString::fromUtf8(text);
  } else if (encoding == 1 || encoding == 2) {
    // Only a default: a byte-order mark below overrides it. Encoding 1 without a mark is read as
    // little-endian.
    bool big = encoding == 2;
    if (text.size() >= 2 && quint8(text[0]) == 0xFE && quint8(text[1]) == 0xFF) {
      big = true;
      text = text.sliced(2);
    } else if (text.size() >= 2 && quint8(text[0]) == 0xFF && quint8(text[1]) == 0xFE) {
      big = false;
      text = text.sliced(2);
    }
    // The division drops an odd last byte, so the loop never reads past the text.
    const qsizetype units = text.size() / 2;
    out.resize(units);
    QChar* to = out.data();
    for (qsizetype i = 0; i < units; ++i) {
      const auto a = quint8(text[2 * i]), b = quint8(text[2 * i + 1]);
      to[i] = QChar(big ? char16_t(a << 8 | b) : char16_t(b << 8 | a));
    }
    // A surrogate without its partner becomes a replacement character.
    for (qsizetype i = 0; i < units; ++i) {
      if (to[i].isHighSurrogate() && i + 1 < units && to[i + 1].isLowSurrogate()) {
        ++i;
      } else if (to[i].isSurrogate()) {
        to[i] = QChar::ReplacementCharacter;
      }
    }
  } else {
    out = _oneByte(text);
  }
  // Cuts at the first zero, which drops a terminator and any further values after it.
  const qsizetype nul = out.indexOf(QChar(0));
  if (nul >= 0) out.truncate(nul);
  return out.trimmed();
}

std::optional<QByteArray> _picture(QByteArrayView body) {
  const qint64 n = body.size();
  if (n == 0) return std::nullopt;
  const auto encoding = quint8(body[0]);
  qint64 p = body.indexOf('\0', 1);  // end of the MIME type
  if (p < 0) p = n;
  // Without a zero after the MIME type this lands beyond n, both searches below are skipped and
  // the result is none.
  p += 2;  // past the 0 and the picture type
  qint64 start = n;
  if (encoding == 1 || encoding == 2) {
    qint64 q = p;
    // Steps by whole two-byte units, so zeros from two neighbouring characters are not taken for
    // the terminator. With no terminator, start ends up past n.
    while (q + 1 < n && !(body[q] == '\0' && body[q + 1] == '\0'))
      q += 2;
    start = q + 2;
  } else if (p < n) {
    const qint64 z = body.indexOf('\0', p);
    if (z >= 0) start = z + 1;
  }
  if (start >= n) return std::nullopt;
  const QByteArrayView picture = body.sliced(start);
  if (picture.size() >= kPictureLimit) return std::nullopt;
  const bool jpeg = picture.size() >= 4 && quint8(picture[0]) == 0xFF && quint8(picture[1]) == 0xD8;
  const bool png = picture.size() >= 9 && quint8(picture[0]) == 0x89 && quint8(picture[1]) == 0x50;
  if (!jpeg && !png) return std::nullopt;
  return picture.toByteArray();
}

std::optional<TrackInfo> readId3(QByteArrayView b) {
  // A non-zero length also proves that the 10 header bytes are there, which the version and flag
  // reads below rely on.
  qint64 end = id3Length(b);
  if (end == 0) return std::nullopt;
  const int version = at(b, 3);
  if (version != 3 && version != 4) return std::nullopt;
  qint64 p = 10;
  if (at(b, 5) & 0x40) {
    if (b.size() < 14) return std::nullopt;  // the extended header's size lies past the bytes
    // The 2.4 size of the extended header counts its own four bytes; the 2.3 size does not, hence
    // the extra 4.
    p = version == 4 ? 10 + synchsafe(b, 10) : 10 + be32(b, 10) + 4;
  }
  // The bytes may hold only the beginning of the tag; frames that fit completely are still read.
  end = std::min<qint64>(end, b.size());
  TrackInfo info;
  while (p + 10 <= end) {
    if (b[p] == '\0') break;  // the zero-filled rest of the tag
    const QByteArrayView id = b.sliced(p, 4);
    // The two versions store frame sizes differently: bytes 00 00 02 01 mean 257 in 2.4 but 513 in
    // 2.3.
    const qint64 size = version == 4 ? synchsafe(b, p + 4) : be32(b, p + 4);
    if (size < 1) break;
    const qint64 frameEnd = p + 10 + size;
    if (frameEnd > end) break;
    const QByteArrayView body = b.sliced(p + 10, size);
    if (id == "TIT2") {
      info.title = _text(body);
    } else if (id == "TPE1") {
      info.artist = _text(body);
    } else if (id == "APIC" && !info.picture) {
      // A rejected picture leaves info.picture empty, so a later APIC frame gets its chance; for
      // title and artist the last frame wins.
      info.picture = _picture(body);
    }
    p = frameEnd;
  }
  if (info.title.isEmpty() && info.artist.isEmpty() && !info.picture) return std::nullopt;
  return info;
}

int compareTrackNames(const QString& a, const QString& b) {
  if (!a.isEmpty() && !b.isEmpty() && isDigit(a[0]) && isDigit(b[0])) {
    const auto number = [](const QString& s) {
      qint64 n = 0;
      // The cap of nine digits keeps the number well inside qint64. "9 b" sorts before "10 a"
      // because 9 < 10, while "01 a" and "1 a" tie and fall through to the text comparison.
      for (qsizetype i = 0; i < s.size() && i < 9 && isDigit(s[i]); ++i)
        n = n * 10 + (s[i].unicode() - '0');
      return n;
    };
    const qint64 na = number(a), nb = number(b);
    if (na != nb) return na < nb ? -1 : 1;
  }
  const int order = a.toLower().compare(b.toLower());
  return (order > 0) - (order < 0);
}

}  // namespace track_info

}  // namespace lk
