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
