# The layers of src/layers.txt, for CMake: each line becomes
# VS_LAYER_<folder>, the list of folders that folder builds on directly
# (tests/support becomes VS_LAYER_tests/support).
#
# vs_layer_links(target folder scope): links `target` to the libraries of
# the folders `folder` builds on (vs_<name> each), with `scope` (PUBLIC for
# a library, PRIVATE for a module or an executable). A folder without a
# line in src/layers.txt stops the configuration.
set(VS_LAYERS_FILE ${PROJECT_SOURCE_DIR}/src/layers.txt)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VS_LAYERS_FILE})

file(STRINGS ${VS_LAYERS_FILE} vs_layer_lines REGEX "^[a-z_/]+:")
set(VS_LAYER_FOLDERS)
foreach(line IN LISTS vs_layer_lines)
  string(REGEX MATCH "^([a-z_/]+):(.*)$" vs_layer_match "${line}")
  set(folder ${CMAKE_MATCH_1})
  string(STRIP "${CMAKE_MATCH_2}" below)
  separate_arguments(below UNIX_COMMAND "${below}")
  set(VS_LAYER_${folder} ${below})
  list(APPEND VS_LAYER_FOLDERS ${folder})
endforeach()

function(vs_layer_links target folder scope)
  if(NOT folder IN_LIST VS_LAYER_FOLDERS)
    message(FATAL_ERROR "${folder} has no line in src/layers.txt: add one naming the folders it "
                        "builds on (the file says how)")
  endif()
  set(libs)
  foreach(below IN LISTS VS_LAYER_${folder})
    list(APPEND libs vs_${below})
  endforeach()
  if(libs)
    target_link_libraries(${target} ${scope} ${libs})
  endif()
endfunction()
