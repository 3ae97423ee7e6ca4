# Builds the printing tools archive (run with cmake -P):
#   ghostscript/bin/gs   runs the system's Ghostscript (Debian's ghostscript package)
#   playwright/          the renderer (render.mjs and its modules) with its locked playwright-core
#   versions.json        the tools' version
# Variables: SOURCE_DIR (the renderer folder), STAGE_DIR, ARCHIVE, VERSION.
foreach(var SOURCE_DIR STAGE_DIR ARCHIVE VERSION)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "PrintToolsArchive.cmake needs ${var}")
  endif()
endforeach()

file(REMOVE_RECURSE ${STAGE_DIR})
file(MAKE_DIRECTORY ${STAGE_DIR}/ghostscript/bin ${STAGE_DIR}/playwright)

file(WRITE ${STAGE_DIR}/gs.tmp "#!/bin/sh\nexec /usr/bin/gs \"$@\"\n")
file(COPY_FILE ${STAGE_DIR}/gs.tmp ${STAGE_DIR}/ghostscript/bin/gs)
file(REMOVE ${STAGE_DIR}/gs.tmp)
file(CHMOD ${STAGE_DIR}/ghostscript/bin/gs PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
     GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

file(GLOB renderer_scripts ${SOURCE_DIR}/*.mjs)
file(COPY ${SOURCE_DIR}/package.json ${SOURCE_DIR}/package-lock.json ${renderer_scripts}
     DESTINATION ${STAGE_DIR}/playwright)
# No node_modules/.bin links: the installer refuses archives with links, and
# the renderer loads the driver by its package name.
execute_process(COMMAND npm ci --omit=dev --ignore-scripts --no-bin-links --no-audit --no-fund --loglevel=error
                WORKING_DIRECTORY ${STAGE_DIR}/playwright RESULT_VARIABLE npm_result)
if(NOT npm_result EQUAL 0)
  message(FATAL_ERROR "npm ci failed in ${STAGE_DIR}/playwright")
endif()

file(WRITE ${STAGE_DIR}/versions.json "{\"version\":\"${VERSION}\"}")

execute_process(COMMAND ${CMAKE_COMMAND} -E tar czf ${ARCHIVE} ghostscript playwright versions.json
                WORKING_DIRECTORY ${STAGE_DIR} RESULT_VARIABLE tar_result)
if(NOT tar_result EQUAL 0)
  message(FATAL_ERROR "packing ${ARCHIVE} failed")
endif()
