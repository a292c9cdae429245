# kov_add_test(NAME name LABELS l1 [l2...] SOURCES s1... [LIBS lib...])
# Builds one GoogleTest program and registers each of its tests with CTest under the
# given labels.
function(kov_add_test)
    cmake_parse_arguments(T "" "NAME" "LABELS;SOURCES;LIBS" ${ARGN})
    add_executable(${T_NAME} ${T_SOURCES})
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest GTest::gtest_main)
    gtest_discover_tests(${T_NAME}
        PROPERTIES LABELS "${T_LABELS}"
        DISCOVERY_TIMEOUT 60)
endfunction()
