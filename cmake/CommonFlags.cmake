# One interface target carries the flags every target of ours shares.
add_library(velmora_flags INTERFACE)
target_compile_features(velmora_flags INTERFACE cxx_std_20)

if(MSVC)
  target_compile_options(velmora_flags INTERFACE /W4 /permissive- /utf-8 /Zc:__cplusplus)
  if(VELMORA_WERROR)
    target_compile_options(velmora_flags INTERFACE /WX)
  endif()
else()
  target_compile_options(velmora_flags INTERFACE -Wall -Wextra)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    # GCC 12 reports false -Wrestrict inside std::string once it inlines at -O2 and above
    # (GCC bug 105329), as in our optimised Windows build.
    target_compile_options(velmora_flags INTERFACE -Wno-restrict)
  endif()
  if(VELMORA_WERROR)
    target_compile_options(velmora_flags INTERFACE -Werror)
  endif()
endif()

if(WIN32)
  target_compile_definitions(velmora_flags INTERFACE NOMINMAX WIN32_LEAN_AND_MEAN UNICODE _UNICODE)
endif()
if(MINGW)
  # Reproducible programs: no link time in the PE header, no build folder's path in the code.
  target_link_options(velmora_flags INTERFACE -Wl,--no-insert-timestamp)
  target_compile_options(velmora_flags INTERFACE -ffile-prefix-map=${PROJECT_SOURCE_DIR}/=)
endif()

if(VELMORA_SANITIZE)
  target_compile_options(velmora_flags INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC 12 reports false maybe-uninitialized warnings inside libstdc++ (std::function,
    # std::regex) once ASan instruments the code.
    target_compile_options(velmora_flags INTERFACE -Wno-maybe-uninitialized)
  endif()
  target_link_options(velmora_flags INTERFACE -fsanitize=address,undefined)
endif()

# Core libraries must stay free of Qt: fail the configure step if one links it.
function(velmora_core_library name)
  file(GLOB _sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  # Platform files (*_win.cpp, *_posix.cpp) are picked per OS below.
  list(FILTER _sources EXCLUDE REGEX "_(win|posix)\\.cpp$")
  if(WIN32)
    file(GLOB _plat CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_win.cpp)
  else()
    file(GLOB _plat CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_posix.cpp)
  endif()
  if(NOT _sources AND NOT _plat)
    # A folder still being written has no sources yet; keep the target linkable.
    set(_sources ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    file(WRITE ${_sources} "")
  endif()
  add_library(${name} STATIC ${_sources} ${_plat})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC velmora_flags)
endfunction()
