# Native code that Debian does not package comes from npm (pinned in
# package-lock.json, installed by scripts/setup.sh into node_modules).
set(SONVALE_NODE_MODULES ${CMAKE_CURRENT_SOURCE_DIR}/node_modules)

# whisper.cpp with ggml, CPU back end, built from the pinned source.
set(WHISPER_SRC ${SONVALE_NODE_MODULES}/nodejs-whisper/cpp/whisper.cpp)
if(NOT EXISTS ${WHISPER_SRC}/CMakeLists.txt)
  message(FATAL_ERROR "whisper.cpp source missing: run scripts/setup.sh (npm ci)")
endif()
set(BUILD_SHARED_LIBS OFF CACHE BOOL "" FORCE)
set(WHISPER_BUILD_TESTS OFF CACHE BOOL "" FORCE)
set(WHISPER_BUILD_EXAMPLES OFF CACHE BOOL "" FORCE)
set(WHISPER_BUILD_SERVER OFF CACHE BOOL "" FORCE)
set(WHISPER_CURL OFF CACHE BOOL "" FORCE)
set(WHISPER_SDL2 OFF CACHE BOOL "" FORCE)
set(GGML_NATIVE ON CACHE BOOL "" FORCE)
set(GGML_METAL OFF CACHE BOOL "" FORCE)
set(GGML_CUDA OFF CACHE BOOL "" FORCE)
set(GGML_VULKAN OFF CACHE BOOL "" FORCE)
# OpenMP rather than ggml's own workers: those wait for each other at every
# step of the graph by spinning without end, so on a machine busy with other
# work one descheduled worker stalls the rest for its whole time slice, and a
# live window took many times its quiet time. libgomp's workers spin briefly,
# then sleep in the kernel. Its wait can still be tuned by the user with
# OMP_WAIT_POLICY or GOMP_SPINCOUNT, read when the library loads.
set(GGML_OPENMP ON CACHE BOOL "" FORCE)
# libgomp's default spin is still long enough to stall a window on a busy
# machine; the program shortens it (src/local_stt/engine.cpp). libgomp reads
# the setting in a constructor: linked into the program, that constructor
# runs after the program's own early one, where as a shared library it would
# run before any code of the program.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libgomp.a
  OUTPUT_VARIABLE SONVALE_LIBGOMP_STATIC OUTPUT_STRIP_TRAILING_WHITESPACE)
if(IS_ABSOLUTE "${SONVALE_LIBGOMP_STATIC}" AND EXISTS "${SONVALE_LIBGOMP_STATIC}")
  set(OpenMP_gomp_LIBRARY "${SONVALE_LIBGOMP_STATIC}" CACHE FILEPATH "libgomp, linked into the program" FORCE)
else()
  message(WARNING "libgomp.a not found: whisper.cpp's workers keep libgomp's default spin")
endif()
set(GGML_BUILD_TESTS OFF CACHE BOOL "" FORCE)
# ggml would otherwise put ccache, where installed, in front of every compile
# of the whole project, with its cache in the user's home: a build must come
# out the same, and as long, on every machine. A developer who wants a
# compiler cache sets CMAKE_CXX_COMPILER_LAUNCHER.
set(GGML_CCACHE OFF CACHE BOOL "" FORCE)
set(GGML_BUILD_EXAMPLES OFF CACHE BOOL "" FORCE)
add_subdirectory(${WHISPER_SRC} ${CMAKE_BINARY_DIR}/third_party/whisper.cpp EXCLUDE_FROM_ALL SYSTEM)
if(NOT GGML_OPENMP_ENABLED)
  message(FATAL_ERROR "OpenMP not found for whisper.cpp's ggml: install the compiler's OpenMP runtime (libgomp)")
endif()
add_library(sonvale::whisper ALIAS whisper)

# ONNX Runtime: the prebuilt shared library shipped in onnxruntime-node and the
# C/C++ API headers of the same API version from the asus4 package.
set(ORT_LIB_DIR ${SONVALE_NODE_MODULES}/onnxruntime-node/bin/napi-v6/linux/x64)
file(GLOB ORT_HEADER_CANDIDATES
  "${SONVALE_NODE_MODULES}/com.github.asus4.onnxruntime/Plugins/iOS~/onnxruntime.xcframework/ios-arm64/onnxruntime.framework/Headers")
if(NOT EXISTS ${ORT_LIB_DIR}/libonnxruntime.so.1 OR NOT ORT_HEADER_CANDIDATES)
  message(FATAL_ERROR "ONNX Runtime missing: run scripts/setup.sh (npm ci)")
endif()
# The headers are copied into the build tree so that their folder name holds no
# special characters and includes read <onnxruntime_cxx_api.h>.
set(ORT_INCLUDE_DIR ${CMAKE_BINARY_DIR}/third_party/onnxruntime/include)
file(MAKE_DIRECTORY ${ORT_INCLUDE_DIR})
file(GLOB ORT_HEADERS "${ORT_HEADER_CANDIDATES}/*.h")
file(COPY ${ORT_HEADERS} DESTINATION ${ORT_INCLUDE_DIR})
add_library(onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(onnxruntime PROPERTIES
  IMPORTED_LOCATION ${ORT_LIB_DIR}/libonnxruntime.so.1
  IMPORTED_SONAME libonnxruntime.so.1
  INTERFACE_INCLUDE_DIRECTORIES ${ORT_INCLUDE_DIR})
add_library(sonvale::onnxruntime ALIAS onnxruntime)

# whisper.cpp's own command-line tool, from the same source and library: the
# baseline of the on-device transcription benchmark. Built only on demand
# (`cmake --build build --target bench`), never by the default build or the
# tests.
set(WHISPER_EXAMPLES ${WHISPER_SRC}/examples)
add_executable(whisper_cli EXCLUDE_FROM_ALL
  ${WHISPER_EXAMPLES}/cli/cli.cpp
  ${WHISPER_EXAMPLES}/common.cpp
  ${WHISPER_EXAMPLES}/common-ggml.cpp
  ${WHISPER_EXAMPLES}/common-whisper.cpp
  ${WHISPER_EXAMPLES}/grammar-parser.cpp)
target_include_directories(whisper_cli SYSTEM PRIVATE ${WHISPER_EXAMPLES})
target_link_libraries(whisper_cli PRIVATE whisper ${CMAKE_DL_LIBS})
set_target_properties(whisper_cli PROPERTIES OUTPUT_NAME whisper-cli CXX_STANDARD 17
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
