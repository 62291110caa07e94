# Libraries from Debian's packages, gathered in one interface target.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(CURL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(fmt REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(Boost 1.74 REQUIRED)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlidec libbrotlienc)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(LIBPULSE REQUIRED IMPORTED_TARGET libpulse)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(POPPLER_CPP REQUIRED IMPORTED_TARGET poppler-cpp)
pkg_check_modules(ONIG REQUIRED IMPORTED_TARGET oniguruma)

add_library(sonvale_deps INTERFACE)
target_link_libraries(sonvale_deps INTERFACE
  Threads::Threads CURL::libcurl SQLite::SQLite3 OpenSSL::SSL OpenSSL::Crypto
  nlohmann_json::nlohmann_json fmt::fmt ICU::uc ICU::i18n Boost::headers
  PkgConfig::BROTLI PkgConfig::LIBSECRET PkgConfig::LIBPULSE
  PkgConfig::LIBARCHIVE PkgConfig::POPPLER_CPP PkgConfig::ONIG)

if(SONVALE_BUILD_SHELL)
  pkg_check_modules(GTK_SHELL IMPORTED_TARGET
    gtk+-3.0 webkit2gtk-4.1 ayatana-appindicator3-0.1 keybinder-3.0 libnotify)
  if(GTK_SHELL_FOUND)
    add_library(sonvale_gtk_deps INTERFACE)
    target_link_libraries(sonvale_gtk_deps INTERFACE PkgConfig::GTK_SHELL)
  else()
    message(STATUS "GTK/WebKitGTK not found: building the headless program only")
  endif()
endif()
