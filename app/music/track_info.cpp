#include "music/track_info.h"

#include <QRegularExpression>

#include <algorithm>
#include <iterator>
#include <optional>

#include "core/models.h"

namespace lk {

namespace {

const QRegularExpression& audioName() {
  static const QRegularExpression re(
      QStringLiteral("\\.(mp3|m4a|aac|flac|wav|ogg|oga|opus|aif|aiff|wma|alac)$"),
      QRegularExpression::CaseInsensitiveOption);
  return re;
}

}  // namespace

TrackInfo TrackInfo::fromName(const QString& name) {
  static const QRegularExpression blanks(QStringLiteral("\\s+"));
  static const QRegularExpression number(QStringLiteral("^[0-9]{1,3}\\s*[.)\\-]\\s+|^0[0-9]\\s+"));
  static const QRegularExpression dash(QStringLiteral("\\s[-\u2013\u2014]\\s"));

  QString text = name;
  const QRegularExpressionMatch ext = audioName().match(text);
  if (ext.hasMatch()) text.remove(ext.capturedStart(), ext.capturedLength());
  text.replace(QLatin1Char('_'), QLatin1Char(' '));
  text = text.replace(blanks, QStringLiteral(" ")).trimmed();
  const QRegularExpressionMatch lead = number.match(text);
  if (lead.hasMatch()) text.remove(lead.capturedStart(), lead.capturedLength());

  TrackInfo info;
  const QRegularExpressionMatch split = dash.match(text);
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

namespace {

// The leading number of at most 9 digits, or nothing without a leading digit.
std::optional<qint64> leadingNumber(const QString& name) {
  qint64 n = 0;
  int digits = 0;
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
  if (na && nb && *na != *nb) return *na < *nb ? -1 : 1;
  return a.toLower().compare(b.toLower());
}

}  // namespace track_info

}  // namespace lk
