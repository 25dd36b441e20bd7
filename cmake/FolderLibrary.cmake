# dovra_folder_library(NAME [LIBS ...] [OPTIONAL_LIBS ...]): a static library of every .cpp file in
# the calling folder, with native/src as its include root. Nothing is made while the folder holds
# no source yet. OPTIONAL_LIBS are linked only when those targets exist.
function(dovra_folder_library name)
  cmake_parse_arguments(L "" "" "LIBS;OPTIONAL_LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/..)
  target_link_libraries(${name} PUBLIC ${L_LIBS} dovra_options)
  foreach(lib ${L_OPTIONAL_LIBS})
    if(TARGET ${lib})
      target_link_libraries(${name} PUBLIC ${lib})
    endif()
  endforeach()
endfunction()
