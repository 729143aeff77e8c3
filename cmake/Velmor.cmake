# Build conventions shared by every library of the tree.
#
#   velmor_library(<name> [SHARED] [QT] [NO_TESTS] [DEPS <targets...>] [TEST_DEPS <targets...>]
#                  [SOURCE_DIRS <dirs...>] [TEST_DIR <dir>] [BENCH_DIR <dir>] [FUZZ_DIR <dir>])
#
# declares, from the calling folder:
#   <name>                    sources src/**/*.cpp (or SOURCE_DIRS, relative to the folder), public
#                             headers include/ (INTERFACE when there are no sources)
#   <name>_tests_bundle       one test program of every tests/*_test.cpp (GoogleTest + GoogleMock),
#                             registered with CTest; tests/support/*.cpp is linked in;
#                             <name>_tests builds it (and the programs split from it, below)
#   <name>_concurrency_tests_bundle
#                             likewise of tests/*_concurrency_test.cpp, labelled "concurrency"
#                             (ThreadSanitizer build); <name>_concurrency_tests builds it
#   <name>_bench              one benchmark program of every bench/*.cpp (Google Benchmark), built
#                             but never run by CTest; a source with its own main() or marked as a
#                             benchmark program of its own is a program <name>_<stem>, which
#                             <name>_bench builds too; those of a QT library link
#                             velmor_qt_bench_support (velmor_ui/bench/support)
#   fuzz_<stem>               one libFuzzer target per fuzz/<stem>.cpp, seed corpus fuzz/corpus/<stem>/,
#                             where VELMOR_FUZZ is ON (clang; the AddressSanitizer + UBSan tree)
# TEST_DIR, BENCH_DIR and FUZZ_DIR replace tests/, bench/ and fuzz/ when one folder holds several
# libraries. NO_TESTS declares the library alone: its tests and benchmarks are another library's of
# the folder, whose programs link it.
# A test source whose <name>_<stem> is named in the global property VELMOR_REAL_TIME_TEST_TARGETS
# (set before the library is declared) gets that program of its own, whose tests each count as two
# CTest slots (PROCESSORS 2): for tests that hold a real-time pace. scripts/test gives CTest two slots
# a core, so such a test always has a core's share: at most two other tests run beside it on two
# cores, the load of a build beside it, which it must bear anyway. A test of two slots starts only
# when two are free at once: COST starts these right after the two end-to-end roads, not at the
# run's end, where they would run with nothing beside them.
# Test programs of the libraries named in VELMOR_MEMORY_CHECKED (set before the libraries are
# declared) are labelled "memory": the AddressSanitizer build builds and runs only those
# (velmor_memory_tests). VELMOR_MEMORY_CHECKED_<lib> narrows a library to the test stems matching
# that regular expression (linked into <name>_tests_memory).
# Libraries marked QT link Qt 6 and are skipped where VELMOR_WITH_QT is OFF (sanitiser builds).
# Test sources find their fixtures through the VELMOR_TEST_DATA_DIR macro (the test folder's data/).

include_guard(GLOBAL)

option(VELMOR_WERROR "Treat warnings as errors" OFF)
option(VELMOR_WITH_QT "Build the libraries that use Qt" ON)
option(VELMOR_BUILD_BENCH "Build the benchmarks" ON)
# The test run only needs to know that every benchmark still compiles: its sources are checked
# (-fsyntax-only, which the compiler cache keeps) and no code or program is made, in 0.4 of the time.
# A tree for measuring leaves this OFF.
option(VELMOR_BENCH_COMPILE_CHECK "Check that the benchmarks compile, without building their programs" OFF)
option(VELMOR_FUZZ "Build the libFuzzer targets (clang only)" OFF)
set(VELMOR_SANITIZE "" CACHE STRING "Comma-separated sanitizers for every target (address,undefined | thread)")

# The test batches' common headers (_velmor_test_prelude_headers) are precompiled once for the
# tree, one header for the batches of Qt libraries and one for the rest. g++ reads a header made
# with other options as text; clang refuses it, so a clang tree (whose targets differ in
# optimisation, and in the checking builds in sanitizers and position-independent code) makes one
# header for each set of those options its batches use (_velmor_clang_preludes).
set(_velmor_pch_compiler OFF)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" OR CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(_velmor_pch_compiler ON)
endif()
set(_velmor_pch_default ${_velmor_pch_compiler})
option(VELMOR_PRECOMPILED_TEST_PRELUDE "Precompile the test batches' common headers once for the tree" ${_velmor_pch_default})
set(_velmor_pch OFF)
if(VELMOR_PRECOMPILED_TEST_PRELUDE AND _velmor_pch_compiler)
  set(_velmor_pch ON)
endif()
# Likewise the library batches' prelude (_velmor_library_prelude_headers), which the benchmark
# batches and the test fixtures' share.
option(VELMOR_PRECOMPILED_LIBRARY_PRELUDE "Precompile the library batches' common headers once for the tree" ${_velmor_pch_default})
set(_velmor_library_pch OFF)
if(VELMOR_PRECOMPILED_LIBRARY_PRELUDE AND _velmor_pch_compiler)
  set(_velmor_library_pch ON)
