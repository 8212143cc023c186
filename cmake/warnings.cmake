# Every first-party target links qm_warnings; generated code (protobuf) does not.
add_library(qm_warnings INTERFACE)
target_compile_options(qm_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
                                             -Wimplicit-fallthrough)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 reports false positives through std::expected and coroutines.
  target_compile_options(qm_warnings INTERFACE -Wno-maybe-uninitialized)
endif()
if(QM_WERROR)
  target_compile_options(qm_warnings INTERFACE -Werror)
endif()
