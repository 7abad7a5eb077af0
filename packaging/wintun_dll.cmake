# Takes Wintun's amd64 wintun.dll and its licence out of the release archive,
# after checking the archive's SHA-256; nothing of an archive that fails the
# check is opened. Writes OUT/wintun.dll, OUT/wintun-LICENSE.txt and a copy of
# the archive as OUT/wintun-0.14.1.zip (the program's own check of the copy
# beside it).
#
#   cmake -DARCHIVE=wintun-0.14.1.zip -DDIGEST=<64 hex digits> -DOUT=dir -P wintun_dll.cmake
foreach(v ARCHIVE DIGEST OUT)
  if(NOT DEFINED ${v} OR "${${v}}" STREQUAL "")
    message(FATAL_ERROR "wintun_dll.cmake: ${v} is not set")
  endif()
endforeach()
file(SHA256 "${ARCHIVE}" got)
if(NOT got STREQUAL DIGEST)
  message(FATAL_ERROR "${ARCHIVE}: SHA-256 ${got}, expected ${DIGEST}: not the Wintun 0.14.1 release archive; "
                      "nothing of it is shipped")
endif()
set(unpacked "${OUT}/unpacked")
file(REMOVE_RECURSE "${unpacked}")
file(ARCHIVE_EXTRACT INPUT "${ARCHIVE}" DESTINATION "${unpacked}"
     PATTERNS "wintun/bin/amd64/wintun.dll" "wintun/LICENSE.txt")
foreach(entry wintun/bin/amd64/wintun.dll wintun/LICENSE.txt)
  set(size 0)
  if(EXISTS "${unpacked}/${entry}")
    file(SIZE "${unpacked}/${entry}" size)
  endif()
  if(size EQUAL 0)
    message(FATAL_ERROR "${ARCHIVE}: no ${entry} in the archive")
  endif()
endforeach()
file(COPY_FILE "${unpacked}/wintun/bin/amd64/wintun.dll" "${OUT}/wintun.dll")
file(COPY_FILE "${unpacked}/wintun/LICENSE.txt" "${OUT}/wintun-LICENSE.txt")
file(COPY_FILE "${ARCHIVE}" "${OUT}/wintun-0.14.1.zip")
file(REMOVE_RECURSE "${unpacked}")