endif()

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
  set(CMAKE_CXX_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
  if(_velmor_pch OR _velmor_library_pch)
    # The compiler cache stores a precompiled header, and a compile that reads one, only when it
    # may ignore the header's definitions and time macros. It hashes the header for every source
    # that names it: remembered by file, it is read once a build, not a few hundred times.
    set(CMAKE_CXX_COMPILER_LAUNCHER env CCACHE_SLOPPINESS=pch_defines,time_macros CCACHE_INODECACHE=true)
    # A batch of g++ hashes its header's sum, not the header, which differs in its bytes at each
    # compile.
    list(APPEND CMAKE_CXX_COMPILER_LAUNCHER CCACHE_PCH_EXTSUM=true)
    list(APPEND CMAKE_CXX_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
  endif()
endif()

find_package(GTest REQUIRED)
find_package(Threads REQUIRED)
if(_velmor_pch)
  find_package(fmt REQUIRED)
  find_package(nlohmann_json REQUIRED)
endif()
if(VELMOR_BUILD_BENCH AND NOT VELMOR_SANITIZE AND NOT VELMOR_FUZZ)
  find_package(benchmark REQUIRED)
  set(_velmor_bench ON)
else()
  set(_velmor_bench OFF)
endif()
if(VELMOR_WITH_QT)
  find_package(Qt6 REQUIRED COMPONENTS Core Gui Widgets Network Test)
  # Qt Test names each program's absolute build and source folders in two definitions, for
  # QFINDTESTDATA, which no test uses: with them no Qt test compile of a clone in another folder
  # would hit the compiler cache's direct lookup.
  get_target_property(_velmor_qt_test_definitions Qt6::Test INTERFACE_COMPILE_DEFINITIONS)
  list(FILTER _velmor_qt_test_definitions EXCLUDE REGEX "^QT_TESTCASE_(BUILD|SOURCE)DIR=")
  set_property(TARGET Qt6::Test PROPERTY INTERFACE_COMPILE_DEFINITIONS ${_velmor_qt_test_definitions})
endif()
include(GoogleTest)

add_library(velmor_warnings INTERFACE)
target_compile_options(velmor_warnings INTERFACE -Wall -Wextra $<$<BOOL:${VELMOR_WERROR}>:-Werror>)

# The fuzz targets are built in the AddressSanitizer + UBSan tree, beside its tests: the checked
# libraries that a fuzz target links carry libFuzzer's coverage hooks (which the sanitizer runtime
# answers with no-ops in the test programs), so the libraries are compiled once for both. The
# others leave them out (_velmor_coverage_where_fuzzed), as does the tests' own code
# (velmor_checked_test_code).
set(_velmor_sanitize "${VELMOR_SANITIZE}")
if(VELMOR_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "VELMOR_FUZZ needs clang (libFuzzer): configure with CXX=clang++-19 CC=clang-19")
  endif()
  if(NOT _velmor_sanitize)
    set(_velmor_sanitize address,undefined)
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
if(_velmor_sanitize)
  add_compile_options(-fsanitize=${_velmor_sanitize} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${_velmor_sanitize})
  # g++ 12 at -O1 with sanitizer instrumentation reports maybe-uninitialized inside libstdc++
  # (std::regex, std::variant) where the optimised build sees none; the main build keeps the check.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
  # clang does not predefine g++'s macro, which the tests read to allow for sanitizer slowness.
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND _velmor_sanitize MATCHES "address")
    add_compile_definitions(__SANITIZE_ADDRESS__=1)
  endif()
endif()
# What the AddressSanitizer + UBSan tree instruments: the sources of the libraries named in
# VELMOR_MEMORY_CHECKED and of those with fuzz targets of their own (whose fuzzing needs their
# coverage), and all test code. The other libraries are there only because the end-to-end checks
# and the checked libraries' tests link them, so they are compiled with neither the sanitizers nor
# the coverage hooks (-fno-sanitize=all: their sources compile in 0.6 of the time). The programs
# still link the sanitizer runtimes: every allocation keeps its redzones and leak tracking, so the
# checked code's faults on memory the plain code hands it are still caught. Mixing is safe here:
# the standard library leaves its containers unannotated, no layout depends on a sanitizer, ASan
# leaves alone the COMDAT globals several objects define, UBSan's vptr check reads the typeinfo
# every object has and its function check skips a callee compiled without it. Line tables stay,
# for the reports' stacks (-g0 would save 0.07 of the plain sources' compile).
# ThreadSanitizer reports races in code it cannot see, so that tree instruments everything.
if(_velmor_sanitize AND NOT _velmor_sanitize MATCHES "thread")
  set(_velmor_plain_unchecked ON)
else()
  set(_velmor_plain_unchecked OFF)
endif()
# Those plain libraries are the same objects as a plain tree's of these sources (the main build's):
# named here, that tree's archives are linked instead of compiling them again. Its compiler must be
# this one, whose layouts and names its objects share with the checked code (g++'s and clang's
# ordered_json differ in size); with another tree's, or none at all, they are compiled here.
set(VELMOR_PLAIN_LIBRARIES_FROM "" CACHE PATH
  "A plain tree of these sources, by this compiler, whose libraries the checking build links")
set(_velmor_plain_tree OFF)
if(_velmor_plain_unchecked AND VELMOR_PLAIN_LIBRARIES_FROM)
  set(_velmor_plain_cache "${VELMOR_PLAIN_LIBRARIES_FROM}/CMakeCache.txt")
  set(_velmor_plain_compiler "")
  if(EXISTS "${_velmor_plain_cache}")
    load_cache("${VELMOR_PLAIN_LIBRARIES_FROM}" READ_WITH_PREFIX _velmor_plain_ CMAKE_CXX_COMPILER)
    file(REAL_PATH "${_velmor_plain_CMAKE_CXX_COMPILER}" _velmor_plain_compiler)
  endif()
  file(REAL_PATH "${CMAKE_CXX_COMPILER}" _velmor_own_compiler)
  if(_velmor_plain_compiler STREQUAL _velmor_own_compiler)
    set(_velmor_plain_tree ON)
  else()
    message(WARNING "${VELMOR_PLAIN_LIBRARIES_FROM} is no tree of ${CMAKE_CXX_COMPILER}: "
                    "its plain libraries are compiled here")
  endif()
endif()
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # clang flags libstdc++ 12's own use of std::get_temporary_buffer (stable_sort) as deprecated.
  add_compile_options(-Wno-deprecated-declarations)
endif()
# Every desktop x86-64 processor of the last fifteen years has POPCNT and SSE4.2; the persistent
# structures count bitmap bits on every lookup.
add_compile_options(-march=x86-64-v2)
set(CMAKE_CXX_VISIBILITY_PRESET hidden)
set(CMAKE_VISIBILITY_INLINES_HIDDEN ON)

# mold links the test programs several times faster than ld.bfd.
find_program(VELMOR_MOLD mold)
if(VELMOR_MOLD)
  add_link_options(-fuse-ld=mold)
endif()

# A static library's sources are compiled in unity batches too: most of their compile time is the
# headers they share, and the inline functions and templates they use, compiled once a batch
# (thirty-two sources a batch compile in 0.66 of the CPU time of sixteen, which took 0.79 of eight;
# sixty-four, a batch a library here, compiles the five libraries of more sources in 0.87 of the CPU
# time, 61 s less, but an edit of one editor source then builds and tests in 127 s on two cores,
# where it takes 96). The marker that
# keeps a test source out of the batches keeps a library source out as well. A tree configured
# before keeps its cached size until configured with this option.
set(VELMOR_LIBRARY_UNITY_BATCH 32 CACHE STRING "Library sources compiled together in one unity batch (0: no unity build)")

# The main build compiles the libraries named in VELMOR_UNOPTIMIZED_LIBRARIES at
# VELMOR_UNOPTIMIZED_LIBRARY_LEVEL (scripts/test's tree: -O0): their code is much of the build's
# compile time and little of its tests' run time. The others, and every library in the checking
# builds, keep the build type's level; so does the tree scripts/run builds, which names none. Left
# out because their tests slow by more than they save: the layout engine (the timeline's tests took
# 1.75 times as long), the engine's contracts (the execution layer's tests, 2.2 times) and, by the
# tree with every library at -O0, the engine runtime, its decoders and compositor, the execution
# layer and the timeline's kernel.
# Of those, the ones named in VELMOR_LIGHTLY_OPTIMIZED_LIBRARIES are compiled at
# VELMOR_LIGHT_LIBRARY_LEVEL (scripts/test's tree: -O1, under the same terms): at -O1 they compile
# in clearly less time and their tests run as long. Left out: those that compile as fast at -O2
# (the execution layer, the JSON types, the GPU kit, the registry, the UI engine, the base
# libraries) and the Qt ones, which save less than the Qt prelude of their own that -O1 would need.
set(VELMOR_UNOPTIMIZED_LIBRARY_LEVEL "" CACHE STRING
    "Optimisation of the main build's libraries named in VELMOR_UNOPTIMIZED_LIBRARIES (empty: the build type's)")
set(VELMOR_UNOPTIMIZED_LIBRARIES
  velmor_editor velmor_workspace velmor_agent velmor_agent_http velmor_integrations_agent
  velmor_project velmor_tools velmor_persistence velmor_diagnostics velmor_integrations_mcp
  velmor_mcp velmor_integrations_runtime velmor_features_assistant velmor_features_assistant_core
  velmor_features_settings velmor_features_properties velmor_settings velmor_ui velmor_timeline_ui
  velmor_features_media velmor_features_projects velmor_features_timeline velmor_features_editor
  velmor_shell velmor_app_shell velmor_l10n_catalog velmor_velopack_core velmor_velopack
  kestrune_client velmor_processing_worker velmor_processing_worker_engines
  velmor_timeline_ui_views velmor_win32 pramol pramol_plugin_core velmor_providers velmor_app
  velmor_preview_views velmor_features_preview velmor_ui_engine_codec velmor_preview
  velmor_windows_media velmor_app_road velmor_windows_ffi_lib velmor_native_bridge_processing
  velmor_native_bridge
  CACHE STRING "Libraries the main build compiles at VELMOR_UNOPTIMIZED_LIBRARY_LEVEL")
set(VELMOR_LIGHT_LIBRARY_LEVEL "" CACHE STRING
    "Optimisation of the main build's libraries named in VELMOR_LIGHTLY_OPTIMIZED_LIBRARIES (empty: the build type's)")
set(VELMOR_LIGHTLY_OPTIMIZED_LIBRARIES
  velmor_timeline_layout velmor_timeline velmor_windows_runtime velmor_windows_playback_contract
  velmor_windows_graphics velmor_native_bridge_model velmor_windows_ffi_contract velmor_windows
  velmor_windows_media_foundation
  CACHE STRING "Libraries the main build compiles at VELMOR_LIGHT_LIBRARY_LEVEL")
function(_velmor_library_level name)
  if(VELMOR_UNOPTIMIZED_LIBRARY_LEVEL AND NOT VELMOR_SANITIZE AND NOT VELMOR_FUZZ
     AND name IN_LIST VELMOR_UNOPTIMIZED_LIBRARIES)
    target_compile_options(${name} PRIVATE ${VELMOR_UNOPTIMIZED_LIBRARY_LEVEL})
  elseif(VELMOR_LIGHT_LIBRARY_LEVEL AND NOT VELMOR_SANITIZE AND NOT VELMOR_FUZZ
         AND name IN_LIST VELMOR_LIGHTLY_OPTIMIZED_LIBRARIES)
    target_compile_options(${name} PRIVATE ${VELMOR_LIGHT_LIBRARY_LEVEL})
  endif()
endfunction()

# The AddressSanitizer tree compiles the checked libraries named in VELMOR_CHECKED_UNOPTIMIZED_LIBRARIES
# (CMakeLists.txt) at -O0. A library with fuzz targets of its own keeps the build type's level
# whatever the list says: its fuzzing runs for a fixed time, which slower code would fill with
# fewer inputs. Where the fuzz runs are bounded by a count of inputs instead
# (VELMOR_FUZZ_BOUNDED_BY_INPUTS), those named in VELMOR_FUZZED_UNOPTIMIZED_LIBRARIES are at -O0 too.
# A clang ThreadSanitizer tree compiles every library at -O0 but those named in
# VELMOR_THREAD_CHECKED_OPTIMIZED_LIBRARIES (CMakeLists.txt): clang instruments no access to a local
# whose address never escapes and at -O0 runs no optimiser, so the batches compile in 0.56 of the
# time g++'s take at -O1, and the concurrency tests take 1.43 as long (17 s against 248 s). g++'s
# ThreadSanitizer code at -O0 compiles in 0.94 of the time: a g++ tree keeps -O1.
function(_velmor_checked_library_level name fuzzers)
  if(_velmor_plain_unchecked AND NOT fuzzers AND name IN_LIST VELMOR_CHECKED_UNOPTIMIZED_LIBRARIES)
    target_compile_options(${name} PRIVATE -O0)
  elseif(_velmor_plain_unchecked AND VELMOR_FUZZ_BOUNDED_BY_INPUTS
         AND name IN_LIST VELMOR_FUZZED_UNOPTIMIZED_LIBRARIES)
    target_compile_options(${name} PRIVATE -O0)
  elseif(VELMOR_SANITIZE MATCHES "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND NOT fuzzers
         AND NOT name IN_LIST VELMOR_THREAD_CHECKED_OPTIMIZED_LIBRARIES)
    target_compile_options(${name} PRIVATE -O0)
  endif()
endfunction()

function(velmor_library name)
  cmake_parse_arguments(ARG "SHARED;QT;NO_TESTS" "TEST_DIR;BENCH_DIR;FUZZ_DIR" "DEPS;TEST_DEPS;SOURCE_DIRS" ${ARGN})
  if(ARG_QT AND NOT VELMOR_WITH_QT)
    return()
  endif()
  set(dir "${CMAKE_CURRENT_SOURCE_DIR}")
  if(NOT ARG_SOURCE_DIRS)
    set(ARG_SOURCE_DIRS src)
  endif()
  foreach(d IN ITEMS TEST BENCH FUZZ)
    string(TOLOWER "${d}" low)
    if(low STREQUAL "test")
      set(low tests)
    endif()
    if(NOT ARG_${d}_DIR)
      set(ARG_${d}_DIR "${low}")
    endif()
  endforeach()
  set(sources)
  foreach(sd IN LISTS ARG_SOURCE_DIRS)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS "${dir}/${sd}/*.cpp" "${dir}/${sd}/*.c")
    list(APPEND sources ${found})
  endforeach()
  set(qt_libs)
  if(ARG_QT)
    set(qt_libs Qt6::Core Qt6::Network)
  endif()
  set(fuzzers)
  if(VELMOR_FUZZ AND NOT ARG_NO_TESTS)
    file(GLOB fuzzers CONFIGURE_DEPENDS "${dir}/${ARG_FUZZ_DIR}/*.cpp")
  endif()
  set(plain FALSE)
  if(sources AND _velmor_plain_unchecked AND NOT name IN_LIST VELMOR_MEMORY_CHECKED AND NOT fuzzers)
    set(plain TRUE)
  endif()
  set(from_tree FALSE)
  if(plain AND _velmor_plain_tree AND NOT ARG_SHARED)
    set(from_tree TRUE)
    _velmor_plain_library_from_tree(${name} "${dir}" "${ARG_DEPS};${qt_libs}")
  elseif(sources)
    set(compiled "${sources}")
    if(NOT ARG_SHARED)
      _velmor_unity_batches_of(compiled ${name} "${sources}" "${ARG_QT}" LIBRARY ${VELMOR_LIBRARY_UNITY_BATCH})
    endif()
    if(ARG_SHARED)
      add_library(${name} SHARED ${sources})
    else()
      add_library(${name} STATIC ${compiled})
      if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT compiled STREQUAL sources)
        # A batch's sources are its headers, so their file-local types (in coroutine frames too)
        # would be reported as used by a header's types.
        target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
      endif()
    endif()
    target_include_directories(${name} PUBLIC "${dir}/include" PRIVATE "${dir}/src")
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} ${qt_libs} PRIVATE velmor_warnings)
    _velmor_library_level(${name})
    _velmor_checked_library_level(${name} "${fuzzers}")
    if(NOT ARG_SHARED)
      _velmor_use_library_prelude(${name} "${compiled}")
    endif()
    set(scope PUBLIC)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${dir}/include")
    target_link_libraries(${name} INTERFACE ${ARG_DEPS} ${qt_libs})
  endif()

  if(plain)
    if(NOT from_tree)
      target_compile_options(${name} PRIVATE -fno-sanitize=all)
    endif()
  elseif(sources AND VELMOR_FUZZ)
    set_property(GLOBAL APPEND PROPERTY VELMOR_COVERED_LIBRARIES ${name})
  endif()

  if(ARG_NO_TESTS)
    return()
  endif()
  file(GLOB unit_tests CONFIGURE_DEPENDS "${dir}/${ARG_TEST_DIR}/*_test.cpp")
  file(GLOB conc_tests CONFIGURE_DEPENDS "${dir}/${ARG_TEST_DIR}/*_concurrency_test.cpp")
  list(REMOVE_ITEM unit_tests ${conc_tests} "")
  file(GLOB test_support CONFIGURE_DEPENDS "${dir}/${ARG_TEST_DIR}/support/*.cpp")
  # A support source that a test fixture holds is compiled there once: the tests link the fixture.
  set(test_deps ${ARG_TEST_DEPS})
  foreach(src IN LISTS test_support)
    get_property(fixture GLOBAL PROPERTY VELMOR_FIXTURE_OF_${src})
    if(fixture)
      list(REMOVE_ITEM test_support "${src}")
      list(APPEND test_deps ${fixture})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES test_deps)
  # The rest of the support is compiled once for both groups of tests.
  set(support_target)
  if(test_support AND (unit_tests OR conc_tests))
    set(support_target ${name}_tests_support)
    _velmor_support_batches(support_sources ${support_target} "${test_support}" ${_velmor_test_code_levels} "${ARG_QT}")
    add_library(${support_target} OBJECT ${support_sources})
    _velmor_batched_warnings(${support_target} "${support_sources}" "${test_support}")
    _velmor_test_settings(${support_target} ${name} "${test_deps}" "${ARG_QT}" "${dir}/${ARG_TEST_DIR}")
    if(_velmor_test_code_levels)
      _velmor_use_test_prelude(${support_target} "${support_sources}" "${ARG_QT}")
    endif()
  endif()
  _velmor_test_executables(${name} tests "${unit_tests}" "${support_target}" "${test_deps}" "${ARG_QT}" "" "${dir}/${ARG_TEST_DIR}")
  _velmor_concurrency_test_links(conc_support conc_deps ${name} "${support_target}" "${test_deps}" "${ARG_TEST_DEPS}")
  _velmor_test_executables(${name} concurrency_tests "${conc_tests}" "${conc_support}" "${conc_deps}" "${ARG_QT}" concurrency "${dir}/${ARG_TEST_DIR}")

  if(_velmor_bench)
    file(GLOB benches CONFIGURE_DEPENDS "${dir}/${ARG_BENCH_DIR}/*.cpp")
    _velmor_bench_programs(${name} "${benches}" "${ARG_QT}" "${ARG_TEST_DEPS}")
  endif()

  if(VELMOR_FUZZ)
    foreach(src IN LISTS fuzzers)
      get_filename_component(stem "${src}" NAME_WE)
      set(target fuzz_${stem})
      # A batch of one, so that it reads the library prelude (one more made at the fuzz targets'
      # options): the fourteen compile in 0.74 of the CPU time, with that prelude.
      _velmor_unity_batches_of(compiled ${target} "${src}" FALSE LIBRARY ${VELMOR_LIBRARY_UNITY_BATCH} TRUE)
      add_executable(${target} ${compiled})
      target_link_libraries(${target} PRIVATE ${name} velmor_warnings)
      target_link_options(${target} PRIVATE -fsanitize=fuzzer)
      _velmor_use_library_prelude(${target} "${compiled}")
      set(corpus "${dir}/${ARG_FUZZ_DIR}/corpus/${stem}")
      set_property(GLOBAL APPEND PROPERTY VELMOR_FUZZ_ENTRIES "${target}=${corpus}")
      set_property(GLOBAL APPEND PROPERTY VELMOR_FUZZ_EXECUTABLES ${target})
    endforeach()
  endif()
endfunction()

