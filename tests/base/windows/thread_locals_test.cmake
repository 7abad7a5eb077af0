# Neither Windows program keeps an object with a destructor in a thread_local.
#   cmake -DNM=<nm> -DCLI=<torvane-cli.exe> -DGUI=<Torvane.exe> -P thread_locals_test.cmake
#
# MinGW's emulated TLS frees a thread's thread_local storage before the
# destructors of the objects in it run (both run as thread-key destructors,
# which winpthreads calls in the order the keys were made, the storage's
# first), so such a destructor works on freed memory when its thread ends.
# The C++ runtime's __cxa_thread_atexit, which records those destructors, is
# linked in only when some object needs it. Such objects belong in a
# PerThread (base/thread.h).
cmake_minimum_required(VERSION 3.25)

foreach(exe ${CLI} ${GUI})
  execute_process(COMMAND ${NM} ${exe} OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT symbols MATCHES "mainCRTStartup")
    message(FATAL_ERROR "${NM} ${exe} failed")
  endif()
  if(symbols MATCHES "__cxa_thread_atexit")
    message(FATAL_ERROR "${exe} has a thread_local object with a destructor")
  endif()
endforeach()
