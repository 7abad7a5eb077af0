# Runs the torvane program's server commands and the import of links of
# other kinds, where they end before the network: the command lines, the
# checks made here, and a profile whose tunnel is not up.
#   cmake -DTORVANE=<program> -DDATA=<tests/profile/data> -DWORK=<folder> -P server_commands.cmake
cmake_minimum_required(VERSION 3.25)

include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/TorvaneCliScript.cmake)

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(ENV{TORVANE_HOME} ${WORK}/store)

# "exit code|message on stderr (@ for ;)|arguments separated by ~", one case a line. With no
# saved profile, each command says so before anything else.
set(empty_store
  "1|нет сохранённых профилей|server~clients"
  "1|нет сохранённых профилей|server~invite"
  "1|нет сохранённых профилей|server~revoke~abcd"
)
set(command_lines
  "2||server"
  "2||server~clients~extra"
  "2||server~invite~--expires"
  "2||server~invite~--expires~x"
  "2||server~invite~--expires~-1"
  "2||server~invite~--name"
  "2||server~invite~--other"
  "2||server~revoke"
  "2||server~revoke~abcd~efgh"
  "2||server~rename~abcd"
  # refused here, before a request is made
  "1|срок приглашения: от 1 до 30 дней|server~invite~--expires~0"
  "1|срок приглашения: от 1 до 30 дней|server~invite~--expires~31"
  "1|неверное имя: не больше 160 байт, без управляющих символов|server~invite~--name~a\tb"
  "1|неверный номер: от 4 до 32 шестнадцатеричных цифр|server~revoke~abc"
  "1|неверный номер: от 4 до 32 шестнадцатеричных цифр|server~revoke~ABCD"
  "1|неверный номер: от 4 до 32 шестнадцатеричных цифр|server~rename~g123~x"
  "1|неверное имя: не больше 160 байт, без управляющих символов|server~rename~abcd~a\nb"
  # the profile's tunnel address (10.89.0.2) is not this machine's: nothing is sent
  "1|сервер не отвечает через туннель: сначала подключитесь с этим профилем|server~clients"
  "1|сервер не отвечает через туннель: сначала подключитесь с этим профилем|server~invite~--name~Маша~--expires~30"
  "1|сервер не отвечает через туннель: сначала подключитесь с этим профилем|server~revoke~abcd"
  "1|сервер не отвечает через туннель: сначала подключитесь с этим профилем|server~rename~abcd~Пётр"
  # links of other kinds
  "1|ссылка другого вида: эта версия Torvane её не знает@ обновите программу|import~ygg://v9/AAAA#BBBB"
  "1|неверный ключ ссылки|import~ygg://i1/AAAA#BBBB"
  "1|в ссылке нет ключа расшифровки|import~ygg://i1/AAAA"
  "1|это ссылка-приглашение, а не профиль@ импортируйте её|link~open~ygg://i1/AAAA#BBBB"
)

function(run_cases)
  foreach(c ${ARGN})
    string(REPLACE "|" ";" parts "${c}")
    list(POP_FRONT parts rc_want err_want)
    string(REPLACE "@" ";" err_want "${err_want}")
    string(REPLACE "~" ";" parts "${parts}")
    string(REPLACE "\\t" "\t" parts "${parts}")
    string(REPLACE "\\n" "\n" parts "${parts}")
    torvane(rc out err ${parts})
    expect("exit code of ${parts}" "${rc}" "${rc_want}")
    if(NOT rc_want EQUAL 2)
      expect("message of ${parts}" "${err}" "${err_want}")
    endif()
    expect("output of ${parts}" "${out}" "")
  endforeach()
endfunction()

run_cases(${empty_store})
torvane(rc link err link seal - INPUT ${DATA}/valid_profile.json)
expect("seal" "${rc}" 0)
torvane(rc out err import "${link}")
expect("import" "${rc}" 0)
run_cases(${command_lines})
# the store is as it was: nothing was added or removed
torvane(rc out err list)
expect("list after the cases" "${out}" "* 0	Дом	200:1234::1")
file(REMOVE_RECURSE ${WORK})
