# What the two Windows programs take from their surroundings at start.
#   cmake -DOBJDUMP=<objdump> -DEMULATOR=<wine> -DCLI=<torvane-cli.exe> -DGUI=<Torvane.exe>
#         -DMARKER_DLL=<marker.dll> -DWORK=<scratch folder> -P start_test.cmake
#
# 1. Their load-time imports are KnownDLLs only: Windows maps those from
#    System32 whatever lies beside the executable, while any other DLL named
#    in the import table is looked up in the executable's folder first.
# 2. Both carry a manifest for Windows 10 (without one Windows runs a program
#    with the behaviour of older systems) with their execution level, and a
#    version record; both were built with stack canaries and the checked
#    memory and string functions (libssp's messages are in the program).
# 3. OPENSSL_CONF naming a configuration is ignored: neither a provider or
#    engine it names is loaded (the marker DLL, whose loading leaves a file
#    behind), nor its algorithm properties taken (a FIPS provider asked for,
#    which this program does not have: read, it would make keygen fail).
cmake_minimum_required(VERSION 3.25)

# Windows 10's HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\KnownDLLs
# holds these among others (the rest are not imported here); msvcrt, the C
# runtime MinGW links against, is one of them.
set(known advapi32 gdi32 kernel32 msvcrt ole32 oleaut32 shell32 user32 ws2_32 comdlg32 imm32 shlwapi rpcrt4
    sechost setupapi nsi psapi)
foreach(exe ${CLI} ${GUI})
  execute_process(COMMAND ${OBJDUMP} -p ${exe} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} -p ${exe} failed")
  endif()
  string(REGEX MATCHALL "DLL Name: [^\r\n]+" names "${dump}")
  list(LENGTH names count)
  if(count EQUAL 0)
    message(FATAL_ERROR "${exe}: no imports found")
  endif()
  foreach(n IN LISTS names)
    string(REGEX REPLACE "DLL Name: " "" dll "${n}")
    string(TOLOWER "${dll}" dll)
    string(REGEX REPLACE "\\.dll$" "" dll "${dll}")
    if(NOT dll IN_LIST known)
      message(FATAL_ERROR "${exe} imports ${dll}.dll at load time, which is not a KnownDLL")
    endif()
  endforeach()
endforeach()

foreach(pair "${CLI}|asInvoker" "${GUI}|requireAdministrator")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 exe)
  list(GET pair 1 level)
  file(STRINGS ${exe} manifest REGEX "supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"")
  file(STRINGS ${exe} execution REGEX "requestedExecutionLevel level=\"${level}\"")
  if(NOT manifest OR NOT execution)
    message(FATAL_ERROR "${exe}: no manifest for Windows 10 asking for ${level}")
  endif()
  file(STRINGS ${exe} version ENCODING UTF-16LE REGEX "FileDescription")
  if(NOT version)
    message(FATAL_ERROR "${exe}: no version record")
  endif()
  file(STRINGS ${exe} canary REGEX "stack smashing detected")
  file(STRINGS ${exe} fortified REGEX "buffer overflow detected")
  if(NOT canary OR NOT fortified)
    message(FATAL_ERROR "${exe}: built without the stack protector or the checked string functions")
  endif()
endforeach()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/home)
set(marker ${WORK}/loaded.txt)
# Two configurations: one that loads the marker DLL as a provider and as an
# engine (stopped both by the program skipping the file and by a library
# that cannot load modules at all), and one that only asks every fetch for
# a FIPS provider (stopped by the program skipping the file alone).
file(WRITE ${WORK}/modules.cnf "openssl_conf = openssl_init

[openssl_init]
providers = provider_sect
engines = engine_sect

[provider_sect]
default = default_sect
marker = marker_sect

[default_sect]
activate = 1

[marker_sect]
module = Z:${MARKER_DLL}
activate = 1

[engine_sect]
marker = marker_engine

[marker_engine]
dynamic_path = Z:${MARKER_DLL}
init = 1
")
file(WRITE ${WORK}/fips.cnf "openssl_conf = openssl_init

[openssl_init]
alg_section = evp_properties

[evp_properties]
default_properties = fips=yes
")
set(ENV{TORVANE_TEST_MARKER} "Z:${marker}")
set(ENV{TORVANE_HOME} "Z:${WORK}/home")
foreach(conf modules fips)
  set(ENV{OPENSSL_CONF} "Z:${WORK}/${conf}.cnf")
  foreach(args "keygen" "list")
    separate_arguments(argv UNIX_COMMAND "${args}")
    execute_process(COMMAND ${EMULATOR} ${CLI} ${argv} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "torvane-cli ${args} with OPENSSL_CONF naming ${conf}.cnf: exit ${rc}: ${err}")
    endif()
    if(args STREQUAL "keygen" AND NOT out MATCHES "public_key=")
      message(FATAL_ERROR "torvane-cli keygen printed no key")
    endif()
    if(EXISTS ${marker})
      message(FATAL_ERROR "torvane-cli ${args} loaded the DLL that OPENSSL_CONF named")
    endif()
  endforeach()
endforeach()
