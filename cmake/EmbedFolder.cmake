# cmake -DFOLDER=<dir> -DFUNCTION=<name> -DOUT=<file.cpp> -P EmbedFolder.cmake
# Writes the embedding source of kv_embed_files for every file under FOLDER
# as it is now (build time), with each file's digest in a comment so that a
# changed file always changes the source and the embedded bytes are rebuilt.
include(${CMAKE_CURRENT_LIST_DIR}/Embed.cmake)

file(GLOB_RECURSE files LIST_DIRECTORIES false ${FOLDER}/*)
list(FILTER files EXCLUDE REGEX "/\\.[^/]*$")
list(SORT files)
kv_embedded_source(code ${FUNCTION} ${FOLDER} ${files})
set(digests "")
foreach(file IN LISTS files)
  file(SHA256 ${file} digest)
  file(RELATIVE_PATH rel ${FOLDER} ${file})
  string(APPEND digests "// ${rel} ${digest}\n")
endforeach()
file(WRITE ${OUT} "${digests}${code}")
