# Runs the torvane program: seal a profile, open the link, compare; then the
# failure paths' exit codes and messages.
#   cmake -DTORVANE=<program> [-DEMULATOR=<wine>] -DDATA=<dir> -P cli_roundtrip.cmake
cmake_minimum_required(VERSION 3.25)

include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/TorvaneCliScript.cmake)

file(READ ${DATA}/valid_profile.json profile_json)
string(STRIP "${profile_json}" profile_json)

torvane(rc link err link seal - INPUT ${DATA}/valid_profile.json)
expect("seal exit code" "${rc}" 0)
if(NOT link MATCHES "^ygg://v1/[A-Za-z0-9_-]+#[A-Za-z0-9_-]+$")
  message(FATAL_ERROR "seal printed no link: [${link}] [${err}]")
endif()

torvane(rc out err link open "${link}")
expect("open exit code" "${rc}" 0)
expect("opened profile" "${out}" "${profile_json}")

torvane(rc out err profile check - INPUT ${DATA}/valid_profile.json)
expect("check exit code" "${rc}" 0)
expect("check output" "${out}" "ok")

# A changed key byte: the link no longer authenticates.
string(REGEX REPLACE "#A" "#B" altered "${link}")
if(altered STREQUAL link)
  string(REGEX REPLACE "#." "#A" altered "${link}")
endif()
torvane(rc out err link open "${altered}")
expect("altered link exit code" "${rc}" 1)
expect("altered link message" "${err}" "проверка подлинности профиля не пройдена")
expect("altered link output" "${out}" "")

torvane(rc out err link open "https://example.invalid/")
expect("foreign link exit code" "${rc}" 1)
expect("foreign link message" "${err}" "неверная ссылка ygg://v1/")

torvane(rc out err link open)
expect("missing argument exit code" "${rc}" 2)

# Where a file is expected: a share link is refused without being repeated
# (it carries its key), a folder is refused, and input past 1 MiB is refused
# before it is read whole.
torvane(rc out err profile check "${link}")
expect("link as file exit code" "${rc}" 1)
expect("link as file message" "${err}" "ожидался файл, а не ссылка")
torvane(rc out err link seal "${DATA}")
expect("folder as file exit code" "${rc}" 1)
expect("folder as file message" "${err}" "не удалось открыть файл: ${DATA}")
string(REPEAT " " 1048577 big)
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/cli_big_input.txt "${big}")
foreach(args "profile;check;${CMAKE_CURRENT_BINARY_DIR}/cli_big_input.txt" "link;open;-")
  torvane(rc out err ${args} INPUT ${CMAKE_CURRENT_BINARY_DIR}/cli_big_input.txt)
  expect("oversized input exit code (${args})" "${rc}" 1)
  expect("oversized input message (${args})" "${err}" "входные данные слишком большие")
endforeach()
file(REMOVE ${CMAKE_CURRENT_BINARY_DIR}/cli_big_input.txt)

torvane(rc out err keygen)
expect("keygen exit code" "${rc}" 0)
if(NOT out MATCHES "^private_key=[A-Za-z0-9+/]+=\r?\npublic_key=[A-Za-z0-9+/]+=$")
  message(FATAL_ERROR "keygen output malformed")
endif()
