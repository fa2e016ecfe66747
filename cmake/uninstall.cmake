# make uninstall: cmake -DINSTALLED=list -P cmake/uninstall.cmake
#
# Removes each file named in the list (one full path a line, as make install
# wrote it), then, once they are empty, the folders that only this project
# makes: include/zavlibc, include/zavlibc/libc and lib/cmake/zavlibc.
# Folders shared with other software (bin, share/man/man1, lib/pkgconfig ...)
# stay, even when empty.
if(NOT DEFINED INSTALLED)
  message(FATAL_ERROR "uninstall.cmake: INSTALLED names no list")
endif()
file(STRINGS "${INSTALLED}" files)

set(own_dirs)
foreach(file IN LISTS files)
  if(EXISTS "${file}" OR IS_SYMLINK "${file}")
    file(REMOVE "${file}")
    message(STATUS "Removed: ${file}")
  endif()
  get_filename_component(dir "${file}" DIRECTORY)
  if(dir MATCHES "/zavlibc/libc$")
    get_filename_component(parent "${dir}" DIRECTORY)
    list(APPEND own_dirs "${dir}" "${parent}")
  elseif(dir MATCHES "/cmake/zavlibc$")
    list(APPEND own_dirs "${dir}")
  endif()
endforeach()

# Deepest first, so that a folder is empty by the time its parent's turn comes.
list(REMOVE_DUPLICATES own_dirs)
list(SORT own_dirs ORDER DESCENDING)
foreach(dir IN LISTS own_dirs)
  file(GLOB left "${dir}/*" "${dir}/.*")
  if(IS_DIRECTORY "${dir}" AND NOT left)
    file(REMOVE_RECURSE "${dir}")
    message(STATUS "Removed: ${dir}/")
  endif()
endforeach()
