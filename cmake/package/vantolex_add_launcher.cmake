# vantolex_add_launcher(NAME TARGET tgt ...): a custom target NAME that packs the executable
# target tgt, the DLLs CMake knows it needs and the files given, into a Launcher, as a step of
# the build (docs/cmake.md has every argument). Included by vantolexConfig.cmake, which sets
# VANTOLEX_PACK and VANTOLEX_STUB.

set(_VANTOLEX_STAGE_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/vantolex_stage.cmake")

# Options that the function's own arguments set: PACK_OPTIONS may not give them again.
set(_VANTOLEX_OWN_OPTIONS --input-dir=INPUT_DIR --output=OUTPUT --depfile=- --icon=ICON
    --install-folder=INSTALL_FOLDER --file-version=FILE_VERSION --product-version=PRODUCT_VERSION
    --version-string=VERSION_STRINGS --quality=QUALITY --subsystem=SUBSYSTEM
    --exit-status=EXIT_STATUS --launcher-lines=LAUNCHER_LINES --keep-old-files=KEEP_OLD_FILES
    --payload=PAYLOAD --block-size=BLOCK_SIZE)

# Stops the configuration with the message (its arguments joined) about the call of
# vantolex_add_launcher(`name`).
function(_vantolex_refuse name)
  string(JOIN "" text ${ARGN})
  message(FATAL_ERROR "vantolex_add_launcher(${name}): ${text}")
endfunction()

# A version as the packer takes it, A.B.C.D with each part 0 to 65535, or a refusal naming `what`.
function(_vantolex_check_version name what value)
  if(NOT value MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)\\.([0-9]+)$")
    _vantolex_refuse(${name} "${what} ${value} is not four whole numbers A.B.C.D")
  endif()
  foreach(part IN ITEMS "${CMAKE_MATCH_1}" "${CMAKE_MATCH_2}" "${CMAKE_MATCH_3}" "${CMAKE_MATCH_4}")
    string(LENGTH "${part}" digits)
    if(digits GREATER 5 OR part GREATER 65535)
      _vantolex_refuse(${name} "${what} ${value}: ${part} is above 65535")
    endif()
  endforeach()
endfunction()

function(vantolex_add_launcher name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "ALL;LAUNCHER_LINES;KEEP_OLD_FILES"
    "TARGET;OUTPUT;INPUT_DIR;INSTALL_FOLDER;ICON;FILE_VERSION;PRODUCT_VERSION;QUALITY;SUBSYSTEM;EXIT_STATUS;PAYLOAD;BLOCK_SIZE"
    "FILES;DIRECTORIES;VERSION_STRINGS;PACK_OPTIONS")

  # Every wrong use stops here, at configure time, naming the argument.
  if(arg_UNPARSED_ARGUMENTS)
    list(GET arg_UNPARSED_ARGUMENTS 0 unknown)
    _vantolex_refuse(${name} "unknown argument ${unknown}")
  endif()
  if(arg_KEYWORDS_MISSING_VALUES)
    list(GET arg_KEYWORDS_MISSING_VALUES 0 keyword)
    _vantolex_refuse(${name} "${keyword} needs a value")
  endif()
  if(TARGET ${name})
    _vantolex_refuse(${name} "a target named ${name} exists already")
  endif()
  if(NOT DEFINED arg_TARGET)
    _vantolex_refuse(${name} "TARGET is required: the executable target to pack")
  endif()
  if(NOT TARGET ${arg_TARGET})
    _vantolex_refuse(${name} "TARGET ${arg_TARGET} is not a target (define it before this call)")
  endif()
  get_target_property(type ${arg_TARGET} TYPE)
  if(NOT type STREQUAL "EXECUTABLE")
    _vantolex_refuse(${name} "TARGET ${arg_TARGET} is a ${type}, not an executable")
  endif()
  if(NOT CMAKE_SYSTEM_NAME STREQUAL "Windows")
    _vantolex_refuse(${name} "TARGET ${arg_TARGET} is built for ${CMAKE_SYSTEM_NAME}, not Windows: "
                     "configure with a toolchain file for Windows (docs/cmake.md)")
  endif()
  foreach(what IN ITEMS FILE_VERSION PRODUCT_VERSION)
    if(DEFINED arg_${what})
      _vantolex_check_version(${name} ${what} "${arg_${what}}")
    endif()
  endforeach()
  # The project's version is the file version the Windows shell shows, unless one is given.
  if(NOT DEFINED arg_FILE_VERSION AND NOT "${PROJECT_VERSION}" STREQUAL "")
    string(REPLACE "." ";" parts "${PROJECT_VERSION}")
    list(LENGTH parts count)
    while(count LESS 4)
      list(APPEND parts 0)
      math(EXPR count "${count} + 1")
    endwhile()
    list(JOIN parts "." arg_FILE_VERSION)
    _vantolex_check_version(${name} "FILE_VERSION (from PROJECT_VERSION ${PROJECT_VERSION})"
                            "${arg_FILE_VERSION}")
  endif()
  foreach(entry IN LISTS arg_VERSION_STRINGS)
    if(NOT entry MATCHES "^[^=]+=")
      _vantolex_refuse(${name} "VERSION_STRINGS entry ${entry} is not Name=Value")
    endif()
  endforeach()
  if(DEFINED arg_QUALITY AND (NOT arg_QUALITY MATCHES "^[0-9]+$" OR arg_QUALITY GREATER 11))
    _vantolex_refuse(${name} "QUALITY ${arg_QUALITY} is not a whole number from 0 to 11")
  endif()
  if(DEFINED arg_SUBSYSTEM AND NOT arg_SUBSYSTEM MATCHES "^(console|windows)$")
    _vantolex_refuse(${name} "SUBSYSTEM ${arg_SUBSYSTEM} is neither console nor windows")
  endif()
  if(DEFINED arg_EXIT_STATUS AND NOT arg_EXIT_STATUS MATCHES "^(application|zero)$")
    _vantolex_refuse(${name} "EXIT_STATUS ${arg_EXIT_STATUS} is neither application nor zero")
  endif()
  if(DEFINED arg_PAYLOAD AND NOT arg_PAYLOAD MATCHES "^(solid|per-file)$")
    _vantolex_refuse(${name} "PAYLOAD ${arg_PAYLOAD} is neither solid nor per-file")
  endif()
  if(DEFINED arg_BLOCK_SIZE AND (NOT arg_BLOCK_SIZE MATCHES "^[0-9]+$" OR arg_BLOCK_SIZE LESS 1
                                 OR arg_BLOCK_SIZE GREATER 256))
    _vantolex_refuse(${name} "BLOCK_SIZE ${arg_BLOCK_SIZE} is not a whole number of MiB from 1 to 256")
  endif()
  if(DEFINED arg_ICON)
    get_filename_component(arg_ICON "${arg_ICON}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    if(NOT EXISTS "${arg_ICON}" OR IS_DIRECTORY "${arg_ICON}")
      _vantolex_refuse(${name} "ICON ${arg_ICON} is not a file")
    endif()
  endif()
  set(pack_option_names "")
  foreach(option IN LISTS arg_PACK_OPTIONS)
    string(REGEX REPLACE "=.*" "" option "${option}")
    list(APPEND pack_option_names "${option}")
    foreach(own IN LISTS _VANTOLEX_OWN_OPTIONS)
      string(REPLACE "=" ";" own "${own}")
      list(GET own 0 own_option)
      list(GET own 1 own_argument)
      if(option STREQUAL own_option)
        if(own_argument STREQUAL "-")
          _vantolex_refuse(${name} "PACK_OPTIONS ${option}: the function gives it itself")
        endif()
        _vantolex_refuse(${name} "PACK_OPTIONS ${option}: give it as ${own_argument}")
      endif()
    endforeach()
  endforeach()

  set(base "${CMAKE_CURRENT_BINARY_DIR}/vantolex-${name}")
  if(DEFINED arg_OUTPUT)
    get_filename_component(output "${arg_OUTPUT}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")
  else()
    set(output "${CMAKE_CURRENT_BINARY_DIR}/${name}.exe")
  endif()
  set(depfile "${base}/launcher.d")
  file(MAKE_DIRECTORY "${base}")

  set(options "")
  if(DEFINED arg_ICON)
    list(APPEND options --icon "${arg_ICON}")
  endif()
  foreach(pair IN ITEMS INSTALL_FOLDER=--install-folder FILE_VERSION=--file-version
                        PRODUCT_VERSION=--product-version QUALITY=--quality
                        SUBSYSTEM=--subsystem EXIT_STATUS=--exit-status PAYLOAD=--payload
                        BLOCK_SIZE=--block-size)
    string(REPLACE "=" ";" pair "${pair}")
    list(GET pair 0 argument)
    list(GET pair 1 option)
    if(DEFINED arg_${argument})
      list(APPEND options ${option} "${arg_${argument}}")
    endif()
  endforeach()
  foreach(entry IN LISTS arg_VERSION_STRINGS)
    list(APPEND options --version-string "${entry}")
  endforeach()
  if(arg_LAUNCHER_LINES)
    list(APPEND options --launcher-lines)
  endif()
  if(arg_KEEP_OLD_FILES)
    list(APPEND options --keep-old-files)
  endif()
  if(NOT "--stub" IN_LIST pack_option_names)
    list(APPEND options --stub "${VANTOLEX_STUB}")
  endif()
  list(APPEND options ${arg_PACK_OPTIONS})

  if(DEFINED arg_INPUT_DIR)
    if(DEFINED arg_FILES OR DEFINED arg_DIRECTORIES)
      _vantolex_refuse(${name} "INPUT_DIR packs its folder as it is; FILES and DIRECTORIES go "
                       "into a staging folder instead, not with it")
    endif()
    get_filename_component(input "${arg_INPUT_DIR}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")
    # A build folder holds CMake's own files: never a payload.
    foreach(build_folder IN ITEMS "${CMAKE_BINARY_DIR}" "${CMAKE_CURRENT_BINARY_DIR}")
      cmake_path(IS_PREFIX input "${build_folder}" NORMALIZE holds_build)
      if(holds_build)
        _vantolex_refuse(${name} "INPUT_DIR ${input} holds the build folder ${build_folder}, "
                         "and with it CMake's own files; give an install tree or a folder of its own")
      endif()
    endforeach()
    # The main executable is tgt's file where it lies inside the folder, else its name at the
    # folder's top; PACK_OPTIONS --exe REL names another.
    if(NOT "--exe" IN_LIST pack_option_names)
      set(target_file "$<TARGET_FILE:${arg_TARGET}>")
      list(APPEND options --exe "$<IF:$<PATH:IS_PREFIX,NORMALIZE,${input},${target_file}>,$<PATH:RELATIVE_PATH,${target_file},${input}>,$<TARGET_FILE_NAME:${arg_TARGET}>>")
    endif()
    set(stage_depends "")
  else()
    if("--exe" IN_LIST pack_option_names)
      _vantolex_refuse(${name} "PACK_OPTIONS --exe: the main executable is TARGET's file")
    endif()
    set(input "${base}/payload")
    set(stamp "${base}/payload.stamp")
    # What goes into the staging folder: every FILES entry at its top under its own name, every
    # DIRECTORIES entry as a folder of its name. Two that would land on one name (letter case
    # aside, as Windows compares names) are refused here; tgt's file and its DLLs, known only
    # when the build is generated, are checked by the staging step.
    set(staged_files "")
    set(staged_dirs "")
    set(seen "")
    foreach(kind IN ITEMS FILES DIRECTORIES)
      foreach(entry IN LISTS arg_${kind})
        get_filename_component(path "${entry}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
        get_source_file_property(generated "${path}" GENERATED)
        if(kind STREQUAL "FILES")
          if(IS_DIRECTORY "${path}")
            _vantolex_refuse(${name} "FILES entry ${entry} is a folder: give it as DIRECTORIES")
          elseif(NOT EXISTS "${path}" AND NOT generated)
            _vantolex_refuse(${name} "FILES entry ${entry} does not exist (${path})")
          endif()
          list(APPEND staged_files "${path}")
        else()
          if(NOT IS_DIRECTORY "${path}")
            _vantolex_refuse(${name} "DIRECTORIES entry ${entry} is not a folder (${path})")
          endif()
          list(APPEND staged_dirs "${path}")
        endif()
        get_filename_component(landing "${path}" NAME)
        string(TOLOWER "${landing}" key)
        if(key IN_LIST seen)
          _vantolex_refuse(${name} "${kind} entry ${entry} lands on ${landing} in the staging "
                           "folder, as an entry before it does")
        endif()
        list(APPEND seen "${key}")
      endforeach()
    endforeach()
    set(list_file "${base}/stage-$<CONFIG>.cmake")
    set(files "[==[$<TARGET_FILE:${arg_TARGET}>]==] [==[$<JOIN:$<TARGET_RUNTIME_DLLS:${arg_TARGET}>,]==] [==[>]==]")
    foreach(path IN LISTS staged_files)
      string(APPEND files " [==[${path}]==]")
    endforeach()
    set(dirs "")
    foreach(path IN LISTS staged_dirs)
      string(APPEND dirs " [==[${path}]==]")
    endforeach()
    file(GENERATE OUTPUT "${list_file}" CONTENT
"# What the staging step of vantolex_add_launcher(${name}) puts into its folder.
set(VANTOLEX_STAGE_DIR [==[${input}]==])
set(VANTOLEX_STAGE_STAMP [==[${stamp}]==])
set(VANTOLEX_STAGE_FILES ${files})
set(VANTOLEX_STAGE_DIRS ${dirs})
")
    # It runs at every build (it depends on stage.always, which is never made), copies what is
    # new or changed and removes what is no longer wanted, and touches the stamp only then: the
    # pack below runs again when the stamp is newer than the Launcher, and otherwise not, since
    # Ninja and make look at the stamp's time again after the step.
    add_custom_command(OUTPUT "${base}/stage.always" COMMAND "${CMAKE_COMMAND}" -E true VERBATIM)
    set_source_files_properties("${base}/stage.always" PROPERTIES SYMBOLIC TRUE)
    add_custom_command(OUTPUT "${stamp}"
      COMMAND "${CMAKE_COMMAND}" "-DVANTOLEX_STAGE_LIST=${list_file}" -P "${_VANTOLEX_STAGE_SCRIPT}"
      DEPENDS "${base}/stage.always" ${arg_TARGET} "${_VANTOLEX_STAGE_SCRIPT}" ${staged_files}
      COMMENT "Staging the files of ${name}"
      VERBATIM)
    set(stage_depends "${stamp}")
    list(APPEND options --exe "$<TARGET_FILE_NAME:${arg_TARGET}>")
  endif()

  # The files the pack read come back in its depfile, so that a change to any of them, deep in a
  # folder too, packs again; the packer's messages and status are the step's.
  # Ninja reads the depfile as the packer writes it, run from the top of the build folder so that
  # the output is named as Ninja names it: CMake's rewrite of a depfile for Ninja (CMP0116's NEW
  # behaviour) leaves '#' and '$' in names unescaped, which Ninja then takes for other names, and
  # a payload file named so would pack again at every build. Other generators read it themselves.
  cmake_policy(PUSH)
  set(workdir "${CMAKE_CURRENT_BINARY_DIR}")
  set(output_given "${output}")
  if(CMAKE_GENERATOR MATCHES "Ninja")
    cmake_policy(SET CMP0116 OLD)
    set(workdir "${CMAKE_BINARY_DIR}")
    cmake_path(IS_PREFIX workdir "${output}" NORMALIZE inside)
    if(inside)
      file(RELATIVE_PATH output_given "${workdir}" "${output}")
    endif()
  endif()
  add_custom_command(OUTPUT "${output}"
    COMMAND "${VANTOLEX_PACK}" pack --input-dir "${input}" --output "${output_given}"
            --depfile "${depfile}" ${options}
    WORKING_DIRECTORY "${workdir}"
    DEPENDS ${arg_TARGET} ${stage_depends} "${VANTOLEX_PACK}"
    DEPFILE "${depfile}"
    COMMENT "Packing ${name}: ${output}"
    VERBATIM)
  cmake_policy(POP)
  set(all "")
  if(arg_ALL)
    set(all ALL)
  endif()
  add_custom_target(${name} ${all} DEPENDS "${output}")
  set_target_properties(${name} PROPERTIES VANTOLEX_OUTPUT "${output}")
endfunction()
