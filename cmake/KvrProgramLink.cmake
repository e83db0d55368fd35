# The bin/ link to the installed program, run at install time. The link is relative between the full bin
# folder and the full program path, so it holds for an absolute CMAKE_INSTALL_LIBEXECDIR and for a bin folder
# more than one level deep, and the installed tree can move as a whole. The link is listed in the install
# manifest like every installed file (without DESTDIR, as CMake lists them).

# The full folder or file of an install destination: absolute as given, else under prefix.
function(kvr_install_full_path out prefix path)
  if(NOT IS_ABSOLUTE "${path}")
    set(path "${prefix}/${path}")
  endif()
  cmake_path(NORMAL_PATH path)
  set(${out} "${path}" PARENT_SCOPE)
endfunction()

# The text of the link in bindir that leads to program (both relative to prefix or absolute).
function(kvr_program_link_target out prefix bindir program)
  kvr_install_full_path(bin "${prefix}" "${bindir}")
  kvr_install_full_path(target "${prefix}" "${program}")
  file(RELATIVE_PATH link "${bin}" "${target}")
  set(${out} "${link}" PARENT_SCOPE)
endfunction()

# Makes <bindir>/<name> a link to program under $ENV{DESTDIR} and lists it in CMAKE_INSTALL_MANIFEST_FILES.
function(kvr_install_program_link prefix bindir program name)
  kvr_program_link_target(link "${prefix}" "${bindir}" "${program}")
  kvr_install_full_path(bin "${prefix}" "${bindir}")
  set(staged "$ENV{DESTDIR}${bin}")
  file(MAKE_DIRECTORY "${staged}")
  file(REMOVE "${staged}/${name}")
  file(CREATE_LINK "${link}" "${staged}/${name}" SYMBOLIC)
  message(STATUS "Installing: ${staged}/${name} -> ${link}")
  set(files ${CMAKE_INSTALL_MANIFEST_FILES})
  list(APPEND files "${bin}/${name}")
  set(CMAKE_INSTALL_MANIFEST_FILES "${files}" PARENT_SCOPE)
endfunction()
