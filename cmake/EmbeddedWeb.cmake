# The web UI compiled into the service: the browser application is built from web/ by
# its bundler (web/build.mjs, node) into a folder of the build tree, and a small host
# program (WebEmbed) gzips, tags and scrambles every file of that folder and writes
# the file table as one C++ source. Any change under the web sources rebuilds it.

set(QV_WEBEMBED_SOURCE ${CMAKE_CURRENT_LIST_DIR}/../backend/tools/WebEmbed.cpp)

# Adds the generated table of the application built from web_dir to target; sets
# QV_WEB_DIST in the caller's scope to the folder the bundler fills.
function(qv_embed_web target web_dir)
  if(NOT TARGET WebEmbed)
    add_executable(WebEmbed ${QV_WEBEMBED_SOURCE})
    # The tool sees the headers of the library it fills, and nothing above them.
    target_include_directories(WebEmbed PRIVATE $<TARGET_PROPERTY:${target},INTERFACE_INCLUDE_DIRECTORIES>)
    target_link_libraries(WebEmbed PRIVATE Poco::Foundation)
  endif()
  find_program(QV_NODE node REQUIRED)
  # The glob is checked again at every build; the list file changes when a source is
  # added or removed, so a removed file also rebuilds the table.
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false
       ${web_dir}/src/* ${web_dir}/public/* ${web_dir}/manual/*)
  list(APPEND files ${web_dir}/build.mjs ${web_dir}/package-lock.json)
  set(list ${CMAKE_CURRENT_BINARY_DIR}/embedded_www.files)
  string(REPLACE ";" "\n" listed "${files}")
  file(CONFIGURE OUTPUT ${list} CONTENT "${listed}\n" @ONLY)
  set(dist ${CMAKE_CURRENT_BINARY_DIR}/web-dist)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded_www.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND ${QV_NODE} ${web_dir}/build.mjs ${dist}
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0 $<TARGET_FILE:WebEmbed> ${dist} ${out}
    DEPENDS WebEmbed ${files} ${list}
    WORKING_DIRECTORY ${web_dir}
    COMMENT "Building and embedding the web application of ${web_dir}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
  set(QV_WEB_DIST ${dist} PARENT_SCOPE)
endfunction()
