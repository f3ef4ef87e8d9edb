# The cross build: the Windows worker's libraries in the prefix that scripts/windows-libraries
# builds (scripts/build passes it). Without a finished prefix the Windows programs still build and
# the targets that need these libraries are left out (ROVUQX_WINDOWS_LIBRARIES off).
set(ROVUQX_WINDOWS_PREFIX "" CACHE PATH "The Windows worker's libraries (scripts/windows-libraries)")
set(ROVUQX_WINDOWS_LIBRARIES OFF)
if(NOT ROVUQX_WINDOWS_PREFIX OR NOT EXISTS "${ROVUQX_WINDOWS_PREFIX}/.stamp")
  return()
endif()
set(ROVUQX_WINDOWS_LIBRARIES ON)
# Configured again when the prefix is built anew.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${ROVUQX_WINDOWS_PREFIX}/.stamp")
set(_prefix "${ROVUQX_WINDOWS_PREFIX}")

# <name>: the static library lib<name>.a of the prefix.
function(_rovuqx_prefix_library name)
  add_library(rovuqx_prefix_${name} STATIC IMPORTED GLOBAL)
  set_target_properties(rovuqx_prefix_${name} PROPERTIES IMPORTED_LOCATION "${_prefix}/lib/lib${name}.a")
endfunction()
foreach(name mupdf mupdf-third mujs gumbo openjp2 jbig2dec jpeg harfbuzz freetype)
  if(EXISTS "${_prefix}/lib/lib${name}.a")
    _rovuqx_prefix_library(${name})
    list(APPEND _mupdf_libraries rovuqx_prefix_${name})
  endif()
endforeach()
find_library(ROVUQX_MINGW_ZLIB NAMES libz.a REQUIRED)
# Also last on every link line: a program whose own libraries use zlib before MuPDF does (the PDF
# builder of the tests) gets it placed ahead of MuPDF, which then finds it no more.
string(APPEND CMAKE_CXX_STANDARD_LIBRARIES " ${ROVUQX_MINGW_ZLIB}")
add_library(rovuqx_zlib INTERFACE)
target_link_libraries(rovuqx_zlib INTERFACE ${ROVUQX_MINGW_ZLIB})
_rovuqx_prefix_library(deflate)
add_library(rovuqx_libdeflate INTERFACE)
target_include_directories(rovuqx_libdeflate SYSTEM INTERFACE "${_prefix}/include")
target_link_libraries(rovuqx_libdeflate INTERFACE rovuqx_prefix_deflate)

# MuPDF and what it links, in link order (Gumbo only when its source could be had).
add_library(rovuqx_mupdf INTERFACE)
target_include_directories(rovuqx_mupdf SYSTEM INTERFACE "${_prefix}/include")
target_link_libraries(rovuqx_mupdf INTERFACE ${_mupdf_libraries} ${ROVUQX_MINGW_ZLIB} Threads::Threads)

# The worker's other libraries under the names the Linux build's find modules give them, so that
# the modules' CMakeLists.txt hold no Windows branches. All are static: their headers must not
# declare the functions as imported from DLLs (ICU's U_STATIC_IMPLEMENTATION, PCRE2_STATIC).
# <target> <library name> [INTERFACE_LINK_LIBRARIES...]: an imported static library of the prefix.
function(_rovuqx_prefix_target target name)
  add_library(${target} STATIC IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION "${_prefix}/lib/lib${name}.a"
    INTERFACE_INCLUDE_DIRECTORIES "${_prefix}/include" INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${_prefix}/include"
    INTERFACE_LINK_LIBRARIES "${ARGN}")
endfunction()
_rovuqx_prefix_target(ICU::data icudata)
_rovuqx_prefix_target(ICU::uc icuuc ICU::data)
_rovuqx_prefix_target(ICU::i18n icui18n ICU::uc)
set_property(TARGET ICU::uc ICU::i18n APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS U_STATIC_IMPLEMENTATION)
_rovuqx_prefix_target(PkgConfig::PCRE2 pcre2-8)
set_property(TARGET PkgConfig::PCRE2 APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS PCRE2_STATIC)
_rovuqx_prefix_target(PkgConfig::LIBZIP zip ${ROVUQX_MINGW_ZLIB} bcrypt advapi32)
# cpp-httplib over the Windows socket layer, built with zlib as on Linux.
_rovuqx_prefix_target(PkgConfig::HTTPLIB cpp-httplib ${ROVUQX_MINGW_ZLIB} ws2_32)
set_property(TARGET PkgConfig::HTTPLIB APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS CPPHTTPLIB_ZLIB_SUPPORT)
add_library(rovuqx_httplib INTERFACE)
target_link_libraries(rovuqx_httplib INTERFACE PkgConfig::HTTPLIB Threads::Threads)
# libcurl over Schannel: CURL_STATICLIB, and the system libraries it calls (sockets, the certificate
# store, random bytes); it opens the SSPI DLL itself at run time.
_rovuqx_prefix_target(PkgConfig::CURL curl ${ROVUQX_MINGW_ZLIB} ws2_32 crypt32 bcrypt advapi32)
set_property(TARGET PkgConfig::CURL APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB)

# What the build options promise of these libraries, checked under wine.
rovuqx_test(windows_libraries_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/../tools/windows_libraries_test.cpp
  DEPS PkgConfig::CURL rovuqx_httplib)
