/*
 * Checks how a feel and a scheme become a list of beats, and whether playing them reaches the
 * shell through a method channel or falls back to a generic call. FakeShell and FakeGeneric record
 * what arrives at the two ends, so a test plays a feel and then reads what came through. The
 * scheme, the generic layer, the channel handler and the remembered shell answer are shared state,
 * which HapticsTest resets around its tests. A fake shell has to be installed before the first
 * play, since its answer about support is asked for once and then kept.
 */
#include "base/haptics.h"

#include <gtest/gtest.h>

#include "base/platform.h"
#include "base/prefs.h"
#include "common/test_support.h"

namespace lk {
namespace {

using Call = GenericHaptics::Call;

class FakeGeneric : public GenericHaptics {
 public:
  void perform(Call call) override { calls.append(call); }
  QList<Call> calls;
};

// Stands in for the shell's handler of "larkspur/haptics" and records what it was asked.
struct FakeShell {
  // A QVariant rather than a bool, so that a test can also answer null.
  QVariant supported = true;
  // Makes play throw before its arguments are recorded: the name lands in methods while played
  // stays empty.
  bool failPlay = false;
  QStringList methods;
  QList<QVariant> played;

  void install() {
    // The handler holds a pointer to this object, so it must be replaced or cleared before
    // anything plays once the shell is gone.
    MethodChannel::setHandler(Haptics::kChannel,
                              [this](QString method, QVariant args) -> QCoro::Task<QVariant> {
                                methods.append(method);
                                if (method == QLatin1String("supported")) co_return supported;
                                if (method == QLatin1String("play")) {
                                  if (failPlay) throw PlatformException("boom", "trackpad gone");
                                  played.append(args);
                                  co_return QVariant();
                                }
                                throw PlatformException("not implemented", method);
                              });
  }
};

class HapticsTest : public testing::Test {
 protected:
  void SetUp() override {
    Haptics::resetShellSupport();
    Haptics::setScheme("crisp");
    Haptics::setGeneric(&generic);
  }
  // The generic layer points at a member of this fixture and has to be let go before that member
  // is destroyed; the null brings back the default layer.
  void TearDown() override {
    MethodChannel::setHandler(Haptics::kChannel, {});
    Haptics::setGeneric(nullptr);
    Haptics::resetShellSupport();
    Haptics::setScheme("crisp");
  }
  FakeGeneric generic;
};

// Turns the channel's form back into beats: one list of four per beat, in the order delay,
// intensity, sharpness, duration. All four must be doubles, even the two that Beat keeps as whole
// numbers. A short list fails the size check, and value() keeps it from being read past its end.
QList<Beat> decode(const QVariant& v) {
  QList<Beat> out;
  for (const QVariant& entry : v.toList()) {
    const QVariantList four = entry.toList();
    EXPECT_EQ(four.size(), 4);
    for (const QVariant& x : four)
      EXPECT_EQ(x.typeId(), QMetaType::Double);
    out.append({int(four.value(0).toDouble()), four.value(1).toDouble(), four.value(2).toDouble(),
                int(four.value(3).toDouble())});
  }
  return out;
}

// Intensity and sharpness are scaled fractions, so they are compared with a tolerance; delays and
// durations must match exactly.
void expectBeats(const QList<Beat>& got, const QList<Beat>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (int i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].delay, want[i].delay);
    EXPECT_NEAR(got[i].intensity, want[i].intensity, 1e-9);
    EXPECT_NEAR(got[i].sharpness, want[i].sharpness, 1e-9);
    EXPECT_EQ(got[i].duration, want[i].duration);
  }
}

TEST(Feel, TextForm) {
  EXPECT_EQ(toString(Feel::tick), "Feel.tick");
  EXPECT_EQ(toString(Feel::delete_), "Feel.delete");
  EXPECT_EQ(toString(Feel::ring), "Feel.ring");
}

