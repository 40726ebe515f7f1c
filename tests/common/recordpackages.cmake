# Makes the packages of the package, incremental and flow tests, and the archives of the
# extraction's tests made by other archivers, on the build machine, for the tests of a Windows
# build that run under wine: runs the tests built for the build machine so that they record
# every archive they make into OUT (see packagefixture.h). The data functions make most of them
# (-datatags runs those alone); the flow and extraction tests make their own in one test
# function each.
#
#   cmake -DBUILD=<build machine's build folder> -DOUT=<folder> -P recordpackages.cmake

set(_tests
    "tests/download/incremental/tst_incrementaldownload|-datatags"
    "tests/package/tst_zipdirectoryreader|-datatags"
    "tests/download/incremental/tst_packagetailfetch|-datatags"
    "tests/flow/tst_updateflow|updatesFromThePreviousPackage"
    "tests/flow/tst_signedupdate|assembledPackageIsProvenToo"
    "tests/install/tst_zipextract|realTools")

# Made again only when a test changed since.
set(_stamp "${OUT}/recorded")
set(_current TRUE)
foreach(_test IN LISTS _tests)
    string(REPLACE "|" ";" _test "${_test}")
    list(GET _test 0 _program)
    if(NOT EXISTS "${_stamp}" OR "${BUILD}/${_program}" IS_NEWER_THAN "${_stamp}")
        set(_current FALSE)
    endif()
endforeach()
if(_current)
    return()
endif()

file(REMOVE_RECURSE "${OUT}")
file(MAKE_DIRECTORY "${OUT}")
foreach(_test IN LISTS _tests)
    string(REPLACE "|" ";" _test "${_test}")
    list(GET _test 0 _program)
    list(GET _test 1 _argument)
    message(STATUS "Recording the packages of ${_program} ${_argument}")
    execute_process(
        COMMAND "${CMAKE_COMMAND}" -E env "TOLVA_RECORD_PACKAGES=${OUT}" QT_QPA_PLATFORM=offscreen
                "${BUILD}/${_program}" "${_argument}"
        RESULT_VARIABLE _result OUTPUT_VARIABLE _output ERROR_VARIABLE _output)
    if(NOT _result EQUAL 0)
        message(FATAL_ERROR "${_program} ${_argument} failed on the build machine (${_result}):\n${_output}")
    endif()
endforeach()
file(GLOB _packages "${OUT}/*.zip")
list(LENGTH _packages _count)
message(STATUS "Recorded ${_count} packages in ${OUT}")
file(TOUCH "${_stamp}")
