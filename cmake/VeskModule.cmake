# One module shape for the whole tree:
#   <dir>/<Name>.h, <dir>/<Name>.cpp       the module, compiled into a library
#   tests/<dir>/<Name>_test.cpp            its GoogleTest program (optional)
# Product CMake files (<dir>/CMakeLists.txt) declare libraries and programs; every test program
# is declared under tests/ (tests/<dir>/CMakeLists.txt).
#
# vesk_module(<library> <dir>/<Name>)
#   Adds <dir>/<Name>.cpp to <library> and records which library holds the module.
#
# vesk_module_test(<dir>/<Name> [SANDBOX] [LIBS extra...] [TIMEOUT seconds])
#   In tests/<dir>/CMakeLists.txt: builds tests/<dir>/<Name>_test.cpp as the test program
#   <Name>_test with the module's library, GoogleTest and LIBS and registers it with ctest.
#   SANDBOX runs that program inside the test sandbox (tests/sandbox/vesk-sandbox): a private
#   mount namespace with its own /var/lib and its own home directory for the account, and a pid
#   namespace of its own: when the program ends, or dies, every process it started ends too.
#   vesk_check_module_tests() (at the end of the top CMakeLists.txt) stops the configuration
#   when a module's test file exists without its declaration.
#
# vesk_test(<name> SOURCES ... [LIBS ...] [SANDBOX] [TIMEOUT seconds])
#   A test program that is not tied to one module (end-to-end tests).
#
# vesk_test_on_oldest_kernel(<name> <program> [TIMEOUT seconds] [ARGS args...])
#   Registers the test program <program> (declared SANDBOX) a second time as <name>, in a sandbox
#   of its own, under tests/sandbox/OlderKernel: every process of the test sees the oldest kernel
#   the system runs on (kOldestKernel): what came later fails as it failed there. ARGS go to the
#   program (a --gtest_filter).
#
# vesk_room_library(<library> INTO <whole>)
#   In a room whose modules lean on those of other rooms both ways through a common neighbour
#   (the link's rooms and the logger): <library> is an object library whose objects go into the
#   static library <whole>, and the room's module tests link <whole>.
#
# vesk_rooms(<room>...)
#   In a product folder made of sub-folders (<dir>/CMakeLists.txt): adds each room <dir>/<room>
#   in the order given, each after the rooms it uses, and records them; vesk_test_rooms() in
#   tests/<dir>/CMakeLists.txt then adds the rooms' test folders tests/<dir>/<room> in that order.

set(VESK_SANDBOX ${PROJECT_SOURCE_DIR}/tests/sandbox/vesk-sandbox --own-pids)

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

function(vesk_test_on_oldest_kernel name program)
    cmake_parse_arguments(T "" "TIMEOUT" "ARGS" ${ARGN})
    add_test(NAME ${name} COMMAND ${VESK_SANDBOX} $<TARGET_FILE:OlderKernel>
             $<TARGET_FILE:${program}> ${T_ARGS})
    add_dependencies(${program} OlderKernel)
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 300)
    endif()
    set_tests_properties(${name} PROPERTIES LABELS sandbox TIMEOUT ${T_TIMEOUT}
                         ENVIRONMENT "VESK_BUILD_DIR=${PROJECT_BINARY_DIR}")
endfunction()

function(vesk_module lib path)
    if(ARGN)
        message(FATAL_ERROR "vesk_module(${lib} ${path} ${ARGN}): a module's test is declared "
                            "under tests/: vesk_module_test(${path} ...) in tests/<dir>/CMakeLists.txt")
    endif()
    target_sources(${lib} PRIVATE ${PROJECT_SOURCE_DIR}/${path}.cpp)
    set_property(GLOBAL APPEND PROPERTY VESK_MODULES ${path})
    get_target_property(whole ${lib} VESK_GATHERED_INTO)
    if(whole)
        set(lib ${whole})
    endif()
    set_property(GLOBAL PROPERTY VESK_MODULE_LIBRARY_${path} ${lib})
endfunction()

function(vesk_room_library lib into_word whole)
    if(NOT into_word STREQUAL "INTO")
        message(FATAL_ERROR "vesk_room_library(${lib} INTO <whole>)")
    endif()
    add_library(${lib} OBJECT)
    set_target_properties(${lib} PROPERTIES VESK_GATHERED_INTO ${whole})
    target_link_libraries(${whole} PUBLIC ${lib})
endfunction()

function(vesk_module_test path)
    cmake_parse_arguments(M "SANDBOX" "TIMEOUT" "LIBS" ${ARGN})
    get_property(lib GLOBAL PROPERTY VESK_MODULE_LIBRARY_${path})
    if(NOT lib)
        message(FATAL_ERROR "vesk_module_test(${path}): no vesk_module declares ${path}")
    endif()
    get_filename_component(name ${path} NAME)
    set(extra)
    if(M_SANDBOX)
        set(extra SANDBOX)
    endif()
    vesk_test(${name}_test SOURCES ${PROJECT_SOURCE_DIR}/tests/${path}_test.cpp
              LIBS ${lib} ${M_LIBS} TIMEOUT "${M_TIMEOUT}" ${extra})
endfunction()

function(vesk_rooms)
    file(RELATIVE_PATH dir ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    set_property(GLOBAL PROPERTY VESK_ROOMS_${dir} ${ARGN})
    foreach(room ${ARGN})
        add_subdirectory(${room})
    endforeach()
endfunction()

function(vesk_test_rooms)
    file(RELATIVE_PATH dir ${PROJECT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
    get_property(rooms GLOBAL PROPERTY VESK_ROOMS_${dir})
    foreach(room ${rooms})
        if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${room}/CMakeLists.txt)
            add_subdirectory(${room})
        endif()
    endforeach()
endfunction()

function(vesk_check_module_tests)
    get_property(modules GLOBAL PROPERTY VESK_MODULES)
    foreach(path ${modules})
        get_filename_component(name ${path} NAME)
        if(EXISTS ${PROJECT_SOURCE_DIR}/tests/${path}_test.cpp AND NOT TARGET ${name}_test)
            message(FATAL_ERROR "tests/${path}_test.cpp is not built: declare it with "
                                "vesk_module_test(${path} ...) in tests/<dir>/CMakeLists.txt")
        endif()
    endforeach()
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
