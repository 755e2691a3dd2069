#pragma once
// Incoming links on this desktop. The "larkspur" scheme is handed to the app by
// its .desktop entry ("larkspur %u"); the first running instance listens on a
// local socket of this user, and a later start hands its links to it and exits.

#include <QObject>
#include <QString>
#include <QStringList>

class QLocalServer;

namespace lk::links {

inline constexpr qsizetype kMaxLinkBytes = 8 * 1024;
inline constexpr qsizetype kMaxMessageBytes = 64 * 1024;

// The process-wide stream of incoming links.
class LinkStream : public QObject {
  Q_OBJECT
 public:
  // Links that came before anyone listened (the start's own arguments) are
  // kept until flushPending() hands them out.
  void deliver(const QString& link);
  void flushPending();
  bool listening() const { return _listening; }
  void setListening(bool on) { _listening = on; }

 Q_SIGNALS:
  void link(const QString& link);
  // A later start asked to bring the window to the front.
  void raiseRequested();

 private:
  QStringList _pending;
  bool _listening = false;
};

LinkStream& stream();

// The links among a start's arguments (what is not an option).
QStringList linksIn(const QStringList& arguments);

// The local socket of this user and profile.
QString socketName();

// Hands the arguments' links to a running instance and answers true (the
// caller then exits); otherwise starts listening for later starts, queues the
// arguments' links on stream(), and answers false.
bool startSingleInstance(const QStringList& arguments);

// Stops listening (for tests).
void stopListening();

}  // namespace lk::links
