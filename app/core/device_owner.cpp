/*
 * Confirms through polkit, over D-Bus, that the person at the keyboard owns the account, and hands
 * out the checker the process uses. The probe and the prompt are separate coroutines: supported()
 * asks whether the service and the action exist, while check() runs the authorization and sorts
 * out a missing service by itself, so neither needs the other first. Both read members after a
 * suspension, so the object must outlive their tasks. Whatever isn't a clear yes ends as refused
 * or unsupported.
 */
#include "core/device_owner.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QFile>
#include <QMap>
#include <QtDebug>

#include <unistd.h>

#include <qcoro/qcorodbuspendingcall.h>

namespace lk {

namespace {

using Details = QMap<QString, QString>;

QString str(const char* s) {
  return QString::fromLatin1(s);
}

// Must run before a Details map is put in a message, since QtDBus can only marshal registered
// types. The static makes later constructions skip it.
void registerTypes() {
  static const bool done = [] {
    qDBusRegisterMetaType<Details>();
    return true;
  }();
  (void)done;
}

// The process's start time in clock ticks since boot (field 22 of /proc/self/stat), 0 when unknown.
quint64 startTime() {
  QFile stat(QStringLiteral("/proc/self/stat"));
  if (!stat.open(QIODevice::ReadOnly)) return 0;
  const QByteArray line = stat.readAll();
  // The process name stands in parentheses and may itself hold spaces or a ')', so counting starts
  // after the last one: "4242 (my app) S 1" leaves "S 1".
  const qsizetype close = line.lastIndexOf(')');
  if (close < 0) return 0;
  const QList<QByteArray> fields = line.mid(close + 2).split(' ');
  // Field 3 (the state) is the first after the name; field 22 is then at index 19.
  return fields.size() > 19 ? fields[19].toULongLong() : 0;
}

// ("unix-process", {"pid", "start-time"}): this process as polkit's subject.
QDBusArgument subject() {
  QDBusArgument arg;
  arg.beginStructure();
  arg << QStringLiteral("unix-process");
  arg.beginMap(QMetaType::fromType<QString>(), QMetaType::fromType<QDBusVariant>());
  arg.beginMapEntry();
  // The casts fix the D-Bus types inside the variants: pid goes out as a 32-bit and start-time as
  // a 64-bit unsigned number. The start time tells this process from a later one that reuses its
  // pid.
  arg << QStringLiteral("pid") << QDBusVariant(quint32(::getpid()));
  arg.endMapEntry();
  arg.beginMapEntry();
  arg << QStringLiteral("start-time") << QDBusVariant(quint64(startTime()));
  arg.endMapEntry();
  arg.endMap();
  arg.endStructure();
  return arg;
}

QDBusMessage authorityCall(const QString& method) {
  return QDBusMessage::createMethodCall(str(PolkitDeviceOwner::kService), str(PolkitDeviceOwner::kPath),
                                        str(PolkitDeviceOwner::kInterface), method);
}

DeviceOwner* installed = nullptr;

}  // namespace

PolkitDeviceOwner::PolkitDeviceOwner()
    : PolkitDeviceOwner(QDBusConnection::systemBus(), kProbeTimeout, kCheckTimeout) {}

PolkitDeviceOwner::PolkitDeviceOwner(const QDBusConnection& bus, std::chrono::milliseconds probeTimeout,
                                     std::chrono::milliseconds checkTimeout)
    : _bus(bus), _probeTimeout(probeTimeout), _checkTimeout(checkTimeout) {
  registerTypes();
}

QCoro::Task<bool> PolkitDeviceOwner::supported() {
  if (!_bus.isConnected()) co_return false;
  QDBusMessage owner = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
      QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameHasOwner"));
  // The bus daemon answers this one itself, so the question works even with no polkit present.
  owner << str(kService);
  const QDBusMessage hasOwner = co_await _bus.asyncCall(owner, int(_probeTimeout.count()));
  if (hasOwner.type() != QDBusMessage::ReplyMessage || !hasOwner.arguments().value(0).toBool())
    co_return false;

  QDBusMessage enumerate = authorityCall(QStringLiteral("EnumerateActions"));
  enumerate << QString();
  const QDBusMessage actions = co_await _bus.asyncCall(enumerate, int(_probeTimeout.count()));
  if (actions.type() != QDBusMessage::ReplyMessage) co_return false;
  // a(ssssssuuua{ss}): only the first field, the action id, is read.
  const QDBusArgument list = actions.arguments().value(0).value<QDBusArgument>();
  list.beginArray();
  bool found = false;
  while (!list.atEnd()) {
    QString id;
    list.beginStructure();
    list >> id;
    // Leaving the structure skips its unread fields, so the next round starts at the following
    // action.
    list.endStructure();
    if (id == str(kAction)) found = true;
  }
  list.endArray();
  co_return found;
}

QCoro::Task<OwnerCheck> PolkitDeviceOwner::check(QString reason) {
  if (!_bus.isConnected()) co_return OwnerCheck::unsupported;
  // The counter rises before use, so process 4242 sends "larkspur-4242-1", then "larkspur-4242-2",
  // and a cancel hits only the prompt of its own call.
  const QString cancelId = QStringLiteral("larkspur-%1-%2").arg(::getpid()).arg(++_checks);
  QDBusMessage call = authorityCall(QStringLiteral("CheckAuthorization"));
  Details details;
  details.insert(QStringLiteral("reason"), reason);
  // Order and types follow CheckAuthorization's signature: subject, action id, details, flags,
  // cancellation id. The uint cast matters, as a signed number would change the signature.
  call.setArguments({QVariant::fromValue(subject()), str(kAction), QVariant::fromValue(details),
                     QVariant::fromValue(uint(kAllowInteraction)), cancelId});
  const QDBusMessage reply = co_await _bus.asyncCall(call, int(_checkTimeout.count()));
  if (reply.type() != QDBusMessage::ReplyMessage) {
    const QString name = reply.errorName();
    // QtDBus reports this error when the timeout passes without an answer; the call still ends as
    // refused below.
    if (name == QLatin1String("org.freedesktop.DBus.Error.NoReply")) {
      // The prompt is still up: take it down, without waiting.
      QDBusMessage cancel = authorityCall(QStringLiteral("CancelCheckAuthorization"));
      cancel << cancelId;
      _bus.call(cancel, QDBus::NoBlock, int(_probeTimeout.count()));
    }
    qWarning().noquote() << "device owner check failed:" << name;
    if (name == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") ||
        name == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner")) {
      co_return OwnerCheck::unsupported;
    }
    co_return OwnerCheck::refused;
  }
  bool authorized = false;
  bool challenge = false;
  Details answered;
  const QDBusArgument result = reply.arguments().value(0).value<QDBusArgument>();
  // Checked before anything is extracted, so a reply of another shape can't be read into the two
  // flags.
  if (reply.signature() != QLatin1String("(bba{ss})")) co_return OwnerCheck::refused;
  result.beginStructure();
  result >> authorized >> challenge >> answered;
  result.endStructure();
  // Tested before the challenge: (true, false) passes, (false, true) is unsupported and (false,
  // false) is refused.
  if (authorized) co_return OwnerCheck::passed;
  // Interaction was allowed: a challenge left open means no agent could ask.
  if (challenge) co_return OwnerCheck::unsupported;
  co_return OwnerCheck::refused;
}

namespace device_owner {

DeviceOwner& current() {
  if (installed) return *installed;
  // Built on the first call that finds no replacement, so a process that installs one beforehand
  // doesn't open the system bus here.
  static PolkitDeviceOwner polkit;
  return polkit;
}

void install(DeviceOwner* owner) {
  // Only the pointer is kept: the replacement must live until another install() call, and
  // references taken from current() earlier still name the previous checker.
  installed = owner;
}

}  // namespace device_owner

}  // namespace lk
