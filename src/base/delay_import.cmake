# cmake -DNM=... -DDLLTOOL=... -DIMPORT_LIB=... -DDLL=... -DOUT=... -P delay_import.cmake
#
# Makes a delay-load import library for DLL out of its ordinary MinGW import
# library: every function it names is bound on its first call instead of when
# the program starts. The program then finds the DLL through its own DLL
# search path (System32 only, set first thing in main) and never looks
# beside the executable for it.
execute_process(COMMAND ${NM} ${IMPORT_LIB} OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} ${IMPORT_LIB} failed")
endif()
string(REGEX MATCHALL "[0-9a-fA-F]+ I __imp_[A-Za-z0-9_@]+" entries "${symbols}")
set(names)
foreach(e IN LISTS entries)
  string(REGEX REPLACE ".* I __imp_" "" name "${e}")
  list(APPEND names "${name}")
endforeach()
list(REMOVE_DUPLICATES names)
list(SORT names)
list(LENGTH names count)
if(count EQUAL 0)
  message(FATAL_ERROR "no functions in ${IMPORT_LIB}")
endif()
string(REPLACE ";" "\n" lines "${names}")
get_filename_component(dir ${OUT} DIRECTORY)
file(MAKE_DIRECTORY ${dir})
file(WRITE ${OUT}.def "LIBRARY ${DLL}\nEXPORTS\n${lines}\n")
execute_process(COMMAND ${DLLTOOL} --def ${OUT}.def --dllname ${DLL} --output-delaylib ${OUT} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${DLLTOOL} could not make ${OUT}")
endif()
