// Track names, the order of track file names, and ID3v2 tags: their length,
// frames, text encodings, pictures, and tags cut or lying anywhere.

#include <gtest/gtest.h>

#include <QByteArray>
#include <QList>
#include <QRandomGenerator>

#include "core/models.h"
#include "core/track_info.h"

using namespace lk;

namespace {

// Builds ID3v2 tags byte by byte and checks what the track_info functions read from them, along
// with how file names split into artist and title and how they sort. The helpers nest: latin and
// apic make frame bodies, frame puts an id and a size before a body, and tag puts the ten-byte
// header before the frames. bin takes its length from the literal's array, so inner NULs survive
// and only the closing one goes. Most tests are tables whose failing row prints its name or input,
// and they share nothing but constants.
template <size_t N>
QByteArray bin(const char (&text)[N]) {
  return QByteArray(text, N - 1);
}

// Writes seven bits a byte, filled from the last byte back: 257 becomes 00 00 02 01, since 2 * 128
// + 1 is 257. Bits above the 28th are lost.
QByteArray synchsafe(quint32 n) {
  QByteArray out(4, '\0');
  for (int i = 3; i >= 0; --i, n >>= 7)
    out[i] = char(n & 0x7F);
  return out;
}

// Plain big-endian with all eight bits in use: 5000 becomes 00 00 13 88.
QByteArray be32(quint32 n) {
  QByteArray out(4, '\0');
  for (int i = 0; i < 4; ++i)
    out[i] = char((n >> (24 - 8 * i)) & 0xFF);
  return out;
}

// A frame as version writes its size; claimed overrides the size written.
QByteArray frame(const char* id, const QByteArray& body, int version = 3, qint64 claimed = -1) {
  // Only a negative claimed means "use the body's size". Zero is a claim of its own, and the row
  // where size 0 ends the walk depends on that.
  const auto size = quint32(claimed >= 0 ? claimed : body.size());
  // Version 4 sizes are synchsafe and the others plain big-endian; the two forms agree only below
  // 128. The two NULs are the frame's flags.
  return QByteArray(id, 4) + (version == 4 ? synchsafe(size) : be32(size)) + QByteArray(2, '\0') + body;
}

// The size written covers the frames without the ten header bytes, and it is synchsafe whatever
// the version. The version goes in as a raw byte, not as a digit.
QByteArray tag(const QByteArray& frames, int version = 3, char flags = 0) {
  return QByteArray("ID3") + char(version) + '\0' + flags + synchsafe(quint32(frames.size())) + frames;
}

// The leading 0 is the one-byte text encoding. The text ends at its first NUL, so a body with a
// NUL inside has to come from bin.
QByteArray latin(const char* text) {
  return QByteArray(1, '\0') + QByteArray(text);
}

// The j ends the \xE0 escape; a hex digit in its place would be taken into the escape.
const QByteArray kJpeg = bin("\xFF\xD8\xFF\xE0jpegdata");
const QByteArray kGif = bin("GIF89a\x01\x00\x01\x00");

// Lays out encoding, MIME type with its NUL, picture type 3, description, terminator and picture.
// Encodings 1 and 2 are UTF-16, so their description ends with two NULs instead of one. The
// description's bytes must already be in the encoding given.
QByteArray apic(const QByteArray& picture, char encoding = 0, const QByteArray& description = "front") {
  QByteArray body = QByteArray(1, encoding) + "image/x" + '\0' + '\x03' + description;
  body += (encoding == 1 || encoding == 2) ? QByteArray(2, '\0') : QByteArray(1, '\0');
  return body + picture;
}

}  // namespace

TEST(TrackNames, FromName) {
  struct Case {
    const char* name;
    const char* artist;
    const char* title;
  };
  // In the first row the underscores act as blanks, the leading 03 and the extension go, and the
  // dash between blanks splits artist from title. A dash without blanks does not split (A-B). A
  // bare number is dropped when it starts with 0, so 07 Track loses it while 12 Song keeps it.
  const Case cases[] = {
      {"03_Some_Artist_-_Song.mp3", "Some Artist", "Song"},
      {"01 - Intro.m4a", "", "Intro"},
      {"12 Song.mp3", "", "12 Song"},
      {"- Song.mp3", "", "- Song"},
      {".mp3", "", ".mp3"},
      {"A \u2013 B.ogg", "A", "B"},
      {"A-B.ogg", "", "A-B"},
      {"A \u2014 B.OPUS", "A", "B"},
      {"05. Track.flac", "", "Track"},
      {"07 Track.wav", "", "Track"},      // a 0, a digit and a blank
      {"A\u00a0-\u00a0B.mp3", "A", "B"},  // no-break spaces are white space
      {"A  \t -  B.mp3", "A", "B"},
      {"Song.mp3.txt", "", "Song.mp3.txt"},
      {"<b>x</b>.mp3", "", "<b>x</b>"},
      {"___.mp3", "", "___.mp3"},  // nothing left: the name as it is
      {"\t.MP3", "", "\t.MP3"},
      {"1 - .mp3", "", "1 -"},
      {" - - - .ogg", "-", "-"},
      {"07) Track.FLAC", "", "Track"},
  };
  for (const Case& c : cases) {
    const TrackInfo t = TrackInfo::fromName(QString::fromUtf8(c.name));
    EXPECT_EQ(t.artist, QString::fromUtf8(c.artist)) << c.name;
    EXPECT_EQ(t.title, QString::fromUtf8(c.title)) << c.name;
    EXPECT_FALSE(t.picture) << c.name;
  }
}

