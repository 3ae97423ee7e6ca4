// The main of every test program. It ends the way the service does (the exit
// routine in src/main.cpp): tasks that a module started may still run when
// the tests are over, and the static destructors would tear down the state
// they read. So the program ends without running them, once its output is
// written.

#include <cstdio>
#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  const int result = RUN_ALL_TESTS();
  std::fflush(nullptr);
  std::_Exit(result);
}
