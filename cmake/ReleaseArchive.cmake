# Builds the update archive (run with cmake -P): a zip laid out like the
# installation folder, which the launcher unpacks over it:
#   Kivandor, KivandorWebcamWorker, Launcher   the programs
#   assets/...                                 the pictures, sounds and labels
# Variables: PROGRAMS (the programs' paths), ASSETS_DIR, STAGE_DIR, ARCHIVE.
foreach(var PROGRAMS ASSETS_DIR STAGE_DIR ARCHIVE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "ReleaseArchive.cmake needs ${var}")
  endif()
endforeach()

# A fresh stage: nothing of an earlier archive's content is packed again.
file(REMOVE_RECURSE ${STAGE_DIR})
file(MAKE_DIRECTORY ${STAGE_DIR})
set(entries "")
foreach(program IN LISTS PROGRAMS)
  get_filename_component(name ${program} NAME)
  file(COPY ${program} DESTINATION ${STAGE_DIR})
  list(APPEND entries ${name})
endforeach()
file(COPY ${ASSETS_DIR} DESTINATION ${STAGE_DIR})
list(APPEND entries assets)

# Packed aside and renamed, so that the archive's name only ever holds a
# whole archive.
get_filename_component(archive_dir ${ARCHIVE} DIRECTORY)
file(MAKE_DIRECTORY ${archive_dir})
execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${ARCHIVE}.tmp --format=zip ${entries}
                WORKING_DIRECTORY ${STAGE_DIR} RESULT_VARIABLE tar_result)
if(NOT tar_result EQUAL 0)
  file(REMOVE ${ARCHIVE}.tmp)
  message(FATAL_ERROR "packing ${ARCHIVE} failed")
endif()
file(RENAME ${ARCHIVE}.tmp ${ARCHIVE})
