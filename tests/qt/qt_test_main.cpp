// The widget tests share one QApplication, made on the main thread before any
// test runs (and not at all when the tests are only listed).
#include <gtest/gtest.h>

#include <QApplication>

#include <memory>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  std::unique_ptr<QApplication> Application;
  if (!::testing::GTEST_FLAG(list_tests)) Application = std::make_unique<QApplication>(argc, argv);
  return RUN_ALL_TESTS();
}
