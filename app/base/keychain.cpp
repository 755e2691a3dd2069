/*
 * Runs QtKeychain jobs as coroutines with a time limit. Each operation first refuses to start
 * while an earlier job hangs, then creates a job and awaits it; the outcome becomes a result or a
 * PlatformException. The job's end and the timer race for one shared state, and the first to come
 * resumes the coroutine. A job that loses is counted as hung until it finishes after all.
 */
#include "base/keychain.h"

#include "base/clock.h"
#include "base/platform.h"

#include <qt6keychain/keychain.h>

#include <coroutine>

namespace lk {

namespace {

const QString kTimeoutCode = QStringLiteral("keychain timeout");
const QString kErrorCode = QStringLiteral("keychain");

// On a time-out error keeps its default NoError, so timedOut has to be checked before error.
struct Outcome {
  QKeychain::Error error = QKeychain::NoError;
  QString errorString;
  QString text;
  bool timedOut = false;
};

// Starts a job and resumes with its outcome, or with a time-out when it does not
// finish in time. A timed-out job is left to finish (and delete itself) later:
// deleting a job with a call in flight is not safe in every backend.
class JobAwaiter {
 public:
  JobAwaiter(QKeychain::Job* job, std::chrono::milliseconds timeout, std::shared_ptr<int> hung)
      : _job(job), _timeout(timeout), _state(std::make_shared<State>()), _hung(std::move(hung)) {}

  bool await_ready() const noexcept { return false; }

  void await_suspend(std::coroutine_handle<> handle) {
    _state->handle = handle;
    // The callbacks hold their own references: after a time-out the awaiter may be gone, and even
    // the SystemKeychain, while the job still runs.
    auto state = _state;
    auto hung = _hung;
    QObject::connect(_job, &QKeychain::Job::finished, _job, [state, hung](QKeychain::Job* job) {
      // Done already means the timer came first and counted this job. With a 4000 ms limit and an
      // end at 5000 ms, the count is 1 for that second and then drops back.
      if (state->done) {
        --*hung;
        return;
      }
      state->done = true;
      clock::current().cancel(state->timer);
      state->outcome.error = job->error();
      state->outcome.errorString = job->errorString();
      if (auto* read = qobject_cast<QKeychain::ReadPasswordJob*>(job)) state->outcome.text = read->textData();
      // Resuming comes last, since the coroutine may run on to its end within this call; the
      // outcome must be complete by then.
      state->handle.resume();
    });
    state->timer = clock::current().schedule(_timeout.count(), nullptr, [state, hung] {
      if (state->done) return;
      state->done = true;
      state->outcome.timedOut = true;
      ++*hung;
      state->handle.resume();
    });
    // Started only once the handle, the connection and the timer are in place, so that no end of
    // the job can be missed.
    _job->start();
  }

  Outcome await_resume() const { return _state->outcome; }

 private:
  struct State {
    std::coroutine_handle<> handle;
    Clock::TimerId timer = 0;
    bool done = false;
    Outcome outcome;
  };
  QKeychain::Job* _job;
  std::chrono::milliseconds _timeout;
  std::shared_ptr<State> _state;
  std::shared_ptr<int> _hung;
};

void throwUnlessOk(const Outcome& outcome, bool absentIsOk) {
  if (outcome.timedOut) {
    throw PlatformException(kTimeoutCode, QStringLiteral("the keychain did not answer in time"));
  }
  if (outcome.error == QKeychain::NoError) return;
  if (absentIsOk && outcome.error == QKeychain::EntryNotFound) return;
  throw PlatformException(kErrorCode, outcome.errorString);
}

// Shares the code of a real time-out, so callers can treat both alike.
PlatformException busy() {
  return PlatformException(kTimeoutCode, QStringLiteral("an earlier keychain job is still waiting"));
}

Keychain* installed = nullptr;

}  // namespace

struct SystemKeychain::Shared {
  std::shared_ptr<int> hung = std::make_shared<int>(0);
};

SystemKeychain::SystemKeychain(QString service, std::chrono::milliseconds timeout)
    : _service(std::move(service)), _timeout(timeout), _shared(std::make_shared<Shared>()) {}

SystemKeychain::~SystemKeychain() = default;

int SystemKeychain::hungJobs() const {
  return *_shared->hung;
}

// Jobs delete themselves once finished (QtKeychain's auto-delete).

QCoro::Task<std::optional<QString>> SystemKeychain::read(QString key) {
  // Thrown inside a coroutine, this reaches the caller when it awaits the task, not at the call
  // itself. No job has been created yet.
  if (hungJobs() > 0) throw busy();
  auto* job = new QKeychain::ReadPasswordJob(_service);
  job->setKey(key);
  const Outcome outcome = co_await JobAwaiter(job, _timeout, _shared->hung);
  if (!outcome.timedOut && outcome.error == QKeychain::EntryNotFound) co_return std::nullopt;
  throwUnlessOk(outcome, false);
  co_return outcome.text;
}

QCoro::Task<> SystemKeychain::write(QString key, QString value) {
  if (hungJobs() > 0) throw busy();
  auto* job = new QKeychain::WritePasswordJob(_service);
  job->setKey(key);
  job->setTextData(value);
  throwUnlessOk(co_await JobAwaiter(job, _timeout, _shared->hung), false);
}

QCoro::Task<> SystemKeychain::remove(QString key) {
  if (hungJobs() > 0) throw busy();
  auto* job = new QKeychain::DeletePasswordJob(_service);
  job->setKey(key);
  // An absent entry counts as removed, whereas write treats the same error as a failure.
  throwUnlessOk(co_await JobAwaiter(job, _timeout, _shared->hung), true);
}

namespace keychain {

Keychain& current() {
  if (installed) return *installed;
  static SystemKeychain system;
  return system;
}

// Only the pointer is kept: the replacement must live until another install call. References taken
// from current() earlier do not follow the change.
void install(Keychain* keychain) {
  installed = keychain;
}

}  // namespace keychain

}  // namespace lk
