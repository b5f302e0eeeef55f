# Fails when a file of one of the program's folders includes a header of a
# folder that it may not use, or when a folder is not in the table at all.
# The table is the one client/CMakeLists.txt builds the folders' libraries
# from, so the libraries and this check cannot disagree.
#
#   cmake -DSOURCE_DIR=client/src "-DLAYERS=core:|net:core|api:core,config" -P check_layers.cmake

cmake_minimum_required(VERSION 3.25)

string(REPLACE "|" ";" layers "${LAYERS}")
set(folders)
foreach(layer IN LISTS layers)
  string(REGEX MATCH "^([^:]+):(.*)$" row "${layer}")
  set(folder ${CMAKE_MATCH_1})
  string(REPLACE "," ";" uses "${CMAKE_MATCH_2}")
  set(allowed_${folder} ${folder} ${uses})
  list(APPEND folders ${folder})
endforeach()

set(checked 0)
set(faults 0)
file(GLOB_RECURSE files RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*.h ${SOURCE_DIR}/*.cpp)
foreach(file IN LISTS files)
  # The entry point above the folders may include any of them.
  if(NOT file MATCHES "/")
    continue()
  endif()
  string(REGEX REPLACE "/.*" "" folder "${file}")
  if(NOT folder IN_LIST folders)
    message(SEND_ERROR "${file}: the folder ${folder}/ has no row in the layers of client/CMakeLists.txt")
    math(EXPR faults "${faults} + 1")
    continue()
  endif()
  file(STRINGS ${SOURCE_DIR}/${file} includes REGEX "^#include \"[^\"/]+/")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^#include \"([^\"/]+)/.*" "\\1" used "${line}")
    if(NOT used IN_LIST allowed_${folder})
      list(JOIN allowed_${folder} ", " allowed)
      message(SEND_ERROR "${file}: ${line}: ${folder}/ may use only ${allowed}")
      math(EXPR faults "${faults} + 1")
    endif()
  endforeach()
  math(EXPR checked "${checked} + 1")
endforeach()

if(faults EQUAL 0)
  message(STATUS "${checked} files of ${SOURCE_DIR}: every include points down")
endif()
