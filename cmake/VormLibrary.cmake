# vorm_library(<Name> [DEPS <lib>...] [SYSLIBS <lib>...])
# Builds lib/<Name>/*.cpp into a static library whose public headers are
# include/<Name>; a library sees only the headers of the libraries it links.
function(vorm_library name)
  cmake_parse_arguments(A "" "" "DEPS;SYSLIBS" ${ARGN})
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
