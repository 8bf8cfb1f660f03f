/// Runs a check with each kernel this processor has, so that every test of
/// the converters holds on every kernel, then puts back the one in use.
#pragma once

#include <gtest/gtest.h>

#include "text/kernels/kernel.h"

namespace kelsor::test {

template <typename Check>
void on_every_kernel(Check check) {
  namespace pt = kelsor::plain_text;
  struct Restore {
    const pt::Kernel& before = pt::active_kernel();
    ~Restore() { pt::use_kernel(before); }
  } restore;
  for (const pt::Kernel* kernel : pt::supported_kernels()) {
    SCOPED_TRACE(testing::Message() << "kernel " << kernel->name);
    pt::use_kernel(*kernel);
    check();
  }
}

}  // namespace kelsor::test