// The results fit a tick of 0.35 and 0.9 before any scheme: crisp gives 0.35 × 0.85 = 0.2975, soft
// gives 0.35 × 0.5 = 0.175 and 0.9 × 0.25 = 0.225. Delays and durations are not scaled, so the
// second beat of ring stays at 560 in both.
TEST(HapticBeats, SchemesShapeThePattern) {
  expectBeats(Haptics::beats(Feel::tick, "crisp"), {{0, 0.3, 1.0, 0}});  // 0.2975 raised to the floor
  expectBeats(Haptics::beats(Feel::sent, "crisp"), {{0, 0.7225, 1.0, 0}});
  expectBeats(Haptics::beats(Feel::error, "crisp"), {{0, 0.85, 1.0, 0}});
  expectBeats(Haptics::beats(Feel::ring, "crisp"), {{0, 1.0, 0.3, 380}, {560, 1.0, 0.3, 380}});
  expectBeats(Haptics::beats(Feel::notify, "crisp"), Haptics::pattern(Feel::notify));

  expectBeats(Haptics::beats(Feel::tick, "soft"), {{0, 0.175, 0.225, 0}});
  expectBeats(Haptics::beats(Feel::ring, "soft"), {{0, 0.5, 0.075, 380}, {560, 0.5, 0.075, 380}});

  expectBeats(Haptics::beats(Feel::reaction, "rich"),
              {{0, 0.5, 0.9, 0}, {60, 0.7, 0.9, 0}, {130, 0.35, 0.6, 0}});

  // An unknown or empty name acts like "off": select falls silent, while notify and ring keep
  // their unscaled patterns.
  for (const char* other : {"off", "", "loud"}) {
    SCOPED_TRACE(other);
    EXPECT_TRUE(Haptics::beats(Feel::select, QString::fromLatin1(other)).isEmpty());
    expectBeats(Haptics::beats(Feel::notify, QString::fromLatin1(other)), Haptics::pattern(Feel::notify));
    expectBeats(Haptics::beats(Feel::ring, QString::fromLatin1(other)), Haptics::pattern(Feel::ring));
  }
}

TEST_F(HapticsTest, BeatsFollowTheCurrentScheme) {
  expectBeats(Haptics::beats(Feel::tick), {{0, 0.3, 1.0, 0}});
  Haptics::setScheme("soft");
  expectBeats(Haptics::beats(Feel::tick), {{0, 0.175, 0.225, 0}});
}

TEST_F(HapticsTest, SupportedShellGetsThePatternAndIsAskedOnce) {
  FakeShell shell;
  shell.install();
  test::run(Haptics::play(Feel::tick));
  test::run(Haptics::play(Feel::ring));
  EXPECT_EQ(shell.methods, QStringList({"supported", "play", "play"}));
  ASSERT_EQ(shell.played.size(), 2);
  expectBeats(decode(shell.played[0]), {{0, 0.3, 1.0, 0}});
  expectBeats(decode(shell.played[1]), {{0, 1.0, 0.3, 380}, {560, 1.0, 0.3, 380}});
  EXPECT_EQ(Haptics::shellSupport(), std::optional<bool>(true));
  EXPECT_TRUE(generic.calls.isEmpty());
}

TEST_F(HapticsTest, OffPlaysNothingForSelectButStillNotifies) {
  FakeShell shell;
  shell.install();
  Haptics::setScheme("off");
  test::run(Haptics::play(Feel::select));
  // With no beats to play, the shell is not even asked whether it supports them, so its support is
  // still unknown.
  EXPECT_TRUE(shell.methods.isEmpty());
  EXPECT_FALSE(Haptics::shellSupport().has_value());
  test::run(Haptics::play(Feel::notify));
  EXPECT_EQ(shell.methods, QStringList({"supported", "play"}));
  expectBeats(decode(shell.played.value(0)), Haptics::pattern(Feel::notify));
}

TEST_F(HapticsTest, AsReplacesTheSchemeForOneCall) {
  FakeShell shell;
  shell.install();
  Haptics::setScheme("off");
  test::run(Haptics::play(Feel::success, "rich"));
  ASSERT_EQ(shell.played.size(), 1);
  expectBeats(decode(shell.played[0]), {{0, 0.5, 0.5, 0}, {120, 1.0, 0.8, 0}});
  EXPECT_EQ(Haptics::scheme(), "off");
}

