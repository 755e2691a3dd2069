#pragma once
// What counts as a music track and what a track is called by its file name.

#include <QByteArray>
#include <QString>

#include <optional>

namespace lk {

struct Message;

struct TrackInfo {
  QString title;
  QString artist;  // "" when there is none
  std::optional<QByteArray> picture;

  // Title and artist guessed from a file name such as "03_Artist_-_Song.mp3".
  static TrackInfo fromName(const QString& name);
  // This info with a non-empty title or artist, and a present picture, of tags laid over it.
  TrackInfo withTags(const TrackInfo& tags) const;
};

namespace track_info {

// The MIME type begins with "audio/", or the name has an audio extension.
bool isAudioFile(const QString& name, const QString& mime);
// A "file" or "audio" message whose file (or local file name while sending) is audio.
bool isAudioTrack(const Message& message);
// Negative, zero or positive. Names that both begin with digits compare by
// their leading numbers (at most 9 digits) first; the rest, and ties, as
// lower-case texts.
int compareTrackNames(const QString& a, const QString& b);
// The whole length of an ID3v2 tag from its first 10 bytes; 0 when they start no tag.
qint64 id3Length(const QByteArray& head);
// Title (TIT2), artist (TPE1) and front picture (APIC) of an ID3v2.3/2.4 tag;
// a frame whose size runs past the tag ends the reading.
TrackInfo readId3(const QByteArray& tag);

}  // namespace track_info

}  // namespace lk
