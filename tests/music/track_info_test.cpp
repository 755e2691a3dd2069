// ID3v2 tags: their length and the title, artist and picture frames.

#include <gtest/gtest.h>

#include <QByteArray>
#include <QList>

#include "music/track_info.h"

using namespace lk;

namespace {

// N counts the literal's closing zero, hence N - 1. Taking the length from the array keeps zero
// bytes inside the text, where a plain char pointer would end.
template <size_t N>
QByteArray bin(const char (&text)[N]) {
  return QByteArray(text, N - 1);
}

// Writes seven bits per byte, highest first, so the top bit stays clear: 300 = 2 * 128 + 44
// becomes 00 00 02 2C. Bits above the 28th are lost.
QByteArray synchsafe(quint32 n) {
  QByteArray out(4, '\0');
  for (int i = 3; i >= 0; --i, n >>= 7)
    out[i] = char(n & 0x7F);
  return out;
}

// Version 4 writes the size synchsafe, version 3 as plain big-endian; others get four zero bytes.
// A claimed size of 0 or more replaces the real one, to build frames that lie.
QByteArray frame(const char* id, const QByteArray& body, int version, qint64 claimed = -1) {
  const quint32 size = quint32(claimed >= 0 ? claimed : body.size());
  QByteArray sz = version == 4 ? synchsafe(size) : QByteArray(4, '\0');
  if (version == 3)
    for (int i = 0; i < 4; ++i)
      sz[i] = char((size >> (24 - 8 * i)) & 0xFF);
  return QByteArray(id) + sz + QByteArray(2, '\0') + body;
}

// The size in the ten-byte header counts the frames only, not the header itself.
QByteArray tag(const QByteArray& frames, int version) {
  return QByteArray("ID3") + char(version) + '\0' + '\0' + synchsafe(quint32(frames.size())) + frames;
}

}  // namespace

TEST(Id3, LengthOfTheTag) {
  EXPECT_EQ(track_info::id3Length(QByteArray("ID3\x04\x00\x00", 6) + synchsafe(300)), 310);
  // The footer flag 0x10 adds ten bytes to the header's ten: 300 + 20.
  EXPECT_EQ(track_info::id3Length(QByteArray("ID3\x04\x00\x10", 6) + synchsafe(300)), 320);  // footer
  EXPECT_EQ(track_info::id3Length(QByteArray("ID3\x04\x00\x00", 6) + synchsafe(8 * 1024 * 1024)), 8388618);
  EXPECT_EQ(track_info::id3Length("ID3\x04"), 0);
  EXPECT_EQ(track_info::id3Length(QByteArray("fLaC\x00\x00\x00\x00\x00\x00", 10)), 0);
  // A size byte with its top bit set is not synchsafe, so the tag is refused.
  EXPECT_EQ(track_info::id3Length(QByteArray("ID3\x04\x00\x00\x80\x00\x00\x00", 10)), 0);
}

TEST(Id3, ReadsTitleArtistAndPicture) {
  for (const int version : {3, 4}) {
    // The leading 1 announces UTF-16 with a byte order mark; FF FE means the low byte comes first.
    const QByteArray utf16 = bin("\x01\xff\xfeS\x00o\x00n\x00g\x00");
    // Encoding, MIME type, picture type, description, then data. The literal is split because "f"
    // is a hex digit and would join the \x03.
    const QByteArray picture = bin("\x00image/png\x00\x03"
                                   "front\x00PNGDATA");
    // The twenty zero bytes are padding, which must not be read as frames.
    const TrackInfo info = track_info::readId3(
        tag(frame("TIT2", utf16, version) + frame("TPE1", bin("\x03"
                                                "Art\xc3\xa9"),
                      version) +
                frame("APIC", picture, version) + QByteArray(20, '\0'),
            version));
    EXPECT_EQ(info.title, "Song") << version;
    EXPECT_EQ(info.artist, QString::fromUtf8("Art\xc3\xa9")) << version;
    ASSERT_TRUE(info.picture) << version;
    EXPECT_EQ(*info.picture, "PNGDATA") << version;
  }
}

TEST(Id3, TruncatedFramesEndTheReading) {
  struct Case {
    const char* name;
    QByteArray bytes;
  };
  const QByteArray title = frame("TIT2", bin("\x00Title"), 4);
  // The title frame takes 16 bytes after the 10 of the header, so left(30) ends four bytes into
  // the next frame's header.
  const QList<Case> cases = {
      {"frame longer than the tag", tag(title + frame("TPE1", bin("\x00X"), 4, 5000), 4)},
      {"tag cut short", tag(title + frame("TPE1", bin("\x00Artist"), 4), 4).left(30)},
      {"header only", QByteArray("ID3\x04\x00\x00", 6) + synchsafe(1000)},
      {"version 2", tag(title, 2)},
      {"not a tag", QByteArray("garbage")},
      {"picture without a body", tag(title + frame("APIC", bin("\x00image/png"), 4), 4)},
  };
  for (const Case& c : cases) {
    const TrackInfo info = track_info::readId3(c.bytes);
    EXPECT_TRUE(info.artist.isEmpty()) << c.name;
    EXPECT_FALSE(info.picture) << c.name;
  }
  // Frames read before the broken one are kept.
  EXPECT_EQ(track_info::readId3(cases[0].bytes).title, "Title");
}
