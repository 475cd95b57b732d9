#pragma once
// What the program's entry needs to run TfrmServer in its window. No Qt type
// appears here, so the entry stays free of the toolkit.
#include <memory>

#include "platform/main_loop.h"

class TfrmServer;

// The toolkit's application and the main loop on its event loop. One per
// process, made and destroyed on the main thread.
class TConsoleApplication {
public:
  // True when a window can appear: a display, or a Qt platform that needs none.
  static bool DisplayAvailable();

  // Argc must outlive the application.
  TConsoleApplication(int& Argc, char** Argv);
  ~TConsoleApplication();
  TConsoleApplication(const TConsoleApplication&) = delete;
  TConsoleApplication& operator=(const TConsoleApplication&) = delete;

  // The main loop to install (platform::SetMainLoop) before any timer or server starts.
  platform::TMainLoop& Loop();
  // Runs until the window closes or the loop quits; the exit status.
  int Run();

private:
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
};

// The console window over one TfrmServer. Making it runs the form's create
// handler (which starts the server) and shows the window; errors from the main
// loop are reported in it while it lives. Destroy it before the form.
//
// BREVANE_SCREENSHOT=<file.png> in the environment saves a picture of the window
// BREVANE_SCREENSHOT_DELAY milliseconds (default 2000) after it shows, then
// closes it, which ends the program.
class TConsoleWindow {
public:
  explicit TConsoleWindow(TfrmServer& Form);
  ~TConsoleWindow();
  TConsoleWindow(const TConsoleWindow&) = delete;
  TConsoleWindow& operator=(const TConsoleWindow&) = delete;

private:
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
};
