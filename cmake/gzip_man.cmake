# CPack runs this on the staged tree before it packs: the man pages go into
# the packages gzipped, as Debian has them.
find_program(GZIP gzip REQUIRED)
file(GLOB_RECURSE files "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
foreach(f ${files})
  if(f MATCHES "/man/man[1-9]/[^/]+\\.[1-9]$")
    execute_process(COMMAND ${GZIP} -9nf "${f}" COMMAND_ERROR_IS_FATAL ANY)
  endif()
endforeach()
