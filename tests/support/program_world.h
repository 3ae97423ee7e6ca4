#pragma once

#include <gtest/gtest.h>

namespace testsupport {

// One T for the whole test program: made before the first test, destroyed
// after the last. Register it once per program:
//   const auto* registered = ::testing::AddGlobalTestEnvironment(new testsupport::ProgramWorld<World>);
// and reach it with ProgramWorld<World>::get().
template <class T>
class ProgramWorld : public ::testing::Environment {
 public:
  void SetUp() override { instance() = new T; }
  void TearDown() override {
    delete instance();
    instance() = nullptr;
  }
  static T& get() { return *instance(); }

 private:
  static T*& instance() {
    static T* value = nullptr;
    return value;
  }
};

}  // namespace testsupport
