# Checks the floors of src/ (run by the `floors` test; see KzFloors.cmake):
#  - no file of an area folder includes a header of src/commands/ or src/app/ (the top: the body
#    list, the headless program, bootstrap); only src/commands, src/app, src/lib and the files
#    directly under src/ may;
#  - the IPC kernel (src/ipc) and the shared application state (src/app_state) include headers of
#    their own two folders and of libs/ only, never of an area or of the top;
#  - no library of an area links a library of the top, and no library of the kernel or the state
#    links a library of any other folder of src/.
# Usage: cmake -DKZ_SOURCE_DIR=<repo> -DKZ_LINKS_FILE=<build>/floors_links.txt -P check_floors.cmake
cmake_minimum_required(VERSION 3.25)

set(top_folders commands app lib)
set(base_folders ipc app_state)
set(problems "")

file(GLOB src_entries LIST_DIRECTORIES true RELATIVE "${KZ_SOURCE_DIR}/src" "${KZ_SOURCE_DIR}/src/*")
set(src_folders "")
foreach(entry IN LISTS src_entries)
  if(IS_DIRECTORY "${KZ_SOURCE_DIR}/src/${entry}")
    list(APPEND src_folders "${entry}")
  endif()
endforeach()

file(GLOB_RECURSE sources RELATIVE "${KZ_SOURCE_DIR}/src"
     "${KZ_SOURCE_DIR}/src/*.hpp" "${KZ_SOURCE_DIR}/src/*.cpp" "${KZ_SOURCE_DIR}/src/*.h"
     "${KZ_SOURCE_DIR}/src/*.cc" "${KZ_SOURCE_DIR}/src/*.in")
foreach(source IN LISTS sources)
  if(NOT source MATCHES "/")
    continue()  # main.cpp and the launcher stand above everything
  endif()
  string(REGEX REPLACE "/.*" "" folder "${source}")
  if(folder IN_LIST top_folders)
    continue()
  endif()
  file(STRINGS "${KZ_SOURCE_DIR}/src/${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+\"")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" header "${line}")
    if(NOT header MATCHES "/")
      continue()
    endif()
    string(REGEX REPLACE "/.*" "" header_folder "${header}")
    if(header_folder IN_LIST top_folders)
      string(APPEND problems "src/${source} includes ${header}, a header of the top (src/${header_folder})\n")
    elseif(folder IN_LIST base_folders AND header_folder IN_LIST src_folders AND NOT header_folder IN_LIST base_folders)
      string(APPEND problems "src/${source} includes ${header}, a header of an area above it (src/${header_folder})\n")
    endif()
  endforeach()
endforeach()

# Link floors: which folder defines each library, then who links whom.
file(STRINGS "${KZ_LINKS_FILE}" records)
foreach(record IN LISTS records)
  string(REGEX MATCH "^([^ ]+) ([^ ]+)" _ "${record}")
  set(folder_of_${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
endforeach()
foreach(record IN LISTS records)
  string(REGEX MATCH "^([^ ]+) ([^ ]+) ?(.*)$" _ "${record}")
  set(target "${CMAKE_MATCH_1}")
  set(folder "${CMAKE_MATCH_2}")
  string(REPLACE "," ";" links "${CMAKE_MATCH_3}")
  if(folder IN_LIST top_folders)
    continue()
  endif()
  foreach(link IN LISTS links)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" link "${link}")
    if(NOT DEFINED folder_of_${link})
      continue()  # a library of libs/ or a system one
    endif()
    set(link_folder "${folder_of_${link}}")
    if(link_folder IN_LIST top_folders)
      string(APPEND problems "${target} (src/${folder}) links ${link}, a library of the top (src/${link_folder})\n")
    elseif(folder IN_LIST base_folders AND NOT link_folder IN_LIST base_folders)
      string(APPEND problems "${target} (src/${folder}) links ${link}, a library of an area above it (src/${link_folder})\n")
    endif()
  endforeach()
endforeach()

if(problems)
  message(FATAL_ERROR "Imports that run up the floors:\n${problems}")
endif()
list(LENGTH sources count)
message(STATUS "floors hold over ${count} sources")
