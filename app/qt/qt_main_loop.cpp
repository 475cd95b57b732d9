#include "app/qt/qt_main_loop.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <utility>

TQtMainLoop::TQtMainLoop() : FContext(std::make_unique<QObject>()), FOwner(std::this_thread::get_id()) {}

TQtMainLoop::~TQtMainLoop() {
  // The timers are children of the context and go with it; queued calls aimed at
  // it are discarded by Qt.
  FContext.reset();
}

void TQtMainLoop::Post(platform::TCall Call) {
  bool Wake;
  {
    std::lock_guard Guard(FLock);
    if (FQuit) return;
    FPending.push_back(std::move(Call));
    Wake = !FDrainQueued;
    FDrainQueued = true;
  }
  // Thread-safe: Qt queues an event for the context's (the GUI) thread.
  if (Wake) QMetaObject::invokeMethod(FContext.get(), [this] { Drain(); }, Qt::QueuedConnection);
}

void TQtMainLoop::Drain() {
  std::deque<platform::TCall> Batch;
  {
    std::lock_guard Guard(FLock);
    Batch.swap(FPending);
    FDrainQueued = false;
  }
  // Outside the lock: a call that posts again lands in the next drain.
  for (auto& Call : Batch) RunGuarded(Call);
}

platform::TTimerId TQtMainLoop::StartTimer(std::chrono::milliseconds Interval, bool Repeat, platform::TCall OnTick) {
  platform::TTimerId Id;
  {
    std::lock_guard Guard(FLock);
    Id = FNextTimer++;
    FTimers[Id] = TTimer{std::max(Interval, std::chrono::milliseconds(1)), Repeat,
                         std::make_shared<platform::TCall>(std::move(OnTick))};
  }
  // A QTimer belongs to the thread that starts it: make it on the GUI thread.
  if (IsMainThread())
    CreateTimer(Id);
  else
    QMetaObject::invokeMethod(FContext.get(), [this, Id] { CreateTimer(Id); }, Qt::QueuedConnection);
  return Id;
}

void TQtMainLoop::CreateTimer(platform::TTimerId Id) {
  std::lock_guard Guard(FLock);
  auto It = FTimers.find(Id);
  if (It == FTimers.end()) return;  // stopped before it was made
  auto* Timer = new QTimer(FContext.get());
  Timer->setTimerType(Qt::PreciseTimer);
  Timer->setSingleShot(!It->second.Repeat);
  Timer->setInterval(It->second.Interval);
  QObject::connect(Timer, &QTimer::timeout, FContext.get(), [this, Id] { Tick(Id); });
  It->second.Timer = Timer;
  Timer->start();
}

void TQtMainLoop::Tick(platform::TTimerId Id) {
  std::shared_ptr<platform::TCall> Call;
  QTimer* Finished = nullptr;
  {
    std::lock_guard Guard(FLock);
    auto It = FTimers.find(Id);
    if (It == FTimers.end() || It->second.Ticking) return;
    Call = It->second.OnTick;
    if (It->second.Repeat) {
      It->second.Ticking = true;
    } else {
      Finished = It->second.Timer;
      FTimers.erase(It);
    }
  }
  RunGuarded(*Call);
  if (Finished) {
    Dispose(Finished);
    return;
  }
  std::lock_guard Guard(FLock);
  auto It = FTimers.find(Id);  // the tick may have stopped its own timer
  if (It != FTimers.end()) It->second.Ticking = false;
}

void TQtMainLoop::StopTimer(platform::TTimerId Id) {
  QTimer* Timer = nullptr;
  {
    std::lock_guard Guard(FLock);
    auto It = FTimers.find(Id);
    if (It == FTimers.end()) return;
    Timer = It->second.Timer;
    FTimers.erase(It);
  }
  // Without a QTimer yet, the pending CreateTimer finds nothing and makes none.
  // A tick already queued finds no entry and does nothing.
  if (!Timer) return;
  if (IsMainThread())
    Dispose(Timer);
  else
    QMetaObject::invokeMethod(FContext.get(), [Timer] { Dispose(Timer); }, Qt::QueuedConnection);
}

void TQtMainLoop::Dispose(QTimer* Timer) {
  // Possibly from inside its own timeout: stop now, delete once that returns.
  Timer->stop();
  Timer->deleteLater();
}

bool TQtMainLoop::IsMainThread() const { return std::this_thread::get_id() == FOwner; }

bool TQtMainLoop::Stopped() const { return FQuit; }

void TQtMainLoop::ProcessPending() {
  Drain();
  QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

void TQtMainLoop::Run() {
  if (!FQuit) QCoreApplication::exec();
  {
    std::lock_guard Guard(FLock);
    FQuit = true;
    FPending.clear();
  }
}

void TQtMainLoop::Quit() {
  {
    std::lock_guard Guard(FLock);
    FQuit = true;
  }
  // Leaves exec (and any nested loop) once the call in progress returns.
  QMetaObject::invokeMethod(FContext.get(), [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
}
