# Fails while a shared or module library of the tree is not built by
# `talvoren-runtime` (MISSING, ";"-separated, computed when the build was
# configured), naming each.
if(MISSING)
  string(REPLACE ";" ", " _names "${MISSING}")
  message(FATAL_ERROR "talvoren-runtime does not build ${_names}: `make demo` would leave them out. "
    "Add each to the target's list in the top-level CMakeLists.txt.")
endif()
message(STATUS "talvoren-runtime builds every plug-in and module of the tree.")
