/*
 * Keeps Qt behind two pimpl classes. TConsoleApplication owns the QApplication and a main loop
 * built on it. TConsoleWindow owns the server window, routes main-loop errors to it while it
 * lives, and can schedule a screenshot that then closes the window. DisplayAvailable looks only at
 * environment variables.
 */
#include "app/qt/console.h"

#include <QApplication>
#include <QPixmap>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "app/qt/qt_main_loop.h"
#include "app/qt/server_window.h"

namespace {

bool HasEnvironment(const char* Name) {
  const char* Value = std::getenv(Name);
  // A variable that is set but empty counts as absent.
  return Value && *Value;
}

}  // namespace

struct TConsoleApplication::TImpl {
  TImpl(int& Argc, char** Argv) : Application(Argc, Argv) {}
  QApplication Application;
  TQtMainLoop Loop;  // after the application, before it goes
};

bool TConsoleApplication::DisplayAvailable() {
  return HasEnvironment("DISPLAY") || HasEnvironment("WAYLAND_DISPLAY") || HasEnvironment("QT_QPA_PLATFORM");
}

TConsoleApplication::TConsoleApplication(int& Argc, char** Argv) : FImpl(std::make_unique<TImpl>(Argc, Argv)) {
  QApplication::setApplicationName("Brevane Grid");
}

TConsoleApplication::~TConsoleApplication() = default;

platform::TMainLoop& TConsoleApplication::Loop() { return FImpl->Loop; }

int TConsoleApplication::Run() {
  // The status is 0 whatever way the loop ended.
  FImpl->Loop.Run();
  return 0;
}

struct TConsoleWindow::TImpl {
  explicit TImpl(TfrmServer& Form) : Window(Form) {}
  TServerWindow Window;
};

TConsoleWindow::TConsoleWindow(TfrmServer& Form) : FImpl(std::make_unique<TImpl>(Form)) {
  TServerWindow& Window = FImpl->Window;
  if (platform::HasMainLoop())
    platform::MainLoop().OnError = [&Window](const std::string& Message) {
      Window.ShowError(QString::fromStdString(Message));
    };
  Window.show();

  if (const char* Path = std::getenv("BREVANE_SCREENSHOT"); Path && *Path) {
    int Delay = 2000;
    // atoi gives 0 for text that is not a number, and the max below turns a negative delay into 0.
    if (const char* Text = std::getenv("BREVANE_SCREENSHOT_DELAY")) Delay = std::atoi(Text);
    QString File = QString::fromLocal8Bit(Path);
    QTimer::singleShot(std::max(Delay, 0), &Window, [&Window, File] {
      if (!Window.grab().save(File)) std::fprintf(stderr, "brevane-grid: cannot save %s\n", qPrintable(File));
      Window.close();
    });
  }
}

TConsoleWindow::~TConsoleWindow() {
  if (platform::HasMainLoop()) platform::MainLoop().OnError = nullptr;
}
