# Helpers that keep every library and test target declared the same way.
# Sources are globbed per folder so that adding a file needs no CMake edit.

if(TALVOREN_SANITIZE)
  string(REPLACE "," ";" _san_list "${TALVOREN_SANITIZE}")
  set(_san_flags "")
  foreach(_s IN LISTS _san_list)
    list(APPEND _san_flags "-fsanitize=${_s}")
  endforeach()
  list(APPEND _san_flags -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_compile_options(${_san_flags})
  add_link_options(${_san_flags})
endif()

add_compile_options(-Wall -Wextra -Wno-unused-parameter)
# CI's build (the one `make test` uses) turns warnings into errors so that
# they stay gone; other builds only show them.
option(TALVOREN_WERROR "Treat compiler warnings as errors" OFF)
if(TALVOREN_WERROR)
  add_compile_options(-Werror)
endif()

# The sanitizer build exists to run the tests: at -O1 our own code runs
# faster than at -O0 while the reports keep their places (frame pointers
# stay, line tables are kept). -g1 carries those line tables and function
# names, all a sanitizer report needs, at a fraction of the compile and link
# work of full debug information (docs/development.md has the figures).
# TALVOREN_DEBUG_FLAGS overrides both (e.g. "-O0 -g" for a debugger session).
if(TALVOREN_SANITIZE AND CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(TALVOREN_DEBUG_FLAGS "-O1 -g1" CACHE STRING "Optimisation and debug information of the sanitizer build")
  separate_arguments(_debug_flags UNIX_COMMAND "${TALVOREN_DEBUG_FLAGS}")
  add_compile_options(${_debug_flags})
  # With the sanitizers' instrumentation inlined at -O1, g++ 12 reports
  # uninitialised members inside libstdc++ itself (std::function in <regex>),
  # which would stop this warnings-as-errors build; the optimised builds
  # keep the warning.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
  # The undefined-behaviour checks leave out `vptr`, the dynamic type check
  # of every member access and downcast through a polymorphic pointer: its
  # inline checks took about a twelfth of a plug-in unit's compile, in the
  # run CI holds to its budget (docs/development.md, CI time). An access
  # through a freed object stays caught by the address checks; the fuzzers'
  # build keeps it.
  if("undefined" IN_LIST _san_list)
    add_compile_options(-fno-sanitize=vptr)
    add_link_options(-fno-sanitize=vptr)
  endif()
  # clang compiles the address checks' use-after-return detection into every
  # function with locals, to be switched on at run time
  # (ASAN_OPTIONS=detect_stack_use_after_return=1), which nothing here does:
  # left out, no check is lost and each such function is a little smaller
  # and cheaper to compile and to call (docs/development.md, CI time).
  if("address" IN_LIST _san_list AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_compile_options(-fsanitize-address-use-after-return=never)
  endif()
  # A test program declared LIGHT (talvoren_test) is compiled at
  # TALVOREN_LIGHT_FLAGS instead: its sources are GoogleTest bodies that
  # call the libraries, which do the work at the flags above. Optimising and
  # instrumenting their inline code (GoogleTest's macros, Eigen's and the
  # standard library's templates) at -O1 is most of such a program's
  # compile; at -O0 the sanitizers still check it. A program whose own code
  # computes (synthetic frames rendered pixel by pixel, volumes filled
  # through Eigen) runs several times slower at -O0 than it saves in
  # compile, so only programs measured to gain are declared LIGHT
  # (docs/development.md, CI time, has the figures). Empty: every program at
  # TALVOREN_DEBUG_FLAGS.
  set(TALVOREN_LIGHT_FLAGS "-O0" CACHE STRING "Optimisation of the test programs declared LIGHT in the sanitizer build")
  separate_arguments(TALVOREN_LIGHT_FLAGS_LIST UNIX_COMMAND "${TALVOREN_LIGHT_FLAGS}")
  # At -O0 most of a LIGHT program's compile is the front end, which parses
  # the project's headers (the plug-in's, the host's) again in every unity
  # batch: such a program is compiled as one batch of all its sources
  # (TALVOREN_LIGHT_UNITY_BATCH_SIZE, 0 = all), which took two fifths off
  # `test_lib`'s compile and a fifth to a third off the host's, the
  # plug-in's and the sweeps' (docs/development.md, CI time). A program
  # whose sources share little (or clash in one batch) keeps the usual
  # batches with BATCH_SIZE.
  set(TALVOREN_LIGHT_UNITY_BATCH_SIZE 0 CACHE STRING "Sources per unity batch of the LIGHT test programs in the sanitizer build (0: one batch)")
  # The libraries named in TALVOREN_NUMERIC_LIBRARIES are compiled at
  # TALVOREN_NUMERIC_FLAGS on top of the flags above, sanitizers and all:
  # the registration's similarity measures and their sampling are most of
  # the registration tests' run, and at -O2 they ran about a seventh faster
  # for half again the compile of their two batches (docs/development.md,
  # CI time). Their loops index image buffers voxel by voxel, and the
  # undefined-behaviour checks on every such pointer (its arithmetic
  # wrapping, its alignment, null) nearly doubled the LC2 box sums' time
  # under the address checks, which already catch any access outside a
  # buffer: those three are left out there; the arithmetic checks (integer
  # overflow, shifts, float casts, division) stay. Of the address checks,
  # those of every write stay, so that a loop that strays beside a buffer
  # still stops the run before it corrupts anything; those of the reads,
  # a check before each of the many voxel and moment loads of the
  # similarity's box sums and the sampling, took a quarter of the
  # registration tests' run (docs/development.md, CI time).
  # Empty: every library at TALVOREN_DEBUG_FLAGS.
  set(TALVOREN_NUMERIC_LIBRARIES "TalvorenReg" CACHE STRING "Libraries compiled at TALVOREN_NUMERIC_FLAGS in the sanitizer build")
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    set(_numeric_reads "-mllvm -asan-instrument-reads=0")
  else()
    set(_numeric_reads "--param asan-instrument-reads=0")
  endif()
  set(TALVOREN_NUMERIC_FLAGS "-O2 -fno-sanitize=pointer-overflow,alignment,null ${_numeric_reads}" CACHE STRING
      "Optimisation and checks of TALVOREN_NUMERIC_LIBRARIES in the sanitizer build")
  separate_arguments(TALVOREN_NUMERIC_FLAGS_LIST UNIX_COMMAND "${TALVOREN_NUMERIC_FLAGS}")
endif()

# Unity builds: the sources of a library and of a test program are compiled
# in batches of a few files, so that the heavy headers (Eigen, Qt, fmt,
# GoogleTest) are parsed and their inline code instrumented once per batch
# instead of once per file; that is most of a cold build's time
# (docs/development.md, CI time). Names in a source's anonymous namespace and
# its file-level statics are therefore unique within their library or test
# program (helpers carry the file's name: `glSweepCompoundingMakeSweep`).
# Configure with -DTALVOREN_UNITY_BUILD=OFF when rebuilding one file at a time.
option(TALVOREN_UNITY_BUILD "Compile each library's sources in batches" ON)
set(TALVOREN_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per unity batch")
if(TALVOREN_UNITY_BUILD)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE ${TALVOREN_UNITY_BATCH_SIZE})
  # A type in a source's anonymous namespace used by a class outside it is
  # fine in that source; g++ warns about it once a batch file includes the
  # source.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options($<$<BOOL:$<TARGET_PROPERTY:UNITY_BUILD>>:-Wno-subobject-linkage>)
  endif()
endif()

# A faster linker for the many test executables and plug-ins: mold where it is
# installed, else LLVM's lld; the system's default where neither works.
set(TALVOREN_LINKER "" CACHE STRING "Linker for -fuse-ld= (empty: mold, else lld, else the default)")
if(NOT TALVOREN_LINKER AND NOT TALVOREN_LINKER_CHECKED)
  include(CheckLinkerFlag)
  foreach(_ld mold lld)
    check_linker_flag(CXX "-fuse-ld=${_ld}" TALVOREN_HAS_LINKER_${_ld})
    if(TALVOREN_HAS_LINKER_${_ld})
      set(TALVOREN_LINKER ${_ld} CACHE STRING "" FORCE)
      break()
    endif()
  endforeach()
  set(TALVOREN_LINKER_CHECKED ON CACHE INTERNAL "")
endif()
if(TALVOREN_LINKER)
  add_link_options(-fuse-ld=${TALVOREN_LINKER})
endif()

# In fuzz builds every library is instrumented for coverage, so that the
# fuzzers see the parsers they drive (only the fuzz targets link the fuzzer).
if(TALVOREN_BUILD_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# Precompiled headers: the third-party headers (the standard library, Eigen,
# fmt, GoogleTest, Qt) that most unity batches of a target parse are compiled
# once per target (or once per kind of test program, below) and loaded by
# every batch (docs/development.md, CI time). Only third-party headers go in:
# a project header there would hide a missing include from every source. The
# libraries' headers are precompiled with clang only: g++'s precompiled
# headers are several times larger and cost more to load than they save.
option(TALVOREN_PRECOMPILED_HEADERS "Precompile the third-party headers of the large libraries and the test programs" ON)
# clang writes the build time into a precompiled header and checks it when a
# source loads it; without that stamp the header of unchanged sources is the
# same file every time, so the compiler cache can serve the sources that use
# it (the launcher in CMakeLists.txt).
if(TALVOREN_PRECOMPILED_HEADERS AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_options(-Xclang -fno-pch-timestamp)
endif()

# talvoren_library(NAME DIR [DEPS ...] [PRIVATE_DEPS ...] [PRECOMPILE <header>...])
function(talvoren_library NAME DIR)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS;PRECOMPILE" ${ARGN})
  file(GLOB_RECURSE _src CONFIGURE_DEPENDS ${DIR}/*.cpp ${DIR}/*.h ${DIR}/*.hpp)
  add_library(${NAME} SHARED ${_src})
  target_include_directories(${NAME} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${NAME} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  if(TALVOREN_NUMERIC_FLAGS_LIST AND NAME IN_LIST TALVOREN_NUMERIC_LIBRARIES)
    target_compile_options(${NAME} PRIVATE ${TALVOREN_NUMERIC_FLAGS_LIST})
  endif()
  if(ARG_PRECOMPILE)
    talvoren_precompile_headers(${NAME} ${ARG_PRECOMPILE})
  endif()
endfunction()

# talvoren_precompile_headers(TARGET <header>...): TARGET's unity batches load
# these third-party headers precompiled (clang only, as above). A library of
# a few batches gains too: each batch parsed the standard library, fmt and
# Eigen again, two to six CPU-seconds of a batch against about four and a
# half for the header (docs/development.md, CI time).
function(talvoren_precompile_headers TARGET)
  if(TALVOREN_PRECOMPILED_HEADERS AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_precompile_headers(${TARGET} PRIVATE ${ARGN})
  endif()
endfunction()

# The third-party headers nearly every source of the platform's libraries
# includes, directly or through the project's headers.
set(TALVOREN_LIBRARY_PCH_HEADERS
  <algorithm> <cmath> <cstdint> <cstring> <filesystem> <functional> <limits>
  <map> <memory> <mutex> <optional> <stdexcept> <string> <vector>
  <fmt/format.h> <Eigen/Core> <Eigen/Geometry> <Eigen/LU>)

# The environment every test runs in: offscreen Qt, the checkout (sample files
# are looked for in TALVOREN_SAMPLE_DATA, passed on from ctest's environment,
# then in ../shared/data beside it), sanitizer settings that keep
# third-party noise (Mesa, Qt) out, and one OpenMP thread per test: ctest
# runs the tests side by side, and a model's inference spreading over every
# core of a loaded machine spins far longer than it computes. Mesa's
# llvmpipe and PoCL size their own thread pools by the machine's processors
# (all of them, whatever affinity the run has): one rasteriser thread and
# one OpenCL device thread each, for the same reason; the same pixels and
# values, measured a third less CPU on the 3D scan conversion.
# intercept_tls_get_addr=0: the sanitizer runtime, when it follows a thread's
# dynamic thread-local blocks, guesses their extent from a header older C
# libraries put in front of them. Today's C library takes these blocks from
# malloc, so on a block that happens to start 16 bytes into a page the guess
# reads the allocator's own chunk header as that extent, and the leak check's
# thread scan at exit then crashes on it ("Tracer caught signal 11") after
# every test passed; which block lands there changes with the build. The
# blocks are heap chunks reached from the thread's static block, so the leak
# check still sees what they point to without following them apart.
set(TALVOREN_ASAN_OPTIONS
  "detect_leaks=1:abort_on_error=0:detect_odr_violation=0:intercept_tls_get_addr=0")
set(TALVOREN_TEST_ENV
  "OMP_NUM_THREADS=1"
  "LP_NUM_THREADS=1"
  "POCL_MAX_PTHREAD_COUNT=1"
  "QT_QPA_PLATFORM=offscreen"
  "TALVOREN_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
  "EGL_PLATFORM=surfaceless"
  "POCL_CACHE_DIR=${CMAKE_BINARY_DIR}/pocl-cache"
  "ASAN_OPTIONS=${TALVOREN_ASAN_OPTIONS}"
  "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan.supp:print_suppressions=0"
  "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=${PROJECT_SOURCE_DIR}/tests/ubsan.supp"
  "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/tsan.supp")

# talvoren_test(NAME DIR [DEPS ...] [LABELS ...] [SHARDS n] [COST seconds] [LIGHT] [BATCH_SIZE n]):
# one GoogleTest executable from every .cpp in DIR; label "concurrency" joins
# `make test-tsan`. COST is the entry's usual run time in the sanitizer build:
# ctest starts costly entries first, so that on two cores the longest ones do
# not start last and run alone (a fresh clone has no timings of its own).
# Tests of suites named *SampleData read real sample files, which a clone may
# not have beside it. Each of them is a ctest test of its own, so that a skip
# for a missing file is counted in ctest's summary; the executable's main
# ctest test runs everything else.
include(GoogleTest)
function(talvoren_test NAME DIR)
  cmake_parse_arguments(ARG "LIGHT" "SHARDS;COST;BATCH_SIZE" "DEPS;LABELS;ENV;APART" ${ARGN})
  file(GLOB_RECURSE _src CONFIGURE_DEPENDS ${DIR}/*.cpp)
  if(NOT _src)
    return()
  endif()
  add_executable(${NAME} ${_src})
  if(ARG_LIGHT AND TALVOREN_LIGHT_FLAGS_LIST)
    target_compile_options(${NAME} PRIVATE ${TALVOREN_LIGHT_FLAGS_LIST})
    set_target_properties(${NAME} PROPERTIES TALVOREN_LIGHT ON)
    # BATCH_SIZE: this program's unity batches instead of
    # TALVOREN_LIGHT_UNITY_BATCH_SIZE.
    if(NOT DEFINED ARG_BATCH_SIZE)
      set(ARG_BATCH_SIZE ${TALVOREN_LIGHT_UNITY_BATCH_SIZE})
    endif()
    set_target_properties(${NAME} PROPERTIES UNITY_BUILD_BATCH_SIZE ${ARG_BATCH_SIZE})
  endif()
  set_property(GLOBAL APPEND PROPERTY TALVOREN_TEST_TARGETS ${NAME})
  target_link_libraries(${NAME} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock TalvorenTestMain)
  target_include_directories(${NAME} PRIVATE ${PROJECT_SOURCE_DIR})
  # A long program runs as SHARDS ctest entries (GoogleTest's own sharding),
  # so that on few cores its tests overlap with the other programs' instead
  # of running last and alone.
  if(NOT ARG_SHARDS OR ARG_SHARDS LESS 2)
    set(ARG_SHARDS 1)
  endif()
  # APART entries "name|pattern|cost": the tests the GoogleTest pattern
  # selects run as a ctest entry of their own, ${NAME}.name, and leave the
  # shards. For the few cases of minutes each: GoogleTest deals the tests
  # out to the shards in turn, so where they land is left to their order.
  set(_filter "-*SampleData.*")
  foreach(_apart IN LISTS ARG_APART)
    string(REPLACE "|" ";" _fields "${_apart}")
    list(GET _fields 0 _apart_name)
    list(GET _fields 1 _apart_pattern)
    list(GET _fields 2 _apart_cost)
    string(APPEND _filter ":${_apart_pattern}")
    set(_env ${TALVOREN_TEST_ENV} ${ARG_ENV})
    add_test(NAME ${NAME}.${_apart_name} COMMAND ${NAME} --gtest_filter=${_apart_pattern})
    set_tests_properties(${NAME}.${_apart_name} PROPERTIES ENVIRONMENT "${_env}" TIMEOUT 1500 COST ${_apart_cost})
    if(ARG_LABELS)
      set_tests_properties(${NAME}.${_apart_name} PROPERTIES LABELS "${ARG_LABELS}")
    endif()
  endforeach()
  math(EXPR _last "${ARG_SHARDS} - 1")
  foreach(_shard RANGE ${_last})
    # ENV entries come last, so they override the common ones.
    set(_env ${TALVOREN_TEST_ENV} ${ARG_ENV})
    if(ARG_SHARDS EQUAL 1)
      set(_entry ${NAME})
    else()
      math(EXPR _number "${_shard} + 1")
      set(_entry "${NAME}.part${_number}")
      list(APPEND _env "GTEST_TOTAL_SHARDS=${ARG_SHARDS}" "GTEST_SHARD_INDEX=${_shard}")
    endif()
    add_test(NAME ${_entry} COMMAND ${NAME} --gtest_filter=${_filter})
    set_tests_properties(${_entry} PROPERTIES ENVIRONMENT "${_env}" TIMEOUT 1500)
    if(ARG_LABELS)
      set_tests_properties(${_entry} PROPERTIES LABELS "${ARG_LABELS}")
    endif()
    if(ARG_COST)
      math(EXPR _cost "${ARG_COST} / ${ARG_SHARDS}")
      set_tests_properties(${_entry} PROPERTIES COST ${_cost})
    endif()
  endforeach()
  gtest_discover_tests(${NAME} TEST_FILTER "*SampleData.*" TEST_PREFIX "${NAME}." TEST_LIST ${NAME}_SAMPLE_TESTS
    DISCOVERY_TIMEOUT 60)
  # The discovered tests get the same environment, timeout and labels. Their
  # names are known only when the tests run, so this is a ctest script that
  # runs after the discovery's own.
  set(_sample_env ${TALVOREN_TEST_ENV} ${ARG_ENV})
  set(_properties "ENVIRONMENT [==[${_sample_env}]==] TIMEOUT 1500")
  if(ARG_LABELS)
    string(APPEND _properties " LABELS [==[${ARG_LABELS}]==]")
  endif()
  set(_script "${CMAKE_CURRENT_BINARY_DIR}/${NAME}_sample_properties.cmake")
  file(WRITE ${_script}
    "foreach(_test IN LISTS ${NAME}_SAMPLE_TESTS)\n"
    "  set_tests_properties(\"\${_test}\" PROPERTIES ${_properties})\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_script})
endfunction()

# Precompiled headers for the test programs: the third-party headers nearly
# every test batch parses (the standard library, GoogleTest, Eigen) are
# compiled once per kind of test program and reused by all programs of that
# kind, instead of being parsed again in each of their unity batches
# (docs/development.md, CI time). A precompiled header is only usable with
# the language options it was made with, so the programs are sorted by what
# their libraries bring in: Qt (-fPIC, Qt's macros) and OpenMP (-fopenmp), or
# neither; each kind's header is made by a small program of its own that has
# exactly those options and no definitions of a test program (a definition
# in a shared header would reach every program of its kind). Programs built
# against libtorch (other ABI and definitions) and files marked
# SKIP_PRECOMPILE_HEADERS compile as before. Qt's own headers stay out: they
# would make `signals`, `slots` and `emit` macros in every test source.
set(TALVOREN_TEST_PCH_HEADERS
  <algorithm> <cmath> <cstdint> <cstring> <filesystem> <fstream> <functional> <limits>
  <map> <memory> <optional> <random> <set> <sstream> <string> <thread> <vector>
  <gtest/gtest.h> <Eigen/Core> <Eigen/Geometry> <Eigen/LU>)

# The imported and built libraries TARGET reaches through its links (what
# decides its compile options), in OUT.
function(_talvoren_link_closure TARGET OUT)
  get_target_property(_queue ${TARGET} LINK_LIBRARIES)
  set(_seen "")
  while(_queue)
    list(POP_FRONT _queue _item)
    if(_item MATCHES "^\\$<LINK_ONLY:(.*)>$")
      set(_item "${CMAKE_MATCH_1}")
    endif()
    if(_item IN_LIST _seen OR NOT TARGET "${_item}")
      continue()
    endif()
    list(APPEND _seen "${_item}")
    get_target_property(_next "${_item}" INTERFACE_LINK_LIBRARIES)
    if(_next)
      list(APPEND _queue ${_next})
    endif()
  endwhile()
  set(${OUT} "${_seen}" PARENT_SCOPE)
endfunction()

# Call once, after every test program is declared and linked.
function(talvoren_precompile_test_headers)
  if(NOT TALVOREN_PRECOMPILED_HEADERS)
    return()
  endif()
  get_property(_tests GLOBAL PROPERTY TALVOREN_TEST_TARGETS)
  foreach(_test IN LISTS _tests)
    _talvoren_link_closure(${_test} _links)
    if("torch" IN_LIST _links)
      continue()
    endif()
    set(_kind Plain)
    set(_libs GTest::gtest GTest::gmock Eigen3::Eigen fmt::fmt)
    set(_headers ${TALVOREN_TEST_PCH_HEADERS})
    if("Qt5::Core" IN_LIST _links)
      set(_kind Qt)
      list(APPEND _libs Qt5::Widgets OpenMP::OpenMP_CXX)
    elseif("OpenMP::OpenMP_CXX" IN_LIST _links)
      set(_kind OpenMP)
      list(APPEND _libs OpenMP::OpenMP_CXX)
    endif()
    # A precompiled header is only loaded with the optimisation it was made
    # with: LIGHT programs share headers of their own.
    get_target_property(_light ${_test} TALVOREN_LIGHT)
    if(_light)
      set(_kind ${_kind}Light)
    endif()
    set(_owner TalvorenTestHeaders${_kind})
    if(NOT TARGET ${_owner})
      set(_main "${CMAKE_CURRENT_BINARY_DIR}/${_owner}.cpp")
      file(WRITE "${_main}" "int main() { return 0; }\n")
      add_executable(${_owner} "${_main}")
      if(_light)
        target_compile_options(${_owner} PRIVATE ${TALVOREN_LIGHT_FLAGS_LIST})
      endif()
      target_link_libraries(${_owner} PRIVATE ${_libs})
      target_include_directories(${_owner} PRIVATE ${PROJECT_SOURCE_DIR})
      target_precompile_headers(${_owner} PRIVATE ${_headers})
    endif()
    target_precompile_headers(${_test} REUSE_FROM ${_owner})
  endforeach()
endfunction()

# talvoren_bench(NAME SOURCES... DEPS ...): a Google Benchmark executable.
function(talvoren_bench NAME)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  # BenchStart.cpp: OpenMP's threads wait passively (sdk/core/OpenMpStart.h),
  # as in the host, so that a benchmark measures what a user's run does.
  add_executable(${NAME} ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/bench/BenchStart.cpp)
  # benchmark_main is a static archive: its main is linked only into a bench
  # that does not define its own, so a file that forgets it still links.
  target_link_libraries(${NAME} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
  target_include_directories(${NAME} PRIVATE ${PROJECT_SOURCE_DIR})
endfunction()

# talvoren_fuzz(NAME SOURCE DEPS ...): a libFuzzer target.
function(talvoren_fuzz NAME SOURCE)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_executable(${NAME} ${SOURCE})
  target_link_libraries(${NAME} PRIVATE ${ARG_DEPS})
  target_include_directories(${NAME} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${NAME} PRIVATE -fsanitize=fuzzer)
  target_link_options(${NAME} PRIVATE -fsanitize=fuzzer)
endfunction()
