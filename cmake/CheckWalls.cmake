# Refuses the headers of the walled third-party libraries outside the one
# component that may use each: the database in store, Beast in http, libcurl
# in safenet, the script engine in workflows. Their headers sit in the
# system's include folders, which every component sees, so the include roots
# cannot keep them out; this check does.
#
#   cmake -DSOURCE_DIR=<repository> -P CheckWalls.cmake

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

if(breaches GREATER 0)
  message(FATAL_ERROR "${breaches} include(s) of third-party headers outside their component")
endif()