TEST_F(HapticsTest, WithoutShellSupportTheGenericCallsServe) {
  const std::pair<Feel, Call> table[] = {
      {Feel::tick, Call::selectionClick},
      {Feel::select, Call::selectionClick},
      {Feel::release, Call::selectionClick},
      {Feel::toggle, Call::lightImpact},
      {Feel::press, Call::lightImpact},
      {Feel::received, Call::lightImpact},
      {Feel::reaction, Call::lightImpact},
      {Feel::armed, Call::mediumImpact},
      {Feel::peek, Call::mediumImpact},
      {Feel::sent, Call::mediumImpact},
      {Feel::star, Call::mediumImpact},
      {Feel::warning, Call::mediumImpact},
      {Feel::delete_, Call::mediumImpact},
      {Feel::error, Call::errorNotification},
      {Feel::success, Call::successNotification},
      {Feel::ring, Call::vibrate},
      {Feel::notify, Call::vibrate},
  };
  // Ties the table to the number of feels, so that raising the count without adding a row here
  // stops the build.
  static_assert(std::size(table) == kFeelCount);
  // No handler at all, a shell that says false, and one that answers null all count as unsupported.
  for (int variant = 0; variant < 3; ++variant) {
    SCOPED_TRACE(variant);
    // Without this the answer remembered from the previous variant would be used again.
    Haptics::resetShellSupport();
    generic.calls.clear();
    FakeShell shell;
    if (variant == 1) shell.supported = false;
    if (variant == 2) shell.supported = QVariant();
    if (variant > 0) shell.install();
    for (const auto& [feel, call] : table) {
      SCOPED_TRACE(toString(feel).toStdString());
      const int before = int(generic.calls.size());
      test::run(Haptics::play(feel));
      ASSERT_EQ(generic.calls.size(), before + 1);
      EXPECT_EQ(generic.calls.back(), call) << toString(generic.calls.back()).toStdString();
    }
    // The answer is kept over the 17 plays: a shell that does not say yes is asked once and is not
    // sent a pattern.
    EXPECT_EQ(shell.methods.count("supported"), variant > 0 ? 1 : 0);
    EXPECT_EQ(shell.methods.count("play"), 0);
    MethodChannel::setHandler(Haptics::kChannel, {});
  }
  // A heavy impact needs a peak of 0.9 or more, which the crisp scheme's cap allows only through "rich".
  EXPECT_EQ(Haptics::genericFor(Feel::armed, {{0, 0.95, 1, 0}}), Call::heavyImpact);
}

TEST_F(HapticsTest, AFailingPlayIsSwallowed) {
  FakeShell shell;
  shell.failPlay = true;
  shell.install();
  EXPECT_NO_THROW(test::run(Haptics::play(Feel::error)));
  EXPECT_EQ(shell.methods, QStringList({"supported", "play"}));
  // Support was already confirmed, so a failed play is dropped rather than tried again through the
  // generic layer.
  EXPECT_TRUE(generic.calls.isEmpty());
}

TEST_F(HapticsTest, TheDefaultGenericLayerRecords) {
  Haptics::setGeneric(nullptr);
  // The cast holds only after setGeneric(nullptr), which puts the default recorder in place of the
  // fixture's FakeGeneric.
  auto& recorder = static_cast<RecordingHaptics&>(Haptics::generic());
  recorder.clear();
  test::run(Haptics::play(Feel::ring));
  ASSERT_EQ(recorder.calls().size(), 1);
  EXPECT_EQ(recorder.calls().front(), Call::vibrate);
}

TEST_F(HapticsTest, SchemeFollowsThePreference) {
  Prefs prefs;
  prefs.load("en");
  test::run(prefs.setPref("haptics.scheme", QStringLiteral("soft")));
  // Set away from the stored value, so that the next check passes only if follow reads the
  // preference itself.
  Haptics::setScheme("crisp");
  Haptics::follow(prefs);
  EXPECT_EQ(Haptics::scheme(), "soft");
  // Changed at once, before the store has written it.
  auto write = prefs.setPref("haptics.scheme", QStringLiteral("off"));
  EXPECT_EQ(Haptics::scheme(), "off");
  test::run(std::move(write));
}

}  // namespace
}  // namespace lk
