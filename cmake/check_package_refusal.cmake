# CTest Package.RefusesBuildsWithoutTheFrontEnd: a scratch configuration of this source whose front
# end folder is empty, then the same as a development build. The package step refuses each before
# it installs anything; the program itself is never built, only its front-end table.
#   cmake -DSRC=<source> -DOUT=<scratch dir> -DGENERATOR=<generator> -DCC=<c compiler> -DCXX=<c++ compiler>
#         -P check_package_refusal.cmake
file(REMOVE_RECURSE ${OUT})
file(MAKE_DIRECTORY ${OUT}/empty-dist)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE log ERROR_VARIABLE log)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${ARGN} failed: ${log}")
  endif()
endfunction()

function(expect_refusal what want)
  run(${CMAKE_COMMAND} --build ${OUT}/build --target tagloom-ui-assets)
  execute_process(COMMAND cpack -G DEB -B ${OUT}/package WORKING_DIRECTORY ${OUT}/build
                  RESULT_VARIABLE rc OUTPUT_VARIABLE log ERROR_VARIABLE log)
  file(GLOB debs ${OUT}/package/*.deb)
  if(rc EQUAL 0 OR debs)
    message(FATAL_ERROR "a package was made of ${what}: ${debs}")
  endif()
  string(REGEX REPLACE "[ \t\r\n]+" " " flat "${log}")
  if(NOT flat MATCHES "${want}")
    message(FATAL_ERROR "cpack failed on ${what}, but not with \"${want}\":\n${log}")
  endif()
endfunction()

set(common -G ${GENERATOR} -DCMAKE_C_COMPILER=${CC} -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_BUILD_TYPE=Release
           -DTAGLOOM_SANITIZE=OFF -DTAGLOOM_BUILD_SHELL=OFF -DTAGLOOM_UI_DIST=${OUT}/empty-dist)
run(${CMAKE_COMMAND} -S ${SRC} -B ${OUT}/build ${common} -DTAGLOOM_DEV_FRONTEND=OFF)
expect_refusal("a build without the front end" "Refused: this build embeds no front end")
run(${CMAKE_COMMAND} -S ${SRC} -B ${OUT}/build ${common} -DTAGLOOM_DEV_FRONTEND=ON)
expect_refusal("a development build" "Refused: a development build")
file(REMOVE_RECURSE ${OUT})
