#pragma once

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace testenv {

// A path a test needs from outside its binary: the shared folder with the published vectors
// ("QM_SHARED_DIR"), the source tree ("QM_SOURCE_DIR"), a program it starts. ctest hands them
// over in the environment rather than the compiler in the object: a clone in another folder then
// compiles to the same objects, and the compiler cache serves them.
inline std::string Path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    throw std::runtime_error(std::string(name) + " is not set: run the test through ctest");
  }
  return value;
}

}  // namespace testenv