# <name>, a plain library, as the archive that the plain tree (VELMOR_PLAIN_LIBRARIES_FROM) makes
# in this folder, with the links and headers that its own target would pass on.
function(_velmor_plain_library_from_tree name dir links)
  file(RELATIVE_PATH folder "${PROJECT_BINARY_DIR}" "${CMAKE_CURRENT_BINARY_DIR}")
  set(archive "${VELMOR_PLAIN_LIBRARIES_FROM}/${folder}/lib${name}.a")
  add_library(${name} STATIC IMPORTED GLOBAL)
  # Its headers stay this tree's own, not a system library's (whose warnings are not reported).
  set_target_properties(${name} PROPERTIES IMPORTED_LOCATION "${archive}" SYSTEM OFF)
  target_include_directories(${name} INTERFACE "${dir}/include")
  target_link_libraries(${name} INTERFACE ${links})
  set_property(GLOBAL APPEND PROPERTY VELMOR_PLAIN_FROM_TREE ${name})
  set_property(GLOBAL APPEND PROPERTY VELMOR_PLAIN_FROM_TREE_ARCHIVES "${archive}")
endfunction()

# What <name>'s own sources alone compile and link with: velmor_library_private(<name> [LINKS
# <libs...>] [DEFINITIONS <definitions...>]). The links reach its users as a static library's
# private links do; a library taken from the plain tree only passes them on.
function(velmor_library_private name)
  cmake_parse_arguments(ARG "" "" "LINKS;DEFINITIONS" ${ARGN})
  get_target_property(imported ${name} IMPORTED)
  if(NOT imported)
    target_link_libraries(${name} PRIVATE ${ARG_LINKS})
    target_compile_definitions(${name} PRIVATE ${ARG_DEFINITIONS})
    return()
  endif()
  foreach(lib IN LISTS ARG_LINKS)
    target_link_libraries(${name} INTERFACE "$<LINK_ONLY:${lib}>")
  endforeach()
endfunction()

# A library's benchmarks link into one program, <name>_bench, compiled in unity batches of
# VELMOR_TEST_UNITY_BATCH sources as its tests are (each file keeps its helpers in a namespace
# named after the file): the headers they share are parsed once a batch, and one program is
# linked (the benchmark programs compile and link in about 0.8 of the CPU time of a program a
# source). A benchmark keeps a program of its own (<name>_<stem>) when it has its own main(), or
# when its first lines say "A benchmark program of its own": one that replaces the global
# allocator, sets the environment for the whole run or makes its own Qt application would change
# its neighbours' figures. <name>_bench builds them all; velmor_bench_target() names the program that
# holds a benchmark source, for the folders that give one benchmark more to link.
function(_velmor_bench_programs name benches is_qt test_deps)
  if(NOT benches)
    return()
  endif()
  set(joined)
  set(alone)
  foreach(src IN LISTS benches)
    file(STRINGS "${src}" marker REGEX "^int main\\(|^BENCHMARK_MAIN|^// A benchmark program of its own" LIMIT_COUNT 1)
    if(marker)
      list(APPEND alone "${src}")
    else()
      list(APPEND joined "${src}")
    endif()
  endforeach()
  if(VELMOR_BENCH_COMPILE_CHECK)
    _velmor_bench_check(${name} "${joined}" "${alone}" "${is_qt}" "${test_deps}")
    return()
  endif()
  if(joined)
    _velmor_unity_batches_of(batches ${name}_bench "${joined}" "${is_qt}" LIBRARY ${VELMOR_TEST_UNITY_BATCH})
    _velmor_bench_program(${name}_bench "${batches}" ${name} "${is_qt}" "${test_deps}")
    _velmor_batched_warnings(${name}_bench "${batches}" "${joined}")
    _velmor_use_library_prelude(${name}_bench "${batches}")
  else()
    add_custom_target(${name}_bench)
  endif()
  foreach(src IN LISTS joined)
    get_filename_component(stem "${src}" NAME_WE)
    set_property(GLOBAL PROPERTY VELMOR_BENCH_TARGET_${name}_${stem} ${name}_bench)
  endforeach()
  foreach(src IN LISTS alone)
    get_filename_component(stem "${src}" NAME_WE)
    _velmor_bench_program(${name}_${stem} "${src}" ${name} "${is_qt}" "${test_deps}")
    add_dependencies(${name}_bench ${name}_${stem})
    set_property(GLOBAL PROPERTY VELMOR_BENCH_TARGET_${name}_${stem} ${name}_${stem})
  endforeach()
endfunction()

# Only checked, the benchmarks of every library are compiled together, in the batches of
# velmor_bench_check (_velmor_bench_checks), so that the headers several libraries' benchmarks
# share (the editor's session, the timeline's layout, the fixtures' headers) are parsed once a
# batch, not once a library. <name>_bench, and each program of its own (<name>_<stem>, its main()
# renamed in the batch), keeps a target that holds its sources without compiling them: what a folder
# gives it (folders, definitions, options, targets to wait for, sources of its own) reaches the
# batches. A source that cannot share a batch says so (see the unity batches) and is checked by its
# own target, as its program would be compiled.
function(_velmor_bench_check name joined alone is_qt test_deps)
  set(target ${name}_bench)
  set(folder "${CMAKE_CURRENT_BINARY_DIR}/${target}_check")
  set(checked ${joined})
  set(holders)
  foreach(src IN LISTS alone)
    get_filename_component(stem "${src}" NAME_WE)
    set(holder ${name}_${stem})
    _velmor_bench_batched_source(source "${src}" "${folder}" ${holder})
    if(source)
      list(APPEND checked "${source}")
      set_source_files_properties("${src}" PROPERTIES HEADER_FILE_ONLY ON)
      list(APPEND holders ${holder})
    endif()
    _velmor_bench_program(${holder} "${src}" ${name} "${is_qt}" "${test_deps}")
    set_property(GLOBAL PROPERTY VELMOR_BENCH_TARGET_${name}_${stem} ${holder})
  endforeach()
  foreach(src IN LISTS joined)
    get_filename_component(stem "${src}" NAME_WE)
    set_property(GLOBAL PROPERTY VELMOR_BENCH_TARGET_${name}_${stem} ${target})
  endforeach()
  if(NOT joined)
    add_custom_target(${target})
  else()
    set_source_files_properties(${joined} PROPERTIES HEADER_FILE_ONLY ON)
    _velmor_bench_program(${target} "${joined}" ${name} "${is_qt}" "${test_deps}")
    list(PREPEND holders ${target})
  endif()
  _velmor_bench_checked_later(${name} "${checked}" "${holders}")
endfunction()

# The source that checks benchmark <src> of program <holder> in a batch: itself, or where it has a
# main() of its own a file in <folder> that includes it with main() renamed; empty where the source
# says it cannot share a batch.
function(_velmor_bench_batched_source out src folder holder)
  set(${out} "" PARENT_SCOPE)
  file(STRINGS "${src}" own REGEX "^// Built on its own, outside the unity batches|Q_OBJECT|hwy/foreach_target.h"
       LIMIT_COUNT 1)
  if(own)
    return()
  endif()
  set(source "${src}")
  file(STRINGS "${src}" has_main REGEX "^int main\\(|^BENCHMARK_MAIN" LIMIT_COUNT 1)
  if(has_main)
    get_filename_component(stem "${src}" NAME_WE)
    set(source "${folder}/${stem}.cpp")
    file(RELATIVE_PATH rel "${folder}" "${src}")
    file(CONFIGURE OUTPUT "${source}" CONTENT
         "#define main velmor_bench_main_${holder}\n#include \"${rel}\"\n#undef main\n" @ONLY)
  endif()
  set(${out} "${source}" PARENT_SCOPE)
endfunction()

# Notes the sources <checked> of <name>'s benchmarks for the batches of velmor_bench_check, with the
# targets that hold them (<holders>).
function(_velmor_bench_checked_later name checked holders)
  if(checked)
    set_property(GLOBAL APPEND PROPERTY VELMOR_BENCH_CHECK_LIBRARIES ${name})
    set_property(GLOBAL PROPERTY VELMOR_BENCH_CHECK_SOURCES_${name} "${checked}")
    set_property(GLOBAL PROPERTY VELMOR_BENCH_CHECK_HOLDERS_${name} "${holders}")
  endif()
endfunction()

# Run once every library is declared (velmor_finish): the batches of the checked benchmarks, those
# that link Qt apart from the rest (they read the Qt library prelude), each batch handed what the
# holders of its sources are given.
function(_velmor_bench_checks)
  get_property(libraries GLOBAL PROPERTY VELMOR_BENCH_CHECK_LIBRARIES)
  set(plain_sources)
  set(plain_holders)
  set(qt_sources)
  set(qt_holders)
  foreach(name IN LISTS libraries)
    get_property(sources GLOBAL PROPERTY VELMOR_BENCH_CHECK_SOURCES_${name})
    get_property(holders GLOBAL PROPERTY VELMOR_BENCH_CHECK_HOLDERS_${name})
    set(group plain)
    foreach(holder IN LISTS holders)
      _velmor_links_qt(links_qt ${holder})
      if(links_qt)
        set(group qt)
      endif()
      _velmor_bench_holder_sources(more ${holder})
      list(APPEND sources ${more})
    endforeach()
    # Two libraries of a folder may share its bench/: each source is checked once.
    list(APPEND ${group}_sources ${sources})
    list(REMOVE_DUPLICATES ${group}_sources)
    list(APPEND ${group}_holders ${holders})
  endforeach()
  add_custom_target(velmor_bench_check)
  foreach(group IN ITEMS plain qt)
    if(${group}_sources)
      _velmor_bench_check_batch(velmor_bench_check_${group} "${${group}_sources}" "${${group}_holders}")
    endif()
  endforeach()
endfunction()

# The sources a folder gave the holder <holder> (a test support source its benchmark links), taken
# into the batch too: alone, each would parse the headers the batch parses anyway.
function(_velmor_bench_holder_sources out holder)
  set(taken)
  get_target_property(sources ${holder} SOURCES)
  get_target_property(dir ${holder} SOURCE_DIR)
  foreach(src IN LISTS sources)
    if(NOT src MATCHES "\\.cpp$")
      continue()
    endif()
    get_filename_component(src "${src}" ABSOLUTE BASE_DIR "${dir}")
    get_source_file_property(header "${src}" TARGET_DIRECTORY ${holder} HEADER_FILE_ONLY)
    if(header)
      continue()
    endif()
    _velmor_bench_batched_source(source "${src}" "" ${holder})
    if(source STREQUAL src)
      list(APPEND taken "${src}")
      set_source_files_properties("${src}" TARGET_DIRECTORY ${holder} PROPERTIES HEADER_FILE_ONLY ON)
    endif()
  endforeach()
  set(${out} "${taken}" PARENT_SCOPE)
endfunction()

# The batch <target> of <sources>, with what every one of <holders> is given. One batch holds them
# all: each further batch would parse the shared headers again.
function(_velmor_bench_check_batch target sources holders)
  set(folder "${CMAKE_CURRENT_BINARY_DIR}/${target}_unity")
  set(content "#include <bits/stdc++.h>\n")
  foreach(src IN LISTS sources)
    file(RELATIVE_PATH rel "${folder}" "${src}")
    string(APPEND content "#include \"${rel}\"\n")
  endforeach()
  set(batches "${folder}/batch_0.cpp")
  file(CONFIGURE OUTPUT "${batches}" CONTENT "${content}" @ONLY)
  _velmor_bench_executable(${target} ${batches})
  target_link_libraries(${target} PRIVATE benchmark::benchmark velmor_warnings)
  foreach(holder IN LISTS holders)
    # Qt's, where a holder links it: the batches read the Qt prelude then.
    _velmor_links_qt(links_qt ${holder})
    if(links_qt)
      target_link_libraries(${target} PRIVATE velmor_qt_bench_support)
    endif()
    target_include_directories(${target} PRIVATE $<TARGET_PROPERTY:${holder},INCLUDE_DIRECTORIES>)
    target_compile_definitions(${target} PRIVATE $<TARGET_PROPERTY:${holder},COMPILE_DEFINITIONS>)
    target_compile_options(${target} PRIVATE $<TARGET_PROPERTY:${holder},COMPILE_OPTIONS>)
    add_dependencies(${target} ${holder})
  endforeach()
  _velmor_batched_warnings(${target} "${batches}" "${sources}")
  _velmor_use_library_prelude(${target} "${batches}")
  add_dependencies(velmor_bench_check ${target})
endfunction()

function(_velmor_bench_program target sources lib is_qt test_deps)
  _velmor_bench_executable(${target} ${sources})
  _velmor_lean_debug_info(${target})
  target_link_libraries(${target} PRIVATE ${lib} ${test_deps} benchmark::benchmark benchmark::benchmark_main
                        velmor_warnings)
  if(is_qt)
    target_link_libraries(${target} PRIVATE velmor_qt_bench_support)
  endif()
