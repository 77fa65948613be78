# Builds the web tree (web/) with npm and compiles it into a library as a
# generated C++ source (see embed_tree.mjs), so the program carries its admin
# application and public pages inside the executable.

find_program(VELMORA_NODE node)
find_program(VELMORA_NPM npm)
if(NOT VELMORA_NODE OR NOT VELMORA_NPM)
  message(FATAL_ERROR
    "Node.js and npm are needed to build the web files in web/, but node or npm was not found. "
    "Install Node 20 (20.19 or later) with npm, then configure again.")
endif()
execute_process(COMMAND ${VELMORA_NODE} --version OUTPUT_VARIABLE VELMORA_NODE_VERSION
                OUTPUT_STRIP_TRAILING_WHITESPACE)
string(REGEX REPLACE "^v" "" VELMORA_NODE_VERSION "${VELMORA_NODE_VERSION}")
if(VELMORA_NODE_VERSION VERSION_LESS 20.19)
  message(FATAL_ERROR
    "Node.js ${VELMORA_NODE_VERSION} (${VELMORA_NODE}) is too old to build the web files in web/: "
    "install Node 20.19 or later with npm, then configure again.")
endif()

# velmora_embed_web_tree(<target>): adds the generated source of the built tree to <target>.
function(velmora_embed_web_tree target)
  set(web ${PROJECT_SOURCE_DIR}/web)
  if(NOT EXISTS ${web}/node_modules)
    message(STATUS "web: installing the front-end packages (npm ci)")
    execute_process(COMMAND ${VELMORA_NPM} ci --no-audit --no-fund
                    WORKING_DIRECTORY ${web} RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "npm ci in web/ failed; see its output above")
    endif()
    # The same mark that scripts/setup leaves, so it does not install them again.
    file(COPY_FILE ${web}/package-lock.json ${web}/node_modules/.velmora-lock)
  endif()

  # Each build directory builds its own copy of the tree, so several build
  # directories never write the same files.
  set(dist ${CMAKE_CURRENT_BINARY_DIR}/web/dist)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/generated/assets/dist_files.cpp)
  file(GLOB_RECURSE inputs CONFIGURE_DEPENDS ${web}/src/* ${web}/public/* ${web}/*.html)
  list(APPEND inputs ${web}/package.json ${web}/package-lock.json ${web}/vite.config.ts
       ${web}/tsconfig.json ${PROJECT_SOURCE_DIR}/cmake/embed_tree.mjs)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${VELMORA_NPM} run --silent build -- --outDir ${dist} --emptyOutDir --logLevel warn
    COMMAND ${VELMORA_NODE} ${PROJECT_SOURCE_DIR}/cmake/embed_tree.mjs ${dist} ${out}
    WORKING_DIRECTORY ${web}
    DEPENDS ${inputs}
    COMMENT "Building the web files (npm run build) and embedding them"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()

# velmora_embed_docs_tree(<target>): adds the manual's chapters (docs/) to
# <target> as a generated source, the same way as the web files.
function(velmora_embed_docs_tree target)
  set(docs ${PROJECT_SOURCE_DIR}/docs)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/generated/assets/docs_files.cpp)
  file(GLOB_RECURSE inputs CONFIGURE_DEPENDS ${docs}/*)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${VELMORA_NODE} ${PROJECT_SOURCE_DIR}/cmake/embed_tree.mjs ${docs} ${out} Docs
    DEPENDS ${inputs} ${PROJECT_SOURCE_DIR}/cmake/embed_tree.mjs
    COMMENT "Embedding the manual"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()

# velmora_embed_fonts_tree(<target>): adds the font files of the example data
# (fonts/) to <target> as a generated source.
function(velmora_embed_fonts_tree target)
  set(fonts ${PROJECT_SOURCE_DIR}/fonts)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/generated/assets/fonts_files.cpp)
  file(GLOB_RECURSE inputs CONFIGURE_DEPENDS ${fonts}/*)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${VELMORA_NODE} ${PROJECT_SOURCE_DIR}/cmake/embed_tree.mjs ${fonts} ${out} Fonts
    DEPENDS ${inputs} ${PROJECT_SOURCE_DIR}/cmake/embed_tree.mjs
    COMMENT "Embedding the example fonts"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
