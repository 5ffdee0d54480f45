/*
 * Builds the fixtures path once, on the first call.
 */
#include "support/fixtures.h"

namespace vs::test {

const std::string& fixtures_dir() {
  static const std::string dir = VS_FIXTURES_DIR;
  return dir;
}

}  // namespace vs::test
