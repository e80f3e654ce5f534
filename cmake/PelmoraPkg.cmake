# Libraries found through pkg-config, with compile flags that are the same on
# every configure.
#
# pkg_check_modules(... IMPORTED_TARGET) moves a module's `-isystem <dir>`
# flags into the target's include directories on the configure that runs
# pkg-config, but on every later configure it rebuilds the target from its
# cached results, which still hold them as compile options. The flag then
# moves from the include list (before the build type's flags) to the option
# list (after them), every compile command changes once, and the second build
# of a fresh build folder recompiles everything that uses the library.
# pelmora_pkg_target gives the target one form whichever configure made it:
# each `-isystem <dir>` is an include directory, in the order pkg-config
# lists them, after the module's `-I` directories.

find_package(PkgConfig REQUIRED)

# pelmora_pkg_target(<prefix> <module> [GLOBAL]): pkg_check_modules(<prefix>
# REQUIRED IMPORTED_TARGET [GLOBAL] <module>), then PkgConfig::<prefix> with
# its `-isystem` flags pinned as include directories.
function(pelmora_pkg_target prefix module)
  cmake_parse_arguments(P "GLOBAL" "" "" ${ARGN})
  if(P_GLOBAL)
    pkg_check_modules(${prefix} REQUIRED IMPORTED_TARGET GLOBAL ${module})
  else()
    pkg_check_modules(${prefix} REQUIRED IMPORTED_TARGET ${module})
  endif()
  set(target PkgConfig::${prefix})
  get_target_property(dirs ${target} INTERFACE_INCLUDE_DIRECTORIES)
  get_target_property(options ${target} INTERFACE_COMPILE_OPTIONS)
  if(NOT dirs)
    set(dirs "")
  endif()
  if(NOT options)
    set(options "")
  endif()
  # The module's own flags decide the order, not what this configure's
  # FindPkgConfig happened to do with them.
  set(plain_dirs "")
  set(system_dirs "")
  set(other "")
  set(next_is_system FALSE)
  foreach(flag IN LISTS ${prefix}_CFLAGS)
    if(next_is_system)
      list(APPEND system_dirs "${flag}")
      set(next_is_system FALSE)
    elseif(flag STREQUAL "-isystem")
      set(next_is_system TRUE)
    elseif(flag MATCHES "^-isystem(.+)$")
      list(APPEND system_dirs "${CMAKE_MATCH_1}")
    elseif(flag MATCHES "^-I(.+)$")
      list(APPEND plain_dirs "${CMAKE_MATCH_1}")
    else()
      list(APPEND other "${flag}")
    endif()
  endforeach()
  set(pinned ${plain_dirs} ${system_dirs})
  # A directory the target held that the flags did not name (none today)
  # stays, after them.
  foreach(d IN LISTS dirs)
    if(NOT d IN_LIST pinned)
      list(APPEND pinned "${d}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES pinned)
  set_property(TARGET ${target} PROPERTY INTERFACE_INCLUDE_DIRECTORIES "${pinned}")
  if(other)
    set_property(TARGET ${target} PROPERTY INTERFACE_COMPILE_OPTIONS "${other}")
  else()
    set_property(TARGET ${target} PROPERTY INTERFACE_COMPILE_OPTIONS "")
  endif()
endfunction()
