# SPDX-License-Identifier: MIT
# Removes the files that the last `cmake --install` of a build tree put in
# place, as its install_manifest.txt lists them; directories stay, since
# others may share them. Run by the target uninstall:
#   cmake --build BUILD-DIR --target uninstall
# or directly: cmake -DMANIFEST=BUILD-DIR/install_manifest.txt -P uninstall.cmake
if(NOT MANIFEST OR NOT EXISTS "${MANIFEST}")
  message(FATAL_ERROR "uninstall: no ${MANIFEST}: nothing was installed from this build tree")
endif()
file(STRINGS "${MANIFEST}" installed)
set(removed 0)
foreach(path IN LISTS installed)
  if(IS_SYMLINK "${path}" OR EXISTS "${path}")
    file(REMOVE "${path}")
    if(IS_SYMLINK "${path}" OR EXISTS "${path}")
      message(FATAL_ERROR "uninstall: could not remove ${path}")
    endif()
    math(EXPR removed "${removed} + 1")
  else()
    message(STATUS "uninstall: already gone: ${path}")
  endif()
endforeach()
message(STATUS "uninstall: removed ${removed} files listed in ${MANIFEST}")
