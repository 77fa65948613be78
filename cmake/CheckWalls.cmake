# Refuses the headers of the walled third-party libraries outside the one
# component that may use each: the database in store, Beast in http, libcurl
# in safenet, the script engine in workflows. Their headers sit in the
# system's include folders, which every component sees, so the include roots
# cannot keep them out; this check does.
#
# It also keeps the areas of the server apart: a file of one area includes
# of another only that area's face (server/<area>/<area>.hpp, or one of the
# few faces named below); server.cpp, which holds every area's state, may
# include any.
#
#   cmake -DSOURCE_DIR=<repository> -P CheckWalls.cmake

cmake_policy(SET CMP0057 NEW)

file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR}/src ${SOURCE_DIR}/src/*.cpp
     ${SOURCE_DIR}/src/*.hpp ${SOURCE_DIR}/src/*.h)
set(breaches 0)

# Names and counts in `breaches` every include line matching `pattern` in a source
# outside src/<home>/.
function(wall library home pattern)
  foreach(source ${sources})
    if(source MATCHES "^${home}/")
      continue()
    endif()
    file(STRINGS ${SOURCE_DIR}/src/${source} lines REGEX "${pattern}")
    foreach(line ${lines})
      message(STATUS "src/${source}: ${library} belongs to src/${home}: ${line}")
      math(EXPR breaches "${breaches} + 1")
    endforeach()
  endforeach()
  set(breaches "${breaches}" PARENT_SCOPE)
endfunction()

wall(SQLite store "#include[ \t]*[<\"](sqlite3\\.h|SQLiteCpp/)")
wall(Beast http "#include[ \t]*[<\"]boost/beast[/.]")
wall(libcurl safenet "#include[ \t]*[<\"]curl/")
wall(SpiderMonkey workflows
     "#include[ \t]*[<\"](js/|jsapi\\.h|jsfriendapi\\.h|js-config\\.h|mozilla/)")

set(faces workflows/engine.hpp workflows/triggers.hpp submissions/live_key.hpp
    submissions/public.hpp submissions/uploads.hpp submissions/protect.hpp
    submissions/live.hpp submissions/export.hpp mail/send.hpp polls/attached.hpp
    polls/sched.hpp polls/settings.hpp booking/settings.hpp)
foreach(source ${sources})
  if(NOT source MATCHES "^server/" OR source STREQUAL "server/server.cpp")
    continue()
  endif()
  set(area "")
  if(source MATCHES "^server/([a-z_]+)/")
    set(area ${CMAKE_MATCH_1})
  endif()
  file(STRINGS ${SOURCE_DIR}/src/${source} lines REGEX "#include[ \t]*\"server/[a-z_]+/[a-z_]+\\.hpp\"")
  foreach(line ${lines})
    string(REGEX MATCH "server/([a-z_]+)/([a-z_]+)\\.hpp" header "${line}")
    set(other ${CMAKE_MATCH_1})
    if(other STREQUAL area OR CMAKE_MATCH_2 STREQUAL other OR "${other}/${CMAKE_MATCH_2}.hpp" IN_LIST faces)
      continue()
    endif()
    message(STATUS "src/${source}: reaches into the ${other} area: ${line}")
    math(EXPR breaches "${breaches} + 1")
  endforeach()
endforeach()

if(breaches GREATER 0)
  message(FATAL_ERROR "${breaches} include(s) across the walls")
endif()
