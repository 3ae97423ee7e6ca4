# kv_module(<name> [DEPS <targets>...])
# Builds src/<name>/*.cpp into the static library kv_<name> (an interface
# library when the module is header-only) and adds it to kv_all.
add_library(kv_all INTERFACE)

function(kv_module name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.S)
  if(sources)
    add_library(kv_${name} STATIC ${sources})
    target_include_directories(kv_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(kv_${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(kv_${name} INTERFACE)
    target_include_directories(kv_${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(kv_${name} INTERFACE ${ARG_DEPS})
  endif()
  target_link_libraries(kv_all INTERFACE kv_${name})
endfunction()

# kv_test(<module> [DEPS <targets>...] [RESOURCE_LOCK <name>])
# Builds tests/<module>/*_test.cpp into one GoogleTest program.
function(kv_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "DEPS;RESOURCE_LOCK" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(test_${name} ${sources})
  target_link_libraries(test_${name} PRIVATE ${ARG_DEPS} kv_test_support kv_test_main GTest::gmock)
  set(props "")
  # A list would be split apart on its way through test discovery, so that
  # only its first name took effect: one lock name per test program.
  list(LENGTH ARG_RESOURCE_LOCK lock_count)
  if(lock_count GREATER 1)
    message(FATAL_ERROR "kv_test(${name}): one RESOURCE_LOCK name only, got ${ARG_RESOURCE_LOCK}")
  endif()
  if(ARG_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  list(APPEND props TIMEOUT ${ARG_TIMEOUT})
  gtest_discover_tests(test_${name}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES ${props} ENVIRONMENT "KIVANDOR_BINARY=$<TARGET_FILE:Kivandor>;KIVANDOR_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()
