# The engine's exported C interface. The session registry, dispatch and capability report form a
# static library (linked into the shared one and into its unit tests); the shared library adds
# only the seven exported functions, the one symbol set it exposes.
velmor_library(velmor_windows_ffi_lib
  SOURCE_DIRS src/lib/core src/captions
  TEST_DIR tests/lib
  BENCH_DIR bench/lib
  FUZZ_DIR fuzz/lib
  DEPS velmor_windows_ffi_contract velmor_windows_playback_contract velmor_windows_runtime
       velmor_windows_media velmor_checked
       velmor_json fmt::fmt Threads::Threads
  TEST_DEPS velmor_idle_canvas_fixture)

# A canvas that never previews a plan, for the tests of the registry, dispatch and handlers and
# for the execution tests' linked engine.
velmor_test_fixture(velmor_idle_canvas_fixture
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/idle_canvas/idle_canvas_session.cpp
  INCLUDE ${CMAKE_CURRENT_SOURCE_DIR}/tests/idle_canvas
  DEPS velmor_windows_ffi_lib)

velmor_library(velmor_windows_ffi SHARED
  SOURCE_DIRS src/lib/exports
  TEST_DIR tests/lib/exports
  DEPS velmor_windows_ffi_lib velmor_windows ${CMAKE_DL_LIBS})

target_link_options(velmor_windows_ffi PRIVATE
  "-Wl,--version-script=${CMAKE_CURRENT_SOURCE_DIR}/src/lib/exports/exports.map")
set_property(TARGET velmor_windows_ffi APPEND PROPERTY LINK_DEPENDS
  "${CMAKE_CURRENT_SOURCE_DIR}/src/lib/exports/exports.map")

# The C interface test loads the built library by path.
velmor_test_target(_c_interface velmor_windows_ffi c_interface_test)
if(_c_interface)
  velmor_path_definitions(${_c_interface} VELMOR_FFI_LIBRARY_PATH "$<TARGET_FILE:velmor_windows_ffi>")
  add_dependencies(${_c_interface} velmor_windows_ffi)
endif()

# The media-request test also loads the library, and makes its media with the FFmpeg library's
# test fixtures.
velmor_test_target(_media_requests velmor_windows_ffi media_requests_test)
if(_media_requests)
  set(_ffmpeg_tests ${PROJECT_SOURCE_DIR}/engine/velmor-windows-ffmpeg/tests)
  target_link_libraries(${_media_requests} PRIVATE velmor_media_fixtures)
  target_include_directories(${_media_requests} PRIVATE ${_ffmpeg_tests})
  velmor_path_definitions(${_media_requests} VELMOR_FFI_LIBRARY_PATH "$<TARGET_FILE:velmor_windows_ffi>")
  add_dependencies(${_media_requests} velmor_windows_ffi)
endif()

# The worker session test draws its plans with the runtime's test source (its media are names only).
velmor_test_target(_worker_session velmor_windows_ffi_lib worker_session_test)
if(_worker_session)
  set(_runtime_tests ${PROJECT_SOURCE_DIR}/engine/velmor-windows-runtime/tests)
  target_link_libraries(${_worker_session} PRIVATE velmor_canvas_source_fixture)
  target_include_directories(${_worker_session} PRIVATE ${_runtime_tests})
endif()

# Sound-only plans played through the library on a private PulseAudio server, with media made by
# the FFmpeg library's fixtures.
velmor_test_target(_audio_plans velmor_windows_ffi audio_plans_test)
if(_audio_plans)
  set(_ffmpeg_tests ${PROJECT_SOURCE_DIR}/engine/velmor-windows-ffmpeg/tests)
  target_link_libraries(${_audio_plans} PRIVATE velmor_media_fixtures)
  target_include_directories(${_audio_plans} PRIVATE ${_ffmpeg_tests})
  velmor_use_pulse_test_server(${_audio_plans})
endif()
