#pragma once
// What counts as a music track and what a track is called: the audio-file
// tests, names guessed from file names, ID3v2 tags and the order of track
// file names.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>

namespace lk {

struct Message;

struct TrackInfo {
  QString title;
  QString artist;                     // "" when there is none
  std::optional<QByteArray> picture;  // JPEG or PNG from an ID3 tag

  // Title and artist guessed from a file name such as "03_Artist_-_Song.mp3".
  static TrackInfo fromName(const QString& name);
  // This info with a non-empty title or artist, and a present picture, of tags laid over it.
  TrackInfo withTags(const TrackInfo& tags) const;
  TrackInfo withTags(const std::optional<TrackInfo>& tags) const { return tags ? withTags(*tags) : *this; }
};

namespace track_info {

// Pictures of this size or more are dropped.
inline constexpr qint64 kPictureLimit = 4 * 1024 * 1024;

// The MIME type begins with "audio/", or the name has an audio extension.
bool isAudioFile(const QString& name, const QString& mime);
// A "file" or "audio" message whose file (or local file name while sending) is audio.
bool isAudioTrack(const Message& message);
// Negative, zero or positive. Names that both begin with digits compare by
// their leading numbers (at most 9 digits) first; the rest, and ties, as
// lower-case texts.
int compareTrackNames(const QString& a, const QString& b);
// The whole length of an ID3v2 tag from its first 10 bytes; 0 when they start no tag.
qint64 id3Length(QByteArrayView head);
// Title (TIT2), artist (TPE1) and first JPEG/PNG picture (APIC) of an
// ID3v2.3/2.4 tag at the start of the bytes; none when it holds none of them
// or cannot be read.
std::optional<TrackInfo> readId3(QByteArrayView tag);

// The frame text of a text frame body (encoding byte, then the text).
QString _text(QByteArrayView body);
// One-byte text: Windows-1251 when high letters outnumber ASCII ones, else Latin-1.
QString _oneByte(QByteArrayView bytes);
// The JPEG or PNG picture of an APIC frame body.
std::optional<QByteArray> _picture(QByteArrayView body);

}  // namespace track_info

}  // namespace lk
