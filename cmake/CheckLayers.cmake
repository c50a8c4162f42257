# Fails when a source file includes a header of a layer above its own.
# Run as a test: cmake -DROOT=<project root> -P CheckLayers.cmake
set(layers
  "core:core"
  "panel/model:core panel/model"
  "panel/link:core panel"
  "settings:core settings"
  "service:core panel settings service"
  "notify:core panel settings notify"
  "fronts:core panel settings fronts"
  "config:core panel settings service notify fronts config"
  "app:core panel settings service notify fronts config app"
  "tools:core panel tools")
set(failures 0)
foreach(entry ${layers})
  string(REPLACE ":" ";" parts "${entry}")
  list(GET parts 0 folder)
  list(GET parts 1 allowed)
  string(REPLACE " " ";" allowed "${allowed}")
  file(GLOB_RECURSE files ${ROOT}/${folder}/*.h ${ROOT}/${folder}/*.cpp)
  foreach(file ${files})
    file(RELATIVE_PATH relative ${ROOT} ${file})
    # The panel's model and link are checked each on its own.
    set(owner ${folder})
    foreach(other ${layers})
      string(REGEX REPLACE ":.*" "" otherFolder "${other}")
      string(LENGTH "${otherFolder}" otherLength)
      string(LENGTH "${owner}" ownerLength)
      if(otherLength GREATER ownerLength AND relative MATCHES "^${otherFolder}/")
        set(owner ${otherFolder})
      endif()
    endforeach()
    if(NOT owner STREQUAL folder)
      continue()
    endif()
    file(STRINGS ${file} includes REGEX "^#include \"")
    foreach(line ${includes})
      string(REGEX REPLACE "^#include \"([^\"]*)\".*" "\\1" header "${line}")
      if(header MATCHES "\\.moc$")
        continue()
      endif()
      set(ok FALSE)
      foreach(prefix ${allowed})
        if(header MATCHES "^${prefix}/")
          set(ok TRUE)
        endif()
      endforeach()
      if(NOT ok)
        message(SEND_ERROR "${relative} includes \"${header}\" from a layer above or beside it")
        math(EXPR failures "${failures} + 1")
      endif()
    endforeach()
  endforeach()
endforeach()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} include(s) break the layer order")
endif()
message(STATUS "Layer order holds")