TEST(TrackNames, WithTagsLaysStrongerNamesOver) {
  const TrackInfo base{"Name", "Who", std::nullopt};
  EXPECT_EQ(base.withTags(std::nullopt).title, "Name");
  // The empty title must not wipe out the one below it, so Name stays, while the artist and the
  // picture that are set replace what base had.
  const TrackInfo over = base.withTags(TrackInfo{"", "Band", QByteArray("pic")});
  EXPECT_EQ(over.title, "Name");
  EXPECT_EQ(over.artist, "Band");
  EXPECT_EQ(over.picture, QByteArray("pic"));
}

TEST(TrackNames, Order) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  };
  const Case cases[] = {
      {"2 a", "10 a", -1},
      {"007 x", "7 y", -1},  // equal numbers, then text
      {"10 a", "b", -1},
      {"b", "c", -1},
      {"B", "a", 1},                          // lower case
      {"12345678901 a", "1234567891 b", -1},  // the first 9 digits are equal: text order
      {"3 a", "3 a", 0},
  };
  for (const Case& c : cases) {
    const int got = track_info::compareTrackNames(c.a, c.b);
    // Reduces the result to -1, 0 or 1, so the comparison may return a number of any size as long
    // as its sign is right.
    EXPECT_EQ((got > 0) - (got < 0), c.sign) << c.a << " vs " << c.b;
  }
}

TEST(TrackNames, AudioFilesAndTracks) {
  EXPECT_TRUE(track_info::isAudioFile("Song.FLAC", "application/octet-stream"));
  EXPECT_TRUE(track_info::isAudioFile("voice", "audio/ogg"));
  EXPECT_FALSE(track_info::isAudioFile("song.mp3.txt", ""));
  // Without a dot, mp3 is a whole name and not an extension.
  EXPECT_FALSE(track_info::isAudioFile("mp3", ""));
  EXPECT_FALSE(track_info::isAudioFile("song.mp3.txt", "text/plain"));

  Message m;
  m.kind = "audio";
  m.file = FileRef{};
  m.file->name = "a.bin";
  // The name a.bin says nothing about sound, so here the MIME type alone makes the message a
  // track. The same file under the kind voice is not one.
  m.file->mime = "audio/mpeg";
  EXPECT_TRUE(track_info::isAudioTrack(m));
  m.kind = "voice";
  EXPECT_FALSE(track_info::isAudioTrack(m));
  // A local copy still sending is a track by its name; an audio message with neither is not.
  Message local;
  // This message has no file, only a name, and its kind is file: the .wav ending is what counts.
  local.kind = "file";
  local.fileName = "local.wav";
  EXPECT_TRUE(track_info::isAudioTrack(local));
  local.kind = "audio";
  local.fileName.clear();
  EXPECT_FALSE(track_info::isAudioTrack(local));
}

TEST(Id3, Length) {
  // The size bytes 00 00 02 01 give 2 * 128 + 1 = 257, and the ten header bytes make it 267.
  EXPECT_EQ(track_info::id3Length(bin("\x49\x44\x33\x03\x00\x00\x00\x00\x02\x01")), 267);
  // Four bytes of 7F are 28 one bits, the largest size a tag can state.
  EXPECT_EQ(track_info::id3Length(bin("ID3\x04\x00\x00\x7F\x7F\x7F\x7F")), 10 + 0x0FFFFFFF);
  EXPECT_EQ(track_info::id3Length(bin("ID3\x04\x00\x00\xFF\xFF\xFF\xFF")),
            10 + 0x0FFFFFFF);                                               // high bits masked
  EXPECT_EQ(track_info::id3Length(bin("ID3\x04\x00\x00\x00\x00\x02")), 0);  // 9 bytes
  EXPECT_EQ(track_info::id3Length(bin("fLaC\x00\x00\x00\x00\x00\x00")), 0);
}

