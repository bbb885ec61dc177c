# Test helpers for the packages of this workspace (package test_harness).
#
# test_harness_add_python_test(<name> <script> [ENV <VAR=value>...] [ARGS <arg>...])
#   Runs <script> with Debian's python3 as a ctest test. Its PYTHONPATH holds the generated
#   Python messages of the workspace and the folder of ros_graph.py (the private ROS graph
#   harness), so the script can `from ros_graph import RosGraph`.
#
# The C++ harness is the library test_harness (test_harness_LIBRARIES; headers test_harness/:
# ros_graph.h, wait.h, temp_dir.h, udp_sender.h). The Python harness beside ros_graph.py holds
# node_probe.py (waits, processor time, signals, pseudo-terminals), trigger_queues.py and
# board_peer.py.

set(test_harness_PYTHON_DIR "${CMAKE_CURRENT_LIST_DIR}/../python")

# test_harness_interpreter_sanitizer_env(<variable>)
#   Sets <variable> to what a Python test's interpreter needs in the sanitizer build (RIG_SANITIZE)
#   to load an instrumented library through ctypes, as ENV arguments of test_harness_add_python_test: the
#   ASan runtime first (LD_PRELOAD), no leak check of the interpreter's own memory, and
#   INTERPRETER_ONLY_ENV naming both, so that the test keeps them from the programs it starts.
#   Empty in the plain build.
function(test_harness_interpreter_sanitizer_env variable)
  set(_env)
  if(RIG_SANITIZE)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so OUTPUT_VARIABLE _asan_runtime
      OUTPUT_STRIP_TRAILING_WHITESPACE)
    set(_env "LD_PRELOAD=${_asan_runtime}" "LSAN_OPTIONS=detect_leaks=0" "INTERPRETER_ONLY_ENV=LD_PRELOAD LSAN_OPTIONS")
  endif()
  set(${variable} ${_env} PARENT_SCOPE)
endfunction()

# test_harness_add_gtest_cases(<target> [PROPERTIES <property> <value>...])
#   Registers every case of the gtest program <target> (made by catkin_add_executable_with_gtest,
#   built by the tests target) as a ctest test of its own, <target>.<Suite>.<Case>, so that ctest -j
#   runs the cases side by side and a new TEST_F runs with no list to edit: the cases are found by
#   discovery (the program's --gtest_list_tests, run after each build of it). PROPERTIES go to every
#   case. catkin_add_gtest instead makes one ctest test that runs all the program's cases in turn.
function(test_harness_add_gtest_cases target)
  cmake_parse_arguments(_gc "" "" "PROPERTIES" ${ARGN})
  include(GoogleTest)
  set(_properties)
  if(_gc_PROPERTIES)
    set(_properties PROPERTIES ${_gc_PROPERTIES})
  endif()
  # The listing starts the program once; on a loaded machine (or under a sanitizer) that may take
  # longer than the module's default of 5 s.
  gtest_discover_tests(${target} TEST_PREFIX "${target}." DISCOVERY_TIMEOUT 120 ${_properties})
endfunction()

function(test_harness_add_python_test name script)
  cmake_parse_arguments(_pt "" "" "ENV;ARGS" ${ARGN})
  get_filename_component(_script "${script}" ABSOLUTE)
  add_test(NAME ${name} COMMAND /usr/bin/python3 -u "${_script}" ${_pt_ARGS})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT
    "PYTHONPATH=${CATKIN_DEVEL_PREFIX}/${CATKIN_GLOBAL_PYTHON_DESTINATION}:${test_harness_PYTHON_DIR};PATH=/usr/bin:$ENV{PATH};${_pt_ENV}")
endfunction()
