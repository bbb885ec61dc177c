# Test helpers for packages of this workspace.
#
# common_add_python_test(<name> <script> [ENV <VAR=value>...])
#   Runs <script> with Debian's python3 as a ctest test. Its PYTHONPATH holds the generated
#   Python messages of the workspace and the folder of ros_graph.py (the private ROS graph
#   harness), so the script can `from ros_graph import RosGraph`.
#
# The C++ harness is the library target common_ros_graph (headers common/testing/: ros_graph.h,
# test_queues.h, wait.h, temp_dir.h, udp_sender.h). The Python harness beside ros_graph.py holds
# node_probe.py (waits, processor time, signals, pseudo-terminals) and trigger_queues.py.
#
# common_install(<target>...)
#   Installs the package's programs and libraries into catkin's install space (programs into
#   lib/<package>/, libraries into lib/) and its headers (include/<package>/, where it has any).

set(common_ROS_GRAPH_PYTHON_DIR "${CMAKE_CURRENT_LIST_DIR}/../python")

# common_interpreter_sanitizer_env(<variable>)
#   Sets <variable> to what a Python test's interpreter needs in the sanitizer build (RIG_SANITIZE)
#   to load an instrumented library through ctypes, as ENV arguments of common_add_python_test: the
#   ASan runtime first (LD_PRELOAD), no leak check of the interpreter's own memory, and
#   INTERPRETER_ONLY_ENV naming both, so that the test keeps them from the programs it starts.
#   Empty in the plain build.
function(common_interpreter_sanitizer_env variable)
  set(_env)
  if(RIG_SANITIZE)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so OUTPUT_VARIABLE _asan_runtime
      OUTPUT_STRIP_TRAILING_WHITESPACE)
    set(_env "LD_PRELOAD=${_asan_runtime}" "LSAN_OPTIONS=detect_leaks=0" "INTERPRETER_ONLY_ENV=LD_PRELOAD LSAN_OPTIONS")
  endif()
  set(${variable} ${_env} PARENT_SCOPE)
endfunction()

function(common_add_python_test name script)
  cmake_parse_arguments(_pt "" "" "ENV;ARGS" ${ARGN})
  get_filename_component(_script "${script}" ABSOLUTE)
  add_test(NAME ${name} COMMAND /usr/bin/python3 -u "${_script}" ${_pt_ARGS})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT
    "PYTHONPATH=${CATKIN_DEVEL_PREFIX}/${CATKIN_GLOBAL_PYTHON_DESTINATION}:${common_ROS_GRAPH_PYTHON_DIR};PATH=/usr/bin:$ENV{PATH};${_pt_ENV}")
endfunction()

function(common_install)
  install(TARGETS ${ARGN} ARCHIVE DESTINATION ${CATKIN_PACKAGE_LIB_DESTINATION}
    LIBRARY DESTINATION ${CATKIN_PACKAGE_LIB_DESTINATION} RUNTIME DESTINATION ${CATKIN_PACKAGE_BIN_DESTINATION})
  if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/include/${PROJECT_NAME}")
    install(DIRECTORY include/${PROJECT_NAME}/ DESTINATION ${CATKIN_PACKAGE_INCLUDE_DESTINATION})
  endif()
endfunction()
