# The web UI folder compiled into the service: a small host program (WebEmbed)
# gzips, tags and scrambles every file under the folder and writes the file table
# as one C++ source into the build tree. Any change under the folder rebuilds it.

set(QV_WEBEMBED_SOURCE ${CMAKE_CURRENT_LIST_DIR}/../backend/tools/WebEmbed.cpp)

# Adds the generated table of the files under web_dir to target.
function(qv_embed_web target web_dir)
  if(NOT TARGET WebEmbed)
    add_executable(WebEmbed ${QV_WEBEMBED_SOURCE})
    # The tool sees the headers of the library it fills, and nothing above them.
    target_include_directories(WebEmbed PRIVATE $<TARGET_PROPERTY:${target},INTERFACE_INCLUDE_DIRECTORIES>)
    target_link_libraries(WebEmbed PRIVATE Poco::Foundation)
  endif()
  # The glob is checked again at every build; the list file changes when a file is
  # added or removed, so a removed file also rebuilds the table.
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false ${web_dir}/*)
  set(list ${CMAKE_CURRENT_BINARY_DIR}/embedded_www.files)
  string(REPLACE ";" "\n" listed "${files}")
  file(CONFIGURE OUTPUT ${list} CONTENT "${listed}\n" @ONLY)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded_www.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0 $<TARGET_FILE:WebEmbed> ${web_dir} ${out}
    DEPENDS WebEmbed ${files} ${list}
    COMMENT "Embedding the web UI files of ${web_dir}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
