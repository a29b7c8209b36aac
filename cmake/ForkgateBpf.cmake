# BPF programs built into a library as libbpf skeletons. They are optional: FORKGATE_BPF=AUTO
# builds them where the tool chain is present and can build them, ON requires that, OFF leaves
# them out. "Can build them" is decided when CMake configures, by building each skeleton once:
# a clang without the BPF target or libbpf headers the programs do not compile against then
# costs the capture, under AUTO, and never the build.
#
# The programs include only the repository's own kernel types and relocate their reads at load
# time, so nothing here reads the build machine's kernel.

set(FORKGATE_BPF AUTO CACHE STRING "The BPF capture: AUTO (when it can be built), ON or OFF")
set_property(CACHE FORKGATE_BPF PROPERTY STRINGS AUTO ON OFF)
if(NOT FORKGATE_BPF MATCHES "^(AUTO|ON|OFF)$")
  message(FATAL_ERROR "FORKGATE_BPF must be AUTO, ON or OFF, not '${FORKGATE_BPF}'")
endif()

if(NOT FORKGATE_BPF STREQUAL "OFF")
  find_program(FORKGATE_BPFTOOL bpftool PATHS /usr/sbin /sbin)
  find_program(FORKGATE_BPF_CLANG NAMES clang-14 clang)
  find_program(FORKGATE_BPF_STRIP NAMES llvm-strip-14 llvm-strip)
  pkg_check_modules(LIBBPF QUIET IMPORTED_TARGET libbpf)
endif()

# The compile of one program to an object, as the build runs it and as the configure check does.
function(forkgate_bpf_compile_command source object out)
  set(command ${FORKGATE_BPF_CLANG} -g -O2 -target bpf -Wall)
  if(FORKGATE_WERROR)
    list(APPEND command -Werror)
  endif()
  foreach(directory ${LIBBPF_INCLUDE_DIRS})
    list(APPEND command -idirafter ${directory})
  endforeach()
  # The object records its source lines for the verifier log; not where the tree was.
  list(APPEND command -fdebug-prefix-map=${PROJECT_SOURCE_DIR}=. -c ${source} -o ${object})
  set(${out} ${command} PARENT_SCOPE)
endfunction()

# forkgate_bpf_skeleton(<target> <name> SOURCE <file.bpf.c> [DEPENDS <headers>...]
#                       MISSING_VARIABLE <var>)
# Builds <stem>.bpf.c into <stem>.skel.h, the skeleton <name> that <target>'s sources then
# include, and links libbpf to <target>; <var> is empty. When it cannot be built, <var> says why (under ON the configure
# fails instead) and <target> is left unchanged.
function(forkgate_bpf_skeleton target name)
  cmake_parse_arguments(PARSE_ARGV 2 bpf "" "SOURCE;MISSING_VARIABLE" "DEPENDS")
  get_filename_component(source ${bpf_SOURCE} ABSOLUTE)
  get_filename_component(stem ${bpf_SOURCE} NAME)
  string(REGEX REPLACE "\\.bpf\\.c$" "" stem ${stem})
  list(TRANSFORM bpf_DEPENDS PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/bpf)
  set(missing "")
  if(FORKGATE_BPF STREQUAL "OFF")
    set(missing "FORKGATE_BPF=OFF")
  else()
    set(absent "")
    foreach(tool FORKGATE_BPFTOOL FORKGATE_BPF_CLANG FORKGATE_BPF_STRIP)
      if(NOT ${tool})
        list(APPEND absent ${tool})
      endif()
    endforeach()
    if(NOT LIBBPF_FOUND)
      list(APPEND absent libbpf)
    endif()
    if(absent)
      list(JOIN absent ", " absent)
      set(missing "not found: ${absent}")
    endif()
  endif()
  if(NOT missing)
    # The configure check: the whole chain once, in a folder of its own.
    set(probe ${dir}/probe)
    file(MAKE_DIRECTORY ${probe})
    forkgate_bpf_compile_command(${source} ${probe}/${stem}.bpf.o compile)
    list(JOIN compile " " log)
    execute_process(COMMAND ${compile}
      RESULT_VARIABLE failed OUTPUT_VARIABLE compile_log ERROR_VARIABLE compile_log)
    string(APPEND log "\n${compile_log}")
    if(NOT failed)
      execute_process(COMMAND ${FORKGATE_BPF_STRIP} -g ${probe}/${stem}.bpf.o
        RESULT_VARIABLE failed OUTPUT_VARIABLE strip_log ERROR_VARIABLE strip_log)
      string(APPEND log "${strip_log}")
    endif()
    if(NOT failed)
      execute_process(COMMAND ${FORKGATE_BPFTOOL} gen skeleton ${probe}/${stem}.bpf.o name ${name}
        RESULT_VARIABLE failed OUTPUT_FILE ${probe}/${stem}.skel.h ERROR_VARIABLE skeleton_log)
      string(APPEND log "${skeleton_log}")
    endif()
    file(WRITE ${probe}/${stem}.log "${log}")
    if(failed)
      set(missing "its build failed with this tool chain: see ${probe}/${stem}.log")
    endif()
  endif()
  set(${bpf_MISSING_VARIABLE} "${missing}" PARENT_SCOPE)
  if(missing)
    if(FORKGATE_BPF STREQUAL "ON")
      message(FATAL_ERROR "FORKGATE_BPF=ON, but ${name} cannot be built: ${missing}")
    endif()
    return()
  endif()

  forkgate_bpf_compile_command(${source} ${stem}.bpf.o compile)
  add_custom_command(OUTPUT ${dir}/${stem}.bpf.o
    COMMAND ${compile}
    COMMAND ${FORKGATE_BPF_STRIP} -g ${stem}.bpf.o
    DEPENDS ${source} ${bpf_DEPENDS}
    WORKING_DIRECTORY ${dir} COMMENT "BPF programs ${name}")
  add_custom_command(OUTPUT ${dir}/${stem}.skel.h
    COMMAND ${FORKGATE_BPFTOOL} gen skeleton ${stem}.bpf.o name ${name} > ${stem}.skel.h
    DEPENDS ${dir}/${stem}.bpf.o
    WORKING_DIRECTORY ${dir} COMMENT "libbpf skeleton ${name}")
  target_sources(${target} PRIVATE ${dir}/${stem}.skel.h)
  # The generated skeleton is not held to our warnings.
  target_include_directories(${target} SYSTEM PRIVATE ${dir})
  target_link_libraries(${target} PRIVATE PkgConfig::LIBBPF)
endfunction()
