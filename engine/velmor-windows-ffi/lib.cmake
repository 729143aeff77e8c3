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
       nlohmann_json::nlohmann_json fmt::fmt Threads::Threads)

velmor_library(velmor_windows_ffi SHARED
  SOURCE_DIRS src/lib/exports
  TEST_DIR tests/lib/exports
  DEPS velmor_windows_ffi_lib velmor_windows ${CMAKE_DL_LIBS})

target_link_options(velmor_windows_ffi PRIVATE
  "-Wl,--version-script=${CMAKE_CURRENT_SOURCE_DIR}/src/lib/exports/exports.map")
set_property(TARGET velmor_windows_ffi APPEND PROPERTY LINK_DEPENDS
  "${CMAKE_CURRENT_SOURCE_DIR}/src/lib/exports/exports.map")

# The C interface test loads the built library by path.
if(TARGET velmor_windows_ffi_c_interface_test)
  target_compile_definitions(velmor_windows_ffi_c_interface_test PRIVATE
    VELMOR_FFI_LIBRARY_PATH="$<TARGET_FILE:velmor_windows_ffi>")
  add_dependencies(velmor_windows_ffi_c_interface_test velmor_windows_ffi)
endif()

# The media-request test also loads the library, and makes its media with the FFmpeg library's
# test fixtures.
if(TARGET velmor_windows_ffi_media_requests_test)
  set(_ffmpeg_tests ${PROJECT_SOURCE_DIR}/engine/velmor-windows-ffmpeg/tests)
  target_sources(velmor_windows_ffi_media_requests_test PRIVATE
    ${_ffmpeg_tests}/support/process.cpp ${_ffmpeg_tests}/support/media_fixtures.cpp)
  target_include_directories(velmor_windows_ffi_media_requests_test PRIVATE ${_ffmpeg_tests})
  target_compile_definitions(velmor_windows_ffi_media_requests_test PRIVATE
    VELMOR_FFI_LIBRARY_PATH="$<TARGET_FILE:velmor_windows_ffi>")
  add_dependencies(velmor_windows_ffi_media_requests_test velmor_windows_ffi)
endif()

# The worker session test draws its plans with the runtime's test source (its media are names only).
if(TARGET velmor_windows_ffi_lib_worker_session_test)
  set(_runtime_tests ${PROJECT_SOURCE_DIR}/engine/velmor-windows-runtime/tests)
  target_sources(velmor_windows_ffi_lib_worker_session_test PRIVATE ${_runtime_tests}/support/test_canvas_source.cpp
    ${_runtime_tests}/support/layer_fixture.cpp)
  target_include_directories(velmor_windows_ffi_lib_worker_session_test PRIVATE ${_runtime_tests})
endif()

# Sound-only plans played through the library on a private PulseAudio server, with media made by
# the FFmpeg library's fixtures.
if(TARGET velmor_windows_ffi_audio_plans_test)
  set(_ffmpeg_tests ${PROJECT_SOURCE_DIR}/engine/velmor-windows-ffmpeg/tests)
  target_sources(velmor_windows_ffi_audio_plans_test PRIVATE
    ${_ffmpeg_tests}/support/process.cpp ${_ffmpeg_tests}/support/media_fixtures.cpp)
  target_include_directories(velmor_windows_ffi_audio_plans_test PRIVATE ${_ffmpeg_tests})
  velmor_use_pulse_test_server(velmor_windows_ffi_audio_plans_test)
endif()
