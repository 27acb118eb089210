# vorm_layers("<lib>[;<lib>...]" ...): declares the libraries in layer order,
# lowest first; sets VORM_LIBRARIES (all names, in that order).
macro(vorm_layers)
  set(VORM_LIBRARIES "")
  set(_layer 0)
  foreach(_group ${ARGN})
    foreach(_lib ${_group})
      set_property(GLOBAL PROPERTY VORM_LAYER_${_lib} ${_layer})
      list(APPEND VORM_LIBRARIES ${_lib})
    endforeach()
    math(EXPR _layer "${_layer} + 1")
  endforeach()
endmacro()

# vorm_library_targets(<out>): the declared libraries that have a target, in
# layer order (for tests and benchmarks, which may link any of them).
function(vorm_library_targets out)
  set(r "")
  foreach(lib ${VORM_LIBRARIES})
    if(TARGET ${lib})
      list(APPEND r ${lib})
    endif()
  endforeach()
  set(${out} ${r} PARENT_SCOPE)
endfunction()

# vorm_library(<Name> [DEPS <lib>...] [SYSLIBS <lib>...])
# Builds lib/<Name>/*.cpp into a static library whose public headers are
# include/<Name>; a library sees only the headers of the libraries it links.
# Every DEPS entry must lie in a lower layer than <Name> (see vorm_layers).
function(vorm_library name)
  cmake_parse_arguments(A "" "" "DEPS;SYSLIBS" ${ARGN})
  get_property(layer GLOBAL PROPERTY VORM_LAYER_${name})
  if("${layer}" STREQUAL "")
    message(FATAL_ERROR "vorm_library(${name}): not declared in vorm_layers")
  endif()
  foreach(dep ${A_DEPS})
    get_property(dl GLOBAL PROPERTY VORM_LAYER_${dep})
    if("${dl}" STREQUAL "" OR NOT dl LESS layer)
      message(FATAL_ERROR "vorm_library(${name}): ${dep} is not in a lower layer")
    endif()
  endforeach()
  file(GLOB srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/lib/${name}/*.cpp)
  if(NOT srcs)
    # Headers only so far.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/include/${name})
    target_link_libraries(${name} INTERFACE ${A_DEPS} ${A_SYSLIBS})
    return()
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name}
    PUBLIC ${PROJECT_SOURCE_DIR}/include/${name}
    PRIVATE ${PROJECT_SOURCE_DIR}/lib/${name})
  if(A_DEPS)
    target_link_libraries(${name} PUBLIC ${A_DEPS})
  endif()
  if(A_SYSLIBS)
    target_link_libraries(${name} PUBLIC ${A_SYSLIBS})
  endif()
endfunction()
