# The bin/ link rule of the install, run with `cmake -P` on a stand-in program: no second build needed. Each
# case installs the link as the install step does and checks that it leads to the program, runs it, and is
# listed in the manifest. Arguments: -DKVR_SOURCE_DIR=<source> -DKVR_SCRATCH=<empty folder>.
cmake_minimum_required(VERSION 3.25)
include("${KVR_SOURCE_DIR}/cmake/KvrProgramLink.cmake")

set(failures 0)
macro(fail message)
  message(SEND_ERROR "${case}: ${message}")
  math(EXPR failures "${failures} + 1")
endmacro()

file(REMOVE_RECURSE "${KVR_SCRATCH}")
# name | prefix (below the scratch folder) | bin dir | libexec dir | DESTDIR (below the scratch folder)
set(cases
  "usual|usr|bin|libexec|"
  "absolute libexec|usr|bin|@/opt/kestrune-libexec|"
  "two-level bin|usr|games/bin|libexec|"
  "absolute bin, relative libexec|usr|@/system/bin|lib/x86_64-linux-gnu|"
  "staged with DESTDIR|usr|bin|@/usr/libexec|stage")
foreach(row IN LISTS cases)
  string(REPLACE "|" ";" fields "${row}")
  list(GET fields 0 case)
  list(GET fields 1 prefix)
  list(GET fields 2 bindir)
  list(GET fields 3 libexec)
  list(LENGTH fields count)
  set(destdir "")
  if(count GREATER 4)
    list(GET fields 4 destdir)
  endif()
  set(root "${KVR_SCRATCH}/${case}")
  # "@" stands for a folder outside the prefix, as an absolute path.
  string(REPLACE "@" "${root}" bindir "${bindir}")
  string(REPLACE "@" "${root}" libexec "${libexec}")
  set(prefix "${root}/${prefix}")
  if(destdir STREQUAL "")
    unset(ENV{DESTDIR})
  else()
    # Staged: everything lands below DESTDIR, the paths inside stay those of the final system.
    set(ENV{DESTDIR} "${root}/${destdir}")
    set(prefix "/usr")
    string(REPLACE "${root}" "" libexec "${libexec}")
  endif()

  set(program "${libexec}/kestrune/kestrune")
  kvr_install_full_path(full_program "${prefix}" "${program}")
  kvr_install_full_path(full_bin "${prefix}" "${bindir}")
  file(WRITE "$ENV{DESTDIR}${full_program}" "#!/bin/sh\necho \"stand-in $0\"\n")
  file(CHMOD "$ENV{DESTDIR}${full_program}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

  set(CMAKE_INSTALL_MANIFEST_FILES "${root}/earlier-file")
  kvr_install_program_link("${prefix}" "${bindir}" "${program}" kestrune)

  set(link "$ENV{DESTDIR}${full_bin}/kestrune")
  if(NOT IS_SYMLINK "${link}")
    fail("no link at ${link}")
    continue()
  endif()
  file(READ_SYMLINK "${link}" text)
  if(IS_ABSOLUTE "${text}")
    fail("the link ${text} is absolute")
  endif()
  file(REAL_PATH "${link}" reached)
  file(REAL_PATH "$ENV{DESTDIR}${full_program}" wanted)
  if(NOT reached STREQUAL wanted)
    fail("the link leads to ${reached}, not ${wanted}")
  endif()
  execute_process(COMMAND "${link}" OUTPUT_VARIABLE said RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR NOT said MATCHES "^stand-in")
    fail("the program does not run through the link (${status}: ${said})")
  endif()
  if(NOT CMAKE_INSTALL_MANIFEST_FILES STREQUAL "${root}/earlier-file;${full_bin}/kestrune")
    fail("the manifest holds ${CMAKE_INSTALL_MANIFEST_FILES}")
  endif()
endforeach()

# A second install over the first replaces the link.
set(case "again")
kvr_install_program_link("${prefix}" "${bindir}" "${program}" kestrune)
if(NOT IS_SYMLINK "$ENV{DESTDIR}${full_bin}/kestrune")
  fail("the link is gone after a second install")
endif()

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} check(s) failed")
endif()
message(STATUS "bin/ link rule: every case leads to the program")