TEST(Id3, Frames) {
  const QByteArray title = frame("TIT2", latin("Title"));
  struct Case {
    const char* name;
    QByteArray bytes;
    std::optional<QString> title;  // none: no tag read
    QString artist = {};
  };
  // The first byte is the encoding, 1 for UTF-16, and the text follows with no byte order mark.
  const QByteArray utf16le = bin("\x01S\x00o\x00");
  const QByteArray utf16be = bin("\x01\xFE\xFF\x00S\x00o");
  // Some rows rest on sums. The pair D83D DE35 is one character, U+1F635. The whole title tag
  // takes 10 + 10 + 6 = 26 bytes, so its first 25 fall one short. A version 3 extended header's
  // size leaves out its own four bytes (6 means 10 in all), while version 4 counts them (6 means 4
  // + 2). One-byte text reads as Cyrillic here with two high bytes and one letter, but as Latin-1
  // with two of each.
  const QList<Case> cases = {
      {"version 3", tag(title + frame("TPE1", latin("Band"))), "Title", "Band"},
      {"version 4", tag(frame("TIT2", latin("Four"), 4), 4), "Four"},
      {"version 2", tag(title, 2), std::nullopt},
      {"UTF-16 without a mark is little-endian", tag(frame("TIT2", utf16le)), "So"},
      {"FE FF is big-endian", tag(frame("TIT2", utf16be)), "So"},
      {"FF FE under encoding 2", tag(frame("TIT2", bin("\x02\xFF\xFEO\x00K\x00"))), "OK"},
      {"encoding 2 is big-endian", tag(frame("TIT2", bin("\x02\x00O\x00K"))), "OK"},
      {"odd last byte dropped", tag(frame("TIT2", bin("\x01O\x00K\x00X"))), "OK"},
      {"surrogate pair", tag(frame("TIT2", bin("\x01\x3D\xD8\x35\xDE"))),
       QString::fromUtf8("\xF0\x9F\x98\xB5")},
      {"lone surrogate",
       tag(frame("TIT2", bin("\x01\x3D\xD8"
                             "A\x00"))),
       QString::fromUtf8("\xEF\xBF\xBD"
                         "A")},
      {"UTF-8 with a bad byte", tag(frame("TIT2", bin("\x03O\xFFK"))), QString::fromUtf8("O\xEF\xBF\xBDK")},
      {"cut at NUL and trimmed", tag(frame("TIT2", bin("\x00  Name \x00junk"))), "Name"},
      {"one-byte Cyrillic", tag(frame("TIT2", bin("\x00\xC0\xE1\xE2"))), QString::fromUtf8("Абв")},
      {"Cyrillic beats one letter", tag(frame("TIT2", bin("\x00\x41\xC0\xE1"))), QString::fromUtf8("AАб")},
      {"two letters keep Latin-1", tag(frame("TIT2", bin("\x00\x41\x42\xC0\xE1"))),
       QString::fromUtf8("ABÀá")},
      {"one high byte is Latin-1", tag(frame("TIT2", bin("\x00\xC0"))), QString::fromUtf8("À")},
      {"Yo in Cyrillic", tag(frame("TIT2", bin("\x00\xA8\xB8\xC0\xC0"))), QString::fromUtf8("ЁёАА")},
      {"unknown encoding is one-byte", tag(frame("TIT2", bin("\x07Hi"))), "Hi"},
      {"a later TIT2 wins", tag(title + frame("TIT2", latin("Again"))), "Again"},
      {"first frame starts 0", tag(QByteArray(1, '\0') + title), std::nullopt},
      {"TIT2 then padding", tag(title + QByteArray(30, '\0') + frame("TPE1", latin("Hidden"))), "Title"},
      {"size 0 ends the walk", tag(title + frame("TPE1", QByteArray(), 3, 0) + frame("TALB", latin("x"))),
       "Title"},
      {"frame past the tag", tag(title + frame("TPE1", latin("Big"), 3, 5000)), "Title"},
      {"v3 frame of 0xFFFFFFFF", tag(title + frame("TPE1", latin("Big"), 3, 0xFFFFFFFF)), "Title"},
      {"v4 synchsafe size 0x7F7F7F7F",
       tag(frame("TIT2", latin("T"), 4) + frame("TPE1", latin("B"), 4, 0x0FFFFFFF), 4), "T"},
      {"tag size beyond the bytes", tag(title).left(25) + QByteArray(), std::nullopt},
      {"v3 extended header skipped",
       tag(be32(6) + QByteArray(6, '\x01') + title + frame("TPE1", latin("Band")), 3, 0x40), "Title", "Band"},
      {"v4 extended header skipped",
       tag(synchsafe(6) + QByteArray(2, '\x01') + frame("TIT2", latin("Four"), 4), 4, 0x40), "Four"},
      {"extended header past the end", tag(be32(0xFFFFFFF0) + title, 3, 0x40), std::nullopt},
      {"extended header cut", QByteArray("ID3\x03\x00\x40", 6) + synchsafe(2) + "\x00\x00", std::nullopt},
      {"empty frames only", tag(frame("TIT2", latin(""))), std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<TrackInfo> info = track_info::readId3(c.bytes);
    // Stops the test on a mismatch, so past the next line both info and the expected title hold a
    // value and can be dereferenced.
    ASSERT_EQ(info.has_value(), c.title.has_value()) << c.name;
    if (!info) continue;
    EXPECT_EQ(info->title, *c.title) << c.name;
    EXPECT_EQ(info->artist, c.artist) << c.name;
  }
}

TEST(Id3, Pictures) {
  struct Case {
    const char* name;
    QByteArray frames;
    std::optional<QByteArray> picture;
  };
  const QByteArray png = bin("\x89PNG\r\n\x1a\n\x00\x00");
  // A picture that is refused does not block a later one, but a good one is kept over those after
  // it. In the UTF-16 row without an end no pair of NULs follows the description, so the JPEG
  // bytes count as part of it. The 4 MiB row is exactly 4194304 bytes long, padding included.
  const QList<Case> cases = {
      {"GIF then JPEG", frame("APIC", apic(kGif)) + frame("APIC", apic(kJpeg)), kJpeg},
      {"first good one stays", frame("APIC", apic(kJpeg)) + frame("APIC", apic(png)), kJpeg},
      {"PNG", frame("APIC", apic(png)), png},
      {"UTF-16 description",
       frame("APIC", apic(kJpeg, 1,
                          bin("d\x00"
                              "e\x00"))),
       kJpeg},
      {"UTF-16 description without its end",
       frame("APIC", bin("\x01image/jpeg\x00\x03\x64\x00\xFF\xD8\xFF\xE0")), std::nullopt},
      {"no terminators", frame("APIC", bin("\x00image/jpeg")), std::nullopt},
      {"MIME only", frame("APIC", bin("\x00image/jpeg\x00")), std::nullopt},
      {"short JPEG", frame("APIC", apic(bin("\xFF\xD8\xFF"))), std::nullopt},
      {"4 MiB is too big", frame("APIC", apic(kJpeg + QByteArray(4 * 1024 * 1024 - kJpeg.size(), 'x'))),
       std::nullopt},
  };
  for (const Case& c : cases) {
    // The title makes sure that info is returned in every row, so a missing picture shows up as an
    // empty field and not as an unread tag.
    const std::optional<TrackInfo> info = track_info::readId3(tag(frame("TIT2", latin("T")) + c.frames));
    ASSERT_TRUE(info) << c.name;
    EXPECT_EQ(info->picture, c.picture) << c.name;
  }
  // One byte below the limit, 4194303, is still accepted. This tag has no text frame, so a picture
  // alone is enough for a result.
  const QByteArray justUnder = kJpeg + QByteArray(4 * 1024 * 1024 - 1 - kJpeg.size(), 'x');
  EXPECT_EQ(track_info::readId3(tag(frame("APIC", apic(justUnder))))->picture->size(), 4 * 1024 * 1024 - 1);
}

// Every cut of a tag, and random bytes over one, read without a crash or a
// read past the buffer (the sanitizer build catches the latter).
TEST(Id3, CutsAndNoise) {
  // Holds a UTF-16 title, a one-byte artist, a picture and padding, so the cuts fall inside each
  // kind of content.
  const QByteArray whole = tag(frame("TIT2", bin("\x01\xFF\xFEO\x00K\x00")) + frame("TPE1", latin("Band")) +
                                   frame("APIC", apic(kJpeg)) + QByteArray(8, '\0'),
                               3, 0);
  for (qsizetype n = 0; n <= whole.size(); ++n) {
    const QByteArray cut = whole.left(n);  // a copy: nothing past n is readable by accident
    const std::optional<TrackInfo> info = track_info::readId3(cut);
    if (info) {
      // A cut may lose the title, but must not give half of it.
      EXPECT_TRUE(info->title.isEmpty() || info->title == "OK") << n;
    }
  }
  // The fixed seed gives the same noise on each run, so a failing round can be repeated.
  QRandomGenerator random(7);
  for (int round = 0; round < 2000; ++round) {
    // Starts from the whole tag again each round; otherwise the damage would pile up until few
    // rounds got past the header.
    QByteArray noisy = whole;
    for (int i = 0; i < 4; ++i)
      noisy[random.bounded(int(noisy.size()))] = char(random.bounded(256));
    // Byte 5 holds the tag's flags, and 0x40 announces an extended header. In odd rounds the first
    // frame's bytes are therefore taken as that header's size.
    if (round % 2) noisy[5] = char(noisy[5] | 0x40);
    (void)track_info::readId3(noisy.left(random.bounded(int(noisy.size()) + 1)));
  }
}
