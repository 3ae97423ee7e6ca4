# kv_web_bundle(<target> <function>)
# Builds the web interface (web/build.mjs, esbuild) into <build>/web/dist and
# embeds that folder into <target> as <function>(), like kv_embed_files. The
# bundle is rebuilt when a source, the build script or the package lock
# changes; the same sources give the same bytes.
find_program(NODE_PROGRAM node REQUIRED)

function(kv_web_bundle target function)
  set(web_dir ${CMAKE_SOURCE_DIR}/web)
  set(dist ${CMAKE_BINARY_DIR}/web/dist)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded_${function}.cpp)
  file(GLOB_RECURSE web_sources CONFIGURE_DEPENDS ${web_dir}/src/* ${web_dir}/public/*)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${NODE_PROGRAM} ${web_dir}/build.mjs --out ${dist}
    COMMAND ${CMAKE_COMMAND} -DFOLDER=${dist} -DFUNCTION=${function} -DOUT=${out}
            -P ${CMAKE_SOURCE_DIR}/cmake/EmbedFolder.cmake
    DEPENDS ${web_sources} ${web_dir}/build.mjs ${web_dir}/package-lock.json ${CMAKE_SOURCE_DIR}/cmake/EmbedFolder.cmake
            ${CMAKE_SOURCE_DIR}/cmake/Embed.cmake
    COMMENT "Building the web interface"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
