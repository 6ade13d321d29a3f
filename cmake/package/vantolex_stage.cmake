# The staging step of vantolex_add_launcher(), run at build time as
#   cmake -DVANTOLEX_STAGE_LIST=FILE -P vantolex_stage.cmake
# FILE (written when the build is generated) sets VANTOLEX_STAGE_DIR, the staging folder;
# VANTOLEX_STAGE_FILES, the files for its top (the executable, its DLLs, FILES);
# VANTOLEX_STAGE_DIRS, the folders to copy into it under their names; and VANTOLEX_STAGE_STAMP.
#
# Afterwards the folder holds exactly those, nothing else, so that what was left from an earlier
# build (a file since removed from a folder or from FILES) is never packed. A file is copied when
# it is new, its size differs or it is newer than its copy (its content, through a symbolic link
# too); the stamp is touched only when something was copied or removed, so a build with nothing
# changed leaves it, and with it the Launcher, alone.
cmake_minimum_required(VERSION 3.24)
include("${VANTOLEX_STAGE_LIST}")

set(stage "${VANTOLEX_STAGE_DIR}")
set(changed FALSE)
set(wanted "")       # relative paths in the staging folder
set(wanted_keys "")  # the same, lower-cased: Windows takes names that differ in case as one
set(sources "")      # where each came from, in the same order

macro(want source relative)
  string(TOLOWER "${relative}" key)
  list(FIND wanted_keys "${key}" at)
  if(NOT at EQUAL -1)
    list(GET sources ${at} earlier)
    message(FATAL_ERROR "vantolex: ${source} and ${earlier} would both be ${relative} in the "
                        "staging folder ${stage}")
  endif()
  list(APPEND wanted "${relative}")
  list(APPEND wanted_keys "${key}")
  list(APPEND sources "${source}")
endmacro()

foreach(file IN LISTS VANTOLEX_STAGE_FILES)
  if(NOT file STREQUAL "")
    get_filename_component(name "${file}" NAME)
    want("${file}" "${name}")
  endif()
endforeach()
foreach(folder IN LISTS VANTOLEX_STAGE_DIRS)
  if(NOT IS_DIRECTORY "${folder}")
    message(FATAL_ERROR "vantolex: ${folder}: the folder is gone")
  endif()
  get_filename_component(name "${folder}" NAME)
  file(GLOB_RECURSE inside RELATIVE "${folder}" FOLLOW_SYMLINKS LIST_DIRECTORIES false "${folder}/*")
  list(SORT inside)
  foreach(relative IN LISTS inside)
    want("${folder}/${relative}" "${name}/${relative}")
  endforeach()
endforeach()

list(LENGTH wanted count)
if(count GREATER 0)
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    list(GET wanted ${i} relative)
    list(GET sources ${i} source)
    set(copy "${stage}/${relative}")
    if(NOT EXISTS "${source}")
      message(FATAL_ERROR "vantolex: ${source}: no such file")
    endif()
    set(fresh FALSE)
    if(EXISTS "${copy}" AND NOT IS_DIRECTORY "${copy}")
      file(SIZE "${source}" source_size)
      file(SIZE "${copy}" copy_size)
      # IS_NEWER_THAN is also true for equal times: the source is strictly newer only when the
      # copy is not newer than it.
      if(source_size EQUAL copy_size AND "${copy}" IS_NEWER_THAN "${source}")
        set(fresh TRUE)
      endif()
    endif()
    if(NOT fresh)
      if(IS_DIRECTORY "${copy}")
        file(REMOVE_RECURSE "${copy}")
      endif()
      get_filename_component(parent "${copy}" DIRECTORY)
      file(MAKE_DIRECTORY "${parent}")
      file(COPY_FILE "${source}" "${copy}")
      set(changed TRUE)
    endif()
  endforeach()
endif()

# Whatever else is there goes: files first, then folders that hold nothing wanted.
file(GLOB_RECURSE present RELATIVE "${stage}" LIST_DIRECTORIES true "${stage}/*")
list(SORT present ORDER DESCENDING)
foreach(relative IN LISTS present)
  set(path "${stage}/${relative}")
  if(relative IN_LIST wanted)
    continue()
  endif()
  if(IS_DIRECTORY "${path}" AND NOT IS_SYMLINK "${path}")
    set(needed FALSE)
    foreach(w IN LISTS wanted)
      string(FIND "${w}" "${relative}/" prefix_at)
      if(prefix_at EQUAL 0)
        set(needed TRUE)
        break()
      endif()
    endforeach()
    if(needed)
      continue()
    endif()
  endif()
  file(REMOVE_RECURSE "${path}")
  set(changed TRUE)
endforeach()

if(changed OR NOT EXISTS "${VANTOLEX_STAGE_STAMP}")
  file(TOUCH "${VANTOLEX_STAGE_STAMP}")
endif()
