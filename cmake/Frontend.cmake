# The page is built by Vite and packed into the executable as a table of
# Brotli-compressed entries.
set(SONVALE_FRONTEND_DIST "" CACHE PATH "Use an already built front end instead of building frontend/")

add_executable(embed_assets ${CMAKE_CURRENT_SOURCE_DIR}/tools/embed_assets.cpp)
target_link_libraries(embed_assets PRIVATE PkgConfig::BROTLI)
target_compile_features(embed_assets PRIVATE cxx_std_20)

set(SONVALE_ASSET_SOURCE ${CMAKE_BINARY_DIR}/generated/asset_table.cpp)

if(SONVALE_FRONTEND_DIST)
  set(_dist ${SONVALE_FRONTEND_DIST})
  file(GLOB_RECURSE _dist_files CONFIGURE_DEPENDS ${_dist}/*)
  set(_dist_deps ${_dist_files})
else()
  find_program(NPM_EXECUTABLE npm REQUIRED)
  set(_dist ${CMAKE_BINARY_DIR}/frontend/dist)
  file(GLOB_RECURSE _frontend_sources CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/frontend/src/*
    ${CMAKE_CURRENT_SOURCE_DIR}/frontend/public/*)
  set(_frontend_stamp ${CMAKE_BINARY_DIR}/frontend/build.stamp)
  add_custom_command(
    OUTPUT ${_frontend_stamp}
    COMMAND ${NPM_EXECUTABLE} run --silent build:frontend -- --outDir ${_dist} --emptyOutDir --logLevel warn
    COMMAND ${CMAKE_COMMAND} -E touch ${_frontend_stamp}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    DEPENDS ${_frontend_sources}
      ${CMAKE_CURRENT_SOURCE_DIR}/frontend/index.html
      ${CMAKE_CURRENT_SOURCE_DIR}/frontend/vite.config.ts
      ${CMAKE_CURRENT_SOURCE_DIR}/package-lock.json
    COMMENT "Building the page")
  set(_dist_deps ${_frontend_stamp})
endif()

add_custom_command(
  OUTPUT ${SONVALE_ASSET_SOURCE}
  COMMAND embed_assets ${_dist} ${SONVALE_ASSET_SOURCE}
  DEPENDS embed_assets ${_dist_deps}
  COMMENT "Packing the page into the asset table")
