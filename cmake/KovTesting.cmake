# kov_add_test(NAME name LABELS l1 [l2...] SOURCES s1... [LIBS lib...])
# Builds one GoogleTest program and registers each of its tests with CTest under the
# given labels.
#
# In the Windows cross build every test program is a Windows executable run under Wine:
# each test carries the label `windows` instead of its own (GoogleTest's discovery splits
# a list of labels, so a test cannot carry both), and the tests are listed when ctest runs
# (not at build time), so building needs no Wine.
#
# Tests labelled umockdev never run at the same time as each other: every testbed names
# its drives /dev/sr0, /dev/sr1, ..., and the device locks named after them are real files
# of the machine, so two testbeds at once would hold each other's token locks.
function(kov_add_test)
    cmake_parse_arguments(T "" "NAME" "LABELS;SOURCES;LIBS" ${ARGN})
    add_executable(${T_NAME} ${T_SOURCES})
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest GTest::gtest_main)
    set(discovery "")
    if(CMAKE_CROSSCOMPILING AND WIN32)
        set(T_LABELS windows)
        set(discovery DISCOVERY_MODE PRE_TEST)
    endif()
    set(exclusive "")
    if("umockdev" IN_LIST T_LABELS)
        set(exclusive RESOURCE_LOCK token_testbed)
    endif()
    gtest_discover_tests(${T_NAME}
        PROPERTIES LABELS "${T_LABELS}" ${exclusive}
        DISCOVERY_TIMEOUT 60
        ${discovery})
endfunction()
