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

# PCRE2 (base_rx), libzip (the server reads the page's archive) and cpp-httplib compiled (the
# server), under the names the Linux build's pkg-config targets have. All three are static
# libraries: their headers must not ask for DLL imports.
_rovuqx_prefix_library(pcre2-8)
add_library(PkgConfig::PCRE2 INTERFACE IMPORTED)
target_include_directories(PkgConfig::PCRE2 SYSTEM INTERFACE "${_prefix}/include")
target_compile_definitions(PkgConfig::PCRE2 INTERFACE PCRE2_STATIC)
target_link_libraries(PkgConfig::PCRE2 INTERFACE rovuqx_prefix_pcre2-8)
_rovuqx_prefix_library(zip)
add_library(PkgConfig::LIBZIP INTERFACE IMPORTED)
target_include_directories(PkgConfig::LIBZIP SYSTEM INTERFACE "${_prefix}/include")
target_link_libraries(PkgConfig::LIBZIP INTERFACE rovuqx_prefix_zip ${ROVUQX_MINGW_ZLIB} advapi32)
_rovuqx_prefix_library(cpp-httplib)
add_library(rovuqx_httplib INTERFACE)
target_include_directories(rovuqx_httplib SYSTEM INTERFACE "${_prefix}/include")
target_compile_definitions(rovuqx_httplib INTERFACE CPPHTTPLIB_ZLIB_SUPPORT)
target_link_libraries(rovuqx_httplib INTERFACE rovuqx_prefix_cpp-httplib ${ROVUQX_MINGW_ZLIB} ws2_32 Threads::Threads)
