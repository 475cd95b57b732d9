#pragma once
// A Qt main loop installed for as long as it lives. Declared before the form in
// a fixture, it is there when the form is made and until the form has gone.
#include "app/qt/qt_main_loop.h"

struct TInstalledLoop {
  TInstalledLoop() { platform::SetMainLoop(&Loop); }
  ~TInstalledLoop() { platform::SetMainLoop(nullptr); }
  TInstalledLoop(const TInstalledLoop&) = delete;
  TInstalledLoop& operator=(const TInstalledLoop&) = delete;
  TQtMainLoop Loop;
};
