# Test support: GoogleTest executables per library, and ctest fixtures that start
# the real peers (Redis, MariaDB, Kafka) on loopback with their data under this
# build tree, and stop them after the tests that need them.
find_package(GTest REQUIRED)
include(GoogleTest)
# In-test HTTP servers (the site server, the HTTP client's peer).
pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

math(EXPR KELVANE_TEST_REDIS_PORT "${KELVANE_TEST_PORT_BASE} + 0")
math(EXPR KELVANE_TEST_REDIS_AUTH_PORT "${KELVANE_TEST_PORT_BASE} + 1")
math(EXPR KELVANE_TEST_MARIADB_PORT "${KELVANE_TEST_PORT_BASE} + 2")
math(EXPR KELVANE_TEST_KAFKA_PORT "${KELVANE_TEST_PORT_BASE} + 3")
math(EXPR KELVANE_TEST_KAFKA_CONTROLLER_PORT "${KELVANE_TEST_PORT_BASE} + 4")
math(EXPR KELVANE_TEST_CLOSED_PORT "${KELVANE_TEST_PORT_BASE} + 9")
set(KELVANE_PEERS_DIR ${CMAKE_BINARY_DIR}/peers)

# What every test may read to find the peers of this build tree.
set(KELVANE_TEST_ENVIRONMENT
  KELVANE_TEST_REDIS_PORT=${KELVANE_TEST_REDIS_PORT}
  KELVANE_TEST_REDIS_AUTH_PORT=${KELVANE_TEST_REDIS_AUTH_PORT}
  KELVANE_TEST_REDIS_PASSWORD=kelvane-test-secret
  KELVANE_TEST_MARIADB_PORT=${KELVANE_TEST_MARIADB_PORT}
  KELVANE_TEST_MARIADB_SOCKET=${KELVANE_PEERS_DIR}/mariadb/sock
  KELVANE_TEST_MARIADB_USER=kelvane
  KELVANE_TEST_MARIADB_PASSWORD=kelvane-test-db
  KELVANE_TEST_MARIADB_DATABASE=kelvane_test
  KELVANE_TEST_KAFKA_BOOTSTRAP=127.0.0.1:${KELVANE_TEST_KAFKA_PORT}
  KELVANE_TEST_CLOSED_PORT=${KELVANE_TEST_CLOSED_PORT}
  KELVANE_SOURCE_DIR=${CMAKE_SOURCE_DIR}
  KELVANE_BINARY_DIR=${CMAKE_BINARY_DIR}
)

# The same facts for C++ tests, so that a test binary also runs outside ctest.
configure_file(${CMAKE_SOURCE_DIR}/cmake/test_peers.h.in ${CMAKE_BINARY_DIR}/test_support/test_peers.h @ONLY)

set(KELVANE_PEER_PORTS_redis ${KELVANE_TEST_REDIS_PORT})
set(KELVANE_PEER_PORTS_redis_auth ${KELVANE_TEST_REDIS_AUTH_PORT})
set(KELVANE_PEER_PORTS_mariadb ${KELVANE_TEST_MARIADB_PORT})
set(KELVANE_PEER_PORTS_kafka "${KELVANE_TEST_KAFKA_PORT}" "${KELVANE_TEST_KAFKA_CONTROLLER_PORT}")

foreach(peer redis redis_auth mariadb kafka)
  add_test(NAME peer_${peer}_start
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/peers/peer.sh start ${peer} ${KELVANE_PEERS_DIR}/${peer} ${KELVANE_PEER_PORTS_${peer}})
  add_test(NAME peer_${peer}_stop
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/peers/peer.sh stop ${peer} ${KELVANE_PEERS_DIR}/${peer})
  set_tests_properties(peer_${peer}_start PROPERTIES
    FIXTURES_SETUP peer_${peer} LABELS peers TIMEOUT 900 ENVIRONMENT "${KELVANE_TEST_ENVIRONMENT}")
  set_tests_properties(peer_${peer}_stop PROPERTIES
    FIXTURES_CLEANUP peer_${peer} LABELS peers TIMEOUT 120 ENVIRONMENT "${KELVANE_TEST_ENVIRONMENT}")