endfunction()

#   velmor_bench_executable(<target> <source>...)
# A benchmark program, or where VELMOR_BENCH_COMPILE_CHECK is ON an object library that nothing
# links, whose sources are checked in the batches of velmor_bench_check (those that cannot share a
# batch by the target itself), as a library's benchmarks are.
function(velmor_bench_executable target)
  if(NOT VELMOR_BENCH_COMPILE_CHECK)
    add_executable(${target} ${ARGN})
    return()
  endif()
  set(checked)
  foreach(src IN LISTS ARGN)
    get_filename_component(src "${src}" ABSOLUTE)
    _velmor_bench_batched_source(source "${src}" "${CMAKE_CURRENT_BINARY_DIR}/${target}_check" ${target})
    if(source)
      list(APPEND checked "${source}")
      set_source_files_properties("${src}" PROPERTIES HEADER_FILE_ONLY ON)
    endif()
  endforeach()
  _velmor_bench_executable(${target} ${ARGN})
  _velmor_bench_checked_later(${target} "${checked}" ${target})
endfunction()

# A benchmark program, or where VELMOR_BENCH_COMPILE_CHECK is ON its sources checked as an object
# library that nothing links: each check leaves an empty object file, so the build sees it done.
function(_velmor_bench_executable target)
  if(NOT VELMOR_BENCH_COMPILE_CHECK)
    add_executable(${target} ${ARGN})
    return()
  endif()
  add_library(${target} OBJECT ${ARGN})
  target_compile_options(${target} PRIVATE -fsyntax-only)
  foreach(lang IN ITEMS C CXX)
    set_property(TARGET ${target} PROPERTY ${lang}_COMPILER_LAUNCHER
                 "${PROJECT_SOURCE_DIR}/cmake/compile-check" ${CMAKE_${lang}_COMPILER_LAUNCHER})
  endforeach()
endfunction()

#   velmor_bench_target(<var> <library> <stem>)
# The program that holds <library>'s bench source <stem>.cpp; empty where benchmarks are not built.
function(velmor_bench_target out lib stem)
  get_property(target GLOBAL PROPERTY VELMOR_BENCH_TARGET_${lib}_${stem})
  set(${out} "${target}" PARENT_SCOPE)
endfunction()

# Paths that only this build knows (a test's data folder, the build folder, a built program) reach a
# target's sources as names, never as -D values: each <NAME> is declared in a header forced into every
# source and defined in a generated source of the target's own. The compiler cache keys on the command
# line, so an absolute path there would miss the cache for every source of the target in any other
# clone; here only the small generated source differs.
#   velmor_path_definitions(<target> [PUBLIC] <NAME> <value> [<NAME> <value>...])
# <value> may hold generator expressions ($<TARGET_FILE:...>). PUBLIC hands the names to the
# target's dependents as well. An OBJECT library only declares the names; the programs that link its
# objects define them.
function(velmor_path_definitions target)
  cmake_parse_arguments(ARG "PUBLIC" "" "" ${ARGN})
  set(pairs ${ARG_UNPARSED_ARGUMENTS})
  get_target_property(dir ${target} VELMOR_PATHS_DIR)
  if(NOT dir)
    get_target_property(bin ${target} BINARY_DIR)
    set(dir "${bin}/${target}_paths")
    set_target_properties(${target} PROPERTIES VELMOR_PATHS_DIR "${dir}")
    set(scope PRIVATE)
    if(ARG_PUBLIC)
      set(scope PUBLIC)
    endif()
    file(GENERATE OUTPUT "${dir}/velmor_paths.h" CONTENT
      "// Paths of this build, defined in velmor_paths.cpp beside this header.\n#pragma once\n$<JOIN:$<TARGET_GENEX_EVAL:${target},$<TARGET_PROPERTY:${target},VELMOR_PATH_DECLARATIONS>>,$<SEMICOLON>\n>$<SEMICOLON>\n")
    target_compile_options(${target} ${scope} "SHELL:-include ${dir}/velmor_paths.h")
    get_target_property(type ${target} TYPE)
    if(NOT type STREQUAL "OBJECT_LIBRARY")
      # Weak: a program may define a name that a library it links also defines, always alike.
      file(GENERATE OUTPUT "${dir}/velmor_paths.cpp" CONTENT
        "$<JOIN:$<TARGET_GENEX_EVAL:${target},$<TARGET_PROPERTY:${target},VELMOR_PATH_DEFINITIONS>>,$<SEMICOLON>\n>$<SEMICOLON>\n")
      target_sources(${target} PRIVATE "${dir}/velmor_paths.cpp")
    endif()
  endif()
  # Each entry ends where a semicolon goes: they are joined with one.
  get_target_property(known ${target} VELMOR_PATH_NAMES)
  if(NOT known)
    set(known)
  endif()
  while(pairs)
    list(POP_FRONT pairs name value)
    # Two sources of one program may each ask for the same path: it is defined once.
    list(FIND known "${name}" seen)
    if(NOT seen EQUAL -1)
      continue()
    endif()
    list(APPEND known "${name}")
    set_property(TARGET ${target} APPEND PROPERTY VELMOR_PATH_NAMES "${name}")
    set_property(TARGET ${target} APPEND PROPERTY VELMOR_PATH_DECLARATIONS
      "#define ${name} velmor_path_${name}\nextern \"C\" const char velmor_path_${name}[]")
    set_property(TARGET ${target} APPEND PROPERTY VELMOR_PATH_DEFINITIONS
      "extern \"C\" __attribute__((weak)) const char velmor_path_${name}[] = \"${value}\"")
  endwhile()
endfunction()

# A library's tests of one group are linked into one program (<lib>_<group>_bundle), compiled as a
# unity build in batches of VELMOR_TEST_UNITY_BATCH sources: the common headers and the templates the
# tests share are compiled once a batch instead of once a source. When VELMOR_MEMORY_CHECKED_<lib>
# narrows the library, the matching sources go to a second program (<lib>_<group>_memory). A
# real-time source keeps a program of its own (<lib>_<stem>), so that only its tests count two CTest
# slots. velmor_test_target() names the program that holds a source, for the folders that give one
# source more to link. <lib>_<group> builds them all. Sixty-four would compile only the timeline's
# tests (the one program of more than thirty-two sources) in one batch: 0.86 of their CPU time, 15 s.
set(VELMOR_TEST_UNITY_BATCH 32 CACHE STRING "Test sources compiled together in one unity batch (0: no unity build)")

# Writes the unity batches of a test program: each includes its sources by a path relative to
# itself, so that a clone in another folder compiles the same text (and hits the compiler cache).
# In the main build a batch of one is a batch too, so that it reads the test prelude (the lone test
# sources compile in 0.48 of the CPU time); elsewhere it is the source itself.
function(_velmor_unity_batches out target sources is_qt)
  _velmor_unity_batches_of(batches ${target} "${sources}" "${is_qt}" TEST ${VELMOR_TEST_UNITY_BATCH}
                           ${_velmor_test_code_levels})
  set(${out} "${batches}" PARENT_SCOPE)
endfunction()

# The external headers every test batch starts with; a Qt library's batches add Qt's.
function(_velmor_test_prelude_headers out is_qt)
  set(headers bits/stdc++.h gmock/gmock.h gtest/gtest.h fmt/format.h fmt/ranges.h nlohmann/json.hpp)
  if(is_qt)
    list(APPEND headers QtWidgets QtTest QtNetwork)
  endif()
  set(${out} "${headers}" PARENT_SCOPE)
endfunction()

# Writes a prelude header that includes the headers where a batch's macro is defined.
function(_velmor_prelude_header file macro headers)
  list(TRANSFORM headers PREPEND "#include <")
  list(TRANSFORM headers APPEND ">\n")
  string(JOIN "" includes ${headers})
  file(CONFIGURE OUTPUT "${file}" CONTENT "#ifdef ${macro}\n${includes}#endif\n")
endfunction()

# The target whose build precompiles a test prelude (velmor_test_prelude, velmor_qt_test_prelude,
# declared at the end of this file); it is never linked. It is compiled as the test code is: g++
# takes a precompiled header only where the optimisation, debug level, position-independent code,
# threads and the definitions its headers read are the same. <position> pie makes it a program,
# for the test programs' batches (-fPIE); pic a static library, for the batches of the test support
# and fixtures and of the programs that link Qt (-fPIC), which would otherwise parse the prelude.
function(_velmor_test_prelude_pch name is_qt level position)
  set(dir "${CMAKE_BINARY_DIR}/${name}")
  _velmor_test_prelude_headers(headers "${is_qt}")
  # Only a batch defines VELMOR_TEST_BATCH: any other source of a test program (its path names, its
  # moc output, a source built on its own) finds the precompiled header made with another
  # definition, so g++ reads this file instead, which is empty there.
  _velmor_prelude_header("${dir}/include/${name}.hxx" VELMOR_TEST_BATCH "${headers}")
  file(CONFIGURE OUTPUT "${dir}/main.cpp" CONTENT "int main() { return 0; }\n")
  if(position STREQUAL "pic")
    add_library(${name} STATIC EXCLUDE_FROM_ALL "${dir}/main.cpp")
  else()
    add_executable(${name} EXCLUDE_FROM_ALL "${dir}/main.cpp")
  endif()
  target_compile_definitions(${name} PRIVATE VELMOR_TEST_BATCH)
  target_include_directories(${name} PRIVATE "${dir}/include")
  target_precompile_headers(${name} PRIVATE "<${name}.hxx>")
  _velmor_test_prelude_settings(${name} "${is_qt}")
  _velmor_test_code_options(${name} ${name} ${level})
  # Every source of a program that reads the header waits for it, batch or not: the compiler cache
  # keys a source that names it on the header too, so a source compiled before the header was made
  # would miss the cache in every later build.
  _velmor_prelude_sum(${name} "${CMAKE_BINARY_DIR}/CMakeFiles/${name}.dir/cmake_pch.hxx.gch")
endfunction()

# A target <name>_header that makes the precompiled <header> of <name> and what the compiler cache
# hashes for it in its place (cmake/pch-sum.cmake).
function(_velmor_prelude_sum name header)
  add_custom_command(OUTPUT "${header}.sum"
    COMMAND "${CMAKE_COMMAND}" "-DPCH=${header}" -DNAME=${name} "-DBINARY_DIR=${CMAKE_BINARY_DIR}"
            "-DSOURCE_DIR=${PROJECT_SOURCE_DIR}" -P "${PROJECT_SOURCE_DIR}/cmake/pch-sum.cmake"
    DEPENDS "${header}" "${PROJECT_SOURCE_DIR}/cmake/pch-sum.cmake" VERBATIM)
  add_custom_target(${name}_header DEPENDS "${header}.sum")
endfunction()

# What a program whose batches read a precompiled prelude shares with the program that made it.
function(_velmor_test_prelude_settings target is_qt)
  target_compile_options(${target} PRIVATE -pthread)
  target_link_libraries(${target} PRIVATE GTest::gtest GTest::gmock fmt::fmt nlohmann_json::nlohmann_json
                        Threads::Threads velmor_warnings)
  if(is_qt)
    target_link_libraries(${target} PRIVATE Qt6::Test Qt6::Widgets Qt6::Network)
  endif()
endfunction()

# The unity batches among a target's compiled sources.
function(_velmor_batch_files out compiled)
  list(FILTER compiled INCLUDE REGEX "_unity/batch_[0-9]+\\.cpp$")
  set(${out} "${compiled}" PARENT_SCOPE)
endfunction()

# The batches of <compiled> that read a g++ prelude of <kind> (TEST or LIBRARY), where <enabled>:
# under clang they are noted for the header made with their options, and none is given back.
function(_velmor_gcc_prelude_batches out target compiled kind is_qt enabled)
  set(${out} "" PARENT_SCOPE)
  if(NOT enabled)
    return()
  endif()
  _velmor_batch_files(batches "${compiled}")
  if(NOT batches)
    return()
  endif()
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    _velmor_clang_prelude_later(${target} ${kind} "${batches}" "${is_qt}")
    return()
  endif()
  set(${out} "${batches}" PARENT_SCOPE)
endfunction()

