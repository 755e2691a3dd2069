// Track names guessed from file names, as message quotes use them.

#include <gtest/gtest.h>

#include "core/models.h"
#include "music/track_info.h"

namespace lk {
namespace {

// The name splits into artist and title at a spaced dash: "A-B" stays whole, and "- Song" has
// nothing before the dash, so all of it is title. A leading number goes when punctuation follows
// it, as in "07) Track", but stays in "12 Song".
TEST(TrackName, FromName) {
  struct Case {
    const char* name;
    const char* artist;
    const char* title;
  };
  const Case cases[] = {
      {"03_Some_Artist_-_Song.mp3", "Some Artist", "Song"},
      {"01 - Intro.m4a", "", "Intro"},
      {"12 Song.mp3", "", "12 Song"},
      {"- Song.mp3", "", "- Song"},
      {".mp3", "", ".mp3"},
      {"A \u2013 B.ogg", "A", "B"},
      {"A-B.ogg", "", "A-B"},
      {"07) Track.FLAC", "", "Track"},
  };
  for (const Case& c : cases) {
    const TrackInfo t = TrackInfo::fromName(QString::fromUtf8(c.name));
    EXPECT_EQ(t.artist, QString::fromUtf8(c.artist)) << c.name;
    EXPECT_EQ(t.title, QString::fromUtf8(c.title)) << c.name;
  }
}

TEST(TrackName, AudioTests) {
  // Case doesn't matter in the extension, which is enough under a generic MIME type. The last
  // extension counts, and a name without one is judged by its type.
  EXPECT_TRUE(track_info::isAudioFile("Song.FLAC", "application/octet-stream"));
  EXPECT_FALSE(track_info::isAudioFile("song.mp3.txt", "text/plain"));
  EXPECT_TRUE(track_info::isAudioFile("voice", "audio/ogg"));

  Message m;
  m.kind = "file";
  m.fileName = "local.wav";
  EXPECT_TRUE(track_info::isAudioTrack(m));  // a local copy still sending
  // The file name is unchanged, so the kind alone turns the answer.
  m.kind = "voice";
  EXPECT_FALSE(track_info::isAudioTrack(m));
  m.kind = "audio";
  m.fileName.clear();
  EXPECT_FALSE(track_info::isAudioTrack(m));
}

}  // namespace
}  // namespace lk
