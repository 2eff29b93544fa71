# Helpers shared by the area lists.

# vey_area_library(NAME <target> [DEPS <targets...>] [PKGS <pkg-config modules...>])
# A static library from every .cpp of the calling directory.
function(vey_area_library)
  cmake_parse_arguments(A "" "NAME" "DEPS;PKGS;LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(srcs)
    add_library(${A_NAME} STATIC ${srcs})
    set(scope PUBLIC)
  else()
    add_library(${A_NAME} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(${A_NAME} ${scope} ${CMAKE_SOURCE_DIR}/lib ${CMAKE_SOURCE_DIR}/include)
  target_link_libraries(${A_NAME} ${scope} ${A_DEPS} ${A_LIBS} Threads::Threads)
  foreach(pkg ${A_PKGS})
    string(MAKE_C_IDENTIFIER ${pkg} id)
    pkg_check_modules(PKG_${id} REQUIRED IMPORTED_TARGET ${pkg})
    target_link_libraries(${A_NAME} ${scope} PkgConfig::PKG_${id})
  endforeach()
endfunction()

# vey_unit_tests(NAME <binary> DEPS <targets...>)
# One GoogleTest binary from every .cpp of the calling directory, each test
# registered with CTest on its own so that ctest -j spreads them.
function(vey_unit_tests)
  cmake_parse_arguments(A "" "NAME" "DEPS" ${ARGN})
  find_package(GTest REQUIRED)
  include(GoogleTest)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${A_NAME} ${srcs})
  set_target_properties(${A_NAME} PROPERTIES UNITY_BUILD ${VEY_UNITY_TESTS} UNITY_BUILD_BATCH_SIZE 4)
  target_include_directories(${A_NAME} PRIVATE ${CMAKE_SOURCE_DIR}/lib ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${A_NAME} PRIVATE
    VEY_SOURCE_DIR="${CMAKE_SOURCE_DIR}" VEY_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${A_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 ENVIRONMENT "VEY_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()