# Gives a test program's batches (of <compiled>) the precompiled prelude: a Qt batch compiles in
# 0.71 of the CPU time of one that parses it, another in 0.91.
function(_velmor_use_test_prelude target compiled is_qt)
  _velmor_gcc_prelude_batches(batches ${target} "${compiled}" TEST "${is_qt}" "${_velmor_pch}")
  if(NOT batches)
    return()
  endif()
  set(pch velmor_test_prelude)
  if(is_qt)
    set(pch velmor_qt_test_prelude)
  endif()
  get_property(level TARGET ${target} PROPERTY VELMOR_TEST_LEVEL)
  if(_velmor_test_levels_split AND level STREQUAL "OPTIMIZED")
    string(APPEND pch _optimized)
  endif()
  # The Qt prelude is position-independent code (-fPIC), as Qt compiles whoever links it; the other
  # is made once for the programs (-fPIE) and once for the rest: the support and fixtures, and the
  # programs that link Qt through a library.
  if(NOT is_qt)
    get_target_property(type ${target} TYPE)
    _velmor_links_qt(links_qt ${target})
    if(links_qt OR NOT type STREQUAL "EXECUTABLE")
      string(APPEND pch _pic)
    endif()
  endif()
  set(header "${CMAKE_BINARY_DIR}/CMakeFiles/${pch}.dir/cmake_pch.hxx")
  # g++ takes a precompiled header only ahead of the program's other forced include (its path
  # names'), so this one comes first.
  target_compile_options(${target} BEFORE PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:SHELL:-include ${header}>")
  target_include_directories(${target} PRIVATE "${CMAKE_BINARY_DIR}/${pch}/include")
  _velmor_test_prelude_settings(${target} "${is_qt}")
  add_dependencies(${target} ${pch}_header)
  # A header that cannot be used is reported, not failed on: the batch still compiles without it.
  set_property(SOURCE ${batches} APPEND PROPERTY COMPILE_DEFINITIONS VELMOR_TEST_BATCH)
  set_property(SOURCE ${batches} APPEND PROPERTY COMPILE_OPTIONS -Winvalid-pch -Wno-error=invalid-pch -fpch-preprocess)
  set_property(SOURCE ${batches} APPEND PROPERTY OBJECT_DEPENDS "${header}.gch" "${header}.gch.sum")
endfunction()

# The external headers every library batch starts with. A Qt library's batches add the Qt headers
# most of them include (directly or through this tree's headers), not Qt's module headers: those
# hold three times as much, which every batch would load, needed or not. clang's batches add the
# JSON header, which two in three include: its literal operators make every reader instantiate the
# parser, which clang's header does once (-fpch-instantiate-templates), and a batch loads only what
# it uses. Those batches compile in 0.96 of the CPU time, the benchmarks' syntax checks in 0.87.
function(_velmor_library_prelude_headers out is_qt)
  set(headers bits/stdc++.h)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    list(APPEND headers nlohmann/json.hpp)
  endif()
  if(is_qt)
    list(APPEND headers
      QtCore/QByteArray QtCore/QCoreApplication QtCore/QEvent QtCore/QMetaObject QtCore/QObject
      QtCore/QPointF QtCore/QPointer QtCore/QRectF QtCore/QString QtCore/QStringList QtCore/QTimer
      QtCore/QUrl
      QtGui/QColor QtGui/QFont QtGui/QFontMetricsF QtGui/QGuiApplication QtGui/QHideEvent
      QtGui/QImage QtGui/QKeyEvent QtGui/QMouseEvent QtGui/QPainter QtGui/QPainterPath
      QtGui/QPixmap QtGui/QShowEvent
      QtWidgets/QAbstractButton QtWidgets/QApplication QtWidgets/QLabel QtWidgets/QLineEdit
      QtWidgets/QScrollArea QtWidgets/QScrollBar QtWidgets/QVBoxLayout QtWidgets/QWidget)
  endif()
  set(${out} "${headers}" PARENT_SCOPE)
endfunction()

# The static library whose build precompiles a library prelude (velmor_library_prelude,
# velmor_qt_library_prelude, declared at the end of this file); nothing links it. g++ takes the
# header only where the optimisation, debug level, position-independent code and every definition
# the header was made with are the same, and where no definition its headers read was added: so it
# is compiled with the build type's flags and only the definitions every batch has. A batch may
# define more (a Qt library's QT_*_LIB), which no header here reads.
function(_velmor_library_prelude_pch name is_qt)
  set(dir "${CMAKE_BINARY_DIR}/${name}")
  _velmor_library_prelude_headers(headers "${is_qt}")
  # As with the test prelude, only a batch defines VELMOR_LIBRARY_BATCH; the target's other sources
  # read this file, empty there.
  _velmor_prelude_header("${dir}/include/${name}.hxx" VELMOR_LIBRARY_BATCH "${headers}")
  file(CONFIGURE OUTPUT "${dir}/prelude.cpp" CONTENT "// Built for its precompiled header only.\n")
  add_library(${name} STATIC EXCLUDE_FROM_ALL "${dir}/prelude.cpp")
  target_compile_options(${name} PRIVATE -pthread)
  _velmor_prelude_target_settings(${name} ${name} LIBRARY "${is_qt}" VELMOR_LIBRARY_BATCH gch)
endfunction()

# What a target that makes the prelude <base> of <kind> (TEST or LIBRARY) takes besides its options:
# the batches' definition, the folder of the header, the kind's settings, the header and a target
# <name>_header for its precompiled form (<extension>: gch for g++).
function(_velmor_prelude_target_settings name base kind is_qt macro extension)
  target_compile_definitions(${name} PRIVATE ${macro})
  target_include_directories(${name} PRIVATE "${CMAKE_BINARY_DIR}/${base}/include")
  if(kind STREQUAL "TEST")
    _velmor_test_prelude_settings(${name} "${is_qt}")
  elseif(is_qt)
    _velmor_library_prelude_qt(${name})
  endif()
  target_precompile_headers(${name} PRIVATE "<${base}.hxx>")
  _velmor_prelude_sum(${name} "${CMAKE_BINARY_DIR}/CMakeFiles/${name}.dir/cmake_pch.hxx.${extension}")
endfunction()

# Qt's folders and QT_NO_DEBUG, without the QT_*_LIB definitions that name the modules a target
# links: these differ between the libraries.
function(_velmor_library_prelude_qt name)
  target_include_directories(${name} SYSTEM PRIVATE
    "$<TARGET_PROPERTY:Qt6::Widgets,INTERFACE_INCLUDE_DIRECTORIES>"
    "$<TARGET_PROPERTY:Qt6::Network,INTERFACE_INCLUDE_DIRECTORIES>")
  get_target_property(definitions Qt6::Core INTERFACE_COMPILE_DEFINITIONS)
  list(FILTER definitions EXCLUDE REGEX "^QT_[A-Z]+_LIB$")
  target_compile_definitions(${name} PRIVATE ${definitions})
endfunction()

# Gives a static library's (or a test fixture's, or a benchmark program's) batches of <compiled>
# the precompiled library prelude: the Qt one where the target links Qt. The batches are compiled
# with -pthread, which defines a macro the C library's headers read, so that one header serves
# them all; a benchmark program's as position-independent code, as a library's. A Qt library's
# batches compile in 0.85 of the CPU time, another's in 0.91, a benchmark program's in 0.81.
function(_velmor_use_library_prelude target compiled)
  _velmor_gcc_prelude_batches(batches ${target} "${compiled}" LIBRARY "" "${_velmor_library_pch}")
  if(NOT batches)
    return()
  endif()
  set(pch velmor_library_prelude)
  _velmor_links_qt(links_qt ${target})
  if(links_qt)
    set(pch velmor_qt_library_prelude)
  endif()
  set(header "${CMAKE_BINARY_DIR}/CMakeFiles/${pch}.dir/cmake_pch.hxx")
  # Ahead of the target's path names, the other forced include (see the test prelude).
  target_compile_options(${target} BEFORE PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:SHELL:-include ${header}>")
  target_include_directories(${target} PRIVATE "${CMAKE_BINARY_DIR}/${pch}/include")
  add_dependencies(${target} ${pch}_header)
  set(options -pthread -Winvalid-pch -Wno-error=invalid-pch -fpch-preprocess)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    list(APPEND options -fPIC)
  endif()
  set_property(SOURCE ${batches} APPEND PROPERTY COMPILE_DEFINITIONS VELMOR_LIBRARY_BATCH)
  set_property(SOURCE ${batches} APPEND PROPERTY COMPILE_OPTIONS ${options})
  set_property(SOURCE ${batches} APPEND PROPERTY OBJECT_DEPENDS "${header}.gch" "${header}.gch.sum")
endfunction()

# clang takes a precompiled header only where the optimisation level, the sanitizers (coverage
# hooks included), position-independent code (-fPIC or -fPIE) and threads are those it was made
# with, and where every definition it was made with is defined alike; anything else is an error,
# not a fallback. So under clang each target that reads a prelude is noted
# (_velmor_clang_prelude_later) and, once every target has its options (the checking builds add
# -fno-sanitize=all and the test code's level after a target is declared), each set of those options
# among them gets a header of its own, made with them (_velmor_clang_preludes). Only the batches
# name it (-include-pch), so the targets' other sources never see it.
function(_velmor_clang_prelude_later target kind batches is_qt)
  set_target_properties(${target} PROPERTIES VELMOR_PRELUDE_KIND ${kind} VELMOR_PRELUDE_BATCHES "${batches}"
                        VELMOR_PRELUDE_QT "${is_qt}")
  set_property(GLOBAL APPEND PROPERTY VELMOR_PRELUDE_TARGETS ${target})
endfunction()

# The options of <target> that a clang precompiled header must share with it, as a list that ends
# in pic or pie.
function(_velmor_clang_prelude_options out target)
  get_target_property(options ${target} COMPILE_OPTIONS)
  if(NOT options)
    set(options)
  endif()
  list(FILTER options INCLUDE REGEX "^-O[0-9sgz]?$|^-f(no-)?sanitize=")
  get_target_property(type ${target} TYPE)
  _velmor_links_qt(links_qt ${target})
  if(type STREQUAL "EXECUTABLE" AND NOT links_qt)
    list(APPEND options pie)
  else()
    list(APPEND options pic)
  endif()
  set(${out} "${options}" PARENT_SCOPE)
endfunction()

# clang writes into a precompiled header the path of every file it read, and where the header is
# read checks each of them again. Made as CMake makes it (its wrapper files, in the build folder), a
# prelude names the tree that made it: the compiler cache keys it on that folder (an argument after
# -Xclang, which it does not rewrite), and a tree given one made in another folder would read that
# folder's files. So each prelude's text is kept in a folder that every tree on the machine names
# alike, under the hash of the text (never rewritten), and compiled there as itself.
set(_velmor_prelude_text_dir "$ENV{XDG_CACHE_HOME}")
if(NOT _velmor_prelude_text_dir AND DEFINED ENV{HOME})
  set(_velmor_prelude_text_dir "$ENV{HOME}/.cache")
endif()
if(_velmor_prelude_text_dir)
  set(_velmor_prelude_text_dir "${_velmor_prelude_text_dir}/velmor/preludes")
else()
  set(_velmor_prelude_text_dir "${CMAKE_BINARY_DIR}/preludes")
endif()

# The header of prelude <base> for clang, in the shared folder, written there by the build where it
# is missing; its text is staged in the tree first.
function(_velmor_clang_prelude_text out base macro headers)
  set(staged "${CMAKE_BINARY_DIR}/${base}/include/${base}.hxx")
  _velmor_prelude_header("${staged}" ${macro} "${headers}")
  file(SHA256 "${staged}" hash)
  string(SUBSTRING "${hash}" 0 16 hash)
  set(header "${_velmor_prelude_text_dir}/${hash}/${base}.hxx")
  set(${out} "${header}" PARENT_SCOPE)
  get_property(made GLOBAL PROPERTY VELMOR_PRELUDE_TEXT_${hash})
  if(made)
    return()
  endif()
  set_property(GLOBAL PROPERTY VELMOR_PRELUDE_TEXT_${hash} TRUE)
  string(SHA256 tree "${CMAKE_BINARY_DIR}")
  string(SUBSTRING "${tree}" 0 16 tree)
  # A new tree runs this once though the header is there (ninja has no record of it): the script
  # leaves an existing header untouched (cmake/prelude-text.cmake).
  add_custom_command(OUTPUT "${header}"
    COMMAND "${CMAKE_COMMAND}" "-DSTAGED=${staged}" "-DHEADER=${header}" "-DTAG=${tree}"
            -P "${PROJECT_SOURCE_DIR}/cmake/prelude-text.cmake" VERBATIM)
endfunction()

# The target that makes the prelude <base> (velmor_test_prelude, velmor_library_prelude and their Qt
# forms) with <options>; nothing links it. Its one source is the prelude's header, compiled to the
# precompiled header that its property VELMOR_PRELUDE_PCH names.
function(_velmor_clang_prelude_target name base kind is_qt options)
  if(kind STREQUAL "TEST")
    _velmor_test_prelude_headers(headers "${is_qt}")
    set(macro VELMOR_TEST_BATCH)
  else()
    _velmor_library_prelude_headers(headers "${is_qt}")
    set(macro VELMOR_LIBRARY_BATCH)
  endif()
  _velmor_clang_prelude_text(header ${base} ${macro} "${headers}")
  set(position ${options})
  list(FILTER position INCLUDE REGEX "^pi[ce]$")
  list(FILTER options EXCLUDE REGEX "^pi[ce]$")
  if(position STREQUAL "pie")
    add_executable(${name} EXCLUDE_FROM_ALL "${header}")
  else()
    add_library(${name} STATIC EXCLUDE_FROM_ALL "${header}")
  endif()
  set_source_files_properties("${header}" PROPERTIES LANGUAGE CXX
    COMPILE_OPTIONS "-x;c++-header;-Xclang;-emit-pch;-fpch-instantiate-templates")
  # Without the times of the headers it read, the header is the same in every build, so the
  # compiler cache keeps it and the batches that read it.
  target_compile_options(${name} PRIVATE -pthread ${options} "SHELL:-Xclang -fno-pch-timestamp")
  target_compile_definitions(${name} PRIVATE ${macro})
  if(kind STREQUAL "TEST")
    _velmor_test_prelude_settings(${name} "${is_qt}")
  elseif(is_qt)
    _velmor_library_prelude_qt(${name})
  endif()
  # Where the build puts the object of a source outside the tree. Made so, the header is the same
  # bytes in every tree, and the compiler cache hashes it, not a sum of it (cmake/pch-sum.cmake).
  set(pch "${CMAKE_BINARY_DIR}/CMakeFiles/${name}.dir${header}.o")
  set_target_properties(${name} PROPERTIES VELMOR_PRELUDE_PCH "${pch}")
  add_custom_target(${name}_header DEPENDS "${pch}")
endfunction()

# Run at the end of the top folder: gives every noted target's batches the header made with their
# options, making each header the first time its options are seen.
function(_velmor_clang_preludes)
  get_property(targets GLOBAL PROPERTY VELMOR_PRELUDE_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(kind ${target} VELMOR_PRELUDE_KIND)
    get_target_property(batches ${target} VELMOR_PRELUDE_BATCHES)
    if(kind STREQUAL "TEST")
      if(NOT _velmor_pch)
        continue()
      endif()
      get_target_property(is_qt ${target} VELMOR_PRELUDE_QT)
      set(base velmor_test_prelude)
      set(macro VELMOR_TEST_BATCH)
    else()
      if(NOT _velmor_library_pch)
        continue()
      endif()
      _velmor_links_qt(is_qt ${target})
      set(base velmor_library_prelude)
      set(macro VELMOR_LIBRARY_BATCH)
    endif()
    if(is_qt)
      string(REPLACE "velmor_" "velmor_qt_" base "${base}")
    endif()
    _velmor_clang_prelude_options(options ${target})
    string(MD5 key "${base};${options}")
    get_property(name GLOBAL PROPERTY VELMOR_PRELUDE_VARIANT_${key})
    if(NOT name)
      get_property(count GLOBAL PROPERTY VELMOR_PRELUDE_COUNT_${base})
      if(NOT count)
        set(count 0)
      endif()
      set(name ${base}_${count})
      math(EXPR count "${count} + 1")
      set_property(GLOBAL PROPERTY VELMOR_PRELUDE_COUNT_${base} ${count})
      set_property(GLOBAL PROPERTY VELMOR_PRELUDE_VARIANT_${key} ${name})
      _velmor_clang_prelude_target(${name} ${base} ${kind} "${is_qt}" "${options}")
    endif()
    if(kind STREQUAL "TEST")
      _velmor_test_prelude_settings(${target} "${is_qt}")
    endif()
    add_dependencies(${target} ${name}_header)
    get_target_property(pch ${name} VELMOR_PRELUDE_PCH)
    set_property(SOURCE ${batches} TARGET_DIRECTORY ${target} APPEND PROPERTY COMPILE_DEFINITIONS ${macro})
    set_property(SOURCE ${batches} TARGET_DIRECTORY ${target} APPEND PROPERTY COMPILE_OPTIONS
                 -pthread -include-pch "${pch}")
    set_property(SOURCE ${batches} TARGET_DIRECTORY ${target} APPEND PROPERTY OBJECT_DEPENDS "${pch}")
  endforeach()
endfunction()

# The targets <roots> link, themselves among them, directly or through the libraries they link (an
# alias as the target it names); the walk ends where it meets <stop> (none where empty), and
# <found> says whether it did.
function(_velmor_linked_targets out found roots stop)
  set(seen)
  set(pending ${roots})
  while(pending)
    list(POP_FRONT pending t)
    if(t STREQUAL stop)
      set(${found} TRUE PARENT_SCOPE)
      set(${out} "${seen}" PARENT_SCOPE)
      return()
    endif()
    if(t IN_LIST seen OR NOT TARGET ${t})
      continue()
    endif()
    list(APPEND seen ${t})
    get_target_property(aliased ${t} ALIASED_TARGET)
    if(aliased)
      list(APPEND pending ${aliased})
    endif()
    foreach(prop IN ITEMS LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
      get_target_property(links ${t} ${prop})
      if(links)
        string(REGEX REPLACE "\\$<LINK_ONLY:([^>]*)>" "\\1" links "${links}")
        list(APPEND pending ${links})
      endif()
    endforeach()
  endwhile()
  set(${found} FALSE PARENT_SCOPE)
  set(${out} "${seen}" PARENT_SCOPE)
endfunction()

# Whether <target> links Qt Core, directly or through the libraries it links.
function(_velmor_links_qt out target)
  _velmor_linked_targets(linked found ${target} Qt6::Core)
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# kind TEST: test sources, whose prelude also holds GoogleTest and Qt's test headers; LIBRARY: a
# library's own sources, with the standard library first. A further argument, where true, makes a
# batch of a lone source too (which a prelude then reaches); otherwise it is compiled as itself.
function(_velmor_unity_batches_of out target sources is_qt kind size)
  set(wrap_lone FALSE)
  if(ARGC GREATER 6 AND ARGV6)
    set(wrap_lone TRUE)
  endif()
  list(LENGTH sources count)
  if(size LESS 2 OR count EQUAL 0 OR (count LESS 2 AND NOT wrap_lone))
    set(${out} "${sources}" PARENT_SCOPE)
    return()
  endif()
  set(folder "${CMAKE_CURRENT_BINARY_DIR}/${target}_unity")
  # The common headers come first, so that no source's using-directives or file-local names reach
  # into a header that a later source of the batch would include first.
  set(headers bits/stdc++.h)
  if(kind STREQUAL "TEST")
    _velmor_test_prelude_headers(headers "${is_qt}")
  endif()
  list(TRANSFORM headers PREPEND "#include <")
  list(TRANSFORM headers APPEND ">\n")
  string(JOIN "" prelude ${headers})
  set(batched)
  set(own)
  foreach(src IN LISTS sources)
    # A source whose names clash with its neighbours' says so on a line of its own.
    # So does one that Qt's moc reads (it reads the sources of its target, not what they include),
    # and one that Highway compiles once per instruction set by including itself.
    file(STRINGS "${src}" marker REGEX "^// Built on its own, outside the unity batches|Q_OBJECT|hwy/foreach_target.h"
         LIMIT_COUNT 1)
    if(marker OR src MATCHES "\\.c$")
      list(APPEND own "${src}")
    else()
      list(APPEND batched "${src}")
    endif()
  endforeach()
  set(batches)
  set(content "")
  set(in_batch 0)
  set(index 0)
  list(LENGTH batched left)
  foreach(src IN LISTS batched)
    file(RELATIVE_PATH rel "${folder}" "${src}")
    string(APPEND content "#include \"${rel}\"\n")
    math(EXPR in_batch "${in_batch} + 1")
    math(EXPR left "${left} - 1")
    if(in_batch EQUAL size OR left EQUAL 0)
      if(in_batch EQUAL 1 AND NOT wrap_lone)
        list(APPEND batches "${src}")
      else()
        set(file "${folder}/batch_${index}.cpp")
        file(CONFIGURE OUTPUT "${file}" CONTENT "${prelude}${content}" @ONLY)
        list(APPEND batches "${file}")
        math(EXPR index "${index} + 1")
      endif()
      set(content "")
      set(in_batch 0)
    endif()
  endforeach()
  set(${out} "${batches};${own}" PARENT_SCOPE)
endfunction()

# Test support and fixtures are batched as a library's sources are (the main build's twenty batches
# compile in 0.59 of the CPU time of their sources built alone). Compiled as test code (<test>
# true), a lone source makes a batch too and the batches read the test prelude, as a test
# program's do (the main build's support compiles in 0.62 of the CPU time); otherwise only the
# standard library is ahead of them.
#   _velmor_support_batches(<out> <target> <sources> [<test> <is_qt>])
function(_velmor_support_batches out target sources)
  if(ARGC GREATER 3 AND ARGV3)
    _velmor_unity_batches_of(batches ${target} "${sources}" "${ARGV4}" TEST ${VELMOR_TEST_UNITY_BATCH} TRUE)
  else()
    _velmor_unity_batches_of(batches ${target} "${sources}" FALSE LIBRARY ${VELMOR_TEST_UNITY_BATCH})
  endif()
  set(${out} "${batches}" PARENT_SCOPE)
endfunction()
# A batch's sources are its headers (see the libraries' batches).
function(_velmor_batched_warnings target compiled sources)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT compiled STREQUAL sources)
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# What <lib>'s concurrency tests link of its test support (<support>) and of the fixtures that took
# sources out of it (<deps> beyond <declared>, its TEST_DEPS): all of them, unless the global
# property VELMOR_CONCURRENCY_TESTS_USE_<lib> lists the ones they use (the support by its target's
# name, NONE for none). The ThreadSanitizer tree builds only the concurrency tests, so it compiles
# no other part of them.
function(_velmor_concurrency_test_links out_support out_deps lib support deps declared)
  set(${out_support} "${support}" PARENT_SCOPE)
  set(${out_deps} "${deps}" PARENT_SCOPE)
  get_property(narrowed GLOBAL PROPERTY VELMOR_CONCURRENCY_TESTS_USE_${lib} SET)
  if(NOT narrowed)
    return()
  endif()
  get_property(uses GLOBAL PROPERTY VELMOR_CONCURRENCY_TESTS_USE_${lib})
  if(NOT support IN_LIST uses)
    set(${out_support} "" PARENT_SCOPE)
  endif()
  set(kept)
  foreach(dep IN LISTS deps)
    if(dep IN_LIST declared OR dep IN_LIST uses)
      list(APPEND kept ${dep})
    endif()
  endforeach()
  set(${out_deps} "${kept}" PARENT_SCOPE)
endfunction()

function(velmor_test_target out lib stem)
  get_property(target GLOBAL PROPERTY VELMOR_TEST_TARGET_${lib}_${stem})
  set(${out} "${target}" PARENT_SCOPE)
endfunction()

function(_velmor_test_executables lib group sources support extra_deps is_qt label test_dir)
  if(NOT sources)
    return()
  endif()
  add_custom_target(${lib}_${group})
  # The library's test support (<lib>_tests_support), compiled once for every test program.
  set(support_objects)
  if(support)
    set(support_objects $<TARGET_OBJECTS:${support}>)
  endif()
  get_property(real_time GLOBAL PROPERTY VELMOR_REAL_TIME_TEST_TARGETS)
  # Whether a library's tests run under AddressSanitizer: all of them, or (narrowed) those matching.
  set(checked FALSE)
  set(narrowed FALSE)
  if(lib IN_LIST VELMOR_MEMORY_CHECKED)
    set(checked TRUE)
    if(DEFINED VELMOR_MEMORY_CHECKED_${lib})
      set(narrowed TRUE)
    endif()
  endif()
  set(bundle_sources)
  set(memory_sources)
  foreach(src IN LISTS sources)
    get_filename_component(stem "${src}" NAME_WE)
    if(${lib}_${stem} IN_LIST real_time)
      set(real_time_checked ${checked})
      if(narrowed AND NOT stem MATCHES "${VELMOR_MEMORY_CHECKED_${lib}}")
        set(real_time_checked FALSE)
      endif()
      # Its lone source is a batch of one too, so that it reads the test prelude (0.67 of the CPU
      # time of the source compiled as itself).
      _velmor_unity_batches(batches ${lib}_${stem} "${src}" "${is_qt}")
      _velmor_test_executable(${lib}_${stem} "${batches};${support_objects}" ${lib} "${extra_deps}" "${is_qt}" "${label}" "${test_dir}" TRUE ${real_time_checked})
      _velmor_use_test_prelude(${lib}_${stem} "${batches}" "${is_qt}")
      _velmor_batched_warnings(${lib}_${stem} "${batches}" "${src}")
      add_dependencies(${lib}_${group} ${lib}_${stem})
      set_property(GLOBAL PROPERTY VELMOR_TEST_TARGET_${lib}_${stem} ${lib}_${stem})
    elseif(narrowed AND stem MATCHES "${VELMOR_MEMORY_CHECKED_${lib}}")
      list(APPEND memory_sources "${src}")
      set_property(GLOBAL PROPERTY VELMOR_TEST_TARGET_${lib}_${stem} ${lib}_${group}_memory)
    else()
      list(APPEND bundle_sources "${src}")
      set_property(GLOBAL PROPERTY VELMOR_TEST_TARGET_${lib}_${stem} ${lib}_${group}_bundle)
    endif()
  endforeach()
  set(bundle_checked ${checked})
  if(narrowed)
    set(bundle_checked FALSE)
  endif()
  set(memory_checked TRUE)
  foreach(kind IN ITEMS bundle memory)
    if(${kind}_sources)
      set(target ${lib}_${group}_${kind})
      _velmor_optimized_test_sources(optimized ${lib} "${${kind}_sources}")
      set(kept ${${kind}_sources})
      set(_velmor_test_code_narrowed FALSE)
      if(optimized)
        list(REMOVE_ITEM kept ${optimized})
        set(_velmor_test_code_narrowed TRUE)
      endif()
      _velmor_unity_batches(batches ${target} "${kept}" "${is_qt}")
      _velmor_test_executable(${target} "${batches};${support_objects}" ${lib} "${extra_deps}" "${is_qt}" "${label}" "${test_dir}" FALSE ${${kind}_checked})
      _velmor_use_test_prelude(${target} "${batches}" "${is_qt}")
      set(_velmor_test_code_narrowed FALSE)
      if(optimized)
        _velmor_optimized_test_part(${target} ${lib} "${optimized}" "${extra_deps}" "${is_qt}" "${test_dir}")
      endif()
      if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        # Test sources are headers of their batch, so their file-local types would be reported as
        # used by a header's templates.
        target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
      endif()
      add_dependencies(${lib}_${group} ${target})
    endif()
  endforeach()
endfunction()

# The test sources of <lib> among <sources> that the checking builds compile at the build type's
# level where VELMOR_CHECKED_TEST_OPTIMIZED_<lib> (a regular expression of their stems) narrows a
# library of VELMOR_CHECKED_TEST_OPTIMIZED to them; its other test sources are then compiled at
# VELMOR_CHECKED_TEST_OPTIMIZATION, its test support still at the build type's level. A
# ThreadSanitizer tree keeps none (velmor_checked_test_code).
function(_velmor_optimized_test_sources out lib sources)
  set(${out} "" PARENT_SCOPE)
  if(NOT (VELMOR_SANITIZE OR VELMOR_FUZZ) OR VELMOR_SANITIZE MATCHES "thread"
     OR NOT VELMOR_CHECKED_TEST_OPTIMIZATION OR NOT lib IN_LIST VELMOR_CHECKED_TEST_OPTIMIZED
     OR NOT DEFINED VELMOR_CHECKED_TEST_OPTIMIZED_${lib})
    return()
  endif()
  set(found)
  foreach(src IN LISTS sources)
    get_filename_component(stem "${src}" NAME_WE)
    if(stem MATCHES "${VELMOR_CHECKED_TEST_OPTIMIZED_${lib}}")
      list(APPEND found "${src}")
    endif()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# The optimised test sources of a test program <target>: an object library of their own
# (<target>_optimized, in its own batches, with the prelude made at its level) whose objects the
# program links.
function(_velmor_optimized_test_part target lib sources extra_deps is_qt test_dir)
  set(part ${target}_optimized)
  _velmor_unity_batches(batches ${part} "${sources}" "${is_qt}")
  add_library(${part} OBJECT ${batches})
  _velmor_test_settings(${part} ${lib} "${extra_deps}" "${is_qt}" "${test_dir}")
  _velmor_use_test_prelude(${part} "${batches}" "${is_qt}")
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${part} PRIVATE -Wno-subobject-linkage)
  endif()
  target_sources(${target} PRIVATE $<TARGET_OBJECTS:${part}>)
endfunction()

# Compile and link settings shared by a test program and its group's support objects.
# Test and benchmark programs of the main build carry no debug information: it is a fifth of their
# compile time, and a failing test reports its file and line without it. The checking builds keep
# theirs, which the sanitizers' reports need.
option(VELMOR_TEST_DEBUG_INFO "Keep debug information in the main build's test and benchmark programs" OFF)
function(_velmor_lean_debug_info target)
  if(NOT VELMOR_TEST_DEBUG_INFO AND NOT VELMOR_SANITIZE AND NOT VELMOR_FUZZ)
    target_compile_options(${target} PRIVATE -g0)
  endif()
endfunction()

# A test fixture that the tests and benchmarks of several libraries share, compiled once as a static
# library that links what it needs and gives its folders to whoever links it. Built only where a
# program links it.
#   velmor_test_fixture(<name> [QT] [ALONE] SOURCES <file>... [INCLUDE <dir>...] [DEPS <lib>...] [PATHS <NAME> <value>...])
# Declared before the library whose tests/support/ holds its sources, it takes them out of that
# library's test support: its tests link the fixture instead of compiling them again. A fixture
# declares the path names its sources read; PATHS gives each a default, which the program's own
# definition overrides. QT fixtures are skipped where VELMOR_WITH_QT is OFF. Its sources are
# compiled in unity batches unless ALONE (then each alone, in a batch of its own where a prelude
# reaches it).
# The main build compiles a fixture as test code (_velmor_fixture_as_test_code: the fixtures compile
# in 0.63 of the CPU time they took at the build's level with the library prelude), unless the tree
# builds benchmark programs, which link fixtures and would measure them unoptimised.
function(velmor_test_fixture name)
  cmake_parse_arguments(ARG "QT;ALONE" "" "SOURCES;INCLUDE;DEPS;PATHS" ${ARGN})
  if(ARG_QT AND NOT VELMOR_WITH_QT)
    return()
  endif()
  set(sources)
  foreach(src IN LISTS ARG_SOURCES)
    get_filename_component(src "${src}" ABSOLUTE)
    set_property(GLOBAL PROPERTY VELMOR_FIXTURE_OF_${src} ${name})
    list(APPEND sources "${src}")
  endforeach()
  set(as_test FALSE)
  if(_velmor_test_code_levels AND NOT (_velmor_bench AND NOT VELMOR_BENCH_COMPILE_CHECK))
    set(as_test TRUE)
  endif()
  set(compiled "${sources}")
  if(NOT ARG_ALONE)
    _velmor_support_batches(compiled ${name} "${sources}" ${as_test} "${ARG_QT}")
  elseif(as_test)
    set(compiled)
    foreach(src IN LISTS sources)
      get_filename_component(stem "${src}" NAME_WE)
      _velmor_support_batches(batch ${name}_${stem} "${src}" TRUE "${ARG_QT}")
      list(APPEND compiled ${batch})
    endforeach()
  endif()
  add_library(${name} STATIC EXCLUDE_FROM_ALL ${compiled})
  _velmor_batched_warnings(${name} "${compiled}" "${sources}")
  target_include_directories(${name} PUBLIC ${ARG_INCLUDE})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE velmor_warnings)
  if(as_test)
    _velmor_fixture_as_test_code(${name} "${compiled}" "${ARG_QT}" "${ARG_DEPS}")
  else()
    _velmor_lean_debug_info(${name})
    _velmor_use_library_prelude(${name} "${compiled}")
    velmor_checked_test_code(${name} ${name})
  endif()
  if(ARG_PATHS)
    velmor_path_definitions(${name} ${ARG_PATHS})
  endif()
endfunction()

# A fixture compiled as test code: at the level of the tests of the libraries it drives (OPTIMIZED
# where it, or one of the libraries it links directly, is named in VELMOR_TEST_OPTIMIZED), its
# batches with the test prelude made at that level.
function(_velmor_fixture_as_test_code name compiled is_qt deps)
  set(level PLAIN)
  foreach(owner IN LISTS name deps)
    _velmor_test_level(owner_level ${owner})
    if(owner_level STREQUAL "OPTIMIZED")
      set(level OPTIMIZED)
    endif()
  endforeach()
  _velmor_test_code_options(${name} ${name} ${level})
  _velmor_use_test_prelude(${name} "${compiled}" "${is_qt}")
endfunction()

# The main build's test code is compiled at -O0 (VELMOR_PLAIN_TEST_OPTIMIZATION): the tests' own
# code is not what runs fast, and the libraries they link keep the build's level. The owners named
# in VELMOR_TEST_OPTIMIZED keep -O1 (VELMOR_TEST_OPTIMIZATION): their tests run their library's
# header templates inside the test program or long walks of their own, which -O0 slows by more
# than it saves (the timeline's tests took 2.4 times the CPU, the execution layer's 1.7), or whose
# code compiles slower unoptimised (the preview's test code took 1.24 times as long). A library's
# test code stays at one level: the timeline's, fourteen of its test sources at -O1 and the rest
# at -O0 in batches of their own, compiled in more CPU time than all of it at -O1. Each level has
# test preludes of its own. The checking builds compile their libraries at -O1, their test code
# lower (velmor_checked_test_code).
set(VELMOR_TEST_OPTIMIZATION "-O1" CACHE STRING
    "Optimisation of the main build's test code of VELMOR_TEST_OPTIMIZED (empty: the build type's)")
set(VELMOR_PLAIN_TEST_OPTIMIZATION "-O0" CACHE STRING
    "Optimisation of the main build's other test code (empty: the build type's)")
set(VELMOR_TEST_OPTIMIZED
  velmor_timeline velmor_execution velmor_windows velmor_windows_ffmpeg velmor_windows_runtime
  velmor_app velmor_preview velmor_preview_views velmor_features_editor velmor_features_preview
  velmor_features_projects velmor_integrations_mcp velmor_integrations_platform
  velmor_integrations_runtime velmor_settings velmor_diagnostics_benches kestrune
  velmor_media_foundation velmor_processing_worker_client
  CACHE STRING "Libraries and fixtures whose test code the main build compiles at VELMOR_TEST_OPTIMIZATION")
# Test support, fixtures and lone test sources are test code, at their tests' levels (the checking
# builds' are velmor_checked_test_code's), and read the test preludes too: in the AddressSanitizer
# tree these steps compile in 0.53 of the CPU time.
set(_velmor_test_code_levels TRUE)
# Test code at two levels needs a test prelude made at each.
set(_velmor_test_levels_split FALSE)
if(NOT VELMOR_SANITIZE AND NOT VELMOR_FUZZ AND NOT VELMOR_TEST_OPTIMIZATION STREQUAL VELMOR_PLAIN_TEST_OPTIMIZATION)
  set(_velmor_test_levels_split TRUE)
endif()
# Test code in the checking builds: the test programs, their support and the shared fixtures.
#   velmor_checked_test_code(<target> <owner>)
# It never runs under libFuzzer: without the coverage hooks its instrumented compile takes 0.93 of
# the time. It is compiled at VELMOR_CHECKED_TEST_OPTIMIZATION unless <owner> (its library, or the
# fixture itself) is named in VELMOR_CHECKED_TEST_OPTIMIZED: the tests of those spend their time in
# their library's header templates, which run inside the test program, or whose tests would slow
# by more than the compile saves. Under AddressSanitizer the rest compiles at -O0 in 0.59 of the
# time, and its tests take 1.12 as long (about 30 s of test time against 400 s of compile). A
# ThreadSanitizer tree compiles all its test code at VELMOR_THREAD_CHECKED_TEST_OPTIMIZATION, the
# owners of that list too: clang's at -O0 compiles in 0.75 of the time (140 s to 105 s, each step
# paired with its -O1 form on the other core, twice, the cores swapped) and the concurrency tests
# take 1.16 as long (33.7 s to 39.2 s of CPU); g++'s at -O0 compiles in 0.94 of the time and its
# tests take 1.12 as long, so a g++ tree keeps -O1. Where VELMOR_CHECKED_TEST_OPTIMIZED_<owner>
# names some of such a library's test sources, only those keep the build's level
# (_velmor_optimized_test_sources): the slowness is in a few of them (of the timeline's checked
# tests at -O0, 131 s of compile saved against 46 s more test time, nearly all of it in six
# sources), the others compile at -O0 in a third of the time.
# Since most checked libraries are compiled at -O0 (VELMOR_CHECKED_UNOPTIMIZED_LIBRARIES), the
# project store's, the assistant's, the MCP server's and the engine media reader's test code no
# longer pays at -O1: at -O0 it compiles in 0.44 of the time (129 s to 57 s, each library's steps at
# once with their other form on the other core, twice, the cores swapped) and its tests take 1.17
# as long (48.9 s to 57.2 s of CPU); the timeline's kernel fixture compiles in 0.36 of the time
# (7.4 s to 2.7 s) and the timeline's tests take no longer (52.9 s and 52.7 s of CPU). The
# timeline's own, all at -O0, would save 32.5 s of compile for 23.5 s more test time, most of it in
# the six sources. The engine's request tests would save 8 s
# each run for 58 s more, and stay at -O0. A tree configured before keeps its cached list until
# configured with -U VELMOR_CHECKED_TEST_OPTIMIZED.
set(VELMOR_CHECKED_TEST_OPTIMIZATION "-O0" CACHE STRING
    "Optimisation of the AddressSanitizer and fuzz builds' test code (empty: the build type's)")
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(_velmor_thread_checked_test_level "-O0")
else()
  set(_velmor_thread_checked_test_level "")
endif()
set(VELMOR_THREAD_CHECKED_TEST_OPTIMIZATION "${_velmor_thread_checked_test_level}" CACHE STRING
    "Optimisation of a ThreadSanitizer tree's test code (empty: the build type's)")
set(VELMOR_CHECKED_TEST_OPTIMIZED velmor_timeline
  CACHE STRING "Libraries and fixtures whose test code the AddressSanitizer and fuzz builds compile at the build type's optimisation")
function(velmor_checked_test_code target owner)
  if(VELMOR_FUZZ)
    target_compile_options(${target} PRIVATE -fno-sanitize=fuzzer-no-link)
  endif()
  if(VELMOR_SANITIZE MATCHES "thread")
    if(VELMOR_THREAD_CHECKED_TEST_OPTIMIZATION)
      target_compile_options(${target} PRIVATE ${VELMOR_THREAD_CHECKED_TEST_OPTIMIZATION})
    endif()
  # _velmor_test_code_narrowed: the program's sources that its library's narrowing leaves out.
  elseif((VELMOR_SANITIZE OR VELMOR_FUZZ) AND VELMOR_CHECKED_TEST_OPTIMIZATION
     AND (_velmor_test_code_narrowed OR NOT owner IN_LIST VELMOR_CHECKED_TEST_OPTIMIZED))
    target_compile_options(${target} PRIVATE ${VELMOR_CHECKED_TEST_OPTIMIZATION})
  endif()
endfunction()
# The main build's level of <owner>'s test code: OPTIMIZED or PLAIN.
function(_velmor_test_level out owner)
  if(owner IN_LIST VELMOR_TEST_OPTIMIZED)
    set(${out} OPTIMIZED PARENT_SCOPE)
  else()
    set(${out} PLAIN PARENT_SCOPE)
  endif()
endfunction()
#   _velmor_test_code_options(<target> <owner> [<level>])
function(_velmor_test_code_options target owner)
  _velmor_lean_debug_info(${target})
  velmor_checked_test_code(${target} ${owner})
  if(VELMOR_SANITIZE OR VELMOR_FUZZ)
    return()
  endif()
  if(ARGC GREATER 2)
    set(level ${ARGV2})
  else()
    _velmor_test_level(level ${owner})
  endif()
  # Read by _velmor_use_test_prelude, which picks the prelude made at the same level.
  set_property(TARGET ${target} PROPERTY VELMOR_TEST_LEVEL ${level})
  set(flags "${VELMOR_PLAIN_TEST_OPTIMIZATION}")
  if(level STREQUAL "OPTIMIZED")
    set(flags "${VELMOR_TEST_OPTIMIZATION}")
  endif()
  if(flags)
    target_compile_options(${target} PRIVATE ${flags})
    # As in the checking builds, g++ 12 below -O2 reports maybe-uninitialized inside libstdc++
    # (std::optional's value_or) where -O2 sees none.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
    endif()
  endif()
endfunction()
function(_velmor_test_settings target lib extra_deps is_qt test_dir)
  _velmor_test_code_options(${target} ${lib})
  target_link_libraries(${target} PRIVATE ${lib} ${extra_deps} GTest::gtest GTest::gmock velmor_test_main
                        Threads::Threads velmor_warnings)
  if(is_qt)
    target_link_libraries(${target} PRIVATE Qt6::Test Qt6::Widgets)
  endif()
  velmor_path_definitions(${target} VELMOR_TEST_DATA_DIR "${test_dir}/data" VELMOR_BINARY_DIR "${CMAKE_BINARY_DIR}")
endfunction()

# Each case of a test program runs in a child forked from one started copy of the program
# (base/test_server): CTest runs the launcher in front of the program (GoogleTest's discovery takes
# the emulator for it). The ThreadSanitizer tree runs its cases plainly: its runtime's own thread
# would keep a server from forking.
if(VELMOR_SANITIZE MATCHES "thread")
  set(_velmor_fork_server_default OFF)
else()
  set(_velmor_fork_server_default ON)
endif()
option(VELMOR_TEST_FORK_SERVER "Run each test program's cases in children forked from one started copy" ${_velmor_fork_server_default})

function(_velmor_test_executable target sources lib extra_deps is_qt label test_dir is_real_time is_checked)
  add_executable(${target} ${sources})
  _velmor_test_settings(${target} ${lib} "${extra_deps}" "${is_qt}" "${test_dir}")
  if(VELMOR_TEST_FORK_SERVER)
    set_property(TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR "$<TARGET_FILE:velmor-test-launcher>")
    add_dependencies(${target} velmor-test-launcher velmor-test-run)
  endif()
  set(props ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
  if(is_real_time)
    list(APPEND props PROCESSORS 2 COST 80)
  endif()
  set(labels ${label})
  if(label)
    set_property(GLOBAL APPEND PROPERTY VELMOR_CONCURRENCY_EXECUTABLES ${target})
  endif()
  if(is_checked)
    list(APPEND labels memory)
    set_property(GLOBAL APPEND PROPERTY VELMOR_MEMORY_EXECUTABLES ${target})
  endif()
  if(labels)
    list(APPEND props LABELS "${labels}")
  endif()
  # Names start with the library, so that `ctest -R <library>` runs its tests. A parameterised
  # test keeps its GoogleTest name: a printed parameter may hold addresses, which change from build
  # to build, and CTest forgets the cost of a test whose name changed.
  gtest_discover_tests(${target} TEST_PREFIX "${lib}." DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       NO_PRETTY_VALUES PROPERTIES ${props})
endfunction()

#   velmor_unity_sources(<target> [TEST [OWNER <library>]] <source>...)
# Adds <source>s to a target declared outside velmor_library (a driver, a tour, the library of its
# steps, a helper that the tests start or link), in unity batches as a library's or a test
# program's are, with the prelude that fits: TEST compiles them as test code (a test program's
# optimisation and debug level, that of <library>'s tests where OWNER names it: a test program a
# folder declares of its own) with the test prelude, otherwise at the build's flags with the
# library prelude. Called after the target's links, which say whether it uses Qt. The screenshot
# tour compiles in 0.14 of the CPU time of its sources built one by one at the build's flags (of
# its batch's time, the test code's flags save 0.14 and the prelude 0.21 more), the back end's
# check driver in 0.32, the road's steps in 0.39, the test helpers as test code in 0.51, the
# folders' test programs, once at the build's -O2 with no prelude, in 0.53.
function(velmor_unity_sources target)
  cmake_parse_arguments(ARG "TEST" "OWNER" "" ${ARGN})
  if(NOT ARG_OWNER)
    set(ARG_OWNER ${target})
  endif()
  set(sources)
  foreach(src IN LISTS ARG_UNPARSED_ARGUMENTS)
    get_filename_component(src "${src}" ABSOLUTE)
    list(APPEND sources "${src}")
  endforeach()
  _velmor_links_qt(is_qt ${target})
  if(ARG_TEST)
    _velmor_unity_batches(compiled ${target} "${sources}" "${is_qt}")
  else()
    _velmor_unity_batches_of(compiled ${target} "${sources}" "${is_qt}" LIBRARY ${VELMOR_LIBRARY_UNITY_BATCH})
  endif()
  target_sources(${target} PRIVATE ${compiled})
  _velmor_batched_warnings(${target} "${compiled}" "${sources}")
  if(ARG_TEST)
    _velmor_test_code_options(${target} ${ARG_OWNER})
    _velmor_use_test_prelude(${target} "${compiled}" "${is_qt}")
  else()
    _velmor_use_library_prelude(${target} "${compiled}")
  endif()
endfunction()

# Only the libraries that a fuzz target links keep libFuzzer's coverage hooks: no fuzzing reads
# the others' and the tests never do (a checked library compiles in 0.89 of the time without them).
# Before the clang preludes are given out, which read the libraries' sanitizer options.
function(_velmor_coverage_where_fuzzed fuzzers)
  _velmor_linked_targets(linked found "${fuzzers}" "")
  get_property(covered GLOBAL PROPERTY VELMOR_COVERED_LIBRARIES)
  foreach(lib IN LISTS covered)
    if(NOT lib IN_LIST linked)
      target_compile_options(${lib} PRIVATE -fno-sanitize=fuzzer-no-link)
    endif()
  endforeach()
endfunction()

# Called once at the end of the top-level list: aggregate targets for the checking builds
# (velmor_concurrency_tests, velmor_fuzzers) and the fuzz manifest read by scripts/test, one
# "binary corpus" pair a line.
function(velmor_finish)
  if(VELMOR_BENCH_COMPILE_CHECK)
    _velmor_bench_checks()
  endif()
  get_property(conc GLOBAL PROPERTY VELMOR_CONCURRENCY_EXECUTABLES)
  add_custom_target(velmor_concurrency_tests)
  if(conc)
    add_dependencies(velmor_concurrency_tests ${conc})
  endif()
  get_property(memory GLOBAL PROPERTY VELMOR_MEMORY_EXECUTABLES)
  add_custom_target(velmor_memory_tests)
  if(memory)
    add_dependencies(velmor_memory_tests ${memory})
  endif()
  # The plain tree's libraries are brought up to date before a program here links them.
  get_property(from_tree GLOBAL PROPERTY VELMOR_PLAIN_FROM_TREE)
  if(from_tree)
    get_property(archives GLOBAL PROPERTY VELMOR_PLAIN_FROM_TREE_ARCHIVES)
    add_custom_target(velmor_plain_libraries
      COMMAND "${CMAKE_COMMAND}" --build "${VELMOR_PLAIN_LIBRARIES_FROM}" --target ${from_tree}
      BYPRODUCTS ${archives} VERBATIM)
  endif()
  get_property(fuzz GLOBAL PROPERTY VELMOR_FUZZ_EXECUTABLES)
  add_custom_target(velmor_fuzzers)
  if(fuzz)
    add_dependencies(velmor_fuzzers ${fuzz})
  endif()
  if(NOT VELMOR_FUZZ)
    return()
  endif()
  _velmor_coverage_where_fuzzed("${fuzz}")
  set(lines "")
  get_property(entries GLOBAL PROPERTY VELMOR_FUZZ_ENTRIES)
  foreach(entry IN LISTS entries)
    if(entry)
      string(REPLACE "=" ";" parts "${entry}")
      list(GET parts 0 target)
      list(GET parts 1 corpus)
      string(APPEND lines "$<TARGET_FILE:${target}> ${corpus}\n")
    endif()
  endforeach()
  file(GENERATE OUTPUT "${CMAKE_BINARY_DIR}/fuzz_targets.txt" CONTENT "${lines}")
endfunction()

if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  if(_velmor_pch OR _velmor_library_pch)
    cmake_language(DEFER CALL _velmor_clang_preludes)
  endif()
elseif(_velmor_library_pch)
  _velmor_library_prelude_pch(velmor_library_prelude FALSE)
  if(VELMOR_WITH_QT)
    _velmor_library_prelude_pch(velmor_qt_library_prelude TRUE)
  endif()
endif()
if(_velmor_pch AND NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # Only those a target reads are built.
  set(_velmor_test_prelude_levels PLAIN)
  if(_velmor_test_levels_split)
    list(APPEND _velmor_test_prelude_levels OPTIMIZED)
  endif()
  foreach(_velmor_level IN LISTS _velmor_test_prelude_levels)
    set(_velmor_suffix "")
    if(_velmor_level STREQUAL "OPTIMIZED")
      set(_velmor_suffix _optimized)
    endif()
    _velmor_test_prelude_pch(velmor_test_prelude${_velmor_suffix} FALSE ${_velmor_level} pie)
    _velmor_test_prelude_pch(velmor_test_prelude${_velmor_suffix}_pic FALSE ${_velmor_level} pic)
    if(VELMOR_WITH_QT)
      _velmor_test_prelude_pch(velmor_qt_test_prelude${_velmor_suffix} TRUE ${_velmor_level} pie)
    endif()
  endforeach()
endif()

# Adds each named folder that has a CMakeLists.txt (folders appear as their libraries land).
macro(velmor_subdirectories)
  foreach(sub IN ITEMS ${ARGN})
    if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${sub}/CMakeLists.txt")
      add_subdirectory(${sub})
    endif()
  endforeach()
endmacro()
