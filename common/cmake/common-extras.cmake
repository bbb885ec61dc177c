# Test helpers for packages of this workspace.
#
# common_add_python_test(<name> <script> [ENV <VAR=value>...])
#   Runs <script> with Debian's python3 as a ctest test. Its PYTHONPATH holds the generated
#   Python messages of the workspace and the folder of ros_graph.py (the private ROS graph
#   harness), so the script can `from ros_graph import RosGraph`.
#
# The C++ harness is the library target common_ros_graph (header common/testing/ros_graph.h).

set(common_ROS_GRAPH_PYTHON_DIR "${CMAKE_CURRENT_LIST_DIR}/../python")

function(common_add_python_test name script)
  cmake_parse_arguments(_pt "" "" "ENV" ${ARGN})
  get_filename_component(_script "${script}" ABSOLUTE)
  add_test(NAME ${name} COMMAND /usr/bin/python3 -u "${_script}")
  set_tests_properties(${name} PROPERTIES ENVIRONMENT
    "PYTHONPATH=${CATKIN_DEVEL_PREFIX}/${CATKIN_GLOBAL_PYTHON_DESTINATION}:${common_ROS_GRAPH_PYTHON_DIR};PATH=/usr/bin:$ENV{PATH};${_pt_ENV}")
endfunction()