endforeach()

# kelvane_add_tests(<name> LIBS <targets...> [PEERS <peers...>] [SUPPORT <targets...>])
# Builds tests/**/*_test.cpp of the calling directory (the tests may stand in
# folders that mirror the sources') into <name>_tests (label "unit") and
# tests/**/*_peer_test.cpp into <name>_peer_tests (label "peers"),
# the latter started only once the named peers are up. tests/support/*.cpp
# becomes the library <name>_test_support, which other test directories may
# name under SUPPORT to share its helpers ("support/<file>.h").
function(kelvane_add_tests name)
  cmake_parse_arguments(ARG "" "" "LIBS;PEERS;SUPPORT" ${ARGN})
  file(GLOB_RECURSE all_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  file(GLOB_RECURSE peer_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_peer_test.cpp)
  file(GLOB support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/*.cpp)
  set(unit_tests ${all_tests})
  if(peer_tests)
    list(REMOVE_ITEM unit_tests ${peer_tests})
  endif()
  set(test_libs ${ARG_SUPPORT} ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  if(support)
    add_library(${name}_test_support STATIC ${support})
    target_include_directories(${name}_test_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/tests ${CMAKE_BINARY_DIR}/test_support)
    target_link_libraries(${name}_test_support PUBLIC ${ARG_SUPPORT} ${ARG_LIBS} GTest::gmock GTest::gtest)
    list(PREPEND test_libs ${name}_test_support)
  endif()
  if(unit_tests)
    add_executable(${name}_tests ${unit_tests})
    target_include_directories(${name}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests ${CMAKE_BINARY_DIR}/test_support)
    target_link_libraries(${name}_tests PRIVATE ${test_libs})
    gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS unit TIMEOUT 300)
  endif()
  if(peer_tests)
    set(fixtures "")
    foreach(peer ${ARG_PEERS})
      list(APPEND fixtures peer_${peer})
    endforeach()
    add_executable(${name}_peer_tests ${peer_tests})
    target_include_directories(${name}_peer_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests ${CMAKE_BINARY_DIR}/test_support)
    target_link_libraries(${name}_peer_tests PRIVATE ${test_libs})
    # A discovered test takes a single fixture name (a list is split into
    # property names), so one fixture of this program stands for its peers:
    # its setup and cleanup steps require them all.
    add_test(NAME ${name}_peers_up COMMAND ${CMAKE_COMMAND} -E true)
    add_test(NAME ${name}_peers_down COMMAND ${CMAKE_COMMAND} -E true)
    set_tests_properties(${name}_peers_up PROPERTIES
      FIXTURES_SETUP ${name}_peers FIXTURES_REQUIRED "${fixtures}" LABELS peers)
    set_tests_properties(${name}_peers_down PROPERTIES
      FIXTURES_CLEANUP ${name}_peers FIXTURES_REQUIRED "${fixtures}" LABELS peers)
    gtest_discover_tests(${name}_peer_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS peers TIMEOUT 600 FIXTURES_REQUIRED ${name}_peers)
  endif()
endfunction()

# kelvane_uses_std_regex(<sources...>) for sources of the calling directory
# that use <regex>: GCC 12 under the sanitizers takes libstdc++'s own regex
# code (a std::function moved in its automaton) for a read of uninitialised
# memory, a false positive that it does not report without them; so in
# sanitized GCC builds those sources build without -Wmaybe-uninitialized.
function(kelvane_uses_std_regex)
  if(KELVANE_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set_property(SOURCE ${ARGN} APPEND PROPERTY COMPILE_OPTIONS -Wno-maybe-uninitialized)
  endif()
endfunction()
