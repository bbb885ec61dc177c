# CMake helpers and variables for the packages that use common.
#
# common_install(<target>...)
#   Installs the package's programs and libraries into catkin's install space (programs into
#   lib/<package>/, libraries into lib/) and its headers (include/<package>/, where it has any).

# common_BITS_LIBRARIES, common_BOARD_CMD_LIBRARIES
#   The package's two ROS-free libraries alone, for users that must not link ROS: the bit-field
#   readers (the IMU decoders' fuzz target) and the board command functions (the board tool).
#   Picked by name from common_LIBRARIES: a target in a one-project build, a file in an isolated or
#   installed one.
foreach(_common_lib ${common_LIBRARIES})
  if(_common_lib MATCHES "(^|/)(lib)?common_bits(\\.a|\\.so)?$")
    set(common_BITS_LIBRARIES ${_common_lib})
  elseif(_common_lib MATCHES "(^|/)(lib)?board_cmd(\\.a|\\.so)?$")
    set(common_BOARD_CMD_LIBRARIES ${_common_lib})
  endif()
endforeach()

function(common_install)
  install(TARGETS ${ARGN} ARCHIVE DESTINATION ${CATKIN_PACKAGE_LIB_DESTINATION}
    LIBRARY DESTINATION ${CATKIN_PACKAGE_LIB_DESTINATION} RUNTIME DESTINATION ${CATKIN_PACKAGE_BIN_DESTINATION})
  if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/include/${PROJECT_NAME}")
    install(DIRECTORY include/${PROJECT_NAME}/ DESTINATION ${CATKIN_PACKAGE_INCLUDE_DESTINATION})
  endif()
endfunction()
