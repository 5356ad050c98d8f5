# One module shape for the whole tree:
#   <dir>/<Name>.h, <dir>/<Name>.cpp       the module, compiled into a library
#   tests/<dir>/<Name>_test.cpp            its GoogleTest program (optional)
#
# vesk_module(<library> <dir>/<Name> [SANDBOX] [LIBS extra...] [TIMEOUT seconds])
#   Adds <dir>/<Name>.cpp to <library>. When tests/<dir>/<Name>_test.cpp exists it builds the
#   test program <Name>_test with <library>, GoogleTest and LIBS and registers it with ctest.
#   SANDBOX runs that program inside the test sandbox (tests/sandbox/vesk-sandbox): a private
#   mount namespace with its own /var/lib and its own home directory for the account.
#
# vesk_test(<name> SOURCES ... [LIBS ...] [SANDBOX] [TIMEOUT seconds])
#   A test program that is not tied to one module (end-to-end tests).

set(VESK_SANDBOX ${PROJECT_SOURCE_DIR}/tests/sandbox/vesk-sandbox)

function(vesk_test name)
    cmake_parse_arguments(T "SANDBOX" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
    if(T_SANDBOX)
        add_test(NAME ${name} COMMAND ${VESK_SANDBOX} $<TARGET_FILE:${name}>)
        set_tests_properties(${name} PROPERTIES LABELS sandbox)
    else()
        add_test(NAME ${name} COMMAND ${name})
    endif()
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 300)
    endif()
    set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT}
                         ENVIRONMENT "VESK_BUILD_DIR=${PROJECT_BINARY_DIR}")
endfunction()

function(vesk_module lib path)
    cmake_parse_arguments(M "SANDBOX" "TIMEOUT" "LIBS" ${ARGN})
    target_sources(${lib} PRIVATE ${PROJECT_SOURCE_DIR}/${path}.cpp)
    set(test_src ${PROJECT_SOURCE_DIR}/tests/${path}_test.cpp)
    if(EXISTS ${test_src})
        get_filename_component(name ${path} NAME)
        set(extra)
        if(M_SANDBOX)
            set(extra SANDBOX)
        endif()
        vesk_test(${name}_test SOURCES ${test_src} LIBS ${lib} ${M_LIBS} TIMEOUT "${M_TIMEOUT}"
                  ${extra})
    endif()
endfunction()

# vesk_proto(<library> <dir> <Name>): compiles <dir>/<Name>.proto with protoc into the build
# tree as <dir>/<Name>.pb.{h,cc} (reached as "<dir below include/>/<Name>.pb.h") and adds the
# generated source to <library>.
function(vesk_proto lib dir name)
    set(src ${PROJECT_SOURCE_DIR}/${dir}/${name}.proto)
    set(out ${PROJECT_BINARY_DIR}/${dir})
    file(MAKE_DIRECTORY ${out})
    add_custom_command(
        OUTPUT ${out}/${name}.pb.h ${out}/${name}.pb.cc
        COMMAND protobuf::protoc --cpp_out=${out} -I${PROJECT_SOURCE_DIR}/${dir} ${src}
        DEPENDS ${src} protobuf::protoc
        COMMENT "protoc ${name}.proto")
    target_sources(${lib} PRIVATE ${out}/${name}.pb.cc ${out}/${name}.pb.h)
endfunction()
