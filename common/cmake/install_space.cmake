# The install space: the prefix is chosen when installing (`cmake --install <tree> --prefix P`,
# scripts/install.sh P), not when configuring, and nothing is written outside it.
#
# catkin writes the configure-time CMAKE_INSTALL_PREFIX into the files it generates for the install
# space (setup.sh, local_setup.sh, .rosinstall, every package's <pkg>Config.cmake and <pkg>.pc) and
# installs its setup files to that prefix as an absolute path, which `--prefix` does not move.
# Here:
#
# rig_install_space_begin()   before find_package(catkin) in the top-level CMakeLists.txt
#   Points CMAKE_INSTALL_PREFIX at a placeholder inside the build tree while catkin configures, and
#   tells catkin not to install its setup files itself.
# rig_install_space_end()     after catkin_workspace()
#   Installs catkin's setup files, _setup_util.py, env.sh, .rosinstall and the workspace marker
#   .catkin into the prefix's root (after every package's install rules), and, as the last install
#   step, writes the real prefix in place of the placeholder in every installed text file.
#   Restores CMAKE_INSTALL_PREFIX, so a bare `cmake --install <tree>` goes to the cached prefix as
#   usual.

set(_rig_install_space_dir "${CMAKE_CURRENT_LIST_DIR}")

macro(rig_install_space_begin)
  set(RIG_CACHED_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(CMAKE_INSTALL_PREFIX "${CMAKE_BINARY_DIR}/install-prefix-placeholder")
  set(CATKIN_INSTALL_INTO_PREFIX_ROOT FALSE)
endmacro()

function(rig_install_space_end)
  set(_generated "${CMAKE_BINARY_DIR}/catkin_generated/installspace")
  # An empty .catkin marks the prefix as a workspace: catkin's lookups (roslaunch's and rosrun's
  # programs in lib/<package>/) only search prefixes that have one.
  file(WRITE "${CMAKE_BINARY_DIR}/rig_installspace/.catkin" "")
  install(FILES "${CMAKE_BINARY_DIR}/rig_installspace/.catkin" DESTINATION .)
  install(FILES "${_generated}/setup.bash" "${_generated}/setup.sh" "${_generated}/setup.zsh"
    "${_generated}/local_setup.bash" "${_generated}/local_setup.sh" "${_generated}/local_setup.zsh"
    "${_generated}/.rosinstall" DESTINATION .)
  # catkin writes an install space's _setup_util.py only when it installs it itself; the devel
  # space's comes from the same template with the same values (it finds its prefix at run time).
  install(PROGRAMS "${CATKIN_DEVEL_PREFIX}/_setup_util.py" "${_generated}/env.sh" DESTINATION .)

  install(CODE "set(RIG_PLACEHOLDER_PREFIX \"${CMAKE_INSTALL_PREFIX}\")")
  install(SCRIPT "${_rig_install_space_dir}/install_space_relocate.cmake")
  set(CMAKE_INSTALL_PREFIX "${RIG_CACHED_INSTALL_PREFIX}" PARENT_SCOPE)
endfunction()
