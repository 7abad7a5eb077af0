# Runs the torvane program against a store in a scratch folder (TORVANE_HOME):
# import survives the process, list/select/remove/export behave, and damaged
# files are reported and left as they were.
#   cmake -DTORVANE=<program> [-DEMULATOR=<wine>] -DPROFILE=<profile.json> -DHOME_DIR=<dir> -P cli_store.cmake
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE ${HOME_DIR})
set(ENV{TORVANE_HOME} ${HOME_DIR})

include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/TorvaneCliScript.cmake)

function(seal json out_link)
  file(WRITE ${HOME_DIR}-input.json "${json}")
  torvane(rc link err link seal - INPUT ${HOME_DIR}-input.json)
  file(REMOVE ${HOME_DIR}-input.json)
  expect("seal" "${rc}" 0)
  set(${out_link} "${link}" PARENT_SCOPE)
endfunction()

file(READ ${PROFILE} first)
string(STRIP "${first}" first)
string(REPLACE "00112233445566778899aabbccddeeff" "ffeeddccbbaa99887766554433221100" second "${first}")
string(REPLACE "\"name\":\"Дом\"" "\"name\":\"Work\"" second "${second}")
seal("${first}" link1)
seal("${second}" link2)

torvane(rc out err list)
expect("empty list" "${rc}|${out}" "0|")

torvane(rc out err import "${link1}")
expect("import" "${rc}" 0)
torvane(rc out err import "${link2}")
expect("second import" "${rc}" 0)
torvane(rc out err list)
expect("list after imports" "${out}" "  0\tДом\t200:1234::1\n* 1\tWork\t200:1234::1")
if(out MATCHES "private|dwdtCnMY|AQIDBAUG")
  message(FATAL_ERROR "list printed a key")
endif()

# Importing the same profile again replaces it in place and selects it.
torvane(rc out err import "${link1}")
torvane(rc out err list)
expect("list after re-import" "${out}" "* 0\tДом\t200:1234::1\n  1\tWork\t200:1234::1")

torvane(rc out err select 1)
expect("select" "${rc}" 0)
torvane(rc exported err export)
expect("export selected" "${rc}" 0)
torvane(rc out err link open "${exported}")
expect("exported link opens to the second profile" "${out}" "${second}")
torvane(rc exported err export 0)
torvane(rc out err link open "${exported}")
expect("export 0" "${out}" "${first}")

torvane(rc out err export 2)
expect("export out of range" "${rc}|${err}" "1|нет профиля с номером 2")
torvane(rc out err select 5)
expect("select out of range" "${rc}|${err}" "1|нет профиля с номером 5")
torvane(rc out err remove x)
expect("remove with a bad number" "${rc}" 2)
torvane(rc out err import "ygg://v1/abc")
expect("import a broken link" "${rc}|${err}" "1|в ссылке нет ключа расшифровки")

torvane(rc out err remove 0)
expect("remove" "${rc}" 0)
torvane(rc out err list)
expect("list after remove" "${out}" "* 0\tWork\t200:1234::1")

# A name from someone else's link cannot drive the terminal: ESC, a C1 CSI,
# a bidi override and a tab are shown as '?'.
string(REPLACE "00112233445566778899aabbccddeeff" "0123456789abcdef0123456789abcdef" third "${first}")
string(REPLACE "\"name\":\"Дом\"" "\"name\":\"X\\u001b[2J\\u009b1A\\u202eY\\tZ\"" third "${third}")
seal("${third}" link3)
torvane(rc out err import "${link3}")
torvane(rc out err list)
expect("list of a name with control characters" "${out}" "  0\tWork\t200:1234::1\n* 1\tX?[2J?1A?Y?Z\t200:1234::1")
torvane(rc out err remove 1)

# Damaged files: reported, never rewritten.
file(READ ${HOME_DIR}/profiles.dat good HEX)
foreach(content "" "garbage")
  file(WRITE ${HOME_DIR}/profiles.dat "${content}")
  torvane(rc out err list)
  expect("list of a damaged file [${content}]" "${rc}" 1)
  if(NOT err MATCHES "^Не удалось открыть профили: ")
    message(FATAL_ERROR "damaged file message: [${err}]")
  endif()
  torvane(rc out err import "${link1}")
  expect("import over a damaged file" "${rc}" 1)
  if(NOT err MATCHES "^Не удалось открыть профили: ")
    message(FATAL_ERROR "import over a damaged file: [${err}]")
  endif()
  file(READ ${HOME_DIR}/profiles.dat now)
  expect("damaged file untouched" "${now}" "${content}")
endforeach()

# A store that loads but cannot be written (on Linux the key beside it is a
# folder, so nothing can seal it) is reported as a failed save.
if(NOT EMULATOR)
  file(REMOVE_RECURSE ${HOME_DIR})
  file(MAKE_DIRECTORY ${HOME_DIR}/profiles.key)
  torvane(rc out err import "${link1}")
  expect("import into a store that cannot be saved" "${rc}" 1)
  if(NOT err MATCHES "^Не удалось сохранить настройки: ")
    message(FATAL_ERROR "failed save message: [${err}]")
  endif()
endif()
file(REMOVE_RECURSE ${HOME_DIR})
