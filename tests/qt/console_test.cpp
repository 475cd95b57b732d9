#include "app/qt/console.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QTest>

#include <stdexcept>

#include "app/frm_server.h"
#include "tests/qt/installed_loop.h"

namespace {

QMessageBox* FindErrorBox() {
  for (QWidget* Widget : QApplication::allWidgets())
    if (auto* Box = qobject_cast<QMessageBox*>(Widget); Box && Box->isVisible()) return Box;
  return nullptr;
}

// While the window lives, whatever escapes a posted call or a timer tick is
// reported in it; afterwards the loop reports as it did before.
TEST(ConsoleWindowTest, ReportsMainLoopErrorsInTheWindowWhileItLives) {
  TInstalledLoop Installed;
  TfrmServer Form;
  Form.Port = 0;
  {
    TConsoleWindow Window(Form);
    EXPECT_EQ(Form.DMQuotes().cdsQuotes.RecordCount(), 20);  // the create handler ran
    Installed.Loop.Post([] { throw std::runtime_error("lost connection"); });
    ASSERT_TRUE(QTest::qWaitFor([] { return FindErrorBox() != nullptr; }, 10000));
    EXPECT_EQ(FindErrorBox()->text(), "lost connection");
  }
  EXPECT_FALSE(Installed.Loop.OnError);
  EXPECT_EQ(FindErrorBox(), nullptr);  // went with the window
}

}  // namespace
