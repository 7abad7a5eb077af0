# Steps for the test scripts (cmake -P) that run the torvane program, built
# natively or run through an emulator. The including script is given
#   -DTORVANE=<program> [-DEMULATOR=<wine>]
include_guard(GLOBAL)

# torvane(<rc> <stdout> <stderr> [INPUT <file>] <args>...)
#   Runs the program with <args> (standard input from <file> if given).
#   <stdout> loses carriage returns and trailing newlines, nothing else (so
#   lines that start with spaces keep them); <stderr> is only the last line,
#   trimmed: an emulator may print its own notes first.
function(torvane out_rc out_stdout out_stderr)
  cmake_parse_arguments(R "" "INPUT" "" ${ARGN})
  set(input_args)
  if(R_INPUT)
    set(input_args INPUT_FILE ${R_INPUT})
  endif()
  execute_process(COMMAND ${EMULATOR} ${TORVANE} ${R_UNPARSED_ARGUMENTS}
                  ${input_args}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE so ERROR_VARIABLE se)
  string(REPLACE "\r" "" so "${so}")
  string(REGEX REPLACE "\n+$" "" so "${so}")
  string(STRIP "${se}" se)
  string(REGEX REPLACE "^.*\n" "" se "${se}")
  string(STRIP "${se}" se)
  set(${out_rc} "${rc}" PARENT_SCOPE)
  set(${out_stdout} "${so}" PARENT_SCOPE)
  set(${out_stderr} "${se}" PARENT_SCOPE)
endfunction()

# expect(<what> <got> <want>): the script fails, saying what differs, unless
# the two are the same string.
function(expect what got want)
  if(NOT "${got}" STREQUAL "${want}")
    message(FATAL_ERROR "${what}: got [${got}], want [${want}]")
  endif()
endfunction()
