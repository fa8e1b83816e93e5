// Linked into every test program: a program run by hand, outside CTest, finds
// the build folder (the core program, its helpers, test output) where CTest
// would have named it. A value CTest or the caller set is kept.
#include <cstdlib>

namespace {

const bool BUILD_DIR_SET = [] {
  ::setenv("KAVIO_BUILD_DIR", KAVIO_TEST_BUILD_DIR, 0);
  return true;
}();

}  // namespace
