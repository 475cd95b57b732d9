# qvr_add_library(Name DIR LIBS ...): one static library per source folder,
# made of every .cpp in that folder.
function(qvr_add_library Name)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB Sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(REMOVE_ITEM Sources ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
  if(Sources)
    add_library(${Name} STATIC ${Sources})
    target_include_directories(${Name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${Name} PUBLIC ${ARG_LIBS})
  else()
    # A folder with headers only so far.
    add_library(${Name} INTERFACE)
    target_include_directories(${Name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${Name} INTERFACE ${ARG_LIBS})
  endif()
endfunction()

# qvr_add_test(Name SOURCES ... LIBS ... [TIMEOUT s] [ENVIRONMENT VAR=value]):
# one GoogleTest executable, every test in it registered with CTest (and run
# with VAR set to value when given).
function(qvr_add_test Name)
  cmake_parse_arguments(ARG "" "TIMEOUT;ENVIRONMENT" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  set(Properties TIMEOUT ${ARG_TIMEOUT})
  if(ARG_ENVIRONMENT)
    list(APPEND Properties ENVIRONMENT ${ARG_ENVIRONMENT})
  endif()
  add_executable(${Name} ${ARG_SOURCES})
  target_link_libraries(${Name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  set_target_properties(${Name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  gtest_discover_tests(${Name} DISCOVERY_MODE PRE_TEST
    PROPERTIES ${Properties}
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
endfunction()
