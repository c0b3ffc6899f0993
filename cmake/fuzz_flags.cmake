# Compiler settings of the fuzz build (TAGLOOM_FUZZ=ON).

# libstdc++ 12 hides <expected> unless __cpp_concepts says 202002, which it ties to conditionally
# trivial special members (P0848). Clang 16 implements those but still reports 201907, so the value
# is raised here, once the check below has shown that the header's triviality rules hold.
set(TAGLOOM_FUZZ_CONCEPTS -U__cpp_concepts -D__cpp_concepts=202002L)
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_FLAGS "-std=gnu++2b ${TAGLOOM_FUZZ_CONCEPTS}")
string(REPLACE ";" " " CMAKE_REQUIRED_FLAGS "${CMAKE_REQUIRED_FLAGS}")
check_cxx_source_compiles([[
#include <expected>
#include <string>
#include <type_traits>
static_assert(std::is_trivially_destructible_v<std::expected<int, int>>);
static_assert(!std::is_trivially_destructible_v<std::expected<std::string, int>>);
static_assert(std::is_trivially_copy_constructible_v<std::expected<int, int>>);
int main() {
  std::expected<std::string, int> e = std::unexpected(2);
  return e.has_value() ? 1 : e.error() - 2;
}]] TAGLOOM_FUZZ_EXPECTED_WORKS)
unset(CMAKE_REQUIRED_FLAGS)
if(NOT TAGLOOM_FUZZ_EXPECTED_WORKS)
  message(FATAL_ERROR "this clang cannot use libstdc++'s <expected>; clang 16 or newer is needed")
endif()
add_compile_options(${TAGLOOM_FUZZ_CONCEPTS})
# With concepts on, Boost 1.81's Beast declares the TLS stream's async_teardown once unconstrained
# (a friend) and once constrained, and clang finds the call ambiguous. Asio's own switch keeps its
# completion tokens unconstrained, which is how the header reads without concepts.
add_compile_definitions(BOOST_ASIO_DISABLE_CONCEPTS)

# The core and the targets are instrumented for coverage and checked by both sanitizers (see
# backend/fuzz); tools run during the build are not. -O1 as in the test build by default; the
# test script's short runs take -O0: a third less compile time (1091 → 743 processor-seconds) for
# about a quarter fewer runs a second, which a 15-second run does not miss.
set(TAGLOOM_FUZZ_OPT "-O1" CACHE STRING "Optimisation level of the fuzz build (-O0 or -O1)")
if(NOT TAGLOOM_FUZZ_OPT MATCHES "^-O[01]$")
  message(FATAL_ERROR "TAGLOOM_FUZZ_OPT must be -O0 or -O1, not \"${TAGLOOM_FUZZ_OPT}\"")
endif()
if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
  set(CMAKE_C_FLAGS_RELWITHDEBINFO "${TAGLOOM_FUZZ_OPT} -g1 -DNDEBUG")
  set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "${TAGLOOM_FUZZ_OPT} -g1 -DNDEBUG")
endif()
